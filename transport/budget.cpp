// The budget shared by the process's frames and the allowance of one
// message's decoding; see budget.hpp.
#include "budget.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "buffer.hpp"

namespace velqo::wire {
namespace {

// Bytes that frames longer than a connection's base buffer hold while they
// are received, and that decoders hold for what they build.
std::atomic<std::size_t> taken_bytes{0};
// A sender waiting for room sleeps on this; whoever gives bytes back wakes
// it when there is one.
std::mutex room_mutex;
std::condition_variable room_freed;
std::atomic<int> room_waiters{0};

// A setting as read last: the object it was (a reference kept, so that the
// same address cannot stand for another object) and what it said.
struct Bound {
  PyObject* seen = nullptr;
  long long value = -1;
};
Bound factor_setting, limit_setting;

// settings.<name>, read from a module's dict directly: a lookup of the
// attribute would cost loads() of a small message a tenth more.
Ref setting(PyObject* name) {
  if (!state.settings_dict) return Ref::steal(PyObject_GetAttr(state.settings, name));
  PyObject* value = PyDict_GetItemWithError(state.settings_dict, name);
  if (!value && !PyErr_Occurred()) {
    Ref module = Ref::steal(PyModule_GetNameObject(state.settings));
    if (module)
      PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", module.get(), name);
  }
  return Ref::borrow(value);
}

// settings.<name>: an int >= 0, or None for no bound (-1); converted again
// only when it is another object than last time.
bool read_bound(PyObject* name, Bound& b, long long* bound) {
  Ref value = setting(name);
  if (!value) return false;
  if (value.get() != b.seen) {
    long long v = -1;
    if (value.get() != Py_None) {
      int overflow = 0;
      v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
      if (v == -1 && PyErr_Occurred()) return false;
      if (overflow > 0) v = std::numeric_limits<long long>::max();
      if (overflow < 0 || v < 0) {
        PyErr_Format(PyExc_ValueError, "velqo.ring.%U must be None or an int >= 0", name);
        return false;
      }
    }
    replace(b.seen, value.get());
    b.value = v;
  }
  *bound = b.value;
  return true;
}

}  // namespace

bool take_budget(std::size_t n, long long budget) noexcept {
  if (budget < 0) return true;
  std::size_t before = taken_bytes.fetch_add(n);
  if (before + n > static_cast<unsigned long long>(budget)) {
    taken_bytes.fetch_sub(n);
    return false;
  }
  return true;
}

void give_budget(std::size_t n) noexcept {
  taken_bytes.fetch_sub(n);
  if (room_waiters.load() == 0) return;
  std::lock_guard<std::mutex> lock(room_mutex);
  room_freed.notify_all();
}

// The waiter counts itself before it tries, under the mutex that a giver
// takes to notify: a giver either sees it and wakes it, or gave back before
// its try.
bool wait_budget(std::size_t n, long long budget, double deadline) {
  std::unique_lock<std::mutex> lock(room_mutex);
  room_waiters.fetch_add(1);
  bool taken;
  while (!(taken = take_budget(n, budget))) {
    double left = deadline - monotonic();
    if (left <= 0) break;
    room_freed.wait_for(lock, std::chrono::duration<double>(std::min(left, 1e6)));
  }
  room_waiters.fetch_sub(1);
  return taken;
}

// What any frame may decode to by the factor, however short: a tiny frame's
// fixed costs (a dict's table, say) pass 64 bytes a byte of it.
constexpr long long kAllowanceFloor = 64 * 1024;

Py_ssize_t Allowance::of(Py_ssize_t size) const noexcept {
  constexpr long long most = PY_SSIZE_T_MAX;
  long long by_size = most;
  if (factor >= 0 && __builtin_mul_overflow(factor, static_cast<long long>(size), &by_size))
    by_size = most;
  if (factor >= 0 && by_size < kAllowanceFloor) by_size = kAllowanceFloor;
  long long bound = limit >= 0 && limit < by_size ? limit : by_size;
  return static_cast<Py_ssize_t>(bound < most ? bound : most);
}

bool read_allowance(Allowance* allowance) {
  if (!state.settings) {
    PyErr_SetString(PyExc_RuntimeError, "velqo._wire: configure(settings=...) was not called");
    return false;
  }
  return read_bound(state.names.DECODE_FACTOR, factor_setting, &allowance->factor) &&
         read_bound(state.names.DECODE_LIMIT, limit_setting, &allowance->limit);
}

}  // namespace velqo::wire
