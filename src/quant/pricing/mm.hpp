// Market-making quotes (Avellaneda-Stoikov) and volatility estimators. Every
// function returns a neutral value for numbers it cannot use; none throws.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

namespace zv::quant {

inline constexpr double kSqrt365 = 19.1049731745428;

double reservation_price(double mid, double inventory, double gamma, double volatility, double time_horizon);
double optimal_spread(double volatility, double inventory, double gamma, double kappa, double time_horizon);
double competitive_spread(double base_spread, double book_spread, double book_imbalance, double aggression);
std::pair<double, double> mm_size(double base_size, double inventory, double max_position, double fill_rate,
                                  double skew_factor);
double estimate_volatility(std::span<const double> prices, bool annualize);
double parkinson_vol(std::span<const double> highs, std::span<const double> lows, bool annualize);
double garman_klass_vol(std::span<const double> opens, std::span<const double> highs,
                        std::span<const double> lows, std::span<const double> closes, bool annualize);
double yang_zhang_vol(std::span<const double> opens, std::span<const double> highs,
                      std::span<const double> lows, std::span<const double> closes, bool annualize);
double ewma_vol(std::span<const double> prices, std::uint64_t span, bool annualize);
// between_steps (when given) is called between output values.
std::vector<double> rolling_vol(std::span<const double> prices, std::uint64_t window, bool annualize,
                                const std::function<void()>& between_steps = {});
double toxicity_adjusted_spread(double base_spread, double vpin, double sensitivity);

// Gueant-Lehalle-Fernandez-Tapia's closed-form approximation of the optimal
// quotes of a market maker holding q lots (one lot per fill, risk aversion
// gamma, arrival rate A * exp(-kappa * depth), volatility sigma, all in the
// price's and the clock's units): the bid sits half_spread + skew * q below
// the mid, the ask half_spread - skew * q above it, with
//   c1 = ln(1 + gamma / kappa) / gamma
//   c2 = sqrt(gamma / (2 A kappa) * (1 + gamma / kappa)^(kappa / gamma + 1))
//   half_spread = c1 + sigma * c2 / 2,  skew = sigma * c2.
// A parameter that is not finite and positive (sigma: not finite or below 0)
// gives (0, 0).
struct GlftQuote {
  double half_spread = 0.0;
  double skew = 0.0;
};
GlftQuote glft_quote(double gamma, double kappa, double intensity, double volatility);

}  // namespace zv::quant
