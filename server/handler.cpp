// RequestHandler: one per accepted connection; registers the connection,
// serves its requests one after another and removes its traces at the end.
#include "units.hpp"

namespace velqo {
namespace {

// self.server.log.<method>(argument)
Ref call_log(PyObject* self, PyObject* method, PyObject* argument) {
  if (!argument) return {};
  Ref server = getattr(self, names.server);
  Ref log = server ? getattr(server.get(), names.log) : Ref();
  return log ? call_method(log.get(), method, argument) : Ref();
}

// The bare __name__ of an exception's class.
Ref class_name(PyObject* exc) {
  return getattr(reinterpret_cast<PyObject*>(Py_TYPE(exc)), names.dunder_name);
}

// The text form of the peer address, as format() renders it.
Ref address_text(PyObject* self) {
  Ref address = getattr(self, names.client_address);
  return address ? format(address.get()) : Ref();
}

// --- setup, handle, finish

PyObject* setup_body(Function*, PyObject* const* args) {
  PyObject* self = args[0];
  Ref record = Ref::steal(PyDict_New());
  if (!record || PyObject_SetAttr(self, names.record, record.get()) < 0) return nullptr;

  Ref address = address_text(self);
  Ref line = address ? concat(names.text_client_connected, address, names.text_connected) : Ref();
  if (!line || !call_log(self, names.info, line.get())) return nullptr;

  record = getattr(self, names.record);
  Ref server = record ? getattr(self, names.server) : Ref();
  Ref statistics = server ? getattr(server.get(), names.statistics) : Ref();
  Ref client_address = statistics ? getattr(self, names.client_address) : Ref();
  if (!client_address ||
      PyObject_SetItem(statistics.get(), client_address.get(), record.get()) < 0)
    return nullptr;

  Ref connection_type = global(names.Connection);
  Ref sock = connection_type ? getattr(self, names.request) : Ref();
  Ref connection = sock ? call(connection_type.get(), sock) : Ref();
  if (!connection || PyObject_SetAttr(self, names._connection, connection.get()) < 0)
    return nullptr;
  Py_RETURN_NONE;
}

// Logs "<class name> <text>" for a connection error and swallows it; lets
// other exceptions derived from Exception end the loop quietly; re-raises
// everything else.
PyObject* end_of_connection(PyObject* self, PyObject* exc) {
  PyObject* connection_errors[] = {cached.ConnectionResetError, cached.ConnectionAbortedError,
                                   cached.BrokenPipeError};
  for (PyObject* kind : connection_errors) {
    if (!PyErr_GivenExceptionMatches(exc, kind)) continue;
    Ref name = class_name(exc);
    Ref name_text = name ? format(name.get()) : Ref();
    Ref exc_text = name_text ? format(exc) : Ref();
    Ref line = exc_text ? concat(name_text, names.blank, exc_text) : Ref();
    if (!line || !call_log(self, names.critical, line.get())) return nullptr;
    Py_RETURN_NONE;
  }
  if (PyErr_GivenExceptionMatches(exc, PyExc_Exception)) Py_RETURN_NONE;
  PyErr_SetRaisedException(Py_NewRef(exc));
  return nullptr;
}

PyObject* handle_body(Function*, PyObject* const* args) {
  PyObject* self = args[0];
  for (;;) {
    Ref connection = getattr(self, names._connection);
    Ref closed = connection ? getattr(connection.get(), names.closed) : Ref();
    if (!closed) return nullptr;
    int is_closed = PyObject_IsTrue(closed.get());
    if (is_closed < 0) return nullptr;
    if (is_closed) Py_RETURN_NONE;
    if (!call_method(self, names.process)) {
      Ref exc = Ref::steal(PyErr_GetRaisedException());
      HandledException handling(exc.get());
      return end_of_connection(self, exc.get());
    }
  }
}

PyObject* finish_body(Function*, PyObject* const* args) {
  PyObject* self = args[0];
  Ref address = address_text(self);
  Ref line = address
                 ? concat(names.text_client_disconnected, address, names.text_disconnected)
                 : Ref();
  if (!line || !call_log(self, names.critical, line.get())) return nullptr;

  Ref server = getattr(self, names.server);
  Ref statistics = server ? getattr(server.get(), names.statistics) : Ref();
  Ref client_address = statistics ? getattr(self, names.client_address) : Ref();
  if (!client_address ||
      !call_method(statistics.get(), names.pop, client_address, names.empty))
    return nullptr;

  Ref connection = getattr(self, names._connection);
  if (!connection || PyObject_SetAttr(connection.get(), names._closed, Py_True) < 0)
    return nullptr;
  Py_RETURN_NONE;
}

// --- process

Ref item(PyObject* sequence, Py_ssize_t index) {
  return Ref::steal(PySequence_GetItem(sequence, index));
}

// The text of a failed call's exception, or a placeholder when rendering it
// failed: such an exception is still reported, and its caller gets a reply.
Ref or_placeholder(Ref text) {
  if (text || !PyErr_ExceptionMatches(PyExc_Exception)) return text;
  PyErr_Clear();
  return Ref::borrow(names.text_str_failed);
}

// The error text of a failed call: class name, the rendered call, a blank and
// the exception's own text.
Ref error_text(PyObject* exc, PyObject* fname, PyObject* args, PyObject* kwds) {
  Ref name = class_name(exc);
  Ref iformat = name ? global(names.iformat) : Ref();
  Ref call_text = iformat ? call(iformat.get(), fname, args, kwds) : Ref();
  if (!call_text) return {};
  return concat(format(name.get()), format(call_text.get()), names.blank,
                or_placeholder(format(exc)));
}

// The raised exception when it derives from Exception, as an except clause
// for Exception takes it; anything else stays raised and the result is empty.
Ref catch_exception() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return {};
  return Ref::steal(PyErr_GetRaisedException());
}

bool send_reply(PyObject* self, PyObject* msgid, PyObject* payload) {
  Ref connection = getattr(self, names._connection);
  Ref kind = connection ? global(names.RESPONSE) : Ref();
  Ref reply = kind ? Ref::steal(PyTuple_Pack(3, kind.get(), msgid, payload)) : Ref();
  return reply && call_method(connection.get(), names.send, reply);
}

// Reports the failed call through the logger, in the detailed form (an
// Exception carrying the error text) when `detailed` is true and as the
// exception's text otherwise, and replies with what the logger returned.
bool answer_failure(PyObject* self, PyObject* exc, PyObject* msgid, PyObject* fname,
                    PyObject* args, PyObject* kwds, PyObject* detailed) {
  HandledException handling(exc);
  Ref text = error_text(exc, fname, args, kwds);
  Ref err = text ? call(PyExc_Exception, text) : Ref();
  int is_detailed = err ? PyObject_IsTrue(detailed) : -1;
  if (is_detailed < 0) return false;
  Ref text_only = is_detailed ? Ref() : or_placeholder(Ref::steal(PyObject_Str(exc)));
  Ref payload = call_log(self, names.error, is_detailed ? err.get() : text_only.get());
  return payload && send_reply(self, msgid, payload.get());
}

// Steps that come before the request has been decoded: the latest-client
// update, the call-record entry and _parse itself.  Fills the four parts of
// the decoded request.
bool decode(PyObject* self, PyObject* request, Ref (&parts)[4]) {
  Ref server = getattr(self, names.server);
  Ref address = server ? getattr(self, names.client_address) : Ref();
  Ref host = address ? item(address.get(), 0) : Ref();
  Ref latest = host ? getattr(server.get(), names.client) : Ref();
  if (!latest || PyObject_SetItem(latest.get(), names.host, host.get()) < 0) return false;
  server = getattr(self, names.server);
  address = server ? getattr(self, names.client_address) : Ref();
  Ref port = address ? item(address.get(), 1) : Ref();
  latest = port ? getattr(server.get(), names.client) : Ref();
  if (!latest || PyObject_SetItem(latest.get(), names.port, port.get()) < 0) return false;

  Ref fname = item(request, 2);
  Ref record = fname ? getattr(self, names.record) : Ref();
  if (!record) return false;
  int known = PySequence_Contains(record.get(), fname.get());
  if (known < 0) return false;
  if (!known) {
    Ref entry = Ref::steal(PyDict_New());
    if (!entry || PyDict_SetItem(entry.get(), names.count, cached.zero) < 0 ||
        PyObject_SetItem(record.get(), fname.get(), entry.get()) < 0)
      return false;
  }

  server = getattr(self, names.server);
  Ref parsed = server ? call_method(server.get(), names._parse, request) : Ref();
  if (!parsed) return false;
  return unpack(parsed.get(), parts, 4);
}

// target(*args, **kwds), then the call count of the name goes up by one.
Ref run_call(PyObject* self, PyObject* request, PyObject* target, PyObject* args,
             PyObject* kwds) {
  Ref positional = PyTuple_Check(args) ? Ref::borrow(args) : Ref::steal(PySequence_Tuple(args));
  if (!positional) return {};
  Ref keywords;
  if (PyDict_Check(kwds)) {
    if (PyDict_Size(kwds) > 0) keywords = Ref::borrow(kwds);
  } else {
    keywords = Ref::steal(PyDict_New());
    if (!keywords || PyDict_Merge(keywords.get(), kwds, 1) < 0) return {};
  }
  Ref response = Ref::steal(PyObject_Call(target, positional.get(), keywords.get()));
  if (!response) return {};

  Ref record = getattr(self, names.record);
  Ref fname = record ? item(request, 2) : Ref();
  Ref entry = fname ? Ref::steal(PyObject_GetItem(record.get(), fname.get())) : Ref();
  Ref count = entry ? Ref::steal(PyObject_GetItem(entry.get(), names.count)) : Ref();
  Ref one = count ? Ref::steal(PyLong_FromLong(1)) : Ref();
  Ref next = one ? Ref::steal(PyNumber_InPlaceAdd(count.get(), one.get())) : Ref();
  if (!next || PyObject_SetItem(entry.get(), names.count, next.get()) < 0) return {};
  return response;
}

PyObject* process_body(Function*, PyObject* const* args) {
  PyObject* self = args[0];

  Ref connection = getattr(self, names._connection);
  Ref request = connection ? call_method(connection.get(), names.recv) : Ref();
  if (!request) return nullptr;

  connection = getattr(self, names._connection);
  Ref onwebs = connection ? getattr(connection.get(), names._onwebs) : Ref();
  if (!onwebs) return nullptr;
  int echo = PyObject_IsTrue(onwebs.get());
  if (echo < 0) return nullptr;
  if (echo) {
    if (!call(cached.print, request)) return nullptr;
    connection = getattr(self, names._connection);
    if (!connection || !call_method(connection.get(), names.send, request)) return nullptr;
    Py_RETURN_NONE;
  }

  PyObject* message = request.get();
  if (!PyTuple_Check(message) && !PyList_Check(message)) {
    return raise_with(cached.TypeError, names.text_invalid_protocol);
  }

  Ref parts[4];
  if (!decode(self, message, parts)) {
    // Answered whenever the message carries an id, so that no client waits
    // for a reply that will not come while its connection stays open.
    Ref exc = catch_exception();
    if (!exc) return nullptr;
    Py_ssize_t length = PyObject_Size(message);
    if (length < 2) {
      PyErr_SetRaisedException(exc.release());
      return nullptr;
    }
    Ref msgid = item(message, 1);
    Ref fname = length > 2 ? item(message, 2) : Ref::borrow(names.empty);
    Ref call_args = length > 3 ? item(message, 3) : Ref::steal(PyTuple_New(0));
    Ref call_kwds = length > 4 ? item(message, 4) : Ref::steal(PyDict_New());
    if (!msgid || !fname || !call_args || !call_kwds) return nullptr;
    if (!answer_failure(self, exc.get(), msgid.get(), fname.get(), call_args.get(),
                        call_kwds.get(), Py_True))
      return nullptr;
    Py_RETURN_NONE;
  }
  PyObject* msgid = parts[0].get();
  PyObject* target = parts[1].get();
  PyObject* call_args = parts[2].get();
  PyObject* call_kwds = parts[3].get();

  Ref detailed = call_method(call_kwds, names.pop, names.traceback, Py_True);
  Ref response;
  if (detailed) {
    if (PyUnicode_Check(target))
      raise_with(cached.AttributeError, target);
    else
      response = run_call(self, message, target, call_args, call_kwds);
  }
  if (!response) {
    Ref exc = catch_exception();
    Ref fname = exc ? item(message, 2) : Ref();
    if (!fname || !answer_failure(self, exc.get(), msgid, fname.get(), call_args, call_kwds,
                                  detailed ? detailed.get() : Py_True))
      return nullptr;
    Py_RETURN_NONE;
  }
  if (!send_reply(self, msgid, response.get())) return nullptr;
  Py_RETURN_NONE;
}

FunctionDef setup_def = {"setup", "RequestHandler.setup", nullptr, 1, {{"self"}}, setup_body};
FunctionDef handle_def = {"handle", "RequestHandler.handle", nullptr, 1, {{"self"}}, handle_body};
FunctionDef process_def = {"process", "RequestHandler.process", nullptr, 1, {{"self"}},
                           process_body};
FunctionDef finish_def = {"finish", "RequestHandler.finish", nullptr, 1, {{"self"}}, finish_body};

}  // namespace

Ref build_request_handler(PyObject* bases) {
  Ref setup = make_function(setup_def);
  Ref handle = setup ? make_function(handle_def) : Ref();
  Ref process = handle ? make_function(process_def) : Ref();
  Ref finish = process ? make_function(finish_def) : Ref();
  if (!finish) return {};
  const ClassMember members[] = {
      {names.setup, setup.get()},
      {names.handle, handle.get()},
      {names.process, process.get()},
      {names.finish, finish.get()},
  };
  return make_class("RequestHandler", bases, members, 4);
}

}  // namespace velqo
