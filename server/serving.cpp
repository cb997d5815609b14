// Server, the threaded TCP server that is also the service object, and the
// entry points serve, start and terminate.
#include "units.hpp"

namespace velqo {
namespace {

PyObject* not_yet(Function*, PyObject* const*) {
  PyErr_SetString(PyExc_NotImplementedError, "not implemented yet");
  return nullptr;
}

constexpr const char* kTerminateDoc =
    "Shutdown a server(ctrl+c)\n"
    "    >>> signal.raise_signal(signal.CTRL_C_EVENT)\n"
    "    >>> os.kill(os.getpid(), signal.SIGINT)\n"
    "\n"
    "    Args:\n"
    "        wait (int, optional): time to wait. Defaults to 3.\n"
    "        itself (bool, optional): kill the process it self if true. Defaults to True.\n"
    "        kill (bool, optional): return the process list if not true.\n"
    "\n"
    "    Returns:\n"
    "        _type_: _description_\n"
    "    ";

constexpr const char* kServeDoc =
    "start a server for an object(function, class or a moudle)\n"
    "\n"
    "    Args:\n"
    "        obj (object): function, class or a module\n"
    "        alias (str, optional): alias for the server. Defaults to None.\n"
    "        host (str, optional): socket host. Defaults to '127.0.0.1'.\n"
    "        port (int, optional): socket port, if not given using get_port\n"
    "        thread (bool, optional): move server into a separate thead if true\n"
    "        clean (bool, optional): call terminate if true. Defaults to False.\n"
    "    ";

FunctionDef server_init_def = {
    "__init__", "Server.__init__", nullptr, 6,
    {{"self"},
     {"server_address", "tuple[str, int]", &PyTuple_Type},
     {"RequestHandlerClass"},
     {"bind_and_activate", "bool"},
     {"obj", "Any"},
     {"alias", "str", &PyUnicode_Type}},
    not_yet};

FunctionDef terminate_def = {
    "terminate", "terminate", kTerminateDoc, 3,
    {{"wait", "int", &PyLong_Type}, {"itself", "bool"}, {"kill", "bool"}},
    not_yet};

FunctionDef start_def = {"start", "start", nullptr, 2, {{"s", "Server"}, {"clean", "bool"}},
                         not_yet};

FunctionDef serve_def = {"serve", "serve", kServeDoc, 6,
                         {{"obj"},
                          {"alias", "str", &PyUnicode_Type},
                          {"host", "str", &PyUnicode_Type},
                          {"port", "int", &PyLong_Type},
                          {"thread", "bool"},
                          {"clean", "bool"}},
                         not_yet};

}  // namespace

Ref build_server(PyObject* bases) {
  Ref cell = call(cached.cell_type);
  Ref closure = cell ? Ref::steal(PyTuple_Pack(1, cell.get())) : Ref();
  Ref defaults = closure ? Ref::steal(Py_BuildValue("(Oss)", Py_True, "Object", "Server")) : Ref();
  Ref init = defaults ? make_function(server_init_def, defaults.get(), closure.get()) : Ref();
  if (!init) return {};
  const ClassMember members[] = {{names.dunder_init, init.get()}};
  return make_class("Server", bases, members, 1, cell.get());
}

Ref build_terminate() {
  Ref defaults = Ref::steal(Py_BuildValue("(iOO)", 3, Py_True, Py_True));
  return defaults ? make_function(terminate_def, defaults.get()) : Ref();
}

Ref build_start() {
  Ref defaults = Ref::steal(PyTuple_Pack(1, Py_False));
  return defaults ? make_function(start_def, defaults.get()) : Ref();
}

Ref build_serve() {
  Ref defaults =
      Ref::steal(Py_BuildValue("(ssiOO)", "", "127.0.0.1", 0, Py_False, Py_False));
  return defaults ? make_function(serve_def, defaults.get()) : Ref();
}

}  // namespace velqo
