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
//
// configure() hands over velqo.ulog's tables and helpers once, at import.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "../server/ref.hpp"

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
  // Modules and what is compared against them.
  PyObject* linecache = nullptr;
  PyObject* sys = nullptr;
  PyObject* time = nullptr;
  PyObject* logging = nullptr;
  PyObject* Logger = nullptr;        // logging.Logger
  PyObject* LogRecord = nullptr;     // logging.LogRecord
  PyObject* stream_handler_flush = nullptr;  // logging.StreamHandler.flush
  PyObject* fallback_type = nullptr;         // velqo.ulog._FallbackHandler
  PyObject* localtime = nullptr;     // time.localtime
  PyObject* gmtime = nullptr;        // time.gmtime
};
Configured configured;

struct Names {
  PyObject *tb_frame, *tb_next, *tb_lasti, *f_code, *f_globals, *co_filename,
      *dunder_name, *dunder_cause, *dunder_context, *dunder_suppress_context, *dunder_traceback,
      *dunder_notes, *dunder_qualname, *dunder_module, *tracebacklimit, *cache, *checkcache,
      *main, *builtins, *unknown, *dot, *colon_blank, *newline, *traceback_head, *formatter,
      *own_formatter, *filters, *level, *handlers, *parent, *propagate, *getLevelName, *stderr, *lock, *enter, *exit, *write, *flush, *terminator, *handleError,
      *time_ns, *strftime, *converter, *default_time_format, *default_msec_format, *asctime,
      *levelname, *name, *message, *tzname, *standard_msec_format, *empty,
      *_levelToName, *_logRecordFactory;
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
      {&names.main, "__main__"},
      {&names.builtins, "builtins"},
      {&names.unknown, "<unknown>"},
      {&names.dot, "."},
      {&names.colon_blank, ": "},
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
  };
  for (const Entry& entry : entries) {
    if (*entry.slot) continue;
    *entry.slot = PyUnicode_InternFromString(entry.text);
    if (!*entry.slot) return false;
  }
  return true;
}

Ref getattr(PyObject* o, PyObject* name) { return Ref::steal(PyObject_GetAttr(o, name)); }

Ref call(PyObject* callable, PyObject* const* args, size_t count) {
  return Ref::steal(PyObject_Vectorcall(callable, args, count, nullptr));
}

