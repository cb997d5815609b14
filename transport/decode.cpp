// The safe pickle decoder: one pass over the opcodes of a payload that
// builds the objects itself.  Nothing outside the allowed subset is
// constructed, imported or called, and a hostile shape is refused before it
// costs much: deep nesting (counted through the memo too), many dict or set
// keys with one hash value, and a decoded size past the message's allowance
// or the process's budget.  A long decoding lets other threads run now and
// then.
#include "decode.hpp"

#include <algorithm>
#include <cstdarg>

#include "decode_support.hpp"
#include "opcodes.hpp"

namespace velqo::wire {
namespace {

constexpr int kMaxSameHash = 32;  // per dict or set
constexpr size_t kPaceItems = 256;  // items of a long step between two looks at the pacer
constexpr Py_ssize_t kLargeText = 64 * 1024;  // a str or bytes charged before it is made
constexpr ptrdiff_t kLookBytes = 512;  // input between two looks at the charge

// Estimated allocation of each kind of object, in bytes, charged to the
// message as it is built; the decoder's own arrays (stack, memo, marks)
// charge what they allocate.
constexpr Py_ssize_t kIntSize = 32, kFloatSize = 32, kStrSize = 48, kWideStrSize = 64,
                     kBytesSize = 48, kByteArraySize = 64, kTupleSize = 48, kListSize = 64,
                     kDictSize = 64, kSetSize = 224, kObjectSize = 64;
constexpr Py_ssize_t kItemSize = 8, kListItemSize = 9, kDictItemSize = 48,
                     kSetItemSize = 40;

// One object on the decoder's stack.
struct Slot {
  PyObject* obj;   // owned
  uint32_t memo;   // 1 + the memo index it was stored at or fetched from; 0: none
  uint16_t depth;  // how deeply it nests containers (0 for a scalar)
};

struct MemoEntry {
  PyObject* obj;  // owned
  uint16_t depth;
  bool fetched;   // a GET has copied it since it was stored
};

// What a refused opcode is called in messages; null for one not refused.
const char* refused_opcode(unsigned char code) {
  switch (code) {
    case op::kPersId: case op::kBinPersId: case op::kExt1: case op::kExt2: case op::kExt4:
    case op::kNextBuffer: case op::kReadOnlyBuffer:
      return op::name(code);
    default: return nullptr;
  }
}

bool unpickling_error(const char* text) {
  PyErr_SetString(state.UnpicklingError, text);
  return false;
}

// Keys whose hash values cannot be chosen to collide: randomized (str,
// bytes), or an int that is its own hash (distinct below 2**61).
bool needs_no_count(PyObject* key) {
  if (PyUnicode_CheckExact(key) || PyBytes_CheckExact(key) || key == Py_None ||
      PyBool_Check(key))
    return true;
  if (!PyLong_CheckExact(key)) return false;
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(key, &overflow);
  constexpr long long kBound = 1LL << 61;
  return !overflow && v > -kBound && v < kBound;
}

// How much a call may copy of an argument of a class whose argument types
// are registered (bytearray(b), Decimal(s)).
Py_ssize_t copied_size(PyObject* arg) {
  if (PyBytes_CheckExact(arg)) return PyBytes_Size(arg);
  if (PyUnicode_CheckExact(arg)) return PyUnicode_GetLength(arg) * 4;
  if (PyByteArray_CheckExact(arg)) return PyByteArray_Size(arg);
  return 0;
}

// What BUILD copies into the object: an entry for each item of a dict
// state, or of both dicts of a (state, slot state) pair, a reference for
// each item of another sequence.
Py_ssize_t state_cost(PyObject* state, bool nested = false) {
  if (PyDict_Check(state)) return kDictItemSize * PyDict_Size(state);
  if (nested || !(PyTuple_Check(state) || PyList_Check(state))) return 0;
  Py_ssize_t n = PySequence_Size(state), cost = kItemSize * n;
  for (Py_ssize_t i = 0; i < n && n == 2; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(state, i));  // within range: cannot fail
    if (item) cost += state_cost(item.get(), true);
  }
  return cost;
}

class Decoder {
 public:
  Decoder(const char* data, Py_ssize_t size, const Part* part, const Allowance& allowance,
          long long budget) noexcept
      : begin_(reinterpret_cast<const unsigned char*>(data)),
        p_(begin_),
        end_(begin_ + size),
        part_at_(part ? begin_ + part->at : nullptr),
        part_(part ? part->bytes : nullptr),
        part_size_(part ? PyBytes_Size(part->bytes) : 0),
        size_(size + part_size_),
        charge_(size_, allowance, budget),
        stack_(&charge_),
        marks_(&charge_),
        memo_(&charge_),
        built_(&charge_),
        counts_(&charge_) {}
  ~Decoder();

  // The decoded object (new reference), or nullptr with an exception set.
  PyObject* run();

 private:
  // --- errors
  bool fail(const char* format, ...);
  bool underflow() {
    return fail("malformed pickle: stack underflow or bad argument near offset %zd", offset());
  }
  bool truncated(uint64_t missing) {
    return fail("truncated data: opcode at offset %zd needs %llu more bytes than the message holds",
                offset(), static_cast<unsigned long long>(missing));
  }
  // Offsets and sizes count the part received aside as if it were in place.
  Py_ssize_t offset() const { return op_ - begin_ + (part_used_ ? part_size_ : 0); }
  uint64_t left() const {
    return uint64_t(end_ - p_) + (part_at_ && !part_used_ ? uint64_t(part_size_) : 0);
  }

  // --- reading arguments
  bool fixed(int width, uint64_t* value);
  bool sized(int width, const char** s, Py_ssize_t* n);
  bool line(const char** s, Py_ssize_t* n);
  bool line_index(uint64_t* index);

  // --- the stack
  size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }
  bool have(size_t k) { return stack_.size() - fence() >= k || underflow(); }
  bool push(PyObject* obj, int depth, Py_ssize_t charge);
  bool push_items_as(PyObject* (*make)(Py_ssize_t), size_t from, Py_ssize_t charge);
  void drop_from(size_t from);
  Ref take_top();
  int max_depth_from(size_t from);
  bool pop_mark(size_t* mark);
  bool deepened(Slot& s, int depth);

  // --- opcodes
  bool scalar_line(unsigned char code);
  bool long_binary(int width);
  bool text(unsigned char code);
  bool tuple_of(size_t k);
  bool collect(unsigned char code);
  bool append_from(size_t from);
  bool setitems_from(size_t from);
  bool additems_from(size_t from);
  bool global_from_lines();
  bool stack_global();
  bool reduce();
  bool newobj(bool with_kwargs);
  bool build();
  bool put(uint64_t index);
  bool get(uint64_t index);
  bool stop(PyObject** result);

  // --- helpers of the opcodes
  bool count_key(uintptr_t owner, PyObject* key);
  bool set_item(PyObject* target, PyObject* key, PyObject* value);
  PyObject* resolve(PyObject* module, PyObject* name);
  PyObject* instantiate(PyObject* cls, PyObject* args);
  PyObject* build_set(PyObject* items, bool frozen);
  PyObject* skipped_call(PyObject* callable);
  bool admit_call(PyObject* cls, PyObject* args, PyObject* kwargs);
  bool push_built(PyObject* obj, int depth);
  bool check_shared_depth(PyObject* root);
  PyObject* argument_types() {
    if (!argument_types_) argument_types_ = Ref::borrow(state.argument_types);
    return argument_types_.get();
  }
  void raise_refused(PyObject* message);

