// Support layer shared by every unit of velqo.server: the objects fetched
// once, the module-level name lookup, call helpers and the run-time class
// builder.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "velqo/calls.hpp"
#include "function.hpp"
#include "names.hpp"
#include "velqo/ref.hpp"

namespace velqo {

// The built-ins that the module body fetches once from the built-ins
// namespace, in that order.
#define VELQO_FETCHED_BUILTINS(X) \
  X(object)                       \
  X(print)                        \
  X(super)                        \
  X(TypeError)                    \
  X(ValueError)                   \
  X(OSError)                      \
  X(AttributeError)               \
  X(KeyboardInterrupt)            \
  X(TimeoutError)                 \
  X(ConnectionResetError)         \
  X(ConnectionAbortedError)       \
  X(BrokenPipeError)

// Objects fetched once when the module body runs.  The bodies of the module's
// functions name built-in classes only through these fields; the layers that
// stand in for the interpreter (argument binding, unpacking, imports) raise
// the interpreter's own classes, PyExc_*, as CPython does there.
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
  // The class Exception itself (not looked up): what register and _parse
  // raise and what the handler's except clauses catch.
  PyObject* Exception;
#define VELQO_DECLARE_BUILTIN(id) PyObject* id;
  VELQO_FETCHED_BUILTINS(VELQO_DECLARE_BUILTIN)
#undef VELQO_DECLARE_BUILTIN
};
extern Cached cached;

// ---------------------------------------------------------------------------
// Module-level names

// The module namespace's value for `name`, else the built-in of that name,
// else NameError.  Looked up on every call so that rebinding is seen.
Ref global(PyObject* name);

// A module of the package, by its name there ("ring", "protocol").
inline Ref package_module(const char* name) {
  return Ref::steal(PyImport_ImportModuleLevel(name, cached.globals, nullptr, nullptr, 1));
}

// ---------------------------------------------------------------------------
// Calls

// sequence[index]
inline Ref item(PyObject* sequence, Py_ssize_t index) {
  return Ref::steal(PySequence_GetItem(sequence, index));
}

// Python's format(value, '').
inline Ref format(PyObject* value) {
  return Ref::steal(PyObject_Format(value, texts.empty));
}

// The concatenation of str pieces (Refs or PyObject*), each already made.
template <class... A>
Ref concat(const A&... pieces) {
  PyObject* items[] = {detail::as_object(pieces)...};
  Ref tuple = Ref::steal(PyTuple_New(sizeof...(A)));
  if (!tuple) return {};
  for (size_t i = 0; i < sizeof...(A); ++i) {
    if (!items[i]) return {};
    PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), Py_NewRef(items[i]));
  }
  return Ref::steal(PyUnicode_Join(texts.empty, tuple.get()));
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
               size_t nmembers, PyObject* classcell);

// A function of a class body: its name there, its definition, its defaults
// and captured values (tuples or null).
struct Method {
  PyObject* Names::*name;
  FunctionDef* def;
  PyObject* defaults = nullptr;
  PyObject* closure = nullptr;
};

// The class made from `bases` with a new function for each method, all made
// before the namespace is prepared.
template <size_t N>
Ref make_class(const char* name, PyObject* bases, const Method (&methods)[N],
               PyObject* classcell = nullptr) {
  Ref functions[N];
  ClassMember members[N];
  for (size_t i = 0; i < N; ++i) {
    functions[i] = make_function(*methods[i].def, methods[i].defaults, methods[i].closure);
    if (!functions[i]) return {};
    members[i] = {names.*methods[i].name, functions[i].get()};
  }
  return make_class(name, bases, members, N, classcell);
}

}  // namespace velqo
