#include "support.hpp"

#include <cstring>

namespace velqo {

Names names;
Cached cached;

bool init_names() {
#define VELQO_INIT_NAME(id, text)                      \
  if (!names.id) {                                     \
    names.id = PyUnicode_InternFromString(text);       \
    if (!names.id) return false;                       \
  }
  VELQO_NAMES(VELQO_INIT_NAME)
#undef VELQO_INIT_NAME
  return true;
}

Ref global(PyObject* name) {
  PyObject* found = PyDict_GetItemWithError(cached.globals, name);
  if (!found && !PyErr_Occurred()) found = PyDict_GetItemWithError(cached.builtins, name);
  if (found) return Ref::borrow(found);
  if (PyErr_Occurred()) return {};
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  PyObject* exc = PyErr_GetRaisedException();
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
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)", n,
                     i);
      return false;
    }
  }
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

// ---------------------------------------------------------------------------
// Argument binding, with the error texts of CPython's own function calls.

namespace {

PyTypeObject* function_type = nullptr;
PyObject* inspect_module = nullptr;

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
Ref quoted_list(PyObject* const* items, Py_ssize_t n) {
  Ref text = Ref::steal(PyUnicode_FromString(""));
  for (Py_ssize_t i = 0; i < n && text; ++i) {
    const char* sep = "";
    if (i > 0) sep = (n == 2) ? " and " : (i == n - 1 ? ", and " : ", ");
    text = Ref::steal(PyUnicode_FromFormat("%U%s'%U'", text.get(), sep, items[i]));
  }
  return text;
}

void missing_arguments(Function* f, PyObject* const* bound, Py_ssize_t required) {
  PyObject* missing[kMaxParams];
  Py_ssize_t n = 0;
  for (Py_ssize_t i = 0; i < required; ++i)
    if (!bound[i]) missing[n++] = f->def->param_names[i];
  Ref list = quoted_list(missing, n);
  if (!list) return;
  PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
               f->qualname, n, n == 1 ? "" : "s", list.get());
}

void too_many_positional(Function* f, Py_ssize_t given, Py_ssize_t ndefaults) {
  Py_ssize_t count = f->def->nparams;
  Ref sig;
  bool plural;
  if (ndefaults) {
    plural = true;
    sig = Ref::steal(PyUnicode_FromFormat("from %zd to %zd", count - ndefaults, count));
  } else {
    plural = count != 1;
    sig = Ref::steal(PyUnicode_FromFormat("%zd", count));
  }
  if (!sig) return;
  PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given",
               f->qualname, sig.get(), plural ? "s" : "", given, given == 1 ? "was" : "were");
}

void unexpected_keyword(Function* f, PyObject* keyword) {
  if (cached.suggest) {
    // 3.13 and later name the closest parameter, as they do for Python functions.
    Ref candidates = Ref::steal(PyList_New(0));
    for (int i = 0; candidates && i < f->def->nparams; ++i)
      if (PyList_Append(candidates.get(), f->def->param_names[i]) < 0) candidates = Ref();
    if (candidates) {
      Ref suggestion = call(cached.suggest, candidates, keyword);
      if (suggestion && suggestion.get() != Py_None) {
        PyErr_Format(PyExc_TypeError,
                     "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     f->qualname, keyword, suggestion.get());
        return;
      }
    }
    PyErr_Clear();
  }
  PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname,
               keyword);
}

int find_param(FunctionDef* def, PyObject* keyword) {
  for (int i = 0; i < def->nparams; ++i)
    if (def->param_names[i] == keyword) return i;
  for (int i = 0; i < def->nparams; ++i) {
    int cmp = PyUnicode_Compare(def->param_names[i], keyword);
    if (cmp == 0) return i;
    if (cmp == -1 && PyErr_Occurred()) return -2;
  }
  return -1;
}