  // Counts the items that a long step has done so far; lets other threads
  // run when it is time.
  void pace(size_t done) {
    if (done % kPaceItems == 0) spent(kPaceItems);
  }
  // Counts `items` about to be done (at most kPaceItems); likewise.
  void spent(size_t items) {
    if (pacer_.due(long(items))) pacer_.let_others_run();
  }
  // step(i) for i in [from, to) by `stride`, the items counted for the
  // pacer a chunk at a time; false at the first step that fails.
  template <typename Step>
  bool each(size_t from, size_t to, size_t stride, Step step) {
    for (size_t i = from; i < to;) {
      size_t chunk = std::min(to, i + stride * kPaceItems);
      spent((chunk - i) / stride);
      for (; i < chunk; i += stride)
        if (!step(i)) return false;
    }
    return true;
  }
  // Looks at what the message has cost, and at the clock, between opcodes.
  bool look();

  const unsigned char* const begin_;
  const unsigned char* p_;
  const unsigned char* const end_;
  // A BINBYTES payload received straight into its bytes object: its data
  // would begin at part_at_, where the rest of the message follows instead.
  const unsigned char* const part_at_;
  PyObject* const part_;               // borrowed
  const Py_ssize_t part_size_;
  bool part_used_ = false;
  const Py_ssize_t size_;              // of the whole message, the part included
  const unsigned char* op_ = nullptr;  // the opcode being decoded
  // Declared before what it charges, so that the budget goes back only once
  // all of that has been freed.
  Charge charge_;
  Pacer pacer_;
  // The main loop looks at the charge and the clock each time it has read so
  // many bytes more, and at the end: what opcodes add in between is at most
  // a few hundred bytes each (what may be more is charged before it is
  // made).  Steps that do much for one byte (a long APPENDS) count their
  // items for the pacer themselves.
  const unsigned char* look_at_ = end_ - begin_ > kLookBytes ? begin_ + kLookBytes : end_;
  // Some container was changed after a copy of it was taken (a memo GET or a
  // DUP) or stored under two indexes: the depths on the stack may be stale,
  // so the result is measured again at the end.
  bool recheck_depth_ = false;
  uintptr_t next_frozen_ = 1;          // odd owner ids for frozensets in the making
  ChargedArray<Slot, 64> stack_;
  ChargedArray<size_t, 16> marks_;
  ChargedArray<MemoEntry, 32> memo_;
  ChargedArray<PyObject*, 8> built_;   // owned: objects that calls returned
  HashCounts counts_;
  // The first global the allowlist refused: its ProtocolError and stand-in.
  Ref refusal_;
  Ref placeholder_;
  // The registered argument types as the first call found them, kept: an
  // isinstance() check may run Python code, which may register others.
  Ref argument_types_;
};

// What is left is let go of as it was built: with pauses.
Decoder::~Decoder() {
  each(0, stack_.size(), 1, [this](size_t i) {
    Py_DECREF(stack_[i].obj);
    return true;
  });
  each(0, memo_.size(), 1, [this](size_t i) {
    Py_DECREF(memo_[i].obj);
    return true;
  });
  for (size_t i = 0; i < built_.size(); ++i) Py_DECREF(built_[i]);
}

bool Decoder::fail(const char* format, ...) {
  va_list va;
  va_start(va, format);
  protocol_error_v(format, va);
  va_end(va);
  return false;
}

// --- reading arguments

bool Decoder::fixed(int width, uint64_t* value) {
  if (end_ - p_ < width) return truncated(width - (end_ - p_));
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t(p_[i]) << (8 * i);
  p_ += width;
  *value = v;
  return true;
}

// A length of `width` bytes (little-endian, unsigned) and that many bytes.
bool Decoder::sized(int width, const char** s, Py_ssize_t* n) {
  uint64_t length = 0;
  if (!fixed(width, &length)) return false;
  uint64_t left = uint64_t(end_ - p_);
  if (length > left) return truncated(length - left);
  *s = reinterpret_cast<const char*>(p_);
  *n = Py_ssize_t(length);
  p_ += length;
  return true;
}

// The bytes up to the next newline, which is consumed too.
bool Decoder::line(const char** s, Py_ssize_t* n) {
  const void* newline = std::memchr(p_, '\n', size_t(end_ - p_));
  if (!newline) return fail("truncated data in a text opcode");
  auto* stop = static_cast<const unsigned char*>(newline);
  *s = reinterpret_cast<const char*>(p_);
  *n = stop - p_;
  p_ = stop + 1;
  return true;
}

// The decimal memo index of PUT and GET.
bool Decoder::line_index(uint64_t* index) {
  const char* s = nullptr;
  Py_ssize_t n = 0;
  if (!line(&s, &n)) return false;
  uint64_t v = 0;
  if (n == 0 || n > 12) return underflow();
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return underflow();
    v = v * 10 + uint64_t(s[i] - '0');
  }
  *index = v;
  return true;
}

// --- the stack

// Pushes a new reference (nullptr: a failed call, passed on).
bool Decoder::push(PyObject* obj, int depth, Py_ssize_t charge) {
  if (!obj) return false;
  if (!stack_.push({obj, 0, uint16_t(depth)})) {
    Py_DECREF(obj);
    return false;
  }
  charge_.add(charge);
  return true;
}

// Moves stack_[from:] into a new tuple or list made by `make` and pushes it.
bool Decoder::push_items_as(PyObject* (*make)(Py_ssize_t), size_t from, Py_ssize_t charge) {
  Py_ssize_t k = Py_ssize_t(stack_.size() - from);
  int depth = max_depth_from(from) + 1;
  if (!charge_.reserve(charge + kItemSize * k)) return false;
  PyObject* seq = make(k);
  if (!seq) return false;
  bool tuple = PyTuple_Check(seq);
  each(0, size_t(k), 1, [&](size_t i) {
    PyObject* item = stack_[from + i].obj;
    if (tuple)
      PyTuple_SetItem(seq, Py_ssize_t(i), item);
    else
      PyList_SetItem(seq, Py_ssize_t(i), item);
    return true;
  });
  stack_.shrink(from);
  return push(seq, depth, 0) && (depth <= kMaxDepth || fail(
      "message nests deeper than %d levels", kMaxDepth));
}

void Decoder::drop_from(size_t from) {
  each(from, stack_.size(), 1, [this](size_t i) {
    Py_DECREF(stack_[i].obj);
    return true;
  });
  stack_.shrink(from);
}

Ref Decoder::take_top() {
  PyObject* obj = stack_.back().obj;
  stack_.shrink(stack_.size() - 1);
  return Ref::steal(obj);
}

int Decoder::max_depth_from(size_t from) {
  int depth = 0;
  for (size_t i = from; i < stack_.size(); ++i)
    if (stack_[i].depth > depth) depth = stack_[i].depth;
  return depth;
}

bool Decoder::pop_mark(size_t* mark) {
  if (marks_.empty()) return underflow();
  *mark = marks_.back();
  marks_.shrink(marks_.size() - 1);
  return true;
}

// The object in `s` gained contents `depth` levels deep.  Copies taken of it
// before (memo GETs) now understate its depth: note that for the final check.
bool Decoder::deepened(Slot& s, int depth) {
  if (depth <= s.depth) return true;
  if (depth > kMaxDepth) return fail("message nests deeper than %d levels", kMaxDepth);
  s.depth = uint16_t(depth);
  if (!s.memo) return true;
  MemoEntry& e = memo_[s.memo - 1];
  if (e.obj != s.obj) {
    recheck_depth_ = true;
  } else if (depth > e.depth) {
    e.depth = uint16_t(depth);
    if (e.fetched) recheck_depth_ = true;
  }
  return true;
}

