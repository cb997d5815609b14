// The message connection: frames of one stream socket, read and written on
// the socket's descriptor directly (see descriptor.hpp), or through the
// socket object's methods for a socket of another kind.  This file is the
// type: its methods, attributes, construction and the module functions.
#include "connection.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cmath>
#include <limits>
#include <new>

#include "connection_object.hpp"

namespace velqo::wire {
namespace conn {

bool init_objects() {
  if (!state.socket_type) {
    Ref socket_module = Ref::steal(PyImport_ImportModule("socket"));
    if (!socket_module) return false;
    state.socket_type = PyObject_GetAttrString(socket_module.get(), "socket");
    if (!state.socket_type) return false;
  }
  if (!state.pickle_dumps) {
    Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
    if (!pickle) return false;
    state.pickle_dumps = PyObject_GetAttrString(pickle.get(), "dumps");
    if (!state.pickle_dumps) return false;
    state.Pickler = PyObject_GetAttrString(pickle.get(), "Pickler");
    if (!state.Pickler) return false;
  }
  if (!state.pickle_protocol) {
    state.pickle_protocol = PyLong_FromLong(5);
    if (!state.pickle_protocol) return false;
  }
  return true;
}


namespace {

const char recv_doc[] = "recv($self, /)\n--\n\nWait for the next message and return it.";

PyObject* connection_recv(PyObject* self, PyObject*) {
  auto* c = reinterpret_cast<Connection*>(self);
  if (c->closed) {
    PyErr_SetString(state.ConnectionClosed, "connection is closed");
    return nullptr;
  }
  if (!start(c, true)) return nullptr;
  PyObject* message;
  {
    Busy busy(c->reading, "receiving");
    if (!busy) return nullptr;
    // The message received before is the caller's business now.
    release_held(c);
    if (c->buffer.unread() == 0)
      c->idle_deadline = c->idle_timeout < 0 ? kForever : monotonic() + c->idle_timeout;
    message = receive_frame(c);
  }
  if (c->closed) {
    release(c);
    drop_part(c);
  }
  return message;
}

// ---------------------------------------------------------------------------
// Sending

const char send_doc[] =
    "send($self, msg, /)\n--\n\n"
    "Send one message.\n"
    "\n"
    "A reply ``(RESPONSE, msgid, payload)`` whose payload cannot be\n"
    "encoded, or is too big for the limit, is sent as a reply carrying a\n"
    "RemoteError that says so.  Any other message that cannot be encoded\n"
    "raises before anything is sent.";

PyObject* connection_send(PyObject* self, PyObject* msg) {
  auto* c = reinterpret_cast<Connection*>(self);
  if (!start(c, false)) return nullptr;
  bool sent;
  {
    Busy busy(c->writing, "sending");
    if (!busy) return nullptr;
    Encoded payload = payload_for(c, msg);
    if (!payload) return nullptr;
    sent = write_frame(c, payload);
  }
  if (!sent) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// A request and its reply

const char exchange_doc[] =
    "exchange($self, msg, timeout, /)\n--\n\n"
    "Send one message and wait for the next one; return it.\n"
    "\n"
    "The same as ``send(msg)`` then ``recv()``, in one call, with the\n"
    "socket's time-out set to ``timeout`` first (seconds, or None) unless it\n"
    "is that already.  When it raises, ``_exchange_sent`` tells whether\n"
    "``msg`` was sent (the failure was in the wait for the reply) or not.";

//   self._exchange_sent = False
//   if self._sock.gettimeout() != timeout: self._sock.settimeout(timeout)
//   self.send(msg)
//   self._exchange_sent = True
//   return self.recv()
PyObject* connection_exchange(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "exchange() takes 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  auto* c = reinterpret_cast<Connection*>(self);
  PyObject *msg = args[0], *timeout = args[1];
  c->exchange_sent = false;
  Ref current = call_method(c->sock, state.names.gettimeout);
  if (!current) return nullptr;
  int same = PyObject_RichCompareBool(current.get(), timeout, Py_EQ);
  if (same < 0 || (!same && !call_method1(c->sock, state.names.settimeout, timeout))) return nullptr;
  Ref sent = Ref::steal(connection_send(self, msg));
  if (!sent) return nullptr;
  c->exchange_sent = true;
  return connection_recv(self, nullptr);
}

// ---------------------------------------------------------------------------
// The rest of the interface

const char fileno_doc[] = "fileno($self, /)\n--\n\n";

PyObject* connection_fileno(PyObject* self, PyObject*) {
  return call_method(reinterpret_cast<Connection*>(self)->sock, state.names.fileno).release();
}

const char close_doc[] = "close($self, /)\n--\n\nMark the connection closed and close its socket.";

//   self._closed = True
//   try: self._sock.close()
//   except OSError: pass
PyObject* connection_close(PyObject* self, PyObject*) {
  auto* c = reinterpret_cast<Connection*>(self);
  c->closed = true;
  if (!c->reading) release(c);
  // A read or write blocked in another thread sleeps on a dup until the
  // socket is shut down.
  int fd;
  if (c->descriptor.plain && (c->reading || c->writing)) {
    if (!socket_fd(c->sock, &fd)) return nullptr;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  if (!call_method(c->sock, state.names.close)) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return nullptr;
    PyErr_Clear();
  }
  Py_RETURN_NONE;
}

//   f"<{type(self).__name__} {'closed' if self.closed else 'open'} {self._sock!r}>"
PyObject* connection_closed_get(PyObject* self, void*);

PyObject* connection_repr(PyObject* self) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
  if (!name) return nullptr;
  Ref closed = Ref::steal(connection_closed_get(self, nullptr));
  if (!closed) return nullptr;
  return PyUnicode_FromFormat("<%U %s %R>", name.get(), closed.get() == Py_True ? "closed" : "open",
                              reinterpret_cast<Connection*>(self)->sock);
}

// True once the connection has ended (either side):
//   self._closed or self._sock.fileno() < 0 (True if fileno() fails)
PyObject* connection_closed_get(PyObject* self, void*) {
  auto* c = reinterpret_cast<Connection*>(self);
  if (c->closed) Py_RETURN_TRUE;
  Ref number = call_method(c->sock, state.names.fileno);
  if (!number) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    Py_RETURN_TRUE;
  }
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return nullptr;
  int negative = PyObject_RichCompareBool(number.get(), zero.get(), Py_LT);
  if (negative < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    Py_RETURN_TRUE;
  }
  return PyBool_FromLong(negative);
}

bool refuse_delete(PyObject* value, const char* name) {
  if (value) return false;
  PyErr_Format(PyExc_AttributeError, "cannot delete attribute '%s'", name);
  return true;
}

PyObject* flag_get(PyObject* self, void* offset) {
  return PyBool_FromLong(*reinterpret_cast<bool*>(reinterpret_cast<char*>(self) +
                                                  reinterpret_cast<std::size_t>(offset)));
}

int flag_set(PyObject* self, PyObject* value, void* offset) {
  if (refuse_delete(value, "flag")) return -1;
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  *reinterpret_cast<bool*>(reinterpret_cast<char*>(self) + reinterpret_cast<std::size_t>(offset)) =
      truth;
  return 0;
}

PyObject* object_get(PyObject* self, void* offset) {
  PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) +
                                                  reinterpret_cast<std::size_t>(offset));
  return Py_NewRef(value);
}

