// Bootstrap resampling, block schemes and bootstrap inference.
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "quant/resampling/bootstrap.hpp"

namespace zv::bind {

void register_bootstrap(kit::Registry& r) {
  r.add_class<BootstrapResult>("BootstrapResult", [](kit::ClassBuilder<BootstrapResult>& b) {
    b.readonly("point_estimate", &BootstrapResult::point_estimate, "The statistic on the full input (the point forecast in `bootstrap_prediction_interval`).");
    b.readonly("ci_lower", &BootstrapResult::ci_lower, "Lower end of the percentile interval of the resampled statistics.");
    b.readonly("ci_upper", &BootstrapResult::ci_upper, "Upper end of that interval.");
    b.readonly("std_error", &BootstrapResult::std_error, "Sample standard deviation of the resampled statistics.");
    b.readonly("n_resamples", &BootstrapResult::n_resamples, "The number of resamples that the caller asked for, also when the input was too short for any resampling.");
    b.readonly("bias", &BootstrapResult::bias, "Mean of the resampled statistics minus `point_estimate`; 0.0 when that difference is not finite.");
    b.special("__repr__", [](const BootstrapResult& v) { return repr(v); });
  });
  r.add_class<BootstrapHypothesisResult>("BootstrapHypothesisResult",
                                         [](kit::ClassBuilder<BootstrapHypothesisResult>& b) {
                                           b.readonly("test_statistic", &BootstrapHypothesisResult::test_statistic, "mean(sample_a) - mean(sample_b).");
                                           b.readonly("p_value", &BootstrapHypothesisResult::p_value, "Share of resampled differences at least as large in size as `test_statistic`, in [0, 1].");
                                           b.readonly("ci_lower", &BootstrapHypothesisResult::ci_lower, "Lower end of the percentile interval of the resampled differences.");
                                           b.readonly("ci_upper", &BootstrapHypothesisResult::ci_upper, "Upper end of that interval.");
                                           b.readonly("reject", &BootstrapHypothesisResult::reject, "True when `p_value` is below 0.05 (strictly): the means differ.");
                                           b.special("__repr__",
                                                     [](const BootstrapHypothesisResult& v) { return repr(v); });
                                         });
  r.add_class<JackknifeResult>("JackknifeResult", [](kit::ClassBuilder<JackknifeResult>& b) {
    b.readonly("pseudovalues", &JackknifeResult::pseudovalues, "One pseudovalue per left-out observation, in order.");
    b.readonly("estimate", &JackknifeResult::estimate, "The statistic on the full sample.");
    b.readonly("bias", &JackknifeResult::bias, "Jackknife estimate of the statistic's bias.");
    b.readonly("std_error", &JackknifeResult::std_error, "Jackknife standard error of the statistic.");
    b.special("__repr__", [](const JackknifeResult& v) { return repr(v); });
  });
  // Samples are read in place from a float64 array; the resampling runs
  // without the interpreter lock and stops at Ctrl-C.
  using Seq = std::span<const double>;
  using U64 = std::uint64_t;
  auto work = [](const Seq& data, U64 n) { return kit::long_work(data.size() + 1, n); };
  r.add_function("bootstrap_mean", "(data, n_resamples=10000, confidence=0.95, seed=42)", "Bootstrap estimate and confidence interval of the mean of `data`.",
                 [work](Seq data, U64 n, double c, U64 seed) {
                   return kit::nogil([&](const kit::Steps& s) { return bootstrap_mean(data, n, c, seed, s); },
                                     work(data, n));
                 });
  r.add_function("bootstrap_sharpe", "(returns, n_resamples=10000, confidence=0.95, seed=42)", "Bootstrap estimate and confidence interval of the Sharpe ratio of `returns`.",
                 [work](Seq returns, U64 n, double c, U64 seed) {
                   return kit::nogil([&](const kit::Steps& s) { return bootstrap_sharpe(returns, n, c, seed, s); },
                                     work(returns, n));
                 });
  r.add_function("bootstrap_var", "(returns, var_level=0.05, n_resamples=10000, confidence=0.95, seed=42)", "Bootstrap estimate and confidence interval of the value at risk of `returns` at `var_level`.",
                 [work](Seq returns, double level, U64 n, double c, U64 seed) {
                   return kit::nogil(
                       [&](const kit::Steps& s) { return bootstrap_var(returns, level, n, c, seed, s); },
                       work(returns, n));
                 });
  r.add_function("bootstrap_correlation", "(x, y, n_resamples=10000, confidence=0.95, seed=42)", "Bootstrap estimate and confidence interval of the correlation of `x` and `y`.",
                 [work](Seq x, Seq y, U64 n, double c, U64 seed) {
                   return kit::nogil([&](const kit::Steps& s) { return bootstrap_correlation(x, y, n, c, seed, s); },
                                     work(x, n));
                 });
  r.add_function("bootstrap_edge", "(predictions, outcomes, n_resamples=10000, confidence=0.95, seed=42)", "Bootstrap estimate and confidence interval of the edge of `predictions` against `outcomes`.",
                 [work](Seq p, Seq o, U64 n, double c, U64 seed) {
                   return kit::nogil([&](const kit::Steps& s) { return bootstrap_edge(p, o, n, c, seed, s); },
                                     work(p, n));
                 });
  r.add_function("block_bootstrap", "(data, block_size, n_resamples=10000, confidence=0.95, seed=42)", "Bootstrap of the mean with moving blocks of fixed length `block_size` (for dependent data).",
                 [work](Seq data, U64 b, U64 n, double c, U64 seed) {
                   return kit::nogil([&](const kit::Steps& s) { return block_bootstrap(data, b, n, c, seed, s); },
                                     work(data, n));
                 });
  r.add_function("circular_block_bootstrap", "(data, block_size, n_resamples=10000, confidence=0.95, seed=42)", "Bootstrap of the mean with blocks of length `block_size` that wrap around the series.",
                 [work](Seq data, U64 b, U64 n, double c, U64 seed) {
                   return kit::nogil(
                       [&](const kit::Steps& s) { return circular_block_bootstrap(data, b, n, c, seed, s); },
                       work(data, n));
                 });
  r.add_function("stationary_bootstrap",
                 "(data, expected_block_size, n_resamples=10000, confidence=0.95, seed=42)", "Bootstrap of the mean with blocks of random length (geometric, mean `expected_block_size`) that wrap around.",
                 [work](Seq data, double eb, U64 n, double c, U64 seed) {
                   return kit::nogil(
                       [&](const kit::Steps& s) { return stationary_bootstrap(data, eb, n, c, seed, s); },
                       work(data, n));
                 });
  r.add_function("bootstrap_hypothesis_test", "(sample_a, sample_b, n_resamples=10000, seed=42)", "Bootstrap test of whether `sample_a` and `sample_b` differ in mean.",
                 [work](Seq a, Seq b, U64 n, U64 seed) {
                   return kit::nogil([&](const kit::Steps& s) { return bootstrap_hypothesis_test(a, b, n, seed, s); },
                                     work(a, n));
                 });
  r.add_function("bootstrap_prediction_interval",
                 "(residuals, point_forecast, n_resamples=10000, confidence=0.95, seed=42)", "An interval around `point_forecast` built from the forecast's past `residuals`.",
                 [](Seq res, double pf, U64 n, double c, U64 seed) {
                   return kit::nogil(
                       [&](const kit::Steps& s) { return bootstrap_prediction_interval(res, pf, n, c, seed, s); },
                       kit::long_work(n));
                 });
  r.add_function("jackknife_bias", "(data, statistic=\"mean\")", "Leave-one-out estimates of the bias and standard error of the named `statistic` of `data`.",
                 [work](Seq data, std::string statistic) {
                   return kit::nogil([&](const kit::Steps& s) { return jackknife_bias(data, statistic, s); },
                                     work(data, data.size()));
                 });
}

}  // namespace zv::bind
