// Binding kit: records in Python's ecosystem (see kit.hpp): copies, pickling,
// field dicts, early release of an instance's object, and the private module
// helpers behind them.
#include <atomic>
#include <boost/core/demangle.hpp>

#include <cmath>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bindings/kit.hpp"

namespace zv::kit {

namespace {

// Classes with state of their own that pickle through a pair of their methods:
// the first gives the state, the second takes it into a new instance.
struct StateRule {
  // classify() compares cls with the class record's name and copies get and set into the entry as
  // views, which stay valid because they point at string literals.
  std::string_view cls, get, set;
};
constexpr StateRule kStateRules[] = {
    {"MAPElitesArchive", "snapshot", "restore"},
};

// Why a class that is not a record cannot be pickled, where there is more to
// say than that its state is not all in its attributes.
struct Refusal {
  std::string_view cls, reason;
};
// Read last in classify(), and only for a class that ended up refused with no reason set yet. A
// listed class gets this text in place of kDefaultRefusal.
constexpr Refusal kRefusals[] = {
    {"Engine",
     "it owns venue connections, market-data feeds and a journal; build a new Engine and call recover_state()"},
    {"Collector", "it owns a database connection and collection threads"},
    {"KillChain", "it holds Python callbacks"},
};
constexpr std::string_view kDefaultRefusal = "its state is not all in its attributes";

// Record: the state is a dict of the fields, put back by rebuild_record(). State: the state is
// whatever the `get` method returns and goes back through `set`. Refused: copying and pickling
// raise a type error carrying `refusal`.
enum class Mode : std::uint8_t { Record, State, Refused };

// One per class, made by finish_record() and never freed, so by_type() and by_name() can both hold
// plain pointers to it. classify() may change its mode later, when add_state_field() adds a field.
struct ClassEntry {
  std::unique_ptr<ClassRecord> rec;
  Mode mode = Mode::Refused;
  std::string refusal;
  std::string_view get, set;                      // Mode::State
  std::vector<std::string> init_params;           // constructor parameters, in order
  // Also true when the class has a constructor and init_params is empty: rebuild_record() then
  // calls it without arguments and sets every field afterwards.
  bool init_from_fields = false;                  // every constructor parameter is a field
  // Set by add_value_protocols() once the class has them, so that a later import skips it.
  bool value_protocols = false;                   // __eq__, __hash__ (and __repr__) given
};

// Allocated once and never destroyed, so a lookup late in shutdown cannot meet a destructed map.
// The keys are the kit's own types; Python subclasses are reached by walking tp_base.
std::unordered_map<PyTypeObject*, ClassEntry*>& by_type() {
  static auto* m = new std::unordered_map<PyTypeObject*, ClassEntry*>;
  return *m;
}
std::unordered_map<std::string, ClassEntry*>& by_name() {
  static auto* m = new std::unordered_map<std::string, ClassEntry*>;
  return *m;
}

// The entry of an instance's class, or of its nearest kit base (a Python
// subclass of a kit class behaves as its base).
ClassEntry* entry_of(PyObject* o) {
  // Starts at the object's own type, so an exact match wins. For a Python class Sub derived from a
  // kit class K, Sub is not found and the next turn finds K.
  for (PyTypeObject* t = Py_TYPE(o); t; t = t->tp_base) {
    auto it = by_type().find(t);
    if (it != by_type().end()) return it->second;
  }
  throw ArgError::type(std::string("'") + Py_TYPE(o)->tp_name + "' object is not of a class of this module");
}

// Parameter names of a text signature "(a, b=1, *, c=...)".
std::vector<std::string> param_names(std::string_view sig) {
  // Splits at top-level commas only. "(a, b=(1, 2), *, c=',')" gives a, b, c: the comma in (1, 2)
  // is at depth 1, the quoted one is skipped, and the bare * is dropped in flush.
  std::vector<std::string> out;
  // Without at least the two parentheses there is nothing to strip, and size() - 2 below would
  // wrap around.
  if (sig.size() < 2) return out;
  sig = sig.substr(1, sig.size() - 2);
  int depth = 0;
  // Holds the opening quote character, so that a quote of the other kind inside the string does
  // not end it. While it is set, brackets and commas count as plain text.
  char quote = 0;
  std::string cur;
  auto flush = [&] {
    // The default goes first, then the blanks: " b=1" becomes " b", then "b". Without an '='
    // find() gives npos and substr() keeps the whole text.
    std::string p = cur.substr(0, cur.find('='));
    auto b = p.find_first_not_of(' ');
    auto e = p.find_last_not_of(' ');
    p = b == std::string::npos ? std::string() : p.substr(b, e - b + 1);
    // The empty case arises for "()", where the last flush runs on no text at all.
    if (!p.empty() && p != "*" && p != "/" && p != "$self") out.push_back(p);
    cur.clear();
  };
  for (char c : sig) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      flush();
      continue;
    }
    cur += c;
  }
  // The last parameter has no comma after it to trigger the flush.
  flush();
  return out;
}

