// ServerBase: files the exposed object under its alias, equips it with the
// built-in service functions and decodes requests into call targets.
#include "units.hpp"

namespace velqo {
namespace {

// --- the built-in service functions, made by register with what it captured

constexpr const char* kLambdaQualname = "ServerBase.register.<locals>.<lambda>";

// Closure slots: stats and client capture one dict, getpid the two ids.
constexpr Py_ssize_t kCapturedValue = 0;
constexpr Py_ssize_t kCapturedPid = 0;
constexpr Py_ssize_t kCapturedPpid = 1;

// lambda self: captured  (stats: the statistics dict, client: the client dict)
PyObject* captured_value_body(Function* self, PyObject* const*) {
  return Py_NewRef(captured(self, kCapturedValue));
}

// lambda self, msg: msg
PyObject* ping_body(Function*, PyObject* const* args) { return Py_NewRef(args[1]); }

// lambda self: (pid, ppid)
PyObject* getpid_body(Function* self, PyObject* const*) {
  return PyTuple_Pack(2, captured(self, kCapturedPid), captured(self, kCapturedPpid));
}

// lambda self, wait=3, itself=True, kill=True: terminate(wait, itself, kill)
PyObject* terminate_service_body(Function*, PyObject* const* args) {
  Ref terminate = global(names.terminate);
  if (!terminate) return nullptr;
  return call(terminate.get(), args[1], args[2], args[3]).release();
}

FunctionDef captured_value_def =
    define_function("<lambda>", kLambdaQualname, nullptr, {{"self"}}, captured_value_body);
FunctionDef ping_def =
    define_function("<lambda>", kLambdaQualname, nullptr, {{"self"}, {"msg"}}, ping_body);
FunctionDef getpid_def =
    define_function("<lambda>", kLambdaQualname, nullptr, {{"self"}}, getpid_body);
FunctionDef terminate_service_def =
    define_function("<lambda>", kLambdaQualname, nullptr,
                    {{"self"}, {"wait"}, {"itself"}, {"kill"}}, terminate_service_body);

// (value,) for a closure of one slot
Ref one_slot(Ref value) {
  if (!value) return {};
  return Ref::steal(PyTuple_Pack(1, value.get()));
}

Ref capture_statistics(PyObject* self) { return one_slot(getattr(self, names.statistics)); }

Ref capture_client(PyObject* self) { return one_slot(getattr(self, names.client)); }

// (os.getpid(), os.getppid())
Ref capture_pids(PyObject*) {
  Ref os = global(names.os);
  if (!os) return {};
  Ref pid = call_method(os.get(), names.getpid);
  if (!pid) return {};
  Ref ppid = call_method(os.get(), names.getppid);
  if (!ppid) return {};
  return Ref::steal(PyTuple_Pack(2, pid.get(), ppid.get()));
}

// One built-in service function: the attribute it is set as on the exposed
// object, its definition, what it captures from the service object when
// register runs, and its defaults.
struct BuiltinService {
  PyObject* Names::*name;
  FunctionDef* def;
  Ref (*capture)(PyObject* self);  // null: captures nothing
  Ref (*defaults)();               // null: none
};

// The five built-in service functions, in the order in which register sets
// them.
const BuiltinService kBuiltinServices[] = {
    {&Names::stats, &captured_value_def, capture_statistics, nullptr},
    {&Names::client, &captured_value_def, capture_client, nullptr},
    {&Names::ping, &ping_def, nullptr, nullptr},
    {&Names::getpid, &getpid_def, capture_pids, nullptr},
    {&Names::terminate, &terminate_service_def, nullptr, terminate_defaults},
};

// obj.<name> = MethodType(<new function for the service>, obj)
bool attach(PyObject* self, PyObject* obj, const BuiltinService& service) {
  Ref closure;
  if (service.capture) {
    closure = service.capture(self);
    if (!closure) return false;
  }
  Ref defaults;
  if (service.defaults) {
    defaults = service.defaults();
    if (!defaults) return false;
  }
  Ref function = make_function(*service.def, defaults.get(), closure.get());
  if (!function) return false;
  Ref method_type = global(names.MethodType);
  if (!method_type) return false;
  Ref bound = call(method_type.get(), function, obj);
  if (!bound) return false;
  return PyObject_SetAttr(obj, names.*service.name, bound.get()) == 0;
}

// --- ServerBase

// def __init__(self, obj: Any, alias: str = ''):
//     self._alias = alias; self._server = {}; self._timeout = 86400
//     self.statistics = {}; self.client = {"host": "", "port": 0}
//     self.register(obj)
// Nothing reads _timeout; it is set for whoever relies on its being there.
PyObject* init_body(Function*, PyObject* const* args) {
  PyObject* self = args[0];
  PyObject* obj = args[1];
  PyObject* alias = args[2];
  if (PyObject_SetAttr(self, names._alias, alias) < 0) return nullptr;
  Ref table = Ref::steal(PyDict_New());
  if (!table || PyObject_SetAttr(self, names._server, table.get()) < 0) return nullptr;
  Ref timeout = Ref::steal(PyLong_FromLong(86400));
  if (!timeout || PyObject_SetAttr(self, names._timeout, timeout.get()) < 0) return nullptr;
  Ref statistics = Ref::steal(PyDict_New());
  if (!statistics || PyObject_SetAttr(self, names.statistics, statistics.get()) < 0)
    return nullptr;
  Ref client = Ref::steal(PyDict_New());
  if (!client) return nullptr;
  if (PyDict_SetItem(client.get(), names.host, texts.empty) < 0) return nullptr;
  if (PyDict_SetItem(client.get(), names.port, cached.zero) < 0) return nullptr;
  if (PyObject_SetAttr(self, names.client, client.get()) < 0) return nullptr;
  if (!call_method(self, names.register_, obj)) return nullptr;
  Py_RETURN_NONE;
}

// def register(self, obj):
//     if self._alias in self._server:
//         raise Exception(format(self._alias) + " has already been registered")
//     self._server[self._alias] = obj
//     obj.stats, obj.client, obj.ping, obj.getpid, obj.terminate = <kBuiltinServices>
// Both attributes are read again for the assignment, on purpose: a property
// may answer differently the second time.
PyObject* register_body(Function*, PyObject* const* args) {
  PyObject* self = args[0];
  PyObject* obj = args[1];

  Ref alias = getattr(self, names._alias);
  if (!alias) return nullptr;
  Ref table = getattr(self, names._server);
  if (!table) return nullptr;
  int present = PySequence_Contains(table.get(), alias.get());
  if (present < 0) return nullptr;
  if (present) {
    Ref text = format(alias.get());
    if (!text) return nullptr;
    Ref message = Ref::steal(PyUnicode_FromFormat("%U has already been registered", text.get()));
    if (!message) return nullptr;
    return raise_with(cached.Exception, message.get());
  }

  // `table[alias] = obj` evaluates the table before the key.
  table = getattr(self, names._server);
  if (!table) return nullptr;
  alias = getattr(self, names._alias);
  if (!alias) return nullptr;
  if (PyObject_SetItem(table.get(), alias.get(), obj) < 0) return nullptr;

  for (const BuiltinService& service : kBuiltinServices)
    if (!attach(self, obj, service)) return nullptr;
  Py_RETURN_NONE;
}

// --- the rendering of a refused request

// Longest rendering of a refused request in its error text, in characters.
// The text goes into the log and back to the peer, so a few bytes of frame
// must not make it large: a value referenced a thousand times by the
// pickle's memo would otherwise be rendered a thousand times.
constexpr Py_ssize_t kMaxRenderedRequest = 1024;

// Builds str(value) piece by piece and stops once it holds `limit`
// characters: what would come after them is left out and "..." marks the
// cut.  So a text that fits is exactly str(value).  Tuples, lists, dicts,
// sets and frozensets are walked here, element by element, and str, bytes
// and bytearray values are cut before repr() renders them; any other value
// is rendered by repr() and cut.
class BoundedRendering {
 public:
  explicit BoundedRendering(Py_ssize_t limit)
      : pieces_(Ref::steal(PyList_New(0))), room_(limit) {}

