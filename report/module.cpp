// velqo._report: the steps of a server's log lines and failure reports that
// run on every connection and every failed call, in C++.  velqo.ulog keeps
// the whole of both in Python and calls these for the common case:
//
//   lone_traceback(exc, packages)  the traceback text of an exception shown
//       alone, every frame of which velqo.ulog has rendered before; None
//       when velqo.ulog has to compose it.
//   write_line(handler, logger, level, text)  the line of velqo's stderr
//       handler, written without making a record; False when the record has
//       to be made and handled.
//   Reporter  the base of velqo.ulog.DravoPrint: its methods info, warning,
//       critical and error, which a server calls for every connection and
//       every failed call.
//
// configure() hands over velqo.ulog's tables and helpers once, at import;
// the names that velqo.ulog's own code would look up at each call
// (format_exception, RemoteError, ...) are looked up in its namespace then.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "velqo/calls.hpp"
#include "velqo/ref.hpp"

namespace velqo::report {
namespace {

struct Configured {
  // From velqo.ulog.
  PyObject* composed = nullptr;      // exception classes composed by the traceback module
  PyObject* excluded = nullptr;      // (module, file, packages) -> frame left out
  PyObject* located = nullptr;       // (id(code), offset) -> (code, position, source, text)
  PyObject* make_record = nullptr;   // (logger, level, text) -> LogRecord, for handleError
  PyObject* line_format = nullptr;   // the handler's format string
  PyObject* failed_str = nullptr;    // what an exception whose str() fails shows as
  PyObject* namespace_ = nullptr;    // velqo.ulog's globals, for the names read at each call
  PyObject* format_exception = nullptr;  // velqo.ulog.format_exception as defined
  // Modules and what is compared against them.
  PyObject* linecache = nullptr;
  PyObject* stdlib_checkcache = nullptr;  // linecache.checkcache as the module defines it
  PyObject* sys = nullptr;
  PyObject* time = nullptr;
  PyObject* logging = nullptr;
  PyObject* Logger = nullptr;        // logging.Logger
  PyObject* LogRecord = nullptr;     // logging.LogRecord
  PyObject* stream_handler_flush = nullptr;  // logging.StreamHandler.flush
  PyObject* fallback_type = nullptr;         // velqo.ulog._FallbackHandler
  PyObject* localtime = nullptr;     // time.localtime
  PyObject* gmtime = nullptr;        // time.gmtime
  // Reporter and its own _log, against which a subclass's is compared.
  PyObject* reporter_type = nullptr;
  PyObject* own_log = nullptr;
  PyObject* levels[3] = {};          // logging.INFO, logging.WARNING, logging.CRITICAL
  PyObject* error_level = nullptr;   // logging.ERROR
};
Configured configured;

struct Names {
  PyObject *tb_frame, *tb_next, *tb_lasti, *f_code, *f_globals, *co_filename,
      *dunder_name, *dunder_cause, *dunder_context, *dunder_suppress_context, *dunder_traceback,
      *dunder_notes, *dunder_qualname, *dunder_module, *tracebacklimit, *cache, *checkcache,
      *main, *builtins, *unknown, *dot, *colon_blank, *blank, *newline, *traceback_head, *formatter,
      *own_formatter, *filters, *level, *handlers, *parent, *propagate, *getLevelName, *stderr, *lock, *enter, *exit, *write, *flush, *terminator, *handleError,
      *time_ns, *strftime, *converter, *default_time_format, *default_msec_format, *asctime,
      *levelname, *name, *message, *tzname, *standard_msec_format, *empty,
      *_levelToName, *_logRecordFactory, *logger, *_fallback, *exclude, *isEnabledFor,
      *disabled, *root, *manager, *disable, *handle, *_log, *rstrip, *format_exception,
      *_uncomposed, *RemoteError, *qualified_name, *text_name, *report_name, *dunder_globals;
};
Names names;

bool intern_names() {
  struct Entry {
    PyObject** slot;
    const char* text;
  };
  const Entry entries[] = {
      {&names.tb_frame, "tb_frame"},
      {&names.tb_next, "tb_next"},
      {&names.tb_lasti, "tb_lasti"},
      {&names.f_code, "f_code"},
      {&names.f_globals, "f_globals"},
      {&names.co_filename, "co_filename"},
      {&names.dunder_name, "__name__"},
      {&names.dunder_cause, "__cause__"},
      {&names.dunder_context, "__context__"},
      {&names.dunder_suppress_context, "__suppress_context__"},
      {&names.dunder_traceback, "__traceback__"},
      {&names.dunder_notes, "__notes__"},
      {&names.dunder_qualname, "__qualname__"},
      {&names.dunder_module, "__module__"},
      {&names.tracebacklimit, "tracebacklimit"},
      {&names.cache, "cache"},
      {&names.checkcache, "checkcache"},
      {&names.dunder_globals, "__globals__"},
      {&names.main, "__main__"},
      {&names.builtins, "builtins"},
      {&names.unknown, "<unknown>"},
      {&names.dot, "."},
      {&names.colon_blank, ": "},
      {&names.blank, " "},
      {&names.newline, "\n"},
      {&names.traceback_head, "Traceback (most recent call last):\n"},
      {&names.formatter, "formatter"},
      {&names.own_formatter, "_own_formatter"},
      {&names.filters, "filters"},
      {&names.level, "level"},
      {&names.handlers, "handlers"},
      {&names.parent, "parent"},
      {&names.propagate, "propagate"},
      {&names.getLevelName, "getLevelName"},
      {&names.stderr, "stderr"},
      {&names.lock, "lock"},
      {&names.enter, "__enter__"},
      {&names.exit, "__exit__"},
      {&names.write, "write"},
      {&names.flush, "flush"},
      {&names.terminator, "terminator"},
      {&names.handleError, "handleError"},
      {&names.time_ns, "time_ns"},
      {&names.strftime, "strftime"},
      {&names.converter, "converter"},
      {&names.default_time_format, "default_time_format"},
      {&names.default_msec_format, "default_msec_format"},
      {&names.asctime, "asctime"},
      {&names.levelname, "levelname"},
      {&names.name, "name"},
      {&names.message, "message"},
      {&names.tzname, "tzname"},
      {&names.standard_msec_format, "%s,%03d"},
      {&names.empty, ""},
      {&names._levelToName, "_levelToName"},
      {&names._logRecordFactory, "_logRecordFactory"},
      {&names.logger, "logger"},
      {&names._fallback, "_fallback"},
      {&names.exclude, "exclude"},
      {&names.isEnabledFor, "isEnabledFor"},
      {&names.disabled, "disabled"},
      {&names.root, "root"},
      {&names.manager, "manager"},
      {&names.disable, "disable"},
      {&names.handle, "handle"},
      {&names._log, "_log"},
      {&names.rstrip, "rstrip"},
      {&names.format_exception, "format_exception"},
      {&names._uncomposed, "_uncomposed"},
      {&names.RemoteError, "RemoteError"},
      {&names.qualified_name, "qualified_name"},
      {&names.text_name, "text"},
      {&names.report_name, "report"},
  };
  for (const Entry& entry : entries) {
    if (*entry.slot) continue;
    *entry.slot = PyUnicode_InternFromString(entry.text);
    if (!*entry.slot) return false;
  }
  return true;
}

// 1 when `o` is not None, 0 when it is, -1 on error.
int getattr_is_set(PyObject* o, PyObject* name) {
  Ref value = getattr(o, name);
  if (!value) return -1;
  return value.get() != Py_None;
}

// getattr(o, name, None)
Ref optional_attribute(PyObject* o, PyObject* name) {
  Ref value = getattr(o, name);
  if (value || !PyErr_ExceptionMatches(PyExc_AttributeError)) return value;
  PyErr_Clear();
  return Ref::borrow(Py_None);
}

// getattr(o, name, None) is not None: 1 or 0, -1 on error.
int optional_attribute_set(PyObject* o, PyObject* name) {
  Ref value = optional_attribute(o, name);
  if (!value) return -1;
  return value.get() != Py_None;
}

// ---------------------------------------------------------------------------
// lone_traceback

// cls = type(exc); name = cls.__qualname__; module = cls.__module__
// if module not in ("__main__", "builtins"):
//     if not isinstance(module, str): module = "<unknown>"
//     name = module + "." + name
// try: text = str(exc)
// except BaseException: text = "<exception str() failed>"
// return f"{name}: {text}\n" if text else f"{name}\n"
Ref last_line(PyObject* exc) {
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Ref name = getattr(cls, names.dunder_qualname);
  if (!name) return {};
  Ref module = getattr(cls, names.dunder_module);
  if (!module) return {};
  int is_main = PyObject_RichCompareBool(module.get(), names.main, Py_EQ);
  if (is_main < 0) return {};
  int is_builtins = is_main ? 0 : PyObject_RichCompareBool(module.get(), names.builtins, Py_EQ);
  if (is_builtins < 0) return {};
  if (!is_main && !is_builtins) {
    if (!PyUnicode_Check(module.get())) module = Ref::borrow(names.unknown);
    Ref head = Ref::steal(PyUnicode_Concat(module.get(), names.dot));
    if (!head) return {};
    name = Ref::steal(PyUnicode_Concat(head.get(), name.get()));
    if (!name) return {};
  }
  Ref shown_name = Ref::steal(PyObject_Format(name.get(), nullptr));
  if (!shown_name) return {};
  Ref text = Ref::steal(PyObject_Str(exc));
  if (!text) {
    PyErr_Clear();
    text = Ref::borrow(configured.failed_str);
  }
  if (PyUnicode_GetLength(text.get()) == 0)
    return Ref::steal(PyUnicode_Concat(shown_name.get(), names.newline));
  Ref head = Ref::steal(PyUnicode_Concat(shown_name.get(), names.colon_blank));
  if (!head) return {};
  Ref body = Ref::steal(PyUnicode_Concat(head.get(), text.get()));
  if (!body) return {};
  return Ref::steal(PyUnicode_Concat(body.get(), names.newline));
}

// Whether the standard traceback shows `exc` alone with its class and
// str() for a last line: 1 yes, 0 no, -1 error.
int shown_alone(PyObject* exc) {
  int composed = PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(exc)), configured.composed);
  if (composed != 0) return composed < 0 ? -1 : 0;
  int cause = getattr_is_set(exc, names.dunder_cause);
  if (cause != 0) return cause < 0 ? -1 : 0;
  int context = getattr_is_set(exc, names.dunder_context);
  if (context < 0) return -1;
  if (context) {
    Ref suppress = getattr(exc, names.dunder_suppress_context);
    if (!suppress) return -1;
    int suppressed = PyObject_IsTrue(suppress.get());
    if (suppressed <= 0) return suppressed;
  }
  // getattr(sys, "tracebacklimit", None) and getattr(exc, "__notes__",
  // None), looked up without making the AttributeError of a missing one.
  PyObject* limit = PySys_GetObject("tracebacklimit");
  if (limit && limit != Py_None) return 0;
  if (!PyObject_HasAttr(exc, names.dunder_notes)) return 1;
  int notes = optional_attribute_set(exc, names.dunder_notes);
  return notes < 0 ? -1 : !notes;
}