// Every field's member is a different one: the fields cover `count` members.
bool fields_are_distinct_members(const ClassRecord& rec) {
  if (!rec.make_default) return true;  // nothing to look at; names are distinct
  pb::object probe = rec.make_default();
  const void* obj = rec.value(probe.ptr());
  // Equal counts alone do not prove full coverage: with members x and y and two fields that both
  // refer to x, the count is 2 and yet y would be lost in a pickle. The repeated address makes
  // insert() report false, and classify() then does not take the class for a record.
  std::unordered_set<const void*> seen;
  for (const FieldInfo& f : rec.fields)
    if (!seen.insert(f.address(obj)).second) return false;
  return true;
}

// Null until register_kit_helpers() has run. The reference is owned and never given back, so
// reduce_of() can put it in a pickle tuple at any time.
PyObject* g_restore = nullptr;

// Reads the fields through their getters in declaration order, which the dict keeps. This is both
// the pickled state of a record and the result of _fields().
pb::object fields_dict(const ClassEntry& e, PyObject* self) {
  const void* obj = e.rec->value(self);
  pb::object d = fresh(PyDict_New());
  for (const FieldInfo& f : e.rec->fields) {
    pb::object v = fresh(f.get(obj));
    if (PyDict_SetItemString(d.ptr(), f.name.c_str(), v.ptr()) < 0) throw pb::error_already_set();
  }
  return d;
}

// For a refused KillChain and "pickled" the text reads "KillChain cannot be pickled: it holds
// Python callbacks".
[[noreturn]] void refuse(const ClassEntry& e, const char* what) {
  throw ArgError::type(e.rec->name + " cannot be " + what + ": " + e.refusal);
}

// Callers turn Refused away first, so what is not a record here has a method pair. The getter is
// looked up on the instance, so an override in a Python subclass is the one called.
pb::object state_of(const ClassEntry& e, PyObject* self) {
  if (e.mode == Mode::Record) return fields_dict(e, self);
  pb::object getter = pb::reinterpret_borrow<pb::object>(self).attr(pb::str(std::string(e.get)));
  return getter();
}

// Follows the pickle protocol's (callable, arguments) form: loading calls _restore(name, state),
// which ends in rebuild(). The name is that of the kit class found by entry_of(), so an instance
// of a Python subclass comes back as its kit base.
pb::object reduce_of(PyObject* self) {
  const ClassEntry& e = *entry_of(self);
  if (e.mode == Mode::Refused) refuse(e, "pickled");
  // Reached only if an object is pickled before register_kit_helpers() has set the function.
  if (!g_restore) throw std::logic_error("_restore is not registered");
  pb::object args = make_tuple_of(str_from_utf8(e.rec->name), state_of(e, self));
  return make_tuple_of(pb::reinterpret_borrow<pb::object>(g_restore), std::move(args));
}

pb::object rebuild(const ClassEntry& e, PyObject* state);

// A null memo means __copy__. A class with a state pair is copied by taking its state and
// rebuilding from it; only __deepcopy__ copies that state in between.
pb::object copy_of(PyObject* self, PyObject* memo) {
  const ClassEntry& e = *entry_of(self);
  if (e.mode == Mode::Refused) refuse(e, "copied");
  // A record holds plain C++ values: its C++ copy is a deep copy.
  if (e.mode == Mode::Record) return e.rec->copy(e.rec->value(self));
  pb::object state = state_of(e, self);
  // Handing on the caller's memo lets objects already copied in the same deepcopy be reused, which
  // keeps shared references shared.
  if (memo) state = pb::module_::import("copy").attr("deepcopy")(state, pb::reinterpret_borrow<pb::object>(memo));
  return rebuild(e, state.ptr());
}

// Checks the whole dict before it makes anything: each field must be present and no other key may
// be. Then come the constructor or the default instance, and last the setters for whatever the
// constructor did not take.
pb::object rebuild_record(const ClassEntry& e, PyObject* state) {
  const ClassRecord& rec = *e.rec;
  if (!PyDict_Check(state))
    throw ArgError::type(rec.name + " state must be a dict of its fields, not " + Py_TYPE(state)->tp_name);
  // Filled while checking for missing fields, then used to find keys that are no field.
  std::unordered_set<std::string> names;
  for (const FieldInfo& f : rec.fields) {
    names.insert(f.name);
    PyObject* v = PyDict_GetItemString(state, f.name.c_str());
    if (!v) {
      if (PyErr_Occurred()) throw pb::error_already_set();
      throw ArgError::type(rec.name + " state lacks the field '" + f.name + "'");
    }
  }
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(state, &pos, &key, &value)) {
    // A key that is not a string is looked up as an empty name; the message shows the real key
    // through its repr.
    std::string k = PyUnicode_Check(key) ? load_str(key, "state") : std::string();
    if (!names.count(k)) throw ArgError::type(rec.name + " has no field " + pb::repr(key).cast<std::string>());
  }

  pb::object made;
  std::unordered_set<std::string> given;
  if (e.init_from_fields) {
    // Through the constructor: a record is only ever made with values it accepts.
    pb::object kwargs = fresh(PyDict_New());
    // Passed by keyword, so the order of the parameters does not matter. The lookup finds a value
    // each time: init_from_fields says every parameter is a field, and the first loop found every
    // field in the state.
    for (const std::string& p : e.init_params) {
      if (PyDict_SetItemString(kwargs.ptr(), p.c_str(), PyDict_GetItemString(state, p.c_str())) < 0)
        throw pb::error_already_set();
      given.insert(p);
    }
    pb::object args = fresh(PyTuple_New(0));
    made = fresh(PyObject_Call(reinterpret_cast<PyObject*>(rec.type), args.ptr(), kwargs.ptr()));
  } else {
    // classify() refuses a record that has neither a constructor fed by its fields nor
    // make_default, so there is a factory to call here.
    made = rec.make_default();
  }
  void* obj = rec.value(made.ptr());
  // For fields a, b, c and a constructor taking a and b, only c is set here. The other two keep
  // what the constructor made of them.
  for (const FieldInfo& f : rec.fields)
    if (!given.count(f.name)) f.set(obj, PyDict_GetItemString(state, f.name.c_str()));
  return made;
}

