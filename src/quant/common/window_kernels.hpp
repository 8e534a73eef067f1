// Sliding-window and array kernels shared by the analytics. The window kernels
// compute several neighbouring windows side by side, one lane per window, so
// each window keeps exactly the term order of a plain left-to-right sum (its
// value is bit-for-bit the naive one) while the lanes fill the vector unit.
#pragma once

#include <cstddef>

namespace zv::quant::kern {

// out[s] = (x[s] + x[s+1] + ... + x[s+w-1]) / w, summed left to right, for s < count.
void window_means(const double* x, std::size_t w, std::size_t count, double* out);

// out[s] = sum over i < w, left to right, of (x[s+i] - m[s]) * (y[s+i] - k[s]).
void window_cross_dev(const double* x, const double* m, const double* y, const double* k, std::size_t w,
                      std::size_t count, double* out);

// For each window s < count of two series, in one pass per stage: the means
// ma, mb (as window_means) and the sums c of (a - ma)(b - mb), sa of
// (a - ma)^2 and sb of (b - mb)^2 (as window_cross_dev); same bits as those.
void window_pair_moments(const double* a, const double* b, std::size_t w, std::size_t count, double* ma, double* mb,
                         double* c, double* sa, double* sb);

// out[o] = sum over l < W, l ascending from 0.0, of wt[l] * x[o + W - 1 - l], for o < count.
void lagged_dot(const double* x, const double* wt, std::size_t W, std::size_t count, double* out);

// x[i] = log(x[i]) over the whole array.
void log_inplace(double* x, std::size_t n);

}  // namespace zv::quant::kern

#include <cstdint>
#include <functional>
#include <vector>

namespace zv::quant::kern {

// out[s] = x[s] + x[s+1] + ... + x[s+w-1], summed left to right, for s < count.
void window_sums(const double* x, std::size_t w, std::size_t count, double* out);

// Positions 0..n-1 ordered by value ascending, -0.0 equal to 0.0, NaN after
// every number and NaNs equal to each other, ties in position order: the
// order a stable sort with that comparison gives, found by a radix sort.
// between_steps, when given, is called between the passes over the values (it
// may throw to abandon the sort).
std::vector<std::size_t> stable_order_nan_last(const double* v, std::size_t n,
                                               const std::function<void()>& between_steps = {});

// Fast non-dominated sort (maximisation) of n rows of m values held column by
// column (col k at x + k * n): the same fronts, in the same member order, as
// the pairwise counting sort that walks p, then q ascending. m must be >= 1.
// Rows with NaN (where dominance can cycle) take the pairwise path itself.
// between_steps (if set) runs every so many rows, so a long sort still checks for Ctrl-C.
std::vector<std::vector<std::uint32_t>> pareto_fronts(const double* x, std::size_t n, std::size_t m,
                                                      const std::function<void()>& between_steps);

}  // namespace zv::quant::kern
