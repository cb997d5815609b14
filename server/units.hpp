// What each unit contributes to the module namespace.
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

}  // namespace velqo
