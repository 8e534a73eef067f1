// Non-template half of the binding kit (see kit.hpp).
#include "bindings/kit.hpp"

#include <pybind11/detail/exception_translation.h>

#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>

#include "core/siphash.hpp"

namespace zv::kit {

// ---------------------------------------------------------------------------
// Errors

PyObject* panic_exception_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "_zorvane.PanicException",
        "An internal failure of the library: the operation was aborted. Derives from BaseException so "
        "that ordinary `except Exception` handlers do not swallow it.",
        PyExc_BaseException, nullptr);
    if (!type) throw pb::error_already_set();
  }
  return type;
}

static PyObject* arg_exception_type(ArgError::Kind k) {
  switch (k) {
    case ArgError::Kind::Value: return PyExc_ValueError;
    case ArgError::Kind::Type: return PyExc_TypeError;
    case ArgError::Kind::Overflow: return PyExc_OverflowError;
    case ArgError::Kind::Key: return PyExc_KeyError;
    case ArgError::Kind::Index: return PyExc_IndexError;
    case ArgError::Kind::Runtime: return PyExc_RuntimeError;
    case ArgError::Kind::Config: return config_error_class();
  }
  return PyExc_RuntimeError;
}

// The MemoryError of an allocation failure; one Python already raised for it
// is kept as it is.
static void no_memory() {
  if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_MemoryError)) return;
  PyErr_Clear();
  PyErr_NoMemory();
}

pb::object fresh(PyObject* made) {
  if (!made) {
    if (!PyErr_Occurred()) PyErr_NoMemory();
    throw pb::error_already_set();
  }
  return pb::reinterpret_steal<pb::object>(made);
}

pb::object str_from_utf8(std::string_view v) {
  // Ids, names and keys are mostly ASCII: such a text is copied straight
  // into a compact ASCII str, without the decoder's general path.
  if (v.size() <= 256) {
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= v.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, v.data() + i, 8);
      high |= w;
    }
    for (; i < v.size(); ++i) high |= static_cast<unsigned char>(v[i]);
    if ((high & 0x8080808080808080ULL) == 0) {
      pb::object s = fresh(PyUnicode_New(static_cast<Py_ssize_t>(v.size()), 127));
      if (!v.empty()) std::memcpy(PyUnicode_1BYTE_DATA(s.ptr()), v.data(), v.size());
      return s;
    }
  }
  return fresh(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
}

// How often signal_check() lets the signal handlers run.
constexpr std::chrono::milliseconds kSignalCheckEvery{50};

std::function<void()> signal_check() {
  using Clock = std::chrono::steady_clock;
  return [next = Clock::now() + kSignalCheckEvery]() mutable {
    const auto now = Clock::now();
    if (now < next) return;
    next = now + kSignalCheckEvery;
    if (PyErr_CheckSignals() < 0) throw pb::error_already_set();
  };
}

// The library's own errors are mapped where they are caught, and in translate()
// alike: each rethrow on the way to translate() unwinds again, and a
// strategy may meet thousands of refusals (risk, venue) in a run.
static void set_error(const SdkError& e) { PyErr_SetString(error_class_for(e), e.what()); }
static void set_error(const ArgError& e) { PyErr_SetString(arg_exception_type(e.kind()), e.what()); }

void raise_sdk_error(const SdkError& e) { set_error(e); }

static void translate(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const SdkError& e) {
    set_error(e);
  } catch (const ArgError& e) {
    set_error(e);
  } catch (const pb::builtin_exception&) {
    throw;  // pybind11's own (type_error, value_error, ...) keep their mapping
  } catch (const pb::error_already_set&) {
    throw;
  } catch (const std::bad_alloc&) {
    no_memory();
  } catch (const std::length_error&) {
    // A size beyond what a container can hold: an allocation that cannot be made.
    no_memory();
  } catch (const std::exception& e) {
    // A Python allocation that failed under a library wrapper which then threw
    // its own exception: the MemoryError Python set is the real cause.
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_MemoryError)) return;
    PyErr_SetString(panic_exception_type(), e.what());
  }
}

void install_exception_translator() {
  static bool installed = false;
  if (installed) return;
  panic_exception_type();
  make_error_classes();
  pb::register_exception_translator(&translate);
  installed = true;
}

void set_python_error_from_current_exception() {
  try {
    throw;
  } catch (pb::error_already_set& e) {
    e.restore();
  } catch (const SdkError& e) {
    set_error(e);
  } catch (const ArgError& e) {
    set_error(e);
  } catch (...) {
    try {
      pb::detail::try_translate_exceptions();
    } catch (...) {
      PyErr_SetString(panic_exception_type(), "unknown internal failure");
    }
  }
}

pb::object exception_for(const std::exception& e) {
  PyObject* type = panic_exception_type();
  if (auto* s = dynamic_cast<const SdkError*>(&e)) type = error_class_for(*s);
  if (auto* a = dynamic_cast<const ArgError*>(&e)) type = arg_exception_type(a->kind());
  pb::object exc = pb::reinterpret_steal<pb::object>(PyObject_CallOneArg(type, pb::str(e.what()).ptr()));
  if (!exc) throw pb::error_already_set();
  return exc;
}

void raise_exception(const pb::object& exc) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
  throw pb::error_already_set();
}

void throw_type_error(const char* arg, const std::string& reason) {
  throw ArgError::type(std::string("argument '") + arg + "': " + reason);
}

// ---------------------------------------------------------------------------
// Catalogue

