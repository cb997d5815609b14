// The module frame: two-phase initialisation and the module body, which binds
// the namespace in a fixed order.
#include "units.hpp"

namespace velqo {
namespace {

// Set only after a body run has succeeded, so a further exec call on the same module returns 0
// without rebinding its names.
bool executed = false;
bool interpreter_recorded = false;
// -1 can't match a real id, since module_create rejects negative ids before recording one.
int64_t interpreter_id = -1;

// The attributes of the import spec that the module gets, and under which
// names.
struct SpecAttribute {
  // Pointers to members rather than strings: the fields of names are still null when this constant
  // table is set up, so the string is read only at copy time.
  PyObject* Names::*from;
  PyObject* Names::*to;
  // Needed for __path__: a plain module's spec has None there, and the mere presence of __path__
  // would mark the module as a package.
  bool skip_none;
};
const SpecAttribute kSpecAttributes[] = {
    {&Names::loader, &Names::dunder_loader, false},
    {&Names::origin, &Names::dunder_file, false},
    {&Names::parent, &Names::dunder_package, false},
    {&Names::submodule_search_locations, &Names::dunder_path, true},
};

// module.<to> = spec.<from>; a missing one (or a None one where skip_none
// says so) is skipped.
bool copy_spec_attribute(PyObject* spec, PyObject* module, const SpecAttribute& attribute) {
  Ref value = getattr(spec, names.*attribute.from);
  if (!value) {
    // Only AttributeError counts as missing. Another exception stays set and makes module_create
    // fail with it.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  if (attribute.skip_none && value.get() == Py_None) return true;
  return PyObject_SetAttr(module, names.*attribute.to, value.get()) == 0;
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
  PyInterpreterState* interp = PyInterpreterState_Get();
  int64_t id = PyInterpreterState_GetID(interp);
  if (id < 0) return nullptr;
  // The first interpreter to get here claims the module for the whole process, even if a later
  // step fails. If id 0 came first, id 1 gets the ImportError while 0 may come back. The check
  // precedes the cache lookup because the cached objects belong to that interpreter.
  if (!interpreter_recorded) {
    interpreter_recorded = true;
    interpreter_id = id;
  } else if (id != interpreter_id) {
    PyErr_SetString(PyExc_ImportError,
                    "velqo.server: cannot be loaded into more than one interpreter per process");
    return nullptr;
  }
  // Repeated creation hands out the same module object with a new reference; the spec is not read
  // again.
  if (cached.module) return Py_NewRef(cached.module);
  if (!init_names()) return nullptr;

  Ref module_name = getattr(spec, names.name);
  if (!module_name) return nullptr;
  Ref module = Ref::steal(PyModule_NewObject(module_name.get()));
  if (!module) return nullptr;
  // cached.module is still null during this loop, so a failing attribute leaves no half-prepared
  // module in the cache.
  for (const SpecAttribute& attribute : kSpecAttributes)
    if (!copy_spec_attribute(spec, module.get(), attribute)) return nullptr;
  cached.module = module.new_ref();
  return module.release();
}

// An empty value means that the step producing it failed with its exception set, so callers can
// pass a builder's result straight in and just return false.
bool bind(PyObject* name, const Ref& value) {
  return value && PyDict_SetItem(cached.globals, name, value.get()) == 0;
}

// `from <module> import <name>`, with level 1 for a module of this package:
// the attribute, else the ImportError that the import statement raises.
Ref import_name(PyObject* module, PyObject* name) {
  Ref value = getattr(module, name);
  if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
  PyErr_Clear();
  Ref module_name = getattr(module, names.dunder_name);
  if (!module_name) {
    PyErr_Clear();
    module_name = Ref::borrow(texts.empty);
  }
  Ref path = getattr(module, names.dunder_file);
  if (!path) PyErr_Clear();
  Ref message =
      path ? Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name,
                                             module_name.get(), path.get()))
           : Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)",
                                             name, module_name.get()));
  // If formatting the message failed, that error stays set instead. Either way the empty result
  // comes with an exception.
  if (message) PyErr_SetImportError(message.get(), module_name.get(), path ? path.get() : nullptr);
  return {};
}

