// Forecast calibration analytics and their result records.
#include "bindings/registration.hpp"
#include "quant/statistics/analytics.hpp"

namespace zv::bind {

// Gives Python the forecast analytics: a calibration summary, a standalone log-loss and an
// edge-decay curve. The functions take parallel lists of numbers, pass them straight to the
// analytics namespace and keep no state. The two record classes carry the results of
// `calibration_curve` and `edge_decay`, while `log_loss` yields its figure directly.
void register_analytics(kit::Registry& r) {
  using Vec = std::vector<double>;
  using analytics::CalibrationResult;
  using analytics::EdgeDecayResult;
  r.add_class<CalibrationResult>("CalibrationResult", [](kit::ClassBuilder<CalibrationResult>& b) {
    b.readonly("bins", &CalibrationResult::bins, "Vec of (bin_center, actual_frequency, count) for each bin.");
    // A forecast of 0.7 with outcome 1 contributes 0.09 and one of 0.2 with outcome 0 contributes
    // 0.04, so the score for the pair is 0.065.
    b.readonly("brier_score", &CalibrationResult::brier_score, "Mean squared difference between clamped forecast and clamped outcome.");
    b.readonly("log_loss", &CalibrationResult::log_loss, "Mean logarithmic loss.");
    b.readonly("ece", &CalibrationResult::ece, "Expected Calibration Error.");
    b.special("__repr__", [](const CalibrationResult& v) { return analytics::repr(v); });
  });
  r.add_class<EdgeDecayResult>("EdgeDecayResult", [](kit::ClassBuilder<EdgeDecayResult>& b) {
    b.readonly("decay_curve", &EdgeDecayResult::decay_curve,
               "Vec of (hours_before_resolution, avg_edge) for each bucket.");
    b.readonly("half_life_hours", &EdgeDecayResult::half_life_hours,
               "Estimated half-life in hours (time for edge to halve).");
    b.special("__repr__", [](const EdgeDecayResult& v) { return analytics::repr(v); });
  });
  r.add_function("calibration_curve", "(predictions, outcomes, n_bins=10)",
                 "Bin predictions into n_bins buckets, compute actual frequency per bin.\n"
                 "Also computes Brier score, log-loss, and ECE in a single O(N) pass.\n\n"
                 "Args:\n"
                 "    predictions: predicted probabilities (0-1)\n"
                 "    outcomes: actual outcomes (0.0 or 1.0)\n"
                 "    n_bins: number of calibration bins",
                 [](Vec predictions, Vec outcomes, std::uint64_t n_bins) {
                   // This is a direct call, not wrapped in `kit::nogil` as `monte_carlo` is.
                   return analytics::calibration_curve(predictions, outcomes, n_bins);
                 });
  // With p = 0.8 and y = 1 the loss is about 0.223. The clamp keeps ln(0) out: p = 1 with y = 0
  // costs about 34.5 instead of infinity.
  r.add_function("log_loss", "(predictions, outcomes)",
                 "Compute log-loss: -1/N * sum(y*ln(p) + (1-y)*ln(1-p)).\n"
                 "Predictions clamped to [1e-15, 1-1e-15] for numerical stability.",
                 [](Vec predictions, Vec outcomes) { return analytics::log_loss(predictions, outcomes); });
  r.add_function("edge_decay", "(entry_prices, outcomes, entry_ts, resolution_ts, n_buckets=20)",
                 "Group trades by hours-to-resolution, compute avg edge per bucket.\n"
                 "Edge = outcome - entry_price for each trade.\n\n"
                 "Args:\n"
                 "    entry_prices: price at trade entry\n"
                 "    outcomes: actual outcomes (0.0 or 1.0)\n"
                 "    entry_ts: UNIX timestamp of each trade entry\n"
                 "    resolution_ts: UNIX timestamp of each market resolution\n"
                 "    n_buckets: number of time buckets",
                 [](Vec entry_prices, Vec outcomes, Vec entry_ts, Vec resolution_ts, std::uint64_t n_buckets) {
                   // All four lists share one type, so their order matters and the compiler can't
                   // catch a swap. Entry i of each describes the same trade. Bought at 0.6, a
                   // trade has edge 0.4 if the outcome is 1 and -0.6 if it is 0; timestamps 7,200
                   // seconds apart put it two hours before resolution.
                   return analytics::edge_decay(entry_prices, outcomes, entry_ts, resolution_ts, n_buckets);
                 });
}

}  // namespace zv::bind
