// velqo._wire: the package's message layer in C++ (framing, socket I/O and
// safe decoding), re-exported by velqo.ring.
#include <cstdarg>

#include "connection.hpp"
#include "decode.hpp"

namespace velqo::wire {

// Holds the shared exception state and brings the module up. Import receives only a definition
// from the init function; the interpreter then runs the exec slot, which fills the exception slots
// in `state` before the decoder and the connection code are added. The two raising helpers read
// `state.ProtocolError`, so they need that step to have run first.
State state;

// The constant nullptr lets a caller raise and return in one statement. If formatting itself
// fails, the exception it set stays in place of ProtocolError.
PyObject* protocol_error_v(const char* format, va_list va) {
  Ref text = Ref::steal(PyUnicode_FromFormatV(format, va));
  if (text) PyErr_SetObject(state.ProtocolError, text.get());
  return nullptr;
}

PyObject* protocol_error(const char* format, ...) {
  va_list va;
  va_start(va, format);
  protocol_error_v(format, va);
  va_end(va);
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
const char refused_global_doc[] =
    "The message names a global that the allowlist refuses.\n"
    "\n"
    "The frame was decoded to its end all the same, with nothing imported or\n"
    "called for the refused name: ``module`` and ``name`` give the first one,\n"
    "``message`` what the frame decoded to, with a stand-in\n"
    "(``velqo._wire.Refused``) for that global and for what calls on it would\n"
    "have built.\n";

// `*slot` keeps the reference from creation for good, while the module takes one of its own, so
// dropping the module cannot free the class.
bool add_exception(PyObject* module, const char* qualified, const char* short_name,
                   const char* doc, PyObject* base, PyObject** slot,
                   PyObject* attributes = nullptr) {
  // When the module is executed again, the existing class is reused, so `except` clauses holding
  // it still match.
  if (*slot) return PyModule_AddObjectRef(module, short_name, *slot) == 0;
  *slot = PyErr_NewExceptionWithDoc(qualified, doc, base, attributes);
  return *slot && PyModule_AddObjectRef(module, short_name, *slot) == 0;
}

// RefusedGlobal, whose module, name and message read None until the decoder
// sets them on an instance.
bool add_refused_global(PyObject* module) {
  Ref attributes = Ref::steal(PyDict_New());
  if (!attributes) return false;
  // These become class attributes, so reading one on an instance that never had it set gives None,
  // not AttributeError.
  for (const char* name : {"module", "name", "message"})
    if (PyDict_SetItemString(attributes.get(), name, Py_None) < 0) return false;
  // The base is read from `state` here, so ProtocolError must already exist.
  return add_exception(module, "velqo.ring.RefusedGlobal", "RefusedGlobal", refused_global_doc,
                       state.ProtocolError, &state.RefusedGlobal, attributes.get());
}

int exec_module(PyObject* module) {
  // Named after velqo.ring, which re-exports them and documents them.
  if (!add_exception(module, "velqo.ring.ProtocolError", "ProtocolError", protocol_error_doc,
                     PyExc_ConnectionAbortedError, &state.ProtocolError) ||
      !add_exception(module, "velqo.ring.ConnectionClosed", "ConnectionClosed",
                     connection_closed_doc, PyExc_EOFError, &state.ConnectionClosed) ||
      !add_refused_global(module))
    return -1;
  // A failed step returns -1, which makes the import fail.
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
