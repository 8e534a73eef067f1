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

#include "hive/types.hpp"
#include "bindings/kit.hpp"

namespace zv::kit {

// The hive enumerations are the kit's enumerations with their own integers,
// a `value` attribute of their kind, and errors that name types without their
// module.
template <hive::HiveEnum E>
struct EnumBinding<E> {
  static constexpr std::string_view class_name = hive::HiveEnumTraits<E>::class_name;
  static EnumSpec spec() {
    using Tr = hive::HiveEnumTraits<E>;
    EnumSpec s{Tr::class_name, {}, {}, {}};
    for (const auto& m : Tr::members) {
      s.values.push_back(static_cast<std::int64_t>(m.value));
      s.names.push_back(m.name);
      if (Tr::value_kind == hive::EnumValueKind::Text) s.str_texts.push_back(m.text);
    }
    switch (Tr::value_kind) {
      case hive::EnumValueKind::Text: s.value_attr = EnumValueAttr::Text; break;
      case hive::EnumValueKind::Integer: s.value_attr = EnumValueAttr::Integer; break;
      case hive::EnumValueKind::None: s.value_attr = EnumValueAttr::None; break;
    }
    s.defer_wide_compare = true;
    s.short_type_names = true;
    return s;
  }
};

// The class attribute object of a member (borrowed from the class), for
// "..." defaults of signatures.
template <hive::HiveEnum E>
pb::object hive_enum_member(E e) {
  return pb::reinterpret_borrow<pb::object>(reinterpret_cast<PyObject*>(enum_type<E>()))
      .attr(pb::str(std::string(hive::member_name(e))));
}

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
