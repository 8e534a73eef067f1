// Pair statistics behind the causal engine's graph builder: a Granger F-test,
// a binned transfer entropy and the cross-correlation lead-lag, over two
// return series (oldest first), plus their building blocks. Every routine is
// a pure function that never throws: short or degenerate input gives fixed
// fallback values (p = 1, F = 0, TE = 0, lag = 0).
//
// Pairing: the pair routines compare the newest `n` values of each series
// (n is clamped to both lengths), so series of different lengths are lined
// up on the same, most recent, time span.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zv::hive {

struct OlsResult {
  std::vector<double> coefficients;  // one per design column
  double rss = 0.0;                  // residual sum of squares
};

// Ordinary least squares on the first `n` rows of `rows` (k = length of the
// first row) with a 1e-10 ridge on the normal equations. Singular equations
// give k zero coefficients and the sum of y^2 as residual sum; no rows or an
// empty first row give no coefficients and 0.0. Missing entries of a short
// row count as 0.0; `n` is clamped to the rows and values available.
OlsResult ols_fit(const std::vector<std::vector<double>>& rows, const std::vector<double>& y, std::size_t n);

// ln Gamma(x): Lanczos (g = 7, nine terms), reflection below 0.5.
double ln_gamma(double x);

// Regularised incomplete beta I_x(a, b) by Lentz's continued fraction,
// clamped to [0, 1] (NaN stays NaN).
double regularized_incomplete_beta(double x, double a, double b);

struct GrangerResult {
  double p_value = 1.0;
  double f_stat = 0.0;
};

// Does the source's last five values improve a five-lag autoregression of
// the target? Upper-tail F(5, N - 11) p-value and F statistic.
GrangerResult granger_f_test(const std::vector<double>& source, const std::vector<double>& target, std::size_t n);

// Equal-frequency bins 0, 1, 2 (tercile edges), one per value in input order.
std::vector<std::uint8_t> tercile_bins(const std::vector<double>& series);

// Transfer entropy source -> target in nats, history 1 and lag 1, over
// tercile bins; never negative.
double binned_transfer_entropy(const std::vector<double>& source, const std::vector<double>& target, std::size_t n);

// The lag in [-min(n/3, 20), +min(n/3, 20)] that maximises |cross-correlation|;
// negative when the source leads.
std::int32_t best_lead_lag(const std::vector<double>& source, const std::vector<double>& target, std::size_t n);

}  // namespace zv::hive
