// Module start: the one exported entry point and the ordered registration of
// every class and function. The tables below fix the order of `__all__`; a
// step whose module is not built yet is nullptr and registers nothing.
#include <atomic>

#include "core/log.hpp"
#include "python/registration.hpp"

namespace zv::bind {
namespace {

struct NamedStep {
  const char* what;  // the class, function or registration step it stands for
  Step step;
};

// Enumerations, first.
constexpr NamedStep kEnums[] = {
    {"Side", register_side},
    {"OrderSide", register_order_side},
    {"OrderType", register_order_type},
    {"TimeInForce", register_time_in_force},
    {"OrderStatus", register_order_status},
    {"AlertLevel", register_alert_level},
};

// Record and result classes, in their fixed order.
constexpr NamedStep kRecords[] = {
    {"AssetClass", register_asset_class},
    {"OptionType", register_option_type},
    {"Market", register_market},
    {"Quote", register_quote},
    {"RiskConfig", register_risk_config},
    {"OrderRequest", register_order_request},
    {"Order", register_order},
    {"Position", register_position},
    {"Fill", register_fill},
    {"EngineStatus", register_engine_status},
    {"TriggerType", register_trigger_type},
    {"ContingentOrder", register_contingent_order},
    {"FeedSnapshot", nullptr},
    {"FeedMetrics", nullptr},
    {"OrderbookSnapshot", register_orderbook_snapshot},
    {"Outcome", register_outcome},
    {"Event", register_event},
    {"ParityResult", nullptr},
    {"ArbitrageOpportunity", nullptr},
    {"EventArbitrageOpportunity", nullptr},
    {"ParityArbitrageOpportunity", nullptr},
    {"LatencyArbOpportunity", nullptr},
};

// Module functions, then the engine.
constexpr NamedStep kFunctionsAndEngine[] = {
    {"cointegration_test", nullptr},
    {"spread_zscore", nullptr},
    {"Engine", register_engine},
};

// One step per analytics, collection and order-tool module, then the hive.
constexpr NamedStep kModuleSteps[] = {
    {"register_kelly", nullptr},
    {"register_signal", nullptr},
    {"register_mm", nullptr},
    {"register_simulation", nullptr},
    {"register_analytics", nullptr},
    {"register_data_fetcher", nullptr},
    {"register_collector", nullptr},
    {"register_markov", nullptr},
    {"register_quant", nullptr},
    {"register_bars", nullptr},
    {"register_labeling", nullptr},
    {"register_fracdiff", nullptr},
    {"register_hrp", nullptr},
    {"register_rewards", nullptr},
    {"register_kalman", nullptr},
    {"register_particle_filter", nullptr},
    {"register_bocpd", nullptr},
    {"register_lead_lag", nullptr},
    {"register_graph_analysis", nullptr},
    {"register_garleanu_pedersen", nullptr},
    {"register_almgren_chriss", nullptr},
    {"register_queue_model", nullptr},
    {"register_copula", nullptr},
    {"register_vine_copula", nullptr},
    {"register_cross_impact", nullptr},
    {"register_entropy_pool", nullptr},
    {"register_robust_portfolio", nullptr},
    {"register_optimal_stop", nullptr},
    {"register_acd", nullptr},
    {"register_elastic_net", nullptr},
    {"register_invariance", nullptr},
    {"register_vol_signature", nullptr},
    {"register_char_pricing", nullptr},
    {"register_hjb_mm", nullptr},
    {"register_hedge", nullptr},
    {"register_index", nullptr},
    {"register_correlation_regime", nullptr},
    {"register_portable_alpha", nullptr},
    {"register_triggers", nullptr},
    {"register_options_overlay", nullptr},
    {"register_liquidity_agg", nullptr},
    {"register_multi_leg", nullptr},
    {"register_evolution", nullptr},
    {"register_adversarial", nullptr},
    {"register_bootstrap", nullptr},
    {"register_logit", nullptr},
    {"register_belief_vol_surface", nullptr},
    {"register_breeden_litzenberger", nullptr},
    {"register_hive_classes", nullptr},
};
static_assert(std::size(kModuleSteps) == 49);

template <std::size_t N>
void run_steps(kit::Registry& reg, const NamedStep (&steps)[N]) {
  for (const auto& s : steps)
    if (s.step) s.step(reg);
}

void module_init(kit::pb::module_ m) {
  zv::log::init();
  kit::install_exception_translator();
  // Docstrings are written by hand with their text signatures.
  kit::pb::options options;
  options.disable_function_signatures();

  kit::Registry reg(std::move(m));
  run_steps(reg, kEnums);
  run_steps(reg, kRecords);
  run_steps(reg, kFunctionsAndEngine);
  run_steps(reg, kModuleSteps);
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
