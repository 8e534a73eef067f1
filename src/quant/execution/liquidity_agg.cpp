/*
 * Merges price levels from several venues into one book and splits an order across them.
 * aggregate_books filters and sorts each side best price first, and the rest depends on that
 * order: best_venue takes the front level, and smart_route walks from the front until the order is
 * filled. Levels of equal price from different venues stay separate entries.
 */
#include "quant/execution/liquidity_agg.hpp"

#include <algorithm>
#include <cmath>

#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv::quant {

namespace {

// The sort is stable, so venues quoting the same price keep their input order, which decides who
// is filled first.
std::vector<AggregatedLevel> side_levels(const std::vector<VenueLevel>& in, bool descending) {
  std::vector<AggregatedLevel> out;
  out.reserve(in.size());
  for (const auto& [venue, price, size] : in)
    if (positive_finite(price) && positive_finite(size)) out.push_back({price, size, venue});
  // Only finite prices remain, so the comparison is a strict weak order.
  if (descending)
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.price > b.price; });
  else
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.price < b.price; });
  return out;
}

}  // namespace

double AggregatedBook::spread() const {
  // Can be negative when one venue's bid is above another's ask, since merged books may cross.
  double s = best_ask - best_bid;
  return std::isfinite(s) ? s : 0.0;
}

AggregatedBook aggregate_books(const std::vector<VenueLevel>& venue_bids, const std::vector<VenueLevel>& venue_asks) {
  AggregatedBook b;
  b.bids = side_levels(venue_bids, true);
  b.asks = side_levels(venue_asks, false);
  b.best_bid = b.bids.empty() ? 0.0 : b.bids.front().price;
  b.best_ask = b.asks.empty() ? 0.0 : b.asks.front().price;
  // A mid needs both sides; with either one empty it stays 0.
  double mid = (b.best_bid > 0 && b.best_ask > 0) ? (b.best_bid + b.best_ask) * 0.5 : 0.0;
  b.mid_price = std::isfinite(mid) ? mid : 0.0;
  // Negative zero is the exact identity of floating-point addition, so the sum keeps even the sign
  // of a zero; an empty side leaves -0.0.
  b.total_bid_size = -0.0;
  for (const auto& l : b.bids) b.total_bid_size += l.size;
  b.total_ask_size = -0.0;
  for (const auto& l : b.asks) b.total_ask_size += l.size;
  return b;
}

std::pair<std::string, double> best_venue(const AggregatedBook& book, const std::string& side) {
  // Buying consumes asks. Any string other than exactly "buy" reads the bids, in smart_route as
  // well.
  const auto& levels = side == "buy" ? book.asks : book.bids;
  if (levels.empty()) return {"", 0.0};
  return {levels.front().venue, levels.front().price};
}

SmartRouteDecision smart_route(const AggregatedBook& book, const std::string& side, double size) {
  SmartRouteDecision d;
  // A NaN or infinite size would sweep the whole side: route nothing instead.
  if (!(std::isfinite(size) && size > 0)) return d;
  const auto& levels = side == "buy" ? book.asks : book.bids;
  double remaining = size, cost = 0.0;
  for (const auto& l : levels) {
    if (remaining <= 0) break;
    // For a size of 8 against asks of 5 at 100 and 5 at 101, this takes 5 and then 3, for a cost
    // of 500 + 303 = 803.
    double take = std::min(remaining, l.size);
    d.fills_across_venues.emplace_back(l.venue, l.price, take);
    cost += take * l.price;
    remaining -= take;
  }
  // Less than the requested size when the side runs out of levels, so callers must compare d.size
  // with what they asked for.
  double filled = size - remaining;
  if (filled > 0) {
    // The average price over all fills, 803 / 8 = 100.375 in the example above, whereas d.venue
    // names only the first venue filled.
    double p = cost / filled;
    d.price = std::isfinite(p) ? p : 0.0;
  }
  if (!d.fills_across_venues.empty()) d.venue = std::get<0>(d.fills_across_venues.front());
  d.expected_cost = std::isfinite(cost) ? cost : 0.0;
  d.size = filled;
  return d;
}

// Builds and sorts the whole book just for its mid, so a caller that needs more should keep the
// result of aggregate_books.
double merged_mid_price(const std::vector<VenueLevel>& venue_bids, const std::vector<VenueLevel>& venue_asks) {
  return aggregate_books(venue_bids, venue_asks).mid_price;
}

std::string repr(const AggregatedLevel& l) {
  return "AggregatedLevel(price=" + fmt_fixed(l.price, 4) + ", size=" + fmt_fixed(l.size, 2) + ", venue='" + l.venue +
         "')";
}
std::string repr(const AggregatedBook& b) {
  return "AggregatedBook(bid=" + fmt_fixed(b.best_bid, 4) + ", ask=" + fmt_fixed(b.best_ask, 4) + ", mid=" +
         fmt_fixed(b.mid_price, 4) + ", bid_depth=" + fmt_fixed(b.total_bid_size, 2) + ", ask_depth=" +
         fmt_fixed(b.total_ask_size, 2) + ")";
}
std::string repr(const SmartRouteDecision& d) {
  return "SmartRouteDecision(venue='" + d.venue + "', price=" + fmt_fixed(d.price, 4) + ", cost=" +
         fmt_fixed(d.expected_cost, 4) + ")";
}
std::string repr(const VenueMapping& m) {
  return "VenueMapping(id='" + m.canonical_id + "', venues=" + std::to_string(m.venue_market_ids.size()) + ")";
}

}  // namespace zv::quant
