// Pickles of plain data, written here instead of by pickle.dumps: the same
// bytes, without a pickler object, its memo table and its 4 KiB output
// buffer for each message.
//
// Plain data is what a call and its reply mostly are: None, bools, ints of
// 32 bits, floats, str and bytes, and tuples, lists and dicts of those,
// each of its exact type.  For these pickle takes the same opcodes whatever
// copyreg, a dispatch table or a class says.  The RemoteError of a failed
// call is written as pickle writes what its __reduce__ returns (plain data
// after the class), as long as nothing would make pickle do otherwise.
// Anything else (a larger int, an object met twice, which pickle writes as a
// memo reference, a container that pickle would write in more than one
// batch, a large or deep message) is left to pickle.dumps.
#include "encode.hpp"

#include <cstdint>
#include <cstring>

#include "opcodes.hpp"

namespace velqo::wire {
namespace {

// pickle opens a frame (FRAME and its 8-byte length) for at least this
// many bytes after it.
constexpr std::size_t kFrameMin = 4;
// Bounds of plain data.  pickle cuts frames of 64 KiB and writes lists and
// dicts in batches of 1000 items; below these bounds there is one frame
// and one batch.
constexpr std::size_t kMaxBody = 32 * 1024;
constexpr Py_ssize_t kMaxItems = 999;
constexpr int kMaxNesting = 16;
// Objects that pickle memoizes (str, bytes, containers), at most.
constexpr int kMaxMemo = 64;

// module.attr is `expected`; false on any error, cleared.
bool attribute_is(PyObject* module, PyObject* attr, PyObject* expected) {
  Ref found = Ref::steal(PyObject_GetAttr(module, attr));
  if (!found) PyErr_Clear();
  return found.get() == expected;
}

// What pickle.dumps makes of a RemoteError `obj`, when RemoteError's
// __reduce__ says it and nothing else has a say: its class is RemoteError
// or the subclass made for a builtin (configure()'s remote_errors), whose
// __reduce__ and __reduce_ex__ are the ones RemoteError has, not replaced
// in the instance's dict nor by copyreg; RemoteError is found under its
// name in its module; the reduce gives RemoteError and a tuple of its
// arguments, which the protocol module alone orders.
struct ErrorReduce {
  Ref cls;                // RemoteError, the callable that the reduce names
  Ref module_name, name;  // its __module__ and __qualname__, as pickle saves them
  Ref arguments;          // the tuple that the reduce gives

  // false when `obj` is not such a RemoteError (no exception left set)
  bool read(PyObject* obj) {
    bool ok = read_or_fail(obj);
    if (!ok) PyErr_Clear();
    return ok;
  }

 private:
  bool read_or_fail(PyObject* obj) {
    const State::Names& n = state.names;
    if (!state.RemoteError) return false;
    cls = Ref::borrow(state.RemoteError);
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    if (type != cls.get() && !is_typed_class(type)) return false;
    // The class's own reduce: RemoteError's, through object.__reduce_ex__.
    Ref reduce = Ref::steal(PyObject_GetAttr(cls.get(), n.dunder_reduce));
    if (!reduce || !attribute_is(type, n.dunder_reduce, reduce.get())) return false;
    auto* object_type = reinterpret_cast<PyObject*>(&PyBaseObject_Type);
    Ref reduce_ex = Ref::steal(PyObject_GetAttr(object_type, n.dunder_reduce_ex));
    if (!reduce_ex || !attribute_is(type, n.dunder_reduce_ex, reduce_ex.get())) return false;
    if (!no_dispatch_entry(type)) return false;
    // pickle saves the class by its module and name, and checks that the
    // module has it under that name.
    module_name = Ref::steal(PyObject_GetAttr(cls.get(), n.dunder_module));
    name = Ref::steal(PyObject_GetAttr(cls.get(), n.dunder_qualname));
    if (!module_name || !name || !PyUnicode_CheckExact(module_name.get()) ||
        !PyUnicode_CheckExact(name.get()) ||
        PyUnicode_FindChar(name.get(), '.', 0, PY_SSIZE_T_MAX, 1) != -1)
      return false;
    Ref home = Ref::steal(PyImport_GetModule(module_name.get()));
    if (!home || !attribute_is(home.get(), name.get(), cls.get())) return false;
    // No reduce of the instance's own.
    Ref dict = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
    if (!dict || !PyDict_CheckExact(dict.get())) return false;
    if (PyDict_GetItemWithError(dict.get(), n.dunder_reduce) ||
        PyDict_GetItemWithError(dict.get(), n.dunder_reduce_ex) || PyErr_Occurred())
      return false;
    // (RemoteError, arguments), as pickle would get it.
    Ref reduced = Ref::steal(PyObject_CallFunctionObjArgs(reduce.get(), obj, nullptr));
    if (!reduced || !PyTuple_CheckExact(reduced.get()) || PyTuple_Size(reduced.get()) != 2 ||
        PyTuple_GetItem(reduced.get(), 0) != cls.get())
      return false;
    PyObject* made = PyTuple_GetItem(reduced.get(), 1);
    if (!PyTuple_CheckExact(made)) return false;
    arguments = Ref::borrow(made);
    return true;
  }

