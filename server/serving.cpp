// Server, the threaded TCP server that is also the service object, and the
// entry points serve, start and terminate.
#include "units.hpp"

namespace velqo {
namespace {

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

// --- Server

PyObject* server_init_body(Function* self, PyObject* const* args) {
  PyObject* server = args[0];
  if (PyObject_SetAttr(server, names.daemon_threads, Py_True) < 0 ||
      PyObject_SetAttr(server, names.allow_reuse_address, Py_True) < 0)
    return nullptr;

  Ref cls = getattr(closure_item(self, 0), names.cell_contents);
  Ref parent = cls ? call(cached.super, cls, server) : Ref();
  if (!parent || !call_method(parent.get(), names.dunder_init, args[1], args[2], args[3]))
    return nullptr;

  Ref base = global(names.ServerBase);
  Ref base_init = base ? getattr(base.get(), names.dunder_init) : Ref();
  if (base_init && call(base_init.get(), server, args[4], args[5])) Py_RETURN_NONE;

  // The socket is bound and listening by now: release the address before
  // the error leaves, so that nobody has to wait for the collector to free it.
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  if (!call_method(server, names.server_close)) PyErr_Clear();
  PyErr_SetRaisedException(exc.release());
  return nullptr;
}

// --- terminate

// "No such process <name>", with the process id when the name cannot be read.
bool report_vanished(PyObject* process) {
  Ref name = call_method(process, names.name);
  if (!name) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    name = getattr(process, names.pid);
    if (!name) return false;
  }
  return static_cast<bool>(call(cached.print, names.text_no_such_process, name));
}

constexpr double kWaitProcsSeconds = 3.0;

PyObject* terminate_body(Function*, PyObject* const* args) {
  PyObject* wait = args[0];
  PyObject* itself = args[1];
  PyObject* kill = args[2];

  Ref time = Ref::steal(PyImport_Import(names.time));
  Ref psutil = time ? Ref::steal(PyImport_Import(names.psutil)) : Ref();
  if (!psutil) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref iprint = global(names.iprint);
    return iprint ? call(iprint.get(), exc).release() : nullptr;
  }

  Ref iprint = global(names.iprint);
  if (!iprint || !call(iprint.get(), names.text_wait_for_cleaning)) return nullptr;
  if (!call_method(time.get(), names.sleep, wait)) return nullptr;

  Ref process_type = getattr(psutil.get(), names.Process);
  Ref current = process_type ? call(process_type.get()) : Ref();
  Ref kwnames = current ? Ref::steal(PyTuple_Pack(1, names.recursive)) : Ref();
  Ref children_method = kwnames ? getattr(current.get(), names.children) : Ref();
  Ref children = children_method ? call_kw(children_method.get(), kwnames.get(), Py_True) : Ref();
  if (!children) return nullptr;

  int with_itself = PyObject_IsTrue(itself);
  if (with_itself < 0) return nullptr;
  Ref tokill = children;
  if (with_itself) {
    Ref last = Ref::steal(PyList_New(1));
    if (!last) return nullptr;
    PyList_SetItem(last.get(), 0, current.new_ref());
    tokill = Ref::steal(PyNumber_Add(children.get(), last.get()));
    if (!tokill) return nullptr;
  }

  int do_kill = PyObject_IsTrue(kill);
  if (do_kill < 0) return nullptr;
  if (!do_kill) {
    Ref text = format(tokill.get());
    iprint = text ? global(names.iprint) : Ref();
    return iprint ? call(iprint.get(), text).release() : nullptr;
  }

  Ref iterator = Ref::steal(PyObject_GetIter(tokill.get()));
  if (!iterator) return nullptr;
  while (Ref process = Ref::steal(PyIter_Next(iterator.get()))) {
    if (call_method(process.get(), names.terminate)) continue;
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref vanished = getattr(psutil.get(), names.NoSuchProcess);
    if (!vanished) return nullptr;
    if (!PyErr_GivenExceptionMatches(exc.get(), vanished.get())) {
      PyErr_SetRaisedException(exc.release());
      return nullptr;
    }
    HandledException handling(exc.get());
    if (!report_vanished(process.get())) return nullptr;
  }
  if (PyErr_Occurred()) return nullptr;

  Ref limit = Ref::steal(PyFloat_FromDouble(kWaitProcsSeconds));
  Ref wait_procs = limit ? getattr(psutil.get(), names.wait_procs) : Ref();
  Ref timeout_kw = wait_procs ? Ref::steal(PyTuple_Pack(1, names.timeout)) : Ref();
  Ref waited = timeout_kw ? call_kw(wait_procs.get(), timeout_kw.get(), tokill, limit) : Ref();
  Ref outcome[2];
  if (!waited || !unpack(waited.get(), outcome, 2)) return nullptr;
  Ref& gone = outcome[0];
  Ref& alive = outcome[1];

  iterator = Ref::steal(PyObject_GetIter(alive.get()));
  if (!iterator) return nullptr;
  while (Ref process = Ref::steal(PyIter_Next(iterator.get())))
    if (!call_method(process.get(), names.kill)) return nullptr;
  if (PyErr_Occurred()) return nullptr;
  return PyTuple_Pack(2, gone.get(), alive.get());
}

// --- start and serve

