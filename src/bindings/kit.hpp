// Binding kit: the one way every module of _zorvane meets Python.
//
// Every binding file follows the same shape:
//
//   void register_widgets(Registry& reg) {
//     reg.add_enum<WidgetKind>();                       // enumeration, from its EnumBinding
//     auto& c = reg.add_class<Widget>("Widget", [](ClassBuilder<Widget>& b) {
//       b.init([](double size, std::string name) { return Widget{size, name}; });
//       b.readonly("size", [](const Widget& w) { return w.size; });
//       b.method("grow", "($self, by=1.0)", "Grows it.", [](Widget& w, double by) { ... });
//     });
//     reg.add_function("widget_count", "(widgets)", "Counts them.", [](std::vector<Widget> ws) { ... });
//   }
//
// * Docstrings and text signatures: a class's documentation comes from the class
//   catalogue (catalogue.cpp) by its name; functions and methods carry their text
//   signature ("(a, b=1)", methods "($self, ...)") which is also what the kit binds
//   arguments by: names, order and defaults. Literal defaults are read from the
//   signature; a default written "..." is given as a Python object in `defaults`
//   (only for objects no literal can write: inspect then reads the class's
//   __signature__). Every public name carries its docstring where it is bound
//   (attributes: the last argument of readonly/readwrite, constructors the
//   class's); scripts/gen_stubs.py writes the type stub from them.
// * Arguments are bound and converted by the kit (not pybind11's overload
//   resolution) so that errors name the argument: TypeError "argument 'x': ...",
//   OverflowError for out-of-range integers, exactly one str/bool/float/int rule
//   for the whole module (see Arg<> below).
// * Errors: domain code throws zv::SdkError (mapped by kind), zv::ArgError (mapped
//   by its kind, message unchanged); running out of memory is MemoryError (see
//   fresh() below); anything else is an internal failure raised as
//   PanicException (a BaseException), never a crash.
// * Long computations that keep the interpreter lock poll signal_check() between
//   steps, so Ctrl-C aborts them with KeyboardInterrupt; those that can run
//   without it go through kit::nogil (kit_nogil.hpp), which also stops at Ctrl-C.
// * Number parameters take buffers (numpy arrays, ...) and __array__ objects as
//   well as sequences, and numeric results can be handed over as buffers
//   (kit_buffer.hpp).
// * Classes: `__module__` is "_zorvane"; instances carry no `__dict__`; attributes
//   are getset descriptors whose deletion raises "can't delete attribute"; a class
//   built without `init` raises "No constructor defined for X".
// * Methods may borrow the object shared or exclusively (Opts::borrow) and release
//   the interpreter lock while the C++ body runs (Opts::release_gil).
#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/pfr/tuple_size.hpp>
#include <pybind11/pybind11.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/borrow.hpp"
#include "core/enums.hpp"
#include "core/errors.hpp"

namespace zv::kit {

namespace pb = pybind11;

// ---------------------------------------------------------------------------
// Errors and the catalogue

// The BaseException subclass raised for internal failures.
PyObject* panic_exception_type();
// Installs the translator from C++ exceptions to Python ones (idempotent).
void install_exception_translator();
// The exception classes by kind (kit_errors.cpp): made once, each a subclass
// of the built-in exception of its kind.
void make_error_classes();
PyObject* error_class_for(const SdkError& e);
// zorvane.ConfigError, the class of a refused setting (ArgError::config).
PyObject* config_error_class();
[[noreturn]] void throw_type_error(const char* arg, const std::string& reason);
// The Python exception object a library error becomes (for callers that add
// attributes before raising it with raise_exception).
pb::object exception_for(const std::exception& e);
[[noreturn]] void raise_exception(const pb::object& exc);

// Every allocation failure reaches Python as MemoryError, whichever side ran
// out: C++ (std::bad_alloc, or a size no container can hold: the exception
// translator maps both) or Python (a NULL from an allocating C-API call, which
// goes through fresh()). pybind11's own wrappers (pb::list(n), pb::float_, ...)
// turn such a NULL into a plain runtime_error, so results are built here from
// the C API instead.
//
// Takes a new reference from the C API. NULL raises the error Python set with
// it (MemoryError when it ran out of memory), or MemoryError if it set none.
pb::object fresh(PyObject* made);

// A capsule named `name` owning `p`, deleted with it; `name` must outlive
// every capsule (a string literal). When the capsule cannot be made, `p` is
// deleted and the error raised.
template <class T, const char* const& Name>
pb::object owning_capsule(T* p) {
  PyObject* cap = PyCapsule_New(p, Name, [](PyObject* c) { delete static_cast<T*>(PyCapsule_GetPointer(c, Name)); });
  if (cap == nullptr) delete p;
  return fresh(cap);
}

// Polled between the steps of a long computation that holds the interpreter
// lock: about every 50 ms it runs the pending signal handlers and, when one
// raises (KeyboardInterrupt for Ctrl-C), throws that error to abort the call.
// Only for code that changes nothing outside its own locals while it runs.
std::function<void()> signal_check();

struct CatalogueEntry {
  const char* name;
  int subsystem;
  const char* signature;  // nullptr: the class has none
  const char* doc;        // "" when empty
};
const std::vector<CatalogueEntry>& catalogue();
const CatalogueEntry* catalogue_find(std::string_view name);
// The class's documentation text: "Name(sig)\n--\n\ndoc", or the docstring alone;
// nullptr when empty. Built once per class and kept for the process.
const char* class_doc(std::string_view name);
// An enumeration member's own docstring (enum_members.cpp); nullptr when it has none.
const char* member_doc(std::string_view cls, std::string_view member);

// ---------------------------------------------------------------------------
// Signatures and argument binding

// Bound argument values of one call (borrowed references); kept inline so a
// call allocates nothing for them.
using ArgValues = boost::container::small_vector<PyObject*, 16>;

struct Signature {
  std::string qualname;  // "Engine.submit_order" or "spread_zscore", for messages
  bool has_self = false;
  std::vector<std::string> names;
  std::vector<pb::object> defaults;  // null handle: required
  std::size_t positional_only = 0;   // parameters before a "/"
  std::size_t keyword_only_from;     // index of the first parameter after "*"
  bool object_defaults = false;      // some default is written "..." (an object, not a literal)
  std::size_t defaults_from = 0;     // every parameter from here on has a default

  // Parses "(a, b=1, c=...)" (optionally with "$self" first). "..." defaults are
  // taken from `defaults` by name; a missing one is a programming error.
  static Signature parse(std::string qualname, std::string_view text_sig,
                         const std::map<std::string, pb::object>& defaults = {});