bool check_types(FunctionDef* def, PyObject* const* args) {
  for (int i = 0; i < def->nparams; ++i) {
    PyTypeObject* expected = def->params[i].exact_type;
    if (!expected || Py_IS_TYPE(args[i], expected)) continue;
    Ref want = Ref::steal(PyType_GetQualName(expected));
    Ref got = want ? Ref::steal(PyType_GetQualName(Py_TYPE(args[i]))) : Ref();
    if (got)
      PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %U, got %U)",
                   def->params[i].name, want.get(), got.get());
    return false;
  }
  return true;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  Function* f = reinterpret_cast<Function*>(callable);
  FunctionDef* def = f->def;
  Py_ssize_t nargs = static_cast<Py_ssize_t>(nargsf & ~PY_VECTORCALL_ARGUMENTS_OFFSET);
  Py_ssize_t nparams = def->nparams;

  if (!kwnames && nargs == nparams) {
    if (def->any_exact && !check_types(def, args)) return nullptr;
    return def->body(f, args);
  }

  PyObject* bound[kMaxParams] = {};
  for (Py_ssize_t i = 0; i < nargs && i < nparams; ++i) bound[i] = args[i];

  if (kwnames) {
    Py_ssize_t nkw = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* keyword = PyTuple_GetItem(kwnames, k);
      int index = find_param(def, keyword);
      if (index == -2) return nullptr;
      if (index < 0) {
        unexpected_keyword(f, keyword);
        return nullptr;
      }
      if (bound[index]) {
        PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname,
                     keyword);
        return nullptr;
      }
      bound[index] = args[nargs + k];
    }
  }

  Py_ssize_t ndefaults = f->defaults ? PyTuple_Size(f->defaults) : 0;
  if (ndefaults > nparams) ndefaults = nparams;
  if (nargs > nparams) {
    too_many_positional(f, nargs, ndefaults);
    return nullptr;
  }
  Py_ssize_t required = nparams - ndefaults;
  for (Py_ssize_t i = 0; i < required; ++i) {
    if (!bound[i]) {
      missing_arguments(f, bound, required);
      return nullptr;
    }
  }
  // The defaults tuple may be replaced while the body runs; hold it.
  Ref defaults = Ref::borrow(f->defaults);
  for (Py_ssize_t i = required; i < nparams; ++i)
    if (!bound[i]) bound[i] = PyTuple_GetItem(defaults.get(), i - required);

  if (def->any_exact && !check_types(def, bound)) return nullptr;
  return def->body(f, bound);
}

// ---------------------------------------------------------------------------
// Type slots

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  Function* f = reinterpret_cast<Function*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->name);
  Py_VISIT(f->qualname);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->dict);
  Py_VISIT(f->closure);
  return 0;
}

int function_clear(PyObject* self) {
  Function* f = reinterpret_cast<Function*>(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->closure);
  return 0;
}

void function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (reinterpret_cast<Function*>(self)->weaklist) PyObject_ClearWeakRefs(self);
  function_clear(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<Function*>(self)->qualname,
                              self);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return call(cached.method_type, self, obj).release();
}

PyObject* function_reduce(PyObject* self, PyObject*) {
  return Py_NewRef(reinterpret_cast<Function*>(self)->qualname);
}

// The plain attributes of a function, one getter and one setter for all:
// the getset closure says which field and what it accepts.
enum class Accepts { kStr, kTuple, kDict, kAnything };

struct Field {
  size_t offset;
  Accepts accepts;
  const char* error;  // when the value is refused
};

const Field name_field = {offsetof(Function, name), Accepts::kStr,
                          "__name__ must be set to a string object"};
const Field qualname_field = {offsetof(Function, qualname), Accepts::kStr,
                              "__qualname__ must be set to a string object"};
const Field doc_field = {offsetof(Function, doc), Accepts::kAnything, nullptr};
const Field defaults_field = {offsetof(Function, defaults), Accepts::kTuple,
                              "__defaults__ must be set to a tuple object"};
const Field kwdefaults_field = {offsetof(Function, kwdefaults), Accepts::kDict,
                                "__kwdefaults__ must be set to a dict object"};
