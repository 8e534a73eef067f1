// Prediction-market prices read as at-the-money binary options: implied
// volatility and Greeks, chains, surfaces, term structures and the legs of
// synthetic structures.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/enums.hpp"

namespace zv::quant {

enum class SpreadStrategy : std::uint8_t { Butterfly, Straddle, CalendarSpread };

struct SyntheticOption {
  std::string market_id;
  double strike = 0.5, expiry_days = 0.0, implied_vol = 0.0, delta = 0.0, gamma = 0.0, theta = 0.0, vega = 0.0,
         price = 0.0;
};
struct VolSurfacePoint {
  double strike = 0.0, expiry_days = 0.0, implied_vol = 0.0;
};
struct TermStructurePoint {
  double expiry_days = 0.0, implied_vol = 0.0, price = 0.0;
};
using Leg = std::tuple<std::string, std::string, double>;

std::string repr(const SyntheticOption& o);
std::string repr(const VolSurfacePoint& p);
std::string repr(const TermStructurePoint& p);

// Hastings' rational approximation of the inverse normal.
double hastings_inverse_normal(double p);
// The implied volatility of a binary price with `expiry_days` to go.
double overlay_implied_vol(double price, double expiry_days);

std::vector<SyntheticOption> build_options_chain(const std::vector<std::string>& market_ids,
                                                 const std::vector<double>& prices,
                                                 const std::vector<double>& expiry_days);
std::vector<VolSurfacePoint> vol_surface(const std::vector<double>& strikes, const std::vector<double>& expiry_days,
                                         const std::vector<double>& prices);
std::vector<TermStructurePoint> term_structure(const std::vector<double>& expiry_days,
                                               const std::vector<double>& prices);
std::vector<Leg> synthetic_butterfly(const std::string& lower, const std::string& center, const std::string& upper,
                                     double size);
std::vector<Leg> synthetic_straddle(const std::string& market_id, double size);
std::vector<Leg> calendar_spread_legs(const std::string& near_market, const std::string& far_market, double size);

}  // namespace zv::quant

namespace zv {
template <>
struct EnumTraits<quant::SpreadStrategy> {
  static constexpr std::string_view class_name = "SpreadStrategy";
  static constexpr std::array<std::string_view, 3> names{"Butterfly", "Straddle", "CalendarSpread"};
  static constexpr std::array<std::string_view, 0> str{};
  static constexpr std::array<std::string_view, 0> stored{};
};
}  // namespace zv