// --- the main loop

bool Decoder::look() {
  look_at_ = end_ - p_ > kLookBytes ? p_ + kLookBytes : end_;
  if (!charge_.fits()) return false;
  if (pacer_.due(kLookBytes)) pacer_.let_others_run();
  return true;
}

PyObject* Decoder::run() {
  for (;;) {
    if (p_ >= look_at_ && !look()) return nullptr;
    if (p_ >= end_) {
      fail("truncated data: pickle has no STOP");
      return nullptr;
    }
    // Only the opcode that the part belongs to may reach its place.
    if (part_at_ && !part_used_ && p_ >= part_at_) {
      fail("message read past its part received aside");
      return nullptr;
    }
    op_ = p_;
    unsigned char code = *p_++;
    uint64_t v = 0;
    bool ok;
    switch (code) {
      // Scalars.
      case op::kNone: ok = push(Py_NewRef(Py_None), 0, 0); break;
      case op::kNewTrue: ok = push(Py_NewRef(Py_True), 0, 0); break;
      case op::kNewFalse: ok = push(Py_NewRef(Py_False), 0, 0); break;
      case op::kBinInt1: ok = fixed(1, &v) && push(PyLong_FromLong(long(v)), 0, 0); break;
      case op::kBinInt2:
        ok = fixed(2, &v) && push(PyLong_FromLong(long(v)), 0, v > 256 ? kIntSize : 0);
        break;
      case op::kBinInt:
        ok = fixed(4, &v) && push(PyLong_FromLong(long(int32_t(uint32_t(v)))), 0, kIntSize);
        break;
      case op::kBinFloat: {
        ok = fixed(8, &v);
        if (!ok) break;
        // BINFLOAT is big-endian; fixed() read it little-endian.
        v = __builtin_bswap64(v);
        double d;
        std::memcpy(&d, &v, sizeof d);
        ok = push(PyFloat_FromDouble(d), 0, kFloatSize);
        break;
      }
      case op::kLong1: ok = long_binary(1); break;
      case op::kLong4: ok = long_binary(4); break;
      case op::kInt: case op::kLong: case op::kFloat: ok = scalar_line(code); break;
      case op::kString: case op::kBinString: case op::kShortBinString: case op::kUnicode:
      case op::kBinUnicode: case op::kShortBinUnicode: case op::kBinUnicode8:
      case op::kBinBytes: case op::kShortBinBytes: case op::kBinBytes8: case op::kByteArray8:
        ok = text(code);
        break;

      // Containers.
      case op::kEmptyTuple: ok = push(PyTuple_New(0), 1, 0); break;
      case op::kEmptyList: ok = push(PyList_New(0), 1, kListSize); break;
      case op::kEmptyDict: ok = push(PyDict_New(), 1, kDictSize); break;
      case op::kEmptySet: ok = push(PySet_New(nullptr), 1, kSetSize); break;
      case op::kTuple1: ok = have(1) && tuple_of(1); break;
      case op::kTuple2: ok = have(2) && tuple_of(2); break;
      case op::kTuple3: ok = have(3) && tuple_of(3); break;
      case op::kMark: ok = marks_.push(stack_.size()); break;
      case op::kTuple: case op::kList: case op::kDict: case op::kFrozenSet: case op::kObj:
      case op::kInst:
        ok = collect(code);
        break;
      case op::kAppend: ok = have(2) && append_from(stack_.size() - 1); break;
      case op::kSetItem: ok = have(3) && setitems_from(stack_.size() - 2); break;
      case op::kAppends: case op::kSetItems: case op::kAddItems: {
        size_t mark = 0;
        ok = pop_mark(&mark) && (mark > fence() || underflow()) &&
             (code == op::kAppends    ? append_from(mark)
              : code == op::kSetItems ? setitems_from(mark)
                                      : additems_from(mark));
        break;
      }

      // Stack handling.
      case op::kPop:
        if (!marks_.empty() && marks_.back() == stack_.size()) {
          marks_.shrink(marks_.size() - 1);
          ok = true;
        } else {
          ok = have(1);
          if (ok) take_top();
        }
        break;
      case op::kPopMark: {
        size_t mark = 0;
        ok = pop_mark(&mark);
        if (ok) drop_from(mark);
        break;
      }
      case op::kDup:
        ok = have(1);
        if (ok) {
          Slot copy = stack_.back();
          Py_INCREF(copy.obj);
          ok = stack_.push(copy);
          if (!ok) Py_DECREF(copy.obj);
          recheck_depth_ = true;
        }
        break;

      // Objects.
      case op::kGlobal: ok = global_from_lines(); break;
      case op::kStackGlobal: ok = have(2) && stack_global(); break;
      case op::kReduce: ok = have(2) && reduce(); break;
      case op::kNewObj: ok = have(2) && newobj(false); break;
      case op::kNewObjEx: ok = have(3) && newobj(true); break;
      case op::kBuild: ok = have(2) && build(); break;

      // Memo.
      case op::kPut: ok = line_index(&v) && put(v); break;
      case op::kBinPut: ok = fixed(1, &v) && put(v); break;
      case op::kLongBinPut: ok = fixed(4, &v) && put(v); break;
      case op::kMemoize: ok = put(memo_.size()); break;
      case op::kGet: ok = line_index(&v) && get(v); break;
      case op::kBinGet: ok = fixed(1, &v) && get(v); break;
      case op::kLongBinGet: ok = fixed(4, &v) && get(v); break;

      // Framing.
      case op::kProto:
        ok = fixed(1, &v) &&
             (v <= op::kHighestProtocol || fail("unsupported pickle protocol %d", int(v)));
        break;
      case op::kFrame:
        ok = fixed(8, &v) && (v <= left() ||
                              fail("truncated data: frame runs past the end of the message"));
        break;
      case op::kStop: {
        PyObject* result = nullptr;
        return stop(&result) ? result : nullptr;
      }

      default:
        if (const char* name = refused_opcode(code))
          ok = fail("refused opcode %s", name);
        else
          ok = fail("invalid opcode 0x%02x at offset %zd", int(code), offset());
    }
    if (!ok) return nullptr;
  }
}

// --- scalars and strings

// Whether an INT line is a bool as pickle reads it: a line of two
// characters that strtol reads whole as 0 or 1 ("00", "01", also " 1",
// "+0", "-0").
bool two_character_bool(const char* s, Py_ssize_t n) {
  if (n != 2 || (s[1] != '0' && s[1] != '1')) return false;
  switch (s[0]) {
    case '0': case '+': case ' ': case '\t': case '\v': case '\f': case '\r': return true;
    case '-': return s[1] == '0';
    default: return false;
  }
}