const Field annotations_field = {offsetof(Function, annotations), Accepts::kDict,
                                 "__annotations__ must be set to a dict object"};

PyObject*& field_slot(PyObject* self, const void* closure) {
  auto offset = static_cast<const Field*>(closure)->offset;
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
}

PyObject* get_field(PyObject* self, void* closure) {
  PyObject* value = field_slot(self, closure);
  return Py_NewRef(value ? value : Py_None);
}

int set_field(PyObject* self, PyObject* value, void* closure) {
  const Field* field = static_cast<const Field*>(closure);
  bool accepted;
  switch (field->accepts) {
    case Accepts::kStr:
      accepted = value && PyUnicode_Check(value);
      break;
    case Accepts::kTuple:
      if (value == Py_None) value = nullptr;
      accepted = !value || PyTuple_Check(value);
      break;
    case Accepts::kDict:
      if (value == Py_None) value = nullptr;
      accepted = !value || PyDict_Check(value);
      break;
    default:
      if (!value) value = Py_None;
      accepted = true;
  }
  if (!accepted) {
    PyErr_SetString(PyExc_TypeError, field->error);
    return -1;
  }
  replace(field_slot(self, closure), value);
  return 0;
}

PyObject* get_annotations(PyObject* self, void*) {  // made on first read
  Function* f = reinterpret_cast<Function*>(self);
  if (!f->annotations) {
    f->annotations = PyDict_New();
    if (!f->annotations) return nullptr;
  }
  return Py_NewRef(f->annotations);
}

PyObject* get_globals(PyObject*, void*) { return Py_NewRef(cached.globals); }
PyObject* get_builtins(PyObject*, void*) { return Py_NewRef(cached.builtins); }

// inspect.Signature built from the parameters and the current __defaults__
// and __annotations__, so that inspect.signature() and help() show them.
PyObject* get_signature(PyObject* self, void*) {
  Function* f = reinterpret_cast<Function*>(self);
  if (!inspect_module) {
    inspect_module = PyImport_ImportModule("inspect");
    if (!inspect_module) return nullptr;
  }
  Ref parameter = Ref::steal(PyObject_GetAttrString(inspect_module, "Parameter"));
  Ref signature = parameter ? Ref::steal(PyObject_GetAttrString(inspect_module, "Signature"))
                            : Ref();
  Ref kind = signature
                 ? Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"))
                 : Ref();
  Ref kwnames = kind ? Ref::steal(Py_BuildValue("(ssss)", "name", "kind", "default", "annotation"))
                     : Ref();
  Ref empty = kwnames ? Ref::steal(PyObject_GetAttrString(parameter.get(), "empty")) : Ref();
  if (!empty) return nullptr;
  Ref defaults = Ref::borrow(f->defaults);
  Ref annotations = Ref::borrow(f->annotations);
  Py_ssize_t nparams = f->def->nparams;
  Py_ssize_t ndefaults = defaults ? PyTuple_Size(defaults.get()) : 0;
  if (ndefaults > nparams) ndefaults = nparams;
  Ref list = Ref::steal(PyList_New(nparams));
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < nparams; ++i) {
    PyObject* name = f->def->param_names[i];
    PyObject* dflt = i >= nparams - ndefaults
                         ? PyTuple_GetItem(defaults.get(), i - (nparams - ndefaults))
                         : empty.get();
    PyObject* annotation = nullptr;
    if (annotations) {
      annotation = PyDict_GetItemWithError(annotations.get(), name);
      if (!annotation && PyErr_Occurred()) return nullptr;
    }
    Ref p = call_kw(parameter.get(), kwnames.get(), name, kind, dflt,
                    annotation ? annotation : empty.get());
    if (!p) return nullptr;
    PyList_SetItem(list.get(), i, p.release());
  }
  PyObject* ret = nullptr;
  if (annotations) {
    Ref key = Ref::steal(PyUnicode_FromString("return"));
    if (!key) return nullptr;
    ret = PyDict_GetItemWithError(annotations.get(), key.get());
    if (!ret && PyErr_Occurred()) return nullptr;
  }
  if (ret) {
    Ref rkw = Ref::steal(Py_BuildValue("(s)", "return_annotation"));
    if (!rkw) return nullptr;
    return call_kw(signature.get(), rkw.get(), list, ret).release();
  }
  return call(signature.get(), list).release();
}

