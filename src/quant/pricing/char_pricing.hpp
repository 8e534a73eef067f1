// Binary (cash-or-nothing call) pricing under Heston, Merton jump-diffusion
// and variance gamma by Gil-Pelaez inversion of the log-return's
// characteristic function, and the Black-Scholes binary implied volatility.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/enums.hpp"

namespace zv::quant {

enum class PricingModel : std::uint8_t { Heston, MertonJump, VarianceGamma };

struct HestonParams {
  double v0 = 0.04, kappa = 2.0, theta = 0.04, sigma_v = 0.3, rho = -0.7;
  // Throws ArgError (ValueError) for values outside the model's domain.
  static HestonParams make(double v0, double kappa, double theta, double sigma_v, double rho);
};
struct MertonParams {
  double jump_intensity = 0.1, jump_mean = -0.1, jump_vol = 0.2;
  static MertonParams make(double jump_intensity, double jump_mean, double jump_vol);
};
struct VGParams {
  double sigma = 0.2, theta = -0.1, nu = 0.5;
  static VGParams make(double sigma, double theta, double nu);
};

struct BinaryPrice {
  double price = 0.0, delta = 0.0, vega = 0.0;
  PricingModel model = PricingModel::Heston;
};

std::string repr(const HestonParams& p);
std::string repr(const MertonParams& p);
std::string repr(const VGParams& p);
std::string repr(const BinaryPrice& p);

BinaryPrice binary_price_heston(double strike, double time_to_expiry, const HestonParams& p, double r, double s0);
BinaryPrice binary_price_merton(double strike, double time_to_expiry, double vol, const MertonParams& p, double r,
                                double s0);
BinaryPrice binary_price_vg(double strike, double time_to_expiry, const VGParams& p, double r, double s0);

// Black-Scholes binary call exp(-rT) N(d2) with the Abramowitz-Stegun normal.
double bs_binary_call(double vol, double strike, double time_to_expiry, double r, double s0);
// The volatility in [0.001, 5] whose Black-Scholes binary price is `price`;
// NaN when no volatility there reproduces it.
double implied_vol_from_binary(double price, double strike, double time_to_expiry, double r, double s0);

}  // namespace zv::quant

namespace zv {
template <>
struct EnumTraits<quant::PricingModel> {
  static constexpr std::string_view class_name = "PricingModel";
  static constexpr std::array<std::string_view, 3> names{"Heston", "MertonJump", "VarianceGamma"};
  static constexpr std::array<std::string_view, 0> str{};
  static constexpr std::array<std::string_view, 0> stored{};
};
}  // namespace zv