  // Binds call arguments to parameters, raising TypeError worded like CPython's.
  void bind(PyObject* const* args, std::size_t nargs, PyObject* kwnames_or_dict, bool kw_is_dict,
            ArgValues& out) const;

  // A call that binds by position alone: no keywords, and every parameter
  // after the given ones has a default.
  bool positional(std::size_t nargs, PyObject* kwnames) const {
    return !kwnames && nargs >= defaults_from && nargs <= keyword_only_from;
  }
};

namespace detail {
// The bound values of a call of a callable with M parameters: on the stack,
// straight from the arguments and defaults for a positional call, through
// Signature::bind otherwise.
template <std::size_t M>
struct BoundArgs {
  std::array<PyObject*, (M ? M : 1)> direct;
  ArgValues slow;
  PyObject* const* values;
  BoundArgs(const Signature& sig, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    if (sig.names.size() == M && sig.positional(nargs, kwnames)) {
      for (std::size_t i = 0; i < nargs; ++i) direct[i] = args[i];
      for (std::size_t i = nargs; i < M; ++i) direct[i] = sig.defaults[i].ptr();
      values = direct.data();
    } else {
      sig.bind(args, nargs, kwnames, false, slow);
      values = slow.data();
    }
  }
  BoundArgs(const BoundArgs&) = delete;
  BoundArgs& operator=(const BoundArgs&) = delete;
};
}  // namespace detail

// Per-parameter conversion. load() raises TypeError/OverflowError naming `arg`.
template <class T, class = void>
struct Arg;

template <class T>
inline constexpr bool is_kit_enum_v = false;
#define ZV_KIT_ENUM(E) \
  template <>          \
  inline constexpr bool is_kit_enum_v<E> = true;
ZV_KIT_ENUM(zv::Side)
ZV_KIT_ENUM(zv::OrderSide)
ZV_KIT_ENUM(zv::OrderType)
ZV_KIT_ENUM(zv::TimeInForce)
ZV_KIT_ENUM(zv::OrderStatus)
ZV_KIT_ENUM(zv::TriggerType)
ZV_KIT_ENUM(zv::AlertLevel)
ZV_KIT_ENUM(zv::AssetClass)
ZV_KIT_ENUM(zv::OptionType)

double load_f64(PyObject* h, const char* arg);
bool load_bool(PyObject* h, const char* arg);
std::string load_str(PyObject* h, const char* arg);
std::int64_t load_i64(PyObject* h, const char* arg);
std::uint64_t load_u64(PyObject* h, const char* arg, std::uint64_t max);
void check_sequence(PyObject* h, const char* arg);

template <>
struct Arg<double> {
  static double load(PyObject* h, const char* a) { return load_f64(h, a); }
};
template <>
struct Arg<bool> {
  static bool load(PyObject* h, const char* a) { return load_bool(h, a); }
};
template <>
struct Arg<std::string> {
  static std::string load(PyObject* h, const char* a) { return load_str(h, a); }
};
template <class I>
struct Arg<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static I load(PyObject* h, const char* a) {
    if constexpr (std::is_unsigned_v<I>) {
      return static_cast<I>(load_u64(h, a, std::numeric_limits<I>::max()));
    } else {
      std::int64_t v = load_i64(h, a);
      if (v < std::numeric_limits<I>::min() || v > std::numeric_limits<I>::max())
        throw ArgError::overflow("out of range integral type conversion attempted");
      return static_cast<I>(v);
    }
  }
};
template <class T>
struct Arg<std::optional<T>> {
  static std::optional<T> load(PyObject* h, const char* a) {
    if (h == Py_None) return std::nullopt;
    return std::optional<T>(Arg<T>::load(h, a));
  }
};
// Sequences are converted from a tuple snapshot: a list's item array can be
// freed under us by an element's __float__/__index__ that mutates the list,
// while a tuple keeps every item alive and its length fixed.
pb::object sequence_snapshot(PyObject* h, const char* arg);

// The generic sequence rule: any sequence but a str, converted from a tuple
// snapshot element by element with Load<T> (Arg<>, or FieldArg<> when restoring).
template <class T, template <class, class = void> class Load = Arg>
std::vector<T> load_sequence(PyObject* h, const char* a) {
  check_sequence(h, a);
  pb::object seq = sequence_snapshot(h, a);
  Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(Load<T>::load(PyTuple_GET_ITEM(seq.ptr(), i), a));
  return out;
}

template <class T>
struct Arg<std::vector<T>> {
  static std::vector<T> load(PyObject* h, const char* a) { return load_sequence<T>(h, a); }
};
template <class A, class B>
struct Arg<std::pair<A, B>> {
  static std::pair<A, B> load(PyObject* h, const char* a) {
    if (!PyTuple_Check(h) && !PyList_Check(h)) throw_type_error(a, std::string("'") + Py_TYPE(h)->tp_name + "' object is not a pair");
    pb::object seq = sequence_snapshot(h, a);
    if (PyTuple_GET_SIZE(seq.ptr()) != 2) throw_type_error(a, "expected a pair of 2 items");
    return {Arg<A>::load(PyTuple_GET_ITEM(seq.ptr(), 0), a), Arg<B>::load(PyTuple_GET_ITEM(seq.ptr(), 1), a)};
  }
};
template <>
struct Arg<pb::object> {
  static pb::object load(PyObject* h, const char*) { return pb::reinterpret_borrow<pb::object>(h); }
};

// Enumerations of the module. The kit makes each one's Python class from an
// EnumSpec: members with their integers (declaration order, not necessarily
// 0..n-1), str() texts and, optionally, a `value` attribute. Any other type
// than the enumeration's own class is refused.
enum class EnumValueAttr : std::uint8_t { None, Text, Integer };  // what `value` gives, if anything

struct EnumSpec {
  std::string_view class_name;
  std::vector<std::int64_t> values;  // declaration order
  std::vector<std::string_view> names;
  std::vector<std::string_view> str_texts;  // empty: str() is the repr
  EnumValueAttr value_attr = EnumValueAttr::None;  // Text: the member's str() text
  // Comparing with an integer beyond 64 bits: NotImplemented rather than unequal.
  bool defer_wide_compare = false;
  // Conversion errors name the rejected type without its module.
  bool short_type_names = false;
};

PyTypeObject* make_enum_type(const EnumSpec& spec);
PyObject* enum_new_instance(PyTypeObject* type, std::int64_t value);  // a fresh object (new ref)
// The member's integer; TypeError naming `arg` for anything not of `type`.
std::int64_t load_enum(PyObject* h, const char* arg, PyTypeObject* type);

