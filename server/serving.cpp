// Server, the threaded TCP server that is also the service object, and the
// entry points serve, start and terminate.
#include "units.hpp"

namespace velqo {
namespace {

// The docstrings of terminate and serve, word for word (QUIRKS in names.hpp).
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

// Closure slot of Server.__init__: the class cell, filled when the class is
// made, that zero-argument super() reads.
constexpr Py_ssize_t kClassCell = 0;

// ServerBase.__init__(server, obj, alias), through the module's ServerBase
bool init_service(PyObject* server, PyObject* obj, PyObject* alias) {
  Ref base = global(names.ServerBase);
  if (!base) return false;
  Ref base_init = getattr(base.get(), names.dunder_init);
  if (!base_init) return false;
  return static_cast<bool>(call(base_init.get(), server, obj, alias));
}

// def __init__(self, server_address: tuple[str, int], RequestHandlerClass,
//              bind_and_activate: bool = True, obj: Any = 'Object', alias: str = 'Server'):
//     self.daemon_threads = True; self.allow_reuse_address = True
//     self.request_queue_size = socket.SOMAXCONN; <init_accepting>
//     super().__init__(server_address, RequestHandlerClass, bind_and_activate)
//     ServerBase.__init__(self, obj, alias)
// The string 'Object' as the default obj is deliberate; registering it fails.
// The standard server's backlog of 5 drops connections of any burst; the
// system's largest takes them.
PyObject* server_init_body(Function* self, PyObject* const* args) {
  PyObject* server = args[0];
  if (PyObject_SetAttr(server, names.daemon_threads, Py_True) < 0) return nullptr;
  if (PyObject_SetAttr(server, names.allow_reuse_address, Py_True) < 0) return nullptr;
  Ref socket_module = Ref::steal(PyImport_Import(names.socket));
  if (!socket_module) return nullptr;
  Ref backlog = getattr(socket_module.get(), names.SOMAXCONN);
  if (!backlog || PyObject_SetAttr(server, names.request_queue_size, backlog.get()) < 0)
    return nullptr;
  if (!init_accepting(server)) return nullptr;

  Ref cls = getattr(captured(self, kClassCell), names.cell_contents);
  if (!cls) return nullptr;
  Ref parent = call(cached.super, cls, server);
  if (!parent) return nullptr;
  if (!call_method(parent.get(), names.dunder_init, args[1], args[2], args[3])) return nullptr;

  if (init_service(server, args[4], args[5])) Py_RETURN_NONE;

  // The socket is bound and listening by now: release the address before
  // the error leaves, so that nobody has to wait for the collector to free it.
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  if (!call_method(server, names.server_close)) PyErr_Clear();
  PyErr_SetRaisedException(exc.release());
  return nullptr;
}

// --- terminate

// print("No such process", p.name()), with the process id when the name
// cannot be read.
bool report_vanished(PyObject* process) {
  Ref name = call_method(process, names.name);
  if (!name) {
    if (!PyErr_ExceptionMatches(cached.Exception)) return false;
    PyErr_Clear();
    name = getattr(process, names.pid);
    if (!name) return false;
  }
  return static_cast<bool>(call(cached.print, texts.no_such_process, name));
}

constexpr double kWaitProcsSeconds = 3.0;

// iprint(<value>), the result handed on
PyObject* iprint_result(PyObject* value) {
  Ref iprint = global(names.iprint);
  if (!iprint) return nullptr;
  return call(iprint.get(), value).release();
}

// for p in processes: p.<method>(), the method's result dropped
bool call_each(PyObject* processes, PyObject* method) {
  Ref iterator = Ref::steal(PyObject_GetIter(processes));
  if (!iterator) return false;
  while (Ref process = Ref::steal(PyIter_Next(iterator.get())))
    if (!call_method(process.get(), method)) return false;
  return !PyErr_Occurred();
}

// for p in tokill:
//     try: p.terminate()
//     except psutil.NoSuchProcess: print("No such process", p.name())
// NoSuchProcess is read from psutil each time a termination fails.
bool terminate_each(PyObject* psutil, PyObject* tokill) {
  Ref iterator = Ref::steal(PyObject_GetIter(tokill));
  if (!iterator) return false;
  while (Ref process = Ref::steal(PyIter_Next(iterator.get()))) {
    if (call_method(process.get(), names.terminate)) continue;
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    Ref vanished = getattr(psutil, names.NoSuchProcess);
    if (!vanished) return false;
    if (!PyErr_GivenExceptionMatches(exc.get(), vanished.get())) {
      PyErr_SetRaisedException(exc.release());
      return false;
    }
    HandledException handling(exc.get());
    if (!report_vanished(process.get())) return false;
  }
  return !PyErr_Occurred();
}

// current = psutil.Process(); children = current.children(recursive=True)
// return children + [current] if itself else children
Ref process_tree(PyObject* psutil, PyObject* itself) {
  Ref process_type = getattr(psutil, names.Process);
  if (!process_type) return {};
  Ref current = call(process_type.get());
  if (!current) return {};
  Ref kwnames = Ref::steal(PyTuple_Pack(1, names.recursive));
  if (!kwnames) return {};
  Ref children_method = getattr(current.get(), names.children);
  if (!children_method) return {};
  Ref children = call_kw(children_method.get(), kwnames.get(), Py_True);
  if (!children) return {};

  int with_itself = PyObject_IsTrue(itself);
  if (with_itself < 0) return {};
  if (!with_itself) return children;
  Ref last = Ref::steal(PyList_New(1));
  if (!last) return {};
  PyList_SetItem(last.get(), 0, current.new_ref());
  return Ref::steal(PyNumber_Add(children.get(), last.get()));
}

// gone, alive = psutil.wait_procs(tokill, timeout=3)
// for p in alive: p.kill()
// return gone, alive
PyObject* wait_and_kill(PyObject* psutil, PyObject* tokill) {
  Ref limit = Ref::steal(PyFloat_FromDouble(kWaitProcsSeconds));
  if (!limit) return nullptr;
  Ref wait_procs = getattr(psutil, names.wait_procs);
  if (!wait_procs) return nullptr;
  Ref timeout_kw = Ref::steal(PyTuple_Pack(1, names.timeout));
  if (!timeout_kw) return nullptr;
  Ref waited = call_kw(wait_procs.get(), timeout_kw.get(), tokill, limit);
  if (!waited) return nullptr;
  Ref outcome[2];
  if (!unpack(waited.get(), outcome, 2)) return nullptr;
  Ref& gone = outcome[0];
  Ref& alive = outcome[1];
  if (!call_each(alive.get(), names.kill)) return nullptr;
  return PyTuple_Pack(2, gone.get(), alive.get());
}

// def terminate(wait: int = 3, itself: bool = True, kill: bool = True):
//     try: import time, psutil
//     except Exception as e: return iprint(e)
//     iprint("Wait for cleaning ..."); time.sleep(wait); tokill = <process_tree>
//     if not kill: return iprint(format(tokill))
//     <terminate_each>; return <wait_and_kill>
PyObject* terminate_body(Function*, PyObject* const* args) {
  PyObject* wait = args[0];
  PyObject* itself = args[1];
  PyObject* kill = args[2];

  Ref time = Ref::steal(PyImport_Import(names.time));
  Ref psutil = time ? Ref::steal(PyImport_Import(names.psutil)) : Ref();
  if (!psutil) {
    if (!PyErr_ExceptionMatches(cached.Exception)) return nullptr;
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    return iprint_result(exc.get());
  }

  Ref iprint = global(names.iprint);
  if (!iprint || !call(iprint.get(), texts.wait_for_cleaning)) return nullptr;
  if (!call_method(time.get(), names.sleep, wait)) return nullptr;
  Ref tokill = process_tree(psutil.get(), itself);
  if (!tokill) return nullptr;

  int do_kill = PyObject_IsTrue(kill);
  if (do_kill < 0) return nullptr;
  if (!do_kill) {
    Ref text = format(tokill.get());
    if (!text) return nullptr;
    return iprint_result(text.get());
  }
  if (!terminate_each(psutil.get(), tokill.get())) return nullptr;
  return wait_and_kill(psutil.get(), tokill.get());
}

// --- start and serve

// def start(s: 'Server', clean: bool = False):
//     try: s.serve_forever()
//     except KeyboardInterrupt as e:
//         s.server_close()
//         s.log.warning("Stopping " + format(s._alias) + " at " + format(s.server_address) + "!!!")
//         if clean: terminate()
PyObject* start_body(Function*, PyObject* const* args) {
  PyObject* server = args[0];
  PyObject* clean = args[1];
  if (call_method(server, names.serve_forever)) Py_RETURN_NONE;
  if (!PyErr_ExceptionMatches(cached.KeyboardInterrupt)) return nullptr;
  Ref interrupt = Ref::steal(PyErr_GetRaisedException());
  HandledException handling(interrupt.get());

  if (!call_method(server, names.server_close)) return nullptr;
  Ref log = getattr(server, names.log);
  if (!log) return nullptr;
  Ref alias = getattr(server, names._alias);
  if (!alias) return nullptr;
  Ref address = getattr(server, names.server_address);
  if (!address) return nullptr;
  Ref alias_text = format(alias.get());
  if (!alias_text) return nullptr;
  Ref address_text = format(address.get());
  if (!address_text) return nullptr;
  Ref text = concat(texts.stopping, alias_text, texts.at, address_text, texts.bangs);
  if (!text || !call_method(log.get(), names.warning, text)) return nullptr;

  int do_clean = PyObject_IsTrue(clean);
  if (do_clean < 0) return nullptr;
  if (do_clean) {
    Ref terminate = global(names.terminate);
    if (!terminate || !call(terminate.get())) return nullptr;
  }
  Py_RETURN_NONE;
}

// DravoPrint(alias, exclude=["velqo", "molvet", "pirsel"])
Ref make_logger(PyObject* alias) {
  Ref exclude = Ref::steal(PyList_New(3));
  if (!exclude) return {};
  PyList_SetItem(exclude.get(), 0, Py_NewRef(texts.velqo));
  PyList_SetItem(exclude.get(), 1, Py_NewRef(texts.molvet));
  PyList_SetItem(exclude.get(), 2, Py_NewRef(texts.pirsel));
  Ref exclude_kw = Ref::steal(PyTuple_Pack(1, names.exclude));
  if (!exclude_kw) return {};
  Ref logger_type = global(names.DravoPrint);
  if (!logger_type) return {};
  return call_kw(logger_type.get(), exclude_kw.get(), alias, exclude);
}

// port = get_port(alias), which must give an int or None
Ref chosen_port(PyObject* alias) {
  Ref get_port = global(names.get_port);
  if (!get_port) return {};
  Ref port = call(get_port.get(), alias);
  if (!port) return {};
  if (PyLong_CheckExact(port.get()) || port.get() == Py_None) return port;
  Ref type_name = Ref::steal(PyType_GetQualName(Py_TYPE(port.get())));
  if (!type_name) return {};
  Ref text = Ref::steal(PyUnicode_FromFormat("Expected %s, got %U", "int", type_name.get()));
  if (!text) return {};
  raise_with(cached.TypeError, text.get());
  return {};
}

// Server((host, port), RequestHandler, obj=obj, alias=alias)
Ref make_server(PyObject* obj, PyObject* alias, PyObject* host, PyObject* port) {
  Ref address = Ref::steal(PyTuple_Pack(2, host, port));
  if (!address) return {};
  Ref server_type = global(names.Server);
  if (!server_type) return {};
  Ref handler_type = global(names.RequestHandler);
  if (!handler_type) return {};
  Ref server_kw = Ref::steal(PyTuple_Pack(2, names.obj, names.alias));
  if (!server_kw) return {};
  return call_kw(server_type.get(), server_kw.get(), address, handler_type, obj, alias);
}

// threading.Thread(target=start, daemon=True, args=(server, clean)).start()
bool start_in_thread(PyObject* start, PyObject* server, PyObject* clean) {
  Ref threading = Ref::steal(PyImport_Import(names.threading));
  if (!threading) return false;
  Ref thread_type = getattr(threading.get(), names.Thread);
  if (!thread_type) return false;
  Ref thread_args = Ref::steal(PyTuple_Pack(2, server, clean));
  if (!thread_args) return false;
  Ref thread_kw = Ref::steal(PyTuple_Pack(3, names.target, names.daemon, names.args));
  if (!thread_kw) return false;
  Ref worker = call_kw(thread_type.get(), thread_kw.get(), start, Py_True, thread_args);
  return worker && call_method(worker.get(), names.start);
}

// def serve(obj, alias: str = '', host: str = '127.0.0.1', port: int = 0,
//           thread: bool = False, clean: bool = False):
//     log = <make_logger>; port = port or <chosen_port>
//     log.info(alias + " is serving at " + host + ":" + format(port))
//     server = <make_server>; server.log = log
//     <start_in_thread> if thread else start(server, clean)
PyObject* serve_body(Function*, PyObject* const* args) {
  PyObject* obj = args[0];
  PyObject* alias = args[1];
  PyObject* host = args[2];
  PyObject* thread = args[4];
  PyObject* clean = args[5];

  Ref log = make_logger(alias);
  if (!log) return nullptr;

  Ref port = Ref::borrow(args[3]);
  int given = PyObject_IsTrue(port.get());
  if (given < 0) return nullptr;
  if (!given) {
    port = chosen_port(alias);
    if (!port) return nullptr;
  }

  Ref port_text = format(port.get());
  if (!port_text) return nullptr;
  Ref announcement = concat(alias, texts.is_serving_at, host, texts.colon, port_text);
  if (!announcement || !call_method(log.get(), names.info, announcement)) return nullptr;

  Ref server = make_server(obj, alias, host, port.get());
  if (!server || PyObject_SetAttr(server.get(), names.log, log.get()) < 0) return nullptr;

  int in_thread = PyObject_IsTrue(thread);
  if (in_thread < 0) return nullptr;
  Ref start = global(names.start);
  if (!start) return nullptr;
  if (in_thread) {
    if (!start_in_thread(start.get(), server.get(), clean)) return nullptr;
  } else {
    if (!call(start.get(), server, clean)) return nullptr;
  }
  Py_RETURN_NONE;
}

FunctionDef server_init_def = define_function(
    "__init__", "Server.__init__", nullptr,
    {{"self"},
     {"server_address", "tuple[str, int]", &PyTuple_Type},
     {"RequestHandlerClass"},
     {"bind_and_activate", "bool"},
     {"obj", "Any"},
     {"alias", "str", &PyUnicode_Type}},
    server_init_body);

FunctionDef terminate_def = define_function(
    "terminate", "terminate", kTerminateDoc,
    {{"wait", "int", &PyLong_Type}, {"itself", "bool"}, {"kill", "bool"}}, terminate_body);

FunctionDef start_def = define_function("start", "start", nullptr,
                                        {{"s", "Server"}, {"clean", "bool"}}, start_body);

FunctionDef serve_def = define_function("serve", "serve", kServeDoc,
                                        {{"obj"},
                                         {"alias", "str", &PyUnicode_Type},
                                         {"host", "str", &PyUnicode_Type},
                                         {"port", "int", &PyLong_Type},
                                         {"thread", "bool"},
                                         {"clean", "bool"}},
                                        serve_body);

}  // namespace

Ref build_server(PyObject* bases) {
  Ref cell = call(cached.cell_type);
  if (!cell) return {};
  Ref closure = Ref::steal(PyTuple_Pack(1, cell.get()));
  if (!closure) return {};
  Ref defaults = Ref::steal(Py_BuildValue("(Oss)", Py_True, "Object", "Server"));
  if (!defaults) return {};
  const Method methods[] = {
      {&Names::dunder_init, &server_init_def, defaults.get(), closure.get()},
      {&Names::get_request, &get_request_def},
      {&Names::shutdown_request, &shutdown_request_def},
  };
  return make_class("Server", bases, methods, cell.get());
}

Ref terminate_defaults() { return Ref::steal(Py_BuildValue("(iOO)", 3, Py_True, Py_True)); }

Ref build_terminate() {
  Ref defaults = terminate_defaults();
  if (!defaults) return {};
  return make_function(terminate_def, defaults.get());
}

Ref build_start() {
  Ref defaults = Ref::steal(PyTuple_Pack(1, Py_False));
  if (!defaults) return {};
  return make_function(start_def, defaults.get());
}

Ref build_serve() {
  Ref defaults =
      Ref::steal(Py_BuildValue("(ssiOO)", "", "127.0.0.1", 0, Py_False, Py_False));
  if (!defaults) return {};
  return make_function(serve_def, defaults.get());
}

}  // namespace velqo
