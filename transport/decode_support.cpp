// Building blocks of the safe decoder; see decode_support.hpp.
#include "decode_support.hpp"

#include <time.h>

#include <algorithm>
#include <cstddef>

namespace velqo::wire {

// --- Charge

namespace {

constexpr Py_ssize_t kUnbounded = PY_SSIZE_T_MAX;
// Bytes of the budget that a decoding takes at a time; it takes none until
// it holds this much.
constexpr Py_ssize_t kBudgetStep = Py_ssize_t(1) << 20;

}  // namespace

Charge::Charge() noexcept
    : watch_(kUnbounded), payload_(0), allowance_(kUnbounded), budget_(-1) {}

Charge::Charge(Py_ssize_t payload, const Allowance& allowance, long long budget) noexcept
    : payload_(payload), allowance_(allowance.of(payload)), rule_(allowance), budget_(budget) {
  watch_ = budget_ < 0 ? allowance_ : std::min(allowance_, payload_ + kBudgetStep);
}

Charge::~Charge() {
  if (held_) give_budget(std::size_t(held_));
}

bool Charge::settle() {
  if (taken_ > allowance_) {
    if (allowance_ == rule_.limit)
      protocol_error("message of %zd bytes would decode to more than %zd bytes "
                     "(velqo.ring.DECODE_LIMIT)",
                     payload_, allowance_);
    else
      protocol_error("message of %zd bytes would decode to more than %zd bytes "
                     "(velqo.ring.DECODE_FACTOR: %lld bytes a byte of payload)",
                     payload_, allowance_, rule_.factor);
    return false;
  }
  if (budget_ >= 0) {
    Py_ssize_t need = taken_ - payload_;
    if (need > held_) {
      Py_ssize_t upto = std::max(need, std::min(need + kBudgetStep, allowance_ - payload_));
      if (!take_budget(std::size_t(upto - held_), budget_)) {
        protocol_error("message of %zd bytes refused after decoding to %zd bytes: frames being "
                       "received and decoded would pass the budget of %lld bytes "
                       "(velqo.ring.BUFFER_BUDGET)",
                       payload_, taken_, budget_);
        return false;
      }
      held_ = upto;
    }
    watch_ = std::min(allowance_, payload_ + held_);
  }
  return true;
}

// --- the decoder's arrays

void free_array(void* data, size_t bytes) noexcept {
  constexpr size_t kLarge = size_t(1) << 20;
  if (bytes < kLarge) {
    std::free(data);
    return;
  }
  PyThreadState* saved = PyEval_SaveThread();
  std::free(data);
  PyEval_RestoreThread(saved);
}

// --- Pacer

namespace {

// How long a decoding holds the interpreter lock at a stretch, and how long
// it then stays away from it.  A thread that waits for the lock is woken
// when it is let go, but taking it back at once (or after sched_yield())
// wins the race against that thread nearly every time, and it would wait
// for its switch interval; a sleep of this length (the kernel's timer slack
// makes it about 50 us more) lets it in.  A pause costs a decoding about
// 100 us with the caches it loses, so the first slice is longer: the
// decodings of ordinary messages, a few milliseconds at most, make none.
constexpr double kFirstSlice = 0.004;
constexpr double kSlice = 0.002;
constexpr long kAwayNanoseconds = 1000;

double seconds_now() noexcept {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

}  // namespace

bool Pacer::slice_over() noexcept {
  left_ = kSteps;
  double now = seconds_now();
  if (since_ < 0) since_ = now - (kSlice - kFirstSlice);
  return now - since_ >= kSlice;
}

void Pacer::let_others_run() noexcept {
  PyThreadState* saved = PyEval_SaveThread();
  timespec away = {0, kAwayNanoseconds};
  nanosleep(&away, nullptr);
  PyEval_RestoreThread(saved);
  since_ = seconds_now();
}

// --- HashCounts

namespace {

// Entries of a first table of counts.
constexpr size_t kFirstCounts = 16;

// Slots are chosen from all bits of hash and owner with a per-process salt,
// so that a peer who picks the hash values cannot make them share slots.
const uint64_t salt = mix_bits(reinterpret_cast<uintptr_t>(&salt));

bool is_object(uintptr_t owner) noexcept { return (owner & 1) == 0; }

}  // namespace

HashCounts::~HashCounts() {
  if (!table_) return;
  for (size_t i = 0; i <= mask_; ++i) {
    if (table_[i].owner && is_object(table_[i].owner))
      Py_DECREF(reinterpret_cast<PyObject*>(table_[i].owner));
  }
  free_array(table_, (mask_ + 1) * sizeof(Entry));
}

// Unmasked: the caller masks it with the table's size.
size_t HashCounts::slot_of(uintptr_t owner, Py_hash_t hash) const noexcept {
  return size_t(mix_bits(uint64_t(hash) ^ mix_bits(owner ^ salt)));
}

uint32_t HashCounts::add(uintptr_t owner, Py_hash_t hash) noexcept {
  size_t size = table_ ? mask_ + 1 : 0;
  if ((used_ + 1) * 2 > size) {
    size_t grown = size ? 2 * size : kFirstCounts;
    if (!charge_->grow(Py_ssize_t(size * sizeof(Entry)), Py_ssize_t(grown * sizeof(Entry))) ||
        grow_table(
            table_, mask_, kFirstCounts, [](const Entry& e) { return e.owner != 0; },
            [this](const Entry& e) { return slot_of(e.owner, e.hash); }) < 0)
      return 0;
  }
  size_t i = slot_of(owner, hash) & mask_;
  for (;; i = (i + 1) & mask_) {
    Entry& e = table_[i];
    if (e.owner == owner && e.hash == hash) return ++e.count;
    if (e.owner) continue;
    e = {owner, hash, 1};
    ++used_;
    if (is_object(owner)) Py_INCREF(reinterpret_cast<PyObject*>(owner));
    return 1;
  }
}

// --- Refused

namespace {

struct Refused {
  PyObject_HEAD
  PyObject* module;
  PyObject* name;
};

void refused_dealloc(PyObject* self) {
  auto* r = reinterpret_cast<Refused*>(self);
  Py_XDECREF(r->module);
  Py_XDECREF(r->name);
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

PyObject* refused_repr(PyObject* self) {
  auto* r = reinterpret_cast<Refused*>(self);
  return PyUnicode_FromFormat("<refused global '%U.%U'>", r->module, r->name);
}

PyMemberDef refused_members[] = {
    {"module", Py_T_OBJECT_EX, offsetof(Refused, module), Py_READONLY, nullptr},
    {"name", Py_T_OBJECT_EX, offsetof(Refused, name), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

const char refused_doc[] =
    "Stands in a decoded message for a global that the allowlist refused;\n"
    "nothing was imported or called for it.";

PyType_Slot refused_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(refused_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(refused_repr)},
    {Py_tp_members, refused_members},
    {Py_tp_doc, const_cast<char*>(refused_doc)},
    {0, nullptr},
};

PyType_Spec refused_spec = {
    "velqo._wire.Refused",
    sizeof(Refused),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    refused_slots,
};

}  // namespace

bool add_refused_type(PyObject* module) {
  if (!state.Refused) {
    state.Refused = PyType_FromMetaclass(nullptr, module, &refused_spec, nullptr);
    if (!state.Refused) return false;
  }
  return PyModule_AddObjectRef(module, "Refused", state.Refused) == 0;
}

PyObject* new_refused(PyObject* module, PyObject* name) {
  auto* type = reinterpret_cast<PyTypeObject*>(state.Refused);
  PyObject* self = PyType_GenericAlloc(type, 0);
  if (!self) return nullptr;
  auto* r = reinterpret_cast<Refused*>(self);
  r->module = Py_NewRef(module);
  r->name = Py_NewRef(name);
  return self;
}

}  // namespace velqo::wire