// Imports the module once, then binds the names in the order given. A failure midway leaves the
// earlier ones bound, which module_exec handles by dropping the whole module.
template <class... N>
bool from_import(const char* module, int level, N... bound_names) {
  PyObject* list[] = {bound_names...};
  Ref fromlist = Ref::steal(PyTuple_New(sizeof...(N)));
  if (!fromlist) return false;
  // PyTuple_SetItem takes over a reference, so each borrowed name needs a new one first.
  for (size_t i = 0; i < sizeof...(N); ++i)
    PyTuple_SetItem(fromlist.get(), static_cast<Py_ssize_t>(i), Py_NewRef(list[i]));
  Ref module_name = Ref::steal(PyUnicode_FromString(module));
  if (!module_name) return false;
  // The globals supply the package for relative imports: with __package__ "velqo", "protocol" at
  // level 1 resolves to velqo.protocol. This is why module_create copies the spec attributes
  // before the body runs. The non-empty fromlist makes the call return the named module itself,
  // not its top-level package.
  Ref imported = Ref::steal(PyImport_ImportModuleLevelObject(
      module_name.get(), cached.globals, nullptr, fromlist.get(), level));
  if (!imported) return false;
  for (PyObject* name : list)
    if (!bind(name, import_name(imported.get(), name))) return false;
  return true;
}

bool import_and_bind(PyObject* name) {
  return bind(name, Ref::steal(PyImport_Import(name)));
}

// slot = builtins[name], ImportError when it is missing
bool cache_builtin(PyObject*& slot, const char* name) {
  // This lookup returns a borrowed reference and sets no exception for a missing key, hence the
  // explicit ImportError.
  PyObject* value = PyDict_GetItemString(cached.builtins, name);
  if (!value) {
    PyErr_Format(PyExc_ImportError, "velqo.server: the built-in %s is missing", name);
    return false;
  }
  replace(slot, value);
  return true;
}

// slot = module.<name>
bool cache_attribute(PyObject*& slot, PyObject* module, const char* name) {
  Ref value = Ref::steal(PyObject_GetAttrString(module, name));
  if (!value) return false;
  replace(slot, value.get());
  return true;
}

