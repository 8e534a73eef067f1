// Signal building blocks and signal combination.
#include "bindings/registration.hpp"
#include "bindings/statistics/tuple_pairs.hpp"
#include "quant/statistics/signal.hpp"

namespace zv::bind {

// Exposes small stateless signal tools to Python: combining weighted signals, smoothing a series,
// standardising a value and fading an observation by age. Each lambda forwards to the `signal`
// namespace, so a running average must be recomputed from the whole series.
void register_signal(kit::Registry& r) {
  // Order within a pair matters: value first, then weight. Under "weighted_avg", the pairs (1.0,
  // 3.0) and (0.0, 1.0) give 3 / 4 = 0.75.
  r.add_function("combine_signals", "(signals, method=\"weighted_avg\")",
                 "Combine multiple (value, weight) signals using the specified method.\n\n"
                 "Methods:\n"
                 "- \"weighted_avg\" (default): weighted average of signal values\n"
                 "- \"rank\": average of rank-normalized values (0..1)\n"
                 "- \"zscore\": weighted average of z-score normalized values, then sigmoid to [0,1]\n\n"
                 "Returns 0.0 if no valid signals.",
                 [](stats::TuplePairs signals, std::string method) {
                   return signal::combine_signals(signals.items, method);
                 });
  // A span of 3 gives alpha 0.5, and a span of 1 gives alpha 1, which leaves just the last value.
  r.add_function("ema", "(values, span)",
                 "Exponential moving average of a series.\n\n"
                 "`span` determines the decay factor: alpha = 2 / (span + 1).\n"
                 "Returns the final EMA value, or 0.0 if input is empty.",
                 [](std::vector<double> values, std::uint64_t span) { return signal::ema(values, span); });
  r.add_function("zscore", "(value, mean, std)",
                 "Z-score normalization: (value - mean) / std.\n\n"
                 "Returns 0.0 if std is zero or any input is NaN/Inf.",
                 [](double value, double mean, double std) { return signal::zscore(value, mean, std); });
  // Both ages must use the same unit: with a half-life of 60, an age of 120 gives 0.25.
  r.add_function("decay_weight", "(age_secs, half_life_secs)",
                 "Exponential time decay weight.\n\n"
                 "`age_secs`: how old the observation is (seconds).\n"
                 "`half_life_secs`: time for the weight to decay to 0.5.\n\n"
                 "Returns weight in (0, 1]. Returns 0.0 for invalid inputs.",
                 [](double age_secs, double half_life_secs) { return signal::decay_weight(age_secs, half_life_secs); });
}

}  // namespace zv::bind