const CatalogueEntry* catalogue_find(std::string_view name) {
  static const std::unordered_map<std::string_view, const CatalogueEntry*> index = [] {
    std::unordered_map<std::string_view, const CatalogueEntry*> m;
    for (const auto& e : catalogue()) m.emplace(e.name, &e);
    return m;
  }();
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

const char* class_doc(std::string_view name) {
  // Cells are filled under the interpreter lock and live for the process.
  static std::unordered_map<std::string, std::unique_ptr<std::string>> cells;
  auto it = cells.find(std::string(name));
  if (it == cells.end()) {
    const CatalogueEntry* e = catalogue_find(name);
    if (!e) throw std::logic_error("class missing from the catalogue: " + std::string(name));
    std::string text = e->signature ? doc_with_signature(name, e->signature, e->doc) : std::string(e->doc);
    it = cells.emplace(std::string(name), std::make_unique<std::string>(std::move(text))).first;
  }
  return it->second->empty() ? nullptr : it->second->c_str();
}

std::string doc_with_signature(std::string_view name, std::string_view text_sig, std::string_view doc) {
  std::string s;
  s.reserve(name.size() + text_sig.size() + doc.size() + 5);
  s.append(name).append(text_sig).append("\n--\n\n").append(doc);
  return s;
}

// ---------------------------------------------------------------------------
// Signatures

namespace {

std::vector<std::string> split_params(std::string_view inner) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  char quote = 0;
  for (char c : inner) {
    if (quote) {
      cur += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(' || c == '[' || c == '{') {
      ++depth;
    } else if (c == ')' || c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(cur);
  for (auto& p : out) {
    auto b = p.find_first_not_of(' ');
    auto e = p.find_last_not_of(' ');
    p = b == std::string::npos ? std::string() : p.substr(b, e - b + 1);
  }
  return out;
}

std::string join_names(const std::vector<std::string>& names) {
  // CPython's wording: 'a', 'a' and 'b', 'a', 'b', and 'c'
  std::string s;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    s += "'" + names[i] + "'";
  }
  return s;
}

}  // namespace

Signature Signature::parse(std::string qualname, std::string_view text_sig,
                           const std::map<std::string, pb::object>& defaults) {
  Signature sig;
  sig.qualname = std::move(qualname);
  if (text_sig.size() < 2 || text_sig.front() != '(' || text_sig.back() != ')')
    throw std::logic_error("malformed text signature for " + sig.qualname);
  std::size_t kw_only = std::string::npos;
  pb::object literal_eval;
  for (const std::string& p : split_params(text_sig.substr(1, text_sig.size() - 2))) {
    if (p.empty()) continue;
    if (p == "$self") {
      sig.has_self = true;
      continue;
    }
    if (p == "/") {
      sig.positional_only = sig.names.size();
      continue;
    }
    if (p == "*") {
      kw_only = sig.names.size();
      continue;
    }
    auto eq = p.find('=');
    if (eq == std::string::npos) {
      sig.names.push_back(p);
      sig.defaults.emplace_back();
      continue;
    }
    std::string name = p.substr(0, eq);
    std::string value = p.substr(eq + 1);
    pb::object def;
    if (value == "...") sig.object_defaults = true;
    if (auto it = defaults.find(name); it != defaults.end()) {
      def = it->second;
    } else if (value == "...") {
      throw std::logic_error("no default object given for " + sig.qualname + " parameter " + name);
    } else {
      if (!literal_eval) literal_eval = pb::module_::import("ast").attr("literal_eval");
      def = literal_eval(value);
    }
    sig.names.push_back(std::move(name));
    sig.defaults.push_back(std::move(def));
  }
  sig.keyword_only_from = kw_only == std::string::npos ? sig.names.size() : kw_only;
  sig.defaults_from = sig.names.size();
  while (sig.defaults_from > 0 && sig.defaults[sig.defaults_from - 1]) --sig.defaults_from;
  return sig;
}

bool set_object_signature(pb::handle cls, const Signature& sig) {
  if (!sig.object_defaults) return false;
  pb::module_ inspect = pb::module_::import("inspect");
  pb::object parameter = inspect.attr("Parameter");
  pb::list params;
  for (std::size_t i = 0; i < sig.names.size(); ++i) {
    const char* kind = i < sig.positional_only        ? "POSITIONAL_ONLY"
                       : i >= sig.keyword_only_from ? "KEYWORD_ONLY"
                                                    : "POSITIONAL_OR_KEYWORD";
    pb::object p = sig.defaults[i] ? parameter(sig.names[i], parameter.attr(kind), pb::arg("default") = sig.defaults[i])
                                   : parameter(sig.names[i], parameter.attr(kind));
    params.append(p);
  }
  cls.attr("__signature__") = inspect.attr("Signature")(params);
  return true;
}

void Signature::bind(PyObject* const* args, std::size_t nargs, PyObject* kw, bool kw_is_dict,
                     ArgValues& out) const {
  const std::size_t n = names.size();
  // The common call: positional arguments only, every parameter after them
  // defaulted. Nothing to match by name and nothing missing.
  if (!kw && nargs >= defaults_from && nargs <= keyword_only_from) {
    out.assign(args, args + nargs);
    for (std::size_t i = nargs; i < n; ++i) out.push_back(defaults[i].ptr());
    return;
  }
  out.assign(n, nullptr);
  // Only error messages need the qualified name: build it then, not per call.
  auto fn_name = [this] { return qualname + "()"; };
  const std::size_t max_pos = keyword_only_from;
  if (nargs > max_pos) {
    std::size_t required_pos = 0;
    for (std::size_t i = 0; i < max_pos; ++i)
      if (!defaults[i]) required_pos = i + 1;
    std::string takes = required_pos == max_pos
                            ? std::to_string(max_pos)
                            : "from " + std::to_string(required_pos) + " to " + std::to_string(max_pos);
    throw ArgError::type(fn_name() + " takes " + takes + " positional argument" + (max_pos == 1 ? "" : "s") + " but " +
                         std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
  }
  for (std::size_t i = 0; i < nargs; ++i) out[i] = args[i];

  auto take_kw = [&](PyObject* key, PyObject* value) {
    Py_ssize_t klen = 0;
    const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &klen) : nullptr;
    if (!k) {
      PyErr_Clear();
      throw ArgError::type(fn_name() + " keywords must be strings");
    }
    std::string_view kv(k, static_cast<std::size_t>(klen));
    for (std::size_t i = 0; i < n; ++i) {
      if (names[i] != kv) continue;
      if (i < positional_only)
        throw ArgError::type(fn_name() + " got some positional-only arguments passed as keyword arguments: '" +
                             names[i] + "'");
      if (out[i]) throw ArgError::type(fn_name() + " got multiple values for argument '" + names[i] + "'");
      out[i] = value;
      return;
    }
    throw ArgError::type(fn_name() + " got an unexpected keyword argument '" + std::string(kv) + "'");
  };
  if (kw) {
    if (kw_is_dict) {
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(kw, &pos, &key, &value)) take_kw(key, value);
    } else {
      Py_ssize_t nk = PyTuple_GET_SIZE(kw);
      for (Py_ssize_t j = 0; j < nk; ++j) take_kw(PyTuple_GET_ITEM(kw, j), args[nargs + static_cast<std::size_t>(j)]);
    }
  }
  std::vector<std::string> missing_pos, missing_kw;
  for (std::size_t i = 0; i < n; ++i) {
    if (out[i]) continue;
    if (defaults[i]) {
      out[i] = defaults[i].ptr();
    } else {
      (i < keyword_only_from ? missing_pos : missing_kw).push_back(names[i]);
    }
  }
  if (!missing_pos.empty())
    throw ArgError::type(fn_name() + " missing " + std::to_string(missing_pos.size()) + " required positional argument" +
                         (missing_pos.size() == 1 ? "" : "s") + ": " + join_names(missing_pos));
  if (!missing_kw.empty())
    throw ArgError::type(fn_name() + " missing " + std::to_string(missing_kw.size()) + " required keyword-only argument" +
                         (missing_kw.size() == 1 ? "" : "s") + ": " + join_names(missing_kw));
}

void detail::bind_call(const Signature& sig, const pb::args& args, const pb::kwargs& kwargs,
                       ArgValues& out) {
  PyObject* t = args.ptr();
  sig.bind(&PyTuple_GET_ITEM(t, 0), static_cast<std::size_t>(PyTuple_GET_SIZE(t)),
           PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr, true, out);
}

// ---------------------------------------------------------------------------
// Argument conversion

static std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

double load_f64(PyObject* h, const char* arg) {
  if (PyFloat_CheckExact(h)) return PyFloat_AS_DOUBLE(h);
  double v = PyFloat_AsDouble(h);
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      throw_type_error(arg, "must be real number, not " + type_name(h));
    }
    throw pb::error_already_set();
  }
  return v;
}

bool load_bool(PyObject* h, const char* arg) {
  if (h == Py_True) return true;
  if (h == Py_False) return false;
  const char* tn = Py_TYPE(h)->tp_name;
  if (std::strcmp(tn, "numpy.bool") == 0 || std::strcmp(tn, "numpy.bool_") == 0) {
    int r = PyObject_IsTrue(h);
    if (r < 0) throw pb::error_already_set();
    return r != 0;
  }
  throw_type_error(arg, "'" + type_name(h) + "' object cannot be converted to 'bool'");
}

std::string load_str(PyObject* h, const char* arg) {
  if (!PyUnicode_Check(h)) throw_type_error(arg, "'" + type_name(h) + "' object cannot be converted to 'str'");
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(h, &len);
  if (!s) throw pb::error_already_set();
  return std::string(s, static_cast<std::size_t>(len));
}

static pb::object as_index(PyObject* h, const char* arg) {
  if (PyLong_Check(h)) return pb::reinterpret_borrow<pb::object>(h);
  if (!PyIndex_Check(h)) throw_type_error(arg, "'" + type_name(h) + "' object cannot be interpreted as an integer");
  PyObject* r = PyNumber_Index(h);
  if (!r) throw pb::error_already_set();
  return pb::reinterpret_steal<pb::object>(r);
}

std::int64_t load_i64(PyObject* h, const char* arg) {
  pb::object i = as_index(h, arg);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (overflow) throw ArgError::overflow("Python int too large to convert to C long");
  if (v == -1 && PyErr_Occurred()) throw pb::error_already_set();
  return v;
}

std::uint64_t load_u64(PyObject* h, const char* arg, std::uint64_t max) {
  pb::object i = as_index(h, arg);
  int neg = PyObject_RichCompareBool(i.ptr(), pb::int_(0).ptr(), Py_LT);
  if (neg < 0) throw pb::error_already_set();
  if (neg) throw ArgError::overflow("can't convert negative int to unsigned");
  unsigned long long v = PyLong_AsUnsignedLongLong(i.ptr());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    throw ArgError::overflow("out of range integral type conversion attempted");
  }
  if (v > max) throw ArgError::overflow("out of range integral type conversion attempted");
  return v;
}

