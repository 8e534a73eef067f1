// The Kalshi order-book feed's reading rules: levels in cents per side, the
// yes contract's bid, implied ask and mid, and the failure back-off.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "core/orderbook.hpp"

namespace zv::feeds::polling {

// A Kalshi market ticker as the feeds and the market's record take it:
// letters, digits, "-", "_" and "." (a strike such as T45.5), never a path
// step ("." or ".."); empty passes (the polled feed's default).
bool kalshi_ticker_ok(std::string_view ticker);

// One side's usable levels in dollars, highest price first (stable). A side
// that is missing or not an array is empty; `non_finite` counts the levels
// dropped for a NaN or infinite price or quantity.
std::vector<Level> kalshi_side_levels(const boost::json::value& book, std::string_view side,
                                      std::size_t* non_finite = nullptr);

struct KalshiPrices {
  double bid = 0.0;  // best yes bid
  double ask = 0.0;  // 1 - best no bid, when that bid is in (0, 1]
  double mid = 0.0;  // 0 when there is nothing to write
};
KalshiPrices kalshi_prices(const std::vector<Level>& yes, const std::vector<Level>& no);

// No levels turned into yes asks (1 - p), lowest price first (stable).
std::vector<Level> kalshi_yes_asks(const std::vector<Level>& no);

inline constexpr std::uint64_t kKalshiBaseIntervalMs = 2000;
inline constexpr std::uint64_t kKalshiMaxIntervalMs = 30000;
// The wait after a failed poll.
std::uint64_t kalshi_backoff_ms(std::uint64_t current_ms);

}  // namespace zv::feeds::polling