// reduce_of() gives no state for a refused class, so the refusal here meets a state that came from
// elsewhere, such as a direct call of _restore().
pb::object rebuild(const ClassEntry& e, PyObject* state) {
  if (e.mode == Mode::Record) return rebuild_record(e, state);
  if (e.mode == Mode::Refused) refuse(e, "unpickled");
  // A class with a state pair must therefore be constructible without arguments; its setter then
  // fills the new instance.
  pb::object made = fresh(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(e.rec->type)));
  made.attr(pb::str(std::string(e.set)))(pb::reinterpret_borrow<pb::object>(state));
  return made;
}

// The protocol methods, one definition each, shared by every class.
PyMethodDef* reduce_def() {
  // Made on first use and kept, because the descriptors CPython builds from a PyMethodDef go on
  // pointing at it. One definition serves every class since the class is looked up from self at
  // each call.
  static PyMethodDef* d = make_method_def(
      "__reduce__", "__reduce__($self, /)\n--\n\nPickling: the class's name and its fields (or state).",
      [](PyObject* self, PyObject* const*, std::size_t nargs, PyObject* kwnames) -> PyObject* {
        if (nargs || kwnames) throw ArgError::type("__reduce__() takes no arguments");
        return reduce_of(self).release().ptr();
      });
  return d;
}
PyMethodDef* copy_def() {
  static PyMethodDef* d = make_method_def(
      "__copy__", "__copy__($self, /)\n--\n\nA copy of the object.",
      [](PyObject* self, PyObject* const*, std::size_t nargs, PyObject* kwnames) -> PyObject* {
        if (nargs || kwnames) throw ArgError::type("__copy__() takes no arguments");
        return copy_of(self, nullptr).release().ptr();
      });
  return d;
}
// copy.deepcopy passes its memo as the one argument. It matters only to classes with a state pair,
// as a record is copied in C++ without it.
PyMethodDef* deepcopy_def() {
  static PyMethodDef* d = make_method_def(
      "__deepcopy__", "__deepcopy__($self, memo, /)\n--\n\nA deep copy of the object.",
      [](PyObject* self, PyObject* const* args, std::size_t nargs, PyObject* kwnames) -> PyObject* {
        if (nargs != 1 || kwnames) throw ArgError::type("__deepcopy__() takes exactly one argument (memo)");
        return copy_of(self, args[0] == Py_None ? nullptr : args[0]).release().ptr();
      });
  return d;
}

// How many instances have been released (see releases()).
std::atomic<std::uint64_t> g_releases{0};

// Instances whose object was released early, with the text their use raises.
std::unordered_map<PyObject*, const char*>& released() {
  static auto* m = new std::unordered_map<PyObject*, const char*>;
  return *m;
}

// The entry has to go before the memory does: a new instance may get the same address, and a
// leftover entry would make it look released.
void released_aware_dealloc(PyObject* self) {
  released().erase(self);
  pb::detail::pybind11_object_dealloc(self);
}

bool value_equal(PyObject* a, PyObject* b);
Py_hash_t record_hash(const ClassEntry& e, PyObject* self);

// Like entry_of(), but gives null where that one throws. The walk stops at the nearest kit class,
// so a kit class that is not a record gives null even if a base further up is one.
const ClassEntry* record_entry_of(PyObject* o) {
  for (PyTypeObject* t = Py_TYPE(o); t; t = t->tp_base) {
    auto it = by_type().find(t);
    if (it != by_type().end()) return it->second->mode == Mode::Record ? it->second : nullptr;
  }
  return nullptr;
}

// Each getter makes a new Python object, which lives until the end of the comparison it is used
// in. The first field that differs ends the loop.
bool records_equal(const ClassEntry& e, PyObject* a, PyObject* b) {
  const void* x = e.rec->value(a);
  const void* y = e.rec->value(b);
  for (const FieldInfo& f : e.rec->fields)
    if (!value_equal(fresh(f.get(x)).ptr(), fresh(f.get(y)).ptr())) return false;
  return true;
}

