// velqo._wire: the package's message layer in C++ (framing, socket I/O and
// safe decoding), re-exported by velqo.ring.
#include <cstdarg>

#include "connection.hpp"
#include "decode.hpp"

namespace velqo::wire {

State state;

PyObject* protocol_error(const char* format, ...) {
  va_list va;
  va_start(va, format);
  Ref text = Ref::steal(PyUnicode_FromFormatV(format, va));
  va_end(va);
  if (text) PyErr_SetObject(state.ProtocolError, text.get());
  return nullptr;
}

namespace {

const char protocol_error_doc[] =
    "The peer sent something that is not a valid message.\n"
    "\n"
    "The connection is marked closed: what follows on the stream cannot be\n"
    "trusted.\n";
const char connection_closed_doc[] =
    "The peer closed the connection cleanly, between two messages.";

bool add_exception(PyObject* module, const char* qualified, const char* short_name,
                   const char* doc, PyObject* base, PyObject** slot) {
  if (*slot) return PyModule_AddObjectRef(module, short_name, *slot) == 0;
  *slot = PyErr_NewExceptionWithDoc(qualified, doc, base, nullptr);
  return *slot && PyModule_AddObjectRef(module, short_name, *slot) == 0;
}

int exec_module(PyObject* module) {
  // Named after velqo.ring, which re-exports them and documents them.
  if (!add_exception(module, "velqo.ring.ProtocolError", "ProtocolError", protocol_error_doc,
                     PyExc_ConnectionAbortedError, &state.ProtocolError) ||
      !add_exception(module, "velqo.ring.ConnectionClosed", "ConnectionClosed",
                     connection_closed_doc, PyExc_EOFError, &state.ConnectionClosed))
    return -1;
  if (!add_decoder(module) || !add_connection(module)) return -1;
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "velqo._wire",
    "Framing, socket I/O and safe decoding of velqo messages; see velqo.ring.",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace velqo::wire

PyMODINIT_FUNC PyInit__wire() { return PyModuleDef_Init(&velqo::wire::module_def); }