// INT, LONG and FLOAT: a number written out in a line.
bool Decoder::scalar_line(unsigned char code) {
  const char* s = nullptr;
  Py_ssize_t n = 0;
  if (!line(&s, &n)) return false;
  if (code == op::kInt && two_character_bool(s, n))
    return push(Py_NewRef(s[1] == '1' ? Py_True : Py_False), 0, 0);
  if (code == op::kLong && n > 0 && s[n - 1] == 'L') --n;
  // The C functions want a terminated string: copy the line into a bytes.
  Ref copy = Ref::steal(PyBytes_FromStringAndSize(s, n));
  if (!copy) return false;
  char* text = PyBytes_AsString(copy.get());
  char* end = nullptr;
  if (code == op::kFloat) {
    double d = PyOS_string_to_double(text, &end, PyExc_OverflowError);
    if (d == -1.0 && PyErr_Occurred()) return false;
    if (end != text + n) {
      PyErr_SetString(PyExc_ValueError, "could not convert string to float");
      return false;
    }
    return push(PyFloat_FromDouble(d), 0, kFloatSize);
  }
  PyObject* value = PyLong_FromString(text, &end, 0);
  if (value && end != text + n) {
    Py_DECREF(value);
    PyErr_SetString(PyExc_ValueError, "could not convert string to int");
    return false;
  }
  return push(value, 0, kIntSize + n / 2);
}

bool Decoder::long_binary(int width) {
  const char* s = nullptr;
  Py_ssize_t n = 0;
  if (!sized(width, &s, &n)) return false;
  if (n <= 8) {
    uint64_t v = 0;
    for (Py_ssize_t i = 0; i < n; ++i) v |= uint64_t(static_cast<unsigned char>(s[i])) << (8 * i);
    bool negative = n > 0 && (static_cast<unsigned char>(s[n - 1]) & 0x80);
    if (negative && n < 8) v |= ~uint64_t(0) << (8 * n);
    return push(PyLong_FromLongLong(static_cast<long long>(v)), 0, kIntSize);
  }
  // int.from_bytes(s, "little", signed=True)
  Ref bytes = Ref::steal(PyBytes_FromStringAndSize(s, n));
  if (!bytes) return false;
  PyObject* args[] = {bytes.get(), state.names.little, Py_True};
  return push(PyObject_Vectorcall(state.int_from_bytes, args, 2, state.kwnames_signed), 0,
              kIntSize + n);
}

bool Decoder::text(unsigned char code) {
  // BINBYTES or BINBYTES8 of the part received aside: its data is not here.
  int width = code == op::kBinBytes ? 4 : code == op::kBinBytes8 ? 8 : 0;
  if (width && part_at_ && !part_used_ && part_at_ - p_ == width) {
    uint64_t length = 0;
    if (!fixed(width, &length)) return false;
    if (length != uint64_t(part_size_)) return fail("message read past its part received aside");
    part_used_ = true;
    return push(Py_NewRef(part_), 0, kBytesSize + part_size_);
  }
  const char* s = nullptr;
  Py_ssize_t n = 0;
  bool ok;
  switch (code) {
    case op::kString: case op::kUnicode: ok = line(&s, &n); break;
    case op::kShortBinString: case op::kShortBinBytes: case op::kShortBinUnicode:
      ok = sized(1, &s, &n);
      break;
    case op::kBinString: case op::kBinUnicode: case op::kBinBytes: ok = sized(4, &s, &n); break;
    default: ok = sized(8, &s, &n); break;  // BINUNICODE8, BINBYTES8, BYTEARRAY8
  }
  // A large one is charged the least it takes before it is made (a str may
  // take more), the rest once it is.
  Py_ssize_t early = n >= kLargeText ? kStrSize + n : 0;
  if (!ok || (early && !charge_.reserve(early))) return false;
  switch (code) {
    case op::kBinBytes: case op::kShortBinBytes: case op::kBinBytes8:
      return push(PyBytes_FromStringAndSize(s, n), 0, kBytesSize + n - early);
    case op::kByteArray8:
      return push(PyByteArray_FromStringAndSize(s, n), 0, kByteArraySize + n - early);
    case op::kBinString: case op::kShortBinString:
      return push(PyUnicode_DecodeASCII(s, n, "strict"), 0, kStrSize + n - early);
    case op::kString: {
      // A Python 2 str literal: quoted, with backslash escapes, ASCII.
      if (n < 2 || s[0] != s[n - 1] || (s[0] != '\'' && s[0] != '"'))
        return unpickling_error("the STRING opcode argument must be quoted");
      Ref bytes = Ref::steal(PyBytes_DecodeEscape(s + 1, n - 2, nullptr, 0, nullptr));
      if (!bytes) return false;
      return push(PyUnicode_DecodeASCII(PyBytes_AsString(bytes.get()), PyBytes_Size(bytes.get()),
                                        "strict"),
                  0, kStrSize + n - early);
    }
    default: break;
  }
  PyObject* str = code == op::kUnicode ? PyUnicode_DecodeRawUnicodeEscape(s, n, nullptr)
                              : PyUnicode_DecodeUTF8(s, n, "surrogatepass");
  if (!str) return false;
  // One byte a character is ASCII; anything else takes up to four.
  Py_ssize_t chars = PyUnicode_GetLength(str);
  Py_ssize_t charge = chars == n ? kStrSize + n : kWideStrSize + 4 * chars;
  return push(str, 0, charge - early);
}

// --- containers

bool Decoder::tuple_of(size_t k) {
  return push_items_as(PyTuple_New, stack_.size() - k, kTupleSize);
}

// TUPLE, LIST, DICT, FROZENSET, OBJ and INST: the objects above the mark.
bool Decoder::collect(unsigned char code) {
  Ref cls;
  if (code == op::kInst && !global_from_lines()) return false;
  if (code == op::kInst) cls = take_top();
  size_t mark = 0;
  if (!pop_mark(&mark)) return false;
  if (code == op::kTuple) return push_items_as(PyTuple_New, mark, kTupleSize);
  if (code == op::kList) return push_items_as(PyList_New, mark, kListSize);

  int depth = max_depth_from(mark) + 1;
  if (depth > kMaxDepth) return fail("message nests deeper than %d levels", kMaxDepth);
  size_t k = stack_.size() - mark;
  Ref made;
  if (code == op::kDict) {
    if (k % 2) return unpickling_error("odd number of items for DICT");
    if (!charge_.reserve(kDictSize + kDictItemSize * Py_ssize_t(k / 2))) return false;
    made = Ref::steal(PyDict_New());
    if (!made) return false;
    PyObject* dict = made.get();
    if (!each(mark, stack_.size(), 2, [&](size_t i) {
          return count_key(reinterpret_cast<uintptr_t>(dict), stack_[i].obj) &&
                 PyDict_SetItem(dict, stack_[i].obj, stack_[i + 1].obj) == 0;
        }))
      return false;
  } else if (code == op::kFrozenSet) {
    Ref items = Ref::steal(PyTuple_New(Py_ssize_t(k)));
    if (!items) return false;
    for (size_t i = 0; i < k; ++i)
      PyTuple_SetItem(items.get(), Py_ssize_t(i), Py_NewRef(stack_[mark + i].obj));
    made = Ref::steal(build_set(items.get(), true));
    if (!made) return false;
  } else {
    // OBJ: the class is the first object after the mark; INST: read above.
    if (code == op::kObj) {
      if (k == 0) return underflow();
      cls = Ref::borrow(stack_[mark].obj);
    }
    size_t first = code == op::kObj ? mark + 1 : mark;
    Ref args = Ref::steal(PyTuple_New(Py_ssize_t(stack_.size() - first)));
    if (!args) return false;
    for (size_t i = first; i < stack_.size(); ++i)
      PyTuple_SetItem(args.get(), Py_ssize_t(i - first), Py_NewRef(stack_[i].obj));
    drop_from(mark);
    if (placeholder_ || is_refused(cls.get()))
      return push(skipped_call(cls.get()), depth, kObjectSize);
    return admit_call(cls.get(), args.get(), nullptr) &&
           push_built(instantiate(cls.get(), args.get()), depth);
  }
  drop_from(mark);
  return push(made.release(), depth, 0);
}