Ref call_method(PyObject* self, PyObject* name, PyObject* const* args = nullptr,
                size_t count = 0) {
  PyObject* stack[4] = {self};
  for (size_t i = 0; i < count && i < 3; ++i) stack[i + 1] = args[i];
  return Ref::steal(PyObject_VectorcallMethod(name, stack, (count + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                              nullptr));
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
  for (Py_ssize_t i = 0, n = PyList_Size(files.get()); i < n; ++i) {
    PyObject* file = PyList_GetItem(files.get(), i);
    if (!call(checkcache.get(), &file, 1)) return nullptr;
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
  Ref empty = Ref::steal(PyUnicode_FromStringAndSize("", 0));
  if (!empty) return nullptr;
  return PyUnicode_Join(empty.get(), parts.get());
}

// ---------------------------------------------------------------------------
// write_line

// Whether the records of `logger` meet `handler` on their way to the root,
// and no other handler: 1 yes, 0 no, -1 error.
//     reached = False
//     while logger is not None:
//         for h in logger.handlers:
//             if h is not handler: return False
//             reached = True
//         logger = logger.parent if logger.propagate else None
//     return reached
int reaches_only(PyObject* logger_arg, PyObject* handler) {
  bool reached = false;
  Ref logger = Ref::borrow(logger_arg);
  for (int depth = 0; logger.get() != Py_None; ++depth) {
    if (depth > 1000) return 0;   // a cycle of parents: the standard path copes
    Ref handlers = getattr(logger.get(), names.handlers);
    if (!handlers) return -1;
    if (!PyList_CheckExact(handlers.get())) return 0;
    for (Py_ssize_t i = 0, n = PyList_Size(handlers.get()); i < n; ++i) {
      if (PyList_GetItem(handlers.get(), i) != handler) return 0;
      reached = true;
    }
    Ref propagate = getattr(logger.get(), names.propagate);
    if (!propagate) return -1;
    int propagates = PyObject_IsTrue(propagate.get());
    if (propagates < 0) return -1;
    if (!propagates) break;
    logger = getattr(logger.get(), names.parent);
    if (!logger) return -1;
  }
  return reached;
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
  return reaches_only(logger, handler);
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
  PyObject* created_arg = created_object.get();
  Ref when = call(converter.get(), &created_arg, 1);
  if (!when) return {};
  Ref strftime = getattr(configured.time, names.strftime);
  if (!strftime) return {};
  PyObject* strftime_args[] = {format.get(), when.get()};
  Ref text = call(strftime.get(), strftime_args, 2);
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
  Ref now_object = call(time_ns.get(), nullptr, 0);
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
  return call(namer.get(), &level, 1);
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
  return bool(call(flush.get(), nullptr, 0));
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
  PyObject* written = terminated.get();
  if (!call_method(stream, names.write, &written, 1)) return false;
  return flush_handler(handler);
}

// formatter = handler.formatter
// if not <the handler writes alone>: return False
// stream = sys.stderr
// if stream is None: return True
// with handler.lock:
//     try: <write the formatted line>
//     except RecursionError: raise
//     except Exception: handler.handleError(_record(logger, level, text))
// return True
PyObject* write_line(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4) {
    PyErr_SetString(PyExc_TypeError, "write_line(handler, logger, level, text)");
    return nullptr;
  }
  PyObject* handler = args[0];
  PyObject* logger = args[1];
  PyObject* level = args[2];
  PyObject* text = args[3];
  if (!configured.line_format) Py_RETURN_FALSE;
  Ref formatter = getattr(handler, names.formatter);
  if (!formatter) return nullptr;
  int alone = writes_alone(handler, formatter.get(), logger, level);
  if (alone <= 0) {
    if (alone < 0) return nullptr;
    Py_RETURN_FALSE;
  }
  Ref stream = getattr(configured.sys, names.stderr);
  if (!stream) return nullptr;
  if (stream.get() == Py_None) Py_RETURN_TRUE;
  Ref lock = getattr(handler, names.lock);
  if (!lock || !call_method(lock.get(), names.enter)) return nullptr;
  bool written = write_formatted(handler, formatter.get(), logger, level, text, stream.get());
  if (!written && PyErr_ExceptionMatches(PyExc_Exception) &&
      !PyErr_ExceptionMatches(PyExc_RecursionError)) {
    PyErr_Clear();
    PyObject* record_args[] = {logger, level, text};
    Ref record = call(configured.make_record, record_args, 3);
    if (record) {
      PyObject* record_arg = record.get();
      written = bool(call_method(handler, names.handleError, &record_arg, 1));
    }
  }
  // The lock is let go whatever happened, the error kept aside meanwhile.
  PyObject* pending = written ? nullptr : PyErr_GetRaisedException();
  PyObject* exit_args[] = {Py_None, Py_None, Py_None};
  Ref exited = call_method(lock.get(), names.exit, exit_args, 3);
  if (pending) {
    if (!exited) PyErr_Clear();
    PyErr_SetRaisedException(pending);
    return nullptr;
  }
  if (!exited) return nullptr;
  Py_RETURN_TRUE;
}

// ---------------------------------------------------------------------------
// configure

// configure(composed, excluded, located, make_record, line_format, failed_str,
//           fallback_type)
PyObject* configure(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 7) {
    PyErr_SetString(PyExc_TypeError,
                    "configure(composed, excluded, located, make_record, line_format, failed_str, "
                    "fallback_type)");
    return nullptr;
  }
  if (!PyTuple_Check(args[0]) || !PyDict_CheckExact(args[1]) || !PyDict_CheckExact(args[2]) ||
      !PyUnicode_Check(args[4]) || !PyUnicode_Check(args[5]) || !PyType_Check(args[6])) {
    PyErr_SetString(PyExc_TypeError, "configure(): unexpected argument types");
    return nullptr;
  }
  PyObject** slots[] = {&configured.composed,    &configured.excluded,    &configured.located,
                        &configured.make_record, &configured.line_format, &configured.failed_str,
                        &configured.fallback_type};
  for (int i = 0; i < 7; ++i) replace(*slots[i], args[i]);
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

int exec_module(PyObject*) {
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
  }
  return 0;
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
