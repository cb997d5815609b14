// Building blocks of the safe decoder; see decode_support.hpp.
#include "decode_support.hpp"

#include <cstddef>

namespace velqo::wire {

// --- HashCounts

namespace {

// Slots are chosen from all bits of hash and owner with a per-process salt,
// so that a peer who picks the hash values cannot make them share slots.
const uint64_t salt = mix_bits(reinterpret_cast<uintptr_t>(&salt));

// Objects are aligned, so their addresses are even; an odd owner is a made-up number and holds no
// reference.
bool is_object(uintptr_t owner) noexcept { return (owner & 1) == 0; }

}  // namespace

HashCounts::~HashCounts() {
  if (!table_) return;
  for (size_t i = 0; i <= mask_; ++i) {
    // Drops the one reference that add() took for each entry of an object owner; an owner with
    // three distinct hashes is released three times.
    if (table_[i].owner && is_object(table_[i].owner))
      Py_DECREF(reinterpret_cast<PyObject*>(table_[i].owner));
  }
  PyMem_Free(table_);
}

// Unmasked: the caller masks it with the table's size.
size_t HashCounts::slot_of(uintptr_t owner, Py_hash_t hash) const noexcept {
  // The owner is mixed before the hash joins it, so the same hash in two containers leads to
  // unrelated slots.
  return size_t(mix_bits(uint64_t(hash) ^ mix_bits(owner ^ salt)));
}

uint32_t HashCounts::add(uintptr_t owner, Py_hash_t hash) noexcept {
  // At most half the slots are taken, so the probe below always meets a free one. With 64 slots,
  // 32 entries fit; the next call gives 33 * 2 = 66 > 64 and doubles the table first.
  if ((used_ + 1) * 2 > (table_ ? mask_ + 1 : 0)) {
    Py_ssize_t added = grow_table(
        table_, mask_, 64, [](const Entry& e) { return e.owner != 0; },
        [this](const Entry& e) { return slot_of(e.owner, e.hash); });
    if (added < 0) return 0;
    *charged_ += added;
  }
  // Computed only after the growth above, which changes mask_.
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

// An instance of a heap type owns a reference to its type, so the type is read before the memory
// goes and released last.
void refused_dealloc(PyObject* self) {
  auto* r = reinterpret_cast<Refused*>(self);
  Py_XDECREF(r->module);
  Py_XDECREF(r->name);
  PyTypeObject* type = Py_TYPE(self);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(self);
  Py_DECREF(type);
}

// %U needs str objects, so module and name must both be str.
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
  // Made once and then reused, since is_refused() compares an object's type with this one pointer.
  if (!state.Refused) {
    state.Refused = PyType_FromMetaclass(nullptr, module, &refused_spec, nullptr);
    if (!state.Refused) return false;
  }
  return PyModule_AddObjectRef(module, "Refused", state.Refused) == 0;
}

// Needs add_refused_type() to have run. Allocates directly, because the type's flags forbid
// creating instances by calling it.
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