PyGetSetDef function_getset[] = {
    {"__name__", get_field, set_field, nullptr, const_cast<Field*>(&name_field)},
    {"__qualname__", get_field, set_field, nullptr, const_cast<Field*>(&qualname_field)},
    {"__doc__", get_field, set_field, nullptr, const_cast<Field*>(&doc_field)},
    {"__defaults__", get_field, set_field, nullptr, const_cast<Field*>(&defaults_field)},
    {"__kwdefaults__", get_field, set_field, nullptr, const_cast<Field*>(&kwdefaults_field)},
    {"__annotations__", get_annotations, set_field, nullptr,
     const_cast<Field*>(&annotations_field)},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__builtins__", get_builtins, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__module__", Py_T_OBJECT_EX, offsetof(Function, module), 0, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Function, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Function, weaklist), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "velqo.server.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

bool init_function_def(FunctionDef& def) {
  if (def.param_names[0] || def.nparams == 0) return true;
  def.any_exact = false;
  for (int i = 0; i < def.nparams; ++i) {
    def.param_names[i] = PyUnicode_InternFromString(def.params[i].name);
    if (!def.param_names[i]) return false;
    if (def.params[i].exact_type) def.any_exact = true;
  }
  return true;
}

}  // namespace

bool init_function_type(PyObject* module) {
  if (function_type) return true;
  function_type = reinterpret_cast<PyTypeObject*>(
      PyType_FromMetaclass(nullptr, module, &function_spec, nullptr));
  return function_type != nullptr;
}

Ref make_function(FunctionDef& def, PyObject* defaults, PyObject* closure) {
  if (!init_function_def(def)) return {};
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(function_type, Py_tp_alloc));
  Ref obj = Ref::steal(alloc(function_type, 0));
  if (!obj) return {};
  Function* f = reinterpret_cast<Function*>(obj.get());
  f->vectorcall = function_vectorcall;
  f->def = &def;
  f->name = PyUnicode_InternFromString(def.name);
  f->qualname = PyUnicode_FromString(def.qualname);
  f->module = Py_NewRef(cached.module_name);
  f->doc = def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None);
  if (!f->name || !f->qualname || !f->module || !f->doc) return {};
  replace(f->defaults, defaults);
  replace(f->closure, closure);
  bool annotated = false;
  for (int i = 0; i < def.nparams; ++i) annotated |= def.params[i].annotation != nullptr;
  if (annotated) {
    f->annotations = PyDict_New();
    if (!f->annotations) return {};
    for (int i = 0; i < def.nparams; ++i) {
      if (!def.params[i].annotation) continue;
      Ref text = Ref::steal(PyUnicode_FromString(def.params[i].annotation));
      if (!text || PyDict_SetItem(f->annotations, def.param_names[i], text.get()) < 0) return {};
    }
  }
  return obj;
}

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
  PyObject* meta = PyTuple_GetItem(prepared.get(), 0);
  PyObject* ns = PyTuple_GetItem(prepared.get(), 1);
  if (PyObject_SetItem(ns, names.dunder_module, cached.module_name) < 0) return {};
  if (PyObject_SetItem(ns, names.dunder_qualname, class_name.get()) < 0) return {};
  for (size_t i = 0; i < nmembers; ++i)
    if (PyObject_SetItem(ns, members[i].name, members[i].value) < 0) return {};
  if (classcell && PyObject_SetItem(ns, names.dunder_classcell, classcell) < 0) return {};
  return call(meta, class_name, bases, ns);
}

}  // namespace velqo
