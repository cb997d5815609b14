/*
 * Implements the heap type behind Python-visible functions whose bodies are C++. A call enters
 * through function_vectorcall, which arranges the arguments one per parameter, fills gaps from the
 * defaults, checks exact types and passes the array to the body in the FunctionDef. The binder
 * reads fields that the attribute setters change, so a new __defaults__ takes effect on the next
 * call and in __signature__. init_function_type has to succeed before make_function, which
 * allocates from the type stored here.
 */
#include "function.hpp"

#include "support.hpp"

namespace velqo {

// ---------------------------------------------------------------------------
// Argument binding, with the error texts of CPython's own function calls.

namespace {

// Null until init_function_type succeeds, then kept.
PyTypeObject* function_type = nullptr;
// Imported on the first read of __signature__ and then kept, so functions that are never inspected
// do not cause the import.
PyObject* inspect_module = nullptr;

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
Ref quoted_list(PyObject* const* items, Py_ssize_t n) {
  Ref text = Ref::borrow(texts.empty);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const char* sep = "";
    // For three items, i = 1 gives ", " and i = 2 gives ", and "; for two, i = 1 gives " and "
    // without a comma.
    if (i > 0) sep = (n == 2) ? " and " : (i == n - 1 ? ", and " : ", ");
    text = Ref::steal(PyUnicode_FromFormat("%U%s'%U'", text.get(), sep, items[i]));
    if (!text) return {};
  }
  return text;
}

// The caller has already found an empty slot below `required`, so n is at least 1. All gaps are
// listed, not just the first: with parameters a, b, c and a default for c, a call without
// arguments reports 2 missing, 'a' and 'b'. An exception is set on return even when building the
// list failed.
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

// `ndefaults` must not exceed the parameter count; the caller clamps it, which keeps the lower
// bound from going negative. Three parameters with one default and five arguments give "takes from
// 2 to 3 positional arguments but 5 were given".
void too_many_positional(Function* f, Py_ssize_t given, Py_ssize_t ndefaults) {
  Py_ssize_t count = f->def->nparams;
  Ref sig;
  bool plural;
  if (ndefaults) {
    // A range takes the plural even when it ends at one, as in "from 0 to 1 positional arguments".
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

// The parameter name closest to `keyword`, None when there is none; empty
// with an exception set when the search failed.
Ref closest_parameter(Function* f, PyObject* keyword) {
  Ref candidates = Ref::steal(PyList_New(0));
  if (!candidates) return {};
  for (int i = 0; i < f->def->nparams; ++i)
    if (PyList_Append(candidates.get(), f->def->param_names[i]) < 0) return {};
  return call(cached.suggest, candidates, keyword);
}

void unexpected_keyword(Function* f, PyObject* keyword) {
  if (cached.suggest) {
    // 3.13 and later name the closest parameter, as they do for Python functions.
    Ref suggestion = closest_parameter(f, keyword);
    if (suggestion && suggestion.get() != Py_None) {
      PyErr_Format(PyExc_TypeError,
                   "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                   f->qualname, keyword, suggestion.get());
      return;
    }
    // A failed search must not hide the real error, so its exception is dropped and the message
    // without a suggestion is raised.
    PyErr_Clear();
  }
  PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname,
               keyword);
}

// Returns the index, -1 for an unknown keyword, or -2 with an exception set. The first pass
// compares pointers, which is enough for interned keywords because the parameter names are
// interned too; the second compares text, for keywords built at run time.
int find_param(FunctionDef* def, PyObject* keyword) {
  for (int i = 0; i < def->nparams; ++i)
    if (def->param_names[i] == keyword) return i;
  for (int i = 0; i < def->nparams; ++i) {
    int cmp = PyUnicode_Compare(def->param_names[i], keyword);
    if (cmp == 0) return i;
    // PyUnicode_Compare returns -1 both for "less than" and for failure; only a pending exception
    // tells them apart.
    if (cmp == -1 && PyErr_Occurred()) return -2;
  }
  return -1;
}

// Needs a non-null entry for each parameter, so it runs only once binding is complete. It stops at
// the first mismatch, with the TypeError set.
bool check_types(FunctionDef* def, PyObject* const* args) {
  for (int i = 0; i < def->nparams; ++i) {
    PyTypeObject* expected = def->params[i].exact_type;
    if (!expected || Py_IS_TYPE(args[i], expected)) continue;
    Ref want = Ref::steal(PyType_GetQualName(expected));
    if (!want) return false;
    Ref got = Ref::steal(PyType_GetQualName(Py_TYPE(args[i])));
    if (!got) return false;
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
  // The flag bit shares the word with the count and has to be masked off before any arithmetic.
  Py_ssize_t nargs = static_cast<Py_ssize_t>(nargsf & ~PY_VECTORCALL_ARGUMENTS_OFFSET);
  Py_ssize_t nparams = def->nparams;

  // With no keywords and one argument per parameter, the caller's array already has the layout the
  // body expects, so it is passed on without copying and the defaults are not consulted.
  if (!kwnames && nargs == nparams) {
    if (def->any_exact && !check_types(def, args)) return nullptr;
    return def->body(f, args);
  }

  // A null entry means "not given yet", which the duplicate, missing and default steps below rely
  // on. The entries are borrowed. Surplus positional arguments are left out here and reported
  // after the keywords, so a bad keyword is the error that shows first.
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
      // The slot may have been filled by position: for parameters a and b, a call f(1, a=2) finds
      // bound[0] set and is refused.
      if (bound[index]) {
        PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname,
                     keyword);
        return nullptr;
      }
      // Keyword values follow the positional arguments in `args`, so the offset is the full nargs,
      // even when that exceeds nparams.
      bound[index] = args[nargs + k];
    }
  }

  Py_ssize_t ndefaults = f->defaults ? PyTuple_Size(f->defaults) : 0;
  // __defaults__ can be set to a tuple longer than the parameter list. Without the clamp
  // `required` would be negative and the fill loop would index `bound` below zero.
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
  // Defaults belong to the last parameters: with three parameters and two defaults, required is 1,
  // parameter 1 takes entry 0 and parameter 2 takes entry 1. Without defaults, required equals
  // nparams and the loop does not run.
  for (Py_ssize_t i = required; i < nparams; ++i)
    if (!bound[i]) bound[i] = PyTuple_GetItem(defaults.get(), i - required);

  // Defaults are checked like passed arguments, so a None default is refused for a parameter with
  // another exact type.
  if (def->any_exact && !check_types(def, bound)) return nullptr;
  return def->body(f, bound);
}

// ---------------------------------------------------------------------------
// Type slots

// The fields of a Function that hold strong references.
#define VELQO_FUNCTION_OWNED(X) \
  X(name) X(qualname) X(module) X(doc) X(defaults) X(kwdefaults) X(annotations) X(dict) X(closure)

// A new field that owns a reference has to join VELQO_FUNCTION_OWNED, or it is neither visited
// here nor released. `def` is not a Python object and `weaklist` is handled in function_dealloc,
// so both stay out.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
  Function* f = reinterpret_cast<Function*>(self);
  // Instances of a heap type own a reference to their type, which the collector has to see.
  Py_VISIT(Py_TYPE(self));
#define VELQO_VISIT(field) Py_VISIT(f->field);
  VELQO_FUNCTION_OWNED(VELQO_VISIT)
#undef VELQO_VISIT
  return 0;
}

