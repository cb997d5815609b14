// Building blocks of the safe decoder: what decoding a message costs against
// its allowance (Charge), the pauses that let other threads run during a
// long decoding (Pacer), a growable array that charges what it allocates, a
// counter of equal hash values per container and the stand-in objects for
// refused globals.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "budget.hpp"
#include "state.hpp"

namespace velqo::wire {

// The deepest nesting of containers a safe decoder accepts (MAX_DEPTH).
constexpr int kMaxDepth = 256;

// The decoder's own arrays come from malloc, not from Python's allocators,
// so that a large one is given back without the interpreter lock (unmapping
// a hundred MiB takes over ten milliseconds).
void free_array(void* data, size_t bytes) noexcept;
constexpr Py_ssize_t kMovedArray = Py_ssize_t(32) << 20;

// Mixes all bits of a word (splitmix64's finalizer).
inline uint64_t mix_bits(uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

// Grows an open-addressing table of plain entries to twice its size (to
// `first` entries when it has none yet) and moves the entries that
// `in_use(e)` says are taken to the slots that `slot_of(e)` (masked) gives,
// the next free one on a collision.  Returns the bytes added, or -1 with
// MemoryError set.
template <typename Entry, typename InUse, typename SlotOf>
Py_ssize_t grow_table(Entry*& table, size_t& mask, size_t first, InUse in_use,
                      SlotOf slot_of) noexcept {
  size_t old_size = table ? mask + 1 : 0;
  size_t size = table ? 2 * old_size : first;
  auto* grown = static_cast<Entry*>(std::calloc(size, sizeof(Entry)));
  if (!grown) {
    PyErr_NoMemory();
    return -1;
  }
  for (size_t i = 0; i < old_size; ++i) {
    if (!in_use(table[i])) continue;
    size_t j = slot_of(table[i]) & (size - 1);
    while (in_use(grown[j])) j = (j + 1) & (size - 1);
    grown[j] = table[i];
  }
  free_array(table, old_size * sizeof(Entry));
  table = grown;
  mask = size - 1;
  return Py_ssize_t((size - old_size) * sizeof(Entry));
}

// Estimated bytes that decoding one message has allocated, against its
// allowance and, for a connection's frame, against the process's budget.
// What an object costs is added once it is made (add), and the decoder looks
// at the total between opcodes (fits); an allocation that may be large is
// charged before it is made (reserve), so that it is refused instead.
//
// The frame's own share of the budget (its size) stands for as much of what
// it decodes to: whether a large bytes object was received straight into
// itself or is copied from the buffer, which depends on how fast the frame
// arrived, the same frame takes the same from the budget.  What it decodes
// to beyond that is taken in steps once it passes a step, so that small
// messages never touch the shared counter; it goes back at the end.
class Charge {
 public:
  // Unbounded, outside any budget: for bookkeeping of the decoder's own.
  Charge() noexcept;
  // A message of `payload` bytes; `budget` < 0: outside the budget.
  Charge(Py_ssize_t payload, const Allowance& allowance, long long budget) noexcept;
  ~Charge();
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;

  void add(Py_ssize_t n) noexcept { taken_ += n; }
  // False with ProtocolError set when what was added passes the allowance
  // or the budget.
  bool fits() { return taken_ <= watch_ || settle(); }
  bool reserve(Py_ssize_t n) {
    taken_ += n;
    return fits();
  }
  // `old_bytes` of the decoder's own memory make way for `new_bytes`; both
  // are held while the one is copied to the other.
  bool grow(Py_ssize_t old_bytes, Py_ssize_t new_bytes) {
    if (!reserve(new_bytes)) return false;
    taken_ -= old_bytes;
    return true;
  }

 private:
  bool settle();

  Py_ssize_t taken_ = 0;
  Py_ssize_t watch_;             // settle() runs once taken_ passes this
  const Py_ssize_t payload_;
  const Py_ssize_t allowance_;
  const Allowance rule_;
  const long long budget_;
  Py_ssize_t held_ = 0;          // bytes of the budget taken
};

// Lets other threads take the interpreter lock for a moment once a decoding
// has held it for a slice of time (the interpreter's own switch interval is
// 5 ms).  The clock is read once per so many steps of work, so that a short
// decoding never reads it.  Nothing that the decoder holds may be reachable
// by another thread while it lets go: it owns what it builds, and its input
// belongs to the thread that decodes.
class Pacer {
 public:
  // Steps of work (an opcode, or a byte of input, or an item of a long
  // step) between two looks at the clock: a few tens of microseconds.
  static constexpr long kSteps = 4096;

  // Counts `steps` of work; true when the lock has been held for a slice.
  bool due(long steps = 1) noexcept { return (left_ -= steps) <= 0 && slice_over(); }
  // Lets go of the interpreter lock, gives a waiting thread time to take
  // it, and takes it back.
  void let_others_run() noexcept;

 private:
  bool slice_over() noexcept;

  long left_ = kSteps;
  double since_ = -1;  // when the slice began (the first one earlier); <0: at the first look
};

// A growable array of plain values with room for the first few inline.  What
// it allocates is charged to the message.
template <typename T, size_t Inline>
class ChargedArray {
 public:
  explicit ChargedArray(Charge* charge) noexcept : charge_(charge) {}
  ~ChargedArray() {
    if (data_ != inline_) free_array(data_, capacity_ * sizeof(T));
  }
  ChargedArray(const ChargedArray&) = delete;
  ChargedArray& operator=(const ChargedArray&) = delete;

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](size_t i) noexcept { return data_[i]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }
  // Forgets the elements from n on (they own nothing the array knows of).
  void shrink(size_t n) noexcept { size_ = n; }
  // Appends v; false with an exception set when it cannot grow (MemoryError,
  // or ProtocolError when the growth would pass the allowance).
  bool push(const T& v) noexcept {
    if (size_ == capacity_ && !grow()) return false;
    data_[size_++] = v;
    return true;
  }

 private:
  bool grow() noexcept {
    size_t capacity = capacity_ * 2;
    auto old_bytes = Py_ssize_t(data_ == inline_ ? 0 : capacity_ * sizeof(T));
    auto new_bytes = Py_ssize_t(capacity * sizeof(T));
    if (!charge_->grow(old_bytes, new_bytes)) return false;
    // Above glibc's largest mmap threshold realloc moves the pages instead
    // of copying them; below it a new block and a copy keep the memory in
    // malloc's heap for the next message, where realloc would remap it and
    // the next message would fault its pages in again.
    bool moves = data_ != inline_ && new_bytes >= kMovedArray;
    T* data = static_cast<T*>(moves ? std::realloc(data_, size_t(new_bytes))
                                    : std::malloc(size_t(new_bytes)));
    if (!data) {
      charge_->add(old_bytes - new_bytes);
      PyErr_NoMemory();
      return false;
    }
    if (!moves) {
      std::memcpy(static_cast<void*>(data), data_, size_ * sizeof(T));
      if (data_ != inline_) free_array(data_, size_t(old_bytes));
    }
    data_ = data;
    capacity_ = capacity;
    return true;
  }

  T inline_[Inline];
  T* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = Inline;
  Charge* charge_;
};

// How many keys of each dict or set being decoded share one hash value.
// int, float and tuple hashes are not randomized, so a peer can choose many
// distinct keys with one hash, and inserting them costs quadratic time.
class HashCounts {
 public:
  explicit HashCounts(Charge* charge) noexcept : charge_(charge) {}
  ~HashCounts();
  HashCounts(const HashCounts&) = delete;
  HashCounts& operator=(const HashCounts&) = delete;