// The value of `key` in dict `table`, borrowed: nullptr when missing, with
// or without an error set (an unhashable key sets one).
PyObject* lookup(PyObject* table, PyObject* key) {
  return PyDict_GetItemWithError(table, key);
}

// Whether linecache.checkcache(file) would leave the file's entry as it is,
// seen without running it: the entry is one read from a file whose size and
// modification time, as os.stat() gives them, are still those recorded.
// False when that is not certain (an entry of another shape, a failed stat):
// the caller then runs checkcache itself.
//
//     size, mtime, lines, fullname = entry
//     mtime is None or (st := os.stat(fullname)) and
//         (size, mtime) == (st.st_size, st.st_mtime)
bool source_unchanged(PyObject* entry) {
  if (!entry || !PyTuple_CheckExact(entry) || PyTuple_Size(entry) != 4) return false;
  PyObject* size = PyTuple_GetItem(entry, 0);
  PyObject* mtime = PyTuple_GetItem(entry, 1);
  PyObject* fullname = PyTuple_GetItem(entry, 3);
  if (mtime == Py_None) return true;
  if (!PyLong_CheckExact(size) || !PyFloat_CheckExact(mtime) || !PyUnicode_CheckExact(fullname))
    return false;
  int overflow = 0;
  long long recorded_size = PyLong_AsLongLongAndOverflow(size, &overflow);
  if (overflow || (recorded_size == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  double recorded_mtime = PyFloat_AsDouble(mtime);
  Ref path = Ref::steal(PyUnicode_EncodeFSDefault(fullname));
  if (!path) {
    PyErr_Clear();
    return false;
  }
  char* bytes = nullptr;
  Py_ssize_t length = 0;
  if (PyBytes_AsStringAndSize(path.get(), &bytes, &length) < 0 ||
      std::strlen(bytes) != static_cast<std::size_t>(length)) {
    PyErr_Clear();
    return false;
  }
  struct stat st;
  int result;
  Py_BEGIN_ALLOW_THREADS
  result = stat(bytes, &st);
  Py_END_ALLOW_THREADS
  if (result != 0) return false;
  // st_mtime as os.stat() computes it.
  double seconds = static_cast<double>(st.st_mtim.tv_sec) +
                   static_cast<unsigned long>(st.st_mtim.tv_nsec) * 1e-9;
  return static_cast<long long>(st.st_size) == recorded_size && seconds == recorded_mtime;
}

// A frame of the traceback that is shown, as the rendered-frame table
// knows it.
struct Shown {
  PyObject* code;   // borrowed from the traceback
  PyObject* row;    // the table's entry, borrowed from the table
};

constexpr Py_ssize_t kMostFramesShown = 64;

// The traceback of `exc` composed from the frames that velqo.ulog rendered
// before, or None (Py_None, new reference) when one of them is new, its
// source not loaded yet or changed, or the exception is not one shown alone.
// The steps that have an effect run in the standard traceback's order: the
// source of each file shown is checked (linecache.checkcache), then read.
//
//     for each frame of exc.__traceback__:
//         left_out = _excluded[(module, file, packages)]   # else None
//         if not left_out: the file's entry must be loaded in linecache
//     for each file shown: linecache.checkcache(file)
//     for each frame shown:
//         row = _located[(id(code), offset)]; row[0] is code and
//         row[2] is linecache.cache.get(file)               # else None
//     no two frames in a row at the same line of the same function
//     return "Traceback ...:\n" + the rows' texts + _last_line(exc)
PyObject* lone_traceback(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "lone_traceback(exc, packages)");
    return nullptr;
  }
  PyObject* exc = args[0];
  PyObject* packages = args[1];
  if (!configured.located || !PyExceptionInstance_Check(exc)) Py_RETURN_NONE;
  int alone = shown_alone(exc);
  if (alone <= 0) {
    if (alone < 0) return nullptr;
    Py_RETURN_NONE;
  }
  Ref sources = getattr(configured.linecache, names.cache);
  if (!sources) return nullptr;
  if (!PyDict_Check(sources.get())) Py_RETURN_NONE;

  // Each frame shown: its code, the traceback entry that holds it, its offset.
  Ref tracebacks[kMostFramesShown];
  Ref offsets[kMostFramesShown];
  PyObject* codes[kMostFramesShown];
  Py_ssize_t shown = 0;
  Ref files = Ref::steal(PyList_New(0));
  if (!files) return nullptr;
  Ref tb = getattr(exc, names.dunder_traceback);
  if (!tb) return nullptr;
  while (tb.get() != Py_None) {
    Ref frame = getattr(tb.get(), names.tb_frame);
    if (!frame) return nullptr;
    Ref code = getattr(frame.get(), names.f_code);
    if (!code) return nullptr;
    Ref file = getattr(code.get(), names.co_filename);
    if (!file) return nullptr;
    Ref globals = getattr(frame.get(), names.f_globals);
    if (!globals) return nullptr;
    PyObject* module = PyDict_Check(globals.get()) ? lookup(globals.get(), names.dunder_name) : nullptr;
    if (!module && PyErr_Occurred()) return nullptr;
    if (!module || !PyUnicode_CheckExact(module)) Py_RETURN_NONE;
    Ref key = Ref::steal(PyTuple_Pack(3, module, file.get(), packages));
    if (!key) return nullptr;
    PyObject* left_out = lookup(configured.excluded, key.get());
    if (!left_out) {
      if (PyErr_Occurred()) PyErr_Clear();   // packages that are not hashable
      Py_RETURN_NONE;
    }
    if (left_out == Py_False) {
      if (shown == kMostFramesShown) Py_RETURN_NONE;
      PyObject* source = lookup(sources.get(), file.get());
      if (!source) {
        if (PyErr_Occurred()) return nullptr;
        Py_RETURN_NONE;
      }
      if (!PyTuple_Check(source) || PyTuple_Size(source) == 1) Py_RETURN_NONE;
      int known = PySequence_Contains(files.get(), file.get());
      if (known < 0 || (!known && PyList_Append(files.get(), file.get()) < 0)) return nullptr;
      Ref offset = getattr(tb.get(), names.tb_lasti);
      if (!offset) return nullptr;
      codes[shown] = code.get();
      offsets[shown] = std::move(offset);
      tracebacks[shown] = tb;   // keeps the frame, and so its code, alive
      ++shown;
    } else if (left_out != Py_True) {
      Py_RETURN_NONE;
    }
    tb = getattr(tb.get(), names.tb_next);
    if (!tb) return nullptr;
  }

  Ref checkcache = getattr(configured.linecache, names.checkcache);
  if (!checkcache) return nullptr;
  bool stdlib_checkcache = checkcache.get() == configured.stdlib_checkcache;
  for (Py_ssize_t i = 0, n = PyList_Size(files.get()); i < n; ++i) {
    PyObject* file = PyList_GetItem(files.get(), i);
    if (stdlib_checkcache && source_unchanged(lookup(sources.get(), file))) continue;
    if (PyErr_Occurred() || !call(checkcache.get(), file)) return nullptr;
  }
  // checkcache may have dropped an entry, and a caller may have replaced
  // the table: read both again.
  sources = getattr(configured.linecache, names.cache);
  if (!sources) return nullptr;
  if (!PyDict_Check(sources.get())) Py_RETURN_NONE;

  Ref parts = Ref::steal(PyList_New(0));
  if (!parts) return nullptr;
  if (shown && PyList_Append(parts.get(), names.traceback_head) < 0) return nullptr;
  PyObject* previous_line = nullptr;
  PyObject* previous_code = nullptr;
  for (Py_ssize_t i = 0; i < shown; ++i) {
    PyObject* code = codes[i];
    Ref id = Ref::steal(PyLong_FromVoidPtr(code));
    if (!id) return nullptr;
    Ref key = Ref::steal(PyTuple_Pack(2, id.get(), offsets[i].get()));
    if (!key) return nullptr;
    PyObject* row = lookup(configured.located, key.get());
    if (!row) {
      if (PyErr_Occurred()) return nullptr;
      Py_RETURN_NONE;
    }
    if (!PyTuple_Check(row) || PyTuple_Size(row) != 4 || PyTuple_GetItem(row, 0) != code)
      Py_RETURN_NONE;
    Ref file = getattr(code, names.co_filename);
    if (!file) return nullptr;
    PyObject* source = lookup(sources.get(), file.get());
    if (!source && PyErr_Occurred()) return nullptr;
    if (!source || PyTuple_GetItem(row, 2) != source) Py_RETURN_NONE;
    PyObject* where = PyTuple_GetItem(row, 1);
    PyObject* text = PyTuple_GetItem(row, 3);
    if (!PyTuple_Check(where) || PyTuple_Size(where) < 1 || !PyUnicode_Check(text)) Py_RETURN_NONE;
    PyObject* line = PyTuple_GetItem(where, 0);
    // Recursion: the standard traceback shortens repeated lines; velqo.ulog
    // composes that.
    if (previous_code) {
      int same_line = PyObject_RichCompareBool(previous_line, line, Py_EQ);
      if (same_line < 0) return nullptr;
      if (same_line) Py_RETURN_NONE;
    }
    previous_line = line;
    previous_code = code;
    if (PyList_Append(parts.get(), text) < 0) return nullptr;
  }
  Ref last = last_line(exc);
  if (!last || PyList_Append(parts.get(), last.get()) < 0) return nullptr;
  return PyUnicode_Join(names.empty, parts.get());
}

