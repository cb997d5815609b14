// The safe pickle decoder.
#include "decode.hpp"

namespace velqo::wire {

PyObject* safe_loads(const char*, Py_ssize_t, bool) {
  PyErr_SetString(PyExc_NotImplementedError, "velqo._wire: decoder not built yet");
  return nullptr;
}

bool add_decoder(PyObject*) { return true; }

}  // namespace velqo::wire