int object_set(PyObject* self, PyObject* value, void* offset) {
  if (refuse_delete(value, "attribute")) return -1;
  replace(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) +
                                        reinterpret_cast<std::size_t>(offset)),
          value);
  return 0;
}

// max_frame = int(value); negative refuses every frame, beyond 2**63 or
// None none.
bool set_limit(Connection* c, PyObject* value) {
  if (value == Py_None) {
    c->limit = std::numeric_limits<long long>::max();
    replace(c->max_frame, value);
    return true;
  }
  Ref number = Ref::steal(PyNumber_Long(value));
  if (!number) return false;
  int overflow = 0;
  long long limit = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
  if (limit == -1 && PyErr_Occurred()) return false;
  if (overflow) limit = overflow > 0 ? std::numeric_limits<long long>::max() : -1;
  c->limit = limit;
  replace(c->max_frame, number.get());
  return true;
}

int max_frame_set(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value, "max_frame")) return -1;
  return set_limit(reinterpret_cast<Connection*>(self), value) ? 0 : -1;
}

PyObject* sock_get(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<Connection*>(self)->sock);
}

PyObject* buffer_size_get(PyObject* self, void*) {
  return PyLong_FromSize_t(reinterpret_cast<Connection*>(self)->buffer.capacity());
}

#define OFFSET(field) reinterpret_cast<void*>(offsetof(Connection, field))

