// Module start: the one exported entry point and the ordered registration of
// every class and function. registration.def fixes the order of `__all__`;
// areas.hpp says which areas' steps this build runs.
#include <atomic>

#include "collect/collector.hpp"
#include "core/log.hpp"
#include "feeds/exit.hpp"
#include "net/exit.hpp"
#include "net/trust.hpp"
#include "bindings/areas.hpp"
#include "bindings/feeds/private.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

void register_book_view(kit::Registry& reg);  // engine/book_view.cpp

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

// The process exit, in two steps, so that no thread of the library is
// running when the C++ statics and the libraries' own exit handlers
// (OpenSSL's cleanup) go. First, while the interpreter still runs: every
// feed and collector is stopped and waited for (they run on their own,
// nobody else would stop them). Engines dropped during the interpreter's
// finalization still reach their venues (the shutdown's cancels), so the
// threads are halted and joined only once the interpreter is gone: every
// runtime's (feeds', their blocking calls', venues'), then the HTTP one.
void stop_feeds_at_exit() {
  kit::pb::gil_scoped_release nogil;
  feeds::stop_every_feed_manager();
  collect::Collector::stop_all();
}

void halt_threads_at_exit() {
  net::halt_every_runtime();
  net::wait_for_helpers();
  net::halt_http_thread();
}

void register_exit_hooks() {
  kit::pb::module_::import("atexit").attr("register")(kit::pb::cpp_function(&stop_feeds_at_exit));
  if (Py_AtExit(&halt_threads_at_exit) != 0)
    ZV_LOG(log::Level::Warn, "_zorvane::net", "no room for an exit hook: threads may outlive the interpreter");
}

void module_init(kit::pb::module_ m) {
  zv::log::init();
  register_certifi_fallback();
  register_exit_hooks();
  kit::install_exception_translator();
  // Docstrings are written by hand with their text signatures.
  kit::pb::options options;
  options.disable_function_signatures();

  kit::Registry reg(std::move(m));
  for (Step step : kSteps) step(reg);
  register_private_helpers(reg);
  register_feed_private_helpers(reg);
  register_journal_replay(reg);
  register_sim_terms_private(reg);
  register_quote_private(reg);
  register_book_view(reg);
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