// A type's name without its module ("Side", not "_zorvane.Side").
std::string short_type_name(PyObject* h);

// How an enumeration is bound: the EnumTraits enumerations marked ZV_KIT_ENUM
// here; other families specialize EnumBinding in their own binding header.
template <class E>
struct EnumBinding {};

template <class E>
  requires is_kit_enum_v<E>
struct EnumBinding<E> {
  static constexpr std::string_view class_name = EnumTraits<E>::class_name;
  static EnumSpec spec() {
    using Tr = EnumTraits<E>;
    EnumSpec s{Tr::class_name, {}, {Tr::names.begin(), Tr::names.end()}, {Tr::str.begin(), Tr::str.end()}};
    for (std::size_t i = 0; i < Tr::names.size(); ++i) s.values.push_back(static_cast<std::int64_t>(i));
    return s;
  }
};

template <class E>
concept BoundEnum = requires { EnumBinding<E>::spec(); };

template <class E>
PyTypeObject*& enum_type_slot() {
  static PyTypeObject* type = nullptr;
  return type;
}

// The enumeration's Python class, made on first use and kept for the process.
template <BoundEnum E>
PyTypeObject* enum_type() {
  PyTypeObject*& t = enum_type_slot<E>();
  if (!t) t = make_enum_type(EnumBinding<E>::spec());
  return t;
}

template <class E>
struct Arg<E, std::enable_if_t<BoundEnum<E>>> {
  static E load(PyObject* h, const char* a) { return static_cast<E>(load_enum(h, a, enum_type<E>())); }
};

}  // namespace zv::kit

#include "bindings/kit_types.hpp"

namespace zv::kit {

// TypeError for an instance that was never constructed; RuntimeError with
// its class's text for one whose object was released early (release_instance).
[[noreturn]] void throw_unusable_instance(PyObject* o);

// The C++ value inside an instance of a kit class. An instance made by
// calling `Cls.__new__(Cls)` directly was never constructed: refuse it rather
// than read uninitialised memory.
template <class T>
T& instance_value(PyObject* o) {
  auto* inst = reinterpret_cast<pb::detail::instance*>(o);
  if (inst->simple_layout) {  // one C++ object, its pointer and holder inline: read them in place
    void* v = inst->simple_value_holder[0];
    if (!v || !inst->simple_holder_constructed) throw_unusable_instance(o);
    return *static_cast<T*>(v);
  }
  pb::detail::value_and_holder vh = inst->get_value_and_holder();
  if (!vh || !vh.holder_constructed()) throw_unusable_instance(o);
  return *vh.template value_ptr<T>();
}

// Anything else is a class registered through the kit (a pybind11 class).
template <class T, class>
struct Arg {
  static std::reference_wrapper<T> load(PyObject* h, const char* a) {
    // Looked up once: a class, once built, lives for the process (a miss is
    // not kept).
    static const pb::detail::type_info* known = nullptr;
    const pb::detail::type_info* ti = known ? known : (known = pb::detail::get_type_info(typeid(T)));
    if (!ti || !PyObject_TypeCheck(h, ti->type)) {
      std::string want = ti ? pb::str(pb::handle(reinterpret_cast<PyObject*>(ti->type)).attr("__name__")).cast<std::string>()
                            : std::string("object");
      throw_type_error(a, std::string("'") + Py_TYPE(h)->tp_name + "' object cannot be converted to '" + want + "'");
    }
    return std::ref(instance_value<T>(h));
  }
};

// ---------------------------------------------------------------------------
// Results

template <class T, class = void>
struct Ret;

template <class T>
pb::object to_py(T&& v) {
  return Ret<std::remove_cvref_t<T>>::make(std::forward<T>(v));
}

template <>
struct Ret<double> {
  static pb::object make(double v) { return fresh(PyFloat_FromDouble(v)); }
};
template <>
struct Ret<bool> {
  static pb::object make(bool v) { return pb::bool_(v); }
};
pb::object str_from_utf8(std::string_view v);
template <>
struct Ret<std::string> {
  static pb::object make(const std::string& v) { return str_from_utf8(v); }
};
template <>
struct Ret<const char*> {
  static pb::object make(const char* v) { return str_from_utf8(v); }
};
template <>
struct Ret<std::string_view> {
  static pb::object make(std::string_view v) { return str_from_utf8(v); }
};
template <class I>
struct Ret<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static pb::object make(I v) {
    if constexpr (std::is_unsigned_v<I>)
      return fresh(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
    else
      return fresh(PyLong_FromLongLong(static_cast<long long>(v)));
  }
};
template <>
struct Ret<pb::object> {
  static pb::object make(pb::object v) { return v; }
};

// A Python object the binding takes or builds itself (a callback, a dict it
// reads key by key), with the Python type it stands for written out so that
// the module can still describe it: `Typed<"dict[str, float]">`.
template <std::size_t N>
struct TypeText {
  char text[N];
  constexpr TypeText(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
};
template <TypeText Text>
struct Typed : pb::object {
  Typed() = default;
  Typed(pb::object o) : pb::object(std::move(o)) {}
};
template <TypeText Text>
struct Arg<Typed<Text>> {
  static Typed<Text> load(PyObject* h, const char*) { return Typed<Text>(pb::reinterpret_borrow<pb::object>(h)); }
};
template <TypeText Text>
struct Ret<Typed<Text>> {
  static pb::object make(Typed<Text> v) {
    pb::object o(std::move(v));
    return o;
  }
};
template <TypeText Text>
struct PyType<Typed<Text>> {
  static std::string text(bool) { return Text.text; }
};
// Raises the SdkError as the entry points raise a thrown one.
void raise_sdk_error(const SdkError& e);

// A refusal is raised with no C++ throw: the null result hands the set
// exception to the interpreter.
template <class T>
struct Ret<Refusable<T>> {
  template <class U>
  static pb::object make(U&& v) {
    if (v.refusal) {
      raise_sdk_error(*v.refusal);
      return pb::object();
    }
    return to_py(std::move(*v.value));
  }
};

template <class T>
struct Ret<std::optional<T>> {
  template <class U>
  static pb::object make(U&& v) {
    if (!v) return pb::none();
    return to_py(*std::forward<U>(v));
  }
};
template <class T>
struct Ret<std::vector<T>> {
  template <class U>
  static pb::object make(U&& v) {
    pb::object out = fresh(PyList_New(static_cast<Py_ssize_t>(v.size())));
    Py_ssize_t i = 0;
    for (auto&& item : v) {
      // The list owns each item from here on; a failure part-way frees the
      // items made so far with it.
      if constexpr (std::is_same_v<T, bool>)  // std::vector<bool> hands out proxies
        PyList_SET_ITEM(out.ptr(), i++, to_py(static_cast<bool>(item)).release().ptr());
      else if constexpr (std::is_rvalue_reference_v<U&&>)
        PyList_SET_ITEM(out.ptr(), i++, to_py(std::move(item)).release().ptr());
      else
        PyList_SET_ITEM(out.ptr(), i++, to_py(item).release().ptr());
    }
    return out;
  }
};
// A tuple of already converted items.
template <class... Objs>
pb::object make_tuple_of(Objs&&... items) {
  pb::object out = fresh(PyTuple_New(static_cast<Py_ssize_t>(sizeof...(Objs))));
  Py_ssize_t i = 0;
  (PyTuple_SET_ITEM(out.ptr(), i++, pb::object(std::forward<Objs>(items)).release().ptr()), ...);
  return out;
}
template <class... Ts>
struct Ret<std::tuple<Ts...>> {
  template <class U>
  static pb::object make(U&& v) {
    // Items are converted first, in order, each before the tuple is made.
    return std::apply(
        [](auto&&... xs) {
          std::array<pb::object, sizeof...(Ts)> items{to_py(std::forward<decltype(xs)>(xs))...};
          return std::apply([](auto&... o) { return make_tuple_of(std::move(o)...); }, items);
        },
        std::forward<U>(v));
  }
};
template <class A, class B>
struct Ret<std::pair<A, B>> {
  template <class U>
  static pb::object make(U&& v) {
    pb::object first = to_py(std::forward<U>(v).first);
    pb::object second = to_py(std::forward<U>(v).second);
    return make_tuple_of(std::move(first), std::move(second));
  }
};
template <class K, class V>
struct Ret<std::map<K, V>> {
  template <class U>
  static pb::object make(U&& m) {
    pb::object d = fresh(PyDict_New());
    for (auto&& [k, v] : m) {
      pb::object key = to_py(k);
      pb::object value = to_py(v);
      if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw pb::error_already_set();
    }
    return d;
  }
};
template <class E>
struct Ret<E, std::enable_if_t<BoundEnum<E>>> {
  static pb::object make(E v) {
    return pb::reinterpret_steal<pb::object>(enum_new_instance(enum_type<E>(), static_cast<std::int64_t>(v)));
  }
};
namespace detail {
// While one is alive on this thread, a kit class's instance allocation that
// fails throws (MemoryError) instead of returning NULL: pybind11 uses the new
// object unchecked. Only around pybind11 code that calls no Python code, so
// that the exception never meets an interpreter frame.
class InstanceAllocThrows {
 public:
  InstanceAllocThrows();
  ~InstanceAllocThrows();
  InstanceAllocThrows(const InstanceAllocThrows&) = delete;
  InstanceAllocThrows& operator=(const InstanceAllocThrows&) = delete;

