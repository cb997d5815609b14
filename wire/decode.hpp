// Safe decoding of one pickle payload.
#pragma once

#include "state.hpp"

namespace velqo::wire {

// Decodes the pickle in data[0..size).  Returns a new reference, or nullptr
// with ProtocolError set for anything that is not a well-formed pickle of
// allowed values.  `trusted` decodes any pickle.
PyObject* safe_loads(const char* data, Py_ssize_t size, bool trusted);

// Adds the decoder's module-level functions (loads) to the module.
bool add_decoder(PyObject* module);

}  // namespace velqo::wire
