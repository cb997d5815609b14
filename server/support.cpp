/*
 * Resolves module-level names, unpacks values, raises exceptions and builds classes through the C
 * API, with the results and errors Python code would see. Failure travels as an empty Ref, false
 * or nullptr with a Python exception set, so callers just return. Name lookup and class building
 * read the shared `cached` objects, which must be filled before either runs.
 */
#include "support.hpp"

namespace velqo {

Cached cached;

Ref global(PyObject* name) {
  // The lookup returns a borrowed reference, and null means either a missing key or an error. The
  // built-ins are tried only when no error is pending, so a failing hash or comparison is not
  // turned into a NameError.
  PyObject* found = PyDict_GetItemWithError(cached.globals, name);
  if (!found && !PyErr_Occurred()) found = PyDict_GetItemWithError(cached.builtins, name);
  if (found) return Ref::borrow(found);
  if (PyErr_Occurred()) return {};
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  PyObject* exc = PyErr_GetRaisedException();
  // PyErr_Format leaves the exception's `name` attribute unset, so it is filled in here. If that
  // fails, the secondary error is dropped and the NameError is still raised.
  if (PyObject_SetAttr(exc, names.name, name) < 0) PyErr_Clear();
  PyErr_SetRaisedException(exc);
  return {};
}

bool unpack(PyObject* value, Ref* out, Py_ssize_t n) {
  if (PyTuple_Check(value) || PyList_Check(value)) {
    Py_ssize_t size = PyObject_Size(value);
    if (size < 0) return false;
    if (size < n) {
      PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n,
                   size);
      return false;
    }
    if (size > n) {
      PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
      return false;
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
      // On failure here or in the iterator path, slots already filled keep their values, so `out`
      // counts only when true is returned.
      out[i] = Ref::steal(PySequence_GetItem(value, i));
      if (!out[i]) return false;
    }
    return true;
  }
  Ref iterator = Ref::steal(PyObject_GetIter(value));
  if (!iterator) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      Ref type_name = Ref::steal(PyType_GetName(Py_TYPE(value)));
      if (type_name)
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %U object", type_name.get());
    }
    return false;
  }
  for (Py_ssize_t i = 0; i < n; ++i) {
    out[i] = Ref::steal(PyIter_Next(iterator.get()));
    if (!out[i]) {
      // Null without an exception means the iterator ran out, and `i` is then the number of items
      // obtained: with n = 3 and two items, "expected 3, got 2". An exception from the iterator
      // itself is passed on.
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n,
                     i);
      return false;
    }
  }
  // One item beyond `n` is requested to detect a surplus, so an endless iterator still ends in an
  // error.
  if (Ref::steal(PyIter_Next(iterator.get()))) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    return false;
  }
  return !PyErr_Occurred();
}

PyObject* raise_with(PyObject* type, PyObject* arg) {
  Ref exc = call(type, arg);
  if (exc) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
  return nullptr;
}

//   meta, ns, kwds = types.prepare_class(name, bases)
//   ns['__module__'] = 'velqo.server'; ns['__qualname__'] = name
//   ns.update(members); ns['__classcell__'] = classcell  # if given
//   return meta(name, bases, ns)
Ref make_class(const char* name, PyObject* bases, const ClassMember* members, size_t nmembers,
               PyObject* classcell) {
  Ref class_name = Ref::steal(PyUnicode_FromString(name));
  if (!class_name) return {};
  Ref prepared = call(cached.prepare_class, class_name, bases);
  if (!prepared) return {};
  if (!PyTuple_Check(prepared.get()) || PyTuple_Size(prepared.get()) != 3) {
    PyErr_SetString(PyExc_TypeError, "types.prepare_class() returned an unexpected value");
    return {};
  }
  // Both are borrowed from `prepared`, which must stay alive until the final call.
  PyObject* meta = PyTuple_GetItem(prepared.get(), 0);
  PyObject* ns = PyTuple_GetItem(prepared.get(), 1);
  // `ns` is whatever mapping `__prepare__` returned, not necessarily a dict, hence the generic
  // item protocol.
  if (PyObject_SetItem(ns, names.dunder_module, cached.module_name) < 0) return {};
  if (PyObject_SetItem(ns, names.dunder_qualname, class_name.get()) < 0) return {};
  for (size_t i = 0; i < nmembers; ++i)
    if (PyObject_SetItem(ns, members[i].name, members[i].value) < 0) return {};
  if (classcell && PyObject_SetItem(ns, names.dunder_classcell, classcell) < 0) return {};
  return call(meta, class_name, bases, ns);
}

}  // namespace velqo
