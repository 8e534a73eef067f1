// Market-making quotes (Avellaneda-Stoikov) and volatility estimators. Every
// function returns a neutral value for numbers it cannot use; none throws.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace zv::quant {

inline constexpr double kSqrt365 = 19.1049731745428;

double reservation_price(double mid, double inventory, double gamma, double volatility, double time_horizon);
double optimal_spread(double volatility, double inventory, double gamma, double kappa, double time_horizon);
double competitive_spread(double base_spread, double book_spread, double book_imbalance, double aggression);
std::pair<double, double> mm_size(double base_size, double inventory, double max_position, double fill_rate,
                                  double skew_factor);
double estimate_volatility(const std::vector<double>& prices, bool annualize);
double parkinson_vol(const std::vector<double>& highs, const std::vector<double>& lows, bool annualize);
double garman_klass_vol(const std::vector<double>& opens, const std::vector<double>& highs,
                        const std::vector<double>& lows, const std::vector<double>& closes, bool annualize);
double yang_zhang_vol(const std::vector<double>& opens, const std::vector<double>& highs,
                      const std::vector<double>& lows, const std::vector<double>& closes, bool annualize);
double ewma_vol(const std::vector<double>& prices, std::uint64_t span, bool annualize);
std::vector<double> rolling_vol(const std::vector<double>& prices, std::uint64_t window, bool annualize);
double toxicity_adjusted_spread(double base_spread, double vpin, double sensitivity);

}  // namespace zv::quant
