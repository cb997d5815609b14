// The message connection: frames of one stream socket, read and written on
// the socket's descriptor directly.
//
// Descriptors.  A read or write with the interpreter lock held uses the
// number that sock.fileno() gave under that same lock: socket.close() marks
// the object closed (fileno() -1) before it closes the number, so the number
// is still this socket's.  Without the lock (a wait, a long transfer) the
// connection uses a dup() of it, made under the lock and closed right after,
// which no other socket can get while it is open: a connection blocked in a
// wait holds two descriptors.  A blocked wait sleeps in poll() until the
// socket is ready, with no periodic wake-up: another thread ends it by
// shutting the socket down (Connection.close() does, and so does the server
// when it stops), not by closing the socket object alone.
#include "connection.hpp"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "budget.hpp"
#include "buffer.hpp"
#include "decode.hpp"
#include "encode.hpp"

namespace velqo::wire {
namespace {

constexpr std::size_t kHeader = 8;
// Base size of the receive buffer (exported as _BUFSIZE).
constexpr std::size_t kBufferBase = 64 * 1024;
// A transfer with more than this many bytes still to go runs without the
// interpreter lock.
constexpr std::size_t kLongTransfer = 64 * 1024;
// An idle connection whose buffer grew gives the memory back after this
// long without data (at once would cost a stream of large frames a fresh
// allocation each).
constexpr double kShrinkAfter = 0.5;
// How often a wait without a dup (none could be made) checks its number.
constexpr double kTick = 0.5;
constexpr double kForever = std::numeric_limits<double>::infinity();
// Most parts that one sendmsg takes (IOV_MAX).
constexpr std::size_t kMaxParts = 1024;
// Deepest container nesting that the snapshot of a message copies.
constexpr int kSnapshotDepth = 256;

// ---------------------------------------------------------------------------
// Names and objects looked up once

#define CONNECTION_NAMES(X)            \
  X(fileno, "fileno")                  \
  X(gettimeout, "gettimeout")          \
  X(settimeout, "settimeout")          \
  X(recv_into, "recv_into")            \
  X(sendall, "sendall")                \
  X(close, "close")                    \
  X(release, "release")                \
  X(setsockopt, "setsockopt")          \
  X(dunder_module, "__module__")       \
  X(dump, "dump")                      \
  X(builtins, "builtins")              \
  X(copy, "copy")                      \
  X(changed_size, "changed size during iteration")

struct Names {
#define DECLARE_NAME(id, text) PyObject* id = nullptr;
  CONNECTION_NAMES(DECLARE_NAME)
#undef DECLARE_NAME
};
Names names;

struct Cached {
  PyTypeObject* connection_type = nullptr;
  PyObject* socket_type = nullptr;   // socket.socket
  PyObject* dumps = nullptr;         // pickle.dumps
  PyObject* Pickler = nullptr;       // pickle.Pickler
  PyTypeObject* sink_type = nullptr;
  PyObject* protocol = nullptr;      // 5
  PyObject* handshake = nullptr;     // set_handshake(fn), or null
};
Cached cached;

bool init_cached() {
#define INIT_NAME(id, text)                        \
  if (!names.id) {                                 \
    names.id = PyUnicode_InternFromString(text);   \
    if (!names.id) return false;                   \
  }
  CONNECTION_NAMES(INIT_NAME)
#undef INIT_NAME
  if (!cached.socket_type) {
    Ref socket_module = Ref::steal(PyImport_ImportModule("socket"));
    if (!socket_module) return false;
    cached.socket_type = PyObject_GetAttrString(socket_module.get(), "socket");
    if (!cached.socket_type) return false;
  }
  if (!cached.dumps) {
    Ref pickle = Ref::steal(PyImport_ImportModule("pickle"));
    if (!pickle) return false;
    cached.dumps = PyObject_GetAttrString(pickle.get(), "dumps");
    if (!cached.dumps) return false;
    cached.Pickler = PyObject_GetAttrString(pickle.get(), "Pickler");
    if (!cached.Pickler) return false;
  }
  if (!cached.protocol) {
    cached.protocol = PyLong_FromLong(5);
    if (!cached.protocol) return false;
  }
  return true;
}

Ref call_method(PyObject* obj, PyObject* name) {
  PyObject* args[] = {obj};
  return Ref::steal(
      PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref call_method1(PyObject* obj, PyObject* name, PyObject* arg) {
  PyObject* args[] = {obj, arg};
  return Ref::steal(
      PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

Ref call1(PyObject* fn, PyObject* arg) {
  PyObject* args[] = {nullptr, arg};
  return Ref::steal(PyObject_Vectorcall(fn, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                        nullptr));
}

// Raises OSError (or the subclass that fits) for `error`.
void set_errno_error(int error) {
  errno = error;
  PyErr_SetFromErrno(PyExc_OSError);
}

// ---------------------------------------------------------------------------
// The object

// How a connection reaches its socket.
struct Descriptor {
  bool plain = false;     // a socket.socket of TCP or Unix stream: its descriptor is used
};

struct Connection {
  PyObject_HEAD
  PyObject* sock;
  PyObject* onwebs;       // read by the server: print and echo requests
  PyObject* max_frame;    // an int, as the attribute shows it
  PyObject* authkey;
  PyObject* ssl_context;
  // What a reply is: (response, msgid, result); a result that cannot be
  // sent goes as remote_error(text) instead.  Null: no message is a reply.
  PyObject* response;
  PyObject* remote_error;
  PyObject* dict;
  PyObject* weakrefs;
  long long limit;        // max_frame, clamped; negative refuses every frame
  double frame_timeout;   // seconds to complete a frame once it has begun; <0: none
  double frame_deadline;  // when the frame being received must be complete
  double idle_timeout;    // seconds to wait for a frame to begin; <0: none
  double idle_deadline;   // when the frame awaited must have begun
  double send_rate;       // bytes/s a peer must take a message at, past frame_timeout; <0: none
  long long budget;       // limit on the bytes of messages held by the process; <0: none
  Allowance allowance;    // what one frame may decode to
  PyObject* part;         // bytes that the buffer receives part of a frame into, or null
  std::size_t reserved;   // bytes of the budget taken by the frame being received
  std::size_t held;       // ... by the message received last, until the next recv
  // The message being sent, for the error when its peer does not take it.
  std::size_t send_size;
  std::size_t send_done;
  double send_allowed;    // seconds it may take
  bool closed;
  bool trusted;
  bool started;           // the first recv or send has begun
  bool reading;
  bool writing;
  // The last read at a frame boundary found nothing: the peer waits for each
  // reply before it sends again, so the next read there waits first instead
  // of trying (a system call that would fail again).  Cleared when a frame
  // arrives with more data behind it.
  bool wait_first;
  bool exchange_sent;     // the last exchange() sent its message
  Descriptor descriptor;
  Buffer buffer;
};

bool exceeds_limit(const Connection* c, unsigned long long length) {
  return c->limit < 0 || length > static_cast<unsigned long long>(c->limit);
}

// The descriptor of a socket.socket, or -1 once the object was closed.
// Only valid while the interpreter lock stays held.
bool socket_fd(PyObject* sock, int* fd) {
  Ref number = call_method(sock, names.fileno);
  if (!number) return false;
  long value = PyLong_AsLong(number.get());
  if (value == -1 && PyErr_Occurred()) return false;
  *fd = value < 0 || value > INT32_MAX ? -1 : static_cast<int>(value);
  return true;
}

// Whether `sock` is a plain socket.socket of a TCP or Unix stream, whose
// descriptor the connection may read and write itself.  A subclass (an
// ssl.SSLSocket) or any other object goes through its own methods.
bool classify(PyObject* sock, Descriptor* descriptor) {
  *descriptor = Descriptor();
  if (Py_TYPE(sock) != reinterpret_cast<PyTypeObject*>(cached.socket_type)) return true;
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
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &kind, &size) != 0 || kind != SOCK_STREAM ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_size) != 0)
    return true;
  int family = address.ss_family;
  descriptor->plain = family == AF_INET || family == AF_INET6 || family == AF_UNIX;
  return true;
}

// The socket's own time-out: seconds, or -1 for none (blocking).
bool socket_timeout(PyObject* sock, double* timeout) {
  Ref value = call_method(sock, names.gettimeout);
  if (!value) return false;
  if (value.get() == Py_None) {
    *timeout = -1;
    return true;
  }
  *timeout = PyFloat_AsDouble(value.get());
  return !(*timeout == -1 && PyErr_Occurred());
}

// ---------------------------------------------------------------------------
// One blocking transfer on the descriptor of a plain socket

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
std::atomic<int> lock_waiters{0};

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
  Io wait(short events, double deadline, bool idle) {
    bool own = dup_own();
    let_go();
    double shrink_at = idle && c_->buffer.capacity() > kBufferBase ? monotonic() + kShrinkAfter
                                                                   : kForever;
    for (;;) {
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
      int error = errno;
      if (ready > 0) break;
      if (ready == 0) {
        if (!own) {
          hold();
          int fd;
          if (!socket_fd(c_->sock, &fd)) return Io::raised;
          if (fd != fd_ || c_->closed) return Io::socket_closed;
          own = dup_own();
          let_go();
        }
        continue;
      }
      if (error != EINTR) return settle(fail(error));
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

  // A wait with no deadline and a read in one system call: recv() blocks on
  // the dup, without the interpreter lock, until data arrives or the socket
  // is shut down.  `*got` and `*error` are recv()'s result and errno (EAGAIN
  // when the descriptor does not block after all); as after wait(), the
  // lock is held again (except in long mode) and the socket checked.
  // Without a dup it reads nothing and returns would_block.
  Io read_blocking(char* into, std::size_t room, ssize_t* got, int* error) {
    if (!dup_own()) return Io::would_block;
    let_go();
    for (;;) {
      *got = ::recv(own_, into, room, 0);
      *error = errno;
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
void raise_io(Connection* c, Io what, int error, bool keeps_stream) {
  switch (what) {
    case Io::done:
    case Io::eof:
      return;
    case Io::timed_out:
      PyErr_SetString(PyExc_TimeoutError, "timed out");
      break;
    case Io::frame_expired: {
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
  if (!keeps_stream || (what != Io::timed_out && what != Io::raised)) c->closed = true;
}

// ---------------------------------------------------------------------------
// Receiving

// The peer closed the stream: between frames a clean close, else a cut-off.
PyObject* raise_eof(Connection* c, std::size_t need) {
  c->closed = true;
  std::size_t have = c->buffer.unread();
  if (have == 0) {
    PyErr_SetString(state.ConnectionClosed, "connection closed by the peer");
  } else {
    PyErr_Format(PyExc_ConnectionResetError,
                 "connection closed in the middle of a frame (%zu of %zu bytes received)", have,
                 need);
  }
  return nullptr;
}

// The first bytes of a frame are in: FRAME_TIMEOUT runs from now.
void frame_begins(Connection* c) {
  c->frame_deadline = c->frame_timeout < 0 ? kForever : monotonic() + c->frame_timeout;
}

// Takes `need` bytes of BUFFER_BUDGET for the frame being received, once,
// if it is longer than the base buffer.
bool reserve(Connection* c, std::size_t need) {
  if (need <= kBufferBase || c->reserved || c->budget < 0) return true;
  if (!take_budget(need, c->budget)) return false;
  c->reserved = need;
  return true;
}

// Gives back what the connection holds: the frame being received, and the
// message received last.
void release(Connection* c) {
  if (c->reserved) give_budget(c->reserved);
  if (c->held) give_budget(c->held);
  c->reserved = c->held = 0;
}

// The frame received is a message now, held until the next recv.
void hold_received(Connection* c) {
  c->held += c->reserved;
  c->reserved = 0;
}

void release_held(Connection* c) {
  if (c->held) give_budget(c->held);
  c->held = 0;
}

void drop_part(Connection* c) {
  c->buffer.clear_part();
  Py_CLEAR(c->part);
}

// A payload of at least this many bytes that is mostly one bytes object (a
// call's argument, a reply's result) is received straight into that object:
// one copy less, and the buffer holds only the rest of the frame.
constexpr std::size_t kAsidePart = 128 * 1024;
// What is read at most into the buffer before the layout of a frame is known.
constexpr std::size_t kLeadRead = kBufferBase;

// Sets up the part of the frame of `need` bytes whose header is buffered, if
// it has one (the bytes object is allocated here, within the frame's size,
// which passed the frame limit and the budget).
bool start_part(Connection* c, std::size_t need) {
  Buffer& buffer = c->buffer;
  if (c->trusted || !c->descriptor.plain || need - kHeader < kAsidePart) return true;
  std::size_t have = buffer.buffered();
  if (have >= need) return true;
  std::size_t at = 0, length = 0;
  if (!find_part(buffer.unread_data() + kHeader, have - kHeader, need - kHeader, kAsidePart, &at,
                 &length))
    return true;
  PyObject* part = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(length));
  if (!part) {
    c->closed = true;
    return false;
  }
  buffer.set_part(kHeader + at, PyBytes_AsString(part), length);
  c->part = part;
  return true;
}

// Reads from the descriptor until `need` unread bytes are buffered.
bool fill_plain(Connection* c, std::size_t need) {
  Buffer& buffer = c->buffer;
  double timeout;
  int fd;
  if (!socket_timeout(c->sock, &timeout) || !socket_fd(c->sock, &fd)) return false;
  if (fd < 0) {
    raise_io(c, Io::socket_closed, 0, false);
    return false;
  }
  Io result = Io::done;
  int error = 0;
  {
    Transfer io(c, fd);
    double since = monotonic();
    // Waiting lets go of the lock even when the data is there already.  While
    // other connection threads wait for the lock, it would pass to a sleeping
    // thread (tens of microseconds with nobody holding it) and this one would
    // sleep in turn to take it back: a read that may fail costs less.
    bool wait_first = c->wait_first && timeout != 0 && buffer.unread() == 0 &&
                      lock_waiters.load(std::memory_order_relaxed) == 0;
    // A wait between frames with nothing to time (a blocking socket, no
    // IDLE_TIMEOUT, no grown buffer to give back) is a blocking recv().
    bool may_block = timeout < 0 && c->idle_deadline == kForever;
    auto blocks = [&] {
      return may_block && buffer.unread() == 0 && buffer.capacity() <= kBufferBase;
    };
    while (buffer.unread() < need) {
      if (!buffer.make_room(need)) {
        result = Io::no_memory;
        break;
      }
      std::size_t room = buffer.space_size();
      // A frame's first bytes: not much beyond them before its layout is known.
      if (need <= kLeadRead && room > kLeadRead) room = kLeadRead;
      // Waiting first goes the way of a read that found nothing.
      ssize_t got = -1;
      errno = EAGAIN;
      if (wait_first && blocks()) {
        int read_error = EAGAIN;
        result = io.read_blocking(buffer.space(), room, &got, &read_error);
        if (result == Io::would_block || (got < 0 && read_error == EAGAIN)) {
          may_block = false;  // no dup, or a descriptor that does not block: poll
          result = Io::done;
        } else if (result != Io::done) {
          break;
        }
        errno = read_error;
      } else if (!wait_first) {
        got = ::recv(io.fd(), buffer.space(), room, MSG_DONTWAIT);
      }
      wait_first = false;
      if (got > 0) {
        if (buffer.unread() == 0) frame_begins(c);
        buffer.received(static_cast<std::size_t>(got));
        since = monotonic();
        if (need - std::min(need, buffer.unread()) > kLongTransfer) io.go_long();
        continue;
      }
      if (got == 0) {
        result = Io::eof;
        break;
      }
      error = errno;
      if (error == EINTR) {
        if ((result = io.interrupted()) != Io::done) break;
        continue;
      }
      if (error != EAGAIN && error != EWOULDBLOCK) {
        result = io.fail(error);
        break;
      }
      if (timeout == 0) {
        result = Io::would_block;
        break;
      }
      if (buffer.unread() == 0) c->wait_first = true;
      if (blocks()) {
        wait_first = true;
        continue;
      }
      // The socket's time-out counts from the last data, as for each of its
      // own reads; the frame and idle limits are absolute.
      double deadline = timeout < 0 ? kForever : since + timeout;
      bool idle = buffer.unread() == 0;
      double limit = idle ? c->idle_deadline : c->frame_deadline;
      bool limited = limit <= deadline;
      if (limited) deadline = limit;
      result = io.wait(POLLIN, deadline, idle);
      if (result == Io::timed_out && limited)
        result = idle ? Io::idle_expired : Io::frame_expired;
      if (result != Io::done) break;
    }
    error = io.error();
  }
  if (result == Io::done) return true;
  if (result == Io::eof && c->closed) result = Io::socket_closed;  // close() shut it down
  if (result == Io::eof) return raise_eof(c, need);
  raise_io(c, result, error, true);
  return false;
}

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

  bool arm(double seconds) {
    limited_ = false;
    if (seconds == kForever && !changed_) return true;
    if (!own_) {
      own_ = call_method(c_->sock, names.gettimeout);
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
      value = Ref::steal(PyFloat_FromDouble(std::max(seconds, 1e-3)));
      if (!value) return false;
    } else if (!changed_) {
      return true;
    }
    changed_ = limited_;
    return static_cast<bool>(call_method1(c_->sock, names.settimeout, value.get()));
  }

  bool expired() const { return limited_ && PyErr_ExceptionMatches(PyExc_TimeoutError); }

  bool restore() {
    if (!changed_) return true;
    changed_ = false;
    return static_cast<bool>(call_method1(c_->sock, names.settimeout, own_.get()));
  }

 private:
  Connection* c_;
  Ref own_;               // the object's own time-out, once read
  bool unsupported_ = false;
  bool changed_ = false;  // the object's time-out is ours now
  bool limited_ = false;  // ... and nearer than its own
};

// Reads through the socket object's recv_into (an ssl.SSLSocket, a wrapper).
// The frame and idle limits hold here too: the socket's time-out is
// shortened to the nearer of them for each read, and put back after.
bool fill_object(Connection* c, std::size_t need) {
  Buffer& buffer = c->buffer;
  ObjectDeadline limit(c);
  while (buffer.unread() < need) {
    if (!buffer.make_room(need)) {
      c->closed = true;
      PyErr_NoMemory();
      return false;
    }
    bool idle = buffer.unread() == 0;
    double deadline = idle ? c->idle_deadline : c->frame_deadline;
    if (!limit.arm(deadline == kForever ? kForever : deadline - monotonic())) return false;
    std::size_t space = buffer.space_size();
    Ref view = Ref::steal(PyMemoryView_FromMemory(buffer.space(), static_cast<Py_ssize_t>(space),
                                                  PyBUF_WRITE));
    if (!view) return false;
    Ref got = call_method1(c->sock, names.recv_into, view.get());
    // The buffer may move later: a view kept by the socket must not see it.
    PyObject* raised = PyErr_GetRaisedException();
    if (!call_method(view.get(), names.release)) PyErr_Clear();
    PyErr_SetRaisedException(raised);
    if (!got) {
      if (limit.expired()) {
        PyErr_Clear();
        raise_io(c, idle ? Io::idle_expired : Io::frame_expired, 0, false);
        return false;
      }
      if (PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_TimeoutError))
        c->closed = true;  // a time-out consumed nothing: the caller may retry
      return false;
    }
    Py_ssize_t n = PyLong_AsSsize_t(got.get());
    if (n == -1 && PyErr_Occurred()) return false;
    if (n < 0 || static_cast<std::size_t>(n) > space) {
      c->closed = true;
      PyErr_Format(PyExc_ValueError, "recv_into() returned %zd for a buffer of %zu bytes", n,
                   space);
      return false;
    }
    if (n == 0) return raise_eof(c, need);
    if (idle) frame_begins(c);
    buffer.received(static_cast<std::size_t>(n));
  }
  return limit.restore();
}

bool fill(Connection* c, std::size_t need) {
  if (c->buffer.unread() >= need) return true;
  return c->descriptor.plain ? fill_plain(c, need) : fill_object(c, need);
}

// Runs the handshake hook before the first frame of the connection.
//   if hook: replacement = hook(self, self._sock, server_side)
//            if replacement is not None: self._sock = replacement
bool start(Connection* c, bool server_side) {
  if (c->started) return true;
  c->started = true;
  if (!cached.handshake) return true;
  Ref hook = Ref::borrow(cached.handshake);
  PyObject* args[] = {reinterpret_cast<PyObject*>(c), c->sock, server_side ? Py_True : Py_False};
  Ref replacement = Ref::steal(PyObject_Vectorcall(hook.get(), args, 3, nullptr));
  if (!replacement) {
    c->closed = true;
    return false;
  }
  if (replacement.get() == Py_None) return true;
  Descriptor descriptor;
  if (!classify(replacement.get(), &descriptor)) {
    c->closed = true;
    return false;
  }
  replace(c->sock, replacement.get());
  c->descriptor = descriptor;
  return true;
}

// Marks one operation of a kind in progress; a second one from another
// thread would corrupt the buffer or interleave frames.
class Busy {
 public:
  Busy(bool& flag, const char* doing) : flag_(flag) {
    if (flag_) {
      PyErr_Format(PyExc_RuntimeError, "another thread is %s on this connection", doing);
      return;
    }
    flag_ = owned_ = true;
  }
  ~Busy() {
    if (owned_) flag_ = false;
  }
  explicit operator bool() const { return owned_; }

 private:
  bool& flag_;
  bool owned_ = false;
};

// Reads and decodes one frame.
PyObject* receive_frame(Connection* c) {
  Buffer& buffer = c->buffer;
  if (!fill(c, kHeader)) return nullptr;
  unsigned long long length = read_length(buffer.unread_data());
  if (exceeds_limit(c, length)) {
    c->closed = true;
    return protocol_error("frame of %llu bytes exceeds the limit of %S bytes", length,
                          c->max_frame);
  }
  std::size_t need = kHeader + static_cast<std::size_t>(length);
  if (!reserve(c, need)) {
    c->closed = true;
    return protocol_error(
        "frame of %llu bytes refused: frames being received would pass the budget of %lld "
        "bytes",
        length, c->budget);
  }
  if (!buffer.has_part() && !start_part(c, need)) return nullptr;
  if (!fill(c, need)) return nullptr;
  // The payload is decoded in place, straight from the buffer (and its part).
  PyObject* message;
  if (buffer.has_part()) {
    Part part = {static_cast<Py_ssize_t>(buffer.part_at() - kHeader), c->part};
    message = safe_loads_with_part(buffer.unread_data() + kHeader,
                                   static_cast<Py_ssize_t>(length) - PyBytes_Size(c->part), part,
                                   c->allowance, c->budget);
  } else {
    message = safe_loads(buffer.unread_data() + kHeader, static_cast<Py_ssize_t>(length),
                         c->trusted, c->allowance, c->budget);
  }
  buffer.consume(need);
  drop_part(c);
  hold_received(c);
  if (buffer.unread()) {
    frame_begins(c);
    c->wait_first = false;
  } else {
    c->frame_deadline = kForever;
  }
  // A refused global leaves the stream in step: the frame was read whole and
  // decoded to its end, so the connection goes on and its peer can be
  // answered.  Any other failure ends it.
  if (!message && !PyErr_ExceptionMatches(state.RefusedGlobal)) c->closed = true;
  return message;
}

const char recv_doc[] = "recv($self, /)\n--\n\nWait for the next message and return it.";

PyObject* connection_recv(PyObject* self, PyObject*) {
  auto* c = reinterpret_cast<Connection*>(self);
  if (c->closed) {
    PyErr_SetString(state.ConnectionClosed, "connection is closed");
    return nullptr;
  }
  if (!start(c, true)) return nullptr;
  PyObject* message;
  {
    Busy busy(c->reading, "receiving");
    if (!busy) return nullptr;
    // The message received before is the caller's business now.
    release_held(c);
    if (c->buffer.unread() == 0)
      c->idle_deadline = c->idle_timeout < 0 ? kForever : monotonic() + c->idle_timeout;
    message = receive_frame(c);
  }
  if (c->closed) {
    release(c);
    drop_part(c);
  }
  return message;
}

// ---------------------------------------------------------------------------
// Sending

// type(obj) named as pickle names it: "module.Qualname", bare for builtins.
Ref type_name(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  Ref qualname = Ref::steal(PyType_GetQualName(type));
  if (!qualname) return {};
  Ref module = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(type), names.dunder_module));
  if (!module) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
    PyErr_Clear();
  }
  if (!module || module.get() == Py_None ||
      (PyUnicode_Check(module.get()) && PyUnicode_Compare(module.get(), names.builtins) == 0))
    return qualname;
  if (PyErr_Occurred()) return {};
  return Ref::steal(PyUnicode_FromFormat("%S.%U", module.get(), qualname.get()));
}

// A copy of the containers in `obj`, each copied in one call (which the
// interpreter lock keeps whole while other threads change it); other objects
// are shared.
Ref snapshot(PyObject* obj, int depth) {
  if (depth > kSnapshotDepth) return Ref::borrow(obj);
  if (PyDict_CheckExact(obj)) {
    //   {k: snapshot(v) for k, v in obj.copy().items()}
    Ref copy = Ref::steal(PyDict_Copy(obj));
    Ref result = Ref::steal(PyDict_New());
    if (!copy || !result) return {};
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(copy.get(), &pos, &key, &value)) {
      Ref item = snapshot(value, depth + 1);
      if (!item || PyDict_SetItem(result.get(), key, item.get()) < 0) return {};
    }
    return result;
  }
  if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
    //   [snapshot(v) for v in obj.copy()], tuple(snapshot(v) for v in obj)
    bool is_list = PyList_CheckExact(obj);
    Ref copy = is_list ? Ref::steal(PyList_GetSlice(obj, 0, PY_SSIZE_T_MAX)) : Ref::borrow(obj);
    if (!copy) return {};
    Py_ssize_t n = is_list ? PyList_Size(copy.get()) : PyTuple_Size(copy.get());
    Ref result = Ref::steal(is_list ? PyList_New(n) : PyTuple_New(n));
    if (!result) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* value = is_list ? PyList_GetItem(copy.get(), i) : PyTuple_GetItem(copy.get(), i);
      Ref item = snapshot(value, depth + 1);
      if (!item) return {};
      int stored = is_list ? PyList_SetItem(result.get(), i, item.release())
                           : PyTuple_SetItem(result.get(), i, item.release());
      if (stored < 0) return {};
    }
    return result;
  }
  //   set(obj.copy()), frozenset(obj)
  if (PyAnySet_CheckExact(obj))
    return Ref::steal(PyFrozenSet_CheckExact(obj) ? PyFrozenSet_New(obj) : PySet_New(obj));
  return Ref::borrow(obj);
}