PyMethodDef* eq_def() {
  static PyMethodDef* d = make_method_def(
      "__eq__",
      "__eq__($self, value, /)\n--\n\nEqual when the other object is of the same class and every field is "
      "equal; a float field holding NaN equals NaN.",
      [](PyObject* self, PyObject* const* args, std::size_t nargs, PyObject* kwnames) -> PyObject* {
        if (nargs != 1 || kwnames) throw ArgError::type("__eq__() takes exactly one argument");
        PyObject* other = args[0];
        // The types must match exactly, so a record and an instance of its Python subclass are not
        // compared by fields. NotImplemented lets Python try the other operand before it settles
        // on unequal.
        if (Py_TYPE(other) != Py_TYPE(self)) Py_RETURN_NOTIMPLEMENTED;
        if (self == other) Py_RETURN_TRUE;
        if (records_equal(*entry_of(self), self, other)) Py_RETURN_TRUE;
        Py_RETURN_FALSE;
      });
  return d;
}
PyMethodDef* hash_def() {
  static PyMethodDef* d = make_method_def(
      "__hash__", "__hash__($self, /)\n--\n\nA hash of the fields: equal records hash alike.",
      [](PyObject* self, PyObject* const*, std::size_t nargs, PyObject* kwnames) -> PyObject* {
        if (nargs || kwnames) throw ArgError::type("__hash__() takes no arguments");
        return fresh(PyLong_FromSsize_t(record_hash(*entry_of(self), self))).release().ptr();
      });
  return d;
}
// Fields that hold a credential: a repr shows that one is set, not what it is.
constexpr std::string_view kSecretFields[] = {"auth_token"};
// Compares the whole name, case included, so a field is masked in reprs only when it is listed
// exactly.
bool is_secret_field(std::string_view name) {
  for (std::string_view s : kSecretFields)
    if (s == name) return true;
  return false;
}

// With fields a = 1 and b = 'x' the result is Name(a=1, b='x'). Name is the kit class's own name,
// also for an instance of a Python subclass.
PyMethodDef* repr_def() {
  static PyMethodDef* d = make_method_def(
      "__repr__", "__repr__($self, /)\n--\n\nThe class's name and every field: Name(field=value, ...).",
      [](PyObject* self, PyObject* const*, std::size_t nargs, PyObject* kwnames) -> PyObject* {
        if (nargs || kwnames) throw ArgError::type("__repr__() takes no arguments");
        const ClassEntry& e = *entry_of(self);
        // A field may hold a list of records: each one's repr runs inside this one.
        if (Py_EnterRecursiveCall(" in __repr__")) throw pb::error_already_set();
        // Declared after the check above, so a refused entry is not paired with a leave, while an
        // exception from a field's repr still is.
        struct Leave {
          ~Leave() { Py_LeaveRecursiveCall(); }
        } leave;
        const void* obj = e.rec->value(self);
        std::string out = e.rec->name + "(";
        bool first = true;
        for (const FieldInfo& f : e.rec->fields) {
          pb::object v = fresh(f.get(obj));
          out += first ? "" : ", ";
          out += f.name + "=";
          // None is shown as it is, so the reader can tell an unset field (auth_token=None) from a
          // set one (auth_token='***').
          if (v.ptr() != Py_None && is_secret_field(f.name))
            out += "'***'";  // a repr ends up in logs and tracebacks
          else
            out += load_str(fresh(PyObject_Repr(v.ptr())).ptr(), "repr");
          first = false;
        }
        out += ")";
        return str_from_utf8(out).release().ptr();
      });
  return d;
}

// Gives every record class value equality, a hash where its instances
// cannot change (None where they can, as Python's dataclasses do) and, where
// its binding gave none, a repr of its fields. Once per class: a second
// import of the module finds them given.
void add_value_protocols() {
  for (auto& [name, e] : by_name()) {
    if (e->mode != Mode::Record || e->value_protocols) continue;
    PyTypeObject* t = e->rec->type;
    add_method(t, eq_def());
    // Python sets __hash__ to None by itself only when a class body defines __eq__. Here __eq__ is
    // added to a finished type, so without this step the identity hash would remain and equal
    // records would hash differently.
    if (e->rec->changeable) {
      if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(t), "__hash__", Py_None) < 0) throw pb::error_already_set();
    } else {
      add_method(t, hash_def());
    }
    // Looks in the type's own dict, because an attribute lookup would always find the __repr__
    // inherited from object.
    PyObject* own = PyDict_GetItemString(t->tp_dict, "__repr__");
    if (!own) add_method(t, repr_def());
    // Set last, so a class whose setup threw halfway is done again on the next call.
    e->value_protocols = true;
  }
}

