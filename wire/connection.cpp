// The message connection.
#include "connection.hpp"

namespace velqo::wire {

bool add_connection(PyObject*) { return true; }

}  // namespace velqo::wire