bool cache_helpers() {
  PyObject* builtins = PyEval_GetBuiltins();
  if (!builtins) {
    if (PyErr_Occurred()) return false;
    Ref module = Ref::steal(PyImport_ImportModule("builtins"));
    if (!module) return false;
    builtins = PyModule_GetDict(module.get());
  }
  replace(cached.builtins, builtins);
// The id serves twice, as the slot in cached and, turned into text, as the key in builtins, so the
// two spellings must agree.
#define VELQO_CACHE_BUILTIN(id) \
  if (!cache_builtin(cached.id, #id)) return false;
  VELQO_FETCHED_BUILTINS(VELQO_CACHE_BUILTIN)
#undef VELQO_CACHE_BUILTIN
  replace(cached.Exception, PyExc_Exception);

  Ref types = Ref::steal(PyImport_ImportModule("types"));
  if (!types) return false;
  if (!cache_attribute(cached.method_type, types.get(), "MethodType")) return false;
  if (!cache_attribute(cached.cell_type, types.get(), "CellType")) return false;
  if (!cache_attribute(cached.prepare_class, types.get(), "prepare_class")) return false;

  // Newer interpreters suggest a close parameter name for an unknown keyword.
  Ref suggestions = Ref::steal(PyImport_ImportModule("_suggestions"));
  // The module and its function are both optional. If either is absent, the error is cleared and
  // cached.suggest becomes null, so its users must test it.
  Ref suggest = suggestions
                    ? Ref::steal(PyObject_GetAttrString(suggestions.get(), "_generate_suggestions"))
                    : Ref();
  if (!suggest) PyErr_Clear();
  replace(cached.suggest, suggest.get());

  // zero and module_name are kept when a failed body is retried, unlike the slots above, which are
  // fetched again.
  if (!cached.zero) {
    cached.zero = PyLong_FromLong(0);
    if (!cached.zero) return false;
  }
  if (!cached.module_name) {
    cached.module_name = PyUnicode_InternFromString("velqo.server");
    if (!cached.module_name) return false;
  }
  return init_function_type(cached.module);
}

// import os, socketserver; from types import MethodType; from typing import Any
// from .protocol import REQUEST, RESPONSE; from .ring import Connection, get_port
// from .ulog import DravoPrint, iformat, iprint
// class ServerBase: ...; class RequestHandler(socketserver.BaseRequestHandler): ...
// class Server(socketserver.ThreadingTCPServer, ServerBase): ...
// def terminate(...): ...; def start(...): ...; def serve(...): ...
bool run_body(PyObject* module) {
  // Has to come first: bind and from_import work on cached.globals.
  replace(cached.globals, PyModule_GetDict(module));
  if (!cached.globals || !cache_helpers()) return false;

  if (!import_and_bind(names.os)) return false;
  if (!import_and_bind(names.socketserver)) return false;
  if (!from_import("types", 0, names.MethodType)) return false;
  if (!from_import("typing", 0, names.Any)) return false;
  if (!from_import("protocol", 1, names.REQUEST, names.RESPONSE)) return false;
  if (!from_import("ring", 1, names.Connection, names.get_port)) return false;
  if (!from_import("ulog", 1, names.DravoPrint, names.iformat, names.iprint)) return false;

  // ServerBase is built before Server because it is one of its bases and is read back from the
  // globals below.
  Ref object_bases = Ref::steal(PyTuple_Pack(1, cached.object));
  if (!object_bases) return false;
  if (!bind(names.ServerBase, build_server_base(object_bases.get()))) return false;

  Ref socketserver = global(names.socketserver);
  if (!socketserver) return false;
  Ref base_handler = getattr(socketserver.get(), names.BaseRequestHandler);
  if (!base_handler) return false;
  Ref handler_bases = Ref::steal(PyTuple_Pack(1, base_handler.get()));
  if (!handler_bases) return false;
  if (!bind(names.RequestHandler, build_request_handler(handler_bases.get()))) return false;

  Ref tcp_server = getattr(socketserver.get(), names.ThreadingTCPServer);
  if (!tcp_server) return false;
  Ref server_base = global(names.ServerBase);
  if (!server_base) return false;
  // The order of the bases decides lookup: ThreadingTCPServer and its ancestors come before
  // ServerBase, so an attribute found in both is taken from socketserver.
  Ref server_bases = Ref::steal(PyTuple_Pack(2, tcp_server.get(), server_base.get()));
  if (!server_bases) return false;
  if (!bind(names.Server, build_server(server_bases.get()))) return false;

  if (!bind(names.terminate, build_terminate())) return false;
  if (!bind(names.start, build_start())) return false;
  return bind(names.serve, build_serve());
}

// Runs the body at most once successfully. After a failure executed stays false and the cache is
// emptied, so the next import creates a new module and runs the body from the top.
int module_exec(PyObject* module) {
  if (module != cached.module) {
    PyErr_SetString(PyExc_RuntimeError,
                    "velqo.server: the module body runs only in the module object made for it");
    return -1;
  }
  if (executed) return 0;
  if (!run_body(module)) {
    // Forget the half-built module so that a later import starts afresh
    // instead of handing out a module without its names.
    Py_CLEAR(cached.module);
    return -1;
  }
  executed = true;
  return 0;
}

// The import system calls the create slot, then the exec slot. The multiple-interpreters entry
// only declares the limit; module_create enforces it by comparing ids. The zero entry ends the
// list.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// The size of 0 means no per-module state: everything lives in process-wide variables, which is
// why one interpreter is the limit. The module's __name__ comes from the spec, not from "server"
// here.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "server",
    nullptr,
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace velqo

// Returns the definition, not a module, which tells the import system to use two-phase
// initialisation and run the slots.
PyMODINIT_FUNC PyInit_server(void) {
  return PyModuleDef_Init(&velqo::module_def);
}