// ---------------------------------------------------------------------------
// write_line

// Whether the records of `logger` meet no handler but `fallback` on their
// way to the root: 1 yes, 0 no, -1 error.  With `levels`, no logger below
// the root may have a level set either; with `reaching`, the records must
// meet `fallback`.
//     reached = False
//     while logger is not None:
//         if (levels and logger.level != logging.NOTSET
//                 and logger.parent is not None):
//             return False
//         for handler in logger.handlers:
//             if handler is not fallback: return False
//             reached = True
//         logger = logger.parent if logger.propagate else None
//     return reached or not reaching
int meets_only(PyObject* logger_arg, PyObject* fallback, bool levels, bool reaching) {
  bool reached = false;
  Ref logger = Ref::borrow(logger_arg);
  for (int depth = 0; logger.get() != Py_None; ++depth) {
    if (depth > 1000) return 0;   // a cycle of parents
    if (levels) {
      Ref level = getattr(logger.get(), names.level);
      if (!level) return -1;
      int set = PyObject_IsTrue(level.get());   // logging.NOTSET is 0
      if (set < 0) return -1;
      if (set) {
        int below_root = getattr_is_set(logger.get(), names.parent);
        if (below_root != 0) return below_root < 0 ? -1 : 0;
      }
    }
    Ref handlers = getattr(logger.get(), names.handlers);
    if (!handlers) return -1;
    Ref each = Ref::steal(PyObject_GetIter(handlers.get()));
    if (!each) return -1;
    while (Ref handler = Ref::steal(PyIter_Next(each.get()))) {
      if (handler.get() != fallback) return 0;
      reached = true;
    }
    if (PyErr_Occurred()) return -1;
    Ref propagate = getattr(logger.get(), names.propagate);
    if (!propagate) return -1;
    int propagates = PyObject_IsTrue(propagate.get());
    if (propagates < 0) return -1;
    if (!propagates) break;
    logger = getattr(logger.get(), names.parent);
    if (!logger) return -1;
  }
  return reached || !reaching;
}