pb::object sequence_snapshot(PyObject* h, const char*) {
  pb::object t = pb::reinterpret_steal<pb::object>(PySequence_Tuple(h));
  if (!t) throw pb::error_already_set();
  return t;
}

void check_sequence(PyObject* h, const char* arg) {
  if (PyUnicode_Check(h)) throw_type_error(arg, "a str is not accepted as a sequence");
  if (!PySequence_Check(h)) throw_type_error(arg, "'" + type_name(h) + "' object is not a sequence");
}

// ---------------------------------------------------------------------------
// Enumerations

std::string short_type_name(PyObject* h) {
  std::string_view n = Py_TYPE(h)->tp_name;
  if (auto dot = n.rfind('.'); dot != std::string_view::npos) n.remove_prefix(dot + 1);
  return std::string(n);
}

namespace {

struct EnumMeta {
  std::string qualified;  // "_zorvane.Side": its last part is the class name
  std::string class_name;
  std::vector<std::int64_t> values;
  std::vector<std::string> names;
  std::vector<std::string> strs;
  std::vector<std::string> docs;  // each member's own docstring
  EnumValueAttr value_attr;
  bool defer_wide_compare;
  bool short_type_names;

  std::size_t index_of(std::int64_t v) const {
    for (std::size_t i = 0; i < values.size(); ++i)
      if (values[i] == v) return i;
    return 0;  // instances only ever hold a member's value
  }
};

struct EnumObject {
  PyObject_HEAD
  const EnumMeta* meta;
  std::int64_t value;
};

EnumObject* as_member(PyObject* o) { return reinterpret_cast<EnumObject*>(o); }

std::unordered_map<PyTypeObject*, EnumMeta*>& enum_metas() {
  static std::unordered_map<PyTypeObject*, EnumMeta*> m;
  return m;
}

PyObject* enum_no_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyErr_Format(PyExc_TypeError, "No constructor defined for %s", enum_metas().at(type)->class_name.c_str());
  return nullptr;
}