bool changed_during_iteration() {
  if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return false;
  PyObject* exc = PyErr_GetRaisedException();
  Ref text = Ref::steal(PyObject_Str(exc));
  bool changed = text && PyUnicode_Contains(text.get(), names.changed_size) == 1;
  PyErr_Clear();
  PyErr_SetRaisedException(exc);
  return changed;
}

// A message pickled for one frame: one bytes object, or, for a message with
// a large part, the bytes objects that a pickler wrote to a Sink, in order.
struct Encoded {
  Ref whole;    // bytes
  Ref pieces;   // list of bytes
  std::size_t size = 0;
  explicit operator bool() const { return whole || pieces; }
};

// Pickle writes a bytes, bytearray or str of at least its frame size (64
// KiB) past its own buffer: to a file directly, else into that buffer, which
// grows to hold it (realloc of fresh memory, a copy) and is copied once more
// when it is cut to size.  A message with a part of kLargePart or more is
// pickled to a Sink; below that size the copy costs less than the pickler
// object and its write calls (measured: 64 KiB is slower through a Sink,
// 128 KiB twice as fast).
constexpr Py_ssize_t kLargePart = 128 * 1024;
// Where has_large_part() looks: how deep, and how many items of a container.
constexpr int kLargePartDepth = 3;
constexpr Py_ssize_t kLargePartItems = 8;

