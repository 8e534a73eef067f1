// Lead-lag analysis: lagged cross-correlations, the Hayashi-Yoshida
// covariance of asynchronous prices, Granger F-tests and a lead-lag network.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace zv {

// A default-constructed object has p_value 0.0, unlike GrangerResult, whose default is 1.0, so it
// must be filled in before its p-value is read.
struct LeadLagResult {
  double correlation = 0.0;
  std::string leader;
  std::string lagger;
  std::int32_t lag_periods = 0;
  double p_value = 0.0;
};

// The defaults describe a test that found nothing: a statistic of 0, a p-value of 1 and no
// significance.
struct GrangerResult {
  double f_statistic = 0.0;
  double p_value = 1.0;
  std::uint64_t lag = 1;
  bool is_significant = false;
};

// Edges refer to series by name rather than by index, so names must be distinct for an edge to
// identify its pair.
struct LeadLagNetwork {
  std::vector<std::tuple<std::string, std::string, double>> edges;
  std::vector<std::string> leaders;
  std::vector<std::string> laggers;
};

// (lag, correlation) for lags -L..L, L = min(max_lag, n - 2). Throws ArgError.
std::vector<std::pair<std::int32_t, double>> lagged_cross_correlations(const std::vector<double>& x,
                                                                       const std::vector<double>& y,
                                                                       std::int32_t max_lag,
                                                                       const std::function<void()>& between_steps = {});
// Sums products of the two series' price increments whose time intervals overlap, so neither needs
// resampling to a common grid. Each timestamp belongs to the price at the same index.
double hayashi_yoshida(const std::vector<double>& ts_a, const std::vector<double>& prices_a,
                       const std::vector<double>& ts_b, const std::vector<double>& prices_b,
                       const std::function<void()>& between_steps = {});

struct OlsFit {
  std::vector<double> beta;
  double rss = 0.0;
};
// Each inner vector of rows pairs with the target value at the same index. The result can be
// empty, so test it before reading beta or rss.
std::optional<OlsFit> ols_fit(const std::vector<std::vector<double>>& rows, const std::vector<double>& target,
                              const std::function<void()>& between_steps = {});
GrangerResult granger_causality(const std::vector<double>& x, const std::vector<double>& y, std::uint64_t max_lag,
                                const std::function<void()>& between_steps = {});

LeadLagNetwork lead_lag_network(const std::vector<std::vector<double>>& series, const std::vector<std::string>& names,
                                std::int32_t max_lag, const std::function<void()>& between_steps = {});

std::string repr(const LeadLagResult& r);
std::string repr(const GrangerResult& r);
std::string repr(const LeadLagNetwork& n);

}  // namespace zv