void enum_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

PyObject* enum_repr(PyObject* self) {
  const EnumObject* o = as_member(self);
  return PyUnicode_FromFormat("%s.%s", o->meta->class_name.c_str(), o->meta->names[o->meta->index_of(o->value)].c_str());
}

PyObject* enum_str(PyObject* self) {
  const EnumObject* o = as_member(self);
  if (o->meta->strs.empty()) return enum_repr(self);
  return PyUnicode_FromString(o->meta->strs[o->meta->index_of(o->value)].c_str());
}

PyObject* enum_int(PyObject* self) { return PyLong_FromLongLong(as_member(self)->value); }

Py_hash_t enum_hash(PyObject* self) {
  std::int64_t v = as_member(self)->value;
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * i));
  auto h = static_cast<Py_hash_t>(siphash13(b, 8));
  return h == -1 ? -2 : h;
}

PyObject* enum_richcompare(PyObject* self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  const EnumObject* o = as_member(self);
  bool equal;
  if (Py_TYPE(other) == Py_TYPE(self)) {
    equal = o->value == as_member(other)->value;
  } else if (PyIndex_Check(other)) {
    PyObject* idx = PyNumber_Index(other);
    if (!idx) return nullptr;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (v == -1 && PyErr_Occurred()) return nullptr;
    if (overflow && o->meta->defer_wide_compare) Py_RETURN_NOTIMPLEMENTED;
    equal = !overflow && v == o->value;
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  if (op == Py_NE) equal = !equal;
  return PyBool_FromLong(equal);
}

PyObject* enum_get_value(PyObject* self, void*) {
  const EnumObject* o = as_member(self);
  if (o->meta->value_attr == EnumValueAttr::Integer) return PyLong_FromLongLong(o->value);
  return PyUnicode_FromString(o->meta->strs[o->meta->index_of(o->value)].c_str());
}

// Pickled by value through _zorvane._restore, which hands back the class's
// own member; copies are the member itself (members are immutable).
PyObject* enum_reduce(PyObject* self, PyObject*) {
  PyObject* restore = restore_function();
  if (!restore) {
    PyErr_SetString(PyExc_TypeError, "_zorvane._restore is not available");
    return nullptr;
  }
  const EnumObject* o = as_member(self);
  return Py_BuildValue("(O(sL))", restore, o->meta->class_name.c_str(), static_cast<long long>(o->value));
}

PyObject* enum_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyMethodDef enum_methods[] = {
    {"__reduce__", &enum_reduce, METH_NOARGS, "Pickling: the class's name and the member's integer."},
    {"__copy__", &enum_copy, METH_NOARGS, "copy.copy(member): the member itself, since members never change."},
    {"__deepcopy__", &enum_copy, METH_O, "copy.deepcopy(member): the member itself, since members never change."},
    {nullptr, nullptr, 0, nullptr},
};

// The class' __doc__ entry: the class' docstring read on the class (help(),
// inspect), the member's own meaning read on a member (OrderStatus.Filled.__doc__).
struct MemberDocs {
  PyObject_HEAD
  PyObject* class_doc;  // str or None, kept for the process like the class
};

PyObject* member_docs_get(PyObject* self, PyObject* obj, PyObject*) {
  auto* d = reinterpret_cast<MemberDocs*>(self);
  if (obj == nullptr || obj == Py_None) return Py_NewRef(d->class_doc);
  auto it = enum_metas().find(Py_TYPE(obj));
  if (it == enum_metas().end()) return Py_NewRef(d->class_doc);
  const EnumObject* o = as_member(obj);
  return PyUnicode_FromString(it->second->docs[it->second->index_of(o->value)].c_str());
}

PyTypeObject* member_docs_type() {
  static PyTypeObject* type = [] {
    PyType_Slot slots[] = {
        {Py_tp_descr_get, reinterpret_cast<void*>(&member_docs_get)},
        {Py_tp_doc, const_cast<char*>("An enumeration's docstring: the class' text on the class, the member's "
                                      "meaning on a member.")},
        {0, nullptr},
    };
    PyType_Spec spec{"_zorvane._MemberDocs", static_cast<int>(sizeof(MemberDocs)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw pb::error_already_set();
    return reinterpret_cast<PyTypeObject*>(t);
  }();
  return type;
}

std::unordered_map<std::string, PyTypeObject*>& enum_types_by_name() {
  static auto* m = new std::unordered_map<std::string, PyTypeObject*>;
  return *m;
}

PyGetSetDef enum_value_getset[] = {
    {"value", &enum_get_value, nullptr,
     "The member's value: an integer, or a text for the classes whose members carry one; fixed for the "
     "member, so it can be stored and compared.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

PyTypeObject* make_enum_type(const EnumSpec& spec) {
  auto* meta = new EnumMeta;  // lives for the process, like the class
  meta->class_name = std::string(spec.class_name);
  meta->qualified = "_zorvane." + meta->class_name;
  meta->values = spec.values;
  for (auto n : spec.names) meta->names.emplace_back(n);
  for (auto s : spec.str_texts) meta->strs.emplace_back(s);
  for (auto n : spec.names) {
    const char* doc = member_doc(spec.class_name, n);
    if (!doc) throw std::logic_error("enumeration member without a docstring: " + meta->class_name + "." + std::string(n));
    meta->docs.emplace_back(doc);
  }
  meta->value_attr = spec.value_attr;
  meta->defer_wide_compare = spec.defer_wide_compare;
  meta->short_type_names = spec.short_type_names;

  std::vector<PyType_Slot> slots{
      {Py_tp_new, reinterpret_cast<void*>(&enum_no_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&enum_dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&enum_repr)},
      {Py_tp_str, reinterpret_cast<void*>(&enum_str)},
      {Py_tp_hash, reinterpret_cast<void*>(&enum_hash)},
      {Py_tp_richcompare, reinterpret_cast<void*>(&enum_richcompare)},
      {Py_nb_int, reinterpret_cast<void*>(&enum_int)},
      {Py_tp_methods, enum_methods},
  };
  if (meta->value_attr != EnumValueAttr::None) slots.push_back({Py_tp_getset, enum_value_getset});
  if (const char* doc = class_doc(spec.class_name)) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  slots.push_back({0, nullptr});
  PyType_Spec type_spec{meta->qualified.c_str(), static_cast<int>(sizeof(EnumObject)), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots.data()};
  PyObject* type_obj = PyType_FromSpec(&type_spec);
  if (!type_obj) throw pb::error_already_set();
  auto* type = reinterpret_cast<PyTypeObject*>(type_obj);
  enum_metas()[type] = meta;
  enum_types_by_name()[meta->class_name] = type;
  // Members are made once; the class attribute always returns the same object.
  PyObject* dict = type->tp_dict;
  for (std::size_t i = 0; i < meta->names.size(); ++i) {
    pb::object m = pb::reinterpret_steal<pb::object>(enum_new_instance(type, meta->values[i]));
    if (PyDict_SetItemString(dict, meta->names[i].c_str(), m.ptr()) < 0) throw pb::error_already_set();
  }
  {
    PyTypeObject* dt = member_docs_type();
    PyObject* d = dt->tp_alloc(dt, 0);
    if (!d) throw pb::error_already_set();
    PyObject* class_text = PyDict_GetItemString(dict, "__doc__");  // borrowed; the class' docstring or None
    reinterpret_cast<MemberDocs*>(d)->class_doc = Py_NewRef(class_text ? class_text : Py_None);
    int rc = PyDict_SetItemString(dict, "__doc__", d);
    Py_DECREF(d);
    if (rc < 0) throw pb::error_already_set();
  }
  PyType_Modified(type);
  return type;
}

PyObject* enum_new_instance(PyTypeObject* type, std::int64_t value) {
  // The class last made one of, and its description: an enumeration class, once made, lives for
  // the process (touched with the interpreter lock held).
#if defined(Py_GIL_DISABLED)
  const EnumMeta* meta = enum_metas().at(type);
#else
  static PyTypeObject* last_type = nullptr;
  static const EnumMeta* last_meta = nullptr;
  if (type != last_type) {
    last_meta = enum_metas().at(type);
    last_type = type;
  }
  const EnumMeta* meta = last_meta;
#endif
  PyObject* o = type->tp_alloc(type, 0);
  if (!o) throw pb::error_already_set();
  EnumObject* e = as_member(o);
  e->meta = meta;
  e->value = value;
  return o;
}

PyObject* enum_member_of(PyTypeObject* type, std::int64_t value) {
  const EnumMeta* meta = enum_metas().at(type);
  for (std::size_t i = 0; i < meta->values.size(); ++i)
    if (meta->values[i] == value) return PyDict_GetItemString(type->tp_dict, meta->names[i].c_str());
  return nullptr;
}

PyTypeObject* enum_type_named(std::string_view name) {
  auto it = enum_types_by_name().find(std::string(name));
  return it == enum_types_by_name().end() ? nullptr : it->second;
}

std::int64_t load_enum(PyObject* h, const char* arg, PyTypeObject* type) {
  if (Py_TYPE(h) == type) return as_member(h)->value;
  const EnumMeta* meta = enum_metas().at(type);
  throw_type_error(arg, "'" + (meta->short_type_names ? short_type_name(h) : type_name(h)) +
                            "' object cannot be converted to '" + meta->class_name + "'");
}

// ---------------------------------------------------------------------------
// Attributes

namespace {

PyObject* attr_get(PyObject* self, void* closure) {
  auto* a = static_cast<Attribute*>(closure);
  try {
    return a->get(self);
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

int attr_set(PyObject* self, PyObject* value, void* closure) {
  auto* a = static_cast<Attribute*>(closure);
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  if (!a->set) {
    PyErr_Format(PyExc_AttributeError, "attribute '%s' of '%s' objects is not writable", a->name.c_str(),
                 Py_TYPE(self)->tp_name);
    return -1;
  }
  try {
    return a->set(self, value);
  } catch (...) {
    set_python_error_from_current_exception();
    return -1;
  }
}

int direct_attr_set(PyObject* self, PyObject* value, void* closure) {
  if (!value) {
    PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
    return -1;
  }
  PyErr_Format(PyExc_AttributeError, "attribute '%s' of '%s' objects is not writable",
               static_cast<const DirectAttribute*>(closure)->name.c_str(), Py_TYPE(self)->tp_name);
  return -1;
}

void add_getset(PyTypeObject* type, PyGetSetDef* def) {
  PyObject* descr = PyDescr_NewGetSet(type, def);
  if (!descr) throw pb::error_already_set();
  int rc = PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), def->name, descr);
  Py_DECREF(descr);
  if (rc < 0) throw pb::error_already_set();
}

}  // namespace

void add_direct_attribute(PyTypeObject* type, std::unique_ptr<DirectAttribute> attr, getter get, const char* doc) {
  // The definition and its closure live as long as the class: for the process.
  DirectAttribute* raw = attr.release();
  add_getset(type, new PyGetSetDef{raw->name.c_str(), get, &direct_attr_set, doc, raw});
}

void add_attribute(PyTypeObject* type, std::unique_ptr<Attribute> attr, const char* doc) {
  // The definition and its closure live as long as the class: for the process.
  auto* def = new PyGetSetDef{attr->name.c_str(), &attr_get, &attr_set, doc, attr.get()};
  Attribute* raw = attr.release();
  (void)raw;
  add_getset(type, def);
}

// ---------------------------------------------------------------------------
// Functions and methods

namespace {

constexpr std::size_t kEntryPoints = 4096;

struct Slot {
  RawCall call;
};
// Never destroyed: closures hold Python objects, which must not be released
// after the interpreter has finalised.
Slot* const g_slots = new Slot[kEntryPoints];
std::size_t g_next_slot = 0;

template <std::size_t I>
PyObject* entry_point(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  try {
    return g_slots[I].call(self, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames);
  } catch (const SdkError& e) {
    set_error(e);
    return nullptr;
  } catch (const ArgError& e) {
    set_error(e);
    return nullptr;
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

template <std::size_t... I>
constexpr std::array<PyCFunctionFastWithKeywords, sizeof...(I)> make_entry_points(std::index_sequence<I...>) {
  return {&entry_point<I>...};
}

const std::array<PyCFunctionFastWithKeywords, kEntryPoints> g_entry_points =
    make_entry_points(std::make_index_sequence<kEntryPoints>{});

}  // namespace

PyMethodDef* make_method_def(const char* name, const std::string& doc, RawCall call) {
  if (g_next_slot >= kEntryPoints) throw std::logic_error("binding kit: out of function entry points");
  const std::size_t i = g_next_slot++;
  g_slots[i].call = std::move(call);
  // Name and doc live as long as the definition: for the process.
  auto* name_copy = new std::string(name);
  auto* doc_copy = new std::string(doc);
  return new PyMethodDef{name_copy->c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(g_entry_points[i])),
                         METH_FASTCALL | METH_KEYWORDS, doc_copy->c_str()};
}

void add_method(PyTypeObject* type, PyMethodDef* def) {
  PyObject* descr = PyDescr_NewMethod(type, def);
  if (!descr) throw pb::error_already_set();
  int rc = PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), def->ml_name, descr);
  Py_DECREF(descr);
  if (rc < 0) throw pb::error_already_set();
}

PyCFunctionFastWithKeywords front_method(PyTypeObject* type, const char* name, PyCFunctionFastWithKeywords fast) {
  pb::object dict = fresh(PyType_GetDict(type));
  PyObject* had = PyDict_GetItemString(dict.ptr(), name);  // borrowed
  if (!had || !Py_IS_TYPE(had, &PyMethodDescr_Type))
    throw std::logic_error(std::string("binding kit: ") + type->tp_name + "." + name + " is not a bound method");
  const PyMethodDef* general = reinterpret_cast<PyMethodDescrObject*>(had)->d_method;
  if (general->ml_flags != (METH_FASTCALL | METH_KEYWORDS))
    throw std::logic_error(std::string("binding kit: ") + type->tp_name + "." + name + " is not a kit method");
  const auto before = reinterpret_cast<PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(general->ml_meth));
  // Name and doc are the general definition's, which lives for the process.
  add_method(type, new PyMethodDef{general->ml_name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fast)),
                                   general->ml_flags, general->ml_doc});
  return before;
}

void own_methods(PyObject* cls) {
  if (!PyType_Check(cls)) throw ArgError::type("_own_methods() argument must be a class");
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  PyTypeObject* base = type->tp_base;
  if (!base || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !PyType_IsSubtype(type, base))
    throw ArgError::type("_own_methods() argument must be a subclass");
  pb::object base_dict = fresh(PyType_GetDict(base));
  pb::object own_dict = fresh(PyType_GetDict(type));
  // Listed first, set after: setting attributes of the class while walking
  // the base's dictionary is safe, but keep the walk read-only all the same.
  std::vector<std::pair<pb::object, PyMethodDef*>> adopt;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(base_dict.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key) || !Py_IS_TYPE(value, &PyMethodDescr_Type)) continue;
    auto* descr = reinterpret_cast<PyMethodDescrObject*>(value);
    if (descr->d_common.d_type != base) continue;
    Py_ssize_t len = 0;
    const char* name = PyUnicode_AsUTF8AndSize(key, &len);
    if (!name) throw pb::error_already_set();
    // Special methods stay inherited: setting one would route its slot
    // through a Python-level lookup.
    if (std::string_view(name, static_cast<std::size_t>(len)).starts_with("__")) continue;
    const int has = PyDict_Contains(own_dict.ptr(), key);
    if (has < 0) throw pb::error_already_set();
    if (has) continue;
    adopt.emplace_back(pb::reinterpret_borrow<pb::object>(key), descr->d_method);
  }
  for (auto& [name, def] : adopt) {
    pb::object descr = fresh(PyDescr_NewMethod(type, def));
    if (PyObject_SetAttr(cls, name.ptr(), descr.ptr()) < 0) throw pb::error_already_set();
  }
}

