// Module start: the one exported entry point and the ordered registration of
// every class and function. registration.def fixes the order of `__all__`;
// areas.hpp says which areas' steps this build runs.
#include <atomic>

#include "core/log.hpp"
#include "net/trust.hpp"
#include "bindings/areas.hpp"
#include "bindings/feeds/private.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {
namespace {

#define ZV_CALL(step) &step,
#define ZV_STEP(area, step, names) ZV_AREA_##area(step)
constexpr Step kSteps[] = {
#include "bindings/registration.def"
};
#undef ZV_STEP
#undef ZV_CALL

// certifi's bundle, when installed, is the last place TLS looks for trusted
// CAs (after the environment and the distribution's files: net/trust.hpp).
void register_certifi_fallback() {
  try {
    zv::net::set_fallback_ca_file(kit::pb::module_::import("certifi").attr("where")().cast<std::string>());
  } catch (const kit::pb::error_already_set&) {
    // Not installed (or broken): no fallback; the error is dropped with the exception.
  } catch (const kit::pb::cast_error&) {
  }
}

void module_init(kit::pb::module_ m) {
  zv::log::init();
  register_certifi_fallback();
  kit::install_exception_translator();
  // Docstrings are written by hand with their text signatures.
  kit::pb::options options;
  options.disable_function_signatures();

  kit::Registry reg(std::move(m));
  for (Step step : kSteps) step(reg);
  register_private_helpers(reg);
  register_feed_private_helpers(reg);
  register_journal_replay(reg);
  kit::register_kit_helpers(reg.module());
}

std::atomic<std::int64_t> g_interpreter{-1};
PyObject* g_module = nullptr;

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    "_zorvane",
    "Zorvane \u2014 Prediction Market Trading SDK",
    0,  // no per-module state
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  std::int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1 && PyErr_Occurred()) return nullptr;
  std::int64_t expected = -1;
  if (!g_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "_zorvane does not support sub-interpreters: it can only be imported in one interpreter "
                    "per process");
    return nullptr;
  }
  if (g_module) return Py_NewRef(g_module);

  pybind11::detail::ensure_internals();
  PyObject* raw = PyModule_Create(&g_def);
  if (!raw) return nullptr;
  auto module = kit::pb::reinterpret_steal<kit::pb::module_>(raw);
  try {
    module_init(module);
  } catch (kit::pb::error_already_set& e) {
    e.restore();
    return nullptr;
  } catch (...) {
    kit::set_python_error_from_current_exception();
    return nullptr;
  }
  if (!g_module) g_module = module.inc_ref().ptr();
  return Py_NewRef(g_module);
}

}  // namespace
}  // namespace zv::bind

extern "C" PYBIND11_EXPORT PyObject* PyInit__zorvane() {
  PYBIND11_CHECK_PYTHON_VERSION
  try {
    return zv::bind::init_module();
  } catch (pybind11::error_already_set& e) {
    e.restore();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_ImportError, "_zorvane: internal failure during initialisation");
  }
  return nullptr;
}
