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
  ~Marks() {
    if (table_) free_array(table_, (mask_ + 1) * sizeof(Mark));
  }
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

// The contents of built objects that the walk is inside, as the garbage
// collector sees them, each a reference of its own.
class Children {
 public:
  explicit Children(Charge* charge) : items_(charge) {}
  ~Children() { shrink(0); }
  size_t size() const { return items_.size(); }
  PyObject* operator[](size_t i) { return items_[i]; }
  bool push(PyObject* o) {
    if (!items_.push(o)) return false;
    Py_INCREF(o);
    return true;
  }
  void shrink(size_t n) {
    for (size_t i = n; i < items_.size(); ++i) Py_DECREF(items_[i]);
    items_.shrink(n);
  }

 private:
  ChargedArray<PyObject*, 256> items_;
};

int collect_child(PyObject* child, void* children) {
  if (!child || PyType_Check(child)) return 0;
  return static_cast<Children*>(children)->push(child) ? 0 : -1;
}

// One object the walk is inside, and where it is in its contents.  Lists,
// tuples and dicts are read an item at a time, sets through an iterator:
// what the walk holds stays small however long they are.  The walk lets
// other threads run between two items, so every object it looks at is a
// reference of its own, and it reads sizes again for each item.
struct Frame {
  enum Kind : uint8_t { list, tuple, dict, set, built };
  PyObject* obj;          // owned
  Kind kind;
  Py_ssize_t next;        // list and tuple index, dict position
  PyObject* more;         // owned: a dict's value after its key, or a set's iterator
  size_t begin, end;      // built: its contents are children[next, end), from begin
  int height;             // the height of its deepest content seen so far
};

// The frames of the walk, which own what they hold.
class Frames {
 public:
  explicit Frames(Charge* charge) : frames_(charge) {}
  ~Frames() {
    while (!empty()) pop();
  }
  bool empty() const { return frames_.empty(); }
  size_t size() const { return frames_.size(); }
  Frame& back() { return frames_.back(); }
  // Takes over `obj` and `more`.
  bool push(const Frame& f) {
    if (frames_.push(f)) return true;
    Py_DECREF(f.obj);
    Py_XDECREF(f.more);
    return false;
  }
  void pop() {
    Frame& f = frames_.back();
    Py_DECREF(f.obj);
    Py_XDECREF(f.more);
    frames_.shrink(frames_.size() - 1);
  }

 private:
  ChargedArray<Frame, 64> frames_;
};

// Cheap tests first: a list of a million references to None is walked too.
bool is_scalar(PyObject* o) {
  return o == Py_None || PyLong_CheckExact(o) || PyUnicode_CheckExact(o) ||
         PyFloat_CheckExact(o) || PyBytes_CheckExact(o) || PyBool_Check(o);
}

bool walks_into(PyObject* o, Marks& marks) {
  if (is_scalar(o)) return false;
  if (PyList_Check(o) || PyTuple_Check(o) || PyDict_Check(o) || PyAnySet_Check(o)) return true;
  Mark* m = marks.find(o);
  return m && m->built;
}

// A frame for `o` (a new reference, taken over).  Subclasses and built
// objects are looked into as the garbage collector sees them, which finds
// their attributes too.
bool open_frame(PyObject* o, Frames& frames, Children& children) {
  Frame f = {o, Frame::built, 0, nullptr, 0, 0, 0};
  if (PyList_CheckExact(o)) {
    f.kind = Frame::list;
  } else if (PyTuple_CheckExact(o)) {
    f.kind = Frame::tuple;
  } else if (PyDict_CheckExact(o)) {
    f.kind = Frame::dict;
  } else if (PySet_CheckExact(o) || PyFrozenSet_CheckExact(o)) {
    f.kind = Frame::set;
    f.more = PyObject_GetIter(o);
    if (!f.more) {
      Py_DECREF(o);
      return false;
    }
  } else {
    f.begin = children.size();
    auto traverse = reinterpret_cast<traverseproc>(PyType_GetSlot(Py_TYPE(o), Py_tp_traverse));
    if (traverse && traverse(o, collect_child, &children) != 0) {
      Py_DECREF(o);
      return false;
    }
    f.next = Py_ssize_t(f.begin);
    f.end = children.size();
  }
  return frames.push(f);
}

// The next object in f's contents (a new reference), or nullptr at their end
// or with an exception set.
PyObject* next_child(Frame& f, Children& children) {
  switch (f.kind) {
    case Frame::list:
      if (f.next >= PyList_Size(f.obj)) return nullptr;
      return Py_XNewRef(PyList_GetItem(f.obj, f.next++));
    case Frame::tuple:
      if (f.next >= PyTuple_Size(f.obj)) return nullptr;
      return Py_XNewRef(PyTuple_GetItem(f.obj, f.next++));
    case Frame::dict: {
      if (PyObject* value = f.more) {
        f.more = nullptr;
        return value;
      }
      PyObject *key, *value;
      if (!PyDict_Next(f.obj, &f.next, &key, &value)) return nullptr;
      f.more = Py_NewRef(value);
      return Py_NewRef(key);
    }
    case Frame::set:
      return PyIter_Next(f.more);
    case Frame::built:
      if (size_t(f.next) >= f.end) return nullptr;
      return Py_NewRef(children[size_t(f.next++)]);
  }
  return nullptr;
}

}  // namespace

bool nests_within_limit(PyObject* root, PyObject* const* built, size_t n_built, Pacer& pacer) {
  Charge charged;  // what the walk holds is bounded by the message itself
  Marks marks;
  Children children(&charged);
  Frames frames(&charged);
  for (size_t i = 0; i < n_built; ++i) {
    Mark* m = marks.insert(built[i]);
    if (!m) return false;
    m->built = true;
  }
  auto enter = [&](PyObject* o) {
    Mark* m = marks.insert(o);
    if (!m) {
      Py_DECREF(o);
      return false;
    }
    m->open = true;
    return open_frame(o, frames, children);
  };
  if (!walks_into(root, marks)) return true;
  if (!enter(Py_NewRef(root))) return false;
  while (!frames.empty()) {
    if (pacer.due()) pacer.let_others_run();
    Frame& f = frames.back();
    if (Ref child = Ref::steal(next_child(f, children))) {
      if (!walks_into(child.get(), marks)) continue;
      Mark* m = marks.find(child.get());
      if (m && m->open) continue;  // a cycle: cut here
      if (m && m->done) {
        if (m->height > f.height) f.height = m->height;
        if (int(frames.size()) + m->height > kMaxDepth) return false;
        continue;
      }
      if (int(frames.size()) >= kMaxDepth) return false;
      if (!enter(child.release())) return false;
      continue;
    }
    if (PyErr_Occurred()) return false;
    int height = f.height + 1;
    Mark* m = marks.find(f.obj);
    m->open = false;
    m->done = true;
    m->height = uint16_t(height);
    if (f.kind == Frame::built) children.shrink(f.begin);
    frames.pop();
    if (frames.empty()) return height <= kMaxDepth;
    Frame& parent = frames.back();
    if (height > parent.height) parent.height = height;
    if (int(frames.size()) + height > kMaxDepth) return false;
  }
  return true;
}

}  // namespace velqo::wire
