// Kalshi nets each market into one signed position: every order is a bid or
// an ask for YES (buying NO at p is selling YES at 1 - p), and what it trades
// first closes the opposite side held, then opens its own. A fill that meets
// a holding is told here as those economics are, in the long-only terms the
// engine's positions, journal and report read: the part that closes is a
// sell of the side held, the part that opens a buy of the other side.
//
//   std::optional<Fill> opening = kalshi::net_fill(fill, held_yes, held_no);
//   // fill: the closing part (or the whole fill); opening: the rest, if any
//
// The fee stays whole on the first part, under the venue's own fill id: the
// venue charges it per order, not per part, and a reconciliation by fill id
// then finds it where the venue has it. A second part (a fill that closes
// and opens) carries no fee and the venue's id plus kOpeningSuffix, so ids
// stay unique and the same venue fill always splits under the same ids.
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <string_view>

#include "core/records.hpp"

namespace zv::kalshi {

inline constexpr std::string_view kOpeningSuffix = ":open";

// The other side's price of a binary contract on Kalshi's grid of whole
// ten-thousandths of a dollar (1 - p in binary lands a hair off it).
inline double other_side_price(double p) { return std::round((1.0 - p) * 10'000.0) / 10'000.0; }

// Sizes below this are rounding noise of the venue's two-decimal counts.
inline constexpr double kNettingTolerance = 1e-9;

// Restates `fill` (in its order's terms: side, direction, that side's price)
// against what the account held of each side just before it. Returns the
// opening part when the fill both closes and opens; `fill` is then the
// closing part. A fill that only closes becomes a sell of the side held, one
// that only opens a buy of its side; neither splits.
inline std::optional<Fill> net_fill(Fill& fill, double held_yes, double held_no) {
  const bool bid = (fill.side == Side::Yes) == (fill.order_side == OrderSide::Buy);
  // A bid closes NO held, an ask YES held; what is left opens the other side.
  const Side held_side = bid ? Side::No : Side::Yes;
  const double held = std::max(bid ? held_no : held_yes, 0.0);
  const double closes = std::min(fill.size, held);
  const double opens = fill.size - closes;
  // The fill's price restated on a given side.
  const auto price_on = [&](Side s) { return s == fill.side ? fill.price : other_side_price(fill.price); };
  const auto restate = [&](Fill& f, Side side, OrderSide direction, double size) {
    f.price = price_on(side);
    f.side = side;
    f.order_side = direction;
    f.size = size;
  };
  const Side opened_side = bid ? Side::Yes : Side::No;
  if (!(closes > kNettingTolerance * std::max(1.0, fill.size))) {
    restate(fill, opened_side, OrderSide::Buy, fill.size);
    return std::nullopt;
  }
  if (!(opens > kNettingTolerance * std::max(1.0, fill.size))) {
    restate(fill, held_side, OrderSide::Sell, fill.size);
    return std::nullopt;
  }
  Fill opening = fill;
  restate(opening, opened_side, OrderSide::Buy, opens);
  opening.fill_id += kOpeningSuffix;
  opening.fee = 0.0;
  restate(fill, held_side, OrderSide::Sell, closes);
  return opening;
}

}  // namespace zv::kalshi
