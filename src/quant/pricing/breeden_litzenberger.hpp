// Risk-neutral densities from a strip of call prices (Breeden-Litzenberger)
// and the comparison of option-implied probabilities with market prices.
#pragma once

#include <string>
#include <vector>

namespace zv::quant {

struct RiskNeutralDensity {
  std::vector<double> strikes, densities, cdf;
  double mean = 0.0, variance = 0.0;
};

struct CrossAssetEdge {
  double option_implied_prob = 0.0, market_price = 0.0, raw_edge = 0.0, adjusted_edge = 0.0, confidence = 0.0;
};

std::string repr(const RiskNeutralDensity& d);
std::string repr(const CrossAssetEdge& e);

RiskNeutralDensity risk_neutral_density(const std::vector<double>& strikes, const std::vector<double>& call_prices,
                                        double r, double t);
double implied_probability_above(const std::vector<double>& strikes, const std::vector<double>& call_prices,
                                 double threshold, double r, double t);
// 1 - implied_probability_above, so the two always add up to 1; a strip that
// defines no density (all zeros) puts no mass above any level and gives 1.
double implied_probability_below(const std::vector<double>& strikes, const std::vector<double>& call_prices,
                                 double threshold, double r, double t);
double implied_probability_between(const std::vector<double>& strikes, const std::vector<double>& call_prices,
                                   double lower, double upper, double r, double t);
CrossAssetEdge cross_asset_edge(double option_prob, double market_price, double transaction_cost);
double risk_premium_adjustment(double option_prob, double market_price, double historical_ratio);

}  // namespace zv::quant
