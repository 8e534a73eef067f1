// Prediction-market prices read as binary options: chains, surfaces, term
// structures and synthetic legs.
#include "quant/pricing/options_overlay.hpp"
#include "bindings/kit.hpp"

namespace zv::kit {
ZV_KIT_ENUM(zv::quant::SpreadStrategy)
}  // namespace zv::kit

#include "bindings/registration.hpp"

namespace zv::bind {

using namespace zv::quant;
using Vec = std::vector<double>;

void register_options_overlay(kit::Registry& r) {
  r.add_class<SyntheticOption>("SyntheticOption", [](kit::ClassBuilder<SyntheticOption>& b) {
    b.readonly("market_id", &SyntheticOption::market_id, "The market's id as passed.");
    b.readonly("strike", &SyntheticOption::strike, "Strike of the synthetic option on the probability, 0.5 for a chain built by `build_options_chain`.");
    b.readonly("expiry_days", &SyntheticOption::expiry_days, "Days to expiry (floored at 0.01 days for the pricing).");
    b.readonly("implied_vol", &SyntheticOption::implied_vol, "Implied volatility of the binary price, in [0, 5].");
    b.readonly("delta", &SyntheticOption::delta, "Change of the price per unit change of the underlying probability, in [0, 100].");
    b.readonly("gamma", &SyntheticOption::gamma, "Change of delta per unit change of the underlying probability, in [-100, 100].");
    b.readonly("theta", &SyntheticOption::theta, "Change of the price per day of time passing, in [-100, 100].");
    b.readonly("vega", &SyntheticOption::vega, "Change of the price per unit change of implied volatility, in [-100, 100].");
    b.readonly("price", &SyntheticOption::price, "The price after the clamp to [0.001, 0.999].");
    b.special("__repr__", [](const SyntheticOption& v) { return repr(v); });
  });
  r.add_class<VolSurfacePoint>("VolSurfacePoint", [](kit::ClassBuilder<VolSurfacePoint>& b) {
    b.init([](double strike, double expiry_days, double iv) { return VolSurfacePoint{strike, expiry_days, iv}; });
    b.readonly("strike", &VolSurfacePoint::strike, "The strike as passed.");
    b.readonly("expiry_days", &VolSurfacePoint::expiry_days, "Days to expiry as passed, without the floor.");
    b.readonly("implied_vol", &VolSurfacePoint::implied_vol, "Implied volatility at this strike and expiry.");
    b.special("__repr__", [](const VolSurfacePoint& v) { return repr(v); });
  });
  r.add_class<TermStructurePoint>("TermStructurePoint", [](kit::ClassBuilder<TermStructurePoint>& b) {
    b.init([](double expiry_days, double iv, double price) { return TermStructurePoint{expiry_days, iv, price}; });
    b.readonly("expiry_days", &TermStructurePoint::expiry_days, "Days to expiry as passed, without the floor.");
    b.readonly("implied_vol", &TermStructurePoint::implied_vol, "Implied volatility at this expiry.");
    b.readonly("price", &TermStructurePoint::price, "The price as passed, without the clamp.");
    b.special("__repr__", [](const TermStructurePoint& v) { return repr(v); });
  });
  r.add_enum<SpreadStrategy>();
  r.add_function("build_options_chain", "(market_ids, prices, expiry_days)",
                 "Build a synthetic options chain from prediction market prices.\n"
                 "\n"
                 "Treats each market price as a binary option and computes implied Greeks.",
                 [](std::vector<std::string> ids, Vec prices, Vec days) {
                   return build_options_chain(ids, prices, days);
                 });
  r.add_function("vol_surface", "(strikes, expiry_days, prices)",
                 "Build a volatility surface from prices at different strikes and expiries.\n"
                 "\n"
                 "Args:\n"
                 "    strikes: the strike of each point, carried along unchanged (it does not\n"
                 "        enter the volatility).\n"
                 "    expiry_days: time to expiry of each point, in calendar days (a year is\n"
                 "        365); below 0.01, zero and negatives included, priced as 0.01 days\n"
                 "        and reported as given.\n"
                 "    prices: each point's prediction-market price, a probability; clamped to\n"
                 "        [0.001, 0.999].\n"
                 "\n"
                 "Returns:\n"
                 "    list[VolSurfacePoint], one per index of the shortest list, in input\n"
                 "    order (not sorted). implied_vol is annualised, a fraction per sqrt(year)\n"
                 "    (1.76 = 176 %): |2 * inverse_normal(price)| / sqrt(days / 365), capped\n"
                 "    at 5.0 (also for a NaN price); prices p and 1 - p give the same value.\n"
                 "\n"
                 "Never raises on numbers; TypeError for an argument of the wrong type or a\n"
                 "str given as a list.",
                 [](Vec strikes, Vec days, Vec prices) { return vol_surface(strikes, days, prices); });
  r.add_function("term_structure", "(expiry_days, prices)", "Build a term structure from prices at different expiries.",
                 [](Vec days, Vec prices) { return term_structure(days, prices); });
  r.add_function("synthetic_butterfly", "(lower_market, center_market, upper_market, size)",
                 "Build synthetic butterfly spread legs.\n"
                 "\n"
                 "Returns (lower_buy, center_sell_2x, upper_buy) as (market_id, side, size) tuples.",
                 [](std::string lo, std::string c, std::string up, double size) {
                   return synthetic_butterfly(lo, c, up, size);
                 });
  r.add_function("synthetic_straddle", "(market_id, size)",
                 "Build synthetic straddle legs.\n"
                 "\n"
                 "Returns (yes_buy, no_buy) legs for the same market.",
                 [](std::string id, double size) { return synthetic_straddle(id, size); });
  r.add_function("calendar_spread_legs", "(near_market, far_market, size)",
                 "Build calendar spread legs between near and far expiry.",
                 [](std::string near, std::string far, double size) { return calendar_spread_legs(near, far, size); });
}

}  // namespace zv::bind
