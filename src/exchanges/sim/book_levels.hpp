// The book simulator's rules for a level, shared by its whole-book and its
// level-change paths: which levels a book keeps and when two prices are one.
#pragma once

#include <algorithm>
#include <cmath>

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

}  // namespace zv::book_levels
