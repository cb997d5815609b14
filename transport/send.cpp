// Sending a frame: header and payload in one sendmsg on a plain socket's
// descriptor (without the interpreter lock when long, or while other
// connections' threads wait for it), else through the socket object's
// sendall; bounded by the budget and by the time a peer may take.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "descriptor.hpp"

namespace velqo::wire::conn {
namespace {

// Most parts that one sendmsg takes (IOV_MAX).
constexpr std::size_t kMaxParts = 1024;

}  // namespace

// Seconds that sending `size` bytes may take: FRAME_TIMEOUT plus the size
// at MIN_SEND_RATE, so that a peer reading a byte at a time cannot hold the
// message; infinite when either is None.
static double send_allowance(const Connection* c, std::size_t size) {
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
// once: with the interpreter lock held for a short frame that nobody waits
// for the lock behind, without it otherwise or once the socket buffer is
// full.  `parts` (header first) are advanced past what was sent.
static bool write_parts(Connection* c, iovec* part, std::size_t count, std::size_t left) {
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
static bool write_plain(Connection* c, const char* header, const Encoded& payload) {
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
static bool write_object(Connection* c, const char* header, const Encoded& payload) {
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
  if (limit.arm(allowed) && call_method1(c->sock, state.names.sendall, frame.get()) &&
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


bool write_frame(Connection* c, const Encoded& payload) {
  char header[kHeader];
  write_length(header, static_cast<std::uint64_t>(payload.size));
  return c->descriptor.plain ? write_plain(c, header, payload) : write_object(c, header, payload);
}

}  // namespace velqo::wire::conn
