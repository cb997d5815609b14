// Interned strings of velqo.server, made once when the module is created:
// the identifiers it looks up (`names`) and the fixed pieces of the texts it
// logs, prints and raises (`texts`).
//
// QUIRKS.  Texts that look like slips but are kept word for word, since
// users match them (tests/test_quirks.py checks each):
// - The connect line has a blank after "Client", the disconnect line none:
//   "Client ('127.0.0.1', 999) connected", "Client('127.0.0.1', 999) disconnected!".
// - A message that is no tuple or list raises TypeError "Invalid protocol";
//   one of the wrong length or kind raises Exception
//   "Request[<message>]: Invalid Protocol", capital P.
// - The docstrings of serve and terminate (serving.cpp) keep their typos
//   ("moudle", "thead", "it self"), the placeholder "_type_: _description_"
//   and the four blanks after their last newline.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velqo {

// Module, attribute, method, parameter and keyword names.
#define VELQO_NAMES(X)                                        \
  X(os, "os")                                                 \
  X(socketserver, "socketserver")                             \
  X(MethodType, "MethodType")                                 \
  X(Any, "Any")                                               \
  X(REQUEST, "REQUEST")                                       \
  X(RESPONSE, "RESPONSE")                                     \
  X(Connection, "Connection")                                 \
  X(get_port, "get_port")                                     \
  X(DravoPrint, "DravoPrint")                                 \
  X(iformat, "iformat")                                       \
  X(iprint, "iprint")                                         \
  X(ServerBase, "ServerBase")                                 \
  X(RequestHandler, "RequestHandler")                         \
  X(Server, "Server")                                         \
  X(terminate, "terminate")                                   \
  X(start, "start")                                           \
  X(serve, "serve")                                           \
  X(BaseRequestHandler, "BaseRequestHandler")                 \
  X(ThreadingTCPServer, "ThreadingTCPServer")                 \
  X(dunder_init, "__init__")                                  \
  X(dunder_name, "__name__")                                  \
  X(dunder_qualname, "__qualname__")                          \
  X(dunder_module, "__module__")                              \
  X(dunder_classcell, "__classcell__")                        \
  X(dunder_slots, "__slots__")                                \
  X(RefusedGlobal, "RefusedGlobal")                           \
  X(RemoteError, "RemoteError")                               \
  X(reporting, "reporting")                                   \
  X(message, "message")                                       \
  X(dunder_file, "__file__")                                  \
  X(dunder_loader, "__loader__")                              \
  X(dunder_package, "__package__")                            \
  X(dunder_path, "__path__")                                  \
  X(cell_contents, "cell_contents")                           \
  X(name, "name")                                             \
  X(loader, "loader")                                         \
  X(origin, "origin")                                         \
  X(parent, "parent")                                         \
  X(submodule_search_locations, "submodule_search_locations") \
  X(_alias, "_alias")                                         \
  X(_server, "_server")                                       \
  X(_timeout, "_timeout")                                     \
  X(statistics, "statistics")                                 \
  X(client, "client")                                         \
  X(register_, "register")                                    \
  X(_parse, "_parse")                                         \
  X(host, "host")                                             \
  X(port, "port")                                             \
  X(stats, "stats")                                           \
  X(ping, "ping")                                             \
  X(getpid, "getpid")                                         \
  X(getppid, "getppid")                                       \
  X(get, "get")                                               \
  X(split, "split")                                           \
  X(pop, "pop")                                               \
  X(request, "request")                                       \
  X(client_address, "client_address")                         \
  X(server, "server")                                         \
  X(record, "record")                                         \
  X(_connection, "_connection")                               \
  X(_closed, "_closed")                                       \
  X(_onwebs, "_onwebs")                                       \
  X(closed, "closed")                                         \
  X(recv, "recv")                                             \
  X(send, "send")                                             \
  X(process, "process")                                       \
  X(setup, "setup")                                           \
  X(handle, "handle")                                         \
  X(finish, "finish")                                         \
  X(log, "log")                                               \
  X(info, "info")                                             \
  X(warning, "warning")                                       \
  X(error, "error")                                           \
  X(critical, "critical")                                     \
  X(count, "count")                                           \
  X(traceback, "traceback")                                   \
  X(daemon_threads, "daemon_threads")                         \
  X(allow_reuse_address, "allow_reuse_address")               \
  X(request_queue_size, "request_queue_size")                 \
  X(socket, "socket")                                         \
  X(SOMAXCONN, "SOMAXCONN")                                   \
  X(_accept_pause, "_accept_pause")                           \
  X(accept, "accept")                                         \
  X(get_request, "get_request")                               \
  X(shutdown_request, "shutdown_request")                     \
  X(close_request, "close_request")                           \
  X(shutdown, "shutdown")                                     \
  X(MAX_CONNECTIONS, "MAX_CONNECTIONS")                       \
  X(BoundedSemaphore, "BoundedSemaphore")                     \
  X(acquire, "acquire")                                       \
  X(release, "release")                                       \
  X(_slots, "_slots")                                         \
  X(_holding, "_holding")                                     \
  X(_max_connections, "_max_connections")                     \
  X(_at_cap, "_at_cap")                                       \
  X(errno_, "errno")                                          \
  X(serve_forever, "serve_forever")                           \
  X(server_close, "server_close")                             \
  X(server_address, "server_address")                         \
  X(exclude, "exclude")                                       \
  X(obj, "obj")                                               \
  X(alias, "alias")                                           \
  X(threading, "threading")                                   \
  X(Thread, "Thread")                                         \
  X(target, "target")                                         \
  X(daemon, "daemon")                                         \
  X(args, "args")                                             \
  X(time, "time")                                             \
  X(psutil, "psutil")                                         \
  X(sleep, "sleep")                                           \
  X(Process, "Process")                                       \
  X(children, "children")                                     \
  X(recursive, "recursive")                                   \
  X(NoSuchProcess, "NoSuchProcess")                           \
  X(wait_procs, "wait_procs")                                 \
  X(timeout, "timeout")                                       \
  X(kill, "kill")                                             \
  X(pid, "pid")

