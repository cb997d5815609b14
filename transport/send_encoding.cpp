// What a message is sent as: its pickle (through a Sink when it holds a
// large part, retried on a snapshot when another thread changes it), or,
// for a reply whose result cannot be sent, a reply carrying remote_error.
#include "decode.hpp"
#include "encode.hpp"
#include "connection_object.hpp"

namespace velqo::wire::conn {
namespace {

// Deepest container nesting that the snapshot of a message copies.
constexpr int kSnapshotDepth = 256;

}  // namespace

// type(obj) named as pickle names it: "module.Qualname", bare for builtins.
static Ref type_name(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  Ref qualname = Ref::steal(PyType_GetQualName(type));
  if (!qualname) return {};
  Ref module = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), state.names.dunder_module));
  if (!module) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
    PyErr_Clear();
  }
  if (!module || module.get() == Py_None ||
      (PyUnicode_Check(module.get()) && PyUnicode_Compare(module.get(), state.names.builtins) == 0))
    return qualname;
  if (PyErr_Occurred()) return {};
  return Ref::steal(PyUnicode_FromFormat("%S.%U", module.get(), qualname.get()));
}

// A copy of the containers in `obj`, each copied in one call (which the
// interpreter lock keeps whole while other threads change it); other objects
// are shared.
static Ref snapshot(PyObject* obj, int depth) {
  if (depth > kSnapshotDepth) return Ref::borrow(obj);
  if (PyDict_CheckExact(obj)) {
    //   {k: snapshot(v) for k, v in obj.copy().items()}
    Ref copy = Ref::steal(PyDict_Copy(obj));
    Ref result = Ref::steal(PyDict_New());
    if (!copy || !result) return {};
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(copy.get(), &pos, &key, &value)) {
      Ref item = snapshot(value, depth + 1);
      if (!item || PyDict_SetItem(result.get(), key, item.get()) < 0) return {};
    }
    return result;
  }
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    //   [snapshot(v) for v in obj.copy()], tuple(snapshot(v) for v in obj)
    bool is_list = PyList_CheckExact(obj);
    Ref copy = is_list ? Ref::steal(PyList_GetSlice(obj, 0, PY_SSIZE_T_MAX)) : Ref::borrow(obj);
    if (!copy) return {};
    Py_ssize_t n = is_list ? PyList_Size(copy.get()) : PyTuple_Size(copy.get());
    Ref result = Ref::steal(is_list ? PyList_New(n) : PyTuple_New(n));
    if (!result) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* value = is_list ? PyList_GetItem(copy.get(), i) : PyTuple_GetItem(copy.get(), i);
      Ref item = snapshot(value, depth + 1);
      if (!item) return {};
      int stored = is_list ? PyList_SetItem(result.get(), i, item.release())
                           : PyTuple_SetItem(result.get(), i, item.release());
      if (stored < 0) return {};
    }
    return result;
  }
  //   set(obj.copy()), frozenset(obj)
  if (PyAnySet_CheckExact(obj))
    return Ref::steal(PyFrozenSet_CheckExact(obj) ? PyFrozenSet_New(obj) : PySet_New(obj));
  return Ref::borrow(obj);
}

static bool changed_during_iteration() {
  if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return false;
  PyObject* exc = PyErr_GetRaisedException();
  Ref text = Ref::steal(PyObject_Str(exc));
  bool changed = text && PyUnicode_Contains(text.get(), state.names.changed_size) == 1;
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
  return changed;
}

// Pickle writes a bytes, bytearray or str of at least its frame size (64
// KiB) past its own buffer: to a file directly, else into that buffer, which
// grows to hold it (realloc of fresh memory, a copy) and is copied once more
// when it is cut to size.  A message with a part of kLargePart or more is
// pickled to a Sink; below that size the copy costs less than the pickler
// object and its write calls (measured: 64 KiB is slower through a Sink,
// 128 KiB twice as fast).
constexpr Py_ssize_t kLargePart = 128 * 1024;
// Where has_large_part() looks: how deep, and how many items of a container.
constexpr int kLargePartDepth = 3;
constexpr Py_ssize_t kLargePartItems = 8;