  // Appends str(value) of the outermost value; false with an exception set.
  bool outermost(PyObject* value) {
    if (!pieces_) return false;
    if (PyTuple_CheckExact(value) || PyList_CheckExact(value)) return add(value);
    return write(format(value));
  }

  Ref text() const { return Ref::steal(PyUnicode_Join(texts.empty, pieces_.get())); }

 private:
  // Appends repr(value).
  bool add(PyObject* value) {
    if (full_) return true;
    if (PyTuple_CheckExact(value)) return add_items(value, "(", ")", true);
    if (PyList_CheckExact(value)) return add_items(value, "[", "]", false);
    if (PyDict_CheckExact(value)) return add_dict(value);
    if (PySet_CheckExact(value)) return add_set(value, "set()", "{", "}");
    if (PyFrozenSet_CheckExact(value))
      return add_set(value, "frozenset()", "frozenset({", "})");
    Ref shown = Ref::borrow(value);
    if (PyUnicode_CheckExact(value) || PyBytes_CheckExact(value) ||
        PyByteArray_CheckExact(value)) {
      Py_ssize_t length = PyObject_Size(value);
      if (length < 0) return false;
      // repr() of the first room_ items is longer than room_ and gets cut.
      if (length > room_) shown = Ref::steal(PySequence_GetSlice(value, 0, room_));
      if (!shown) return false;
    }
    return write(Ref::steal(PyObject_Repr(shown.get())));
  }