// ---------------------------------------------------------------------------
// Value semantics of records: field-wise equality, a hash for those that
// cannot change, a repr of their fields.
//
// Floats compare as values, except that NaN equals NaN: a field holding NaN
// is the same value in a copy or a pickled round trip, and equality stays
// reflexive (a == a), as hashing needs.

bool value_equal(PyObject* a, PyObject* b);

bool items_equal(PyObject* const* a, PyObject* const* b, Py_ssize_t n) {
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!value_equal(a[i], b[i])) return false;
  return true;
}

bool value_equal(PyObject* a, PyObject* b) {
  // Besides saving work, this makes every object equal to itself, whatever its own __eq__ says.
  if (a == b) return true;
  // Only for two floats. An int against a float goes to Python's comparison at the end, where 1
  // equals 1.0.
  if (PyFloat_Check(a) && PyFloat_Check(b)) {
    const double x = PyFloat_AS_DOUBLE(a), y = PyFloat_AS_DOUBLE(b);
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  // Containers are walked here instead of being left to Python, whose comparison would find two
  // distinct NaN objects inside them unequal.
  if (PyTuple_Check(a) && PyTuple_Check(b))
    return PyTuple_GET_SIZE(a) == PyTuple_GET_SIZE(b) && items_equal(&PyTuple_GET_ITEM(a, 0), &PyTuple_GET_ITEM(b, 0), PyTuple_GET_SIZE(a));
  if (PyList_Check(a) && PyList_Check(b)) {
    // Snapshots: comparing an item may run code that changes the list.
    pb::object ta = fresh(PyList_AsTuple(a)), tb = fresh(PyList_AsTuple(b));
    return value_equal(ta.ptr(), tb.ptr());
  }
  if (PyDict_Check(a) && PyDict_Check(b)) {
    // With equal sizes, finding every key of a in b proves that the key sets match, so b need not
    // be walked. Keys match by Python's own rules; only the values go through value_equal().
    if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
    pb::object items = fresh(PyDict_Items(a));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
      PyObject* kv = PyList_GET_ITEM(items.ptr(), i);
      PyObject* other = PyDict_GetItemWithError(b, PyTuple_GET_ITEM(kv, 0));
      if (!other) {
        if (PyErr_Occurred()) throw pb::error_already_set();
        return false;
      }
      // The lookup gave a borrowed reference, and comparing may run code that removes the entry
      // from b.
      pb::object keep = pb::reinterpret_borrow<pb::object>(other);
      if (!value_equal(PyTuple_GET_ITEM(kv, 1), other)) return false;
    }
    return true;
  }
  // Nested records arrive here too: their __eq__ leads back to records_equal(), so NaN equals NaN
  // at any depth.
  const int r = PyObject_RichCompareBool(a, b, Py_EQ);
  if (r < 0) throw pb::error_already_set();
  return r != 0;
}

// The combination CPython uses for tuples (xxHash's round).
struct HashMix {
  static constexpr Py_uhash_t p1 = 11400714785074694791ULL, p2 = 14029467366897019727ULL,
                              p5 = 2870177450012600261ULL;
  Py_uhash_t acc = p5;
  // Order matters: adding h1 then h2 gives another state than h2 then h1. The arithmetic is
  // unsigned, so overflow wraps and is well defined.
  void add(Py_hash_t h) {
    acc += static_cast<Py_uhash_t>(h) * p2;
    // Rotates left by 31 bits; 31 + 33 = 64, the width of the hash type this relies on.
    acc = (acc << 31) | (acc >> 33);
    acc *= p1;
  }
  Py_hash_t done(std::size_t n) const {
    // Mixes in the number of items, so that sequences of different lengths part even when their
    // accumulators agree.
    Py_uhash_t r = acc + (n ^ (p5 ^ 3527539ULL));
    // CPython reserves -1 for "an error is set", so a hash that comes out as -1 is replaced by
    // another fixed value.
    return r == static_cast<Py_uhash_t>(-1) ? 1546275796 : static_cast<Py_hash_t>(r);
  }
};

const ClassEntry* record_entry_of(PyObject* o);
Py_hash_t record_hash(const ClassEntry& e, PyObject* self);