pb::object Registry::make_function(PyMethodDef* def) {
  PyObject* f = PyCFunction_NewEx(def, m_.ptr(), pb::str("_zorvane").ptr());
  if (!f) throw pb::error_already_set();
  return pb::reinterpret_steal<pb::object>(f);
}

// ---------------------------------------------------------------------------
// Classes

namespace {

PyObject* no_ctor_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* name = PyType_GetName(type);
  if (!name) return nullptr;
  PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name);
  Py_DECREF(name);
  return nullptr;
}

int no_ctor_init(PyObject* self, PyObject*, PyObject*) {
  no_ctor_new(Py_TYPE(self), nullptr, nullptr);
  return -1;
}

}  // namespace

namespace {

thread_local bool t_instance_alloc_throws = false;

// pybind11 dereferences a new instance without checking it, both when a
// result is handed to Python and when Python calls the class.
PyObject* instance_alloc(PyTypeObject* type, Py_ssize_t nitems) {
  PyObject* o = PyType_GenericAlloc(type, nitems);
  if (!o && t_instance_alloc_throws) throw std::bad_alloc();  // MemoryError is already set
  return o;
}

PyObject* instance_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  try {
    detail::InstanceAllocThrows alloc_guard;
    return pb::detail::pybind11_object_new(type, args, kwargs);
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

// `Cls.__new__(Cls, ...)`, as the interpreter's own wrapper does it. That
// wrapper, inherited from pybind11's base class, refuses a class whose
// tp_new is not the base's, so a class with instance_new carries its own.
PyObject* class_new_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  auto* type = reinterpret_cast<PyTypeObject*>(self);
  if (PyTuple_GET_SIZE(args) < 1) {
    PyErr_Format(PyExc_TypeError, "%s.__new__(): not enough arguments", type->tp_name);
    return nullptr;
  }
  PyObject* arg0 = PyTuple_GET_ITEM(args, 0);
  if (!PyType_Check(arg0)) {
    PyErr_Format(PyExc_TypeError, "%s.__new__(X): X is not a type object (%s)", type->tp_name,
                 Py_TYPE(arg0)->tp_name);
    return nullptr;
  }
  auto* subtype = reinterpret_cast<PyTypeObject*>(arg0);
  if (!PyType_IsSubtype(subtype, type)) {
    PyErr_Format(PyExc_TypeError, "%s.__new__(%s): %s is not a subtype of %s", type->tp_name, subtype->tp_name,
                 subtype->tp_name, type->tp_name);
    return nullptr;
  }
  PyObject* rest = PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args));
  if (!rest) return nullptr;
  // This class's own allocation, as the interpreter's wrapper does: a Python
  // subclass's tp_new calls back into this very function.
  PyObject* made = type->tp_new(subtype, rest, kwargs);
  Py_DECREF(rest);
  return made;
}