 private:
  bool was_;
};
}  // namespace detail

template <class T, class>
struct Ret {
  template <class U>
  static pb::object make(U&& v) {
    detail::InstanceAllocThrows alloc_guard;
    // Python always gets its own copy; only a temporary may be moved from.
    if constexpr (std::is_rvalue_reference_v<U&&> && !std::is_const_v<std::remove_reference_t<U>>)
      return pb::cast(std::forward<U>(v), pb::return_value_policy::move);
    else
      return pb::cast(v, pb::return_value_policy::copy);
  }
};

}  // namespace zv::kit

// Numbers through the buffer protocol: arrays in, buffers out.
#include "bindings/kit_buffer.hpp"

namespace zv::kit {

// ---------------------------------------------------------------------------
// Calling a typed C++ callable with bound Python arguments

template <class F>
struct fn_traits : fn_traits<decltype(&std::remove_cvref_t<F>::operator())> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> {
  using ret = R;
  using args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...)> {
  using ret = R;
  using args = std::tuple<A...>;
};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
  using ret = R;
  using args = std::tuple<A...>;
};

template <class A>
using arg_value_t = decltype(Arg<std::remove_cvref_t<A>>::load(nullptr, nullptr));

enum class Borrow : std::uint8_t { None, Shared, Exclusive };
struct Opts {
  Borrow borrow = Borrow::None;
  bool release_gil = false;
};

namespace detail {

template <class Tuple, std::size_t Skip, std::size_t... I>
auto load_args(PyObject* const* vals, const Signature& sig, std::index_sequence<I...>) {
  // Brace initialisation evaluates in order: the first bad argument is reported.
  return std::tuple<arg_value_t<std::tuple_element_t<I + Skip, Tuple>>...>{
      Arg<std::remove_cvref_t<std::tuple_element_t<I + Skip, Tuple>>>::load(vals[I], sig.names[I].c_str())...};
}

template <class R, class Body>
pb::object run(const Opts& opts, Body&& body, bool arrays = false) {
  if constexpr (std::is_void_v<R>) {
    (void)arrays;
    if (opts.release_gil) {
      pb::gil_scoped_release nogil;
      body();
    } else {
      body();
    }
    return pb::none();
  } else {
    if (opts.release_gil) {
      std::optional<R> r;
      {
        pb::gil_scoped_release nogil;
        r.emplace(body());
      }
      ArrayResultScope scope(arrays);
      return to_py(std::move(*r));
    }
    if constexpr (holds_arrays_v<R>) {
      decltype(auto) r = body();
      ArrayResultScope scope(arrays);
      return to_py(std::forward<decltype(r)>(r));
    } else {
      return to_py(body());
    }
  }
}

template <class Self>
BorrowFlag* borrow_flag_of(Self& self) {
  if constexpr (requires { self.borrow_flag(); })
    return &self.borrow_flag();
  else
    return nullptr;
}

// Takes the borrow, waiting without the interpreter lock while another
// thread holds a conflicting one (Ctrl-C ends the wait with
// KeyboardInterrupt); re-entry from this thread raises the borrow error at
// once, and a closed object its closing text (kit_nogil.cpp).
// Returns this thread's holdings, for the release.
BorrowFlag::Holdings& acquire_borrow(BorrowFlag& f, bool exclusive);

struct BorrowGuard {
  BorrowFlag* f = nullptr;
  Borrow kind = Borrow::None;
  BorrowFlag::Holdings* mine = nullptr;
  BorrowGuard(BorrowFlag* flag, Borrow k) : f(flag), kind(k) {
    if (!f || kind == Borrow::None) return;
    mine = &acquire_borrow(*f, kind == Borrow::Exclusive);
  }
  ~BorrowGuard() {
    if (!f || kind == Borrow::None) return;
    if (kind == Borrow::Shared)
      f->release_shared(*mine);
    else
      f->release_exclusive(*mine);
  }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
};

// Takes the object exclusively for good before it is released: waits for
// the other threads' calls, closes the flag (every call still waiting, or
// arriving, raises RuntimeError `message`) and waits until no call is
// waiting on it any more. False when another thread closed it first.
bool close_borrow(BorrowFlag& f, const char* message);

// Arguments of a pybind11 (*args, **kwargs) call, bound to the signature.
void bind_call(const Signature& sig, const pb::args& args, const pb::kwargs& kwargs, ArgValues& out);

}  // namespace detail

// Binds (*args, **kwargs) to `sig`, converts each argument for `fn` and calls
// it, returning the C++ result (constructors go through pybind11's init).
template <class F>
decltype(auto) call_bound(const Signature& sig, const F& fn, const pb::args& args, const pb::kwargs& kwargs) {
  using Args = typename fn_traits<F>::args;
  constexpr std::size_t N = std::tuple_size_v<Args>;
  ArgValues vals;
  detail::bind_call(sig, args, kwargs, vals);
  return std::apply(fn, detail::load_args<Args, 0>(vals.data(), sig, std::make_index_sequence<N>{}));
}

// Functions and methods are real CPython builtins (vectorcall, METH_FASTCALL),
// not pybind11 overload sets: methods are method descriptors, so "$self" in a
// text signature behaves exactly as for the interpreter's own types. Each
// takes one slot of a fixed pool of C entry points bound to its closure.
using RawCall = std::function<PyObject*(PyObject* self, PyObject* const* args, std::size_t nargs, PyObject* kwnames)>;

// A method definition that lives for the process; doc is "name(sig)\n--\n\ndoc".
PyMethodDef* make_method_def(const char* name, const std::string& doc, RawCall call);

// Wraps `fn` (parameters in signature order) for a module-level function.
template <class F>
RawCall make_free_call(std::shared_ptr<const Signature> sig, F fn, Opts opts) {
  using Tr = fn_traits<F>;
  using Args = typename Tr::args;
  constexpr std::size_t N = std::tuple_size_v<Args>;
  return [sig, fn = std::move(fn), opts](PyObject*, PyObject* const* args, std::size_t nargs,
                                         PyObject* kwnames) -> PyObject* {
    const bool arrays = detail::take_array_request();
    detail::BoundArgs<N> vals(*sig, args, nargs, kwnames);
    auto loaded = detail::load_args<Args, 0>(vals.values, *sig, std::make_index_sequence<N>{});
    return detail::run<typename Tr::ret>(
               opts, [&]() -> decltype(auto) { return std::apply(fn, std::move(loaded)); }, arrays)
        .release()
        .ptr();
  };
}

// The same for a method: the first C++ parameter is the object.
template <class Self, class F>
RawCall make_method_call(std::shared_ptr<const Signature> sig, F fn, Opts opts) {
  using Tr = fn_traits<F>;
  using Args = typename Tr::args;
  constexpr std::size_t N = std::tuple_size_v<Args>;
  static_assert(N >= 1, "a method takes the object first");
  return [sig, fn = std::move(fn), opts](PyObject* py_self, PyObject* const* args, std::size_t nargs,
                                         PyObject* kwnames) -> PyObject* {
    detail::BoundArgs<N - 1> vals(*sig, args, nargs, kwnames);
    Self& self = instance_value<Self>(py_self);
    // Bind, then take the object, then convert: a conflicting call fails on
    // the borrow before any argument value is looked at.
    detail::BorrowGuard guard(detail::borrow_flag_of(self), opts.borrow);
    auto loaded = detail::load_args<Args, 1>(vals.values, *sig, std::make_index_sequence<N - 1>{});
    return detail::run<typename Tr::ret>(opts, [&]() -> decltype(auto) {
             return std::apply(
                 [&](auto&&... xs) -> decltype(auto) { return fn(self, std::forward<decltype(xs)>(xs)...); },
                 std::move(loaded));
           })
        .release()
        .ptr();
  };
}

// Adds a method descriptor to a class.
void add_method(PyTypeObject* type, PyMethodDef* def);
// Puts `fast` in front of the method `name` a ClassBuilder bound on `type`
// (same name, docstring and signature): the interpreter calls `fast`, which
// answers the calls it can and hands every other one, unchanged, to the
// entry returned here, so that their results and errors stay the method's.
// For methods called at every event, where the general entry's argument
// binding is most of the call. Before any subclass of `type` exists.
PyCFunctionFastWithKeywords front_method(PyTypeObject* type, const char* name, PyCFunctionFastWithKeywords fast);
// Gives a Python subclass of a module class a descriptor of its own for each
// method of its base it does not define (special methods aside). The
// interpreter calls a method descriptor directly only on instances of the
// exact class the descriptor belongs to; an inherited one takes its general
// call path on every call. `_zorvane._own_methods`.
void own_methods(PyObject* cls);

// "name(sig)\n--\n\ndoc": Python's embedded-signature docstring layout.
std::string doc_with_signature(std::string_view name, std::string_view text_sig, std::string_view doc);

// ---------------------------------------------------------------------------
// Attributes as getset descriptors

struct Attribute {
  std::string name;
  std::function<PyObject*(PyObject* self)> get;               // new reference or null with error set
  std::function<int(PyObject* self, PyObject* value)> set;    // empty: read-only
};
// Adds the attribute to `type`'s dictionary. Deleting raises "can't delete attribute".
void add_attribute(PyTypeObject* type, std::unique_ptr<Attribute> attr, const char* doc);
// Converts a C++ exception in flight into a Python error (inside C callbacks).
void set_python_error_from_current_exception();

// A read-only attribute straight from a member, read by a getter made for the member's type: the
// interpreter calls it with no closure call in between (records' attributes are read at every
// fill). It refuses assignment and deletion as an Attribute without a setter does.
struct DirectAttribute {
  std::string name;
};
template <class T, class M>
struct MemberAttribute : DirectAttribute {
  M T::*member;
};
template <class T, class M>
PyObject* member_get(PyObject* self, void* closure) {
  try {
    const T& t = instance_value<T>(self);
    return to_py(t.*(static_cast<const MemberAttribute<T, M>*>(closure)->member)).release().ptr();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}
// Adds such an attribute (its closure kept for the process) to `type`'s dictionary.
void add_direct_attribute(PyTypeObject* type, std::unique_ptr<DirectAttribute> attr, getter get, const char* doc);

// ---------------------------------------------------------------------------
// Records in Python's ecosystem: copies, pickling, field dicts and early
// release (kit_pickle.cpp)
//
// The kit remembers, per class, the fields registered straight from members
// (`readonly(name, &T::m)`, `readwrite(name, &T::m)`). A class whose every
// member is such a field (an aggregate, counted with Boost.PFR) is a record:
// it copies through its C++ copy and pickles as
// `(_zorvane._restore, ("Name", {field: value, ...}))`, rebuilt through its
// constructor where it has one (so its checks apply) and the conversions
// arguments use. `_restore` names the class by its name alone, so pickles
// stay readable whatever module the class shows. Enumerations pickle by value. A
// class with state of its own pickles only through a pair of methods named in
// kit_pickle.cpp's table (snapshot/restore), or refuses copy and pickle with
// TypeError "X cannot be pickled: ...".
//
// Records are values: `==` compares the class and every field (a float field
// holding NaN equals NaN, so a copy equals its original), `hash` is given
// where no attribute can be assigned and no method takes the object as
// non-const (None otherwise, as for Python's dataclasses), and a record whose
// binding gives no repr shows `Name(field=value, ...)`, credentials masked.

struct FieldInfo {
  std::string name;
  std::function<PyObject*(const void*)> get;            // new reference
  std::function<void(void*, PyObject*)> set;            // converts like an argument
  std::function<const void*(const void*)> address;      // the member inside an object
};

struct ClassRecord {
  std::string name;
  PyTypeObject* type = nullptr;
  std::vector<FieldInfo> fields;
  std::size_t member_count = 0;                       // an aggregate's members; 0: not an aggregate
  std::function<void*(PyObject*)> value;              // the C++ object of an instance
  std::function<pb::object(const void*)> copy;        // a new instance holding a copy; empty: none
  std::function<pb::object()> make_default;           // a new default-valued instance; empty: none
  bool has_init = false;
  // An attribute can be assigned or a method takes the object as non-const:
  // instances can change after they are made, so they are not hashable.
  bool changeable = false;
};

// Field conversions for restoring: Arg<> where the kit has one; dicts here,
// so that restoring never instantiates an Arg<> for a dict that a binding
// header may define differently.
template <class M, class = void>
struct FieldArg {
  static M load(PyObject* h, const char* a) { return Arg<M>::load(h, a); }
};
template <class T>
struct FieldArg<std::optional<T>> {
  static std::optional<T> load(PyObject* h, const char* a) {
    if (h == Py_None) return std::nullopt;
    return std::optional<T>(FieldArg<T>::load(h, a));
  }
};
template <class T>
struct FieldArg<std::vector<T>> {
  static std::vector<T> load(PyObject* h, const char* a) { return load_sequence<T, FieldArg>(h, a); }
};
template <class A, class B>
struct FieldArg<std::pair<A, B>> {
  static std::pair<A, B> load(PyObject* h, const char* a) {
    if (!PyTuple_Check(h)) throw_type_error(a, std::string("'") + Py_TYPE(h)->tp_name + "' object is not a pair");
    if (PyTuple_GET_SIZE(h) != 2) throw_type_error(a, "expected a pair of 2 items");
    return {FieldArg<A>::load(PyTuple_GET_ITEM(h, 0), a), FieldArg<B>::load(PyTuple_GET_ITEM(h, 1), a)};
  }
};
template <class... Ts>
struct FieldArg<std::tuple<Ts...>> {
  static std::tuple<Ts...> load(PyObject* h, const char* a) {
    if (!PyTuple_Check(h)) throw_type_error(a, std::string("'") + Py_TYPE(h)->tp_name + "' object is not a tuple");
    if (PyTuple_GET_SIZE(h) != static_cast<Py_ssize_t>(sizeof...(Ts)))
      throw_type_error(a, "expected a tuple of " + std::to_string(sizeof...(Ts)) + " items");
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return std::tuple<Ts...>{FieldArg<Ts>::load(PyTuple_GET_ITEM(h, static_cast<Py_ssize_t>(I)), a)...};
    }(std::index_sequence_for<Ts...>{});
  }
};
// The (key, value) pairs of a dict, as a list that keeps every item alive.
pb::object field_dict_items(PyObject* h, const char* arg);
template <class Map>
Map load_field_map(PyObject* h, const char* a) {
  pb::object items = field_dict_items(h, a);
  Map out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject* kv = PyList_GET_ITEM(items.ptr(), i);
    out.insert_or_assign(FieldArg<typename Map::key_type>::load(PyTuple_GET_ITEM(kv, 0), a),
                         FieldArg<typename Map::mapped_type>::load(PyTuple_GET_ITEM(kv, 1), a));
  }
  return out;
}
template <class K, class V, class C, class A>
struct FieldArg<std::map<K, V, C, A>> {
  static std::map<K, V, C, A> load(PyObject* h, const char* a) { return load_field_map<std::map<K, V, C, A>>(h, a); }
};
template <class K, class V, class H, class E, class A>
struct FieldArg<std::unordered_map<K, V, H, E, A>> {
  static std::unordered_map<K, V, H, E, A> load(PyObject* h, const char* a) {
    return load_field_map<std::unordered_map<K, V, H, E, A>>(h, a);
  }
};