// Whether `obj` is, or holds near its top, a large part: a call's argument
// or a reply's result.
static bool has_large_part(PyObject* obj, int depth) {
  if (PyBytes_CheckExact(obj)) return PyBytes_Size(obj) >= kLargePart;
  if (PyByteArray_CheckExact(obj)) return PyByteArray_Size(obj) >= kLargePart;
  if (PyUnicode_CheckExact(obj)) return PyUnicode_GetLength(obj) >= kLargePart;
  if (depth >= kLargePartDepth) return false;
  bool is_tuple = PyTuple_CheckExact(obj);
  if (is_tuple || PyList_CheckExact(obj)) {
    Py_ssize_t n = is_tuple ? PyTuple_Size(obj) : PyList_Size(obj);
    for (Py_ssize_t i = 0; i < n && i < kLargePartItems; ++i) {
      PyObject* item = is_tuple ? PyTuple_GetItem(obj, i) : PyList_GetItem(obj, i);
      if (has_large_part(item, depth + 1)) return true;
    }
    return false;
  }
  if (PyDict_CheckExact(obj)) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (Py_ssize_t i = 0; i < kLargePartItems && PyDict_Next(obj, &pos, &key, &value); ++i)
      if (has_large_part(value, depth + 1)) return true;
  }
  return false;
}

// The file that a message with a large part is pickled to: it keeps what
// each write() gives it, a bytes object as it is (a large part goes to the
// socket without a copy), anything else copied into one.
struct Sink {
  PyObject_HEAD
  PyObject* pieces;   // list of bytes
  std::size_t size;
};

//   def write(self, data):
//       piece = data if type(data) is bytes else bytes(data)
//       if piece: self.pieces.append(piece); self.size += len(piece)
//       return len(piece)
static PyObject* sink_write(PyObject* self, PyObject* data) {
  auto* sink = reinterpret_cast<Sink*>(self);
  Ref piece = PyBytes_CheckExact(data) ? Ref::borrow(data) : Ref::steal(PyBytes_FromObject(data));
  if (!piece) return nullptr;
  Py_ssize_t n = PyBytes_Size(piece.get());
  if (n > 0 && PyList_Append(sink->pieces, piece.get()) < 0) return nullptr;
  sink->size += static_cast<std::size_t>(n);
  return PyLong_FromSsize_t(n);
}

static void sink_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<Sink*>(self)->pieces);
  freefunc free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

PyMethodDef sink_methods[] = {
    {"write", sink_write, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot sink_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(sink_dealloc)},
    {Py_tp_methods, sink_methods},
    {0, nullptr},
};

PyType_Spec sink_spec = {
    "velqo._wire.Sink",
    sizeof(Sink),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    sink_slots,
};

static Ref new_sink() {
  PyTypeObject* type = state.sink_type;
  allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref sink = Ref::steal(alloc(type, 0));
  if (!sink) return {};
  auto* s = reinterpret_cast<Sink*>(sink.get());
  s->size = 0;
  s->pieces = PyList_New(0);
  if (!s->pieces) return {};
  return sink;
}

// The same bytes as pickle.dumps(msg, 5) either way: the frames that pickle
// cuts do not depend on where it writes them.
//   if not large: return pickle_plain(msg) or pickle.dumps(msg, 5)
//   sink = Sink(); pickle.Pickler(sink, 5).dump(msg); return sink.pieces
static Encoded pickle_message(PyObject* msg, bool large) {
  Encoded encoded;
  if (!large) {
    encoded.whole = pickle_plain(msg);
    PyObject* args[] = {msg, state.pickle_protocol};
    if (!encoded.whole)
      encoded.whole = Ref::steal(PyObject_Vectorcall(state.pickle_dumps, args, 2, nullptr));
    if (encoded.whole) encoded.size = static_cast<std::size_t>(PyBytes_Size(encoded.whole.get()));
    return encoded;
  }
  Ref sink = new_sink();
  if (!sink) return encoded;
  PyObject* args[] = {sink.get(), state.pickle_protocol};
  Ref pickler = Ref::steal(PyObject_Vectorcall(state.Pickler, args, 2, nullptr));
  if (!pickler || !call_method1(pickler.get(), state.names.dump, msg)) return encoded;
  auto* s = reinterpret_cast<Sink*>(sink.get());
  encoded.pieces = Ref::borrow(s->pieces);
  encoded.size = s->size;
  return encoded;
}

