// Pairs given from Python as 2-tuples of numbers (lists are refused).
#pragma once

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "python/kit.hpp"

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

}  // namespace zv::bind::stats