  // remote_errors.get(type.__bases__[0]) is type
  static bool is_typed_class(PyObject* type) {
    if (!state.remote_errors) return false;
    Ref bases = Ref::steal(PyObject_GetAttr(type, state.names.dunder_bases));
    if (!bases || !PyTuple_CheckExact(bases.get()) || PyTuple_Size(bases.get()) != 2) return false;
    PyObject* base = PyTuple_GetItem(bases.get(), 0);
    return PyDict_GetItemWithError(state.remote_errors, base) == type;
  }

  // type not in copyreg.dispatch_table
  static bool no_dispatch_entry(PyObject* type) {
    Ref copyreg = Ref::steal(PyImport_GetModule(state.names.copyreg));
    if (!copyreg) return false;
    Ref table = Ref::steal(PyObject_GetAttr(copyreg.get(), state.names.dispatch_table));
    if (!table || !PyDict_CheckExact(table.get())) return false;
    return !PyDict_GetItemWithError(table.get(), type) && !PyErr_Occurred();
  }
};

// Walks a message twice: first counting the bytes of its pickle (and
// finding out whether it is plain data), then writing them.
// RemoteErrors met in a message, in the order met: read while counting and
// written from what was read.
constexpr int kMaxErrors = 4;
struct ErrorsMet {
  ErrorReduce reduces[kMaxErrors];
};

class PlainPickler {
 public:
  PlainPickler(char* out, ErrorsMet& errors) : out_(out), errors_(errors) {}

  // The opcodes of `obj` and STOP; false when it is not plain data.
  bool body(PyObject* obj) {
    if (!save(obj, 0)) return false;
    emit(op::kStop);
    return size_ <= kMaxBody;
  }
  std::size_t size() const { return size_; }

  void put(const char* data, std::size_t n) {
    if (out_) std::memcpy(out_ + size_, data, n);
    size_ += n;
  }
  void emit(unsigned char code) { put(reinterpret_cast<const char*>(&code), 1); }
  // `n` in `bytes` bytes, little-endian.
  void little(std::uint64_t n, int bytes) {
    char text[8];
    for (int i = 0; i < bytes; ++i, n >>= 8) text[i] = static_cast<char>(n & 0xff);
    put(text, static_cast<std::size_t>(bytes));
  }

 private:
  // pickle refers back to an object it memoized once it meets it again;
  // plain data has no such object.
  bool memoize(PyObject* obj) {
    if (memo_count_ == kMaxMemo) return false;
    for (int i = 0; i < memo_count_; ++i)
      if (memo_[i] == obj) return false;
    memo_[memo_count_++] = obj;
    emit(op::kMemoize);
    return true;
  }

  bool save(PyObject* obj, int depth) {
    if (size_ > kMaxBody) return false;
    if (obj == Py_None) {
      emit(op::kNone);
      return true;
    }
    if (obj == Py_True || obj == Py_False) {
      emit(obj == Py_True ? op::kNewTrue : op::kNewFalse);
      return true;
    }
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyLong_Type) return save_int(obj);
    if (type == &PyFloat_Type) return save_float(obj);
    if (type == &PyUnicode_Type) return save_str(obj);
    if (type == &PyBytes_Type) return save_bytes(obj);
    if (depth >= kMaxNesting) return false;
    if (type == &PyTuple_Type) return save_tuple(obj, depth);
    if (type == &PyList_Type) return save_list(obj, depth);
    if (type == &PyDict_Type) return save_dict(obj, depth);
    return save_remote_error(obj, depth);
  }

  // The class by STACK_GLOBAL (its module name and name memoized, then the
  // class), the arguments' tuple, REDUCE, each memoized.
  bool save_remote_error(PyObject* obj, int depth) {
    if (errors_met_ == kMaxErrors) return false;
    ErrorReduce& reduce = errors_.reduces[errors_met_++];
    if (!out_ && !reduce.read(obj)) return false;
    if (!save_str(reduce.module_name.get()) || !save_str(reduce.name.get())) return false;
    emit(op::kStackGlobal);
    if (!memoize(reduce.cls.get())) return false;
    if (!save_tuple(reduce.arguments.get(), depth)) return false;
    emit(op::kReduce);
    return memoize(obj);
  }

