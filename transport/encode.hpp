// Pickles of plain data without pickle.dumps.
#pragma once

#include "state.hpp"

namespace velqo::wire {

// pickle.dumps(msg, 5), byte for byte, when `msg` is plain data (see
// encode.cpp); empty, with no exception set, for anything else.
Ref pickle_plain(PyObject* msg);

}  // namespace velqo::wire