PyGetSetDef connection_getset[] = {
    {"closed", connection_closed_get, nullptr,
     "True once the connection has ended (either side).", nullptr},
    {"_closed", flag_get, flag_set, "Set when the connection is known to have ended.",
     OFFSET(closed)},
    {"trusted", flag_get, flag_set, "Decode any pickle instead of the safe subset.",
     OFFSET(trusted)},
    {"_onwebs", object_get, object_set, "Read by the server: print and echo requests.",
     OFFSET(onwebs)},
    {"max_frame", object_get, max_frame_set, "Limit on the payload size of a frame, in bytes.",
     OFFSET(max_frame)},
    {"authkey", object_get, object_set, "Key for the handshake, or None.", OFFSET(authkey)},
    {"ssl_context", object_get, object_set, "TLS context for the handshake, or None.",
     OFFSET(ssl_context)},
    {"_sock", sock_get, nullptr, "The socket the connection reads and writes.", nullptr},
    {"_buffer_size", buffer_size_get, nullptr, "Bytes held by the receive buffer.", nullptr},
    {"_exchange_sent", flag_get, nullptr, "Whether the last exchange() sent its message.",
     OFFSET(exchange_sent)},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef connection_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Connection, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Connection, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef connection_methods[] = {
    {"recv", connection_recv, METH_NOARGS, recv_doc},
    {"send", connection_send, METH_O, send_doc},
    {"exchange", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(connection_exchange)),
     METH_FASTCALL, exchange_doc},
    {"fileno", connection_fileno, METH_NOARGS, fileno_doc},
    {"close", connection_close, METH_NOARGS, close_doc},
    {nullptr, nullptr, 0, nullptr},
};

const char connection_doc[] =
    "Connection(sock, *, max_frame=None, trusted=False, authkey=None, ssl_context=None,\n"
    "           frame_timeout=None, idle_timeout=None, min_send_rate=None,\n"
    "           buffer_budget=None, response=None, remote_error=None)\n--\n\n"
    "Messages over a stream socket, one frame each.\n"
    "\n"
    "``Connection(sock)`` wraps a connected socket (and sets TCP_NODELAY on\n"
    "it when it is TCP).  ``max_frame`` limits the size of a frame, received\n"
    "or sent; ``trusted=True`` decodes any pickle instead of the safe subset.\n"
    "``authkey`` and ``ssl_context`` are kept for the handshake that runs\n"
    "before the first message (see ``velqo._wire.set_handshake``).  The\n"
    "limits ``frame_timeout``, ``idle_timeout`` (seconds), ``min_send_rate``\n"
    "(bytes/s) and ``buffer_budget`` (bytes) are velqo.ring's settings of the\n"
    "same names; None is no limit.  A message ``(response, msgid, result)``\n"
    "is a reply: one whose result cannot be sent goes as a reply carrying\n"
    "``remote_error(text)``.  velqo.ring.Connection passes them all.\n"
    "\n"
    "``recv()`` returns the next message.  It raises ConnectionClosed when\n"
    "the peer closed cleanly between messages, ConnectionResetError when\n"
    "the connection was reset or a frame was cut off, and ProtocolError\n"
    "for a frame that is too big or does not decode; each marks the\n"
    "connection closed.  ``send(msg)`` sends one message.  Use a connection\n"
    "from one thread at a time.\n";

