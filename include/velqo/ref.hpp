// Owned references to Python objects, for every extension module of the
// package.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace velqo {

// A strong reference, released when the Ref goes out of scope.  An empty Ref
// stands for "failed, a Python exception is set" wherever a function returns
// one.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a reference the caller owns (the result of a "new reference"
  // API call).  Null stays null.
  static Ref steal(PyObject* o) noexcept {
    Ref r;
    r.p_ = o;
    return r;
  }
  // Takes a strong reference of its own to a borrowed pointer.
  static Ref borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return steal(o);
  }
  Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  // Hands out a new strong reference; the Ref keeps its own.
  PyObject* new_ref() const noexcept {
    Py_XINCREF(p_);
    return p_;
  }
  // Gives up ownership without touching the count.
  PyObject* release() noexcept {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Sets `slot` to a new reference of `value` and drops what it held.
inline void replace(PyObject*& slot, PyObject* value) noexcept {
  PyObject* old = slot;
  Py_XINCREF(value);
  slot = value;
  Py_XDECREF(old);
}

}  // namespace velqo