// APPEND and APPENDS: stack_[from:] go into the object below them.
bool Decoder::append_from(size_t from) {
  PyObject* target = stack_[from - 1].obj;
  int depth = max_depth_from(from) + 1;
  if (PyList_CheckExact(target)) {
    if (!charge_.reserve(kListItemSize * Py_ssize_t(stack_.size() - from)) ||
        !each(from, stack_.size(), 1,
              [&](size_t i) { return PyList_Append(target, stack_[i].obj) == 0; }))
      return false;
  } else if (!placeholder_) {
    // extend = getattr(target, "extend", None)
    // if extend: extend(items) else: for item in items: target.append(item)
    Ref extend = Ref::steal(PyObject_GetAttr(target, state.names.extend));
    if (!extend && !PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    if (extend) {
      Ref items = Ref::steal(PyList_New(0));
      if (!items) return false;
      for (size_t i = from; i < stack_.size(); ++i)
        if (PyList_Append(items.get(), stack_[i].obj) < 0) return false;
      PyObject* args[] = {items.get()};
      Ref done = Ref::steal(PyObject_Vectorcall(extend.get(), args, 1, nullptr));
      if (!done) return false;
    } else {
      Ref append = Ref::steal(PyObject_GetAttr(target, state.names.append));
      if (!append) return false;
      for (size_t i = from; i < stack_.size(); ++i) {
        PyObject* args[] = {stack_[i].obj};
        Ref done = Ref::steal(PyObject_Vectorcall(append.get(), args, 1, nullptr));
        if (!done) return false;
      }
    }
  }
  drop_from(from);
  return deepened(stack_.back(), depth);
}

// SETITEM and SETITEMS: key and value pairs from stack_[from:].
bool Decoder::setitems_from(size_t from) {
  if ((stack_.size() - from) % 2) return unpickling_error("odd number of items for SETITEMS");
  PyObject* target = stack_[from - 1].obj;
  int depth = max_depth_from(from) + 1;
  if (!charge_.reserve(kDictItemSize * Py_ssize_t((stack_.size() - from) / 2)) ||
      !each(from, stack_.size(), 2,
            [&](size_t i) { return set_item(target, stack_[i].obj, stack_[i + 1].obj); }))
    return false;
  drop_from(from);
  return deepened(stack_.back(), depth);
}

bool Decoder::set_item(PyObject* target, PyObject* key, PyObject* value) {
  bool is_dict = PyDict_CheckExact(target);
  if (!is_dict && placeholder_) return true;  // nothing more runs once a global was refused
  if (!count_key(reinterpret_cast<uintptr_t>(target), key)) return false;
  return (is_dict ? PyDict_SetItem(target, key, value) : PyObject_SetItem(target, key, value)) == 0;
}

// ADDITEMS: stack_[from:] go into the set below them.
bool Decoder::additems_from(size_t from) {
  PyObject* target = stack_[from - 1].obj;
  int depth = max_depth_from(from) + 1;
  if (PySet_Check(target)) {
    if (!charge_.reserve(kSetItemSize * Py_ssize_t(stack_.size() - from)) ||
        !each(from, stack_.size(), 1, [&](size_t i) {
          return count_key(reinterpret_cast<uintptr_t>(target), stack_[i].obj) &&
                 PySet_Add(target, stack_[i].obj) == 0;
        }))
      return false;
  } else if (!placeholder_) {
    // for item in items: target.add(item)
    Ref add = Ref::steal(PyObject_GetAttr(target, state.names.add));
    if (!add) return false;
    for (size_t i = from; i < stack_.size(); ++i) {
      PyObject* args[] = {stack_[i].obj};
      Ref done = Ref::steal(PyObject_Vectorcall(add.get(), args, 1, nullptr));
      if (!done) return false;
    }
  }
  drop_from(from);
  return deepened(stack_.back(), depth);
}

// Counts a key going into `owner`; refuses one hash value too often.
bool Decoder::count_key(uintptr_t owner, PyObject* key) {
  if (needs_no_count(key)) return true;
  Py_hash_t hash = PyObject_Hash(key);
  if (hash == -1) return false;
  uint32_t count = counts_.add(owner, hash);
  if (!count) return false;
  if (count > uint32_t(kMaxSameHash))
    return fail("more than %d keys of one dict or set share a hash value", kMaxSameHash);
  return true;
}

// set(items) or frozenset(items), with the keys counted.
PyObject* Decoder::build_set(PyObject* items, bool frozen) {
  Ref set = Ref::steal(frozen ? PyFrozenSet_New(nullptr) : PySet_New(nullptr));
  if (!set) return nullptr;
  // A frozenset must stay unshared while it is filled: count its keys under
  // a made-up odd owner instead of the object.
  uintptr_t owner = frozen ? (next_frozen_ += 2) : reinterpret_cast<uintptr_t>(set.get());
  Py_ssize_t n = PySequence_Size(items);
  if (n < 0 || !charge_.reserve(kSetSize + kSetItemSize * n)) return nullptr;
  PyObject* made = set.get();
  if (!each(0, size_t(n), 1, [&](size_t i) {
        Ref item = Ref::steal(PySequence_GetItem(items, Py_ssize_t(i)));
        return item && count_key(owner, item.get()) && PySet_Add(made, item.get()) == 0;
      }))
    return nullptr;
  return set.release();
}

// --- globals and calls

// The object for the global module.name: what the allowlist's resolver
// gives, or, once a global has been refused, a stand-in (nothing more is
// imported).
PyObject* Decoder::resolve(PyObject* module, PyObject* name) {
  if (placeholder_) return new_refused(module, name);
  Ref resolver = Ref::borrow(state.resolve_global);
  if (!resolver) {
    PyErr_SetString(PyExc_RuntimeError, "velqo._wire: no global resolver is registered");
    return nullptr;
  }
  PyObject* args[] = {module, name};
  PyObject* found = PyObject_Vectorcall(resolver.get(), args, 2, nullptr);
  if (found || !PyErr_ExceptionMatches(state.ProtocolError)) return found;
  // Refused: decode the rest with a stand-in, then raise RefusedGlobal.
  refusal_ = Ref::steal(PyErr_GetRaisedException());
  placeholder_ = Ref::steal(new_refused(module, name));
  return placeholder_.new_ref();
}

bool Decoder::global_from_lines() {
  const char *module_text = nullptr, *name_text = nullptr;
  Py_ssize_t module_size = 0, name_size = 0;
  if (!line(&module_text, &module_size) || !line(&name_text, &name_size)) return false;
  Ref module = Ref::steal(PyUnicode_DecodeUTF8(module_text, module_size, "strict"));
  Ref name = module ? Ref::steal(PyUnicode_DecodeUTF8(name_text, name_size, "strict")) : Ref();
  return name && push(resolve(module.get(), name.get()), 0, kObjectSize);
}

bool Decoder::stack_global() {
  Ref name = take_top();
  Ref module = take_top();
  if (!PyUnicode_CheckExact(name.get()) || !PyUnicode_CheckExact(module.get()))
    return unpickling_error("STACK_GLOBAL requires str");
  return push(resolve(module.get(), name.get()), 0, kObjectSize);
}

// What a call stands for once a global was refused: nothing is called.
PyObject* Decoder::skipped_call(PyObject* callable) {
  return Py_NewRef(is_refused(callable) ? callable : placeholder_.get());
}

// Refuses a call of an allowlisted class whose arguments are not of the
// types registered for it (the allowlist's own reading of what pickle writes):
//   types = argument_types.get(cls)
//   if types is not None and (kwargs or not all(isinstance(a, types) for a in args)):
//       raise TypeError(f"{cls.__name__}() refused arguments of types " + ", ".join(...))
// and adds to *copied what the call may copy of them.
//
// `table` is the registered dict, which is never changed: another one
// replaces it.
bool check_arguments(PyObject* table, PyObject* cls, PyObject* args, PyObject* kwargs,
                     Py_ssize_t* copied) {
  if (!table) return true;
  PyObject* types = PyDict_GetItemWithError(table, cls);
  if (!types) return !PyErr_Occurred();
  bool refused = kwargs && PyDict_Size(kwargs) > 0;
  Py_ssize_t n = PyTuple_Size(args);
  for (Py_ssize_t i = 0; i < n && !refused; ++i) {
    PyObject* arg = PyTuple_GetItem(args, i);
    int is = PyObject_IsInstance(arg, types);
    if (is < 0) return false;
    refused = !is;
    *copied += copied_size(arg);
  }
  if (!refused) return true;
  Ref names = Ref::steal(PyList_New(0));
  if (!names) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(PyTuple_GetItem(args, i))));
    if (!name || PyList_Append(names.get(), name.get()) < 0) return false;
  }
  Ref separator = Ref::steal(PyUnicode_FromString(", "));
  Ref joined = separator ? Ref::steal(PyUnicode_Join(separator.get(), names.get())) : Ref();
  Ref cls_name = joined ? Ref::steal(PyObject_GetAttr(cls, state.names.dunder_name)) : Ref();
  if (!cls_name) return false;
  PyErr_Format(PyExc_TypeError, "%U() refused arguments of types %U%s", cls_name.get(),
               joined.get(), kwargs && PyDict_Size(kwargs) > 0 ? " and keywords" : "");
  return false;
}

