// Receiving frames: the header, the limit and the budget, the payload read
// into the buffer (a large bytes object of it aside, straight into that
// object), and its decoding.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

#include "decode.hpp"
#include "descriptor.hpp"

namespace velqo::wire::conn {

// The peer closed the stream: between frames a clean close, else a cut-off.
static PyObject* raise_eof(Connection* c, std::size_t need) {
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
static void frame_begins(Connection* c) {
  c->frame_deadline = c->frame_timeout < 0 ? kForever : monotonic() + c->frame_timeout;
}

// Takes `need` bytes of BUFFER_BUDGET for the frame being received, once,
// if it is longer than the base buffer.
static bool reserve(Connection* c, std::size_t need) {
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
static void hold_received(Connection* c) {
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
static bool start_part(Connection* c, std::size_t need) {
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
static bool fill_plain(Connection* c, std::size_t need) {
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

// Reads through the socket object's recv_into (an ssl.SSLSocket, a wrapper).
// The frame and idle limits hold here too: the socket's time-out is
// shortened to the nearer of them for each read, and put back after.
static bool fill_object(Connection* c, std::size_t need) {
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
    Ref got = call_method1(c->sock, state.names.recv_into, view.get());
    // The buffer may move later: a view kept by the socket must not see it.
    PyObject* raised = PyErr_GetRaisedException();
    if (!call_method(view.get(), state.names.release)) PyErr_Clear();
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

static bool fill(Connection* c, std::size_t need) {
  if (c->buffer.unread() >= need) return true;
  return c->descriptor.plain ? fill_plain(c, need) : fill_object(c, need);
}

// Runs the handshake hook before the first frame of the connection.
//   if hook: replacement = hook(self, self._sock, server_side)
//            if replacement is not None: self._sock = replacement
bool start(Connection* c, bool server_side) {
  if (c->started) return true;
  c->started = true;
  if (!state.handshake) return true;
  Ref hook = Ref::borrow(state.handshake);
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


}  // namespace velqo::wire::conn