// 1 when `handler` alone writes the records of `logger` at `level`, in its
// own format and with the standard record: the line can be written without
// a record.  0 when not, -1 on error.
//     formatter is handler._own_formatter and not handler.filters
//     and handler.level <= level and not logger.filters
//     and type(logger) is logging.Logger
//     and logging.getLogRecordFactory() is logging.LogRecord
//     and _unconfigured(logger, handler, levels=False, reaching=True)
int writes_alone(PyObject* handler, PyObject* formatter, PyObject* logger, PyObject* level) {
  Ref own = getattr(handler, names.own_formatter);
  if (!own) return -1;
  if (formatter != own.get()) return 0;
  Ref filters = getattr(handler, names.filters);
  if (!filters) return -1;
  int filtered = PyObject_IsTrue(filters.get());
  if (filtered != 0) return filtered < 0 ? -1 : 0;
  Ref handler_level = getattr(handler, names.level);
  if (!handler_level) return -1;
  int above = PyObject_RichCompareBool(handler_level.get(), level, Py_GT);
  if (above != 0) return above < 0 ? -1 : 0;
  filters = getattr(logger, names.filters);
  if (!filters) return -1;
  filtered = PyObject_IsTrue(filters.get());
  if (filtered != 0) return filtered < 0 ? -1 : 0;
  if (reinterpret_cast<PyObject*>(Py_TYPE(logger)) != configured.Logger) return 0;
  // logging.getLogRecordFactory() returns the module's _logRecordFactory.
  Ref factory = getattr(configured.logging, names._logRecordFactory);
  if (!factory) return -1;
  if (factory.get() != configured.LogRecord) return 0;
  return meets_only(logger, handler, false, true);
}

// The seconds of the last time stamp made, and what they were made of: a
// record made within the same second shows the same text.  Kept only for
// the standard converters, whose result depends on the second and the time
// zone alone (time.tzset() makes a new time.tzname).  Plain pointers: the
// process keeps them to its end, past the interpreter.
struct Stamp {
  long long second = 0;
  PyObject* converter = nullptr;  // formatter.converter
  PyObject* format = nullptr;     // formatter.default_time_format
  PyObject* zone = nullptr;       // time.tzname when it was made
  PyObject* text = nullptr;       // time.strftime(format, converter(second))
};
Stamp last_stamp;

// time.strftime(format, converter(created)), the seconds of the stamp.
Ref stamp_seconds(PyObject* formatter, double created) {
  Ref converter = getattr(formatter, names.converter);
  if (!converter) return {};
  Ref format = getattr(formatter, names.default_time_format);
  if (!format) return {};
  bool standard = converter.get() == configured.localtime || converter.get() == configured.gmtime;
  long long second = static_cast<long long>(std::floor(created));
  Ref zone;
  if (standard) {
    zone = getattr(configured.time, names.tzname);
    if (!zone) return {};
    if (last_stamp.text && last_stamp.second == second && last_stamp.converter == converter.get() &&
        last_stamp.format == format.get() && last_stamp.zone == zone.get())
      return Ref::borrow(last_stamp.text);
  }
  Ref created_object = Ref::steal(PyFloat_FromDouble(created));
  if (!created_object) return {};
  Ref when = call(converter.get(), created_object);
  if (!when) return {};
  Ref strftime = getattr(configured.time, names.strftime);
  if (!strftime) return {};
  Ref text = call(strftime.get(), format, when);
  if (!text) return {};
  if (standard && PyUnicode_CheckExact(text.get())) {
    last_stamp.second = second;
    replace(last_stamp.converter, converter.get());
    replace(last_stamp.format, format.get());
    replace(last_stamp.zone, zone.get());
    replace(last_stamp.text, text.get());
  }
  return text;
}

