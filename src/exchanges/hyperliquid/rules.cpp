// The venue's order rules checked before an order leaves: size decimals,
// the price grid and the minimum order value.
#include "exchanges/hyperliquid/rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "exchanges/live/json.hpp"

namespace zv::hyperliquid {

namespace {

// Digits after the point of a plain decimal text ("0.125" -> 3, "12" -> 0).
int decimals_of(std::string_view text) {
  const auto dot = text.find('.');
  return dot == std::string_view::npos ? 0 : static_cast<int>(text.size() - dot - 1);
}

// Significant digits of a plain decimal text: leading zeros do not count.
int significant_digits(std::string_view text) {
  int n = 0;
  bool started = false;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    if (c != '0') started = true;
    if (started) ++n;
  }
  return n;
}

std::string at_most(int n, std::string_view what) {
  return "more than " + std::to_string(n) + " " + std::string(what) + " allowed for ";
}

}  // namespace

std::optional<double> round_price_to_grid(double price, unsigned sz_decimals, bool spot) {
  if (!std::isfinite(price) || price <= 0.0) return std::nullopt;
  // The decimal exponent after rounding to five significant figures (so
  // 99999.7 counts as 1.0000e5), read from the correctly rounded text.
  char sci[64];
  std::snprintf(sci, sizeof sci, "%.4e", price);
  const char* e = std::strchr(sci, 'e');
  const int exponent = e ? std::atoi(e + 1) : 0;
  const int max_decimals = (spot ? 8 : 6) - static_cast<int>(sz_decimals);
  int decimals = std::min(4 - exponent, max_decimals);
  if (decimals < 0) decimals = 0;  // whole prices are always on the grid
  // One rounding of the exact value, to the coarser of the two limits.
  const std::string fixed = fmt_fixed(price, decimals);
  const double out = std::strtod(fixed.c_str(), nullptr);
  if (!(out > 0.0) || !std::isfinite(out)) return std::nullopt;
  return out;
}

void check_order(std::string_view coin, std::string_view price_text, std::string_view size_text,
                 std::optional<unsigned> sz_decimals, bool spot) {
  const std::string on = std::string(coin);
  const int size_decimals = static_cast<int>(sz_decimals.value_or(8));
  if (decimals_of(size_text) > size_decimals)
    throw SdkError::validation("hyperliquid: size " + std::string(size_text) + " has " +
                               at_most(size_decimals, "decimals") + on);
  // Whole prices are on the grid whatever their number of figures.
  if (decimals_of(price_text) > 0) {
    if (significant_digits(price_text) > 5)
      throw SdkError::validation("hyperliquid: price " + std::string(price_text) + " has " +
                                 at_most(5, "significant figures") + on);
    const int price_decimals = std::max(0, (spot ? 8 : 6) - static_cast<int>(sz_decimals.value_or(0)));
    if (decimals_of(price_text) > price_decimals)
      throw SdkError::validation("hyperliquid: price " + std::string(price_text) + " has " +
                                 at_most(price_decimals, "decimals") + on);
  }
  const double value = live::parse_decimal(price_text).value_or(0.0) * live::parse_decimal(size_text).value_or(0.0);
  if (!(value + 1e-9 >= kMinOrderValue))
    throw SdkError::validation("hyperliquid: order value $" + fmt_fixed(value, 2) + " is below the venue's minimum of $" +
                               fmt_fixed(kMinOrderValue, 0) + " for " + on);
}

}  // namespace zv::hyperliquid
