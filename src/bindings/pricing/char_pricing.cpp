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
    b.init(&HestonParams::make, {{"rho", kit::pb::float_(-0.7)}});
    b.readonly("v0", &HestonParams::v0);
    b.readonly("kappa", &HestonParams::kappa);
    b.readonly("theta", &HestonParams::theta);
    b.readonly("sigma_v", &HestonParams::sigma_v);
    b.readonly("rho", &HestonParams::rho);
    b.special("__repr__", [](const HestonParams& v) { return repr(v); });
  });
  r.add_class<MertonParams>("MertonParams", [](kit::ClassBuilder<MertonParams>& b) {
    b.init(&MertonParams::make, {{"jump_mean", kit::pb::float_(-0.1)}});
    b.readonly("jump_intensity", &MertonParams::jump_intensity);
    b.readonly("jump_mean", &MertonParams::jump_mean);
    b.readonly("jump_vol", &MertonParams::jump_vol);
    b.special("__repr__", [](const MertonParams& v) { return repr(v); });
  });
  r.add_class<VGParams>("VGParams", [](kit::ClassBuilder<VGParams>& b) {
    b.init(&VGParams::make, {{"theta", kit::pb::float_(-0.1)}});
    b.readonly("sigma", &VGParams::sigma);
    b.readonly("theta", &VGParams::theta);
    b.readonly("nu", &VGParams::nu);
    b.special("__repr__", [](const VGParams& v) { return repr(v); });
  });
  r.add_class<BinaryPrice>("BinaryPrice", [](kit::ClassBuilder<BinaryPrice>& b) {
    b.readonly("price", &BinaryPrice::price);
    b.readonly("delta", &BinaryPrice::delta);
    b.readonly("vega", &BinaryPrice::vega);
    b.readonly("model", &BinaryPrice::model);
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
