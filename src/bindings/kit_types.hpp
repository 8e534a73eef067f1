// Binding kit, part of kit.hpp (included from there, not on its own): the
// Python type of every parameter, result and attribute, read off the C++
// types the kit converts, so that the module can describe its own surface
// (`_zorvane._signatures()`, from which the type stub is generated).
//
// A type's text is built when asked rather than at registration: a kit
// class's Python name is only known once the class exists, and a function
// may be registered before the classes it returns.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zv::kit {

// The Python name of the kit class bound to `t`, or "" when there is none.
std::string py_class_name(const std::type_info& t);
// The text that stands for a C++ type the kit cannot name: "?<C++ name>".
std::string py_unknown_type(const std::type_info& t);

// PyType<T>::text(param): `param` says whether T is taken (a parameter: any
// sequence, where the kit accepts one) or given (a result: a list).
template <class T, class = void>
struct PyType {
  static std::string text(bool) {
    if constexpr (std::is_class_v<T>) {
      std::string n = py_class_name(typeid(T));
      if (!n.empty()) return n;
    }
    return py_unknown_type(typeid(T));
  }
};

template <class T>
std::string py_type(bool param) {
  return PyType<std::remove_cvref_t<T>>::text(param);
}

template <>
struct PyType<void> {
  static std::string text(bool) { return "None"; }
};
template <>
struct PyType<double> {
  static std::string text(bool) { return "float"; }
};
template <>
struct PyType<float> {
  static std::string text(bool) { return "float"; }
};
template <>
struct PyType<bool> {
  static std::string text(bool) { return "bool"; }
};
template <class I>
struct PyType<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static std::string text(bool) { return "int"; }
};
template <>
struct PyType<std::string> {
  static std::string text(bool) { return "str"; }
};
// A refusable result reads as the result itself (the refusal is raised).
template <class T>
struct PyType<Refusable<T>> {
  static std::string text(bool param) { return PyType<T>::text(param); }
};
template <>
struct PyType<std::string_view> {
  static std::string text(bool) { return "str"; }
};
template <>
struct PyType<const char*> {
  static std::string text(bool) { return "str"; }
};
template <>
struct PyType<pybind11::object> {
  static std::string text(bool) { return "Any"; }
};
template <>
struct PyType<pybind11::dict> {
  static std::string text(bool) { return "dict[Any, Any]"; }
};
template <>
struct PyType<pybind11::list> {
  static std::string text(bool) { return "list[Any]"; }
};
template <>
struct PyType<pybind11::tuple> {
  static std::string text(bool) { return "tuple[Any, ...]"; }
};
template <>
struct PyType<pybind11::str> {
  static std::string text(bool) { return "str"; }
};
template <>
struct PyType<pybind11::float_> {
  static std::string text(bool) { return "float"; }
};
template <>
struct PyType<pybind11::int_> {
  static std::string text(bool) { return "int"; }
};
template <>
struct PyType<pybind11::bool_> {
  static std::string text(bool) { return "bool"; }
};
template <>
struct PyType<pybind11::none> {
  static std::string text(bool) { return "None"; }
};
template <class T>
struct PyType<std::reference_wrapper<T>> {
  static std::string text(bool p) { return py_type<T>(p); }
};
template <class T>
struct PyType<std::unique_ptr<T>> {
  static std::string text(bool p) { return py_type<T>(p); }
};
template <class T>
struct PyType<std::optional<T>> {
  static std::string text(bool p) { return py_type<T>(p) + " | None"; }
};
template <class T>
struct PyType<std::vector<T>> {
  static std::string text(bool p) { return (p ? "Sequence[" : "list[") + py_type<T>(p) + "]"; }
};
template <class A, class B>
struct PyType<std::pair<A, B>> {
  static std::string text(bool p) { return "tuple[" + py_type<A>(p) + ", " + py_type<B>(p) + "]"; }
};
template <class... Ts>
struct PyType<std::tuple<Ts...>> {
  static std::string text(bool p) {
    std::string s = "tuple[";
    bool first = true;
    ((s += (first ? "" : ", ") + py_type<Ts>(p), first = false), ...);
    return s + "]";
  }
};
template <class K, class V, class C, class A>
struct PyType<std::map<K, V, C, A>> {
  static std::string text(bool p) { return "dict[" + py_type<K>(p) + ", " + py_type<V>(p) + "]"; }
};
template <class K, class V, class H, class E, class A>
struct PyType<std::unordered_map<K, V, H, E, A>> {
  static std::string text(bool p) { return "dict[" + py_type<K>(p) + ", " + py_type<V>(p) + "]"; }
};

// Enumerations are their class.
template <class E>
struct PyType<E, std::enable_if_t<BoundEnum<E>>> {
  static std::string text(bool) { return std::string(EnumBinding<E>::class_name); }
};

// What the kit records of each function, method, constructor and attribute.
struct TypedEntry {
  enum class Kind : std::uint8_t { Function, Method, Init, Attribute };
  Kind kind;
  std::string owner;     // class name; "" for a module-level function
  std::string name;
  std::string text_sig;  // "(a, b=1)"; "" for an attribute
  bool writable = false;  // attributes only
  // Parameter types (the object excluded) and, last, the result's.
  std::function<std::vector<std::string>()> types;
};
void record_typed_entry(TypedEntry entry);
const std::vector<TypedEntry>& typed_entries();

// The types of a callable whose first `skip` parameters are not Python's
// (the object of a method).
template <class Args, class Ret, std::size_t Skip>
std::function<std::vector<std::string>()> callable_types() {
  return [] {
    std::vector<std::string> out;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (out.push_back(py_type<std::tuple_element_t<I + Skip, Args>>(true)), ...);
    }(std::make_index_sequence<std::tuple_size_v<Args> - Skip>{});
    out.push_back(py_type<Ret>(false));
    return out;
  };
}

}  // namespace zv::kit