// Serves both the collector, to break cycles, and function_dealloc. Py_CLEAR nulls a field before
// releasing it, so code run by the release does not find a dangling pointer and a second pass does
// nothing.
int function_clear(PyObject* self) {
  Function* f = reinterpret_cast<Function*>(self);
#define VELQO_CLEAR(field) Py_CLEAR(f->field);
  VELQO_FUNCTION_OWNED(VELQO_CLEAR)
#undef VELQO_CLEAR
  return 0;
}

void function_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first, so that a collection started by the releases below does not traverse a
  // half-cleared object.
  PyObject_GC_UnTrack(self);
  if (reinterpret_cast<Function*>(self)->weaklist) PyObject_ClearWeakRefs(self);
  function_clear(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // The type is released last: this may be its final reference, and freeing the instance still
  // depends on it.
  Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", reinterpret_cast<Function*>(self)->qualname,
                              self);
}

// Lookup on a class passes a null `obj` and gives the function itself; lookup on an instance gives
// a bound method.
PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
  if (!obj || obj == Py_None) return Py_NewRef(self);
  return call(cached.method_type, self, obj).release();
}

// Pickle and copy take a string from __reduce__ as the name of a global, so a function is stored
// by its qualified name and not by content.
PyObject* function_reduce(PyObject* self, PyObject*) {
  return Py_NewRef(reinterpret_cast<Function*>(self)->qualname);
}

