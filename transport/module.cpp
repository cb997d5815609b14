// velqo._wire: the package's message layer in C++ (framing, socket I/O and
// safe decoding), re-exported by velqo.ring.  It imports nothing of the
// package: velqo.ring hands in what it needs with configure().
#include <cstdarg>

#include "connection.hpp"
#include "decode.hpp"

namespace velqo::wire {

State state;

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

const char configure_doc[] =
    "configure(*, settings, remote_error, remote_errors)\n"
    "--\n"
    "\n"
    "Hand the message layer what it takes from the package, once at import.\n"
    "\n"
    "settings: the object whose DECODE_FACTOR and DECODE_LIMIT bound each\n"
    "decoding, read at each call of loads() and when a Connection is made.\n"
    "remote_error: the error class of a failed call, which the encoder\n"
    "writes itself; remote_errors: the dict {built-in class: its\n"
    "remote_error subclass}, read as it grows.";

// Each call replaces all three; keyword-only so that none is taken for
// another.
PyObject* py_configure(PyObject*, PyObject* args, PyObject* kwds) {
  static const char* keywords[] = {"settings", "remote_error", "remote_errors", nullptr};
  PyObject *settings = nullptr, *remote_error = nullptr, *remote_errors = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "|$OOO:configure", const_cast<char**>(keywords),
                                   &settings, &remote_error, &remote_errors))
    return nullptr;
  PyObject* given[] = {settings, remote_error, remote_errors};
  for (int i = 0; i < 3; ++i)
    if (!given[i])
      return PyErr_Format(PyExc_TypeError,
                          "configure() missing required keyword argument '%s'", keywords[i]);
  if (!PyType_Check(remote_error))
    return PyErr_Format(PyExc_TypeError, "remote_error must be a class");
  if (!PyDict_Check(remote_errors))
    return PyErr_Format(PyExc_TypeError, "remote_errors must be a dict");
  // The dict first: whatever the old settings' release runs sees the new.
  state.settings_dict = PyModule_Check(settings) ? PyModule_GetDict(settings) : nullptr;
  replace(state.settings, settings);
  replace(state.RemoteError, remote_error);
  replace(state.remote_errors, remote_errors);
  Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"configure", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py_configure)),
     METH_VARARGS | METH_KEYWORDS, configure_doc},
    {nullptr, nullptr, 0, nullptr},
};

bool init_names() {
#define VELQO_WIRE_INIT_NAME(id, text)                 \
  if (!state.names.id) {                               \
    state.names.id = PyUnicode_InternFromString(text); \
    if (!state.names.id) return false;                 \
  }
  VELQO_WIRE_NAMES(VELQO_WIRE_INIT_NAME)
#undef VELQO_WIRE_INIT_NAME
  if (!state.kwnames_signed) state.kwnames_signed = PyTuple_Pack(1, state.names.signed_);
  return state.kwnames_signed != nullptr;
}

bool add_exception(PyObject* module, const char* qualified, const char* short_name,
                   const char* doc, PyObject* base, PyObject** slot,
                   PyObject* attributes = nullptr) {
  if (*slot) return PyModule_AddObjectRef(module, short_name, *slot) == 0;
  *slot = PyErr_NewExceptionWithDoc(qualified, doc, base, attributes);
  return *slot && PyModule_AddObjectRef(module, short_name, *slot) == 0;
}

// RefusedGlobal, whose module, name and message read None until the decoder
// sets them on an instance.
bool add_refused_global(PyObject* module) {
  Ref attributes = Ref::steal(PyDict_New());
  if (!attributes) return false;
  for (const char* name : {"module", "name", "message"})
    if (PyDict_SetItemString(attributes.get(), name, Py_None) < 0) return false;
  return add_exception(module, "velqo.ring.RefusedGlobal", "RefusedGlobal", refused_global_doc,
                       state.ProtocolError, &state.RefusedGlobal, attributes.get());
}

int exec_module(PyObject* module) {
  // The state is the process's and holds one interpreter's objects: the
  // first to execute the module keeps it, and a subinterpreter that shares
  // the lock (which the slot below lets through) is refused like any other.
  int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter < 0) return -1;
  if (state.interpreter < 0) state.interpreter = interpreter;
  if (interpreter != state.interpreter) {
    PyErr_SetString(PyExc_ImportError,
                    "velqo._wire: cannot be loaded into more than one interpreter per process");
    return -1;
  }
  if (!init_names()) return -1;
  // Named after velqo.ring, which re-exports them and documents them.
  if (!add_exception(module, "velqo.ring.ProtocolError", "ProtocolError", protocol_error_doc,
                     PyExc_ConnectionAbortedError, &state.ProtocolError) ||
      !add_exception(module, "velqo.ring.ConnectionClosed", "ConnectionClosed",
                     connection_closed_doc, PyExc_EOFError, &state.ConnectionClosed) ||
      !add_refused_global(module))
    return -1;
  if (!add_decoder(module) || !add_connection(module) ||
      PyModule_AddFunctions(module, module_methods) < 0)
    return -1;
  return 0;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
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
