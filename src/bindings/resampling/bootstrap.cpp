// Bootstrap resampling, block schemes and bootstrap inference.
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "quant/resampling/bootstrap.hpp"

namespace zv::bind {

void register_bootstrap(kit::Registry& r) {
  r.add_class<BootstrapResult>("BootstrapResult", [](kit::ClassBuilder<BootstrapResult>& b) {
    b.readonly("point_estimate", &BootstrapResult::point_estimate);
    b.readonly("ci_lower", &BootstrapResult::ci_lower);
    b.readonly("ci_upper", &BootstrapResult::ci_upper);
    b.readonly("std_error", &BootstrapResult::std_error);
    b.readonly("n_resamples", &BootstrapResult::n_resamples);
    b.readonly("bias", &BootstrapResult::bias);
    b.special("__repr__", [](const BootstrapResult& v) { return repr(v); });
  });
  r.add_class<BootstrapHypothesisResult>("BootstrapHypothesisResult",
                                         [](kit::ClassBuilder<BootstrapHypothesisResult>& b) {
                                           b.readonly("test_statistic", &BootstrapHypothesisResult::test_statistic);
                                           b.readonly("p_value", &BootstrapHypothesisResult::p_value);
                                           b.readonly("ci_lower", &BootstrapHypothesisResult::ci_lower);
                                           b.readonly("ci_upper", &BootstrapHypothesisResult::ci_upper);
                                           b.readonly("reject", &BootstrapHypothesisResult::reject);
                                           b.special("__repr__",
                                                     [](const BootstrapHypothesisResult& v) { return repr(v); });
                                         });
  r.add_class<JackknifeResult>("JackknifeResult", [](kit::ClassBuilder<JackknifeResult>& b) {
    b.readonly("pseudovalues", &JackknifeResult::pseudovalues);
    b.readonly("estimate", &JackknifeResult::estimate);
    b.readonly("bias", &JackknifeResult::bias);
    b.readonly("std_error", &JackknifeResult::std_error);
    b.special("__repr__", [](const JackknifeResult& v) { return repr(v); });
  });
  // Samples are read in place from a float64 array; the resampling runs
  // without the interpreter lock and stops at Ctrl-C.
  using Seq = std::span<const double>;
  using U64 = std::uint64_t;
  auto work = [](const Seq& data, U64 n) { return kit::long_work(data.size() + 1, n); };
  r.add_function("bootstrap_mean", "(data, n_resamples=10000, confidence=0.95, seed=42)", "",
                 [work](Seq data, U64 n, double c, U64 seed) {
                   return kit::nogil([&](const kit::Steps& s) { return bootstrap_mean(data, n, c, seed, s); },
                                     work(data, n));
                 });
  r.add_function("bootstrap_sharpe", "(returns, n_resamples=10000, confidence=0.95, seed=42)", "",
                 [work](Seq returns, U64 n, double c, U64 seed) {
                   return kit::nogil([&](const kit::Steps& s) { return bootstrap_sharpe(returns, n, c, seed, s); },
                                     work(returns, n));
                 });
  r.add_function("bootstrap_var", "(returns, var_level=0.05, n_resamples=10000, confidence=0.95, seed=42)", "",
                 [work](Seq returns, double level, U64 n, double c, U64 seed) {
                   return kit::nogil(
                       [&](const kit::Steps& s) { return bootstrap_var(returns, level, n, c, seed, s); },
                       work(returns, n));
                 });
  r.add_function("bootstrap_correlation", "(x, y, n_resamples=10000, confidence=0.95, seed=42)", "",
                 [work](Seq x, Seq y, U64 n, double c, U64 seed) {
                   return kit::nogil([&](const kit::Steps& s) { return bootstrap_correlation(x, y, n, c, seed, s); },
                                     work(x, n));
                 });
  r.add_function("bootstrap_edge", "(predictions, outcomes, n_resamples=10000, confidence=0.95, seed=42)", "",
                 [work](Seq p, Seq o, U64 n, double c, U64 seed) {
                   return kit::nogil([&](const kit::Steps& s) { return bootstrap_edge(p, o, n, c, seed, s); },
                                     work(p, n));
                 });
  r.add_function("block_bootstrap", "(data, block_size, n_resamples=10000, confidence=0.95, seed=42)", "",
                 [work](Seq data, U64 b, U64 n, double c, U64 seed) {
                   return kit::nogil([&](const kit::Steps& s) { return block_bootstrap(data, b, n, c, seed, s); },
                                     work(data, n));
                 });
  r.add_function("circular_block_bootstrap", "(data, block_size, n_resamples=10000, confidence=0.95, seed=42)", "",
                 [work](Seq data, U64 b, U64 n, double c, U64 seed) {
                   return kit::nogil(
                       [&](const kit::Steps& s) { return circular_block_bootstrap(data, b, n, c, seed, s); },
                       work(data, n));
                 });
  r.add_function("stationary_bootstrap",
                 "(data, expected_block_size, n_resamples=10000, confidence=0.95, seed=42)", "",
                 [work](Seq data, double eb, U64 n, double c, U64 seed) {
                   return kit::nogil(
                       [&](const kit::Steps& s) { return stationary_bootstrap(data, eb, n, c, seed, s); },
                       work(data, n));
                 });
  r.add_function("bootstrap_hypothesis_test", "(sample_a, sample_b, n_resamples=10000, seed=42)", "",
                 [work](Seq a, Seq b, U64 n, U64 seed) {
                   return kit::nogil([&](const kit::Steps& s) { return bootstrap_hypothesis_test(a, b, n, seed, s); },
                                     work(a, n));
                 });
  r.add_function("bootstrap_prediction_interval",
                 "(residuals, point_forecast, n_resamples=10000, confidence=0.95, seed=42)", "",
                 [](Seq res, double pf, U64 n, double c, U64 seed) {
                   return kit::nogil(
                       [&](const kit::Steps& s) { return bootstrap_prediction_interval(res, pf, n, c, seed, s); },
                       kit::long_work(n));
                 });
  r.add_function("jackknife_bias", "(data, statistic=\"mean\")", "",
                 [work](Seq data, std::string statistic) {
                   return kit::nogil([&](const kit::Steps& s) { return jackknife_bias(data, statistic, s); },
                                     work(data, data.size()));
                 });
}

}  // namespace zv::bind