// Whether `obj` is, or holds near its top, a large part: a call's argument
// or a reply's result.
bool has_large_part(PyObject* obj, int depth) {
  if (PyBytes_CheckExact(obj)) return PyBytes_Size(obj) >= kLargePart;
  if (PyByteArray_CheckExact(obj)) return PyByteArray_Size(obj) >= kLargePart;
  if (PyUnicode_CheckExact(obj)) return PyUnicode_GetLength(obj) >= kLargePart;
  if (depth >= kLargePartDepth) return false;
  bool is_tuple = PyTuple_CheckExact(obj);
  if (is_tuple || PyList_CheckExact(obj)) {
    Py_ssize_t n = is_tuple ? PyTuple_Size(obj) : PyList_Size(obj);
    for (Py_ssize_t i = 0; i < n && i < kLargePartItems; ++i) {
      PyObject* item = is_tuple ? PyTuple_GetItem(obj, i) : PyList_GetItem(obj, i);
      if (has_large_part(item, depth + 1)) return true;
    }
    return false;
  }
  if (PyDict_CheckExact(obj)) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    for (Py_ssize_t i = 0; i < kLargePartItems && PyDict_Next(obj, &pos, &key, &value); ++i)
      if (has_large_part(value, depth + 1)) return true;
  }
  return false;
}

