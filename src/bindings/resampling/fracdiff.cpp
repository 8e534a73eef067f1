// Fractional differentiation and the ADF search for the smallest order.
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "quant/resampling/fracdiff.hpp"

namespace zv::bind {

void register_fracdiff(kit::Registry& r) {
  // Series are read in place from a float64 array.
  using Series = std::span<const double>;
  r.add_function("frac_diff_weights", "(d, threshold=1e-5)",
                 "Compute the fractional differentiation weights for order `d`.\n"
                 "\n"
                 "w_0 = 1 and w_k = -w_{k-1} * (d - k + 1) / k. The recursion stops at the\n"
                 "first weight whose magnitude falls below max(|threshold|, 1e-15) or that\n"
                 "is not finite, and after at most 100,001 weights.\n"
                 "\n"
                 "Returns\n"
                 "-------\n"
                 "list[float]\n"
                 "    The weights, w_0 first.",
                 [](double d, double threshold) { return frac_diff_weights(d, threshold); });
  r.add_function("frac_diff_ffd", "(series, d, threshold=1e-5)",
                 "Fixed-Width Window Fractional Differentiation (FFD).\n"
                 "\n"
                 "Applies the truncated weight list as a fixed window, so the output is\n"
                 "shorter than the input by len(weights) - 1. Costs O(n * len(weights)).\n"
                 "Values that come out infinite or NaN are stored as 0.0.",
                 [](Series series, double d, double threshold) {
                   // The window can reach 100,001 weights: the work is series x window.
                   return kit::nogil(
                       [&](const kit::Steps& steps) { return frac_diff_ffd(series, d, threshold, steps); },
                       kit::long_work(series.size(), 64));
                 });
  r.add_function("frac_diff_expanding", "(series, d)",
                 "Expanding-window (full-memory) fractional differentiation.\n"
                 "\n"
                 "Uses every past observation with untruncated weights; the output is as\n"
                 "long as the input. Costs O(n^2), against O(n * len(weights)) for FFD.",
                 [](Series series, double d) {
                   return kit::nogil([&](const kit::Steps& steps) { return frac_diff_expanding(series, d, steps); },
                                     kit::long_work(series.size(), series.size()));
                 });
  r.add_function("adf_statistic", "(series)",
                 "Simplified Augmented Dickey-Fuller test statistic (no augmenting lags).\n"
                 "\n"
                 "Fits dy_t = alpha + beta * y_{t-1} + e_t by least squares and returns the\n"
                 "t-statistic of beta. Approximate critical values for n > 100:\n"
                 "1%: -3.43, 5%: -2.862, 10%: -2.567.",
                 [](Series series) { return adf_statistic(series); });
  r.add_function("min_frac_diff", "(series, p_threshold=0.05, max_d=1.0, n_steps=20, weight_threshold=1e-5)",
                 "Find the minimum `d` that makes the series stationary (Chapter 5.5).\n"
                 "\n"
                 "Searches d on an even grid over [0, max_d] and returns the first d whose\n"
                 "FFD series has an ADF statistic below the 5% critical value -2.862, with\n"
                 "the table of (d, adf_stat); max_d when no grid point passes.\n"
                 "p_threshold is accepted for interface compatibility and ignored.",
                 [](Series series, double /*p_threshold*/, double max_d, std::uint64_t n_steps,
                    double weight_threshold) {
                   return kit::nogil([&](const kit::Steps& steps) {
                     return min_frac_diff(series, max_d, n_steps, weight_threshold, steps);
                   });
                 });
}

}  // namespace zv::bind