// Has to stay in step with value_equal(): whatever that finds equal must hash alike here. Lists,
// dicts and changeable records, which Python itself refuses to hash, are hashed by content. A
// float other than NaN falls through to Python's hash, which gives 1.0 and 1 the same value.
Py_hash_t value_hash(PyObject* v) {
  if (PyFloat_Check(v)) {
    // Every NaN is one value here (see value_equal), so one hash.
    if (std::isnan(PyFloat_AS_DOUBLE(v))) return 0x7ff8;
  } else if (PyTuple_Check(v) || PyList_Check(v)) {
    // A list is copied to a tuple first, since hashing an item may run code that changes the list.
    // A list and a tuple with the same items hash alike though they are not equal, which costs
    // only a collision.
    pb::object t = PyList_Check(v) ? fresh(PyList_AsTuple(v)) : pb::reinterpret_borrow<pb::object>(v);
    HashMix m;
    const Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) m.add(value_hash(PyTuple_GET_ITEM(t.ptr(), i)));
    return m.done(static_cast<std::size_t>(n));
  } else if (PyDict_Check(v)) {
    // Order-free, as dict equality is.
    pb::object items = fresh(PyDict_Items(v));
    // Addition does not depend on order, so {a: 1, b: 2} and {b: 2, a: 1} give the same sum;
    // wrapping around is harmless.
    Py_uhash_t sum = 0;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
      PyObject* kv = PyList_GET_ITEM(items.ptr(), i);
      HashMix m;
      // Key first, then value, so that {1: 2} and {2: 1} feed the mix differently.
      m.add(value_hash(PyTuple_GET_ITEM(kv, 0)));
      m.add(value_hash(PyTuple_GET_ITEM(kv, 1)));
      sum += static_cast<Py_uhash_t>(m.done(2));
    }
    HashMix m;
    m.add(static_cast<Py_hash_t>(sum));
    return m.done(static_cast<std::size_t>(PyDict_GET_SIZE(v)));
  } else if (const ClassEntry* e = record_entry_of(v)) {
    // A field's record is a copy of its own: hashed by value even where its
    // class is one whose instances can change.
    return record_hash(*e, v);
  }
  // A field value that Python cannot hash makes the hash of the whole record raise that error.
  const Py_hash_t h = PyObject_Hash(v);
  if (h == -1) throw pb::error_already_set();
  return h;
}

// Goes through the same fields as records_equal(), in the same order, which is what makes equal
// records hash alike.
Py_hash_t record_hash(const ClassEntry& e, PyObject* self) {
  const void* obj = e.rec->value(self);
  HashMix m;
  for (const FieldInfo& f : e.rec->fields) m.add(value_hash(fresh(f.get(obj)).ptr()));
  return m.done(e.rec->fields.size());
}

}  // namespace

namespace {

// Decides the mode from scratch each time, since add_state_field() calls it again with one more
// field. An earlier refusal must not outlast the field that cures it.
void classify(ClassEntry& entry) {
  ClassEntry* e = &entry;
  ClassRecord& r = *e->rec;
  const std::string& name = r.name;
  e->mode = Mode::Refused;
  e->refusal.clear();
  // With member_count 3 and two bound fields the class is no record; once add_state_field()
  // supplies the third, the next call makes it one. A member_count of 0 does not count as full
  // coverage.
  const bool record = r.member_count > 0 && r.member_count == r.fields.size() && r.copy &&
                      fields_are_distinct_members(r);
  if (record) {
    e->mode = Mode::Record;
    std::unordered_set<std::string> fields;
    for (const FieldInfo& f : r.fields) fields.insert(f.name);
    // One constructor parameter that is no field rules the constructor out, as the state would
    // hold no value for it. Rebuilding then needs make_default, or the class is refused.
    e->init_from_fields = r.has_init;
    for (const std::string& p : e->init_params) e->init_from_fields = e->init_from_fields && fields.count(p);
    if (!e->init_from_fields && !r.make_default) {
      e->mode = Mode::Refused;
      e->refusal = "it cannot be rebuilt from its fields";
    }
  }
  // Comes after the record test and overrides it: a listed class goes through its method pair even
  // if its fields would do.
  for (const StateRule& s : kStateRules)
    if (s.cls == name) {
      e->mode = Mode::State;
      e->get = s.get;
      e->set = s.set;
    }
  // The reason set above, that it cannot be rebuilt from its fields, is kept; the table and the
  // default text only fill an empty one.
  if (e->mode == Mode::Refused && e->refusal.empty()) {
    e->refusal = std::string(kDefaultRefusal);
    for (const Refusal& x : kRefusals)
      if (x.cls == name) e->refusal = std::string(x.reason);
  }
}

}  // namespace

void finish_record(std::unique_ptr<ClassRecord> rec) {
  auto* e = new ClassEntry;  // for the process, like the class
  // Copied before the move below, which leaves rec null.
  const std::string name = rec->name;
  e->rec = std::move(rec);
  ClassRecord& r = *e->rec;
  // Has to come before classify(), which checks these parameters against the fields.
  if (const CatalogueEntry* c = catalogue_find(name); c && c->signature && r.has_init)
    e->init_params = param_names(c->signature);
  classify(*e);
  by_type()[r.type] = e;
  by_name()[name] = e;
  // Refused classes get the three methods as well, so that copying or pickling one raises the
  // kit's own reason.
  add_method(r.type, reduce_def());
  add_method(r.type, copy_def());
  add_method(r.type, deepcopy_def());
}

// Completes a class whose fields did not cover all its members. finish_record() must have
// registered the class by then, else this throws.
void add_state_field(std::string_view cls, FieldInfo field) {
  auto it = by_name().find(std::string(cls));
  if (it == by_name().end()) throw std::logic_error("binding kit: no class " + std::string(cls));
  ClassEntry& e = *it->second;
  // Adding the field twice would push the number of fields past member_count, and classify() would
  // no longer see a record.
  for (const FieldInfo& f : e.rec->fields)
    if (f.name == field.name) return;  // a second import of the module
  e.rec->fields.push_back(std::move(field));
  classify(e);
}

