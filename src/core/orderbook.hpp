// A level-2 order book of one instrument at one moment. Levels are kept in the
// order their producer gave them (best first); nothing here sorts or checks
// them, so every helper takes the first level of a side as its best.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zv {

using Level = std::pair<double, double>;  // (price, size)

struct OrderbookSnapshot {
  double timestamp = 0.0;
  std::string source;
  std::vector<Level> bids;  // descending price, by the producer's duty
  std::vector<Level> asks;  // ascending price

  std::optional<Level> best_bid() const;
  std::optional<Level> best_ask() const;
  double mid() const;
  double spread() const;
  double vwap_mid(std::size_t levels) const;
  double imbalance(std::size_t levels) const;
  double bid_depth(std::optional<std::size_t> levels) const;
  double ask_depth(std::optional<std::size_t> levels) const;
  std::pair<double, double> depth_within(double price_range) const;
};

std::string repr(const OrderbookSnapshot& s);

// The snapshot's reads over any book's levels (best first): the one
// arithmetic for every holder of a book, so each answers to the bit alike.
namespace book {
using Side = std::span<const Level>;
double vwap_mid(Side bids, Side asks, std::size_t levels);
double imbalance(Side bids, Side asks, std::size_t levels);
double depth(Side side, std::size_t levels);
std::pair<double, double> depth_within(Side bids, Side asks, double price_range);
}  // namespace book

}  // namespace zv
