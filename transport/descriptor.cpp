/*
 * Tells sockets that can be driven by descriptor from those that need their own methods, waits for
 * a plain one without the interpreter lock, and turns failed transfers into Python exceptions.
 * Transfer's waits and blocking reads end in an Io value, which raise_io() converts into an
 * exception while deciding whether the connection stays usable. For other objects, ObjectDeadline
 * lends the connection's limit to the object's own time-out. Calls into Python need the lock, so a
 * wait gives it up around the system call and takes it back before asking the socket object
 * anything.
 */
#include "descriptor.hpp"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>

namespace velqo::wire::conn {

std::atomic<int> lock_waiters{0};

// Raises OSError (or the subclass that fits) for `error`.
void set_errno_error(int error) {
  // PyErr_SetFromErrno() reads errno, and picks the subclass from it: EAGAIN gives
  // BlockingIOError.
  errno = error;
  PyErr_SetFromErrno(PyExc_OSError);
}

// The descriptor of a socket.socket, or -1 once the object was closed.
// Only valid while the interpreter lock stays held.
bool socket_fd(PyObject* sock, int* fd) {
  Ref number = call_method(sock, state.names.fileno);
  if (!number) return false;
  long value = PyLong_AsLong(number.get());
  // -1 is also what fileno() gives for a closed socket, so only a pending exception marks a
  // failure.
  if (value == -1 && PyErr_Occurred()) return false;
  *fd = value < 0 || value > INT32_MAX ? -1 : static_cast<int>(value);
  return true;
}

// Whether `sock` is a plain socket.socket of a TCP or Unix stream, whose
// descriptor the connection may read and write itself.  A subclass (an
// ssl.SSLSocket) or any other object goes through its own methods.
bool classify(PyObject* sock, Descriptor* descriptor) {
  *descriptor = Descriptor();
  if (Py_TYPE(sock) != reinterpret_cast<PyTypeObject*>(state.socket_type)) return true;
  int fd;
  if (!socket_fd(sock, &fd)) return false;
  if (fd < 0) {
    descriptor->plain = true;   // closed already: every operation fails with EBADF
    return true;
  }
  int kind = 0;
  socklen_t size = sizeof kind;
  sockaddr_storage address;
  socklen_t address_size = sizeof address;
  // A failed query is no error here: the result stays as reset above and no exception is set.
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &kind, &size) != 0 || kind != SOCK_STREAM ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) != 0)
    return true;
  int family = address.ss_family;
  descriptor->plain = family == AF_INET || family == AF_INET6 || family == AF_UNIX;
  return true;
}

// The socket's own time-out: seconds, or -1 for none (blocking).
bool socket_timeout(PyObject* sock, double* timeout) {
  Ref value = call_method(sock, state.names.gettimeout);
  if (!value) return false;
  // None becomes -1, while a non-blocking socket keeps its 0; callers must tell the two apart.
  if (value.get() == Py_None) {
    *timeout = -1;
    return true;
  }
  *timeout = PyFloat_AsDouble(value.get());
  return !(*timeout == -1 && PyErr_Occurred());
}

// ---------------------------------------------------------------------------
// Transfers

Io Transfer::wait(short events, double deadline, bool idle) {
  bool own = dup_own();
  let_go();
  double shrink_at = idle && c_->buffer.capacity() > kBufferBase ? monotonic() + kShrinkAfter
                                                                 : kForever;
  for (;;) {
    // Sleeps to the nearer event. With now 10, shrink_at 40 and deadline 100, the first poll lasts
    // 30 s; the buffer then shrinks, shrink_at becomes kForever and the next poll gets the
    // remaining 60 s.
    double until = std::min(deadline, shrink_at);
    double left = -1;
    if (until != kForever) {
      double now = monotonic();
      if (deadline - now <= 0) return settle(Io::timed_out);
      if (shrink_at <= now) {
        c_->buffer.shrink();
        shrink_at = kForever;
        continue;
      }
      left = until - now;
    }
    if (!own && (left < 0 || left > kTick)) left = kTick;
    int ready = poll_once(fd(), events, left);
    // Saved at once, before another call can overwrite errno.
    int error = errno;
    if (ready > 0) break;
    if (ready == 0) {
      if (!own) {
        hold();
        int fd;
        if (!socket_fd(c_->sock, &fd)) return Io::raised;
        if (fd != fd_ || c_->closed) return Io::socket_closed;
        // Tried again only after the check above, under the same hold of the lock, so the number
        // duplicated is still this socket's.
        own = dup_own();
        let_go();
      }
      continue;
    }
    if (error != EINTR) return settle(fail(error));
    // Signal handlers run under the lock. The loop then recomputes the time left from the absolute
    // deadline, so repeated signals do not lengthen the wait.
    hold();
    if (PyErr_CheckSignals() < 0) return Io::raised;
    let_go();
  }
  // Long mode returns with the lock still released, so the socket object cannot be asked; the dup
  // keeps the stream open whatever happens to the object.
  if (long_) return Io::done;
  hold();
  int fd;
  if (!socket_fd(c_->sock, &fd)) return Io::raised;
  return fd == fd_ && !c_->closed ? Io::done : Io::socket_closed;
}