// The time stamp that `formatter` gives a record made now: the record's
// milliseconds and its rounding of the nanosecond clock.
//     now = time.time_ns(); created = now / 1e9
//     msecs = (now % 1_000_000_000) // 1_000_000
//     if msecs == 999 and int(created) != now // 1_000_000_000: msecs = 0
//     stamp = time.strftime(formatter.default_time_format,
//                           formatter.converter(created))
//     if formatter.default_msec_format:
//         stamp = formatter.default_msec_format % (stamp, msecs)
Ref asctime(PyObject* formatter) {
  Ref time_ns = getattr(configured.time, names.time_ns);
  if (!time_ns) return {};
  Ref now_object = call(time_ns.get());
  if (!now_object) return {};
  long long now = PyLong_AsLongLong(now_object.get());
  if (now == -1 && PyErr_Occurred()) return {};
  double created = static_cast<double>(now) / 1e9;
  long long whole = now / 1000000000LL, rest = now % 1000000000LL;
  if (rest < 0) {
    rest += 1000000000LL;
    --whole;
  }
  long long msecs = rest / 1000000LL;
  if (msecs == 999 && static_cast<long long>(created) != whole) msecs = 0;

  Ref stamp = stamp_seconds(formatter, created);
  if (!stamp) return {};
  Ref msec_format = getattr(formatter, names.default_msec_format);
  if (!msec_format) return {};
  int with_msecs = PyObject_IsTrue(msec_format.get());
  if (with_msecs <= 0) return with_msecs < 0 ? Ref() : stamp;
  if (PyUnicode_CheckExact(msec_format.get()) && PyUnicode_CheckExact(stamp.get()) &&
      PyUnicode_Compare(msec_format.get(), names.standard_msec_format) == 0) {
    char digits[24];
    std::snprintf(digits, sizeof digits, ",%03lld", msecs);
    Ref tail = Ref::steal(PyUnicode_FromString(digits));
    if (!tail) return {};
    return Ref::steal(PyUnicode_Concat(stamp.get(), tail.get()));
  }
  if (PyErr_Occurred()) return {};
  Ref msecs_object = Ref::steal(PyLong_FromLongLong(msecs));
  if (!msecs_object) return {};
  Ref pair = Ref::steal(PyTuple_Pack(2, stamp.get(), msecs_object.get()));
  if (!pair) return {};
  return Ref::steal(PyNumber_Remainder(msec_format.get(), pair.get()));
}

// The fields of the handler's format string, in the order of Field.
enum Field { kAsctime, kLevelname, kName, kMessage, kFields };

// The format string cut into its pieces once: literal texts, and fields as
// their index (a PyLong).  Empty when it uses anything but "%(field)s" of
// the four fields and "%%": then it is applied with the % operator.
PyObject* format_pieces = nullptr;

bool compile_line_format(PyObject* format) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(format, &size);
  if (!text) return false;
  static const char* const field_names[kFields] = {"asctime", "levelname", "name", "message"};
  Ref pieces = Ref::steal(PyList_New(0));
  if (!pieces) return false;
  std::string literal;
  auto flush_literal = [&]() {
    if (literal.empty()) return true;
    Ref piece = Ref::steal(PyUnicode_FromStringAndSize(literal.data(), literal.size()));
    literal.clear();
    return piece && PyList_Append(pieces.get(), piece.get()) == 0;
  };
  for (Py_ssize_t i = 0; i < size;) {
    if (text[i] != '%') {
      literal.push_back(text[i++]);
      continue;
    }
    if (i + 1 < size && text[i + 1] == '%') {
      literal.push_back('%');
      i += 2;
      continue;
    }
    int field = -1;
    for (int f = 0; f < kFields && field < 0; ++f) {
      std::string spelled = std::string("%(") + field_names[f] + ")s";
      if (static_cast<size_t>(size - i) >= spelled.size() &&
          std::string(text + i, spelled.size()) == spelled) {
        field = f;
        i += spelled.size();
      }
    }
    if (field < 0) return true;   // left to the % operator
    if (!flush_literal()) return false;
    Ref index = Ref::steal(PyLong_FromLong(field));
    if (!index || PyList_Append(pieces.get(), index.get()) < 0) return false;
  }
  if (!flush_literal()) return false;
  replace(format_pieces, pieces.get());
  return true;
}

// _FORMAT % {"asctime": ..., "levelname": ..., "name": ..., "message": ...}
Ref format_line(PyObject* const fields[kFields]) {
  if (!format_pieces) {
    Ref mapping = Ref::steal(PyDict_New());
    if (!mapping || PyDict_SetItem(mapping.get(), names.asctime, fields[kAsctime]) < 0 ||
        PyDict_SetItem(mapping.get(), names.levelname, fields[kLevelname]) < 0 ||
        PyDict_SetItem(mapping.get(), names.name, fields[kName]) < 0 ||
        PyDict_SetItem(mapping.get(), names.message, fields[kMessage]) < 0)
      return {};
    return Ref::steal(PyNumber_Remainder(configured.line_format, mapping.get()));
  }
  Py_ssize_t count = PyList_Size(format_pieces);
  Ref parts = Ref::steal(PyList_New(count));
  if (!parts) return {};
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* piece = PyList_GetItem(format_pieces, i);
    Ref part;
    if (PyLong_Check(piece))   // "%(field)s": str(value)
      part = Ref::steal(PyObject_Str(fields[PyLong_AsLong(piece)]));
    else
      part = Ref::borrow(piece);
    if (!part) return {};
    PyList_SetItem(parts.get(), i, part.release());
  }
  return Ref::steal(PyUnicode_Join(names.empty, parts.get()));
}

// logging.getLevelName(level), read from its table when the level has a name.
Ref level_name(PyObject* level) {
  Ref table = getattr(configured.logging, names._levelToName);
  if (!table) return {};
  if (PyDict_CheckExact(table.get())) {
    PyObject* known = PyDict_GetItemWithError(table.get(), level);
    if (known) return Ref::borrow(known);
    if (PyErr_Occurred()) return {};
  }
  Ref namer = getattr(configured.logging, names.getLevelName);
  if (!namer) return {};
  return call(namer.get(), level);
}

// handler.flush(), the handler's lock held.  For velqo's own handler, as
// StreamHandler.flush does it:
//     stream = handler.stream     # sys.stderr
//     if stream and hasattr(stream, "flush"): stream.flush()
bool flush_handler(PyObject* handler) {
  if (reinterpret_cast<PyObject*>(Py_TYPE(handler)) != configured.fallback_type)
    return bool(call_method(handler, names.flush));
  Ref flush_method = getattr(configured.fallback_type, names.flush);
  if (!flush_method) return false;
  if (flush_method.get() != configured.stream_handler_flush) return bool(call_method(handler, names.flush));
  Ref stream = getattr(configured.sys, names.stderr);
  if (!stream) return false;
  int set = PyObject_IsTrue(stream.get());
  if (set <= 0) return set == 0;
  Ref flush = getattr(stream.get(), names.flush);
  if (!flush) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    return true;
  }
  return bool(call(flush.get()));
}

// line = _FORMAT % {"asctime": ..., "levelname": logging.getLevelName(level),
//                   "name": logger.name, "message": str(text)}
// stream.write(line + handler.terminator); handler.flush()
bool write_formatted(PyObject* handler, PyObject* formatter, PyObject* logger, PyObject* level,
                     PyObject* text, PyObject* stream) {
  Ref stamp = asctime(formatter);
  if (!stamp) return false;
  Ref named_level = level_name(level);
  if (!named_level) return false;
  Ref name = getattr(logger, names.name);
  if (!name) return false;
  Ref message = Ref::steal(PyObject_Str(text));
  if (!message) return false;
  PyObject* const fields[kFields] = {stamp.get(), named_level.get(), name.get(), message.get()};
  Ref line = format_line(fields);
  if (!line) return false;
  Ref terminator = getattr(handler, names.terminator);
  if (!terminator) return false;
  Ref terminated = Ref::steal(PyNumber_Add(line.get(), terminator.get()));
  if (!terminated) return false;
  if (!call_method(stream, names.write, terminated)) return false;
  return flush_handler(handler);
}

