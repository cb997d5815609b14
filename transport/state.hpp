// The state of velqo._wire, in one struct: the exception classes it raises,
// the Python objects it calls, the settings that velqo.ring hands in with
// configure(), and the strings it looks names up by.  It is process-wide:
// the module is executed in one interpreter only, the first to import it.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "velqo/ref.hpp"

namespace velqo::wire {

// Attribute, method, keyword and module names, interned when the module is
// executed: state.names.<id>.
#define VELQO_WIRE_NAMES(X)                 \
  X(builtins, "builtins")                   \
  X(set, "set")                             \
  X(frozenset, "frozenset")                 \
  X(little, "little")                       \
  X(signed_, "signed")                      \
  X(dunder_setstate, "__setstate__")        \
  X(dunder_dict, "__dict__")                \
  X(dunder_getinitargs, "__getinitargs__")  \
  X(dunder_new, "__new__")                  \
  X(dunder_name, "__name__")                \
  X(dunder_module, "__module__")            \
  X(dunder_qualname, "__qualname__")        \
  X(dunder_bases, "__bases__")              \
  X(dunder_reduce, "__reduce__")            \
  X(dunder_reduce_ex, "__reduce_ex__")      \
  X(extend, "extend")                       \
  X(append, "append")                       \
  X(add, "add")                             \
  X(release, "release")                     \
  X(fileno, "fileno")                       \
  X(gettimeout, "gettimeout")               \
  X(settimeout, "settimeout")               \
  X(recv_into, "recv_into")                 \
  X(sendall, "sendall")                     \
  X(close, "close")                         \
  X(setsockopt, "setsockopt")               \
  X(dump, "dump")                           \
  X(copy, "copy")                           \
  X(changed_size, "changed size during iteration")\
  X(module, "module")                       \
  X(name, "name")                           \
  X(message, "message")                     \
  X(copyreg, "copyreg")                     \
  X(dispatch_table, "dispatch_table")       \
  X(DECODE_FACTOR, "DECODE_FACTOR")         \
  X(DECODE_LIMIT, "DECODE_LIMIT")

struct State {
  int64_t interpreter = -1;  // the id of the interpreter that executed the module

  PyObject* ProtocolError = nullptr;     // velqo.ring.ProtocolError (ConnectionAbortedError)
  PyObject* ConnectionClosed = nullptr;  // velqo.ring.ConnectionClosed (EOFError)
  PyObject* RefusedGlobal = nullptr;     // velqo.ring.RefusedGlobal (ProtocolError)

  // The decoder's collaborators.
  PyObject* pickle_loads = nullptr;         // pickle.loads, for trusted peers
  PyObject* UnpicklingError = nullptr;      // pickle.UnpicklingError
  PyObject* int_from_bytes = nullptr;       // int.from_bytes, for long LONG1/LONG4
  PyObject* kwnames_signed = nullptr;       // ("signed",), its keyword
  PyObject* resolve_global = nullptr;       // set_global_resolver(): (module, name) -> object
  PyObject* set_builder = nullptr;          // what the resolver gives for builtins.set
  PyObject* frozenset_builder = nullptr;    // ... and for builtins.frozenset
  PyObject* argument_types = nullptr;       // set_argument_types(): class -> allowed argument types
  PyObject* Refused = nullptr;              // type of the stand-ins for refused globals

  // The connection's.
  PyTypeObject* connection_type = nullptr;
  PyTypeObject* sink_type = nullptr;        // the file that large messages are pickled to
  PyObject* socket_type = nullptr;          // socket.socket
  PyObject* pickle_dumps = nullptr;         // pickle.dumps
  PyObject* Pickler = nullptr;              // pickle.Pickler
  PyObject* pickle_protocol = nullptr;      // 5
  PyObject* handshake = nullptr;            // set_handshake(fn), or null
  // configure().
  PyObject* settings = nullptr;      // whose DECODE_FACTOR and DECODE_LIMIT bound decoding
  PyObject* settings_dict = nullptr; // its __dict__ when it is a module (borrowed from it)
  PyObject* RemoteError = nullptr;   // the error class that the encoder writes itself
  PyObject* remote_errors = nullptr; // {builtin class: its RemoteError subclass}

  struct Names {
#define VELQO_WIRE_DECLARE_NAME(id, text) PyObject* id = nullptr;
    VELQO_WIRE_NAMES(VELQO_WIRE_DECLARE_NAME)
#undef VELQO_WIRE_DECLARE_NAME
  } names;
};

// Valid once the module has been executed; lives for the rest of the process.
extern State state;

// Raises ProtocolError with a printf-style message; returns nullptr.
PyObject* protocol_error(const char* format, ...);
PyObject* protocol_error_v(const char* format, va_list va);

}  // namespace velqo::wire