// Gives a list of (key, value) tuples taken at this moment, so the caller can convert items
// without caring whether the dict changes. arg is the parameter name used in the error.
pb::object field_dict_items(PyObject* h, const char* arg) {
  if (!PyDict_Check(h)) throw_type_error(arg, "'" + short_type_name(h) + "' object cannot be converted to 'dict'");
  return fresh(PyDict_Items(h));
}

// ---------------------------------------------------------------------------
// Early release

void throw_unusable_instance(PyObject* o) {
  // Does not return: a released instance raises the text given at its release, any other one is
  // reported as never initialized, as when a Python subclass does not call the base's __init__.
  auto it = released().find(o);
  if (it != released().end()) throw ArgError::runtime(it->second);
  throw ArgError::type(std::string("'") + Py_TYPE(o)->tp_name + "' object was never initialized");
}

bool is_released(PyObject* o) { return released().count(o) != 0; }

void track_released(PyTypeObject* type) {
  // The replacement ends in pybind11's own deallocation, so any other function in the slot would
  // be silently skipped. A second call for the same type throws too, as the slot has changed by
  // then.
  if (type->tp_dealloc != &pb::detail::pybind11_object_dealloc)
    throw std::logic_error("binding kit: releasable class with its own deallocation");
  type->tp_dealloc = &released_aware_dealloc;
}

// Cuts the instance off from its C++ object without destroying it: the caller gets the holder and
// has to run its deallocation, as release_instance() does. message is kept as a pointer, so it
// must outlive the instance; a string literal does.
pb::detail::value_and_holder detach_instance(PyObject* o, const char* message) {
  auto* inst = reinterpret_cast<pb::detail::instance*>(o);
  // The kit class's own type information (a Python subclass has none of its
  // own): its deallocation runs the destructor.
  const pb::detail::type_info* ti = pb::detail::get_type_info(Py_TYPE(o));
  if (!ti) throw std::logic_error("binding kit: release of an object of no kit class");
  pb::detail::value_and_holder vh = inst->get_value_and_holder(ti);
  // An instance released before has no value left and raises the text of that release; one never
  // initialized gets its own message.
  if (!vh || !vh.holder_constructed()) throw_unusable_instance(o);
  // Takes the C++ address out of pybind11's instance map, so a later object at that address is not
  // mistaken for this one. Clearing the flag keeps the deallocation from removing it a second
  // time.
  if (vh.instance_registered()) {
    if (!pb::detail::deregister_instance(inst, vh.value_ptr(), vh.type))
      throw std::logic_error("binding kit: released an unregistered instance");
    vh.set_instance_registered(false);
  }
  // Marked first: anything the destructor reaches sees the object gone.
  released()[o] = message;
  // Relaxed is enough: the number stands alone and orders no other data.
  g_releases.fetch_add(1, std::memory_order_relaxed);
  return vh;
}

std::uint64_t releases() { return g_releases.load(std::memory_order_relaxed); }

void release_instance(PyObject* o, const char* message) {
  pb::detail::value_and_holder vh = detach_instance(o, message);
  vh.type->dealloc(vh);  // runs the destructor; the instance holds nothing after
}

// ---------------------------------------------------------------------------
// Private module helpers

PyObject* restore_function() { return g_restore; }

namespace {

// Enumerations are tried first, with an integer as their state; any other name must be a
// registered class, whose mode then decides in rebuild().
pb::object restore(PyObject* name_obj, PyObject* state) {
  const std::string name = load_str(name_obj, "name");
  if (PyTypeObject* t = enum_type_named(name)) {
    const std::int64_t v = load_i64(state, "state");
    PyObject* member = enum_member_of(t, v);
    if (!member) throw ArgError::value(name + " has no member with the value " + std::to_string(v));
    return pb::reinterpret_borrow<pb::object>(member);
  }
  auto it = by_name().find(name);
  if (it == by_name().end()) throw ArgError::value("_zorvane has no class named '" + name + "'");
  return rebuild(*it->second, state);
}

const char* kind_text(TypedEntry::Kind k) {
  switch (k) {
    case TypedEntry::Kind::Function: return "function";
    case TypedEntry::Kind::Method: return "method";
    case TypedEntry::Kind::Init: return "init";
    case TypedEntry::Kind::Attribute: return "attribute";
  }
  return "";
}

}  // namespace

void register_error_classes(pb::module_& m);

