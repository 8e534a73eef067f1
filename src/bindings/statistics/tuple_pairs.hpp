// Pairs given from Python as 2-tuples of numbers (lists are refused), or as
// an (n, 2) array.
#pragma once

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "bindings/kit.hpp"

namespace zv::bind::stats {

inline std::vector<std::pair<double, double>> load_tuple_pairs(const std::vector<kit::pb::object>& items,
                                                               const char* arg) {
  std::vector<std::pair<double, double>> out;
  out.reserve(items.size());
  for (const auto& it : items) {
    PyObject* h = it.ptr();
    if (!PyTuple_Check(h)) kit::throw_type_error(arg, std::string("'") + Py_TYPE(h)->tp_name + "' object is not a tuple");
    if (PyTuple_GET_SIZE(h) != 2) kit::throw_type_error(arg, "expected a tuple of 2 items");
    out.emplace_back(kit::Arg<double>::load(PyTuple_GET_ITEM(h, 0), arg),
                     kit::Arg<double>::load(PyTuple_GET_ITEM(h, 1), arg));
  }
  return out;
}

// Pairs as 2-tuples, or as an (n, 2) array of numbers.
struct TuplePairs {
  std::vector<std::pair<double, double>> items;
};

}  // namespace zv::bind::stats

namespace zv::kit {

template <>
struct Arg<zv::bind::stats::TuplePairs> {
  static zv::bind::stats::TuplePairs load(PyObject* h, const char* a) {
    pb::object seq = pb::reinterpret_borrow<pb::object>(h);
    if (!PyList_CheckExact(h) && !PyTuple_CheckExact(h)) {
      NumericInput in;
      if (numeric_input(h, a, in, seq)) return {Arg<std::vector<std::pair<double, double>>>::load_pairs(in, a)};
    }
    return {zv::bind::stats::load_tuple_pairs(Arg<std::vector<pb::object>>::load(seq.ptr(), a), a)};
  }
};

// Typed as the sequence of objects these parameters took before arrays.
template <>
struct PyType<zv::bind::stats::TuplePairs> {
  static std::string text(bool p) { return py_type<std::vector<pb::object>>(p); }
};

}  // namespace zv::kit