// The line of the record that `logger` would make of `text` at `level`,
// written without making the record when `handler` alone would see it and
// would format it as it always does.  The standard way costs a server more
// than the rest of a short connection: the record gathers the process,
// thread and task that nobody reads, and passes through two locks and
// three calls.
// formatter = handler.formatter
// if not <the handler writes alone>: return False
// stream = sys.stderr
// if stream is None: return True
// with handler.lock:
//     try: <write the formatted line>
//     except RecursionError: raise
//     except Exception: handler.handleError(_record(logger, level, text))
// return True
// 1 written (or nowhere to write), 0 when the record has to be made, -1 error.
int write_line_of(PyObject* handler, PyObject* logger, PyObject* level, PyObject* text) {
  if (!configured.line_format) return 0;
  Ref formatter = getattr(handler, names.formatter);
  if (!formatter) return -1;
  int alone = writes_alone(handler, formatter.get(), logger, level);
  if (alone <= 0) return alone;
  Ref stream = getattr(configured.sys, names.stderr);
  if (!stream) return -1;
  if (stream.get() == Py_None) return 1;
  Ref lock = getattr(handler, names.lock);
  if (!lock || !call_method(lock.get(), names.enter)) return -1;
  bool written = write_formatted(handler, formatter.get(), logger, level, text, stream.get());
  if (!written && PyErr_ExceptionMatches(PyExc_Exception) &&
      !PyErr_ExceptionMatches(PyExc_RecursionError)) {
    PyErr_Clear();
    Ref record = call(configured.make_record, logger, level, text);
    if (record) written = bool(call_method(handler, names.handleError, record));
  }
  // The lock is let go whatever happened, the error kept aside meanwhile.
  PyObject* pending = written ? nullptr : PyErr_GetRaisedException();
  Ref exited = call_method(lock.get(), names.exit, Py_None, Py_None, Py_None);
  if (pending) {
    if (!exited) PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return -1;
  }
  return exited ? 1 : -1;
}

PyObject* write_line(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4) {
    PyErr_SetString(PyExc_TypeError, "write_line(handler, logger, level, text)");
    return nullptr;
  }
  int written = write_line_of(args[0], args[1], args[2], args[3]);
  if (written < 0) return nullptr;
  return PyBool_FromLong(written);
}

// ---------------------------------------------------------------------------
// Reporter: the logging methods of velqo.ulog.DravoPrint, which derives from it

// A name of velqo.ulog read when it is used, as its own code reads it.
Ref ulog_global(PyObject* name) {
  PyObject* value = PyDict_GetItemWithError(configured.namespace_, name);
  if (value) return Ref::borrow(value);
  if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  return {};
}

// logger = self.logger
// if not logger.isEnabledFor(level):
//     # Unconfigured logging would drop INFO; velqo still shows it.
//     if (level < logging.INFO or logger.disabled
//             or logging.root.manager.disable >= level
//             or not meets_only(logger, self._fallback, levels=True)):
//         return
// if not write_line(self._fallback, logger, level, text):
//     logger.handle(_record(logger, level, text))
bool log_text(PyObject* self, PyObject* level, PyObject* text) {
  Ref logger = getattr(self, names.logger);
  if (!logger) return false;
  Ref enabled = call_method(logger.get(), names.isEnabledFor, level);
  if (!enabled) return false;
  int shown = PyObject_IsTrue(enabled.get());
  if (shown < 0) return false;
  Ref fallback = getattr(self, names._fallback);
  if (!fallback) return false;
  if (!shown) {
    int below = PyObject_RichCompareBool(level, configured.levels[0], Py_LT);
    if (below != 0) return below > 0;
    Ref disabled = getattr(logger.get(), names.disabled);
    if (!disabled) return false;
    int off = PyObject_IsTrue(disabled.get());
    if (off != 0) return off > 0;
    Ref root = getattr(configured.logging, names.root);
    if (!root) return false;
    Ref manager = getattr(root.get(), names.manager);
    if (!manager) return false;
    Ref disable = getattr(manager.get(), names.disable);
    if (!disable) return false;
    int dropped = PyObject_RichCompareBool(disable.get(), level, Py_GE);
    if (dropped != 0) return dropped > 0;
    int unconfigured = meets_only(logger.get(), fallback.get(), true, false);
    if (unconfigured <= 0) return unconfigured == 0;
  }
  int written = write_line_of(fallback.get(), logger.get(), level, text);
  if (written != 0) return written > 0;
  Ref record = call(configured.make_record, logger, level, text);
  if (!record) return false;
  return bool(call_method(logger.get(), names.handle, record));
}

// self._log(level, text): the subclass's own when it has one.
bool log_through(PyObject* self, PyObject* level, PyObject* text) {
  Ref method = getattr(reinterpret_cast<PyObject*>(Py_TYPE(self)), names._log);
  if (!method) return false;
  if (method.get() == configured.own_log) return log_text(self, level, text);
  return bool(call_method(self, names._log, level, text));
}

// The one argument of a method called as method(value) or method(name=value).
PyObject* only_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                        PyObject* name, const char* method) {
  Py_ssize_t keywords = kwnames ? PyTuple_Size(kwnames) : 0;
  if (nargs + keywords == 1) {
    if (nargs == 1) return args[0];
    int same = PyObject_RichCompareBool(PyTuple_GetItem(kwnames, 0), name, Py_EQ);
    if (same < 0) return nullptr;
    if (same) return args[0];
  }
  PyErr_Format(PyExc_TypeError, "%s() takes exactly one argument (%U)", method, name);
  return nullptr;
}

PyObject* log_at(int which, const char* method, PyObject* self, PyObject* const* args,
                 size_t nargsf, PyObject* kwnames) {
  PyObject* text = only_argument(args, PyVectorcall_NARGS(nargsf), kwnames, names.text_name, method);
  if (!text || !log_through(self, configured.levels[which], text)) return nullptr;
  Py_RETURN_NONE;
}

// def info(self, text): self._log(logging.INFO, text)   (and the same for the others)
PyObject* info(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return log_at(0, "info", self, args, nargsf, kwnames);
}
PyObject* warning(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return log_at(1, "warning", self, args, nargsf, kwnames);
}
PyObject* critical(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  return log_at(2, "critical", self, args, nargsf, kwnames);
}