// Pieces of log lines, messages and values (see QUIRKS above).
#define VELQO_TEXTS(X)                              \
  X(connected_prefix, "Client ")                    \
  X(address_colon, ": ")                            \
  X(ellipsis, "...")                                \
  X(connected_suffix, " connected")                 \
  X(disconnected_prefix, "Client")                  \
  X(disconnected_suffix, " disconnected!")          \
  X(invalid_protocol, "Invalid protocol")           \
  X(is_serving_at, " is serving at ")               \
  X(colon, ":")                                     \
  X(stopping, "Stopping ")                          \
  X(at, " at ")                                     \
  X(bangs, "!!!")                                   \
  X(wait_for_cleaning, "Wait for cleaning ...")     \
  X(no_such_process, "No such process")             \
  X(cannot_accept, "Cannot accept connections: ")  \
  X(pausing_accept, "; pausing until descriptors are free") \
  X(accepting_again, "Accepting connections again") \
  X(velqo, "velqo")                                 \
  X(molvet, "molvet")                               \
  X(pirsel, "pirsel")                               \
  X(str_failed, "<exception str() failed>")         \
  X(blank, " ")                                     \
  X(empty, "")                                      \
  X(dot, ".")

#define VELQO_DECLARE_STRING(id, text) PyObject* id;
// The id is the C++ spelling and the text the Python one; Python lookups see only the text. They
// differ where the Python name would cause trouble in C++: register is a keyword and errno a
// macro, so the fields are register_ and errno_, and names with double underscores, which C++
// reserves, get a dunder_ prefix, as in dunder_init for "__init__". Changing a text changes which
// attribute or key is looked up, even though everything still compiles. All fields have the same
// type, which lets the spec table in module.cpp pick them through pointers to members.
struct Names {
  VELQO_NAMES(VELQO_DECLARE_STRING)
};
// Blanks and punctuation belong to the pieces themselves, so they must survive editing. Joined
// directly around a value A, connected_prefix and connected_suffix give "Client A connected",
// while the disconnected pair gives "ClientA disconnected!". Pieces such as is_serving_at and at
// carry a blank on both sides for the same reason. Keeping these apart from Names also means that
// an id used here can't collide with one used there. The objects may be shared with other users of
// the same interned text, so they must be treated as constants.
struct Texts {
  VELQO_TEXTS(VELQO_DECLARE_STRING)
};
#undef VELQO_DECLARE_STRING

// Valid once init_names has succeeded; live for the rest of the process.
extern Names names;
// Both tables have static storage, so every field starts as null, and init_names relies on that to
// tell which strings still have to be made. Reading a field earlier yields a null pointer, not an
// error. The tables own one reference to each string and users borrow it: code that passes a
// string to a call that takes over a reference must add one first, as from_import does with
// Py_NewRef when it fills its tuple. Releasing a borrowed one would leave the table with a
// dangling pointer.
extern Texts texts;

// Returns false with a Python exception set when a string can't be made. Names are filled before
// texts, so a failure among the names leaves the texts not yet reached null. It creates Python
// objects and so needs a running interpreter and the calling thread attached to it; a static
// initialiser is too early. module_create calls it after the interpreter check and before its
// first use of names. Repeating the call is harmless: when an import is retried after a failed
// body, every slot is already filled and nothing new is made.
bool init_names();

}  // namespace velqo