// The file that a message with a large part is pickled to: it keeps what
// each write() gives it, a bytes object as it is (a large part goes to the
// socket without a copy), anything else copied into one.
struct Sink {
  PyObject_HEAD
  PyObject* pieces;   // list of bytes
  std::size_t size;
};

//   def write(self, data):
//       piece = data if type(data) is bytes else bytes(data)
//       if piece: self.pieces.append(piece); self.size += len(piece)
//       return len(piece)
PyObject* sink_write(PyObject* self, PyObject* data) {
  auto* sink = reinterpret_cast<Sink*>(self);
  Ref piece = PyBytes_CheckExact(data) ? Ref::borrow(data) : Ref::steal(PyBytes_FromObject(data));
  if (!piece) return nullptr;
  Py_ssize_t n = PyBytes_Size(piece.get());
  if (n > 0 && PyList_Append(sink->pieces, piece.get()) < 0) return nullptr;
  sink->size += static_cast<std::size_t>(n);
  return PyLong_FromSsize_t(n);
}

void sink_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  Py_XDECREF(reinterpret_cast<Sink*>(self)->pieces);
  freefunc free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

PyMethodDef sink_methods[] = {
    {"write", sink_write, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot sink_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(sink_dealloc)},
    {Py_tp_methods, sink_methods},
    {0, nullptr},
};