// How many members an aggregate has (0 for any other class).
template <class T>
constexpr std::size_t aggregate_member_count() {
  if constexpr (std::is_aggregate_v<T> && !std::is_polymorphic_v<T> && std::is_copy_constructible_v<T> &&
                pb::detail::is_copy_constructible<T>::value)
    return boost::pfr::tuple_size_v<T>;
  else
    return 0;
}

// Called once a class is built: keeps its record and gives the class
// __reduce__, __copy__ and __deepcopy__.
void finish_record(std::unique_ptr<ClassRecord> rec);

// A field from a member: read as a result, set as an argument.
template <class T, class M>
FieldInfo field_of(std::string name, M T::*member) {
  std::string nm = name;
  return FieldInfo{
      std::move(name),
      [member](const void* p) -> PyObject* { return to_py(static_cast<const T*>(p)->*member).release().ptr(); },
      [member, nm](void* p, PyObject* v) { static_cast<T*>(p)->*member = FieldArg<M>::load(v, nm.c_str()); },
      [member](const void* p) -> const void* { return &(static_cast<const T*>(p)->*member); }};
}
// A member that belongs to a class's state although its binding shows it
// through methods rather than as an attribute (an order book's levels): named
// so that the class still copies and pickles as a record. After the class
// is registered.
void add_state_field(std::string_view cls, FieldInfo field);
// The state fields of that kind, named in core/private_records.cpp.
void register_state_fields();

