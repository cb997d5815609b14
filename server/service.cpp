// ServerBase: files the exposed object under its alias, equips it with the
// built-in service functions and decodes requests into call targets.
#include "units.hpp"

namespace velqo {
namespace {

constexpr const char* kLambdaQualname = "ServerBase.register.<locals>.<lambda>";

// --- the built-in service functions; their closures hold what register
// captured.

PyObject* stats_body(Function* self, PyObject* const*) {
  return Py_NewRef(closure_item(self, 0));
}

PyObject* client_body(Function* self, PyObject* const*) {
  return Py_NewRef(closure_item(self, 0));
}

PyObject* ping_body(Function*, PyObject* const* args) { return Py_NewRef(args[1]); }

PyObject* getpid_body(Function* self, PyObject* const*) {
  return PyTuple_Pack(2, closure_item(self, 0), closure_item(self, 1));
}

PyObject* terminate_body(Function*, PyObject* const* args) {
  Ref terminate = global(names.terminate);
  if (!terminate) return nullptr;
  return call(terminate.get(), args[1], args[2], args[3]).release();
}

FunctionDef stats_def = {"<lambda>", kLambdaQualname, nullptr, 1, {{"self"}}, stats_body};
FunctionDef client_def = {"<lambda>", kLambdaQualname, nullptr, 1, {{"self"}}, client_body};
FunctionDef ping_def = {"<lambda>", kLambdaQualname, nullptr, 2, {{"self"}, {"msg"}}, ping_body};
FunctionDef getpid_def = {"<lambda>", kLambdaQualname, nullptr, 1, {{"self"}}, getpid_body};
FunctionDef terminate_def = {"<lambda>", kLambdaQualname, nullptr, 4,
                             {{"self"}, {"wait"}, {"itself"}, {"kill"}}, terminate_body};

// obj.<name> = MethodType(<new function for def>, obj)
bool attach(PyObject* obj, PyObject* name, FunctionDef& def, PyObject* defaults,
            PyObject* closure) {
  Ref function = make_function(def, defaults, closure);
  Ref method_type = function ? global(names.MethodType) : Ref();
  Ref bound = method_type ? call(method_type.get(), function, obj) : Ref();
  return bound && PyObject_SetAttr(obj, name, bound.get()) == 0;
}

// --- ServerBase

PyObject* init_body(Function*, PyObject* const* args) {
  PyObject* self = args[0];
  PyObject* obj = args[1];
  PyObject* alias = args[2];
  if (PyObject_SetAttr(self, names._alias, alias) < 0) return nullptr;
  Ref table = Ref::steal(PyDict_New());
  if (!table || PyObject_SetAttr(self, names._server, table.get()) < 0) return nullptr;
  Ref timeout = Ref::steal(PyLong_FromLong(86400));
  if (!timeout || PyObject_SetAttr(self, names._timeout, timeout.get()) < 0) return nullptr;
  Ref statistics = Ref::steal(PyDict_New());
  if (!statistics || PyObject_SetAttr(self, names.statistics, statistics.get()) < 0)
    return nullptr;
  Ref client = Ref::steal(PyDict_New());
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!client || !zero || PyDict_SetItem(client.get(), names.host, names.empty) < 0 ||
      PyDict_SetItem(client.get(), names.port, zero.get()) < 0 ||
      PyObject_SetAttr(self, names.client, client.get()) < 0)
    return nullptr;
  if (!call_method(self, names.register_, obj)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* register_body(Function*, PyObject* const* args) {
  PyObject* self = args[0];
  PyObject* obj = args[1];

  Ref alias = getattr(self, names._alias);
  Ref table = alias ? getattr(self, names._server) : Ref();
  if (!table) return nullptr;
  int present = PySequence_Contains(table.get(), alias.get());
  if (present < 0) return nullptr;
  if (present) {
    Ref text = format(alias.get());
    if (!text) return nullptr;
    Ref message = Ref::steal(PyUnicode_FromFormat("%U has already been registered", text.get()));
    return message ? raise_with(PyExc_Exception, message.get()) : nullptr;
  }

  table = getattr(self, names._server);
  alias = table ? getattr(self, names._alias) : Ref();
  if (!alias || PyObject_SetItem(table.get(), alias.get(), obj) < 0) return nullptr;

  Ref statistics = getattr(self, names.statistics);
  Ref captured = statistics ? Ref::steal(PyTuple_Pack(1, statistics.get())) : Ref();
  if (!captured || !attach(obj, names.stats, stats_def, nullptr, captured.get())) return nullptr;

  Ref client = getattr(self, names.client);
  captured = client ? Ref::steal(PyTuple_Pack(1, client.get())) : Ref();
  if (!captured || !attach(obj, names.client, client_def, nullptr, captured.get()))
    return nullptr;

  if (!attach(obj, names.ping, ping_def, nullptr, nullptr)) return nullptr;

  Ref os = global(names.os);
  Ref pid = os ? call_method(os.get(), names.getpid) : Ref();
  Ref ppid = pid ? call_method(os.get(), names.getppid) : Ref();
  captured = ppid ? Ref::steal(PyTuple_Pack(2, pid.get(), ppid.get())) : Ref();
  if (!captured || !attach(obj, names.getpid, getpid_def, nullptr, captured.get()))
    return nullptr;

  Ref defaults = Ref::steal(Py_BuildValue("(iOO)", 3, Py_True, Py_True));
  if (!defaults || !attach(obj, names.terminate, terminate_def, defaults.get(), nullptr))
    return nullptr;
  Py_RETURN_NONE;
}

PyObject* invalid_protocol(PyObject* request) {
  Ref text = format(request);
  Ref message = text ? Ref::steal(PyUnicode_FromFormat("Request[%U]: Invalid Protocol", text.get()))
                     : Ref();
  return message ? raise_with(PyExc_Exception, message.get()) : nullptr;
}

Ref resolve(PyObject* self, PyObject* parts) {
  Py_ssize_t nparts = PyObject_Size(parts);
  if (nparts < 0) return {};
  Ref part0 = Ref::steal(PySequence_GetItem(parts, 0));
  if (!part0) return {};
  Ref table = getattr(self, names._server);
  Ref target;
  if (table) {
    Ref found = call_method(table.get(), names.get, part0);
    if (found && nparts == 1) return found;
    if (found) {
      Ref part1 = Ref::steal(PySequence_GetItem(parts, 1));
      if (!part1) return {};
      target = getattr(found.get(), part1.get());
      if (target) return target;
    }
  }
  if (!PyErr_ExceptionMatches(cached.AttributeError)) return {};
  PyErr_Clear();
  Ref part1 = Ref::steal(PySequence_GetItem(parts, 1));
  Ref first = part1 ? format(part0.get()) : Ref();
  Ref second = first ? format(part1.get()) : Ref();
  if (!second) return {};
  return Ref::steal(
      PyUnicode_FromFormat("\"%U\" has no attribute \"%U\"", first.get(), second.get()));
}

PyObject* parse_body(Function*, PyObject* const* args) {
  PyObject* self = args[0];
  PyObject* request = args[1];

  Py_ssize_t length = PyObject_Size(request);
  if (length < 0) return nullptr;
  if (length != 5) return invalid_protocol(request);
  Ref kind = Ref::steal(PyTuple_Check(request) || PyList_Check(request)
                            ? PySequence_GetItem(request, 0)
                            : PyObject_GetItem(request, cached.zero));
  Ref expected = kind ? global(names.REQUEST) : Ref();
  Ref differs = expected ? Ref::steal(PyObject_RichCompare(kind.get(), expected.get(), Py_NE))
                         : Ref();
  if (!differs) return nullptr;
  int truth = PyObject_IsTrue(differs.get());
  if (truth < 0) return nullptr;
  if (truth) return invalid_protocol(request);

  Ref items[5];
  if (!unpack(request, items, 5)) return nullptr;
  Ref parts = call_method(items[2].get(), names.split, names.dot);
  Ref target = parts ? resolve(self, parts.get()) : Ref();
  if (!target) return nullptr;
  return PyTuple_Pack(4, items[1].get(), target.get(), items[3].get(), items[4].get());
}

FunctionDef init_def = {"__init__", "ServerBase.__init__", nullptr, 3,
                        {{"self"}, {"obj", "Any"}, {"alias", "str", &PyUnicode_Type}}, init_body};
FunctionDef register_def = {"register", "ServerBase.register", nullptr, 2,
                            {{"self"}, {"obj"}}, register_body};
FunctionDef parse_def = {"_parse", "ServerBase._parse", nullptr, 2,
                         {{"self"}, {"request", "tuple | list"}}, parse_body};

}  // namespace

Ref build_server_base(PyObject* bases) {
  Ref defaults = Ref::steal(PyTuple_Pack(1, names.empty));
  Ref init = defaults ? make_function(init_def, defaults.get()) : Ref();
  Ref register_ = init ? make_function(register_def) : Ref();
  Ref parse = register_ ? make_function(parse_def) : Ref();
  if (!parse) return {};
  const ClassMember members[] = {
      {names.dunder_init, init.get()},
      {names.register_, register_.get()},
      {names._parse, parse.get()},
  };
  return make_class("ServerBase", bases, members, 3);
}

}  // namespace velqo