// The plain attributes of a function, one getter and one setter for all:
// the getset closure says which field and what it accepts.
enum class Accepts { kStr, kTuple, kDict, kAnything };

// One object per attribute, reached through the getset closure. `offset` has to name a PyObject*
// member of Function; `error` may be null only with kAnything, which refuses nothing.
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

// Returns a reference to the member itself, so that set_field can replace it in place.
PyObject*& field_slot(PyObject* self, const void* closure) {
  auto offset = static_cast<const Field*>(closure)->offset;
  return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) + offset);
}

PyObject* get_field(PyObject* self, void* closure) {
  PyObject* value = field_slot(self, closure);
  return Py_NewRef(value ? value : Py_None);
}

// A null `value` means deletion. Name and qualname refuse it, the tuple and dict fields store null
// for deletion and for None alike, and the docstring becomes None.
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

// The new dict is kept, so entries a caller adds appear in later reads and in __signature__. After
// __annotations__ is set to None, the next read starts a fresh one.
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
// and __annotations__, so that inspect.signature() and help() show them:
//   P = inspect.Parameter
//   params = [P(name, P.POSITIONAL_OR_KEYWORD, default=..., annotation=...)
//             for name in <parameters>]
//   return inspect.Signature(params[, return_annotation=__annotations__['return']])
PyObject* get_signature(PyObject* self, void*) {
  Function* f = reinterpret_cast<Function*>(self);
  if (!inspect_module) {
    inspect_module = PyImport_ImportModule("inspect");
    if (!inspect_module) return nullptr;
  }
  Ref parameter = Ref::steal(PyObject_GetAttrString(inspect_module, "Parameter"));
  if (!parameter) return nullptr;
  Ref signature = Ref::steal(PyObject_GetAttrString(inspect_module, "Signature"));
  if (!signature) return nullptr;
  Ref kind = Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
  if (!kind) return nullptr;
  Ref kwnames = Ref::steal(Py_BuildValue("(ssss)", "name", "kind", "default", "annotation"));
  if (!kwnames) return nullptr;
  Ref empty = Ref::steal(PyObject_GetAttrString(parameter.get(), "empty"));
  if (!empty) return nullptr;
  // Held for the whole build, because the calls below run Python code that could replace either
  // attribute while borrowed items are in use.
  Ref defaults = Ref::borrow(f->defaults);
  Ref annotations = Ref::borrow(f->annotations);
  Py_ssize_t nparams = f->def->nparams;
  Py_ssize_t ndefaults = defaults ? PyTuple_Size(defaults.get()) : 0;
  if (ndefaults > nparams) ndefaults = nparams;
  Ref list = Ref::steal(PyList_New(nparams));
  if (!list) return nullptr;
  for (Py_ssize_t i = 0; i < nparams; ++i) {
    PyObject* name = f->def->param_names[i];
    // Uses the same alignment as the call path: with three parameters and one default, only i = 2
    // reads the tuple, at entry 0. The others get Parameter.empty, which marks "no default".
    PyObject* dflt = i >= nparams - ndefaults
                         ? PyTuple_GetItem(defaults.get(), i - (nparams - ndefaults))
                         : empty.get();
    PyObject* annotation = nullptr;
    if (annotations) {
      annotation = PyDict_GetItemWithError(annotations.get(), name);
      // A missing key and a failed lookup both return null; only the latter leaves an exception.
      if (!annotation && PyErr_Occurred()) return nullptr;
    }
    // Four names for four values, so call_kw passes no positional arguments. The order of the
    // values must match `kwnames`.
    Ref p = call_kw(parameter.get(), kwnames.get(), name, kind, dflt,
                    annotation ? annotation : empty.get());
    if (!p) return nullptr;
    // PyList_SetItem takes over the reference, hence the release.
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
    // One name for two values: `list` goes by position and `ret` by keyword. Without a return
    // annotation the keyword is left out and Signature uses its own default.
    return call_kw(signature.get(), rkw.get(), list, ret).release();
  }
  return call(signature.get(), list).release();
}