PyType_Spec sink_spec = {
    "velqo._wire.Sink",
    sizeof(Sink),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    sink_slots,
};

Ref new_sink() {
  PyTypeObject* type = cached.sink_type;
  allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref sink = Ref::steal(alloc(type, 0));
  if (!sink) return {};
  auto* s = reinterpret_cast<Sink*>(sink.get());
  s->size = 0;
  s->pieces = PyList_New(0);
  if (!s->pieces) return {};
  return sink;
}

// The same bytes as pickle.dumps(msg, 5) either way: the frames that pickle
// cuts do not depend on where it writes them.
//   if not large: return pickle_plain(msg) or pickle.dumps(msg, 5)
//   sink = Sink(); pickle.Pickler(sink, 5).dump(msg); return sink.pieces
Encoded pickle_message(PyObject* msg, bool large) {
  Encoded encoded;
  if (!large) {
    encoded.whole = pickle_plain(msg);
    PyObject* args[] = {msg, cached.protocol};
    if (!encoded.whole)
      encoded.whole = Ref::steal(PyObject_Vectorcall(cached.dumps, args, 2, nullptr));
    if (encoded.whole) encoded.size = static_cast<std::size_t>(PyBytes_Size(encoded.whole.get()));
    return encoded;
  }
  Ref sink = new_sink();
  if (!sink) return encoded;
  PyObject* args[] = {sink.get(), cached.protocol};
  Ref pickler = Ref::steal(PyObject_Vectorcall(cached.Pickler, args, 2, nullptr));
  if (!pickler || !call_method1(pickler.get(), names.dump, msg)) return encoded;
  auto* s = reinterpret_cast<Sink*>(sink.get());
  encoded.pieces = Ref::borrow(s->pieces);
  encoded.size = s->size;
  return encoded;
}

// The pickle of `msg`, retried when another thread changed one of its dicts
// or sets while it was pickled (the server's statistics, for one):
//   for _ in range(3):
//       try: return pickle.dumps(msg, 5)
//       except RuntimeError as e: if "changed size during iteration" not in str(e): raise
//   return pickle.dumps(snapshot(msg), 5)
Encoded encode(PyObject* msg) {
  bool large = has_large_part(msg, 0);
  for (int attempt = 0; attempt < 3; ++attempt) {
    Encoded encoded = pickle_message(msg, large);
    if (encoded || !changed_during_iteration()) return encoded;
    PyErr_Clear();
  }
  Ref copy = snapshot(msg, 0);
  if (!copy) return {};
  return pickle_message(copy.get(), large);
}

//   type(msg) is tuple and len(msg) == 3 and msg[0] == response, False on any error
bool is_reply(const Connection* c, PyObject* msg) {
  if (!c->response || !PyTuple_CheckExact(msg) || PyTuple_Size(msg) != 3) return false;
  int equal = PyObject_RichCompareBool(PyTuple_GetItem(msg, 0), c->response, Py_EQ);
  if (equal < 0) PyErr_Clear();
  return equal == 1;
}

// The pickle of (msg[0], msg[1], remote_error(text)).
Encoded encode_error_reply(const Connection* c, PyObject* msg, PyObject* text) {
  if (!text) return {};
  Ref error = call1(c->remote_error, text);
  if (!error) return {};
  Ref reply = Ref::steal(PyTuple_Pack(3, PyTuple_GetItem(msg, 0), PyTuple_GetItem(msg, 1),
                                      error.get()));
  if (!reply) return {};
  return encode(reply.get());
}

// The payload to send for `msg`:
//   try: payload = encode(msg)
//   except Exception as e:
//       if not reply: raise
//       payload = encode(error reply "cannot encode result of type T: E: e")
//   if len(payload) > max_frame:
//       if not reply: raise ValueError("message of N bytes exceeds the limit of M bytes")
//       payload = encode(error reply "cannot send result of type T: N bytes exceeds ...")
Encoded payload_for(Connection* c, PyObject* msg) {
  bool reply = is_reply(c, msg);
  Encoded payload = encode(msg);
  if (!payload) {
    if (!reply || !PyErr_ExceptionMatches(PyExc_Exception)) return {};
    PyObject* exc = PyErr_GetRaisedException();
    Ref caught = Ref::steal(exc);
    Ref result_type = type_name(PyTuple_GetItem(msg, 2));
    Ref error_type = Ref::steal(PyType_GetName(Py_TYPE(exc)));
    if (!result_type || !error_type) return {};
    payload = encode_error_reply(
        c, msg, Ref::steal(PyUnicode_FromFormat("cannot encode result of type %U: %U: %S",
                                             result_type.get(), error_type.get(), exc))
                 .get());
    if (!payload) return {};
  }
  std::size_t length = payload.size;
  if (!exceeds_limit(c, length)) return payload;
  if (!reply) {
    PyErr_Format(PyExc_ValueError, "message of %zu bytes exceeds the limit of %S bytes", length,
                 c->max_frame);
    return {};
  }
  Ref result_type = type_name(PyTuple_GetItem(msg, 2));
  if (!result_type) return {};
  return encode_error_reply(
      c, msg, Ref::steal(PyUnicode_FromFormat(
                          "cannot send result of type %U: %zu bytes exceeds the limit of %S bytes",
                          result_type.get(), length, c->max_frame))
               .get());
}

// Seconds that sending `size` bytes may take: FRAME_TIMEOUT plus the size
// at MIN_SEND_RATE, so that a peer reading a byte at a time cannot hold the
// message; infinite when either is None.
double send_allowance(const Connection* c, std::size_t size) {
  if (c->frame_timeout < 0 || c->send_rate < 0) return kForever;
  if (c->send_rate == 0) return c->frame_timeout;
  return c->frame_timeout + static_cast<double>(size) / c->send_rate;
}

// Bytes of the budget that a message being sent holds, beyond what the
// connection holds already for the message it answers (often the same
// objects: an echo); given back when the message is out or has failed.
class SendBudget {
 public:
  SendBudget() = default;
  SendBudget(const SendBudget&) = delete;
  SendBudget& operator=(const SendBudget&) = delete;
  ~SendBudget() {
    if (taken_) give_budget(taken_);
  }

  // Takes the bytes, waiting up to FRAME_TIMEOUT (without the interpreter
  // lock) for other messages to make room.  False with the error set.
  bool take(Connection* c, std::size_t size) {
    if (size <= kBufferBase || c->budget < 0 || size <= c->held) return true;
    std::size_t n = size - c->held;
    if (!take_budget(n, c->budget)) {
      double deadline = c->frame_timeout < 0 ? kForever : monotonic() + c->frame_timeout;
      PyThreadState* saved = PyEval_SaveThread();
      bool taken = wait_budget(n, c->budget, deadline);
      PyEval_RestoreThread(saved);
      if (!taken) {
        c->closed = true;
        Ref seconds = Ref::steal(PyFloat_FromDouble(c->frame_timeout));
        if (seconds)
          PyErr_Format(PyExc_ConnectionAbortedError,
                       "message of %zu bytes not sent within %S s: messages held by the "
                       "process would pass the budget of %lld bytes",
                       size, seconds.get(), c->budget);
        return false;
      }
    }
    taken_ = n;
    return true;
  }

 private:
  std::size_t taken_ = 0;
};

