// What each unit contributes to the module namespace, and what one unit
// lends another.
#pragma once

#include "support.hpp"

namespace velqo {

// service.cpp
Ref build_server_base(PyObject* bases);
// Whether `target`, as _parse returned it, is the has-no-attribute text (an
// instance of a private str subclass) rather than an object found.
bool is_no_attribute_text(PyObject* target);
// handler.cpp
Ref build_request_handler(PyObject* bases);
// accepting.cpp: the methods of Server that take and end connections, and
// what __init__ sets up for them (the cap read from velqo.ring, no pause).
extern FunctionDef get_request_def;
extern FunctionDef shutdown_request_def;
bool init_accepting(PyObject* server);
// serving.cpp
Ref build_server(PyObject* bases);
Ref build_terminate();
Ref build_start();
Ref build_serve();
// The defaults of terminate, (3, True, True), which the built-in service
// function terminate repeats.
Ref terminate_defaults();

}  // namespace velqo
