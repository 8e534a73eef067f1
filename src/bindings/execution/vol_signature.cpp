// Volatility signature, two-scale realized volatility and noise variance.
#include <algorithm>

#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "quant/execution/vol_signature.hpp"

namespace zv::bind {

using namespace zv::quant;
using Vec = std::vector<double>;

void register_vol_signature(kit::Registry& r) {
  r.add_class<SignaturePlot>("SignaturePlot", [](kit::ClassBuilder<SignaturePlot>& b) {
    b.readonly("frequencies", &SignaturePlot::frequencies, "Sampling frequencies (in ticks).");
    b.readonly("realized_vols", &SignaturePlot::realized_vols, "Realized volatility at each frequency.");
    b.readonly("optimal_frequency", &SignaturePlot::optimal_frequency, "Optimal sampling frequency (minimum variance).");
    b.readonly("two_scale_rv", &SignaturePlot::two_scale_rv, "Two-scale realized volatility estimate.");
    b.readonly("noise_variance", &SignaturePlot::noise_variance, "Estimated microstructure noise variance.");
    b.special("__repr__", [](const SignaturePlot& v) { return repr(v); });
  });
  r.add_function("volatility_signature", "(prices, max_freq=None, n_points=20)", "Compute the volatility signature plot.",
                 [](Vec prices, std::optional<std::uint64_t> max_freq, std::uint64_t n_points) {
                   // One pass per frequency: without the interpreter lock on long series, stopping at Ctrl-C.
                   return kit::nogil(
                       [&](const kit::Steps& s) { return volatility_signature(prices, max_freq, n_points, s); },
                       kit::long_work(prices.size(), std::min<std::uint64_t>(n_points, prices.size()) + 2, 4));
                 });
  r.add_function("two_scale_realized_vol", "(prices, slow_freq=5)",
                 "Two-Scale Realized Volatility (TSRV).\n"
                 "Corrects for microstructure noise using fast and slow scale estimators.",
                 [](Vec prices, std::uint64_t k) { return two_scale_realized_vol(prices, k); });
  r.add_function("noise_variance_estimate", "(prices)",
                 "Estimate microstructure noise variance from tick-by-tick returns.\n"
                 "Uses first-order autocovariance: Var(noise) = -Cov(r_t, r_{t-1}).",
                 [](Vec prices) { return noise_variance_estimate(prices); });
  r.add_function("optimal_sampling_frequency", "(prices)", "Find optimal sampling frequency that minimizes variance.",
                 [](Vec prices) { return optimal_sampling_frequency(prices); });
}

}  // namespace zv::bind
