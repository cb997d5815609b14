// Building blocks of the safe decoder: a growable array that charges what it
// allocates to the message, a counter of equal hash values per container and
// the stand-in objects for refused globals.
#pragma once

#include <cstdint>
#include <cstring>

#include "state.hpp"

namespace velqo::wire {

// The deepest nesting of containers a safe decoder accepts (MAX_DEPTH).
constexpr int kMaxDepth = 256;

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
  auto* grown = static_cast<Entry*>(PyMem_Calloc(size, sizeof(Entry)));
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
  PyMem_Free(table);
  table = grown;
  mask = size - 1;
  return Py_ssize_t((size - old_size) * sizeof(Entry));
}

// A growable array of plain values with room for the first few inline.  Every
// byte it grows by is added to *charged, the message's allocation estimate.
template <typename T, size_t Inline>
class Buffer {
 public:
  explicit Buffer(Py_ssize_t* charged) noexcept : charged_(charged) {}
  ~Buffer() {
    if (data_ != inline_) PyMem_Free(data_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](size_t i) noexcept { return data_[i]; }
  T& back() noexcept { return data_[size_ - 1]; }
  const T& back() const noexcept { return data_[size_ - 1]; }
  // Forgets the elements from n on (they own nothing the array knows of).
  void shrink(size_t n) noexcept { size_ = n; }
  // Appends v; false with MemoryError set when it cannot grow.
  bool push(const T& v) noexcept {
    if (size_ == capacity_ && !grow()) return false;
    data_[size_++] = v;
    return true;
  }

 private:
  bool grow() noexcept {
    size_t capacity = capacity_ * 2;
    T* data = static_cast<T*>(PyMem_Malloc(capacity * sizeof(T)));
    if (!data) {
      PyErr_NoMemory();
      return false;
    }
    std::memcpy(static_cast<void*>(data), data_, size_ * sizeof(T));
    if (data_ != inline_) PyMem_Free(data_);
    data_ = data;
    *charged_ += Py_ssize_t((capacity - capacity_) * sizeof(T));
    capacity_ = capacity;
    return true;
  }

  T inline_[Inline];
  T* data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = Inline;
  Py_ssize_t* charged_;
};

// How many keys of each dict or set being decoded share one hash value.
// int, float and tuple hashes are not randomized, so a peer can choose many
// distinct keys with one hash, and inserting them costs quadratic time.
class HashCounts {
 public:
  explicit HashCounts(Py_ssize_t* charged) noexcept : charged_(charged) {}
  ~HashCounts();
  HashCounts(const HashCounts&) = delete;
  HashCounts& operator=(const HashCounts&) = delete;

  // Counts one more key with `hash` in `owner` and returns the count so far,
  // or 0 with MemoryError set.  An owner that is an object (not a made-up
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
  Py_ssize_t* charged_;
};

// Measures again how deeply `root` nests containers, iteratively, each
// object once, a cycle cut where it closes; it follows lists, tuples, dicts,
// sets and the objects that calls built during decoding (`built`).  False
// (no exception set) when it nests deeper than kMaxDepth; false with an
// exception set when memory ran out.
bool nests_within_limit(PyObject* root, PyObject* const* built, size_t n_built);

// The stand-in for a global that the allowlist refused: velqo._wire.Refused,
// with the attributes `module` and `name`.
bool add_refused_type(PyObject* module);
PyObject* new_refused(PyObject* module, PyObject* name);
inline bool is_refused(PyObject* o) noexcept {
  return reinterpret_cast<PyObject*>(Py_TYPE(o)) == state.Refused;
}

}  // namespace velqo::wire