  // Guards a container against itself and against unbounded nesting, as
  // repr() of the built-in containers does; `inner` renders its content.
  template <class Inner>
  bool container(PyObject* value, const char* again, Inner inner) {
    int seen = Py_ReprEnter(value);
    if (seen < 0) return false;
    if (seen > 0) return write(again);
    bool done = false;
    if (Py_EnterRecursiveCall(" while getting the repr of an object") == 0) {
      done = inner();
      Py_LeaveRecursiveCall();
    }
    Py_ReprLeave(value);
    return done;
  }

  // (a, b) with (a,) for one item, or [a, b]
  bool add_items(PyObject* sequence, const char* open, const char* close, bool is_tuple) {
    const char* again = is_tuple ? "(...)" : "[...]";
    return container(sequence, again, [&] {
      if (!write(open)) return false;
      for (Py_ssize_t i = 0; !full_ && i < PySequence_Size(sequence); ++i) {
        if (i > 0 && !write(", ")) return false;
        Ref element = item(sequence, i);
        if (!element || !add(element.get())) return false;
      }
      if (is_tuple && PyTuple_Size(sequence) == 1 && !write(",")) return false;
      return write(close);
    });
  }

  // {k: v, ...}
  bool add_dict(PyObject* dict) {
    return container(dict, "{...}", [&] {
      if (!write("{")) return false;
      Py_ssize_t position = 0;
      PyObject* borrowed_key;
      PyObject* borrowed_value;
      bool first = true;
      while (!full_ && PyDict_Next(dict, &position, &borrowed_key, &borrowed_value)) {
        Ref key = Ref::borrow(borrowed_key);
        Ref value = Ref::borrow(borrowed_value);
        if (!first && !write(", ")) return false;
        first = false;
        if (!add(key.get()) || !write(": ") || !add(value.get())) return false;
      }
      return write("}");
    });
  }

  // set() or {a, b}; frozenset() or frozenset({a, b})
  bool add_set(PyObject* set, const char* empty, const char* open, const char* close) {
    if (PySet_Size(set) == 0) return write(empty);
    return container(set, "set(...)", [&] {
      Ref iterator = Ref::steal(PyObject_GetIter(set));
      if (!iterator || !write(open)) return false;
      bool first = true;
      while (!full_) {
        Ref element = Ref::steal(PyIter_Next(iterator.get()));
        if (!element) break;
        if (!first && !write(", ")) return false;
        first = false;
        if (!add(element.get())) return false;
      }
      return !PyErr_Occurred() && write(close);
    });
  }

  bool write(const char* piece) { return write(Ref::steal(PyUnicode_FromString(piece))); }

  // Appends `piece`, or as much of it as there is room for and "...".
  bool write(Ref piece) {
    if (!piece) return false;
    if (full_) return true;
    Py_ssize_t length = PyUnicode_GetLength(piece.get());
    if (length < 0) return false;
    if (length > room_) {
      full_ = true;
      piece = Ref::steal(PyUnicode_Substring(piece.get(), 0, room_));
      if (!piece || PyList_Append(pieces_.get(), piece.get()) < 0) return false;
      piece = Ref::steal(PyUnicode_FromString("..."));
      length = 0;
    }
    if (!piece || PyList_Append(pieces_.get(), piece.get()) < 0) return false;
    room_ -= length;
    return true;
  }

