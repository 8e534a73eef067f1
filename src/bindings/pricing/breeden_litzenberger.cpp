// Risk-neutral densities from call strips and option-implied edges.
#include "quant/pricing/breeden_litzenberger.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

using namespace zv::quant;
using Vec = std::vector<double>;

void register_breeden_litzenberger(kit::Registry& r) {
  r.add_class<RiskNeutralDensity>("RiskNeutralDensity", [](kit::ClassBuilder<RiskNeutralDensity>& b) {
    b.readonly("strikes", &RiskNeutralDensity::strikes);
    b.readonly("densities", &RiskNeutralDensity::densities);
    b.readonly("cdf", &RiskNeutralDensity::cdf);
    b.readonly("mean", &RiskNeutralDensity::mean);
    b.readonly("variance", &RiskNeutralDensity::variance);
    b.special("__repr__", [](const RiskNeutralDensity& v) { return repr(v); });
  });
  r.add_class<CrossAssetEdge>("CrossAssetEdge", [](kit::ClassBuilder<CrossAssetEdge>& b) {
    b.readonly("option_implied_prob", &CrossAssetEdge::option_implied_prob);
    b.readonly("market_price", &CrossAssetEdge::market_price);
    b.readonly("raw_edge", &CrossAssetEdge::raw_edge);
    b.readonly("adjusted_edge", &CrossAssetEdge::adjusted_edge);
    b.readonly("confidence", &CrossAssetEdge::confidence);
    b.special("__repr__", [](const CrossAssetEdge& v) { return repr(v); });
  });
  r.add_function("risk_neutral_density", "(strikes, call_prices, r=0.0, t=1.0)", "",
                 [](Vec k, Vec c, double rate, double t) { return risk_neutral_density(k, c, rate, t); });
  r.add_function("implied_probability_above", "(strikes, call_prices, threshold, r=0.0, t=1.0)", "",
                 [](Vec k, Vec c, double x, double rate, double t) {
                   return implied_probability_above(k, c, x, rate, t);
                 });
  r.add_function("implied_probability_below", "(strikes, call_prices, threshold, r=0.0, t=1.0)", "",
                 [](Vec k, Vec c, double x, double rate, double t) {
                   return implied_probability_below(k, c, x, rate, t);
                 });
  r.add_function("implied_probability_between", "(strikes, call_prices, lower, upper, r=0.0, t=1.0)", "",
                 [](Vec k, Vec c, double lo, double hi, double rate, double t) {
                   return implied_probability_between(k, c, lo, hi, rate, t);
                 });
  r.add_function("cross_asset_edge", "(option_prob, market_price, transaction_cost=0.0)", "",
                 [](double p, double m, double c) { return cross_asset_edge(p, m, c); });
  r.add_function("risk_premium_adjustment", "(option_prob, market_price, historical_ratio=0.5)", "",
                 [](double p, double m, double w) { return risk_premium_adjustment(p, m, w); });
}

}  // namespace zv::bind