void register_kit_helpers(pb::module_& m) {
  // Makes one module function and sets it on the module. The definition must outlive the function
  // object, which only points at it; the new object is returned so that a caller can keep a
  // reference of its own.
  const auto add = [&](const char* name, const char* sig, const char* doc, RawCall call) {
    PyMethodDef* def = make_method_def(name, doc_with_signature(name, sig, doc), std::move(call));
    pb::object f = fresh(PyCFunction_NewEx(def, m.ptr(), pb::str("_zorvane").ptr()));
    if (PyObject_SetAttrString(m.ptr(), name, f.ptr()) < 0) throw pb::error_already_set();
    return f;
  };
  // Parsed once here and shared with the lambda, so a call only binds its arguments. vals follows
  // the signature: 0 is the name, 1 the state.
  auto restore_sig = std::make_shared<const Signature>(Signature::parse("_restore", "(name, state, /)"));
  pb::object r = add("_restore", "(name, state, /)",
                     "Rebuilds an object from what its __reduce__ gave: an enumeration member from its integer, a "
                     "record from its fields (through its constructor where it has one), a class with a state "
                     "pair of methods from its state.",
                     [restore_sig](PyObject*, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
                       ArgValues vals;
                       restore_sig->bind(args, nargs, kwnames, false, vals);
                       return restore(vals[0], vals[1]).release().ptr();
                     });
  g_restore = r.release().ptr();  // kept for the process, like the module

  auto fields_sig = std::make_shared<const Signature>(Signature::parse("_fields", "(obj, /)"));
  add("_fields", "(obj, /)", "A record's fields as a dict, in their order (TypeError for an object that is not a record).",
      [fields_sig](PyObject*, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
        ArgValues vals;
        fields_sig->bind(args, nargs, kwnames, false, vals);
        const ClassEntry& e = *entry_of(vals[0]);
        if (e.mode != Mode::Record) throw ArgError::type(e.rec->name + " is not a record: " + e.refusal);
        return fields_dict(e, vals[0]).release().ptr();
      });

  auto own_sig = std::make_shared<const Signature>(Signature::parse("_own_methods", "(cls, /)"));
  add("_own_methods", "(cls, /)",
      "Gives a Python subclass of a module class its own descriptor of each method of its base it does not "
      "define, so that calls on its instances take the interpreter's direct path.",
      [own_sig](PyObject*, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
        ArgValues vals;
        own_sig->bind(args, nargs, kwnames, false, vals);
        own_methods(vals[0]);
        Py_RETURN_NONE;
      });

  add("_signatures", "()",
      "The typed surface: one (kind, owner, name, text_signature, writable, types) tuple per function, "
      "method, constructor and attribute; types are the parameters' Python types, then the result's.",
      [](PyObject*, PyObject* const*, std::size_t nargs, PyObject* kwnames) {
        if (nargs || kwnames) throw ArgError::type("_signatures() takes no arguments");
        pb::list out;
        for (const TypedEntry& t : typed_entries()) {
          pb::list types;
          for (const std::string& s : t.types()) types.append(pb::str(s));
          out.append(pb::make_tuple(kind_text(t.kind), t.owner, t.name, t.text_sig, t.writable, types));
        }
        return out.release().ptr();
      });
  add("_pickle_modes", "()",
      "How each class copies and pickles: {name: 'record' | 'state' | 'refused: <reason>'}.",
      [](PyObject*, PyObject* const*, std::size_t nargs, PyObject* kwnames) {
        if (nargs || kwnames) throw ArgError::type("_pickle_modes() takes no arguments");
        pb::dict out;
        // The map is unordered, so the names come in no particular order.
        for (const auto& [name, e] : by_name())
          out[pb::str(name)] = pb::str(e->mode == Mode::Record  ? std::string("record")
                                       : e->mode == Mode::State ? std::string("state")
                                                                : "refused: " + e->refusal);
        return out.release().ptr();
      });
  register_error_classes(m);
  // Must come before the next call: adding state fields can turn a refused class into a record,
  // and add_value_protocols() only serves classes that are records by then.
  register_state_fields();
  add_value_protocols();
}

// ---------------------------------------------------------------------------
// Typed entries

namespace {
std::vector<TypedEntry>& entries() {
  static auto* v = new std::vector<TypedEntry>;
  return *v;
}
}  // namespace

void record_typed_entry(TypedEntry entry) {
  // A class is built once per process; a second import adds nothing.
  static std::unordered_set<std::string> seen;
  // The kind is not part of the key: of two entries with the same owner and name, the first one
  // stays.
  std::string key = entry.owner + "." + entry.name;
  if (!seen.insert(key).second) return;
  entries().push_back(std::move(entry));
}

const std::vector<TypedEntry>& typed_entries() { return entries(); }

// Gives "" for a type not registered with pybind11. Otherwise it is the part after the last dot:
// "pkg.mod.Name" gives "Name", and a name without a dot stays whole.
std::string py_class_name(const std::type_info& t) {
  const pb::detail::type_info* ti = pb::detail::get_type_info(t);
  if (!ti) return "";
  const char* n = ti->type->tp_name;
  std::string_view v(n);
  if (auto dot = v.rfind('.'); dot != std::string_view::npos) v.remove_prefix(dot + 1);
  return std::string(v);
}

// The leading "?" sets a C++ name apart from a Python one: for int the result is "?int".
std::string py_unknown_type(const std::type_info& t) {
  std::string s = "?";
  s += boost::core::demangle(t.name());
  return s;
}

}  // namespace zv::kit