PyObject* own_log(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "_log(level, text)");
    return nullptr;
  }
  if (!log_text(self, args[0], args[1])) return nullptr;
  Py_RETURN_NONE;
}

// The text of `template` with the class name of the exception being raised,
// which it replaces: f"<... unavailable: {type(e).__name__}>".
Ref unavailable(const char* template_text) {
  PyObject* raised = PyErr_GetRaisedException();
  Ref kind = getattr(reinterpret_cast<PyObject*>(Py_TYPE(raised)), names.dunder_name);
  Py_DECREF(raised);
  if (!kind) return {};
  return Ref::steal(PyUnicode_FromFormat(template_text, kind.get()));
}

// The traceback text of `handled`, as format_exception(handled, self.exclude)
// gives it; composed here when format_exception is velqo.ulog's own:
//     packages = tuple(exclude)
//     text = lone_traceback(exc, packages)
//     if text is None: text = _uncomposed(exc, packages)
//     return text.rstrip("\n")
Ref traceback_text(PyObject* self, PyObject* handled) {
  Ref exclude = getattr(self, names.exclude);
  if (!exclude) return {};
  Ref format = ulog_global(names.format_exception);
  if (!format) return {};
  if (format.get() != configured.format_exception) {
    return call(format.get(), handled, exclude);
  }
  Ref packages = Ref::steal(PySequence_Tuple(exclude.get()));
  if (!packages) return {};
  PyObject* lone_args[] = {handled, packages.get()};
  Ref text = Ref::steal(lone_traceback(nullptr, lone_args, 2));
  if (!text) return {};
  if (text.get() == Py_None) {
    Ref uncomposed = ulog_global(names._uncomposed);
    if (!uncomposed) return {};
    text = call(uncomposed.get(), handled, packages);
    if (!text) return {};
  }
  return call_method(text.get(), names.rstrip, names.newline);
}

// The type name, the message and the call of the failure `exc` that the
// error text `text` reports.  A detailed text is the class name, the call
// and the message: "ZeroDivisionErrorcalc.div(1, 0) division by zero"; a
// short one is the message alone.
// type_name = qualified_name(type(exc))
// try: message = str(exc)
// except Exception: message = _STR_FAILED
// call = None
// head, tail = type(exc).__name__, " " + message
// if (detailed and text.startswith(head) and text.endswith(tail)
//         and len(text) > len(head) + len(tail)):
//     call = text[len(head):len(text) - len(tail)]
// return type_name, message, call
bool describe(PyObject* exc, PyObject* text, bool detailed, Ref described[3]) {
  PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  Ref qualified = ulog_global(names.qualified_name);
  if (!qualified) return false;
  described[0] = call(qualified.get(), cls);
  if (!described[0]) return false;
  described[1] = Ref::steal(PyObject_Str(exc));
  if (!described[1]) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    described[1] = Ref::borrow(configured.failed_str);
  }
  described[2] = Ref::borrow(Py_None);
  Ref head = getattr(cls, names.dunder_name);
  if (!head) return false;
  Ref tail = Ref::steal(PyNumber_Add(names.blank, described[1].get()));
  if (!tail) return false;
  if (!detailed || !PyUnicode_Check(text) || !PyUnicode_Check(head.get()) ||
      !PyUnicode_Check(tail.get()))
    return true;
  Py_ssize_t starts = PyUnicode_Tailmatch(text, head.get(), 0, PY_SSIZE_T_MAX, -1);
  if (starts < 0) return false;
  Py_ssize_t ends = starts ? PyUnicode_Tailmatch(text, tail.get(), 0, PY_SSIZE_T_MAX, 1) : 0;
  if (ends < 0) return false;
  Py_ssize_t length = PyUnicode_GetLength(text);
  Py_ssize_t head_length = PyUnicode_GetLength(head.get());
  Py_ssize_t tail_length = PyUnicode_GetLength(tail.get());
  if (starts && ends && length > head_length + tail_length) {
    described[2] = Ref::steal(PyUnicode_Substring(text, head_length, length - tail_length));
    if (!described[2]) return false;
  }
  return true;
}

// try: text = str(report)
// except Exception as e: text = f"<error text unavailable: {type(e).__name__}>"
// remote_tb = None
// handled = sys.exc_info()[1]
// detailed = isinstance(report, BaseException)
// if detailed:
//     if handled is None and report.__traceback__ is not None: handled = report
//     if handled is not None:
//         try: remote_tb = format_exception(handled, self.exclude)
//         except Exception as e:
//             remote_tb = f"<traceback unavailable: {type(e).__name__}>"
// self._log(logging.ERROR, text if remote_tb is None else f"{text}\n{remote_tb}")
// if handled is None: return RemoteError(text, remote_tb)
// return RemoteError(text, remote_tb, *_described(handled, text, detailed))
PyObject* error(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  PyObject* report = only_argument(args, PyVectorcall_NARGS(nargsf), kwnames, names.report_name,
                                   "error");
  if (!report) return nullptr;
  Ref text = Ref::steal(PyObject_Str(report));
  if (!text) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
    text = unavailable("<error text unavailable: %U>");
    if (!text) return nullptr;
  }
  Ref remote_tb = Ref::borrow(Py_None);
  Ref handled = Ref::steal(PyErr_GetHandledException());
  if (handled.get() == Py_None) handled = Ref();
  int detailed = PyObject_IsInstance(report, PyExc_BaseException);
  if (detailed < 0) return nullptr;
  if (detailed) {
    if (!handled) {
      int has_traceback = getattr_is_set(report, names.dunder_traceback);
      if (has_traceback < 0) return nullptr;
      if (has_traceback) handled = Ref::borrow(report);
    }
    if (handled) {
      remote_tb = traceback_text(self, handled.get());
      if (!remote_tb) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
        remote_tb = unavailable("<traceback unavailable: %U>");
        if (!remote_tb) return nullptr;
      }
    }
  }
  Ref logged = text;
  if (remote_tb.get() != Py_None) {
    Ref shown_text = Ref::steal(PyObject_Format(text.get(), nullptr));
    if (!shown_text) return nullptr;
    Ref shown_tb = Ref::steal(PyObject_Format(remote_tb.get(), nullptr));
    if (!shown_tb) return nullptr;
    Ref head = Ref::steal(PyUnicode_Concat(shown_text.get(), names.newline));
    if (!head) return nullptr;
    logged = Ref::steal(PyUnicode_Concat(head.get(), shown_tb.get()));
    if (!logged) return nullptr;
  }
  if (!log_through(self, configured.error_level, logged.get())) return nullptr;
  Ref remote_error = ulog_global(names.RemoteError);
  if (!remote_error) return nullptr;
  if (!handled) {
    return call(remote_error.get(), text, remote_tb).release();
  }
  Ref described[3];
  if (!describe(handled.get(), text.get(), detailed, described)) return nullptr;
  return call(remote_error.get(), text, remote_tb, described[0], described[1], described[2])
      .release();
}

