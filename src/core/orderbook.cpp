#include "core/orderbook.hpp"

#include <algorithm>

#include "core/numfmt.hpp"

namespace zv {

std::optional<Level> OrderbookSnapshot::best_bid() const {
  if (bids.empty()) return std::nullopt;
  return bids.front();
}

std::optional<Level> OrderbookSnapshot::best_ask() const {
  if (asks.empty()) return std::nullopt;
  return asks.front();
}

double OrderbookSnapshot::mid() const {
  if (bids.empty() || asks.empty()) return 0.0;
  return (bids.front().first + asks.front().first) * 0.5;
}

double OrderbookSnapshot::spread() const {
  if (bids.empty() || asks.empty()) return 0.0;
  return asks.front().first - bids.front().first;
}

double OrderbookSnapshot::vwap_mid(std::size_t levels) const { return book::vwap_mid(bids, asks, levels); }

double OrderbookSnapshot::imbalance(std::size_t levels) const { return book::imbalance(bids, asks, levels); }

double OrderbookSnapshot::bid_depth(std::optional<std::size_t> levels) const {
  return book::depth(bids, levels.value_or(bids.size()));
}

double OrderbookSnapshot::ask_depth(std::optional<std::size_t> levels) const {
  return book::depth(asks, levels.value_or(asks.size()));
}

std::pair<double, double> OrderbookSnapshot::depth_within(double price_range) const {
  return book::depth_within(bids, asks, price_range);
}

std::string repr(const OrderbookSnapshot& s) {
  return "OrderbookSnapshot(bids=" + std::to_string(s.bids.size()) + " asks=" + std::to_string(s.asks.size()) +
         " spread=" + fmt_fixed(s.spread(), 4) + " mid=" + fmt_fixed(s.mid(), 4) + ")";
}

namespace book {

// Sums of sizes start from -0.0 so that an empty sum keeps its sign, as
// callers comparing with other implementations expect.
double depth(Side side, std::size_t levels) {
  double s = -0.0;
  for (std::size_t i = 0; i < std::min(levels, side.size()); ++i) s += side[i].second;
  return s;
}

double vwap_mid(Side bids, Side asks, std::size_t levels) {
  double bn = 0.0, bv = 0.0, an = 0.0, av = 0.0;
  for (std::size_t i = 0; i < std::min(levels, bids.size()); ++i) {
    bn += bids[i].first * bids[i].second;
    bv += bids[i].second;
  }
  for (std::size_t i = 0; i < std::min(levels, asks.size()); ++i) {
    an += asks[i].first * asks[i].second;
    av += asks[i].second;
  }
  if (bv > 0.0) {
    double bid_vwap = bn / bv;
    if (av > 0.0) return (bid_vwap + an / av) * 0.5;
    return bid_vwap;
  }
  if (av > 0.0) return an / av;
  return 0.0;
}

double imbalance(Side bids, Side asks, std::size_t levels) {
  double b = depth(bids, levels);
  double a = depth(asks, levels);
  double total = b + a;
  if (total <= 0.0) return 0.5;
  return b / total;
}

std::pair<double, double> depth_within(Side bids, Side asks, double price_range) {
  if (bids.empty() || asks.empty()) return {0.0, 0.0};
  const double m = (bids.front().first + asks.front().first) * 0.5;
  if (!(m > 0.0)) return {0.0, 0.0};
  double b = -0.0, a = -0.0;
  for (const auto& [p, s] : bids) {
    if (!(price_range >= m - p)) break;
    b += s;
  }
  for (const auto& [p, s] : asks) {
    if (!(price_range >= p - m)) break;
    a += s;
  }
  return {b, a};
}

}  // namespace book

}  // namespace zv
