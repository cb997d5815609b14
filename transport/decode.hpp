// Safe decoding of one pickle payload.
#pragma once

#include "budget.hpp"
#include "state.hpp"

namespace velqo::wire {

// Decodes the pickle in data[0..size).  Returns a new reference, or nullptr
// with ProtocolError set for anything that is not a well-formed pickle of
// allowed values or that would decode to more than `allowance` gives it, or
// (`budget` >= 0) to more beyond its own size than is left of the process's
// BUFFER_BUDGET meanwhile.
// `trusted` decodes any pickle, with no bound.  The interpreter lock is let
// go now and then during a long decoding: data[0..size) must stay as it is
// until the call returns.
PyObject* safe_loads(const char* data, Py_ssize_t size, bool trusted, const Allowance& allowance,
                     long long budget = -1);

// A BINBYTES (or BINBYTES8) payload of a message, received straight into
// the bytes object `bytes` instead of in place: the message is data[0..at),
// then that opcode's data, then data[at..size).
struct Part {
  Py_ssize_t at;
  PyObject* bytes;
};

// Safe decoding of such a message; the same result as on the whole message.
PyObject* safe_loads_with_part(const char* data, Py_ssize_t size, const Part& part,
                               const Allowance& allowance, long long budget = -1);

// Looks at the first bytes (at most 1 KiB) of the `have` bytes received of
// a message of `size` bytes for a BINBYTES or BINBYTES8 of at least
// `smallest` bytes whose data ends within the message but past those
// received, behind opcodes that a request or a reply begins with.  Sets
// `at` (where its data begins) and `length`.
bool find_part(const char* data, std::size_t have, std::size_t size, std::size_t smallest,
               std::size_t* at, std::size_t* length);

// Adds the decoder's module-level functions (loads) to the module.
bool add_decoder(PyObject* module);

}  // namespace velqo::wire