// A limit given to the constructor: a number of `unit` >= 0, or None for
// none (-1).
bool number_argument(PyObject* value, const char* name, const char* unit, double* number) {
  *number = -1;
  if (value == Py_None) return true;
  *number = PyFloat_AsDouble(value);
  if (*number == -1 && PyErr_Occurred()) return false;
  if (std::isnan(*number) || *number < 0) {
    PyErr_Format(PyExc_ValueError, "%s must be None or a number of %s >= 0, not %R", name, unit,
                 value);
    return false;
  }
  return true;
}

// A limit in bytes: an int >= 0, or None for none (-1).
bool bytes_argument(PyObject* value, const char* name, long long* bytes) {
  *bytes = -1;
  if (value == Py_None) return true;
  int overflow = 0;
  *bytes = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (*bytes == -1 && PyErr_Occurred()) return false;
  if (overflow > 0) *bytes = std::numeric_limits<long long>::max();
  if (overflow < 0 || *bytes < 0) {
    PyErr_Format(PyExc_ValueError, "%s must be None or a number of bytes >= 0, not %R", name,
                 value);
    return false;
  }
  return true;
}

//   self._sock = sock; self._closed = False; self._onwebs = False
//   self.max_frame = int(max_frame)   (None: no limit)
//   self.trusted = bool(trusted)
//   try: sock.setsockopt(IPPROTO_TCP, TCP_NODELAY, 1)
//   except (OSError, AttributeError): pass     # not TCP
PyObject* connection_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const char* keywords[] = {"sock",          "max_frame",     "trusted",
                                   "authkey",       "ssl_context",   "frame_timeout",
                                   "idle_timeout",  "min_send_rate", "buffer_budget",
                                   "response",      "remote_error",  nullptr};
  PyObject *sock, *max_frame = Py_None, *trusted = Py_False, *authkey = Py_None,
                  *ssl_context = Py_None, *frame_timeout = Py_None, *idle_timeout = Py_None,
                  *min_send_rate = Py_None, *buffer_budget = Py_None, *response = nullptr,
                  *remote_error = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|$OOOOOOOOOO:Connection",
                                   const_cast<char**>(keywords), &sock, &max_frame, &trusted,
                                   &authkey, &ssl_context, &frame_timeout, &idle_timeout,
                                   &min_send_rate, &buffer_budget, &response, &remote_error))
    return nullptr;
  if (response && !remote_error) {
    PyErr_SetString(PyExc_TypeError, "Connection() needs remote_error with response");
    return nullptr;
  }
  int trust = PyObject_IsTrue(trusted);
  if (trust < 0) return nullptr;
  Descriptor descriptor;
  if (!classify(sock, &descriptor)) return nullptr;

  allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref self = Ref::steal(alloc(type, 0));
  if (!self) return nullptr;
  auto* c = reinterpret_cast<Connection*>(self.get());
  new (&c->buffer) Buffer(kBufferBase);
  c->sock = Py_NewRef(sock);
  c->onwebs = Py_NewRef(Py_False);
  c->max_frame = Py_NewRef(Py_None);
  c->authkey = Py_NewRef(authkey);
  c->ssl_context = Py_NewRef(ssl_context);
  c->response = Py_XNewRef(response);
  c->remote_error = Py_XNewRef(remote_error);
  c->frame_deadline = c->idle_deadline = kForever;
  c->trusted = trust;
  c->descriptor = descriptor;

  if (!set_limit(c, max_frame) ||
      !number_argument(frame_timeout, "frame_timeout", "seconds", &c->frame_timeout) ||
      !number_argument(idle_timeout, "idle_timeout", "seconds", &c->idle_timeout) ||
      !number_argument(min_send_rate, "min_send_rate", "bytes per second", &c->send_rate) ||
      !bytes_argument(buffer_budget, "buffer_budget", &c->budget) ||
      !read_allowance(&c->allowance))
    return nullptr;

  Ref level = Ref::steal(PyLong_FromLong(IPPROTO_TCP));
  Ref option = Ref::steal(PyLong_FromLong(TCP_NODELAY));
  Ref on = Ref::steal(PyLong_FromLong(1));
  if (!level || !option || !on) return nullptr;
  PyObject* call_args[] = {sock, level.get(), option.get(), on.get()};
  Ref set = Ref::steal(PyObject_VectorcallMethod(
      state.names.setsockopt, call_args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!set) {
    if (!PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_AttributeError))
      return nullptr;
    PyErr_Clear();
  }
  return self.release();
}