PyObject* start_body(Function*, PyObject* const* args) {
  PyObject* server = args[0];
  PyObject* clean = args[1];
  if (call_method(server, names.serve_forever)) Py_RETURN_NONE;
  if (!PyErr_ExceptionMatches(cached.KeyboardInterrupt)) return nullptr;
  Ref interrupt = Ref::steal(PyErr_GetRaisedException());
  HandledException handling(interrupt.get());

  if (!call_method(server, names.server_close)) return nullptr;
  Ref log = getattr(server, names.log);
  Ref alias = log ? getattr(server, names._alias) : Ref();
  Ref address = alias ? getattr(server, names.server_address) : Ref();
  Ref text = address ? concat(names.text_stopping, format(alias.get()), names.text_at,
                              format(address.get()), names.text_bangs)
                     : Ref();
  if (!text || !call_method(log.get(), names.warning, text)) return nullptr;

  int do_clean = PyObject_IsTrue(clean);
  if (do_clean < 0) return nullptr;
  if (do_clean) {
    Ref terminate = global(names.terminate);
    if (!terminate || !call(terminate.get())) return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* serve_body(Function*, PyObject* const* args) {
  PyObject* obj = args[0];
  PyObject* alias = args[1];
  PyObject* host = args[2];
  PyObject* thread = args[4];
  PyObject* clean = args[5];

  Ref exclude = Ref::steal(PyList_New(3));
  if (!exclude) return nullptr;
  PyList_SetItem(exclude.get(), 0, Py_NewRef(names.text_velqo));
  PyList_SetItem(exclude.get(), 1, Py_NewRef(names.text_molvet));
  PyList_SetItem(exclude.get(), 2, Py_NewRef(names.text_pirsel));
  Ref exclude_kw = Ref::steal(PyTuple_Pack(1, names.exclude));
  Ref logger_type = exclude_kw ? global(names.DravoPrint) : Ref();
  Ref log = logger_type ? call_kw(logger_type.get(), exclude_kw.get(), alias, exclude) : Ref();
  if (!log) return nullptr;

  Ref port = Ref::borrow(args[3]);
  int given = PyObject_IsTrue(port.get());
  if (given < 0) return nullptr;
  if (!given) {
    Ref get_port = global(names.get_port);
    port = get_port ? call(get_port.get(), alias) : Ref();
    if (!port) return nullptr;
    if (!PyLong_CheckExact(port.get()) && port.get() != Py_None) {
      Ref type_name = Ref::steal(PyType_GetQualName(Py_TYPE(port.get())));
      Ref text = type_name ? Ref::steal(PyUnicode_FromFormat("Expected %s, got %U", "int",
                                                             type_name.get()))
                           : Ref();
      return text ? raise_with(cached.TypeError, text.get()) : nullptr;
    }
  }

  Ref port_text = format(port.get());
  Ref announcement =
      port_text ? concat(alias, names.text_is_serving_at, host, names.text_colon, port_text)
                : Ref();
  if (!announcement || !call_method(log.get(), names.info, announcement)) return nullptr;

  Ref address = Ref::steal(PyTuple_Pack(2, host, port.get()));
  Ref server_type = address ? global(names.Server) : Ref();
  Ref handler_type = server_type ? global(names.RequestHandler) : Ref();
  Ref server_kw = handler_type ? Ref::steal(PyTuple_Pack(2, names.obj, names.alias)) : Ref();
  Ref server = server_kw ? call_kw(server_type.get(), server_kw.get(), address, handler_type,
                                   obj, alias)
                         : Ref();
  if (!server || PyObject_SetAttr(server.get(), names.log, log.get()) < 0) return nullptr;

  int in_thread = PyObject_IsTrue(thread);
  if (in_thread < 0) return nullptr;
  Ref start = global(names.start);
  if (!start) return nullptr;
  if (!in_thread) {
    if (!call(start.get(), server, clean)) return nullptr;
    Py_RETURN_NONE;
  }
  Ref threading = Ref::steal(PyImport_Import(names.threading));
  Ref thread_type = threading ? getattr(threading.get(), names.Thread) : Ref();
  Ref thread_args = thread_type ? Ref::steal(PyTuple_Pack(2, server.get(), clean)) : Ref();
  Ref thread_kw =
      thread_args ? Ref::steal(PyTuple_Pack(3, names.target, names.daemon, names.args)) : Ref();
  Ref worker = thread_kw ? call_kw(thread_type.get(), thread_kw.get(), start, Py_True, thread_args)
                         : Ref();
  if (!worker || !call_method(worker.get(), names.start)) return nullptr;
  Py_RETURN_NONE;
}

FunctionDef server_init_def = {
    "__init__", "Server.__init__", nullptr, 6,
    {{"self"},
     {"server_address", "tuple[str, int]", &PyTuple_Type},
     {"RequestHandlerClass"},
     {"bind_and_activate", "bool"},
     {"obj", "Any"},
     {"alias", "str", &PyUnicode_Type}},
    server_init_body};

FunctionDef terminate_def = {
    "terminate", "terminate", kTerminateDoc, 3,
    {{"wait", "int", &PyLong_Type}, {"itself", "bool"}, {"kill", "bool"}},
    terminate_body};

FunctionDef start_def = {"start", "start", nullptr, 2, {{"s", "Server"}, {"clean", "bool"}},
                         start_body};

FunctionDef serve_def = {"serve", "serve", kServeDoc, 6,
                         {{"obj"},
                          {"alias", "str", &PyUnicode_Type},
                          {"host", "str", &PyUnicode_Type},
                          {"port", "int", &PyLong_Type},
                          {"thread", "bool"},
                          {"clean", "bool"}},
                         serve_body};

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
