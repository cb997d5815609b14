// Process-wide state of velqo._wire: the exception classes it raises and the
// Python objects it calls, set once when the module is executed.
#pragma once

#include "../server/ref.hpp"

namespace velqo::wire {

struct State {
  PyObject* ProtocolError = nullptr;     // velqo.ring.ProtocolError (ConnectionAbortedError)
  PyObject* ConnectionClosed = nullptr;  // velqo.ring.ConnectionClosed (EOFError)
};

// Valid once the module has been executed; lives for the rest of the process.
extern State state;

// Raises ProtocolError with a printf-style message; returns nullptr.
PyObject* protocol_error(const char* format, ...);

}  // namespace velqo::wire