PyMethodDef g_class_new_def{"__new__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&class_new_entry)),
                            METH_VARARGS | METH_KEYWORDS,
                            "__new__($type, *args, **kwargs)\n--\n\n"
                            "Create and return a new object.  See help(type) for accurate signature."};

}  // namespace

detail::InstanceAllocThrows::InstanceAllocThrows() : was_(t_instance_alloc_throws) { t_instance_alloc_throws = true; }
detail::InstanceAllocThrows::~InstanceAllocThrows() { t_instance_alloc_throws = was_; }

void forbid_construction(PyTypeObject* type) {
  type->tp_new = &no_ctor_new;
  type->tp_init = &no_ctor_init;
  PyType_Modified(type);
}

pb::object class_staging_scope() {
  // pybind11 names a class after its scope's __module__; classes of this
  // module are found by that name under it (pickle, inspect, stub tools).
  static PyObject* scope = nullptr;
  if (!scope) {
    pb::object ns = pb::module_::import("types").attr("SimpleNamespace")();
    ns.attr("__module__") = "_zorvane";
    scope = ns.release().ptr();
  }
  return pb::reinterpret_borrow<pb::object>(scope);
}

namespace {
std::unordered_map<std::string, PyObject*>& class_cache() {
  static std::unordered_map<std::string, PyObject*> c;
  return c;
}
}  // namespace

