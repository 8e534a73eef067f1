// Module start: the one exported entry point and the ordered registration of
// every class and function. The tables below fix the order of `__all__`; a
// step whose module is not built yet is null (see registration.hpp) and
// registers nothing.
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
    {"FeedSnapshot", register_feed_snapshot},
    {"FeedMetrics", register_feed_metrics},
    {"OrderbookSnapshot", register_orderbook_snapshot},
    {"Outcome", register_outcome},
    {"Event", register_event_record},
    {"ParityResult", register_parity_result},
    {"ArbitrageOpportunity", register_arbitrage_opportunity},
    {"EventArbitrageOpportunity", register_event_arbitrage_opportunity},
    {"ParityArbitrageOpportunity", register_parity_arbitrage_opportunity},
    {"LatencyArbOpportunity", register_latency_arb_opportunity},
};

// Module functions, then the engine.
constexpr NamedStep kFunctionsAndEngine[] = {
    {"cointegration_test", register_cointegration_test},
    {"spread_zscore", register_spread_zscore},
    {"Engine", register_engine},
};

// One step per analytics, collection and order-tool module, then the hive.
constexpr NamedStep kModuleSteps[] = {
    {"register_kelly", register_kelly},
    {"register_signal", register_signal},
    {"register_mm", register_mm},
    {"register_simulation", register_simulation},
    {"register_analytics", register_analytics},
    {"register_data_fetcher", register_data_fetcher},
    {"register_collector", register_collector},
    {"register_markov", register_markov},
    {"register_quant", register_quant},
    {"register_bars", register_bars},
    {"register_labeling", register_labeling},
    {"register_fracdiff", register_fracdiff},
    {"register_hrp", register_hrp},
    {"register_rewards", register_rewards},
    {"register_kalman", register_kalman},
    {"register_particle_filter", register_particle_filter},
    {"register_bocpd", register_bocpd},
    {"register_lead_lag", register_lead_lag},
    {"register_graph_analysis", register_graph_analysis},
    {"register_garleanu_pedersen", register_garleanu_pedersen},
    {"register_almgren_chriss", register_almgren_chriss},
    {"register_queue_model", register_queue_model},
    {"register_copula", register_copula},
    {"register_vine_copula", register_vine_copula},
    {"register_cross_impact", register_cross_impact},
    {"register_entropy_pool", register_entropy_pool},
    {"register_robust_portfolio", register_robust_portfolio},
    {"register_optimal_stop", register_optimal_stop},
    {"register_acd", register_acd},
    {"register_elastic_net", register_elastic_net},
    {"register_invariance", register_invariance},
    {"register_vol_signature", register_vol_signature},
    {"register_char_pricing", register_char_pricing},
    {"register_hjb_mm", register_hjb_mm},
    {"register_hedge", register_hedge},
    {"register_index", register_index},
    {"register_correlation_regime", register_correlation_regime},
    {"register_portable_alpha", register_portable_alpha},
    {"register_triggers", register_triggers},
    {"register_options_overlay", register_options_overlay},
    {"register_liquidity_agg", register_liquidity_agg},
    {"register_multi_leg", register_multi_leg},
    {"register_evolution", register_evolution},
    {"register_adversarial", register_adversarial},
    {"register_bootstrap", register_bootstrap},
    {"register_logit", register_logit},
    {"register_belief_vol_surface", register_belief_vol_surface},
    {"register_breeden_litzenberger", register_breeden_litzenberger},
    {"register_hive_classes", register_hive_classes},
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
