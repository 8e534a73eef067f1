// Python conversions for the hive's types: the eight hive enumerations (their
// own Python classes, with a `value` attribute and integers that need not run
// 0..n-1) and dictionaries keyed by text. Every binding file that converts a
// hive enumeration or a dict argument includes this header before any use, so
// all of them see the same conversions.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hive/types.hpp"
#include "python/kit.hpp"

namespace zv::kit {

// One hive enumeration as the Python layer sees it.
struct HiveEnumSpec {
  std::string_view class_name;
  hive::EnumValueKind value_kind;
  std::vector<std::int64_t> values;  // declaration order
  std::vector<std::string_view> names;
  std::vector<std::string_view> texts;
};

PyTypeObject* make_hive_enum_type(const HiveEnumSpec& spec);
PyObject* hive_enum_new_instance(PyTypeObject* type, std::int64_t value);  // new reference
bool hive_enum_value(PyObject* obj, PyTypeObject* type, std::int64_t& value);

template <hive::HiveEnum E>
PyTypeObject*& hive_enum_type_slot() {
  static PyTypeObject* type = nullptr;
  return type;
}

// The enumeration's Python class, made on first use and kept for the process.
template <hive::HiveEnum E>
PyTypeObject* hive_enum_type() {
  PyTypeObject*& t = hive_enum_type_slot<E>();
  if (!t) {
    using Tr = hive::HiveEnumTraits<E>;
    HiveEnumSpec spec{Tr::class_name, Tr::value_kind, {}, {}, {}};
    for (const auto& m : Tr::members) {
      spec.values.push_back(static_cast<std::int64_t>(m.value));
      spec.names.push_back(m.name);
      spec.texts.push_back(m.text);
    }
    t = make_hive_enum_type(spec);
  }
  return t;
}

// The class attribute object of a member (borrowed from the class), for
// "..." defaults of signatures.
template <hive::HiveEnum E>
pb::object hive_enum_member(E e) {
  return pb::reinterpret_borrow<pb::object>(reinterpret_cast<PyObject*>(hive_enum_type<E>()))
      .attr(pb::str(std::string(hive::member_name(e))));
}

// A type's name without its module ("AgentLifecycle", not "builtins.AgentLifecycle").
std::string short_type_name(PyObject* h);

template <class E>
struct Arg<E, std::enable_if_t<hive::HiveEnum<E>>> {
  static E load(PyObject* h, const char* a) {
    std::int64_t v;
    if (!hive_enum_value(h, hive_enum_type<E>(), v))
      throw_type_error(a, "'" + short_type_name(h) + "' object cannot be converted to '" +
                              std::string(hive::HiveEnumTraits<E>::class_name) + "'");
    return static_cast<E>(v);
  }
};

template <class E>
struct Ret<E, std::enable_if_t<hive::HiveEnum<E>>> {
  static pb::object make(E v) {
    return pb::reinterpret_steal<pb::object>(hive_enum_new_instance(hive_enum_type<E>(), static_cast<std::int64_t>(v)));
  }
};

// A dict snapshot as a list of (key, value) pairs: converting a value may run
// Python code that changes the dict, and the snapshot keeps every item alive.
pb::object dict_items_snapshot(PyObject* h, const char* arg);

// dict[str, V]: only a dict is taken; every key must be a str and every value
// convert as V.
template <class V>
struct Arg<std::map<std::string, V>> {
  static std::map<std::string, V> load(PyObject* h, const char* a) {
    pb::object items = dict_items_snapshot(h, a);
    std::map<std::string, V> out;
    const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* kv = PyList_GET_ITEM(items.ptr(), i);
      std::string key = Arg<std::string>::load(PyTuple_GET_ITEM(kv, 0), a);
      V value = Arg<V>::load(PyTuple_GET_ITEM(kv, 1), a);
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
  }
};

}  // namespace zv::kit

namespace zv::bind::hive {

// Record classes of the hive, one adder per class; the hive registration step
// calls them in registration order.
void add_hive_enums(kit::Registry& reg);  // the eight enumerations, in order
void add_ChannelConfig(kit::Registry& reg);
void add_MarketPheromones(kit::Registry& reg);
void add_HiveConfig(kit::Registry& reg);
void add_StrategyGenome(kit::Registry& reg);
void add_HiveAgent(kit::Registry& reg);
void add_CriticalityReport(kit::Registry& reg);
void add_HiveDecision(kit::Registry& reg);
void add_ConsensusView(kit::Registry& reg);
void add_InternalMarket(kit::Registry& reg);
void add_ImprintAction(kit::Registry& reg);
void add_Incident(kit::Registry& reg);
void add_SwarmStatus(kit::Registry& reg);
void add_ExecutionSlice(kit::Registry& reg);
void add_ExecutionPlan(kit::Registry& reg);
void add_CausalEdge(kit::Registry& reg);
void add_CausalGraph(kit::Registry& reg);

}  // namespace zv::bind::hive