pb::handle Registry::cached_class(const char* name) {
  auto it = class_cache().find(name);
  return it == class_cache().end() ? pb::handle() : pb::handle(it->second);
}

void Registry::cache_class(const char* name, pb::handle type) { class_cache()[name] = type.inc_ref().ptr(); }

namespace {

// A constructor whose defaults no text signature can show (an enumeration
// member is no literal): the class carries its real signature
// (set_object_signature), and pybind11's __init__ is wrapped in this so that
// inspect.signature and help() read it there too instead of "*args,
// **kwargs". A call goes straight to the wrapped function.
struct SignedInit {
  PyObject_HEAD
  PyObject* func;       // pybind11's __init__ function, called with the instance first
  PyObject* signature;  // inspect.Signature: (self, the constructor's parameters)
  vectorcallfunc vectorcall;
};

PyObject* signed_init_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  return PyObject_Vectorcall(reinterpret_cast<SignedInit*>(self)->func, args, nargsf, kwnames);
}

PyObject* signed_init_get(PyObject* self, PyObject* obj, PyObject*) {
  if (obj == nullptr) return Py_NewRef(self);  // read off the class: the function itself
  return PyMethod_New(self, obj);
}

int signed_init_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* s = reinterpret_cast<SignedInit*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(s->func);
  Py_VISIT(s->signature);
  return 0;
}

