// The two ends of an accepted connection in Server: get_request takes a
// connection from the listen backlog, within the cap on connections and the
// process's descriptors; shutdown_request ends it without losing the replies
// that the peer has not read yet.
#include "units.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/sockios.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>

namespace velqo {
namespace {

// self.log.<method>(line); a logger that is missing or fails must not stop
// the serving loop, so its ordinary errors are dropped.
bool log_server_line(PyObject* server, PyObject* method, PyObject* line) {
  Ref log = getattr(server, names.log);
  if (log && call_method(log.get(), method, line)) return true;
  if (!PyErr_ExceptionMatches(cached.Exception)) return false;
  PyErr_Clear();
  return true;
}

// self.<name>, or `missing` when the server has no such attribute (one
// whose __init__ did not run ours).
Ref attribute_or(PyObject* server, PyObject* name, PyObject* missing) {
  Ref value = getattr(server, name);
  if (value || !PyErr_ExceptionMatches(cached.AttributeError)) return value;
  PyErr_Clear();
  return Ref::borrow(missing);
}

// Python's `raise` inside a finally clause: the exception now raised takes
// the pending one as its context and becomes the pending one.
void chain_to(Ref& pending) {
  Ref now = Ref::steal(PyErr_GetRaisedException());
  if (pending) PyException_SetContext(now.get(), pending.release());
  pending = std::move(now);
}

// --- the cap on connections

// At the cap, further connections stay in the listen backlog: the kernel
// holds them (up to the backlog's size) at no cost to the process, and each
// is served as soon as a connection ends, which a burst just over the cap
// would not be if it were accepted and closed.  Yet the waiting connection
// keeps the listening socket readable, so get_request itself waits for a
// slot, this long at a time, before it lets the serving loop look at its
// shutdown flag again (the standard loop looks every 0.5 s as well).
constexpr double kSlotWait = 0.5;

constexpr const char* kCapReached =
    "Reached the cap of %S connections (velqo.ring.MAX_CONNECTIONS); new connections wait "
    "until one ends";

// self._max_connections = ring.MAX_CONNECTIONS; self._at_cap = False
// self._slots = None if it is None else threading.BoundedSemaphore(it)
// self._holding = {}: the accepted sockets that hold a slot
// The cap must be a positive int or None.
bool init_cap(PyObject* server) {
  Ref ring = package_module("ring");
  if (!ring) return false;
  Ref cap = getattr(ring.get(), names.MAX_CONNECTIONS);
  if (!cap) return false;
  Ref slots = Ref::borrow(Py_None);
  if (cap.get() != Py_None) {
    if (!PyLong_Check(cap.get()) || PyBool_Check(cap.get())) {
      Ref kind = Ref::steal(PyType_GetName(Py_TYPE(cap.get())));
      if (kind)
        PyErr_Format(cached.TypeError, "MAX_CONNECTIONS must be an int or None, not %U",
                     kind.get());
      return false;
    }
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(cap.get(), &overflow);
    if (count == -1 && PyErr_Occurred()) return false;
    if (overflow < 0 || (overflow == 0 && count < 1)) {
      PyErr_Format(cached.ValueError, "MAX_CONNECTIONS must be at least 1, not %S", cap.get());
      return false;
    }
    Ref threading = Ref::steal(PyImport_Import(names.threading));
    if (!threading) return false;
    Ref semaphore = getattr(threading.get(), names.BoundedSemaphore);
    if (!semaphore) return false;
    slots = call(semaphore.get(), cap);
    if (!slots) return false;
  }
  Ref holding = Ref::steal(PyDict_New());
  if (!holding) return false;
  return PyObject_SetAttr(server, names._max_connections, cap.get()) == 0 &&
         PyObject_SetAttr(server, names._slots, slots.get()) == 0 &&
         PyObject_SetAttr(server, names._holding, holding.get()) == 0 &&
         PyObject_SetAttr(server, names._at_cap, Py_False) == 0;
}

// Takes a slot for one more connection: at once when one is free, else
// after logging (once per episode at the cap) and waiting up to kSlotWait.
// False with TimeoutError raised when none came free, which the standard
// loop drops like any failed accept.  `slots` is self._slots, not None.
bool take_slot(PyObject* server, PyObject* slots) {
  Ref now = call_method(slots, names.acquire, Py_False);
  if (!now) return false;
  if (now.get() == Py_True) return true;
  Ref flag = attribute_or(server, names._at_cap, Py_False);
  int at_cap = flag ? PyObject_IsTrue(flag.get()) : -1;
  if (at_cap < 0) return false;
  if (!at_cap) {
    Ref cap = getattr(server, names._max_connections);
    if (!cap) return false;
    Ref line = Ref::steal(PyUnicode_FromFormat(kCapReached, cap.get()));
    if (!line || !log_server_line(server, names.warning, line.get())) return false;
    if (PyObject_SetAttr(server, names._at_cap, Py_True) < 0) return false;
  }
  Ref seconds = Ref::steal(PyFloat_FromDouble(kSlotWait));
  if (!seconds) return false;
  Ref later = call_method(slots, names.acquire, Py_True, seconds);
  if (!later) return false;
  if (later.get() == Py_True) return true;
  Ref text = Ref::steal(PyUnicode_FromString("no connection ended: still at the cap"));
  if (text) raise_with(cached.TimeoutError, text.get());
  return false;
}

// if self._slots is not None and self._holding.pop(request, None):
//     self._slots.release()
// Only the request that took the slot gives it back, once: socketserver
// shuts a request down itself when starting its thread fails (Ctrl+C
// landing there, say), and the thread, once started, does so too.
bool give_slot(PyObject* server, PyObject* request) {
  Ref slots = attribute_or(server, names._slots, Py_None);
  if (!slots) return false;
  if (slots.get() == Py_None) return true;
  Ref holding = getattr(server, names._holding);
  if (!holding) return false;
  if (!PyDict_Check(holding.get())) {
    PyErr_SetString(cached.TypeError, "Server._holding must be a dict");
    return false;
  }
  PyObject* held = PyDict_GetItemWithError(holding.get(), request);  // borrowed
  if (!held) return !PyErr_Occurred();
  if (PyDict_DelItem(holding.get(), request) < 0) return false;
  return bool(call_method(slots.get(), names.release));
}

// self._holding[request] = True
bool hold_slot(PyObject* server, PyObject* request) {
  Ref holding = getattr(server, names._holding);
  if (!holding) return false;
  if (!PyDict_Check(holding.get())) {
    PyErr_SetString(cached.TypeError, "Server._holding must be a dict");
    return false;
  }
  return PyDict_SetItem(holding.get(), request, Py_True) == 0;
}

// --- the pause when out of descriptors

// Out of descriptors, accept fails at once while the waiting connection
// keeps the listening socket readable: the serving loop would spin.  Instead
// get_request pauses, longer each time up to the longest pause, logs once
// when such an episode begins and once when it ends.
constexpr double kFirstAcceptPause = 0.05;
constexpr double kLongestAcceptPause = 0.5;

bool is_out_of_descriptors(PyObject* exc) {
  if (!PyErr_GivenExceptionMatches(exc, cached.OSError)) return false;
  Ref code = getattr(exc, names.errno_);
  if (!code) {
    PyErr_Clear();
    return false;
  }
  long value = PyLong_Check(code.get()) ? PyLong_AsLong(code.get()) : -1;
  if (value == -1 && PyErr_Occurred()) PyErr_Clear();
  return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

bool set_accept_pause(PyObject* server, double seconds) {
  Ref value = Ref::steal(PyFloat_FromDouble(seconds));
  return value && PyObject_SetAttr(server, names._accept_pause, value.get()) == 0;
}

// self._accept_pause, 0.0 when not set or not a number
double accept_pause(PyObject* server) {
  Ref value = getattr(server, names._accept_pause);
  double seconds = value ? PyFloat_AsDouble(value.get()) : 0.0;
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return 0.0;
  }
  return seconds;
}

// The failure of accept, `exc`, raised again; out of descriptors, after
// the warning that begins an episode and a pause.
PyObject* accept_failed(PyObject* server, Ref exc) {
  if (!is_out_of_descriptors(exc.get())) {
    PyErr_SetRaisedException(exc.release());
    return nullptr;
  }
  double pause = accept_pause(server);
  if (pause <= 0.0) {
    Ref reason = format(exc.get());
    if (!reason) return nullptr;
    Ref line = concat(texts.cannot_accept, reason, texts.pausing_accept);
    if (!line || !log_server_line(server, names.warning, line.get())) return nullptr;
  }
  pause = pause > 0.0 ? std::min(2 * pause, kLongestAcceptPause) : kFirstAcceptPause;
  if (!set_accept_pause(server, pause)) return nullptr;
  Ref time = Ref::steal(PyImport_Import(names.time));
  if (!time) return nullptr;
  Ref seconds = Ref::steal(PyFloat_FromDouble(pause));
  if (!seconds || !call_method(time.get(), names.sleep, seconds)) return nullptr;
  PyErr_SetRaisedException(exc.release());
  return nullptr;
}

// def get_request(self):
//     slots = self._slots
//     if slots is not None: <take_slot>
//     try: connection = self.socket.accept()
//     except OSError:
//         if slots is not None: slots.release()
//         <accept_failed>; raise
//     if slots is not None: self._holding[connection[0]] = True
//     if self._at_cap or self._accept_pause: self.log.info("Accepting connections again")
//     self._at_cap = False; self._accept_pause = 0.0
//     return connection
// The standard loop drops the OSError and asks again.
PyObject* get_request_body(Function*, PyObject* const* args) {
  PyObject* server = args[0];
  Ref slots = attribute_or(server, names._slots, Py_None);
  if (!slots) return nullptr;
  bool capped = slots.get() != Py_None;
  if (capped && !take_slot(server, slots.get())) return nullptr;

  Ref listener = getattr(server, names.socket);
  Ref connection = listener ? call_method(listener.get(), names.accept) : Ref();
  if (!connection) {
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (capped && !call_method(slots.get(), names.release)) return nullptr;
    return accept_failed(server, std::move(exc));
  }
  if (capped) {
    if (!PyTuple_Check(connection.get()) || PyTuple_Size(connection.get()) < 1) {
      PyErr_SetString(cached.TypeError, "accept() must return a (socket, address) tuple");
      return nullptr;
    }
    // On failure the socket is closed with the tuple and the slot given back.
    if (!hold_slot(server, PyTuple_GetItem(connection.get(), 0))) {
      Ref exc = Ref::steal(PyErr_GetRaisedException());
      if (!call_method(slots.get(), names.release)) chain_to(exc);
      PyErr_SetRaisedException(exc.release());
      return nullptr;
    }
  }
  Ref flag = attribute_or(server, names._at_cap, Py_False);
  int at_cap = flag ? PyObject_IsTrue(flag.get()) : -1;
  if (at_cap < 0) return nullptr;
  if (at_cap || accept_pause(server) > 0.0) {
    if (!log_server_line(server, names.info, texts.accepting_again)) return nullptr;
    if (PyObject_SetAttr(server, names._at_cap, Py_False) < 0) return nullptr;
    if (!set_accept_pause(server, 0.0)) return nullptr;
  }
  return connection.release();
}

// --- closing

// Closing a socket whose input has not all been read makes the kernel reset
// the connection, which throws away the replies that the peer has not
// taken yet (still in this side's send queue, or in flight).  So a closing
// connection first ends its output (the peer reads its replies, then the
// end), then reads and drops its input until the peer ends its own, or the
// peer has acknowledged every byte sent and nothing more arrives for
// kQuiet, or kLingerSeconds or kLingerBytes have passed: the cost of a
// closing connection is bounded whatever the peer does.  A shutdown of the
// socket by another thread (as a server stop does) ends the wait at once.
constexpr double kLingerSeconds = 2.0;
constexpr std::size_t kLingerBytes = 4u << 20;
constexpr std::chrono::milliseconds kQuiet{50};

// Whether the peer has acknowledged everything sent on `fd`, the end of
// the stream included; false where the system cannot tell.
bool all_acknowledged(int fd) {
#ifdef SIOCOUTQ
  int queued = 0;
  return ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
#else
  (void)fd;
  return false;
#endif
}

// Reads and drops the input of `fd`, whose output has ended, as described
// above.  Runs without the interpreter lock.
void linger(int fd) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(kLingerSeconds));
  char sink[16 * 1024];
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return;
    pollfd ready = {fd, POLLIN, 0};
    int got = poll(&ready, 1, static_cast<int>(std::min(left, kQuiet).count()));
    if (got < 0 && errno != EINTR) return;
    if (got == 0) {
      if (all_acknowledged(fd)) return;
      continue;
    }
    if (got < 0) continue;
    ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n == 0) return;  // the peer's end
    if (n > 0) {
      dropped += static_cast<std::size_t>(n);
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return;  // reset, or gone
    }
  }
}

