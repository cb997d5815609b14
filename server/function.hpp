// The function type of velqo.server: C++ bodies that Python sees as plain
// functions (binding as methods, keyword arguments, defaults, annotations,
// __signature__), with CPython's own argument errors.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "velqo/ref.hpp"

namespace velqo {

constexpr int kMaxParams = 8;

// One parameter of a function.  `exact_type` set: the argument must be of
// exactly that type (subclasses and None refused) before the body runs.
struct Param {
  const char* name;
  const char* annotation = nullptr;  // null: none
  PyTypeObject* exact_type = nullptr;
};

struct Function;

// The body of a function: receives the function object (for its closure) and
// one borrowed argument per parameter, in declaration order, already bound
// and checked.  Returns a new reference, or null with an exception set.
using Body = PyObject* (*)(Function* self, PyObject* const* args);

// The static description of a function.  Every parameter is positional or
// keyword; there are no *args, **kwargs or keyword-only parameters.  Made by
// define_function, which counts the parameters.
struct FunctionDef {
  const char* name;
  const char* qualname;
  const char* doc;  // null: no docstring
  int nparams;
  Param params[kMaxParams];
  Body body;
  bool any_exact;  // some parameter has an exact_type
  // Filled by the first make_function: the interned parameter names.
  PyObject* param_names[kMaxParams];
};

template <size_t N>
constexpr FunctionDef define_function(const char* name, const char* qualname, const char* doc,
                                      const Param (&params)[N], Body body) {
  static_assert(N >= 1 && N <= kMaxParams, "a function takes 1 to kMaxParams parameters");
  FunctionDef def{name, qualname, doc, static_cast<int>(N), {}, body, false, {}};
  for (size_t i = 0; i < N; ++i) {
    def.params[i] = params[i];
    if (params[i].exact_type) def.any_exact = true;
  }
  return def;
}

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

// Creates the type; `module` is the module that owns it.
bool init_function_type(PyObject* module);

// A new function for `def`, with the given defaults (a tuple or null) and
// captured values (a tuple or null).
Ref make_function(FunctionDef& def, PyObject* defaults = nullptr,
                  PyObject* closure = nullptr);

// The value captured in closure slot `slot` (borrowed); each body names its
// slots.
inline PyObject* captured(Function* f, Py_ssize_t slot) {
  return PyTuple_GetItem(f->closure, slot);
}

}  // namespace velqo
