// Risk-neutral densities from call strips and option-implied edges.
#include "quant/pricing/breeden_litzenberger.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

using namespace zv::quant;
using Vec = std::vector<double>;

void register_breeden_litzenberger(kit::Registry& r) {
  r.add_class<RiskNeutralDensity>("RiskNeutralDensity", [](kit::ClassBuilder<RiskNeutralDensity>& b) {
    b.readonly("strikes", &RiskNeutralDensity::strikes, "The grid: the first n strikes (all given strikes when n < 3).");
    b.readonly("densities", &RiskNeutralDensity::densities, "Density per unit of strike at each grid point, integrating to 1 by the trapezoid rule, or all zero.");
    b.readonly("cdf", &RiskNeutralDensity::cdf, "Cumulative probability at each grid point, from 0 at the first to 1 at the last, or all zero.");
    b.readonly("mean", &RiskNeutralDensity::mean, "Mean of the density.");
    b.readonly("variance", &RiskNeutralDensity::variance, "Variance of the density, never negative.");
    b.special("__repr__", [](const RiskNeutralDensity& v) { return repr(v); });
  });
  r.add_class<CrossAssetEdge>("CrossAssetEdge", [](kit::ClassBuilder<CrossAssetEdge>& b) {
    b.readonly("option_implied_prob", &CrossAssetEdge::option_implied_prob, "The option-implied probability, clamped to [0, 1].");
    b.readonly("market_price", &CrossAssetEdge::market_price, "The market's price of the same event, clamped to [0, 1].");
    b.readonly("raw_edge", &CrossAssetEdge::raw_edge, "Option_implied_prob - market_price.");
    b.readonly("adjusted_edge", &CrossAssetEdge::adjusted_edge, "The edge after the transaction cost, shrunk toward 0 and never crossing it.");
    b.readonly("confidence", &CrossAssetEdge::confidence, "How many transaction costs the raw edge is worth, in [0, 1] (capped at 1).");
    b.special("__repr__", [](const CrossAssetEdge& v) { return repr(v); });
  });
  r.add_function("risk_neutral_density", "(strikes, call_prices, r=0.0, t=1.0)", "The risk-neutral density implied by call prices at the given strikes (Breeden-Litzenberger).",
                 [](Vec k, Vec c, double rate, double t) { return risk_neutral_density(k, c, rate, t); });
  r.add_function("implied_probability_above", "(strikes, call_prices, threshold, r=0.0, t=1.0)", "The risk-neutral probability that the underlying ends above `threshold`, from call prices.",
                 [](Vec k, Vec c, double x, double rate, double t) {
                   return implied_probability_above(k, c, x, rate, t);
                 });
  r.add_function("implied_probability_below", "(strikes, call_prices, threshold, r=0.0, t=1.0)", "The risk-neutral probability that the underlying ends below `threshold`, from call prices.",
                 [](Vec k, Vec c, double x, double rate, double t) {
                   return implied_probability_below(k, c, x, rate, t);
                 });
  r.add_function("implied_probability_between", "(strikes, call_prices, lower, upper, r=0.0, t=1.0)", "The risk-neutral probability that the underlying ends between `lower` and `upper`, from call prices.",
                 [](Vec k, Vec c, double lo, double hi, double rate, double t) {
                   return implied_probability_between(k, c, lo, hi, rate, t);
                 });
  r.add_function("cross_asset_edge", "(option_prob, market_price, transaction_cost=0.0)", "The edge between an option-implied probability and a prediction-market price, after `transaction_cost`.",
                 [](double p, double m, double c) { return cross_asset_edge(p, m, c); });
  r.add_function("risk_premium_adjustment", "(option_prob, market_price, historical_ratio=0.5)", "Blend of the option-implied probability and the market price weighted by `historical_ratio` (clamped to [0, 2]), clamped to [0, 1].",
                 [](double p, double m, double w) { return risk_premium_adjustment(p, m, w); });
}

}  // namespace zv::bind
