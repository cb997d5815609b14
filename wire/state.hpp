// Process-wide state of velqo._wire: the exception classes it raises and the
// Python objects it calls, set once when the module is executed.
#pragma once

#include <cstdarg>

#include "velqo/ref.hpp"

namespace velqo::wire {

struct State {
  PyObject* ProtocolError = nullptr;     // velqo.ring.ProtocolError (ConnectionAbortedError)
  PyObject* ConnectionClosed = nullptr;  // velqo.ring.ConnectionClosed (EOFError)
  PyObject* RefusedGlobal = nullptr;     // velqo.ring.RefusedGlobal (ProtocolError)

  // The decoder's collaborators.
  PyObject* pickle_loads = nullptr;         // pickle.loads, for trusted peers
  PyObject* UnpicklingError = nullptr;      // pickle.UnpicklingError
  PyObject* int_from_bytes = nullptr;       // int.from_bytes, for long LONG1/LONG4
  PyObject* resolve_global = nullptr;       // set_global_resolver(): (module, name) -> object
  PyObject* set_builder = nullptr;          // what the resolver gives for builtins.set
  PyObject* frozenset_builder = nullptr;    // ... and for builtins.frozenset
  PyObject* argument_types = nullptr;       // set_argument_types(): class -> allowed argument types
  PyObject* Refused = nullptr;              // type of the stand-ins for refused globals
};

// Valid once the module has been executed; lives for the rest of the process.
extern State state;

// Raises ProtocolError with a printf-style message; returns nullptr.
PyObject* protocol_error(const char* format, ...);
PyObject* protocol_error_v(const char* format, va_list va);

}  // namespace velqo::wire
