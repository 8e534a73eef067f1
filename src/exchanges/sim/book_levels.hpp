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

// Levels from the best looked at one by one before a search's binary part.
inline constexpr std::size_t kLinearLevels = 8;

// The first level of a side kept best first (bids high to low) that is not
// better than `price`: std::lower_bound's answer. Books change and are
// queued at near the touch, so the first few levels are looked at one by
// one (a branch the predictor learns) before a binary search of the rest.
template <class Side>
auto level_place(Side& side, bool bids, double price) {
  auto it = side.begin();
  const auto end = side.end();
  const auto better = [bids](double a, double b) { return bids ? a > b : a < b; };
  for (std::size_t k = 0; k < kLinearLevels; ++k, ++it)
    if (it == end || !better(it->first, price)) return it;
  return std::lower_bound(it, end, price, [&](const auto& level, double p) { return better(level.first, p); });
}

// level_place's index over n levels that are followed by one at a NaN price,
// which no price is better than: the walk stops there without a test for
// the end (for a book kept with that level past its last, as the event
// builder keeps its own).
// Inlined: the builder's every row searches (a call cost it about 1 %).
template <bool Bids, class Level>
[[gnu::always_inline]] inline std::size_t level_place_before_nan(const Level* levels, std::size_t n, double price) {
  const auto better = [](double a, double b) { return Bids ? a > b : a < b; };
  if (n > kLinearLevels && better(levels[kLinearLevels - 1].first, price))
    return static_cast<std::size_t>(
        std::lower_bound(levels + kLinearLevels, levels + n, price,
                         [&](const Level& level, double p) { return better(level.first, p); }) -
        levels);
  std::size_t k = 0;
  while (better(levels[k].first, price)) ++k;
  return k;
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