  Ref pieces_;
  Py_ssize_t room_;
  bool full_ = false;
};

// raise Exception("Request[" + format(request) + "]: Invalid Protocol")
// with the rendering of the request bounded by kMaxRenderedRequest.
PyObject* invalid_protocol(PyObject* request) {
  BoundedRendering rendering(kMaxRenderedRequest);
  if (!rendering.outermost(request)) return nullptr;
  Ref text = rendering.text();
  if (!text) return nullptr;
  Ref message = Ref::steal(PyUnicode_FromFormat("Request[%U]: Invalid Protocol", text.get()));
  if (!message) return nullptr;
  return raise_with(cached.Exception, message.get());
}

// class NoAttributeText(str): __slots__ = ()
// The class of the has-no-attribute text, made by build_server_base; only
// _parse makes instances, so a str found on the exposed object is never one.
PyObject* no_attribute_text_type = nullptr;

bool build_no_attribute_text_type() {
  if (no_attribute_text_type) return true;
  Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyUnicode_Type)));
  if (!bases) return false;
  Ref no_slots = Ref::steal(PyTuple_New(0));
  if (!no_slots) return false;
  const ClassMember members[] = {{names.dunder_slots, no_slots.get()}};
  Ref type = make_class("NoAttributeText", bases.get(), members, 1, nullptr);
  if (!type) return false;
  no_attribute_text_type = type.release();  // lives as long as the module
  return true;
}

// NoAttributeText('"' + format(first) + '" has no attribute "' + format(second) + '"')
Ref no_attribute_text(PyObject* first_part, PyObject* second_part) {
  Ref first = format(first_part);
  if (!first) return {};
  Ref second = format(second_part);
  if (!second) return {};
  Ref text = Ref::steal(
      PyUnicode_FromFormat("\"%U\" has no attribute \"%U\"", first.get(), second.get()));
  if (!text) return {};
  return call(no_attribute_text_type, text);
}

// Names that begin with an underscore are the object's own business: its
// private state, and the dunders that read, rewrite or reset it.
bool is_private_name(PyObject* name) {
  return PyUnicode_Check(name) && PyUnicode_GetLength(name) > 0 &&
         PyUnicode_ReadChar(name, 0) == '_';
}

// self._server.get(alias)
// A dict itself is read without looking up its method: the same steps.
Ref registered(PyObject* self, PyObject* alias) {
  Ref table = getattr(self, names._server);
  if (!table) return {};
  if (!PyDict_CheckExact(table.get())) return call_method(table.get(), names.get, alias);
  PyObject* found = PyDict_GetItemWithError(table.get(), alias);
  if (!found) return PyErr_Occurred() ? Ref() : Ref::borrow(Py_None);
  return Ref::borrow(found);
}

// try:
//     if len(parts) == 1: target = self._server.get(parts[0])
//     elif parts[1].startswith('_'): raise AttributeError
//     else: target = getattr(self._server.get(parts[0]), parts[1])  # more parts ignored
// except AttributeError:
//     target = NoAttributeText('"' + format(parts[0]) + '" has no attribute "' + format(parts[1]) + '"')
// Returns the target or that text; the handler raises the text.
Ref target_or_error_text(PyObject* self, PyObject* parts) {
  Py_ssize_t nparts = PyObject_Size(parts);
  if (nparts < 0) return {};
  Ref part0 = item(parts, 0);
  if (!part0) return {};
  if (nparts == 1) {
    Ref found = registered(self, part0.get());
    if (found) return found;
  } else {
    Ref part1 = item(parts, 1);
    if (!part1) return {};
    if (is_private_name(part1.get())) return no_attribute_text(part0.get(), part1.get());
    Ref found = registered(self, part0.get());
    Ref target = found ? getattr(found.get(), part1.get()) : Ref();
    if (target) return target;
  }
  if (!PyErr_ExceptionMatches(cached.AttributeError)) return {};
  PyErr_Clear();
  Ref part1 = item(parts, 1);
  if (!part1) return {};
  return no_attribute_text(part0.get(), part1.get());
}