// Checks the arguments of a call that is about to build an object (REDUCE,
// NEWOBJ, OBJ, INST) and charges the object before it is made: itself, its
// arguments, and what it may copy of them.  A call of a registered class
// of the user's may build anything; such classes must be harmless.
bool Decoder::admit_call(PyObject* cls, PyObject* args, PyObject* kwargs) {
  Py_ssize_t cost = kObjectSize + kTupleSize + kItemSize * PyTuple_Size(args);
  if (kwargs) cost += kDictSize + kDictItemSize * PyDict_Size(kwargs);
  return check_arguments(argument_types(), cls, args, kwargs, &cost) && charge_.reserve(cost);
}

// Pushes what a call returned, kept for the final depth check; admit_call()
// charged it.
bool Decoder::push_built(PyObject* obj, int depth) {
  if (!obj) return false;
  if (!built_.push(obj)) {
    Py_DECREF(obj);
    return false;
  }
  return push(Py_NewRef(obj), depth, 0);
}

bool Decoder::reduce() {
  int depth = max_depth_from(stack_.size() - 2) + 1;
  if (depth > kMaxDepth) return fail("message nests deeper than %d levels", kMaxDepth);
  Ref args = take_top();
  Ref callable = take_top();
  if (placeholder_) return push(skipped_call(callable.get()), depth, kObjectSize);
  if (!PyTuple_Check(args.get())) {
    PyErr_SetString(PyExc_TypeError, "argument list must be a tuple");
    return false;
  }
  // set(items) and frozenset(items) of protocols 0 to 3: built here, so that
  // their keys are counted like those of EMPTY_SET and ADDITEMS.
  PyObject* c = callable.get();
  if ((c == state.set_builder || c == state.frozenset_builder) && PyTuple_Size(args.get()) == 1) {
    PyObject* items = PyTuple_GetItem(args.get(), 0);
    if (PyList_CheckExact(items) || PyTuple_CheckExact(items))
      return push(build_set(items, c == state.frozenset_builder), depth, 0);
  }
  return admit_call(c, args.get(), nullptr) &&
         push_built(PyObject_Call(c, args.get(), nullptr), depth);
}

// NEWOBJ: cls.__new__(cls, *args); NEWOBJ_EX: cls.__new__(cls, *args, **kwargs).
bool Decoder::newobj(bool with_kwargs) {
  size_t k = with_kwargs ? 3 : 2;
  int depth = max_depth_from(stack_.size() - k) + 1;
  if (depth > kMaxDepth) return fail("message nests deeper than %d levels", kMaxDepth);
  Ref kwargs = with_kwargs ? take_top() : Ref();
  Ref args = take_top();
  Ref cls = take_top();
  if (placeholder_) return push(skipped_call(cls.get()), depth, kObjectSize);
  if (!PyType_Check(cls.get()))
    return unpickling_error("NEWOBJ class argument isn't a type object");
  if (!PyTuple_Check(args.get())) return unpickling_error("NEWOBJ expected an arg tuple");
  if (kwargs && !PyDict_Check(kwargs.get()))
    return unpickling_error("NEWOBJ_EX kwargs argument isn't a dict");
  if (!admit_call(cls.get(), args.get(), kwargs.get())) return false;
  auto type = reinterpret_cast<PyTypeObject*>(cls.get());
  auto tp_new = reinterpret_cast<newfunc>(PyType_GetSlot(type, Py_tp_new));
  if (!tp_new) return unpickling_error("NEWOBJ class argument has NULL tp_new");
  return push_built(tp_new(type, args.get(), kwargs.get()), depth);
}

// OBJ and INST:
//   if not args and isinstance(cls, type) and not hasattr(cls, "__getinitargs__"):
//       return cls.__new__(cls)
//   return cls(*args)
PyObject* Decoder::instantiate(PyObject* cls, PyObject* args) {
  if (PyTuple_Size(args) == 0 && PyType_Check(cls)) {
    Ref initargs = Ref::steal(PyObject_GetAttr(cls, state.names.dunder_getinitargs));
    if (!initargs) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
      PyErr_Clear();
      PyObject* call[] = {cls, cls};
      return PyObject_VectorcallMethod(state.names.dunder_new, call, 2, nullptr);
    }
  }
  return PyObject_Call(cls, args, nullptr);
}

// BUILD, as pickle does it:
//   setstate = getattr(inst, "__setstate__", None)
//   if setstate: setstate(state); return
//   slotstate = None
//   if isinstance(state, tuple) and len(state) == 2: state, slotstate = state
//   if state is not None:
//       inst_dict = inst.__dict__
//       for k, v in state.items(): inst_dict[intern(k) if type(k) is str else k] = v
//   if slotstate is not None:
//       for k, v in slotstate.items(): setattr(inst, k, v)
bool Decoder::build() {
  Slot& target = stack_[stack_.size() - 2];
  int depth = stack_.back().depth + 1;
  Ref build_state = take_top();
  if (!deepened(target, depth)) return false;
  PyObject* inst = target.obj;
  if (placeholder_) return true;  // nothing more runs once a global was refused
  if (!charge_.reserve(state_cost(build_state.get()))) return false;

  Ref setstate = Ref::steal(PyObject_GetAttr(inst, state.names.dunder_setstate));
  if (setstate) {
    PyObject* args[] = {build_state.get()};
    return Ref::steal(PyObject_Vectorcall(setstate.get(), args, 1, nullptr)).get() != nullptr;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
  PyErr_Clear();

  PyObject* dict_state = build_state.get();
  PyObject* slot_state = nullptr;
  if (PyTuple_Check(dict_state) && PyTuple_Size(dict_state) == 2) {
    slot_state = PyTuple_GetItem(dict_state, 1);
    dict_state = PyTuple_GetItem(dict_state, 0);
  }
  if (dict_state != Py_None) {
    if (!PyDict_Check(dict_state)) return unpickling_error("state is not a dictionary");
    Ref inst_dict = Ref::steal(PyObject_GetAttr(inst, state.names.dunder_dict));
    if (!inst_dict) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict_state, &pos, &key, &value)) {
      Ref k = Ref::borrow(key);
      if (PyUnicode_CheckExact(key)) {
        PyObject* interned = k.release();
        PyUnicode_InternInPlace(&interned);
        k = Ref::steal(interned);
      }
      if (!count_key(reinterpret_cast<uintptr_t>(inst_dict.get()), k.get()) ||
          PyObject_SetItem(inst_dict.get(), k.get(), value) < 0)
        return false;
      pace(size_t(pos));
    }
  }
  if (slot_state && slot_state != Py_None) {
    if (!PyDict_Check(slot_state)) return unpickling_error("slot state is not a dictionary");
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(slot_state, &pos, &key, &value))
      if (PyObject_SetAttr(inst, key, value) < 0) return false;
  }
  return true;
}

