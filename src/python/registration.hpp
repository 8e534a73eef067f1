// Registration steps of the module, called by module start in a fixed order.
// Each binding file defines the steps of its own module. A step is declared
// weak: until the file that defines it is part of the build, its address is
// null and module start skips it, so nothing unbuilt appears in the module.
#pragma once

#include "python/kit.hpp"

#define ZV_STEP(name) __attribute__((weak)) void name(kit::Registry&)

namespace zv::bind {

using Step = void (*)(kit::Registry&);

// Enumerations and record classes (one step per class).
ZV_STEP(register_side);
ZV_STEP(register_order_side);
ZV_STEP(register_order_type);
ZV_STEP(register_time_in_force);
ZV_STEP(register_order_status);
ZV_STEP(register_alert_level);
ZV_STEP(register_asset_class);
ZV_STEP(register_option_type);
ZV_STEP(register_market);
ZV_STEP(register_quote);
ZV_STEP(register_risk_config);
ZV_STEP(register_order_request);
ZV_STEP(register_order);
ZV_STEP(register_position);
ZV_STEP(register_fill);
ZV_STEP(register_engine_status);
ZV_STEP(register_trigger_type);
ZV_STEP(register_contingent_order);
ZV_STEP(register_feed_snapshot);
ZV_STEP(register_feed_metrics);
ZV_STEP(register_orderbook_snapshot);
ZV_STEP(register_outcome);
ZV_STEP(register_event_record);
ZV_STEP(register_parity_result);
ZV_STEP(register_arbitrage_opportunity);
ZV_STEP(register_event_arbitrage_opportunity);
ZV_STEP(register_parity_arbitrage_opportunity);
ZV_STEP(register_latency_arb_opportunity);

// Module functions and the engine.
ZV_STEP(register_cointegration_test);
ZV_STEP(register_spread_zscore);
ZV_STEP(register_engine);

// One step per analytics, collection and order-tool module, then the hive.
ZV_STEP(register_kelly);
ZV_STEP(register_signal);
ZV_STEP(register_mm);
ZV_STEP(register_simulation);
ZV_STEP(register_analytics);
ZV_STEP(register_data_fetcher);
ZV_STEP(register_collector);
ZV_STEP(register_markov);
ZV_STEP(register_quant);
ZV_STEP(register_bars);
ZV_STEP(register_labeling);
ZV_STEP(register_fracdiff);
ZV_STEP(register_hrp);
ZV_STEP(register_rewards);
ZV_STEP(register_kalman);
ZV_STEP(register_particle_filter);
ZV_STEP(register_bocpd);
ZV_STEP(register_lead_lag);
ZV_STEP(register_graph_analysis);
ZV_STEP(register_garleanu_pedersen);
ZV_STEP(register_almgren_chriss);
ZV_STEP(register_queue_model);
ZV_STEP(register_copula);
ZV_STEP(register_vine_copula);
ZV_STEP(register_cross_impact);
ZV_STEP(register_entropy_pool);
ZV_STEP(register_robust_portfolio);
ZV_STEP(register_optimal_stop);
ZV_STEP(register_acd);
ZV_STEP(register_elastic_net);
ZV_STEP(register_invariance);
ZV_STEP(register_vol_signature);
ZV_STEP(register_char_pricing);
ZV_STEP(register_hjb_mm);
ZV_STEP(register_hedge);
ZV_STEP(register_index);
ZV_STEP(register_correlation_regime);
ZV_STEP(register_portable_alpha);
ZV_STEP(register_triggers);
ZV_STEP(register_options_overlay);
ZV_STEP(register_liquidity_agg);
ZV_STEP(register_multi_leg);
ZV_STEP(register_evolution);
ZV_STEP(register_adversarial);
ZV_STEP(register_bootstrap);
ZV_STEP(register_logit);
ZV_STEP(register_belief_vol_surface);
ZV_STEP(register_breeden_litzenberger);
ZV_STEP(register_hive_classes);

}  // namespace zv::bind