// Writes header and payload with one sendmsg where the socket takes them at
// once: with the interpreter lock held for a short frame, without it for a
// long one or once the socket buffer is full.  `parts` (header first) are
// advanced past what was sent.
bool write_parts(Connection* c, iovec* part, std::size_t count, std::size_t left) {
  double timeout;
  int fd;
  if (!socket_timeout(c->sock, &timeout) || !socket_fd(c->sock, &fd)) return false;
  if (fd < 0) {
    raise_io(c, Io::socket_closed, 0, false);
    return false;
  }
  SendBudget budget;
  if (!budget.take(c, left)) return false;
  double now = monotonic();
  double deadline = timeout < 0 ? kForever : now + timeout;
  double allowed = send_allowance(c, left);
  bool limited = now + allowed < deadline;
  if (limited) deadline = now + allowed;
  std::size_t size = left;
  Io result = Io::done;
  int error = 0;
  {
    // Sent without the interpreter lock when it is long or when other
    // connections' threads wait to take the lock back: they run meanwhile,
    // instead of queueing behind every short reply.  With nobody waiting
    // (one connection, pipelined calls) letting go would only cost.
    Transfer io(c, fd);
    if (left > kLongTransfer || lock_waiters.load(std::memory_order_relaxed) > 0) io.go_long();
    while (left) {
      msghdr message = {};
      message.msg_iov = part;
      message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(std::min(count, kMaxParts));
      ssize_t sent = sendmsg(io.fd(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        std::size_t n = static_cast<std::size_t>(sent);
        left -= n;
        while (count && n >= part->iov_len) {
          n -= part->iov_len;
          ++part;
          --count;
        }
        if (count) {
          part->iov_base = static_cast<char*>(part->iov_base) + n;
          part->iov_len -= n;
        }
        continue;
      }
      error = errno;
      if (sent < 0 && error == EINTR) {
        if ((result = io.interrupted()) != Io::done) break;
        continue;
      }
      if (sent < 0 && error != EAGAIN && error != EWOULDBLOCK) {
        result = io.fail(error);
        break;
      }
      if (timeout == 0) {
        result = Io::would_block;
        break;
      }
      if ((result = io.wait(POLLOUT, deadline, false)) != Io::done) {
        if (result == Io::timed_out && limited) result = Io::send_expired;
        break;
      }
      io.go_long();
    }
    error = io.error();
  }
  if (result == Io::done) return true;
  c->send_size = size;
  c->send_done = size - left;
  c->send_allowed = allowed;
  raise_io(c, result, error, false);
  return false;
}

// The frame's header and payload as the parts of one sendmsg.
bool write_plain(Connection* c, const char* header, const Encoded& payload) {
  iovec head = {const_cast<char*>(header), kHeader};
  std::size_t left = kHeader + payload.size;
  if (payload.whole) {
    iovec parts[2] = {head, {PyBytes_AsString(payload.whole.get()), payload.size}};
    return write_parts(c, parts, 2, left);
  }
  PyObject* pieces = payload.pieces.get();
  Py_ssize_t n = PyList_Size(pieces);
  std::size_t count = static_cast<std::size_t>(n) + 1;
  std::unique_ptr<iovec[]> parts(new (std::nothrow) iovec[count]);
  if (!parts) {
    PyErr_NoMemory();
    return false;
  }
  parts[0] = head;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* piece = PyList_GetItem(pieces, i);
    parts[i + 1] = {PyBytes_AsString(piece), static_cast<std::size_t>(PyBytes_Size(piece))};
  }
  return write_parts(c, parts.get(), count, left);
}

// Writes the frame through the socket object's sendall (one call per frame).
bool write_object(Connection* c, const char* header, const Encoded& payload) {
  Ref frame = Ref::steal(
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(kHeader + payload.size)));
  if (!frame) return false;
  char* out = PyBytes_AsString(frame.get());
  std::memcpy(out, header, kHeader);
  out += kHeader;
  if (payload.whole) {
    std::memcpy(out, PyBytes_AsString(payload.whole.get()), payload.size);
  } else {
    for (Py_ssize_t i = 0, n = PyList_Size(payload.pieces.get()); i < n; ++i) {
      PyObject* piece = PyList_GetItem(payload.pieces.get(), i);
      std::size_t size = static_cast<std::size_t>(PyBytes_Size(piece));
      std::memcpy(out, PyBytes_AsString(piece), size);
      out += size;
    }
  }
  std::size_t size = kHeader + payload.size;
  SendBudget budget;
  if (!budget.take(c, size)) return false;
  double allowed = send_allowance(c, size);
  ObjectDeadline limit(c);
  if (limit.arm(allowed) && call_method1(c->sock, names.sendall, frame.get()) &&
      limit.restore())
    return true;
  if (limit.expired()) {
    PyErr_Clear();
    c->send_size = size;
    c->send_done = 0;   // not known: sendall() does not tell
    c->send_allowed = allowed;
    raise_io(c, Io::send_expired, 0, false);
  } else if (PyErr_ExceptionMatches(PyExc_OSError)) {
    c->closed = true;   // part of a frame may be out
  }
  return false;
}

const char send_doc[] =
    "send($self, msg, /)\n--\n\n"
    "Send one message.\n"
    "\n"
    "A reply ``(RESPONSE, msgid, payload)`` whose payload cannot be\n"
    "encoded, or is too big for the limit, is sent as a reply carrying a\n"
    "RemoteError that says so.  Any other message that cannot be encoded\n"
    "raises before anything is sent.";

PyObject* connection_send(PyObject* self, PyObject* msg) {
  auto* c = reinterpret_cast<Connection*>(self);
  if (!start(c, false)) return nullptr;
  bool sent;
  {
    Busy busy(c->writing, "sending");
    if (!busy) return nullptr;
    Encoded payload = payload_for(c, msg);
    if (!payload) return nullptr;
    char header[kHeader];
    write_length(header, static_cast<std::uint64_t>(payload.size));
    sent = c->descriptor.plain ? write_plain(c, header, payload)
                               : write_object(c, header, payload);
  }
  if (!sent) return nullptr;
  Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// A request and its reply

const char exchange_doc[] =
    "exchange($self, msg, timeout, /)\n--\n\n"
    "Send one message and wait for the next one; return it.\n"
    "\n"
    "The same as ``send(msg)`` then ``recv()``, in one call, with the\n"
    "socket's time-out set to ``timeout`` first (seconds, or None) unless it\n"
    "is that already.  When it raises, ``_exchange_sent`` tells whether\n"
    "``msg`` was sent (the failure was in the wait for the reply) or not.";

//   self._exchange_sent = False
//   if self._sock.gettimeout() != timeout: self._sock.settimeout(timeout)
//   self.send(msg)
//   self._exchange_sent = True
//   return self.recv()
PyObject* connection_exchange(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "exchange() takes 2 arguments (%zd given)", nargs);
    return nullptr;
  }
  auto* c = reinterpret_cast<Connection*>(self);
  PyObject *msg = args[0], *timeout = args[1];
  c->exchange_sent = false;
  Ref current = call_method(c->sock, names.gettimeout);
  if (!current) return nullptr;
  int same = PyObject_RichCompareBool(current.get(), timeout, Py_EQ);
  if (same < 0 || (!same && !call_method1(c->sock, names.settimeout, timeout))) return nullptr;
  Ref sent = Ref::steal(connection_send(self, msg));
  if (!sent) return nullptr;
  c->exchange_sent = true;
  return connection_recv(self, nullptr);
}

// ---------------------------------------------------------------------------
// The rest of the interface

const char fileno_doc[] = "fileno($self, /)\n--\n\n";

PyObject* connection_fileno(PyObject* self, PyObject*) {
  return call_method(reinterpret_cast<Connection*>(self)->sock, names.fileno).release();
}

const char close_doc[] = "close($self, /)\n--\n\nMark the connection closed and close its socket.";

