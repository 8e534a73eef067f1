// Adversarial agents and vulnerability metrics.
#include "bindings/simulation/enums.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

void register_adversarial(kit::Registry& r) {
  r.add_enum<AdversaryType>();
  r.add_class<AdversaryConfig>("AdversaryConfig", [](kit::ClassBuilder<AdversaryConfig>& b) {
    b.init([](AdversaryType t, std::string market_id, double intensity, double size_multiplier) {
      return AdversaryConfig{t, intensity, std::move(market_id), size_multiplier};
    });
    b.readonly("adversary_type", &AdversaryConfig::adversary_type, "The kind of adversary (`AdversaryType`).");
    b.readonly("intensity", &AdversaryConfig::intensity, "How strongly the adversary acts, a multiplier of its effect; 1.0 by default. Kept for the caller's own simulation loop.");
    b.readonly("market_id", &AdversaryConfig::market_id, "The market the adversary acts on.");
    b.readonly("size_multiplier", &AdversaryConfig::size_multiplier, "Multiplier of the adversary's order sizes; 5.0 by default. Kept for the caller's own simulation loop.");
    b.special("__repr__", [](const AdversaryConfig& v) { return repr(v); });
  });
  r.add_class<AdversaryAction>("AdversaryAction", [](kit::ClassBuilder<AdversaryAction>& b) {
    b.readonly("adversary_type", &AdversaryAction::adversary_type, "Which adversary produced it.");
    b.readonly("market_id", &AdversaryAction::market_id, "The market, copied from the call.");
    b.readonly("side", &AdversaryAction::side, "\"buy\" or \"sell\" (the front-runner copies the caller's text unchanged).");
    b.readonly("size", &AdversaryAction::size, "Size of the adversary's order.");
    b.readonly("price", &AdversaryAction::price, "Limit price of the adversary's order.");
    b.readonly("is_cancel", &AdversaryAction::is_cancel, "True for orders placed only to be cancelled (spoofing).");
    b.readonly("description", &AdversaryAction::description, "Human-readable summary of the action.");
    b.special("__repr__", [](const AdversaryAction& v) { return repr(v); });
  });
  r.add_class<SimulationMetrics>("SimulationMetrics", [](kit::ClassBuilder<SimulationMetrics>& b) {
    b.init([](double total_pnl, double max_drawdown, double sharpe_ratio, std::uint64_t num_trades, double win_rate,
              double avg_slippage) {
      return SimulationMetrics{total_pnl, max_drawdown, sharpe_ratio, num_trades, win_rate, avg_slippage};
    });
    b.readonly("total_pnl", &SimulationMetrics::total_pnl, "Sum of the P&L values.");
    b.readonly("max_drawdown", &SimulationMetrics::max_drawdown, "Largest fall of the cumulative P&L below its running peak, as a non-negative amount.");
    b.readonly("sharpe_ratio", &SimulationMetrics::sharpe_ratio, "Mean P&L divided by its sample standard deviation (per period, not annualised).");
    b.readonly("num_trades", &SimulationMetrics::num_trades, "Unsigned 64-bit integer.");
    b.readonly("win_rate", &SimulationMetrics::win_rate, "Fraction of values strictly greater than 0.");
    b.readonly("avg_slippage", &SimulationMetrics::avg_slippage, "Always 0.0 when computed by the module.");
    b.special("__repr__", [](const SimulationMetrics& v) { return repr(v); });
  });
  r.add_class<AdversarialResult>("AdversarialResult", [](kit::ClassBuilder<AdversarialResult>& b) {
    b.readonly("baseline", &AdversarialResult::baseline, "Metrics of the baseline series.");
    b.readonly("adversarial", &AdversarialResult::adversarial, "Metrics of the adversarial series.");
    b.readonly("pnl_impact", &AdversarialResult::pnl_impact, "Adversarial `total_pnl` − baseline `total_pnl`.");
    b.readonly("drawdown_impact", &AdversarialResult::drawdown_impact, "Adversarial `max_drawdown` − baseline `max_drawdown`.");
    b.readonly("sharpe_impact", &AdversarialResult::sharpe_impact, "Adversarial `sharpe_ratio` − baseline `sharpe_ratio`.");
    b.readonly("vulnerability_score", &AdversarialResult::vulnerability_score, "How vulnerable the strategy is to the adversaries, in [0, 1] (0: unaffected).");
    b.special("__repr__", [](const AdversarialResult& v) { return repr(v); });
  });
  r.add_function("whale_action", "(market_id, current_price, avg_size, intensity=1.0, seed=42)",
                 "Generate whale actions: large market-moving orders.\n"
                 "\n"
                 "Size is 3 to 10 times avg_size * intensity; the whale buys or sells with\n"
                 "equal probability, moving the price by intensity * 0.02 within [0.01, 0.99].",
                 [](std::string market_id, double current_price, double avg_size, double intensity,
                    std::uint64_t seed) { return whale_action(market_id, current_price, avg_size, intensity, seed); });
  r.add_function("front_runner_action", "(market_id, detected_side, detected_price, detected_size, edge_bps)",
                 "Generate front-runner actions: copy detected order ahead of execution.\n"
                 "\n"
                 "Copies half the detected size, improving the detected price by edge_bps.",
                 [](std::string market_id, std::string detected_side, double detected_price, double detected_size,
                    double edge_bps) {
                   return front_runner_action(market_id, detected_side, detected_price, detected_size, edge_bps);
                 });
  r.add_function("spoofing_action", "(market_id, current_price, spoof_size, levels=3)",
                 "Generate spoofing actions: place and cancel large orders to move price.\n"
                 "\n"
                 "One bid per level, one cent apart below current_price, each marked is_cancel.",
                 [](std::string market_id, double current_price, double spoof_size, std::uint32_t levels) {
                   return spoofing_action(market_id, current_price, spoof_size, levels);
                 });
  r.add_function("liquidity_drainer_action", "(market_id, bid_price, ask_price, available_size)",
                 "Generate liquidity drainer actions: aggressively take all resting orders.\n"
                 "\n"
                 "Sells available_size at the bid and buys it at the ask, where those are positive.",
                 [](std::string market_id, double bid_price, double ask_price, double available_size) {
                   return liquidity_drainer_action(market_id, bid_price, ask_price, available_size);
                 });
  r.add_function("compute_simulation_metrics", "(baseline_pnls, adversarial_pnls)",
                 "Compute metrics comparing baseline vs adversarial simulation.\n"
                 "\n"
                 "Total P&L, maximum drawdown, per-period Sharpe ratio and win rate of each\n"
                 "series, their differences and the share of baseline P&L the adversary removed.",
                 [](std::vector<double> baseline_pnls, std::vector<double> adversarial_pnls) {
                   return compute_simulation_metrics(baseline_pnls, adversarial_pnls);
                 });
  r.add_function("vulnerability_score", "(baseline_sharpe, adversarial_sharpe, baseline_pnl, adversarial_pnl)",
                 "Compute vulnerability score from baseline and adversarial metrics.\n"
                 "\n"
                 "Half from the relative loss of Sharpe ratio, half from the relative loss of\n"
                 "P&L, each clipped to [0, 1]; the score lies in [0, 1].",
                 [](double baseline_sharpe, double adversarial_sharpe, double baseline_pnl, double adversarial_pnl) {
                   return vulnerability_score(baseline_sharpe, adversarial_sharpe, baseline_pnl, adversarial_pnl);
                 });
}

}  // namespace zv::bind
