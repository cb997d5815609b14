// Support layer shared by every unit of velqo.server: owned references,
// interned names, the module-level name lookup, the function type and the
// run-time class builder.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "ref.hpp"

namespace velqo {

// ---------------------------------------------------------------------------
// Interned names and constant texts, made once when the module body runs.

#define VELQO_NAMES(X)                                   \
  X(os, "os")                                            \
  X(socketserver, "socketserver")                        \
  X(MethodType, "MethodType")                            \
  X(Any, "Any")                                          \
  X(REQUEST, "REQUEST")                                  \
  X(RESPONSE, "RESPONSE")                                \
  X(Connection, "Connection")                            \
  X(get_port, "get_port")                                \
  X(DravoPrint, "DravoPrint")                            \
  X(iformat, "iformat")                                  \
  X(iprint, "iprint")                                    \
  X(ServerBase, "ServerBase")                            \
  X(RequestHandler, "RequestHandler")                    \
  X(Server, "Server")                                    \
  X(terminate, "terminate")                              \
  X(start, "start")                                      \
  X(serve, "serve")                                      \
  X(BaseRequestHandler, "BaseRequestHandler")            \
  X(ThreadingTCPServer, "ThreadingTCPServer")            \
  X(dunder_init, "__init__")                             \
  X(dunder_name, "__name__")                             \
  X(dunder_qualname, "__qualname__")                     \
  X(dunder_module, "__module__")                         \
  X(dunder_classcell, "__classcell__")                   \
  X(dunder_file, "__file__")                             \
  X(dunder_loader, "__loader__")                         \
  X(dunder_package, "__package__")                       \
  X(dunder_path, "__path__")                             \
  X(cell_contents, "cell_contents")                      \
  X(name, "name")                                        \
  X(loader, "loader")                                    \
  X(origin, "origin")                                    \
  X(parent, "parent")                                    \
  X(submodule_search_locations, "submodule_search_locations") \
  X(_alias, "_alias")                                    \
  X(_server, "_server")                                  \
  X(_timeout, "_timeout")                                \
  X(statistics, "statistics")                            \
  X(client, "client")                                    \
  X(register_, "register")                               \
  X(_parse, "_parse")                                    \
  X(host, "host")                                        \
  X(port, "port")                                        \
  X(stats, "stats")                                      \
  X(ping, "ping")                                        \
  X(getpid, "getpid")                                    \
  X(getppid, "getppid")                                  \
  X(get, "get")                                          \
  X(split, "split")                                      \
  X(pop, "pop")                                          \
  X(request, "request")                                  \
  X(client_address, "client_address")                    \
  X(server, "server")                                    \
  X(record, "record")                                    \
  X(_connection, "_connection")                          \
  X(_closed, "_closed")                                  \
  X(_onwebs, "_onwebs")                                  \
  X(closed, "closed")                                    \
  X(recv, "recv")                                        \
  X(send, "send")                                        \
  X(process, "process")                                  \
  X(setup, "setup")                                      \
  X(handle, "handle")                                    \
  X(finish, "finish")                                    \
  X(log, "log")                                          \
  X(info, "info")                                        \
  X(warning, "warning")                                  \
  X(error, "error")                                      \
  X(critical, "critical")                                \
  X(count, "count")                                      \
  X(traceback, "traceback")                              \
  X(daemon_threads, "daemon_threads")                    \
  X(allow_reuse_address, "allow_reuse_address")          \
  X(serve_forever, "serve_forever")                      \
  X(server_close, "server_close")                        \
  X(server_address, "server_address")                    \
  X(exclude, "exclude")                                  \
  X(obj, "obj")                                          \
  X(alias, "alias")                                      \
  X(threading, "threading")                              \
  X(Thread, "Thread")                                    \
  X(target, "target")                                    \
  X(daemon, "daemon")                                    \
  X(args, "args")                                        \
  X(time, "time")                                        \
  X(psutil, "psutil")                                    \
  X(sleep, "sleep")                                      \
  X(Process, "Process")                                  \
  X(children, "children")                                \
  X(recursive, "recursive")                              \
  X(NoSuchProcess, "NoSuchProcess")                      \
  X(wait_procs, "wait_procs")                            \
  X(timeout, "timeout")                                  \
  X(kill, "kill")                                        \
  X(pid, "pid")                                          \
  X(text_client_connected, "Client ")                    \
  X(text_connected, " connected")                        \
  X(text_client_disconnected, "Client")                  \
  X(text_disconnected, " disconnected!")                 \
  X(text_invalid_protocol, "Invalid protocol")           \
  X(text_is_serving_at, " is serving at ")               \
  X(text_colon, ":")                                     \
  X(text_stopping, "Stopping ")                          \
  X(text_at, " at ")                                     \
  X(text_bangs, "!!!")                                   \
  X(text_wait_for_cleaning, "Wait for cleaning ...")     \
  X(text_no_such_process, "No such process")             \
  X(text_velqo, "velqo")                                 \
  X(text_molvet, "molvet")                               \
  X(text_pirsel, "pirsel")                               \
  X(text_str_failed, "<exception str() failed>")         \
  X(blank, " ")                                          \
  X(empty, "")                                           \
  X(dot, ".")

struct Names {
#define VELQO_DECLARE_NAME(id, text) PyObject* id;
  VELQO_NAMES(VELQO_DECLARE_NAME)
#undef VELQO_DECLARE_NAME
};

// Valid once the module body has run; lives for the rest of the process.
extern Names names;

// Objects fetched once when the module body runs.
struct Cached {
  PyObject* module;        // the module object (strong)
  PyObject* module_name;   // "velqo.server"
  PyObject* globals;       // its namespace (strong)
  PyObject* builtins;      // the built-ins namespace (strong)
  PyObject* method_type;   // types.MethodType, used to bind functions
  PyObject* cell_type;     // types.CellType
  PyObject* prepare_class; // types.prepare_class
  PyObject* suggest;       // _suggestions._generate_suggestions or null
  PyObject* zero;          // the int 0
  // The built-ins the module body fetches once.
  PyObject* object;
  PyObject* print;
  PyObject* super;
  PyObject* TypeError;
  PyObject* AttributeError;
  PyObject* KeyboardInterrupt;
  PyObject* ConnectionResetError;
  PyObject* ConnectionAbortedError;
  PyObject* BrokenPipeError;
};
extern Cached cached;

bool init_names();

// ---------------------------------------------------------------------------
// Module-level names

// The module namespace's value for `name`, else the built-in of that name,
// else NameError.  Looked up on every call so that rebinding is seen.
Ref global(PyObject* name);

// ---------------------------------------------------------------------------
// Calls

namespace detail {
inline PyObject* as_object(PyObject* o) { return o; }
inline PyObject* as_object(const Ref& r) { return r.get(); }
}  // namespace detail

// callable(args...) with positional arguments only.
template <class... A>
Ref call(PyObject* callable, const A&... args) {
  PyObject* stack[sizeof...(A) + 1] = {nullptr, detail::as_object(args)...};
  return Ref::steal(PyObject_Vectorcall(
      callable, stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// callable(positional..., **dict(zip(kwnames, keyword values))): the last
// PyTuple_Size(kwnames) arguments are the keyword values.
template <class... A>
Ref call_kw(PyObject* callable, PyObject* kwnames, const A&... args) {
  PyObject* stack[sizeof...(A) + 1] = {nullptr, detail::as_object(args)...};
  Py_ssize_t nkw = PyTuple_Size(kwnames);
  return Ref::steal(PyObject_Vectorcall(
      callable, stack + 1,
      (sizeof...(A) - static_cast<size_t>(nkw)) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// self.name(args...) without building a bound method where the type allows.
template <class... A>
Ref call_method(PyObject* self, PyObject* name, const A&... args) {
  PyObject* stack[sizeof...(A) + 1] = {self, detail::as_object(args)...};
  return Ref::steal(PyObject_VectorcallMethod(name, stack, sizeof...(A) + 1, nullptr));
}

inline Ref getattr(PyObject* o, PyObject* name) {
  return Ref::steal(PyObject_GetAttr(o, name));
}

// Python's format(value, '').
inline Ref format(PyObject* value) {
  return Ref::steal(PyObject_Format(value, names.empty));
}

// The concatenation of str pieces (Refs or PyObject*); empty on failure.
template <class... A>
Ref concat(const A&... pieces) {
  PyObject* items[] = {detail::as_object(pieces)...};
  Ref tuple = Ref::steal(PyTuple_New(sizeof...(A)));
  if (!tuple) return {};
  for (size_t i = 0; i < sizeof...(A); ++i) {
    if (!items[i]) return {};
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i]));
  }
  return Ref::steal(PyUnicode_Join(names.empty, tuple.get()));
}

// Python's `a, b, ... = value` for `n` targets: a tuple or list is read by
// index, anything else iterated; fills out[0..n) or raises as Python does.
bool unpack(PyObject* value, Ref* out, Py_ssize_t n);

// Raises `type` (a class object) called with the single argument `arg`.
// Always returns nullptr, for `return raise(...)`.
PyObject* raise_with(PyObject* type, PyObject* arg);

// The exception being handled while an except block runs, as sys.exc_info()
// shows it to the logger; the previous one comes back when this ends.
class HandledException {
 public:
  explicit HandledException(PyObject* exc) : previous_(Ref::steal(PyErr_GetHandledException())) {
    PyErr_SetHandledException(exc);
  }
  ~HandledException() { PyErr_SetHandledException(previous_.get()); }
  HandledException(const HandledException&) = delete;
  HandledException& operator=(const HandledException&) = delete;
 private:
  Ref previous_;
};

// ---------------------------------------------------------------------------
// The function type

constexpr int kMaxParams = 8;

// One parameter of a function.  `exact_type` set: the argument must be of
// exactly that type (subclasses and None refused) before the body runs.
struct Param {
  const char* name;
  const char* annotation;  // null: none
  PyTypeObject* exact_type;
};

struct Function;

// The body of a function: receives the function object (for its closure) and
// one borrowed argument per parameter, in declaration order, already bound
// and checked.  Returns a new reference, or null with an exception set.
using Body = PyObject* (*)(Function* self, PyObject* const* args);

// The static description of a function.  Every parameter is positional or
// keyword; there are no *args, **kwargs or keyword-only parameters.
struct FunctionDef {
  const char* name;
  const char* qualname;
  const char* doc;  // null: no docstring
  int nparams;
  Param params[kMaxParams];
  Body body;
  // Filled once by init_function_def: the interned parameter names.
  PyObject* param_names[kMaxParams];
  bool any_exact;
};

struct Function {
  PyObject_HEAD
  vectorcallfunc vectorcall;
  FunctionDef* def;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* defaults;     // tuple or null
  PyObject* kwdefaults;   // dict or null
  PyObject* annotations;  // dict or null (made on first read)
  PyObject* dict;
  PyObject* weaklist;
  PyObject* closure;      // tuple of captured values or null
};

bool init_function_type(PyObject* module);

// A new function for `def`, with the given defaults (a tuple or null) and
// captured values (a tuple or null).
Ref make_function(FunctionDef& def, PyObject* defaults = nullptr,
                  PyObject* closure = nullptr);

inline PyObject* closure_item(Function* f, Py_ssize_t i) {
  return PyTuple_GetItem(f->closure, i);
}

// ---------------------------------------------------------------------------
// Classes built at run time the way a class statement builds them: the
// most derived metaclass of the bases, its __prepare__, then the namespace
// with __module__ and __qualname__ first.

struct ClassMember {
  PyObject* name;  // interned
  PyObject* value;
};

// `classcell`, when given, is the cell that zero-argument super() of the
// class's methods reads; type.__new__ fills it.
Ref make_class(const char* name, PyObject* bases, const ClassMember* members,
               size_t nmembers, PyObject* classcell = nullptr);

}  // namespace velqo