//   self._closed = True
//   try: self._sock.close()
//   except OSError: pass
PyObject* connection_close(PyObject* self, PyObject*) {
  auto* c = reinterpret_cast<Connection*>(self);
  c->closed = true;
  if (!c->reading) release(c);
  // A read or write blocked in another thread sleeps on a dup until the
  // socket is shut down.
  int fd;
  if (c->descriptor.plain && (c->reading || c->writing)) {
    if (!socket_fd(c->sock, &fd)) return nullptr;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
  if (!call_method(c->sock, names.close)) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) return nullptr;
    PyErr_Clear();
  }
  Py_RETURN_NONE;
}

//   f"<{type(self).__name__} {'closed' if self.closed else 'open'} {self._sock!r}>"
PyObject* connection_closed_get(PyObject* self, void*);

PyObject* connection_repr(PyObject* self) {
  Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
  if (!name) return nullptr;
  Ref closed = Ref::steal(connection_closed_get(self, nullptr));
  if (!closed) return nullptr;
  return PyUnicode_FromFormat("<%U %s %R>", name.get(), closed.get() == Py_True ? "closed" : "open",
                              reinterpret_cast<Connection*>(self)->sock);
}

// True once the connection has ended (either side):
//   self._closed or self._sock.fileno() < 0 (True if fileno() fails)
PyObject* connection_closed_get(PyObject* self, void*) {
  auto* c = reinterpret_cast<Connection*>(self);
  if (c->closed) Py_RETURN_TRUE;
  Ref number = call_method(c->sock, names.fileno);
  if (!number) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    Py_RETURN_TRUE;
  }
  Ref zero = Ref::steal(PyLong_FromLong(0));
  if (!zero) return nullptr;
  int negative = PyObject_RichCompareBool(number.get(), zero.get(), Py_LT);
  if (negative < 0) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    PyErr_Clear();
    Py_RETURN_TRUE;
  }
  return PyBool_FromLong(negative);
}

bool refuse_delete(PyObject* value, const char* name) {
  if (value) return false;
  PyErr_Format(PyExc_AttributeError, "cannot delete attribute '%s'", name);
  return true;
}

PyObject* flag_get(PyObject* self, void* offset) {
  return PyBool_FromLong(*reinterpret_cast<bool*>(reinterpret_cast<char*>(self) +
                                                  reinterpret_cast<std::size_t>(offset)));
}

int flag_set(PyObject* self, PyObject* value, void* offset) {
  if (refuse_delete(value, "flag")) return -1;
  int truth = PyObject_IsTrue(value);
  if (truth < 0) return -1;
  *reinterpret_cast<bool*>(reinterpret_cast<char*>(self) + reinterpret_cast<std::size_t>(offset)) =
      truth;
  return 0;
}

PyObject* object_get(PyObject* self, void* offset) {
  PyObject* value = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) +
                                                  reinterpret_cast<std::size_t>(offset));
  return Py_NewRef(value);
}

int object_set(PyObject* self, PyObject* value, void* offset) {
  if (refuse_delete(value, "attribute")) return -1;
  replace(*reinterpret_cast<PyObject**>(reinterpret_cast<char*>(self) +
                                        reinterpret_cast<std::size_t>(offset)),
          value);
  return 0;
}

// max_frame = int(value); negative refuses every frame, beyond 2**63 or
// None none.
bool set_limit(Connection* c, PyObject* value) {
  if (value == Py_None) {
    c->limit = std::numeric_limits<long long>::max();
    replace(c->max_frame, value);
    return true;
  }
  Ref number = Ref::steal(PyNumber_Long(value));
  if (!number) return false;
  int overflow = 0;
  long long limit = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
  if (limit == -1 && PyErr_Occurred()) return false;
  if (overflow) limit = overflow > 0 ? std::numeric_limits<long long>::max() : -1;
  c->limit = limit;
  replace(c->max_frame, number.get());
  return true;
}

int max_frame_set(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value, "max_frame")) return -1;
  return set_limit(reinterpret_cast<Connection*>(self), value) ? 0 : -1;
}

PyObject* sock_get(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<Connection*>(self)->sock);
}

PyObject* buffer_size_get(PyObject* self, void*) {
  return PyLong_FromSize_t(reinterpret_cast<Connection*>(self)->buffer.capacity());
}

#define OFFSET(field) reinterpret_cast<void*>(offsetof(Connection, field))