  // BININT1 for 0..255, BININT2 for 256..65535, BININT for the rest of the
  // signed 32-bit ints.
  bool save_int(PyObject* obj) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow || value < INT32_MIN || value > INT32_MAX) return false;
    auto bits = static_cast<std::uint32_t>(value);
    if (bits <= 0xff) {
      emit(op::kBinInt1);
      little(bits, 1);
    } else if (bits <= 0xffff) {
      emit(op::kBinInt2);
      little(bits, 2);
    } else {
      emit(op::kBinInt);
      little(bits, 4);
    }
    return true;
  }

  // BINFLOAT and the IEEE 754 double, big-endian.
  bool save_float(PyObject* obj) {
    double value = PyFloat_AsDouble(obj);
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    char text[8];
    for (int i = 7; i >= 0; --i, bits >>= 8) text[i] = static_cast<char>(bits & 0xff);
    emit(op::kBinFloat);
    put(text, sizeof text);
    return true;
  }

  // SHORT_BINUNICODE or BINUNICODE and the UTF-8; a str with a lone
  // surrogate (which pickle writes with surrogatepass) is not plain.
  bool save_str(PyObject* obj) {
    Py_ssize_t length;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &length);
    if (!text) {
      PyErr_Clear();
      return false;
    }
    return save_sized(obj, op::kShortBinUnicode, op::kBinUnicode, text, length);
  }

  bool save_bytes(PyObject* obj) {
    char* data;
    Py_ssize_t length;
    if (PyBytes_AsStringAndSize(obj, &data, &length) < 0) {
      PyErr_Clear();
      return false;
    }
    return save_sized(obj, op::kShortBinBytes, op::kBinBytes, data, length);
  }

  bool save_sized(PyObject* obj, unsigned char short_code, unsigned char code,
                  const char* data, Py_ssize_t length) {
    auto n = static_cast<std::size_t>(length);
    if (n > kMaxBody) return false;
    if (n <= 0xff) {
      emit(short_code);
      little(n, 1);
    } else {
      emit(code);
      little(n, 4);
    }
    put(data, n);
    return memoize(obj);
  }

  // EMPTY_TUPLE (not memoized); the items and TUPLE1, TUPLE2, TUPLE3, or
  // MARK, the items and TUPLE.
  bool save_tuple(PyObject* obj, int depth) {
    Py_ssize_t n = PyTuple_Size(obj);
    if (n == 0) {
      emit(op::kEmptyTuple);
      return true;
    }
    if (n > kMaxItems) return false;
    if (n > 3) emit(op::kMark);
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!save(PyTuple_GetItem(obj, i), depth + 1)) return false;
    static const unsigned char sized[] = {op::kTuple1, op::kTuple2, op::kTuple3};
    emit(n > 3 ? op::kTuple : sized[n - 1]);
    return memoize(obj);
  }

  // EMPTY_LIST, memoized, then one item and APPEND, or MARK, the items
  // and APPENDS.
  bool save_list(PyObject* obj, int depth) {
    Py_ssize_t n = PyList_Size(obj);
    if (n > kMaxItems) return false;
    emit(op::kEmptyList);
    if (!memoize(obj)) return false;
    if (n == 0) return true;
    if (n > 1) emit(op::kMark);
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!save(PyList_GetItem(obj, i), depth + 1)) return false;
    emit(n > 1 ? op::kAppends : op::kAppend);
    return true;
  }

  // EMPTY_DICT, memoized, then one key and value and SETITEM, or MARK, the
  // keys and values in order and SETITEMS.
  bool save_dict(PyObject* obj, int depth) {
    Py_ssize_t n = PyDict_Size(obj);
    if (n > kMaxItems) return false;
    emit(op::kEmptyDict);
    if (!memoize(obj)) return false;
    if (n == 0) return true;
    if (n > 1) emit(op::kMark);
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(obj, &position, &key, &value))
      if (!save(key, depth + 1) || !save(value, depth + 1)) return false;
    emit(n > 1 ? op::kSetItems : op::kSetItem);
    return true;
  }

  char* out_;
  ErrorsMet& errors_;
  int errors_met_ = 0;
  std::size_t size_ = 0;
  PyObject* memo_[kMaxMemo];
  int memo_count_ = 0;
};

}  // namespace

Ref pickle_plain(PyObject* msg) {
  ErrorsMet errors;
  PlainPickler counting(nullptr, errors);
  if (!counting.body(msg)) return {};
  std::size_t body = counting.size();
  // PROTO 5, then FRAME and the length of the rest when pickle opens one.
  unsigned char head[11] = {op::kProto, op::kHighestProtocol, op::kFrame};
  std::size_t head_size = 2;
  if (body >= kFrameMin) {
    for (int i = 0; i < 8; ++i) head[3 + i] = static_cast<unsigned char>(body >> (8 * i));
    head_size = 11;
  }
  Ref payload =
      Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(head_size + body)));
  if (!payload) {
    PyErr_Clear();
    return {};
  }
  char* out = PyBytes_AsString(payload.get());
  std::memcpy(out, head, head_size);
  PlainPickler writing(out + head_size, errors);
  writing.body(msg);
  return payload;
}

}  // namespace velqo::wire