// --- memo

bool Decoder::put(uint64_t index) {
  if (!have(1)) return false;
  if (index > memo_.size() || index >= UINT32_MAX - 1)
    return fail("memo index %llu out of order (the memo holds %zu objects)",
                static_cast<unsigned long long>(index), memo_.size());
  Slot& s = stack_.back();
  MemoEntry entry = {Py_NewRef(s.obj), s.depth, false};
  if (index == memo_.size()) {
    if (!memo_.push(entry)) {
      Py_DECREF(entry.obj);
      return false;
    }
  } else {
    Py_DECREF(memo_[index].obj);
    memo_[index] = entry;
  }
  // Stored under a second index: only the newest one follows its growth.
  if (s.memo && s.memo != index + 1) recheck_depth_ = true;
  s.memo = uint32_t(index + 1);
  return true;
}

bool Decoder::get(uint64_t index) {
  if (index >= memo_.size())
    return fail("memo index %llu was never set", static_cast<unsigned long long>(index));
  MemoEntry& e = memo_[index];
  e.fetched = true;
  if (!push(Py_NewRef(e.obj), e.depth, 0)) return false;
  stack_.back().memo = uint32_t(index + 1);
  return true;
}

// --- the end

bool Decoder::stop(PyObject** result) {
  if (!charge_.fits()) return false;
  if (p_ != end_) return fail("%zd bytes of junk after the end of the pickle", end_ - p_);
  if (stack_.size() != 1 || !marks_.empty()) return fail("malformed pickle: unbalanced stack");
  if (recheck_depth_ && !check_shared_depth(stack_[0].obj)) return false;
  if (refusal_) {
    raise_refused(stack_[0].obj);
    return false;
  }
  *result = take_top().release();
  return true;
}

// raise RefusedGlobal(str(refusal), module=..., name=..., message=message)
void Decoder::raise_refused(PyObject* message) {
  Ref text = Ref::steal(PyObject_Str(refusal_.get()));
  if (!text) return;
  PyObject* args[] = {text.get()};
  Ref exc = Ref::steal(PyObject_Vectorcall(state.RefusedGlobal, args, 1, nullptr));
  if (!exc) return;
  Ref module = Ref::steal(PyObject_GetAttr(placeholder_.get(), state.names.module));
  Ref name = module ? Ref::steal(PyObject_GetAttr(placeholder_.get(), state.names.name)) : Ref();
  if (!name || PyObject_SetAttr(exc.get(), state.names.module, module.get()) < 0 ||
      PyObject_SetAttr(exc.get(), state.names.name, name.get()) < 0 ||
      PyObject_SetAttr(exc.get(), state.names.message, message) < 0)
    return;
  PyErr_SetRaisedException(exc.release());
}

bool Decoder::check_shared_depth(PyObject* root) {
  if (nests_within_limit(root, built_.empty() ? nullptr : &built_[0], built_.size(), pacer_))
    return true;
  return PyErr_Occurred() ? false : fail("message nests deeper than %d levels", kMaxDepth);
}

// Turns a failure raised while building objects into the ProtocolError of
// an undecodable message; ProtocolError and what is not an Exception pass.
PyObject* undecodable() {
  if (PyErr_ExceptionMatches(state.ProtocolError) || !PyErr_ExceptionMatches(PyExc_Exception))
    return nullptr;
  Ref exc = Ref::steal(PyErr_GetRaisedException());
  Ref kind = Ref::steal(PyType_GetName(Py_TYPE(exc.get())));
  Ref text = kind ? Ref::steal(PyObject_Str(exc.get())) : Ref();
  if (!text) return nullptr;
  return protocol_error("undecodable message: %U: %U", kind.get(), text.get());
}

// pickle.loads(payload), its failures made ProtocolErrors.
PyObject* trusted_loads(PyObject* payload) {
  PyObject* args[] = {payload};
  PyObject* result = PyObject_Vectorcall(state.pickle_loads, args, 1, nullptr);
  return result ? result : undecodable();
}

PyObject* trusted_loads(const char* data, Py_ssize_t size) {
  Ref view = Ref::steal(PyMemoryView_FromMemory(const_cast<char*>(data), size, PyBUF_READ));
  if (!view) return nullptr;
  Ref result = Ref::steal(trusted_loads(view.get()));
  // Nothing may keep reading the caller's memory through the view.
  PyObject* failure = result ? nullptr : PyErr_GetRaisedException();
  PyObject* self[] = {view.get()};
  Ref released = Ref::steal(PyObject_VectorcallMethod(state.names.release, self, 1, nullptr));
  if (failure) {
    PyErr_SetRaisedException(failure);
    return nullptr;
  }
  return released ? result.release() : nullptr;
}

}  // namespace

PyObject* safe_loads(const char* data, Py_ssize_t size, bool trusted, const Allowance& allowance,
                     long long budget) {
  if (trusted) return trusted_loads(data, size);
  PyObject* result = Decoder(data, size, nullptr, allowance, budget).run();
  return result ? result : undecodable();
}

PyObject* safe_loads_with_part(const char* data, Py_ssize_t size, const Part& part,
                               const Allowance& allowance, long long budget) {
  PyObject* result = Decoder(data, size, &part, allowance, budget).run();
  return result ? result : undecodable();
}

// How far into a message find_part() looks for the part.
constexpr std::size_t kLeadIn = 1024;

// The opcodes that a message may begin with for find_part() to look past
// them, with the size of their argument: fixed, or -1 for one length byte
// and that many bytes, -4 for four.  Requests and replies begin with these
// (protocol, frame, markers, small ints and names, memo entries, tuples).
int lead_argument(unsigned char code) {
  switch (code) {
    case op::kProto: case op::kBinInt1: case op::kBinPut: return 1;
    case op::kBinInt2: return 2;
    case op::kBinInt: case op::kLongBinPut: return 4;
    case op::kFrame: return 8;
    case op::kShortBinUnicode: case op::kShortBinBytes: return -1;
    case op::kBinUnicode: return -4;
    case op::kMark: case op::kEmptyTuple: case op::kEmptyList: case op::kEmptyDict:
    case op::kNone: case op::kNewTrue: case op::kNewFalse: case op::kMemoize:
    case op::kTuple1: case op::kTuple2: case op::kTuple3: case op::kTuple:
      return 0;
    default: return -2;
  }
}