PyGetSetDef connection_getset[] = {
    {"closed", connection_closed_get, nullptr,
     "True once the connection has ended (either side).", nullptr},
    {"_closed", flag_get, flag_set, "Set when the connection is known to have ended.",
     OFFSET(closed)},
    {"trusted", flag_get, flag_set, "Decode any pickle instead of the safe subset.",
     OFFSET(trusted)},
    {"_onwebs", object_get, object_set, "Read by the server: print and echo requests.",
     OFFSET(onwebs)},
    {"max_frame", object_get, max_frame_set, "Limit on the payload size of a frame, in bytes.",
     OFFSET(max_frame)},
    {"authkey", object_get, object_set, "Key for the handshake, or None.", OFFSET(authkey)},
    {"ssl_context", object_get, object_set, "TLS context for the handshake, or None.",
     OFFSET(ssl_context)},
    {"_sock", sock_get, nullptr, "The socket the connection reads and writes.", nullptr},
    {"_buffer_size", buffer_size_get, nullptr, "Bytes held by the receive buffer.", nullptr},
    {"_exchange_sent", flag_get, nullptr, "Whether the last exchange() sent its message.",
     OFFSET(exchange_sent)},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef connection_members[] = {
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Connection, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Connection, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef connection_methods[] = {
    {"recv", connection_recv, METH_NOARGS, recv_doc},
    {"send", connection_send, METH_O, send_doc},
    {"exchange", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(connection_exchange)),
     METH_FASTCALL, exchange_doc},
    {"fileno", connection_fileno, METH_NOARGS, fileno_doc},
    {"close", connection_close, METH_NOARGS, close_doc},
    {nullptr, nullptr, 0, nullptr},
};

const char connection_doc[] =
    "Connection(sock, *, max_frame=None, trusted=False, authkey=None, ssl_context=None,\n"
    "           frame_timeout=None, idle_timeout=None, min_send_rate=None,\n"
    "           buffer_budget=None, response=None, remote_error=None)\n--\n\n"
    "Messages over a stream socket, one frame each.\n"
    "\n"
    "``Connection(sock)`` wraps a connected socket (and sets TCP_NODELAY on\n"
    "it when it is TCP).  ``max_frame`` limits the size of a frame, received\n"
    "or sent; ``trusted=True`` decodes any pickle instead of the safe subset.\n"
    "``authkey`` and ``ssl_context`` are kept for the handshake that runs\n"
    "before the first message (see ``velqo._wire.set_handshake``).  The\n"
    "limits ``frame_timeout``, ``idle_timeout`` (seconds), ``min_send_rate``\n"
    "(bytes/s) and ``buffer_budget`` (bytes) are velqo.ring's settings of the\n"
    "same names; None is no limit.  A message ``(response, msgid, result)``\n"
    "is a reply: one whose result cannot be sent goes as a reply carrying\n"
    "``remote_error(text)``.  velqo.ring.Connection passes them all.\n"
    "\n"
    "``recv()`` returns the next message.  It raises ConnectionClosed when\n"
    "the peer closed cleanly between messages, ConnectionResetError when\n"
    "the connection was reset or a frame was cut off, and ProtocolError\n"
    "for a frame that is too big or does not decode; each marks the\n"
    "connection closed.  ``send(msg)`` sends one message.  Use a connection\n"
    "from one thread at a time.\n";

// A limit given to the constructor: a number of `unit` >= 0, or None for
// none (-1).
bool number_argument(PyObject* value, const char* name, const char* unit, double* number) {
  *number = -1;
  if (value == Py_None) return true;
  *number = PyFloat_AsDouble(value);
  if (*number == -1 && PyErr_Occurred()) return false;
  if (std::isnan(*number) || *number < 0) {
    PyErr_Format(PyExc_ValueError, "%s must be None or a number of %s >= 0, not %R", name, unit,
                 value);
    return false;
  }
  return true;
}

// A limit in bytes: an int >= 0, or None for none (-1).
bool bytes_argument(PyObject* value, const char* name, long long* bytes) {
  *bytes = -1;
  if (value == Py_None) return true;
  int overflow = 0;
  *bytes = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (*bytes == -1 && PyErr_Occurred()) return false;
  if (overflow > 0) *bytes = std::numeric_limits<long long>::max();
  if (overflow < 0 || *bytes < 0) {
    PyErr_Format(PyExc_ValueError, "%s must be None or a number of bytes >= 0, not %R", name,
                 value);
    return false;
  }
  return true;
}

//   self._sock = sock; self._closed = False; self._onwebs = False
//   self.max_frame = int(max_frame)   (None: no limit)
//   self.trusted = bool(trusted)
//   try: sock.setsockopt(IPPROTO_TCP, TCP_NODELAY, 1)
//   except (OSError, AttributeError): pass     # not TCP
PyObject* connection_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static const char* keywords[] = {"sock",          "max_frame",     "trusted",
                                   "authkey",       "ssl_context",   "frame_timeout",
                                   "idle_timeout",  "min_send_rate", "buffer_budget",
                                   "response",      "remote_error",  nullptr};
  PyObject *sock, *max_frame = Py_None, *trusted = Py_False, *authkey = Py_None,
                  *ssl_context = Py_None, *frame_timeout = Py_None, *idle_timeout = Py_None,
                  *min_send_rate = Py_None, *buffer_budget = Py_None, *response = nullptr,
                  *remote_error = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|$OOOOOOOOOO:Connection",
                                   const_cast<char**>(keywords), &sock, &max_frame, &trusted,
                                   &authkey, &ssl_context, &frame_timeout, &idle_timeout,
                                   &min_send_rate, &buffer_budget, &response, &remote_error))
    return nullptr;
  if (response && !remote_error) {
    PyErr_SetString(PyExc_TypeError, "Connection() needs remote_error with response");
    return nullptr;
  }
  int trust = PyObject_IsTrue(trusted);
  if (trust < 0) return nullptr;
  Descriptor descriptor;
  if (!classify(sock, &descriptor)) return nullptr;

  allocfunc alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref self = Ref::steal(alloc(type, 0));
  if (!self) return nullptr;
  auto* c = reinterpret_cast<Connection*>(self.get());
  new (&c->buffer) Buffer(kBufferBase);
  c->sock = Py_NewRef(sock);
  c->onwebs = Py_NewRef(Py_False);
  c->max_frame = Py_NewRef(Py_None);
  c->authkey = Py_NewRef(authkey);
  c->ssl_context = Py_NewRef(ssl_context);
  c->response = Py_XNewRef(response);
  c->remote_error = Py_XNewRef(remote_error);
  c->frame_deadline = c->idle_deadline = kForever;
  c->trusted = trust;
  c->descriptor = descriptor;

  if (!set_limit(c, max_frame) ||
      !number_argument(frame_timeout, "frame_timeout", "seconds", &c->frame_timeout) ||
      !number_argument(idle_timeout, "idle_timeout", "seconds", &c->idle_timeout) ||
      !number_argument(min_send_rate, "min_send_rate", "bytes per second", &c->send_rate) ||
      !bytes_argument(buffer_budget, "buffer_budget", &c->budget) ||
      !read_allowance(&c->allowance))
    return nullptr;

  Ref level = Ref::steal(PyLong_FromLong(IPPROTO_TCP));
  Ref option = Ref::steal(PyLong_FromLong(TCP_NODELAY));
  Ref on = Ref::steal(PyLong_FromLong(1));
  if (!level || !option || !on) return nullptr;
  PyObject* call_args[] = {sock, level.get(), option.get(), on.get()};
  Ref set = Ref::steal(PyObject_VectorcallMethod(
      names.setsockopt, call_args, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!set) {
    if (!PyErr_ExceptionMatches(PyExc_OSError) && !PyErr_ExceptionMatches(PyExc_AttributeError))
      return nullptr;
    PyErr_Clear();
  }
  return self.release();
}

int connection_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* c = reinterpret_cast<Connection*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(c->sock);
  Py_VISIT(c->onwebs);
  Py_VISIT(c->authkey);
  Py_VISIT(c->ssl_context);
  Py_VISIT(c->response);
  Py_VISIT(c->remote_error);
  Py_VISIT(c->dict);
  return 0;
}

int connection_clear(PyObject* self) {
  auto* c = reinterpret_cast<Connection*>(self);
  Py_CLEAR(c->sock);
  Py_CLEAR(c->onwebs);
  Py_CLEAR(c->authkey);
  Py_CLEAR(c->ssl_context);
  Py_CLEAR(c->response);
  Py_CLEAR(c->remote_error);
  Py_CLEAR(c->dict);
  return 0;
}

void connection_dealloc(PyObject* self) {
  auto* c = reinterpret_cast<Connection*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (c->weakrefs) PyObject_ClearWeakRefs(self);
  connection_clear(self);
  Py_CLEAR(c->max_frame);
  release(c);
  drop_part(c);
  c->buffer.~Buffer();
  freefunc free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

PyType_Slot connection_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(connection_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(connection_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(connection_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(connection_repr)},
    {Py_tp_doc, const_cast<char*>(connection_doc)},
    {Py_tp_methods, connection_methods},
    {Py_tp_getset, connection_getset},
    {Py_tp_members, connection_members},
    {0, nullptr},
};

PyType_Spec connection_spec = {
    "velqo._wire.Connection",
    sizeof(Connection),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    connection_slots,
};

// ---------------------------------------------------------------------------
// Module functions

const char set_handshake_doc[] =
    "set_handshake(fn, /)\n--\n\n"
    "Run ``fn(connection, sock, server_side)`` once per connection, before\n"
    "its first frame is read or written (``server_side`` is True when that\n"
    "is a recv).  ``fn`` returns None to keep the socket, or a socket object\n"
    "to use from then on (an ``ssl.SSLSocket``); an exception marks the\n"
    "connection closed and propagates.  ``set_handshake(None)`` removes it.\n"
    "Returns the hook that was set before, or None.";

PyObject* set_handshake(PyObject*, PyObject* fn) {
  if (fn != Py_None && !PyCallable_Check(fn)) {
    PyErr_SetString(PyExc_TypeError, "set_handshake() needs a callable or None");
    return nullptr;
  }
  PyObject* previous = cached.handshake ? cached.handshake : Py_NewRef(Py_None);
  cached.handshake = fn == Py_None ? nullptr : Py_NewRef(fn);
  return previous;
}

PyMethodDef module_functions[] = {
    {"set_handshake", set_handshake, METH_O, set_handshake_doc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_connection(PyObject* module) {
  if (!init_cached()) return false;
  if (!cached.sink_type) {
    cached.sink_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&sink_spec));
    if (!cached.sink_type) return false;
  }
  if (!cached.connection_type) {
    cached.connection_type =
        reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &connection_spec, nullptr));
    if (!cached.connection_type) return false;
  }
  if (PyModule_AddType(module, cached.connection_type) < 0 ||
      PyModule_AddIntConstant(module, "_BUFSIZE", static_cast<long>(kBufferBase)) < 0)
    return false;
  return PyModule_AddFunctions(module, module_functions) == 0;
}

}  // namespace velqo::wire
