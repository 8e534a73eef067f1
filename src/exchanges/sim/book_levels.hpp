// The book simulator's rules for a level, shared by its whole-book and its
// level-change paths: which levels a book keeps and when two prices are one.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace zv::book_levels {

// Level prices come from the strategy's own numbers; two that differ only in
// the last bits of a double are the same price level.
inline constexpr double kPriceTolerance = 1e-12;

inline bool same_price(double a, double b) {
  return std::fabs(a - b) <= kPriceTolerance * std::max(1.0, std::fabs(b));
}

// A level a book keeps: a finite, non-negative price and size (any other
// could only yield a NaN or negative fill).
inline bool usable(double price, double size) {
  return std::isfinite(price) && std::isfinite(size) && price >= 0.0 && size >= 0.0;
}

// The first level of a side kept best first (bids high to low) that is not
// better than `price`: std::lower_bound's answer. Books change and are
// queued at near the touch, so the first few levels are looked at one by
// one (a branch the predictor learns) before a binary search of the rest.
template <class Side>
auto level_place(Side& side, bool bids, double price) {
  constexpr std::size_t kLinear = 8;
  auto it = side.begin();
  const auto end = side.end();
  const auto better = [bids](double a, double b) { return bids ? a > b : a < b; };
  for (std::size_t k = 0; k < kLinear; ++k, ++it)
    if (it == end || !better(it->first, price)) return it;
  return std::lower_bound(it, end, price, [&](const auto& level, double p) { return better(level.first, p); });
}

// level_place's answer taken from `hint` (where another copy of the same
// book has the level) when the side agrees: every level before it better
// than `price`, the one at it not. A wrong hint costs two comparisons and
// the search.
template <class Side>
auto level_place(Side& side, bool bids, double price, std::size_t hint) {
  if (hint <= side.size()) {
    const auto better = [bids](double a, double b) { return bids ? a > b : a < b; };
    if ((hint == 0 || better(side[hint - 1].first, price)) && (hint == side.size() || !better(side[hint].first, price)))
      return side.begin() + static_cast<std::ptrdiff_t>(hint);
  }
  return level_place(side, bids, price);
}

}  // namespace zv::book_levels
