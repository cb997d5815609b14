// The connection object and what the parts of its implementation share:
// descriptor.* (the socket's descriptor: transfers and waits), receive.cpp
// (frames in), send_encoding.cpp (what a message is sent as), send.cpp
// (frames out) and connection.cpp (the type and its methods).
#pragma once

#include <cstddef>
#include <limits>

#include "budget.hpp"
#include "buffer.hpp"
#include "state.hpp"

namespace velqo::wire::conn {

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

// ---------------------------------------------------------------------------
// Objects looked up once, when the type is added to the module (the names
// it uses are _wire's, state.names)

// Fills in the connection's objects of `state`; false with the error set.
bool init_objects();

inline Ref call_method(PyObject* obj, PyObject* name) {
  PyObject* args[] = {obj};
  return Ref::steal(
      PyObject_VectorcallMethod(name, args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Ref call_method1(PyObject* obj, PyObject* name, PyObject* arg) {
  PyObject* args[] = {obj, arg};
  return Ref::steal(
      PyObject_VectorcallMethod(name, args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Ref call1(PyObject* fn, PyObject* arg) {
  PyObject* args[] = {nullptr, arg};
  return Ref::steal(PyObject_Vectorcall(fn, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                        nullptr));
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

inline bool exceeds_limit(const Connection* c, unsigned long long length) {
  return c->limit < 0 || length > static_cast<unsigned long long>(c->limit);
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

// ---------------------------------------------------------------------------
// What each part gives the others

// The socket object's descriptor and time-out (descriptor.cpp).
void set_errno_error(int error);
bool socket_fd(PyObject* sock, int* fd);
bool classify(PyObject* sock, Descriptor* descriptor);
bool socket_timeout(PyObject* sock, double* timeout);

// Receiving (receive.cpp).
bool start(Connection* c, bool server_side);
PyObject* receive_frame(Connection* c);
void release(Connection* c);
void release_held(Connection* c);
void drop_part(Connection* c);

// What a message is sent as (send_encoding.cpp).
// A message pickled for one frame: one bytes object, or, for a message with
// a large part, the bytes objects that a pickler wrote to a Sink, in order.
struct Encoded {
  Ref whole;    // bytes
  Ref pieces;   // list of bytes
  std::size_t size = 0;
  explicit operator bool() const { return whole || pieces; }
};

Encoded payload_for(Connection* c, PyObject* msg);
bool add_sink_type();

// Sending one frame: its header, then the payload (send.cpp).
bool write_frame(Connection* c, const Encoded& payload);

}  // namespace velqo::wire::conn
