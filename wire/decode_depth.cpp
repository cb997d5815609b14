// The safe decoder's second look at nesting, for the rare message whose
// containers changed after a copy of them was taken (a memo GET or a DUP):
// the depths counted on the stack may then understate the result's.
#include "decode_support.hpp"

namespace velqo::wire {
namespace {

// What the walk knows of one object.
struct Mark {
  PyObject* obj;    // nullptr: a free slot
  bool built;       // a call returned it: walk into it like a container
  bool open;        // the walk is inside it (a reference back to it closes a cycle)
  bool done;        // its height is known
  uint16_t height;  // 1 + the height of its deepest content
};

// Marks by object address; open addressing.
class Marks {
 public:
  ~Marks() { PyMem_Free(table_); }
  Mark* find(PyObject* obj) noexcept {
    if (!table_) return nullptr;
    for (size_t i = slot_of(obj) & mask_;; i = (i + 1) & mask_) {
      if (table_[i].obj == obj) return &table_[i];
      if (!table_[i].obj) return nullptr;
    }
  }
  // The mark of obj, made if new; nullptr with MemoryError set.  Pointers to
  // marks are valid until the next insert.
  Mark* insert(PyObject* obj) noexcept {
    if ((used_ + 1) * 2 > (table_ ? mask_ + 1 : 0) &&
        grow_table(
            table_, mask_, 256, [](const Mark& m) { return m.obj != nullptr; },
            [](const Mark& m) { return slot_of(m.obj); }) < 0)
      return nullptr;
    size_t i = slot_of(obj) & mask_;
    for (; table_[i].obj; i = (i + 1) & mask_)
      if (table_[i].obj == obj) return &table_[i];
    ++used_;
    table_[i] = {obj, false, false, false, 0};
    return &table_[i];
  }

 private:
  static size_t slot_of(PyObject* obj) noexcept {
    return size_t(mix_bits(reinterpret_cast<uintptr_t>(obj)));
  }
  Mark* table_ = nullptr;
  size_t mask_ = 0;
  size_t used_ = 0;
};

using Children = Buffer<PyObject*, 256>;

// One container the walk is inside: its contents are children[begin, end).
struct Frame {
  PyObject* obj;
  size_t begin, next, end;
  int height;  // the height of its deepest content seen so far
};

bool is_scalar(PyObject* o) {
  return PyLong_CheckExact(o) || PyUnicode_CheckExact(o) || PyFloat_CheckExact(o) ||
         PyBytes_CheckExact(o) || o == Py_None || PyBool_Check(o);
}

bool walks_into(PyObject* o, Marks& marks) {
  if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o) || PyAnySet_Check(o)) return true;
  if (is_scalar(o)) return false;
  Mark* m = marks.find(o);
  return m && m->built;
}

int collect_child(PyObject* child, void* children) {
  if (!child || PyType_Check(child)) return 0;
  return static_cast<Children*>(children)->push(child) ? 0 : -1;
}

// The objects `o` refers to, as the garbage collector sees them.
bool contents(PyObject* o, Children& children) {
  auto traverse = reinterpret_cast<traverseproc>(PyType_GetSlot(Py_TYPE(o), Py_tp_traverse));
  return !traverse || traverse(o, collect_child, &children) == 0;
}

}  // namespace

bool nests_within_limit(PyObject* root, PyObject* const* built, size_t n_built) {
  Py_ssize_t charged = 0;  // what the walk holds is bounded by the message itself
  Marks marks;
  Buffer<Frame, 64> frames(&charged);
  Children children(&charged);
  for (size_t i = 0; i < n_built; ++i) {
    Mark* m = marks.insert(built[i]);
    if (!m) return false;
    m->built = true;
  }
  auto enter = [&](PyObject* o) {
    Mark* m = marks.insert(o);
    if (!m) return false;
    m->open = true;
    size_t begin = children.size();
    return contents(o, children) && frames.push({o, begin, begin, children.size(), 0});
  };
  if (!walks_into(root, marks)) return true;
  if (!enter(root)) return false;
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.next < f.end) {
      PyObject* child = children[f.next++];
      if (!walks_into(child, marks)) continue;
      Mark* m = marks.find(child);
      if (m && m->open) continue;  // a cycle: cut here
      if (m && m->done) {
        if (m->height > f.height) f.height = m->height;
        if (int(frames.size()) + m->height > kMaxDepth) return false;
        continue;
      }
      if (int(frames.size()) >= kMaxDepth) return false;
      if (!enter(child)) return false;
      continue;
    }
    int height = f.height + 1;
    Mark* m = marks.find(f.obj);
    m->open = false;
    m->done = true;
    m->height = uint16_t(height);
    children.shrink(f.begin);
    frames.shrink(frames.size() - 1);
    if (frames.empty()) return height <= kMaxDepth;
    Frame& parent = frames.back();
    if (height > parent.height) parent.height = height;
    if (int(frames.size()) + height > kMaxDepth) return false;
  }
  return true;
}

}  // namespace velqo::wire