int signed_init_clear(PyObject* self) {
  auto* s = reinterpret_cast<SignedInit*>(self);
  Py_CLEAR(s->func);
  Py_CLEAR(s->signature);
  return 0;
}

void signed_init_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  signed_init_clear(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Everything but the signature (name, qualified name, docstring) is the wrapped function's.
PyObject* signed_init_getattro(PyObject* self, PyObject* name) {
  PyObject* found = PyObject_GenericGetAttr(self, name);
  if (found || !PyErr_ExceptionMatches(PyExc_AttributeError)) return found;
  PyErr_Clear();
  return PyObject_GetAttr(reinterpret_cast<SignedInit*>(self)->func, name);
}

PyObject* signed_init_signature(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<SignedInit*>(self)->signature);
}

PyObject* signed_init_doc(PyObject* self, void*) {
  return PyObject_GetAttrString(reinterpret_cast<SignedInit*>(self)->func, "__doc__");
}

PyObject* signed_init_no_text_signature(PyObject*, void*) { Py_RETURN_NONE; }

PyGetSetDef g_signed_init_getset[] = {
    {"__signature__", signed_init_signature, nullptr, nullptr, nullptr},
    {"__doc__", signed_init_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", signed_init_no_text_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef g_signed_init_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(SignedInit, vectorcall)), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot g_signed_init_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&signed_init_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(&signed_init_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(&signed_init_clear)},
    {Py_tp_call, reinterpret_cast<void*>(&PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(&signed_init_get)},
    {Py_tp_getattro, reinterpret_cast<void*>(&signed_init_getattro)},
    {Py_tp_getset, g_signed_init_getset},
    {Py_tp_members, g_signed_init_members},
    {0, nullptr},
};

PyType_Spec g_signed_init_spec = {
    "_zorvane.constructor", static_cast<int>(sizeof(SignedInit)), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    g_signed_init_slots};

// Wraps the class's __init__ when the class carries a signature of its own.
void sign_init(PyTypeObject* t) {
  PyObject* signature = PyDict_GetItemString(t->tp_dict, "__signature__");  // borrowed
  PyObject* init = PyDict_GetItemString(t->tp_dict, "__init__");            // borrowed
  if (!signature || !init || !PyInstanceMethod_Check(init)) return;
  static PyObject* type = nullptr;
  if (!type && !(type = PyType_FromSpec(&g_signed_init_spec))) throw pb::error_already_set();
  pb::module_ inspect = pb::module_::import("inspect");
  pb::object parameter = inspect.attr("Parameter");
  pb::list params;
  params.append(parameter("self", parameter.attr("POSITIONAL_OR_KEYWORD")));
  for (pb::handle p : pb::reinterpret_borrow<pb::object>(signature).attr("parameters").attr("values")()) params.append(p);
  pb::object with_self = pb::reinterpret_borrow<pb::object>(signature).attr("replace")(pb::arg("parameters") = params);
  auto* s = PyObject_GC_New(SignedInit, reinterpret_cast<PyTypeObject*>(type));
  if (!s) throw pb::error_already_set();
  s->func = Py_NewRef(PyInstanceMethod_GET_FUNCTION(init));
  s->signature = with_self.release().ptr();
  s->vectorcall = &signed_init_call;
  PyObject_GC_Track(s);
  pb::object wrapped = pb::reinterpret_steal<pb::object>(reinterpret_cast<PyObject*>(s));
  // Through setattr: the type's init slot follows the new attribute.
  if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(t), "__init__", wrapped.ptr()) < 0)
    throw pb::error_already_set();
}

}  // namespace

void Registry::finish_class(pb::handle type) {
  auto* t = reinterpret_cast<PyTypeObject*>(type.ptr());
  sign_init(t);
  t->tp_alloc = &instance_alloc;
  if (t->tp_new == &pb::detail::pybind11_object_new) {
    t->tp_new = &instance_new;
    pb::object entry = fresh(PyCFunction_NewEx(&g_class_new_def, type.ptr(), nullptr));
    // Straight into the dictionary: assigning the attribute would make
    // tp_new call back through Python.
    if (PyDict_SetItemString(t->tp_dict, "__new__", entry.ptr()) < 0) throw pb::error_already_set();
  }
  PyType_Modified(t);
  // pybind11's cross-module conduit is not part of this module's surface.
  if (pb::hasattr(type, "_pybind11_conduit_v1_")) pb::delattr(type, "_pybind11_conduit_v1_");
  // A class documented by its signature alone has no docstring: None, as for
  // the interpreter's own types, not the empty text left after the signature.
  pb::object doc = pb::getattr(type, "__doc__", pb::none());
  if (PyUnicode_Check(doc.ptr()) && PyUnicode_GET_LENGTH(doc.ptr()) == 0) pb::setattr(type, "__doc__", pb::none());
}

void Registry::bind(const char* name, pb::handle obj) {
  PyObject* m = m_.ptr();
  PyObject* all = PyObject_GetAttrString(m, "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(m, "__all__", all) < 0) {
      Py_XDECREF(all);
      throw pb::error_already_set();
    }
  }
  pb::object all_obj = pb::reinterpret_steal<pb::object>(all);
  pb::str n(name);
  if (PyList_Append(all, n.ptr()) < 0) throw pb::error_already_set();
  if (PyObject_SetAttr(m, n.ptr(), obj.ptr()) < 0) throw pb::error_already_set();
}

}  // namespace zv::kit