// Destroys the C++ object an instance holds now (its destructor runs at
// once) and marks the instance released: from then on every use of it raises
// RuntimeError `message`. The caller holds the interpreter lock and has made
// sure no call is using the object.
void release_instance(PyObject* o, const char* message);
// The same up to the destructor: the instance is marked released and its
// holder, still constructed, is left to the caller to empty and deallocate.
pb::detail::value_and_holder detach_instance(PyObject* o, const char* message);
bool is_released(PyObject* o);
// How many instances of any class were released so far: a loop that lets Python run between uses
// of an object looks again at the object only when this moved.
std::uint64_t releases();
// Makes instances of `type` forget their released mark when they die.
void track_released(PyTypeObject* type);

// The module's private helpers that belong to the kit: `_restore` (what
// pickles call), `_fields` (a record's fields as a dict), `_signatures` (the
// typed surface) and the exception classes (`_RiskError`, ...).
void register_kit_helpers(pb::module_& m);
// The member of an enumeration class with that integer (borrowed), or null.
PyObject* enum_member_of(PyTypeObject* type, std::int64_t value);
// The enumeration class of that name, or null.
PyTypeObject* enum_type_named(std::string_view name);
// `_zorvane._restore` (borrowed; set once the module registers it).
PyObject* restore_function();

