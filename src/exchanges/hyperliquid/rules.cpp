// The venue's order rules checked before an order leaves: the price grid.
#include "exchanges/hyperliquid/rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/numfmt.hpp"

namespace zv::hyperliquid {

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

}  // namespace zv::hyperliquid