// The casts only satisfy the void* closure; the accessors read the Field as const. Entries with a
// null setter are read-only.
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

// The three offset entries are special names that type creation reads to locate the vectorcall
// pointer, the instance dict and the weak reference list.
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

// PyVectorcall_Call sends calls made through tp_call to the same vectorcall pointer, so both
// routes bind arguments identically.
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

// METHOD_DESCRIPTOR lets the interpreter call obj.f(x) as f(obj, x) without a bound method, which
// holds because function_descr_get only prepends the instance. Instantiation from Python is barred
// because an instance without `def` and `vectorcall` could not be called.
PyType_Spec function_spec = {
    "velqo.server.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// Interns the parameter names once per definition.
bool intern_param_names(FunctionDef& def) {
  for (int i = 0; i < def.nparams; ++i) {
    // The names stay with the definition and are shared by its functions. After a failure, a later
    // attempt resumes at the first empty entry.
    if (def.param_names[i]) continue;
    def.param_names[i] = PyUnicode_InternFromString(def.params[i].name);
    if (!def.param_names[i]) return false;
  }
  return true;
}

}  // namespace

// Repeated calls return true and ignore `module`; false means an exception is set.
bool init_function_type(PyObject* module) {
  if (function_type) return true;
  function_type = reinterpret_cast<PyTypeObject*>(
      PyType_FromMetaclass(nullptr, module, &function_spec, nullptr));
  return function_type != nullptr;
}

Ref make_function(FunctionDef& def, PyObject* defaults, PyObject* closure) {
  if (!intern_param_names(def)) return {};
  // The type refuses instantiation from Python, so memory comes straight from its allocator. That
  // zero-fills the object, which lets the early returns below destroy a half-built function:
  // fields not yet set are null and get skipped.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(function_type, Py_tp_alloc));
  Ref obj = Ref::steal(alloc(function_type, 0));
  if (!obj) return {};
  Function* f = reinterpret_cast<Function*>(obj.get());
  f->vectorcall = function_vectorcall;
  f->def = &def;
  f->module = Py_NewRef(cached.module_name);
  f->name = PyUnicode_InternFromString(def.name);
  if (!f->name) return {};
  f->qualname = PyUnicode_FromString(def.qualname);
  if (!f->qualname) return {};
  f->doc = def.doc ? PyUnicode_FromString(def.doc) : Py_NewRef(Py_None);
  if (!f->doc) return {};
  replace(f->defaults, defaults);
  replace(f->closure, closure);
  // A dict is built only if some parameter is annotated; otherwise the field stays null until
  // get_annotations is asked for it.
  bool annotated = false;
  for (int i = 0; i < def.nparams; ++i) annotated |= def.params[i].annotation != nullptr;
  if (annotated) {
    f->annotations = PyDict_New();
    if (!f->annotations) return {};
    for (int i = 0; i < def.nparams; ++i) {
      if (!def.params[i].annotation) continue;
      // Annotations are stored as text, not evaluated, and no "return" entry is added here.
      Ref text = Ref::steal(PyUnicode_FromString(def.params[i].annotation));
      if (!text || PyDict_SetItem(f->annotations, def.param_names[i], text.get()) < 0) return {};
    }
  }
  return obj;
}

}  // namespace velqo