bool find_part(const char* data, std::size_t have, std::size_t size, std::size_t smallest,
               std::size_t* at, std::size_t* length) {
  auto* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t scan = have < kLeadIn ? have : kLeadIn;
  std::size_t i = 0;
  auto read_le = [&](std::size_t from, int width) {
    uint64_t v = 0;
    for (int k = 0; k < width; ++k) v |= uint64_t(p[from + k]) << (8 * k);
    return v;
  };
  while (i < scan) {
    unsigned char code = p[i];
    if (code == op::kBinBytes || code == op::kBinBytes8) {
      std::size_t width = code == op::kBinBytes ? 4 : 8;
      if (have - i - 1 < width) return false;
      uint64_t n = read_le(i + 1, int(width));
      std::size_t start = i + 1 + width;
      if (n <= size - start && start + n > have) {
        if (n < smallest) return false;
        *at = start;
        *length = std::size_t(n);
        return true;
      }
      if (n > have - start) return false;
      i = start + std::size_t(n);
      continue;
    }
    int argument = lead_argument(code);
    if (argument == -2) return false;
    std::size_t width = argument < 0 ? std::size_t(-argument) : std::size_t(argument);
    if (have - i - 1 < width) return false;
    std::size_t next = i + 1 + width;
    if (argument < 0) {
      uint64_t n = read_le(i + 1, int(width));
      if (n > have - next) return false;
      next += std::size_t(n);
    }
    i = next;
  }
  return false;
}

// --- the module's functions

namespace {

bool is_name(PyObject* name, const char* text) {
  return PyUnicode_CompareWithASCIIString(name, text) == 0;
}

const char loads_doc[] =
    "loads(data, trusted=False)\n"
    "--\n"
    "\n"
    "Decode one payload (no frame header; any bytes-like object).\n"
    "\n"
    "Safe decoding (the default) raises ProtocolError for anything that is\n"
    "not a well-formed pickle of allowed values (RefusedGlobal, a\n"
    "ProtocolError, for a global that the allowlist refuses) or that would\n"
    "decode to more than velqo.ring's DECODE_FACTOR and DECODE_LIMIT allow,\n"
    "read at each call.  trusted=True unpickles anything: only for data from\n"
    "a peer you trust.";

PyObject* py_loads(PyObject*, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  PyObject* params[2] = {nargs > 0 ? args[0] : nullptr, nargs > 1 ? args[1] : nullptr};
  if (nargs > 2)
    return PyErr_Format(PyExc_TypeError, "loads() takes at most 2 arguments (%zd given)", nargs);
  Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t i = 0; i < nkw; ++i) {
    PyObject* name = PyTuple_GetItem(kwnames, i);
    int at = is_name(name, "data") ? 0 : is_name(name, "trusted") ? 1 : -1;
    if (at < 0)
      return PyErr_Format(PyExc_TypeError, "loads() got an unexpected keyword argument '%U'",
                          name);
    if (params[at])
      return PyErr_Format(PyExc_TypeError, "loads() got multiple values for argument '%U'", name);
    params[at] = args[nargs + i];
  }
  if (!params[0]) return PyErr_Format(PyExc_TypeError, "loads() missing required argument 'data'");
  int trusted = params[1] ? PyObject_IsTrue(params[1]) : 0;
  if (trusted < 0) return nullptr;
  if (trusted && PyBytes_CheckExact(params[0])) return trusted_loads(params[0]);
  Allowance allowance;  // trusted decoding has none
  if (!trusted && !read_allowance(&allowance)) return nullptr;
  Py_buffer view;
  if (PyObject_GetBuffer(params[0], &view, PyBUF_SIMPLE) < 0) return nullptr;
  PyObject* result = safe_loads(static_cast<const char*>(view.buf), view.len, trusted, allowance);
  PyBuffer_Release(&view);
  return result;
}

const char set_global_resolver_doc[] =
    "set_global_resolver(find_global)\n"
    "--\n"
    "\n"
    "Register the function that the safe decoder calls as find_global(module,\n"
    "name) for each global a pickle names: it returns the object to use or\n"
    "raises ProtocolError to refuse the name.";

PyObject* py_set_global_resolver(PyObject*, PyObject* resolver) {
  if (!PyCallable_Check(resolver)) {
    PyErr_SetString(PyExc_TypeError, "the global resolver must be callable");
    return nullptr;
  }
  // What it gives for builtins.set and builtins.frozenset, recognized by
  // identity in REDUCE (nothing if it refuses them).
  PyObject* builders[2] = {nullptr, nullptr};
  PyObject* names[2] = {state.names.set, state.names.frozenset};
  for (int i = 0; i < 2; ++i) {
    PyObject* args[] = {state.names.builtins, names[i]};
    builders[i] = PyObject_Vectorcall(resolver, args, 2, nullptr);
    if (!builders[i]) PyErr_Clear();
  }
  replace(state.resolve_global, resolver);
  replace(state.set_builder, builders[0]);
  replace(state.frozenset_builder, builders[1]);
  Py_XDECREF(builders[0]);
  Py_XDECREF(builders[1]);
  Py_RETURN_NONE;
}

const char set_argument_types_doc[] =
    "set_argument_types(types)\n"
    "--\n"
    "\n"
    "Register {class: tuple of types}: the safe decoder calls such a class\n"
    "(REDUCE, NEWOBJ) only with positional arguments of those types and\n"
    "raises ProtocolError for any other call of it.";

PyObject* py_set_argument_types(PyObject*, PyObject* types) {
  if (!PyDict_Check(types)) {
    PyErr_SetString(PyExc_TypeError, "the argument types must be a dict");
    return nullptr;
  }
  Ref copy = Ref::steal(PyDict_Copy(types));
  if (!copy) return nullptr;
  replace(state.argument_types, copy.get());
  Py_RETURN_NONE;
}

PyMethodDef decoder_methods[] = {
    {"loads", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_loads)),
     METH_FASTCALL | METH_KEYWORDS, loads_doc},
    {"set_global_resolver", py_set_global_resolver, METH_O, set_global_resolver_doc},
    {"set_argument_types", py_set_argument_types, METH_O, set_argument_types_doc},
    {nullptr, nullptr, 0, nullptr},
};

// *slot = module.dotted.name, looked up once.
bool import_attr(PyObject** slot, const char* module, const char* dotted) {
  if (*slot) return true;
  Ref found = Ref::steal(PyImport_ImportModule(module));
  for (const char* part = dotted; found && part;) {
    const char* dot = std::strchr(part, '.');
    Ref name = Ref::steal(dot ? PyUnicode_FromStringAndSize(part, dot - part)
                              : PyUnicode_FromString(part));
    found = name ? Ref::steal(PyObject_GetAttr(found.get(), name.get())) : Ref();
    part = dot ? dot + 1 : nullptr;
  }
  *slot = found.release();
  return *slot != nullptr;
}

}  // namespace

bool add_decoder(PyObject* module) {
  if (!import_attr(&state.pickle_loads, "pickle", "loads") ||
      !import_attr(&state.UnpicklingError, "pickle", "UnpicklingError") ||
      !import_attr(&state.int_from_bytes, "builtins", "int.from_bytes"))
    return false;
  return add_refused_type(module) &&
         PyModule_AddIntConstant(module, "MAX_DEPTH", kMaxDepth) == 0 &&
         PyModule_AddFunctions(module, decoder_methods) == 0;
}

}  // namespace velqo::wire