int connection_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* c = reinterpret_cast<Connection*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(c->sock);
  Py_VISIT(c->onwebs);
  Py_VISIT(c->authkey);
  Py_VISIT(c->ssl_context);
  Py_VISIT(c->response);
  Py_VISIT(c->remote_error);
  Py_VISIT(c->dict);
  return 0;
}

int connection_clear(PyObject* self) {
  auto* c = reinterpret_cast<Connection*>(self);
  Py_CLEAR(c->sock);
  Py_CLEAR(c->onwebs);
  Py_CLEAR(c->authkey);
  Py_CLEAR(c->ssl_context);
  Py_CLEAR(c->response);
  Py_CLEAR(c->remote_error);
  Py_CLEAR(c->dict);
  return 0;
}

void connection_dealloc(PyObject* self) {
  auto* c = reinterpret_cast<Connection*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (c->weakrefs) PyObject_ClearWeakRefs(self);
  connection_clear(self);
  Py_CLEAR(c->max_frame);
  release(c);
  drop_part(c);
  c->buffer.~Buffer();
  freefunc free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

PyType_Slot connection_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(connection_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(connection_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(connection_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(connection_repr)},
    {Py_tp_doc, const_cast<char*>(connection_doc)},
    {Py_tp_methods, connection_methods},
    {Py_tp_getset, connection_getset},
    {Py_tp_members, connection_members},
    {0, nullptr},
};

PyType_Spec connection_spec = {
    "velqo._wire.Connection",
    sizeof(Connection),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    connection_slots,
};

// ---------------------------------------------------------------------------
// Module functions

const char set_handshake_doc[] =
    "set_handshake(fn, /)\n--\n\n"
    "Run ``fn(connection, sock, server_side)`` once per connection, before\n"
    "its first frame is read or written (``server_side`` is True when that\n"
    "is a recv).  ``fn`` returns None to keep the socket, or a socket object\n"
    "to use from then on (an ``ssl.SSLSocket``); an exception marks the\n"
    "connection closed and propagates.  ``set_handshake(None)`` removes it.\n"
    "Returns the hook that was set before, or None.";

PyObject* set_handshake(PyObject*, PyObject* fn) {
  if (fn != Py_None && !PyCallable_Check(fn)) {
    PyErr_SetString(PyExc_TypeError, "set_handshake() needs a callable or None");
    return nullptr;
  }
  PyObject* previous = state.handshake ? state.handshake : Py_NewRef(Py_None);
  state.handshake = fn == Py_None ? nullptr : Py_NewRef(fn);
  return previous;
}

PyMethodDef module_functions[] = {
    {"set_handshake", set_handshake, METH_O, set_handshake_doc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace conn

bool add_connection(PyObject* module) {
  using namespace conn;
  if (!init_objects() || !add_sink_type()) return false;
  if (!state.connection_type) {
    state.connection_type =
        reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &connection_spec, nullptr));
    if (!state.connection_type) return false;
  }
  if (PyModule_AddType(module, state.connection_type) < 0 ||
      PyModule_AddIntConstant(module, "_BUFSIZE", static_cast<long>(kBufferBase)) < 0)
    return false;
  return PyModule_AddFunctions(module, module_functions) == 0;
}

}  // namespace velqo::wire
