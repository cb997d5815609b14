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

namespace velqo::wire {
namespace {

// Pickle opcodes of protocol 5, as pickle writes them.
constexpr char kProto = '\x80';
constexpr char kFrame = '\x95';
constexpr char kStop = '.';
constexpr char kNone = 'N';
constexpr char kNewTrue = '\x88';
constexpr char kNewFalse = '\x89';
constexpr char kBinInt1 = 'K';
constexpr char kBinInt2 = 'M';
constexpr char kBinInt = 'J';
constexpr char kBinFloat = 'G';
constexpr char kShortBinUnicode = '\x8c';
constexpr char kBinUnicode = 'X';
constexpr char kShortBinBytes = 'C';
constexpr char kBinBytes = 'B';
constexpr char kEmptyTuple = ')';
constexpr char kTuple1 = '\x85';
constexpr char kTuple2 = '\x86';
constexpr char kTuple3 = '\x87';
constexpr char kMark = '(';
constexpr char kTuple = 't';
constexpr char kEmptyList = ']';
constexpr char kAppend = 'a';
constexpr char kAppends = 'e';
constexpr char kEmptyDict = '}';
constexpr char kSetItem = 's';
constexpr char kSetItems = 'u';
constexpr char kMemoize = '\x94';
constexpr char kStackGlobal = '\x93';
constexpr char kReduce = 'R';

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

// The names that a RemoteError is looked up by, interned once.
struct ErrorNames {
  PyObject* protocol = nullptr;        // "velqo.protocol"
  PyObject* RemoteError = nullptr;
  PyObject* _typed = nullptr;          // velqo.protocol._typed: builtin -> its RemoteError
  PyObject* copyreg = nullptr;
  PyObject* dispatch_table = nullptr;
  PyObject* dunder_reduce = nullptr;
  PyObject* dunder_reduce_ex = nullptr;
  PyObject* dunder_module = nullptr;
  PyObject* dunder_qualname = nullptr;
  PyObject* dunder_bases = nullptr;
};

bool intern(PyObject*& slot, const char* text) {
  if (!slot) slot = PyUnicode_InternFromString(text);
  return slot != nullptr;
}

ErrorNames* error_names() {
  static ErrorNames n;
  if (!intern(n.protocol, "velqo.protocol") || !intern(n.RemoteError, "RemoteError") ||
      !intern(n._typed, "_typed") || !intern(n.copyreg, "copyreg") ||
      !intern(n.dispatch_table, "dispatch_table") || !intern(n.dunder_reduce, "__reduce__") ||
      !intern(n.dunder_reduce_ex, "__reduce_ex__") || !intern(n.dunder_module, "__module__") ||
      !intern(n.dunder_qualname, "__qualname__") || !intern(n.dunder_bases, "__bases__"))
    return nullptr;
  return &n;
}

// module.attr is `expected`; false on any error, cleared.
bool attribute_is(PyObject* module, PyObject* attr, PyObject* expected) {
  Ref found = Ref::steal(PyObject_GetAttr(module, attr));
  if (!found) PyErr_Clear();
  return found.get() == expected;
}

// What pickle.dumps makes of a RemoteError `obj`, when RemoteError's
// __reduce__ says it and nothing else has a say: its class is RemoteError
// or the typed class that velqo.protocol made for a builtin, whose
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
    ErrorNames* n = error_names();
    if (!n) return false;
    Ref protocol = Ref::steal(PyImport_GetModule(n->protocol));
    if (!protocol) return false;
    cls = Ref::steal(PyObject_GetAttr(protocol.get(), n->RemoteError));
    if (!cls || !PyType_Check(cls.get())) return false;
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    if (type != cls.get() && !is_typed_class(protocol.get(), type, n)) return false;
    // The class's own reduce: RemoteError's, through object.__reduce_ex__.
    Ref reduce = Ref::steal(PyObject_GetAttr(cls.get(), n->dunder_reduce));
    if (!reduce || !attribute_is(type, n->dunder_reduce, reduce.get())) return false;
    Ref reduce_ex =
        Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), n->dunder_reduce_ex));
    if (!reduce_ex || !attribute_is(type, n->dunder_reduce_ex, reduce_ex.get())) return false;
    if (!no_dispatch_entry(type, n)) return false;
    // pickle saves the class by its module and name, and checks that the
    // module has it under that name.
    module_name = Ref::steal(PyObject_GetAttr(cls.get(), n->dunder_module));
    name = Ref::steal(PyObject_GetAttr(cls.get(), n->dunder_qualname));
    if (!module_name || !name || !PyUnicode_CheckExact(module_name.get()) ||
        !PyUnicode_CheckExact(name.get()) || PyUnicode_FindChar(name.get(), '.', 0, PY_SSIZE_T_MAX, 1) != -1)
      return false;
    Ref home = Ref::steal(PyImport_GetModule(module_name.get()));
    if (!home || !attribute_is(home.get(), name.get(), cls.get())) return false;
    // No reduce of the instance's own.
    Ref dict = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
    if (!dict || !PyDict_CheckExact(dict.get())) return false;
    if (PyDict_GetItemWithError(dict.get(), n->dunder_reduce) ||
        PyDict_GetItemWithError(dict.get(), n->dunder_reduce_ex) || PyErr_Occurred())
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

  // velqo.protocol._typed.get(type.__bases__[0]) is type
  static bool is_typed_class(PyObject* protocol, PyObject* type, ErrorNames* n) {
    Ref typed = Ref::steal(PyObject_GetAttr(protocol, n->_typed));
    if (!typed || !PyDict_CheckExact(typed.get())) return false;
    Ref bases = Ref::steal(PyObject_GetAttr(type, n->dunder_bases));
    if (!bases || !PyTuple_CheckExact(bases.get()) || PyTuple_Size(bases.get()) != 2) return false;
    PyObject* made = PyDict_GetItemWithError(typed.get(), PyTuple_GetItem(bases.get(), 0));
    return made == type;
  }

  // type not in copyreg.dispatch_table
  static bool no_dispatch_entry(PyObject* type, ErrorNames* n) {
    Ref copyreg = Ref::steal(PyImport_GetModule(n->copyreg));
    if (!copyreg) return false;
    Ref table = Ref::steal(PyObject_GetAttr(copyreg.get(), n->dispatch_table));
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
    op(kStop);
    return size_ <= kMaxBody;
  }
  std::size_t size() const { return size_; }

  void put(const char* data, std::size_t n) {
    if (out_) std::memcpy(out_ + size_, data, n);
    size_ += n;
  }
  void op(char code) { put(&code, 1); }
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
    op(kMemoize);
    return true;
  }

  bool save(PyObject* obj, int depth) {
    if (size_ > kMaxBody) return false;
    if (obj == Py_None) {
      op(kNone);
      return true;
    }
    if (obj == Py_True || obj == Py_False) {
      op(obj == Py_True ? kNewTrue : kNewFalse);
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
    op(kStackGlobal);
    if (!memoize(reduce.cls.get())) return false;
    if (!save_tuple(reduce.arguments.get(), depth)) return false;
    op(kReduce);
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
      op(kBinInt1);
      little(bits, 1);
    } else if (bits <= 0xffff) {
      op(kBinInt2);
      little(bits, 2);
    } else {
      op(kBinInt);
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
    op(kBinFloat);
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
    return save_sized(obj, kShortBinUnicode, kBinUnicode, text, length);
  }

  bool save_bytes(PyObject* obj) {
    char* data;
    Py_ssize_t length;
    if (PyBytes_AsStringAndSize(obj, &data, &length) < 0) {
      PyErr_Clear();
      return false;
    }
    return save_sized(obj, kShortBinBytes, kBinBytes, data, length);
  }

  bool save_sized(PyObject* obj, char short_code, char code, const char* data,
                  Py_ssize_t length) {
    auto n = static_cast<std::size_t>(length);
    if (n > kMaxBody) return false;
    if (n <= 0xff) {
      op(short_code);
      little(n, 1);
    } else {
      op(code);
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
      op(kEmptyTuple);
      return true;
    }
    if (n > kMaxItems) return false;
    if (n > 3) op(kMark);
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!save(PyTuple_GetItem(obj, i), depth + 1)) return false;
    static const char sized[] = {kTuple1, kTuple2, kTuple3};
    op(n > 3 ? kTuple : sized[n - 1]);
    return memoize(obj);
  }

  // EMPTY_LIST, memoized, then one item and APPEND, or MARK, the items
  // and APPENDS.
  bool save_list(PyObject* obj, int depth) {
    Py_ssize_t n = PyList_Size(obj);
    if (n > kMaxItems) return false;
    op(kEmptyList);
    if (!memoize(obj)) return false;
    if (n == 0) return true;
    if (n > 1) op(kMark);
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!save(PyList_GetItem(obj, i), depth + 1)) return false;
    op(n > 1 ? kAppends : kAppend);
    return true;
  }

  // EMPTY_DICT, memoized, then one key and value and SETITEM, or MARK, the
  // keys and values in order and SETITEMS.
  bool save_dict(PyObject* obj, int depth) {
    Py_ssize_t n = PyDict_Size(obj);
    if (n > kMaxItems) return false;
    op(kEmptyDict);
    if (!memoize(obj)) return false;
    if (n == 0) return true;
    if (n > 1) op(kMark);
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(obj, &position, &key, &value))
      if (!save(key, depth + 1) || !save(value, depth + 1)) return false;
    op(n > 1 ? kSetItems : kSetItem);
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
  char head[11] = {kProto, 5, kFrame};
  std::size_t head_size = 2;
  if (body >= kFrameMin) {
    for (int i = 0; i < 8; ++i) head[3 + i] = static_cast<char>((body >> (8 * i)) & 0xff);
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