const char info_doc[] = "info($self, text, /)\n--\n\nLog ``text`` at INFO.";
const char warning_doc[] = "warning($self, text, /)\n--\n\nLog ``text`` at WARNING.";
const char critical_doc[] = "critical($self, text, /)\n--\n\nLog ``text`` at CRITICAL.";
const char error_doc[] =
    "error($self, report, /)\n--\n\n"
    "Log a failed call; return the RemoteError for the client.\n\n"
    "``report`` is an exception (detailed report: the traceback of the\n"
    "exception being handled goes into the log and into the\n"
    "RemoteError's ``remote_traceback``) or a text (short report).";

PyMethodDef reporter_methods[] = {
    {"_log", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(own_log)), METH_FASTCALL,
     nullptr},
    {"info", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(info)),
     METH_FASTCALL | METH_KEYWORDS, info_doc},
    {"warning", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(warning)),
     METH_FASTCALL | METH_KEYWORDS, warning_doc},
    {"critical", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(critical)),
     METH_FASTCALL | METH_KEYWORDS, critical_doc},
    {"error", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(error)),
     METH_FASTCALL | METH_KEYWORDS, error_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot reporter_slots[] = {
    {Py_tp_methods, reporter_methods},
    {Py_tp_doc, const_cast<char*>("The logging methods of velqo.ulog.DravoPrint.")},
    {0, nullptr},
};

PyType_Spec reporter_spec = {
    "velqo._report.Reporter",
    0,
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    reporter_slots,
};

// ---------------------------------------------------------------------------
// configure

// configure(composed, excluded, located, make_record, line_format, failed_str,
//           fallback_type, namespace)
PyObject* configure(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 8) {
    PyErr_SetString(PyExc_TypeError,
                    "configure(composed, excluded, located, make_record, line_format, failed_str, "
                    "fallback_type, namespace)");
    return nullptr;
  }
  if (!PyTuple_Check(args[0]) || !PyDict_CheckExact(args[1]) || !PyDict_CheckExact(args[2]) ||
      !PyUnicode_Check(args[4]) || !PyUnicode_Check(args[5]) || !PyType_Check(args[6]) ||
      !PyDict_CheckExact(args[7])) {
    PyErr_SetString(PyExc_TypeError, "configure(): unexpected argument types");
    return nullptr;
  }
  PyObject* format_exception = PyDict_GetItemWithError(args[7], names.format_exception);
  if (!format_exception) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "configure(): no format_exception");
    return nullptr;
  }
  PyObject** slots[] = {&configured.composed,    &configured.excluded,    &configured.located,
                        &configured.make_record, &configured.line_format, &configured.failed_str,
                        &configured.fallback_type, &configured.namespace_};
  for (int i = 0; i < 8; ++i) replace(*slots[i], args[i]);
  replace(configured.format_exception, format_exception);
  Py_CLEAR(format_pieces);
  if (!compile_line_format(configured.line_format)) return nullptr;
  Py_RETURN_NONE;
}

PyObject* attribute(PyObject* module, const char* dotted_name) {
  Ref found = Ref::borrow(module);
  std::string path(dotted_name);
  for (size_t start = 0; start <= path.size();) {
    size_t dot = path.find('.', start);
    if (dot == std::string::npos) dot = path.size();
    found = Ref::steal(PyObject_GetAttrString(found.get(), path.substr(start, dot - start).c_str()));
    if (!found) return nullptr;
    start = dot + 1;
  }
  return found.release();
}

int exec_module(PyObject* module) {
  if (!intern_names()) return -1;
  if (!configured.linecache) {
    configured.linecache = PyImport_ImportModule("linecache");
    configured.sys = PyImport_ImportModule("sys");
    configured.time = PyImport_ImportModule("time");
    configured.logging = PyImport_ImportModule("logging");
    if (!configured.linecache || !configured.sys || !configured.time || !configured.logging)
      return -1;
    configured.Logger = attribute(configured.logging, "Logger");
    configured.LogRecord = attribute(configured.logging, "LogRecord");
    configured.stream_handler_flush = attribute(configured.logging, "StreamHandler.flush");
    configured.localtime = attribute(configured.time, "localtime");
    configured.gmtime = attribute(configured.time, "gmtime");
    if (!configured.Logger || !configured.LogRecord || !configured.stream_handler_flush ||
        !configured.localtime || !configured.gmtime)
      return -1;
    const char* level_names[] = {"INFO", "WARNING", "CRITICAL"};
    for (int i = 0; i < 3; ++i) {
      configured.levels[i] = attribute(configured.logging, level_names[i]);
      if (!configured.levels[i]) return -1;
    }
    configured.error_level = attribute(configured.logging, "ERROR");
    if (!configured.error_level) return -1;
    // The standard checkcache, to be recognised later: a replacement (a
    // wrapper, a test's spy) is always called.
    Ref checkcache = Ref::steal(PyObject_GetAttr(configured.linecache, names.checkcache));
    if (!checkcache) return -1;
    Ref globals = Ref::steal(PyObject_GetAttr(checkcache.get(), names.dunder_globals));
    if (!globals) PyErr_Clear();
    if (globals && globals.get() == PyModule_GetDict(configured.linecache))
      configured.stdlib_checkcache = checkcache.release();
  }
  // One Reporter for the process: DravoPrint derives from the first one made.
  if (!configured.reporter_type) {
    configured.reporter_type = PyType_FromSpec(&reporter_spec);
    if (!configured.reporter_type) return -1;
    configured.own_log = attribute(configured.reporter_type, "_log");
    if (!configured.own_log) return -1;
  }
  return PyModule_AddObjectRef(module, "Reporter", configured.reporter_type);
}

const char lone_traceback_doc[] =
    "lone_traceback(exc, packages)\n--\n\n"
    "The traceback of an exception shown alone, composed from frames rendered\n"
    "before, or None when velqo.ulog has to compose it.";
const char write_line_doc[] =
    "write_line(handler, logger, level, text)\n--\n\n"
    "Write the line of velqo's stderr handler without making a record; False\n"
    "when the record has to be made and handled.";
const char configure_doc[] =
    "configure(composed, excluded, located, make_record, line_format, failed_str,\n"
    "          fallback_type)\n--\n\n"
    "Hand over velqo.ulog's tables and helpers.";

PyMethodDef methods[] = {
    {"lone_traceback", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(lone_traceback)),
     METH_FASTCALL, lone_traceback_doc},
    {"write_line", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(write_line)),
     METH_FASTCALL, write_line_doc},
    {"configure", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(configure)),
     METH_FASTCALL, configure_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "velqo._report",
    "The hot steps of velqo's log lines and failure reports; see velqo.ulog.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace velqo::report

PyMODINIT_FUNC PyInit__report() { return PyModuleDef_Init(&velqo::report::module_def); }
