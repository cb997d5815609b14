// RequestHandler: one per accepted connection; registers the connection,
// serves its requests one after another and removes its traces at the end.
#include "units.hpp"

namespace velqo {
namespace {

PyObject* not_yet(Function*, PyObject* const*) {
  PyErr_SetString(PyExc_NotImplementedError, "not implemented yet");
  return nullptr;
}

FunctionDef setup_def = {"setup", "RequestHandler.setup", nullptr, 1, {{"self"}}, not_yet};
FunctionDef handle_def = {"handle", "RequestHandler.handle", nullptr, 1, {{"self"}}, not_yet};
FunctionDef process_def = {"process", "RequestHandler.process", nullptr, 1, {{"self"}}, not_yet};
FunctionDef finish_def = {"finish", "RequestHandler.finish", nullptr, 1, {{"self"}}, not_yet};

}  // namespace

Ref build_request_handler(PyObject* bases) {
  Ref setup = make_function(setup_def);
  Ref handle = setup ? make_function(handle_def) : Ref();
  Ref process = handle ? make_function(process_def) : Ref();
  Ref finish = process ? make_function(finish_def) : Ref();
  if (!finish) return {};
  const ClassMember members[] = {
      {names.setup, setup.get()},
      {names.handle, handle.get()},
      {names.process, process.get()},
      {names.finish, finish.get()},
  };
  return make_class("RequestHandler", bases, members, 4);
}

}  // namespace velqo