// [first] or [first, second], a list as split() returns.
Ref list_of(PyObject* first, PyObject* second = nullptr) {
  Ref list = Ref::steal(PyList_New(second ? 2 : 1));
  if (!list) return {};
  PyList_SetItem(list.get(), 0, Py_NewRef(first));
  if (second) PyList_SetItem(list.get(), 1, Py_NewRef(second));
  return list;
}

// fname.split('.'); of a str itself only the first two parts are cut out,
// all that target_or_error_text reads.
Ref split_name(PyObject* fname) {
  if (!PyUnicode_CheckExact(fname)) return call_method(fname, names.split, texts.dot);
  Py_ssize_t length = PyUnicode_GetLength(fname);
  if (length < 0) return {};
  Py_ssize_t first = PyUnicode_FindChar(fname, '.', 0, length, 1);
  if (first == -2) return {};
  if (first == -1) return list_of(fname);
  Py_ssize_t second = PyUnicode_FindChar(fname, '.', first + 1, length, 1);
  if (second == -2) return {};
  Ref head = Ref::steal(PyUnicode_Substring(fname, 0, first));
  Ref attribute = Ref::steal(
      PyUnicode_Substring(fname, first + 1, second == -1 ? length : second));
  if (!head || !attribute) return {};
  return list_of(head.get(), attribute.get());
}

// def _parse(self, request: 'tuple | list'):
//     if len(request) != 5 or request[0] != REQUEST: <invalid_protocol>
//     _, msgid, fname, args, kwds = request
//     return msgid, <target_or_error_text(fname.split('.'))>, args, kwds
PyObject* parse_body(Function*, PyObject* const* args) {
  PyObject* self = args[0];
  PyObject* request = args[1];

  Py_ssize_t length = PyObject_Size(request);
  if (length < 0) return nullptr;
  if (length != 5) return invalid_protocol(request);
  Ref kind = Ref::steal(PyTuple_Check(request) || PyList_Check(request)
                            ? PySequence_GetItem(request, 0)
                            : PyObject_GetItem(request, cached.zero));
  if (!kind) return nullptr;
  Ref expected = global(names.REQUEST);
  if (!expected) return nullptr;
  Ref differs = Ref::steal(PyObject_RichCompare(kind.get(), expected.get(), Py_NE));
  if (!differs) return nullptr;
  int truth = PyObject_IsTrue(differs.get());
  if (truth < 0) return nullptr;
  if (truth) return invalid_protocol(request);

  Ref items[5];
  if (!unpack(request, items, 5)) return nullptr;
  Ref parts = split_name(items[2].get());
  if (!parts) return nullptr;
  Ref target = target_or_error_text(self, parts.get());
  if (!target) return nullptr;
  return PyTuple_Pack(4, items[1].get(), target.get(), items[3].get(), items[4].get());
}

FunctionDef init_def =
    define_function("__init__", "ServerBase.__init__", nullptr,
                    {{"self"}, {"obj", "Any"}, {"alias", "str", &PyUnicode_Type}}, init_body);
FunctionDef register_def = define_function("register", "ServerBase.register", nullptr,
                                           {{"self"}, {"obj"}}, register_body);
FunctionDef parse_def = define_function("_parse", "ServerBase._parse", nullptr,
                                        {{"self"}, {"request", "tuple | list"}}, parse_body);

}  // namespace

bool is_no_attribute_text(PyObject* target) {
  return no_attribute_text_type &&
         Py_TYPE(target) == reinterpret_cast<PyTypeObject*>(no_attribute_text_type);
}

Ref build_server_base(PyObject* bases) {
  if (!build_no_attribute_text_type()) return {};
  Ref init_defaults = Ref::steal(PyTuple_Pack(1, texts.empty));
  if (!init_defaults) return {};
  const Method methods[] = {
      {&Names::dunder_init, &init_def, init_defaults.get()},
      {&Names::register_, &register_def},
      {&Names::_parse, &parse_def},
  };
  return make_class("ServerBase", bases, methods);
}

}  // namespace velqo