Io Transfer::read_blocking(char* into, std::size_t room, ssize_t* got, int* error) {
  if (!dup_own()) return Io::would_block;
  let_go();
  for (;;) {
    *got = ::recv(own_, into, room, 0);
    *error = errno;
    // Leaves the loop on data, on end of stream (0) and on errors other than EINTR. Io::done below
    // therefore does not mean that bytes arrived: the caller must look at *got and *error.
    if (*got >= 0 || *error != EINTR) break;
    hold();
    if (PyErr_CheckSignals() < 0) return Io::raised;
    let_go();
  }
  if (long_) return Io::done;
  hold();
  int fd;
  if (!socket_fd(c_->sock, &fd)) return Io::raised;
  return fd == fd_ && !c_->closed ? Io::done : Io::socket_closed;
}

// Raises the Python exception for a failed transfer; marks the connection
// closed unless the failure leaves the stream intact (a time-out or a signal
// handler's exception before anything of a frame was lost).
void raise_io(Connection* c, Io what, int error, bool keeps_stream) {
  switch (what) {
    case Io::done:
    case Io::eof:
      return;
    case Io::timed_out:
      PyErr_SetString(PyExc_TimeoutError, "timed out");
      break;
    case Io::frame_expired: {
      // If the float cannot be made, the exception from that failure stands instead.
      Ref seconds = Ref::steal(PyFloat_FromDouble(c->frame_timeout));
      if (seconds)
        protocol_error("frame not completed within %S s (%zu bytes received)", seconds.get(),
                       c->buffer.unread());
      break;
    }
    case Io::idle_expired: {
      Ref seconds = Ref::steal(PyFloat_FromDouble(c->idle_timeout));
      if (seconds)
        PyErr_Format(PyExc_ConnectionAbortedError, "no message within %S s: connection idle",
                     seconds.get());
      break;
    }
    case Io::send_expired: {
      // Rounded to milliseconds for the message: 2.34567 becomes 2346 / 1000, shown as 2.346.
      Ref seconds = Ref::steal(PyFloat_FromDouble(std::round(c->send_allowed * 1e3) / 1e3));
      if (seconds)
        PyErr_Format(PyExc_ConnectionAbortedError,
                     "message not taken by the peer within %S s (%zu of %zu bytes sent)",
                     seconds.get(), c->send_done, c->send_size);
      break;
    }
    case Io::socket_closed:
      set_errno_error(EBADF);
      break;
    case Io::os_error:
      set_errno_error(error);
      break;
    case Io::would_block:
      set_errno_error(EAGAIN);
      break;
    case Io::raised:
      break;
    case Io::no_memory:
      PyErr_NoMemory();
      break;
  }
  // keeps_stream counts only for a time-out or a raised exception; an OS error closes the
  // connection even when it is true.
  if (!keeps_stream || (what != Io::timed_out && what != Io::raised)) c->closed = true;
}


// Lends the nearer limit to the object. With an own time-out of 5, arm(2) sets 2 and marks it
// limited; a following arm(10) puts 5 back, and expired() then reports false.
bool ObjectDeadline::arm(double seconds) {
  limited_ = false;
  if (seconds == kForever && !changed_) return true;
  // Read once, before the first settimeout(), so own_ never picks up a value lent by the
  // connection.
  if (!own_) {
    own_ = call_method(c_->sock, state.names.gettimeout);
    if (!own_) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
      own_ = Ref::borrow(Py_None);
      unsupported_ = true;
    }
  }
  if (unsupported_) return true;
  double own = -1;
  if (own_.get() != Py_None) {
    own = PyFloat_AsDouble(own_.get());
    if (own == -1 && PyErr_Occurred()) return false;
  }
  Ref value = own_;
  if (seconds != kForever && (own < 0 || seconds < own)) {
    limited_ = true;
    // At least a millisecond: 0 would make the socket non-blocking, and a negative time-out is a
    // ValueError.
    value = Ref::steal(PyFloat_FromDouble(std::max(seconds, 1e-3)));
    if (!value) return false;
  } else if (!changed_) {
    return true;
  }
  // Set before the call, so that restore() still puts the own time-out back if settimeout()
  // raises.
  changed_ = limited_;
  return static_cast<bool>(call_method1(c_->sock, state.names.settimeout, value.get()));
}

}  // namespace velqo::wire::conn
