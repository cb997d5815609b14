// RequestHandler: one per accepted connection; registers the connection,
// serves its requests one after another and removes its traces at the end.
// Attributes of self, self.server and self._connection are read afresh at
// every use, as the Python statements in the comments do, not kept: a
// served function that rebinds one of them changes what the rest of the
// request uses.
#include "units.hpp"

namespace velqo {
namespace {

// self.server.log.<method>(argument)
Ref call_log(PyObject* self, PyObject* method, PyObject* argument) {
  Ref server = getattr(self, names.server);
  if (!server) return {};
  Ref log = getattr(server.get(), names.log);
  if (!log) return {};
  return call_method(log.get(), method, argument);
}

// type(exc).__name__, the bare name of the exception's class
Ref class_name(PyObject* exc) {
  return getattr(reinterpret_cast<PyObject*>(Py_TYPE(exc)), names.dunder_name);
}

// format(self.client_address)
Ref address_text(PyObject* self) {
  Ref address = getattr(self, names.client_address);
  if (!address) return {};
  return format(address.get());
}

// self.server.statistics and self.client_address, the table and the key of
// this connection's entry
bool statistics_entry(PyObject* self, Ref& statistics, Ref& client_address) {
  Ref server = getattr(self, names.server);
  if (!server) return false;
  statistics = getattr(server.get(), names.statistics);
  if (!statistics) return false;
  client_address = getattr(self, names.client_address);
  return static_cast<bool>(client_address);
}

// --- setup, handle, finish

// def setup(self):
//     self.record = {}
//     self.server.log.info("Client " + format(self.client_address) + " connected")
//     self.server.statistics[self.client_address] = self.record
//     self._connection = Connection(self.request)
PyObject* setup_body(Function*, PyObject* const* args) {
  PyObject* self = args[0];
  Ref record = Ref::steal(PyDict_New());
  if (!record || PyObject_SetAttr(self, names.record, record.get()) < 0) return nullptr;

  Ref address = address_text(self);
  if (!address) return nullptr;
  Ref line = concat(texts.connected_prefix, address, texts.connected_suffix);
  if (!line || !call_log(self, names.info, line.get())) return nullptr;

  record = getattr(self, names.record);
  if (!record) return nullptr;
  Ref statistics, client_address;
  if (!statistics_entry(self, statistics, client_address)) return nullptr;
  if (PyObject_SetItem(statistics.get(), client_address.get(), record.get()) < 0) return nullptr;

  Ref connection_type = global(names.Connection);
  if (!connection_type) return nullptr;
  Ref sock = getattr(self, names.request);
  if (!sock) return nullptr;
  Ref connection = call(connection_type.get(), sock);
  if (!connection || PyObject_SetAttr(self, names._connection, connection.get()) < 0)
    return nullptr;
  Py_RETURN_NONE;
}

// except (ConnectionResetError, ConnectionAbortedError, BrokenPipeError) as e:
//     self.server.log.critical(format(type(e).__name__) + " " + format(e))
// except Exception:
//     pass
// Anything else is raised again.
PyObject* end_of_connection(PyObject* self, PyObject* exc) {
  PyObject* connection_errors[] = {cached.ConnectionResetError, cached.ConnectionAbortedError,
                                   cached.BrokenPipeError};
  for (PyObject* kind : connection_errors) {
    if (!PyErr_GivenExceptionMatches(exc, kind)) continue;
    Ref name = class_name(exc);
    if (!name) return nullptr;
    Ref name_text = format(name.get());
    if (!name_text) return nullptr;
    Ref exc_text = format(exc);
    if (!exc_text) return nullptr;
    Ref line = concat(name_text, texts.blank, exc_text);
    if (!line || !call_log(self, names.critical, line.get())) return nullptr;
    Py_RETURN_NONE;
  }
  if (PyErr_GivenExceptionMatches(exc, cached.Exception)) Py_RETURN_NONE;
  PyErr_SetRaisedException(Py_NewRef(exc));
  return nullptr;
}

// def handle(self):
//     while not self._connection.closed:
//         try: self.process()
//         except ...: return  # end_of_connection
PyObject* handle_body(Function*, PyObject* const* args) {
  PyObject* self = args[0];
  for (;;) {
    Ref connection = getattr(self, names._connection);
    if (!connection) return nullptr;
    Ref closed = getattr(connection.get(), names.closed);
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

// def finish(self):
//     self.server.log.critical("Client" + format(self.client_address) + " disconnected!")
//     self.server.statistics.pop(self.client_address, "")
//     self._connection._closed = True
// No blank after "Client" here, unlike the connect line (QUIRKS in names.hpp).
PyObject* finish_body(Function*, PyObject* const* args) {
  PyObject* self = args[0];
  Ref address = address_text(self);
  if (!address) return nullptr;
  Ref line = concat(texts.disconnected_prefix, address, texts.disconnected_suffix);
  if (!line || !call_log(self, names.critical, line.get())) return nullptr;

  Ref statistics, client_address;
  if (!statistics_entry(self, statistics, client_address)) return nullptr;
  if (!call_method(statistics.get(), names.pop, client_address, texts.empty)) return nullptr;

  Ref connection = getattr(self, names._connection);
  if (!connection || PyObject_SetAttr(connection.get(), names._closed, Py_True) < 0)
    return nullptr;
  Py_RETURN_NONE;
}

// --- process

// The text of a failed call's exception, or a placeholder when rendering it
// failed: such an exception is still reported, and its caller gets a reply.
Ref or_placeholder(Ref text) {
  if (text || !PyErr_ExceptionMatches(cached.Exception)) return text;
  PyErr_Clear();
  return Ref::borrow(texts.str_failed);
}

// format(type(e).__name__) + format(iformat(fname, args, kwds)) + " " + format(e)
Ref error_text(PyObject* exc, PyObject* fname, PyObject* args, PyObject* kwds) {
  Ref name = class_name(exc);
  if (!name) return {};
  Ref iformat = global(names.iformat);
  if (!iformat) return {};
  Ref call_text = call(iformat.get(), fname, args, kwds);
  if (!call_text) return {};
  Ref name_part = format(name.get());
  if (!name_part) return {};
  Ref call_part = format(call_text.get());
  if (!call_part) return {};
  Ref exc_part = or_placeholder(format(exc));
  if (!exc_part) return {};
  return concat(name_part, call_part, texts.blank, exc_part);
}

// The raised exception when it derives from Exception, as an except clause
// for Exception takes it; anything else stays raised and the result is empty.
Ref catch_exception() {
  if (!PyErr_ExceptionMatches(cached.Exception)) return {};
  return Ref::steal(PyErr_GetRaisedException());
}

// self._connection.send((RESPONSE, msgid, payload))
bool send_reply(PyObject* self, PyObject* msgid, PyObject* payload) {
  Ref connection = getattr(self, names._connection);
  if (!connection) return false;
  Ref kind = global(names.RESPONSE);
  if (!kind) return false;
  Ref reply = Ref::steal(PyTuple_Pack(3, kind.get(), msgid, payload));
  return reply && call_method(connection.get(), names.send, reply);
}

// err = Exception(<error_text>)
// response = self.server.log.error(err if traceback else str(e))
// <send_reply(msgid, response)>
// The short form builds the detailed one all the same, and does not use it.
bool answer_failure(PyObject* self, PyObject* exc, PyObject* msgid,
                    PyObject* fname, PyObject* args, PyObject* kwds, PyObject* detailed) {
  HandledException handling(exc);
  Ref text = error_text(exc, fname, args, kwds);
  if (!text) return false;
  Ref report = call(cached.Exception, text);
  if (!report) return false;
  int is_detailed = PyObject_IsTrue(detailed);
  if (is_detailed < 0) return false;
  if (!is_detailed) {
    report = or_placeholder(Ref::steal(PyObject_Str(exc)));
    if (!report) return false;
  }
  Ref payload = call_log(self, names.error, report.get());
  return payload && send_reply(self, msgid, payload.get());
}

// self.server.client[key] = self.client_address[index]
bool note_address_part(PyObject* self, PyObject* key, Py_ssize_t index) {
  Ref address = getattr(self, names.client_address);
  if (!address) return false;
  Ref part = item(address.get(), index);
  if (!part) return false;
  Ref server = getattr(self, names.server);
  if (!server) return false;
  Ref latest = getattr(server.get(), names.client);
  return latest && PyObject_SetItem(latest.get(), key, part.get()) == 0;
}

// self.server.client["host"] = self.client_address[0]
// self.server.client["port"] = self.client_address[1]
bool note_latest_client(PyObject* self) {
  return note_address_part(self, names.host, 0) && note_address_part(self, names.port, 1);
}

// raise TypeError(<format_text> % type(value).__name__)
void refuse_type(const char* format_text, PyObject* value) {
  Ref kind = class_name(value);
  if (!kind) return;
  Ref message = Ref::steal(PyUnicode_FromFormat(format_text, kind.get()));
  if (message) raise_with(cached.TypeError, message.get());
}

// Longest function name a request may carry, in characters, and the most
// names that one connection's call record holds.  A peer must not make the
// record, and with it every reply of stats(), as large as it likes: a name
// that is not a str or is longer is refused with an error reply, and a new
// name that arrives when the record is full is served but not recorded.
constexpr Py_ssize_t kMaxFunctionName = 256;
constexpr Py_ssize_t kMaxRecordedNames = 1000;

// if not isinstance(fname, str):
//     raise TypeError("function name must be a str, not " + type(fname).__name__)
// if len(fname) > kMaxFunctionName:
//     raise ValueError(f"function name of {len(fname)} characters is longer than <limit>")
bool check_function_name(PyObject* fname) {
  if (!PyUnicode_Check(fname)) {
    refuse_type("function name must be a str, not %S", fname);
    return false;
  }
  Py_ssize_t length = PyUnicode_GetLength(fname);
  if (length < 0) return false;
  if (length <= kMaxFunctionName) return true;
  Ref message = Ref::steal(PyUnicode_FromFormat(
      "function name of %zd characters is longer than the limit of %zd characters", length,
      kMaxFunctionName));
  if (message) raise_with(cached.ValueError, message.get());
  return false;
}

// self.record, read anew at each use
Ref record_of(PyObject* self) { return getattr(self, names.record); }

// <note_latest_client>
// <check_function_name(request[2])>
// recorded = request[2] in self.record or len(self.record) < kMaxRecordedNames
// if request[2] not in self.record and recorded:
//     self.record[request[2]] = {"count": 0}
// msgid, target, args, kwds = self.server._parse(request)
bool update_records_and_parse(PyObject* self, PyObject* request, Ref (&parts)[4],
                              bool& recorded) {
  if (!note_latest_client(self)) return false;

  Ref fname = item(request, 2);
  if (!fname || !check_function_name(fname.get())) return false;
  Ref record = record_of(self);
  if (!record) return false;
  int known = PySequence_Contains(record.get(), fname.get());
  if (known < 0) return false;
  recorded = known;
  if (!known) {
    record = record_of(self);
    if (!record) return false;
    Py_ssize_t size = PyObject_Size(record.get());
    if (size < 0) return false;
    recorded = size < kMaxRecordedNames;
  }
  if (!known && recorded) {
    Ref entry = Ref::steal(PyDict_New());
    if (!entry) return false;
    if (PyDict_SetItem(entry.get(), names.count, cached.zero) < 0) return false;
    record = record_of(self);
    if (!record) return false;
    if (PyObject_SetItem(record.get(), fname.get(), entry.get()) < 0) return false;
  }

  Ref server = getattr(self, names.server);
  if (!server) return false;
  Ref parsed = call_method(server.get(), names._parse, request);
  if (!parsed) return false;
  return unpack(parsed.get(), parts, 4);
}

// self.record[request[2]]["count"] += 1
bool count_call(PyObject* self, PyObject* request) {
  Ref fname = item(request, 2);
  if (!fname) return false;
  Ref record = record_of(self);
  if (!record) return false;
  Ref entry = Ref::steal(PyObject_GetItem(record.get(), fname.get()));
  if (!entry) return false;
  Ref count = Ref::steal(PyObject_GetItem(entry.get(), names.count));
  if (!count) return false;
  Ref one = Ref::steal(PyLong_FromLong(1));
  if (!one) return false;
  Ref next = Ref::steal(PyNumber_InPlaceAdd(count.get(), one.get()));
  if (!next) return false;
  return PyObject_SetItem(entry.get(), names.count, next.get()) == 0;
}

// if type(target) is NoAttributeText: raise AttributeError(str(target))
// if not isinstance(args, (tuple, list)):
//     raise TypeError("args must be a tuple or a list, not " + type(args).__name__)
// response = target(*args, **kwds)
// if recorded: <count_call>
// Only the text that _parse made is raised: a str attribute of the exposed
// object is called like any other object, and fails as not callable.  Args
// of other kinds are refused: a long str would become as many one-character
// arguments, many times the size of its frame.
Ref run_call(PyObject* self, bool recorded, PyObject* request, PyObject* target,
             PyObject* args, PyObject* kwds) {
  if (is_no_attribute_text(target)) {
    Ref text = Ref::steal(PyObject_Str(target));
    if (text) raise_with(cached.AttributeError, text.get());
    return {};
  }
  if (!PyTuple_Check(args) && !PyList_Check(args)) {
    refuse_type("args must be a tuple or a list, not %S", args);
    return {};
  }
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
  if (recorded && !count_call(self, request)) return {};
  return response;
}

// Answers a message whose bookkeeping or decoding failed with `exc`, with
// what the message carries in the places of an id, a name, arguments and
// keywords, so that no client waits for a reply that will not come while
// its connection stays open.  A message too short to carry an id gets no
// reply: the exception is raised again.
PyObject* answer_undecoded(PyObject* self, PyObject* message, Ref exc) {
  Py_ssize_t length = PyObject_Size(message);
  if (length < 2) {
    PyErr_SetRaisedException(exc.release());
    return nullptr;
  }
  Ref msgid = item(message, 1);
  if (!msgid) return nullptr;
  Ref fname = length > 2 ? item(message, 2) : Ref::borrow(texts.empty);
  if (!fname) return nullptr;
  Ref call_args = length > 3 ? item(message, 3) : Ref::steal(PyTuple_New(0));
  if (!call_args) return nullptr;
  Ref call_kwds = length > 4 ? item(message, 4) : Ref::steal(PyDict_New());
  if (!call_kwds) return nullptr;
  if (!answer_failure(self, exc.get(), msgid.get(), fname.get(), call_args.get(),
                      call_kwds.get(), Py_True))
    return nullptr;
  Py_RETURN_NONE;
}

// --- a request that names a refused global

// Longest text of a refused global in the log line and the reply, in
// characters: a peer chooses the global's name, of any length.
constexpr Py_ssize_t kMaxRefusedText = 1024;

// text if it is short enough, else its start and "..."
Ref shortened(Ref text) {
  if (!text) return {};
  Py_ssize_t length = PyUnicode_GetLength(text.get());
  if (length < 0) return {};
  if (length <= kMaxRefusedText) return text;
  Ref start = Ref::steal(PyUnicode_Substring(text.get(), 0, kMaxRefusedText - 3));
  if (!start) return {};
  return concat(start, texts.ellipsis);
}

// except RefusedGlobal as refused:            # the frame arrived whole
//     msgid = refused.message[1]              # else: raise, as any bad message
//     text = str(refused)                     # names the global and allow()
//     self.server.log.warning("Client " + format(self.client_address) + ": " + text)
//     <send_reply(msgid, RemoteError.reporting(refused, text, message=text))>
// Called with the exception of recv() raised; anything but a refused global
// stays raised.
PyObject* answer_refused_global(PyObject* self) {
  Ref exc = catch_exception();
  if (!exc) return nullptr;
  Ref ring = package_module("ring");
  if (!ring) return nullptr;
  Ref refused_type = getattr(ring.get(), names.RefusedGlobal);
  if (!refused_type) return nullptr;
  int refused = PyObject_IsInstance(exc.get(), refused_type.get());
  if (refused < 0) return nullptr;
  if (!refused) {
    PyErr_SetRaisedException(exc.release());
    return nullptr;
  }
  Ref message = getattr(exc.get(), names.message);
  if (!message) return nullptr;
  Ref text = shortened(Ref::steal(PyObject_Str(exc.get())));
  if (!text) return nullptr;
  bool answerable = (PyTuple_Check(message.get()) || PyList_Check(message.get())) &&
                    PyObject_Size(message.get()) >= 2;
  // Nothing to answer: it ends the connection as any bad message, its text
  // shortened for the log line.
  if (!answerable) return raise_with(refused_type.get(), text.get());
  Ref msgid = item(message.get(), 1);
  if (!msgid) return nullptr;
  Ref address = address_text(self);
  if (!address) return nullptr;
  Ref line = concat(texts.connected_prefix, address, texts.address_colon, text);
  if (!line || !call_log(self, names.warning, line.get())) return nullptr;

  Ref protocol = package_module("protocol");
  if (!protocol) return nullptr;
  Ref remote_error = getattr(protocol.get(), names.RemoteError);
  if (!remote_error) return nullptr;
  Ref reporting = getattr(remote_error.get(), names.reporting);
  if (!reporting) return nullptr;
  Ref keywords = Ref::steal(PyDict_New());
  if (!keywords || PyDict_SetItem(keywords.get(), names.message, text.get()) < 0) return nullptr;
  Ref positional = Ref::steal(PyTuple_Pack(2, exc.get(), text.get()));
  if (!positional) return nullptr;
  Ref error = Ref::steal(PyObject_Call(reporting.get(), positional.get(), keywords.get()));
  if (!error || !send_reply(self, msgid.get(), error.get())) return nullptr;
  Py_RETURN_NONE;
}

// traceback = kwds.pop("traceback", True)
// The same steps as dict.pop for a dict itself, without looking up the method.
Ref pop_traceback(PyObject* kwds) {
  if (!PyDict_CheckExact(kwds)) return call_method(kwds, names.pop, names.traceback, Py_True);
  PyObject* found = PyDict_GetItemWithError(kwds, names.traceback);
  if (!found) return PyErr_Occurred() ? Ref() : Ref::borrow(Py_True);
  Ref value = Ref::borrow(found);
  if (PyDict_DelItem(kwds, names.traceback) < 0) return {};
  return value;
}

// def process(self):
//     request = self._connection.recv()       # <answer_refused_global>
//     if self._connection._onwebs:
//         print(request); self._connection.send(request); return
//     if not isinstance(request, (tuple, list)): raise TypeError("Invalid protocol")
//     <update_records_and_parse>; <pop_traceback>; <run_call>
//     on Exception e: <answer_failure>, else <send_reply(msgid, response)>
PyObject* process_body(Function*, PyObject* const* args) {
  PyObject* self = args[0];

  Ref connection = getattr(self, names._connection);
  if (!connection) return nullptr;
  Ref request = call_method(connection.get(), names.recv);
  if (!request) return answer_refused_global(self);

  connection = getattr(self, names._connection);
  if (!connection) return nullptr;
  Ref onwebs = getattr(connection.get(), names._onwebs);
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
  if (!PyTuple_Check(message) && !PyList_Check(message))
    return raise_with(cached.TypeError, texts.invalid_protocol);

  Ref parts[4];
  bool recorded = false;
  if (!update_records_and_parse(self, message, parts, recorded)) {
    Ref exc = catch_exception();
    if (!exc) return nullptr;
    return answer_undecoded(self, message, std::move(exc));
  }
  PyObject* msgid = parts[0].get();
  PyObject* target = parts[1].get();
  PyObject* call_args = parts[2].get();
  PyObject* call_kwds = parts[3].get();

  Ref detailed = pop_traceback(call_kwds);
  Ref response =
      detailed ? run_call(self, recorded, message, target, call_args, call_kwds) : Ref();
  if (response) {
    if (!send_reply(self, msgid, response.get())) return nullptr;
    Py_RETURN_NONE;
  }

  // The flag keeps its first value, True, when the pop itself failed.  The
  // name is read from the message again, not taken from the decoding.
  Ref exc = catch_exception();
  if (!exc) return nullptr;
  Ref fname = item(message, 2);
  if (!fname) return nullptr;
  if (!answer_failure(self, exc.get(), msgid, fname.get(), call_args, call_kwds,
                      detailed ? detailed.get() : Py_True))
    return nullptr;
  Py_RETURN_NONE;
}

FunctionDef setup_def =
    define_function("setup", "RequestHandler.setup", nullptr, {{"self"}}, setup_body);
FunctionDef handle_def =
    define_function("handle", "RequestHandler.handle", nullptr, {{"self"}}, handle_body);
FunctionDef process_def =
    define_function("process", "RequestHandler.process", nullptr, {{"self"}}, process_body);
FunctionDef finish_def =
    define_function("finish", "RequestHandler.finish", nullptr, {{"self"}}, finish_body);

}  // namespace

Ref build_request_handler(PyObject* bases) {
  const Method methods[] = {
      {&Names::setup, &setup_def},
      {&Names::handle, &handle_def},
      {&Names::process, &process_def},
      {&Names::finish, &finish_def},
  };
  return make_class("RequestHandler", bases, methods);
}

}  // namespace velqo