  // Counts one more key with `hash` in `owner` and returns the count so far,
  // or 0 with an exception set (MemoryError, or the allowance's ProtocolError).  An owner that is an object (not a made-up
  // odd number) is kept alive until the decoder ends, so that its address
  // cannot pass to another container meanwhile.
  uint32_t add(uintptr_t owner, Py_hash_t hash) noexcept;

 private:
  struct Entry {
    uintptr_t owner;  // 0: free
    Py_hash_t hash;
    uint32_t count;
  };
  size_t slot_of(uintptr_t owner, Py_hash_t hash) const noexcept;

  Entry* table_ = nullptr;
  size_t mask_ = 0;
  size_t used_ = 0;
  Charge* charge_;
};

// Measures again how deeply `root` nests containers, iteratively, each
// object once, a cycle cut where it closes; it follows lists, tuples, dicts,
// sets and the objects that calls built during decoding (`built`).  False
// (no exception set) when it nests deeper than kMaxDepth; false with an
// exception set when memory ran out.  It lets other threads run as the
// decoder does (`pacer`), holding a reference to each object it looks into.
bool nests_within_limit(PyObject* root, PyObject* const* built, size_t n_built, Pacer& pacer);

// The stand-in for a global that the allowlist refused: velqo._wire.Refused,
// with the attributes `module` and `name`.
bool add_refused_type(PyObject* module);
PyObject* new_refused(PyObject* module, PyObject* name);
inline bool is_refused(PyObject* o) noexcept {
  return reinterpret_cast<PyObject*>(Py_TYPE(o)) == state.Refused;
}

}  // namespace velqo::wire