// The pickle of `msg`, retried when another thread changed one of its dicts
// or sets while it was pickled (the server's statistics, for one):
//   for _ in range(3):
//       try: return pickle.dumps(msg, 5)
//       except RuntimeError as e: if "changed size during iteration" not in str(e): raise
//   return pickle.dumps(snapshot(msg), 5)
static Encoded encode(PyObject* msg) {
  bool large = has_large_part(msg, 0);
  for (int attempt = 0; attempt < 3; ++attempt) {
    Encoded encoded = pickle_message(msg, large);
    if (encoded || !changed_during_iteration()) return encoded;
    PyErr_Clear();
  }
  Ref copy = snapshot(msg, 0);
  if (!copy) return {};
  return pickle_message(copy.get(), large);
}

//   type(msg) is tuple and len(msg) == 3 and msg[0] == response, False on any error
static bool is_reply(const Connection* c, PyObject* msg) {
  if (!c->response || !PyTuple_CheckExact(msg) || PyTuple_Size(msg) != 3) return false;
  int equal = PyObject_RichCompareBool(PyTuple_GetItem(msg, 0), c->response, Py_EQ);
  if (equal < 0) PyErr_Clear();
  return equal == 1;
}

// The pickle of (msg[0], msg[1], remote_error(text)).
static Encoded encode_error_reply(const Connection* c, PyObject* msg, PyObject* text) {
  if (!text) return {};
  Ref error = call1(c->remote_error, text);
  if (!error) return {};
  Ref reply = Ref::steal(PyTuple_Pack(3, PyTuple_GetItem(msg, 0), PyTuple_GetItem(msg, 1),
                                      error.get()));
  if (!reply) return {};
  return encode(reply.get());
}

// The payload to send for `msg`:
//   try: payload = encode(msg)
//   except Exception as e:
//       if not reply: raise
//       payload = encode(error reply "cannot encode result of type T: E: e")
//   if len(payload) > max_frame:
//       if not reply: raise ValueError("message of N bytes exceeds the limit of M bytes")
//       payload = encode(error reply "cannot send result of type T: N bytes exceeds ...")
Encoded payload_for(Connection* c, PyObject* msg) {
  bool reply = is_reply(c, msg);
  Encoded payload = encode(msg);
  if (!payload) {
    if (!reply || !PyErr_ExceptionMatches(PyExc_Exception)) return {};
    PyObject* exc = PyErr_GetRaisedException();
    Ref caught = Ref::steal(exc);
    Ref result_type = type_name(PyTuple_GetItem(msg, 2));
    Ref error_type = Ref::steal(PyType_GetName(Py_TYPE(exc)));
    if (!result_type || !error_type) return {};
    payload = encode_error_reply(
        c, msg, Ref::steal(PyUnicode_FromFormat("cannot encode result of type %U: %U: %S",
                                             result_type.get(), error_type.get(), exc))
                 .get());
    if (!payload) return {};
  }
  std::size_t length = payload.size;
  if (!exceeds_limit(c, length)) return payload;
  if (!reply) {
    PyErr_Format(PyExc_ValueError, "message of %zu bytes exceeds the limit of %S bytes", length,
                 c->max_frame);
    return {};
  }
  Ref result_type = type_name(PyTuple_GetItem(msg, 2));
  if (!result_type) return {};
  return encode_error_reply(
      c, msg, Ref::steal(PyUnicode_FromFormat(
                          "cannot send result of type %U: %zu bytes exceeds the limit of %S bytes",
                          result_type.get(), length, c->max_frame))
               .get());
}


bool add_sink_type() {
  if (state.sink_type) return true;
  state.sink_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&sink_spec));
  return state.sink_type != nullptr;
}

}  // namespace velqo::wire::conn