// ---------------------------------------------------------------------------
// Classes

// Gives `cls` an inspect.Signature with the real default objects of `sig`
// as `__signature__` when the signature's text cannot show one of them
// (written "..."); true when it did.
bool set_object_signature(pb::handle cls, const Signature& sig);

template <class T>
class ClassBuilder {
 public:
  using Holder = std::unique_ptr<T>;
  ClassBuilder(pb::class_<T>& cls, std::string name) : cls_(cls), name_(std::move(name)) {
    rec_->name = name_;
    rec_->type = type();
    rec_->value = [](PyObject* o) -> void* { return &instance_value<T>(o); };
    if constexpr (std::is_copy_constructible_v<T> && pb::detail::is_copy_constructible<T>::value) {
      // From a temporary: pybind11 hands back the existing instance for the
      // address of an object it already wraps.
      rec_->copy = [](const void* p) { return to_py(T(*static_cast<const T*>(p))); };
      if constexpr (std::is_default_constructible_v<T>) rec_->make_default = [] { return to_py(T{}); };
    }
    rec_->member_count = aggregate_member_count<T>();
  }

  pb::class_<T>& py() { return cls_; }
  const std::string& name() const { return name_; }

  // Constructor; its parameters come from the catalogue's text signature.
  template <class F>
  void init(F fn, const std::map<std::string, pb::object>& defaults = {}) {
    const CatalogueEntry* e = catalogue_find(name_);
    std::string_view sig_text = e && e->signature ? e->signature : "()";
    auto sig = std::make_shared<const Signature>(Signature::parse(name_ + ".__new__", sig_text, defaults));
    // A plain "self" (not "$self"): inspect binds __init__ to the class and
    // drops the first parameter itself. A text signature can only show
    // literal defaults: where one is an object (an enumeration member), the
    // class carries the signature with its real defaults instead.
    std::string init_sig = "(self" + std::string(sig_text.size() > 2 ? ", " : "") + std::string(sig_text.substr(1));
    if (set_object_signature(cls_, *sig)) init_sig = "(self, /, *args, **kwargs)";
    record_typed_entry({TypedEntry::Kind::Init, name_, "__init__", std::string(sig_text), false,
                        callable_types<typename fn_traits<F>::args, void, 0>()});
    cls_.def(pb::init([sig, fn = std::move(fn)](pb::args args, pb::kwargs kwargs) {
               using R = std::remove_cvref_t<typename fn_traits<F>::ret>;
               if constexpr (std::is_same_v<R, Holder>)
                 return call_bound(*sig, fn, args, kwargs);  // for classes that cannot move
               else
                 return Holder(new T(call_bound(*sig, fn, args, kwargs)));
             }),
             doc_with_signature("__init__", init_sig, e && e->doc ? e->doc : "").c_str());
    has_init_ = true;
    rec_->has_init = true;
  }

  template <class F>
  void method(const char* name, const char* text_sig, const char* doc, F fn, Opts opts = {},
              const std::map<std::string, pb::object>& defaults = {}) {
    // Every __repr__ means the same, so its docstring is written once here.
    if (!*doc && std::string_view(name) == "__repr__")
      doc = "Return repr(self): the class name and the object's main values, on one line.";
    auto sig = std::make_shared<const Signature>(Signature::parse(name_ + "." + name, text_sig, defaults));
    record_typed_entry({TypedEntry::Kind::Method, name_, name, text_sig, false,
                        callable_types<typename fn_traits<F>::args, typename fn_traits<F>::ret, 1>()});
    using SelfArg = std::tuple_element_t<0, typename fn_traits<F>::args>;
    if constexpr (!std::is_const_v<std::remove_reference_t<SelfArg>>) rec_->changeable = true;
    add_method(type(), make_method_def(name, doc_with_signature(name, text_sig, doc),
                                       make_method_call<T>(sig, std::move(fn), opts)));
  }

  // Read-only attribute: getter(const T&) -> value.
  template <class G>
    requires std::invocable<G, const T&>
  void readonly(const char* name, G getter, const char* doc = nullptr) {
    using V = std::invoke_result_t<G, const T&>;
    record_typed_entry({TypedEntry::Kind::Attribute, name_, name, "", false,
                        [] { return std::vector<std::string>{py_type<V>(false)}; }});
    auto a = std::make_unique<Attribute>();
    a->name = name;
    a->get = [getter](PyObject* self) -> PyObject* {
      return to_py(getter(static_cast<const T&>(instance_value<T>(self)))).release().ptr();
    };
    add_attribute(type(), std::move(a), doc);
  }

  // Read-only attribute straight from a field.
  template <class M>
  void readonly(const char* name, M T::*member, const char* doc = nullptr) {
    record_typed_entry({TypedEntry::Kind::Attribute, name_, name, "", false,
                        [] { return std::vector<std::string>{py_type<const M&>(false)}; }});
    auto a = std::make_unique<MemberAttribute<T, M>>();
    a->name = name;
    a->member = member;
    add_direct_attribute(type(), std::move(a), &member_get<T, M>, doc);
    note_field(name, member);
  }

