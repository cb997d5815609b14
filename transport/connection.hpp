// The message connection: framing and socket I/O of one stream socket.
#pragma once

#include "state.hpp"

namespace velqo::wire {

// Adds the Connection type to the module.
bool add_connection(PyObject* module);

}  // namespace velqo::wire
