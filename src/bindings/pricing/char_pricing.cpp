// Binary pricing under Heston, Merton and variance gamma, and the binary
// implied volatility.
#include "quant/pricing/char_pricing.hpp"
#include "bindings/kit.hpp"

namespace zv::kit {
ZV_KIT_ENUM(zv::quant::PricingModel)
}  // namespace zv::kit

#include "bindings/registration.hpp"

namespace zv::bind {

using namespace zv::quant;

void register_char_pricing(kit::Registry& r) {
  r.add_enum<PricingModel>();
  r.add_class<HestonParams>("HestonParams", [](kit::ClassBuilder<HestonParams>& b) {
    b.init(&HestonParams::make);
    b.readonly("v0", &HestonParams::v0, "Variance at the start (a variance, not a volatility).");
    b.readonly("kappa", &HestonParams::kappa, "Speed of mean reversion of the variance.");
    b.readonly("theta", &HestonParams::theta, "Long-run mean of the variance.");
    b.readonly("sigma_v", &HestonParams::sigma_v, "Volatility of the variance.");
    b.readonly("rho", &HestonParams::rho, "Correlation between the spot and variance shocks.");
    b.special("__repr__", [](const HestonParams& v) { return repr(v); });
  });
  r.add_class<MertonParams>("MertonParams", [](kit::ClassBuilder<MertonParams>& b) {
    b.init(&MertonParams::make);
    b.readonly("jump_intensity", &MertonParams::jump_intensity, "Expected number of jumps per unit time (lambda).");
    b.readonly("jump_mean", &MertonParams::jump_mean, "Mean of the logarithm of a jump factor.");
    b.readonly("jump_vol", &MertonParams::jump_vol, "Standard deviation of the logarithm of a jump factor.");
    b.special("__repr__", [](const MertonParams& v) { return repr(v); });
  });
  r.add_class<VGParams>("VGParams", [](kit::ClassBuilder<VGParams>& b) {
    b.init(&VGParams::make);
    b.readonly("sigma", &VGParams::sigma, "Volatility of the Brownian motion run on gamma time.");
    b.readonly("theta", &VGParams::theta, "Drift of the Brownian motion run on gamma time (skew); -0.1 by default.");
    b.readonly("nu", &VGParams::nu, "Variance rate of the gamma time change (kurtosis).");
    b.special("__repr__", [](const VGParams& v) { return repr(v); });
  });
  r.add_class<BinaryPrice>("BinaryPrice", [](kit::ClassBuilder<BinaryPrice>& b) {
    b.readonly("price", &BinaryPrice::price, "Discounted probability that the underlying ends above the strike, in [0, 1].");
    b.readonly("delta", &BinaryPrice::delta, "Change of `price` per unit change of the spot `s0`.");
    b.readonly("vega", &BinaryPrice::vega, "Change of `price` per unit change of the model's volatility parameter (Heston `v0`, a variance; Merton `vol`; VG `sigma`).");
    b.readonly("model", &BinaryPrice::model, "The `PricingModel` that made the price.");
    b.special("__repr__", [](const BinaryPrice& v) { return repr(v); });
  });
  r.add_function("binary_price_heston", "(strike, time_to_expiry, params, r=0.0, s0=1.0)",
                 "Price a binary option under the Heston stochastic volatility model.",
                 [](double strike, double t, const HestonParams& p, double rate, double s0) {
                   return binary_price_heston(strike, t, p, rate, s0);
                 });
  r.add_function("binary_price_merton", "(strike, time_to_expiry, vol, params, r=0.0, s0=1.0)",
                 "Price a binary option under the Merton jump-diffusion model.",
                 [](double strike, double t, double vol, const MertonParams& p, double rate, double s0) {
                   return binary_price_merton(strike, t, vol, p, rate, s0);
                 });
  r.add_function("binary_price_vg", "(strike, time_to_expiry, params, r=0.0, s0=1.0)",
                 "Price a binary option under the Variance Gamma model.",
                 [](double strike, double t, const VGParams& p, double rate, double s0) {
                   return binary_price_vg(strike, t, p, rate, s0);
                 });
  r.add_function("implied_vol_from_binary", "(price, strike, time_to_expiry, r=0.0, s0=1.0)",
                 "Implied vol from a binary option price using bisection.",
                 [](double price, double strike, double t, double rate, double s0) {
                   return implied_vol_from_binary(price, strike, t, rate, s0);
                 });
}

}  // namespace zv::bind