  // Read-write attribute straight from a field; assignment converts like an argument.
  template <class M>
  void readwrite(const char* name, M T::*member, const char* doc = nullptr) {
    readwrite(
        name, [member](const T& t) -> const M& { return t.*member; },
        [member](T& t, const M& v) { t.*member = v; }, doc);
    note_field(name, member);
  }

  // Read-write attribute straight from a field whose assignments go through
  // setter(T&, value), which may refuse the value; it pickles as a field.
  template <class M, class S>
    requires std::invocable<S, T&, const M&>
  void readwrite(const char* name, M T::*member, S setter, const char* doc = nullptr) {
    readwrite(name, [member](const T& t) -> const M& { return t.*member; }, std::move(setter), doc);
    note_field(name, member);
  }

  // Read-write attribute: setter(T&, value) takes the converted value.
  template <class G, class S>
    requires std::invocable<G, const T&>
  void readwrite(const char* name, G getter, S setter, const char* doc = nullptr) {
    using V = std::remove_cvref_t<std::tuple_element_t<1, typename fn_traits<S>::args>>;
    record_typed_entry({TypedEntry::Kind::Attribute, name_, name, "", true,
                        [] { return std::vector<std::string>{py_type<V>(false)}; }});
    auto a = std::make_unique<Attribute>();
    a->name = name;
    a->get = [getter](PyObject* self) -> PyObject* {
      return to_py(getter(static_cast<const T&>(instance_value<T>(self)))).release().ptr();
    };
    std::string nm = name;
    rec_->changeable = true;
    a->set = [setter, nm](PyObject* self, PyObject* value) -> int {
      auto v = Arg<V>::load(value, nm.c_str());
      setter(instance_value<T>(self), v);
      return 0;
    };
    add_attribute(type(), std::move(a), doc);
  }

  // Python-level special methods taking only the object (__repr__, ...),
  // bound like every other method.
  template <class F>
  void special(const char* name, F fn) {
    method(name, "($self)", "", std::move(fn));
  }

  // A private method that ends the object's life at once, for classes whose
  // destructor does work a program wants done at a known time: it runs the
  // destructor without the interpreter lock, so it must touch no Python
  // object (taking the object exclusively first, so it waits for calls in
  // progress on other threads; from inside a call of its own thread it
  // raises the borrow error) and from then on every use raises RuntimeError
  // `released_message`. Calling it again does nothing.
  void releaser(const char* name, const char* doc, const char* released_message) {
    record_typed_entry({TypedEntry::Kind::Method, name_, name, "($self)", false,
                        [] { return std::vector<std::string>{"None"}; }});
    auto sig = std::make_shared<const Signature>(Signature::parse(name_ + "." + name, "($self)"));
    track_released(type());
    add_method(type(), make_method_def(name, doc_with_signature(name, "($self)", doc),
                                       [sig, released_message](PyObject* self, PyObject* const* args, std::size_t nargs,
                                                               PyObject* kwnames) -> PyObject* {
                                         ArgValues vals;
                                         sig->bind(args, nargs, kwnames, false, vals);
                                         if (is_released(self)) Py_RETURN_NONE;
                                         T& obj = instance_value<T>(self);
                                         if (BorrowFlag* f = detail::borrow_flag_of(obj)) {
                                           if (!detail::close_borrow(*f, released_message)) Py_RETURN_NONE;
                                         }
                                         pb::detail::value_and_holder vh = detach_instance(self, released_message);
                                         Holder owned = std::move(vh.template holder<Holder>());
                                         vh.type->dealloc(vh);  // an empty holder: no destructor runs here
                                         {
                                           // The destructor may wait on the network (a venue's
                                           // cancel-all) or on threads: other Python threads run
                                           // meanwhile. It touches no Python object.
                                           pb::gil_scoped_release nogil;
                                           owned.reset();
                                         }
                                         Py_RETURN_NONE;
                                       }));
  }

  PyTypeObject* type() { return reinterpret_cast<PyTypeObject*>(cls_.ptr()); }
  bool has_init() const { return has_init_; }
  std::unique_ptr<ClassRecord> take_record() { return std::move(rec_); }

 private:
  template <class M>
  void note_field(const char* name, M T::*member) {
    rec_->fields.push_back(field_of<T>(name, member));
  }

  pb::class_<T>& cls_;
  std::string name_;
  bool has_init_ = false;
  std::unique_ptr<ClassRecord> rec_ = std::make_unique<ClassRecord>();
};

// Called on a class whose builder defined no constructor.
void forbid_construction(PyTypeObject* type);
// The scope pybind11 creates classes in, so that they read "_zorvane.Name".
pb::object class_staging_scope();

// ---------------------------------------------------------------------------
// Registration into the module

class Registry {
 public:
  explicit Registry(pb::module_ module) : m_(std::move(module)) {}
  pb::module_& module() { return m_; }

  // Appends `name` to __all__ (created on first use) and binds it.
  void bind(const char* name, pb::handle obj);

  template <class E>
  void add_enum() {
    PyTypeObject* t = enum_type<E>();
    bind(std::string(EnumBinding<E>::class_name).c_str(), reinterpret_cast<PyObject*>(t));
  }

  // Builds the class on first use in the process (later imports reuse it).
  template <class T, class Build>
  void add_class(const char* name, Build build) {
    pb::handle type = cached_class(name);
    if (!type) {
      const char* doc = class_doc(name);
      pb::class_<T> cls(class_staging_scope(), name, doc);
      ClassBuilder<T> b(cls, name);
      build(b);
      if (!b.has_init()) forbid_construction(b.type());
      finish_class(cls);
      finish_record(b.take_record());
      type = cls;
      cache_class(name, cls);
    }
    bind(name, type);
  }

  template <class F>
  void add_function(const char* name, const char* text_sig, const char* doc, F fn,
                    const std::map<std::string, pb::object>& defaults = {}) {
    auto sig = std::make_shared<const Signature>(Signature::parse(name, text_sig, defaults));
    record_typed_entry({TypedEntry::Kind::Function, "", name, text_sig, false,
                        callable_types<typename fn_traits<F>::args, typename fn_traits<F>::ret, 0>()});
    PyMethodDef* def = make_method_def(name, doc_with_signature(name, text_sig, doc),
                                       make_free_call(sig, std::move(fn), Opts{}));
    bind(name, make_function(def));
    if constexpr (holds_arrays_v<typename fn_traits<F>::ret>) note_array_function(m_, name);
  }

 private:
  pb::module_ m_;
  static pb::handle cached_class(const char* name);
  static void cache_class(const char* name, pb::handle type);
  static void finish_class(pb::handle type);
  pb::object make_function(PyMethodDef* def);
};

}  // namespace zv::kit