// try: request.shutdown(SHUT_WR)
// except OSError: return                  # gone already
// <linger> on a duplicate of its descriptor, made under the interpreter lock
// so that the number is this socket's (and closed on exec, like every
// socket of Python); without a descriptor to spare, or for an object
// without one, nothing is read.
bool end_output_and_linger(PyObject* request) {
  Ref how = Ref::steal(PyLong_FromLong(SHUT_WR));
  if (!how) return false;
  if (!call_method(request, names.shutdown, how)) {
    if (!PyErr_ExceptionMatches(cached.OSError)) return false;
    PyErr_Clear();
    return true;
  }
  int fd = PyObject_AsFileDescriptor(request);
  if (fd < 0) {
    if (!PyErr_ExceptionMatches(cached.Exception)) return false;
    PyErr_Clear();
    return true;
  }
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return true;
  Py_BEGIN_ALLOW_THREADS
  linger(own);
  close(own);
  Py_END_ALLOW_THREADS
  return true;
}

// def shutdown_request(self, request):
//     try:
//         try: <end_output_and_linger>
//         finally: self.close_request(request)
//     finally:
//         <give_slot>
// The slot comes free only once the descriptors are.
PyObject* shutdown_request_body(Function*, PyObject* const* args) {
  PyObject* server = args[0];
  PyObject* request = args[1];
  Ref pending;
  if (!end_output_and_linger(request)) chain_to(pending);
  if (!call_method(server, names.close_request, request)) chain_to(pending);
  if (!give_slot(server, request)) chain_to(pending);
  if (!pending) Py_RETURN_NONE;
  PyErr_SetRaisedException(pending.release());
  return nullptr;
}

}  // namespace

bool init_accepting(PyObject* server) { return init_cap(server) && set_accept_pause(server, 0.0); }

FunctionDef get_request_def = define_function("get_request", "Server.get_request", nullptr,
                                              {{"self"}}, get_request_body);
FunctionDef shutdown_request_def =
    define_function("shutdown_request", "Server.shutdown_request", nullptr,
                    {{"self"}, {"request"}}, shutdown_request_body);

}  // namespace velqo
