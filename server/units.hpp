// What each unit contributes to the module namespace, and what one unit
// lends another.
#pragma once

#include "support.hpp"

namespace velqo {

// service.cpp
Ref build_server_base(PyObject* bases);
// handler.cpp
Ref build_request_handler(PyObject* bases);
// serving.cpp
Ref build_server(PyObject* bases);
Ref build_terminate();
Ref build_start();
Ref build_serve();
// The defaults of terminate, (3, True, True), which the built-in service
// function terminate repeats.
Ref terminate_defaults();

}  // namespace velqo
