// The descriptor of a connection's plain socket, read and written directly.
//
// A read or write with the interpreter lock held uses the number that
// sock.fileno() gave under that same lock: socket.close() marks the object
// closed (fileno() -1) before it closes the number, so the number is still
// this socket's.  Without the lock (a wait, a long transfer, a reply sent
// while other threads wait for the lock) the connection uses a dup() of it,
// made under the lock and closed right after, which no other socket can get
// while it is open: a connection blocked in a wait holds two descriptors.
// A blocked wait sleeps in poll(), or in recv() when nothing is timed, until
// the socket is ready, with no periodic wake-up: another thread ends it by
// shutting the socket down (Connection.close() does, and so does the server
// when it stops), not by closing the socket object alone.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>

#include "connection_object.hpp"

namespace velqo::wire::conn {

enum class Io {
  done,
  eof,
  timed_out,
  frame_expired,  // FRAME_TIMEOUT passed in the middle of a frame
  idle_expired,   // IDLE_TIMEOUT passed between frames
  send_expired,   // the peer did not take a message in time
  socket_closed,  // another thread closed the socket object
  os_error,
  would_block,    // a non-blocking socket (time-out 0)
  raised,         // a Python exception is set (a signal handler raised)
  no_memory,
};

// Connection threads waiting in a Transfer to take the interpreter lock back.
extern std::atomic<int> lock_waiters;

// Tracks the interpreter lock and the descriptor during one transfer.  The
// lock is held on entry; `go_long()` dups the descriptor and releases the
// lock for the rest of the transfer; the destructor closes the dup and takes
// the lock back.
class Transfer {
 public:
  Transfer(Connection* c, int fd) : c_(c), fd_(fd) {}
  ~Transfer() {
    if (own_ >= 0) close(own_);
    hold();
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  int fd() const { return own_ >= 0 ? own_ : fd_; }
  int error() const { return error_; }
  bool long_mode() const { return long_; }

  // Continues without the interpreter lock, on a dup of the descriptor.
  // Stays with the lock if no descriptor is left for the dup.
  void go_long() {
    if (long_ || !dup_own()) return;
    long_ = true;
    let_go();
  }

  Io fail(int error) {
    error_ = error;
    return Io::os_error;
  }

  // A signal interrupted a system call: run the Python handlers (which may
  // raise), then carry on.
  Io interrupted() {
    hold();
    Io result = PyErr_CheckSignals() < 0 ? Io::raised : Io::done;
    if (result == Io::done && long_) let_go();
    return result;
  }

  // Waits until the descriptor is ready for `events`, up to `deadline`,
  // without the interpreter lock and without waking up meanwhile, except
  // once to give back a grown buffer (`idle`).  It polls a dup: poll()
  // looks a number up again each time it wakes, so on the socket's own
  // number, closed and reused by another socket meanwhile, it could miss
  // the shutdown that ends the wait and sleep on the other socket instead.
  // Once ready it takes the lock back (except in long mode) and checks that
  // the socket object still has its number, and that close() was not called
  // meanwhile, before the caller reads or writes.  Out of descriptors for
  // the dup, it polls the number itself, waking every kTick to check it
  // under the lock and to try the dup again.
  Io wait(short events, double deadline, bool idle);

  // A wait with no deadline and a read in one system call: recv() blocks on
  // the dup, without the interpreter lock, until data arrives or the socket
  // is shut down.  `*got` and `*error` are recv()'s result and errno (EAGAIN
  // when the descriptor does not block after all); as after wait(), the
  // lock is held again (except in long mode) and the socket checked.
  // Without a dup it reads nothing and returns would_block.
  Io read_blocking(char* into, std::size_t room, ssize_t* got, int* error);

 private:
  // Back to the state of the current mode: the lock held, unless long.
  Io settle(Io result) {
    if (!long_) hold();
    return result;
  }
  // Made while the lock is held (or in long mode, where it exists already).
  bool dup_own() {
    if (own_ < 0) own_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    return own_ >= 0;
  }
  void let_go() {
    if (!saved_) saved_ = PyEval_SaveThread();
  }
  void hold() {
    if (saved_) {
      lock_waiters.fetch_add(1, std::memory_order_relaxed);
      PyEval_RestoreThread(saved_);
      lock_waiters.fetch_sub(1, std::memory_order_relaxed);
      saved_ = nullptr;
    }
  }

  Connection* c_;
  int fd_;                      // the socket's own number, checked under the lock
  int own_ = -1;                // a dup for waiting and long transfers
  bool long_ = false;
  int error_ = 0;
  PyThreadState* saved_ = nullptr;
};

// Raises the Python exception for a failed transfer; marks the connection
// closed unless the failure leaves the stream intact (a time-out or a signal
// handler's exception before anything of a frame was lost).
void raise_io(Connection* c, Io what, int error, bool keeps_stream);

// A limit of the connection's own on an operation of the socket object (an
// ssl.SSLSocket), carried by the object's time-out: `arm(seconds)` sets it
// to the nearer of the two for the next call, `expired()` tells whether a
// time-out of that call was the connection's limit, and the object's own
// time-out is put back by `restore()` or at the latest on destruction.  An
// object without gettimeout() gets no limit.  (An SSLSocket's sendall()
// gives each of its sends the whole time-out: a peer must take some of the
// message in each such stretch.)
class ObjectDeadline {
 public:
  explicit ObjectDeadline(Connection* c) : c_(c) {}
  ~ObjectDeadline() {
    PyObject* raised = PyErr_GetRaisedException();
    if (!restore()) PyErr_Clear();
    PyErr_SetRaisedException(raised);
  }
  ObjectDeadline(const ObjectDeadline&) = delete;
  ObjectDeadline& operator=(const ObjectDeadline&) = delete;

  bool arm(double seconds);

  bool expired() const { return limited_ && PyErr_ExceptionMatches(PyExc_TimeoutError); }

  bool restore() {
    if (!changed_) return true;
    changed_ = false;
    return static_cast<bool>(call_method1(c_->sock, state.names.settimeout, own_.get()));
  }

 private:
  Connection* c_;
  Ref own_;               // the object's own time-out, once read
  bool unsupported_ = false;
  bool changed_ = false;  // the object's time-out is ours now
  bool limited_ = false;  // ... and nearer than its own
};


}  // namespace velqo::wire::conn
