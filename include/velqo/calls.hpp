// Calls through the vectorcall protocol and attribute reads, returning
// owned references.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "ref.hpp"

namespace velqo {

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

}  // namespace velqo
