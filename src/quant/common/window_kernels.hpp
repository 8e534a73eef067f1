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

// r[i] = p[i + 1] / p[i] where both prices are positive and finite, else 1.0
// (whose log is exactly 0), for i < len (p holds len + 1 values); returns how
// many pairs are valid.
std::size_t valid_pair_ratios(const double* p, std::size_t len, double* r);

// For bars: hl[i] = h[i] / l[i] where both are positive and finite and
// l <= h, else 1.0 (parkinson_ratios); and with opens and closes too,
// hl[i] = h / l and co[i] = c / o where all four are positive and finite,
// else both 1.0, returning how many bars are valid (garman_klass_ratios).
void parkinson_ratios(const double* h, const double* l, std::size_t len, double* hl);
std::size_t garman_klass_ratios(const double* o, const double* h, const double* l, const double* c,
                                std::size_t len, double* hl, double* co);

// The sum of 0.5 a[i]^2 - k d[i]^2 in eight interleaved partial sums.
double half_sq_minus_lanes(const double* a, const double* d, std::size_t n, double k);

// The sum of x[0..n), and of (x[i] - c)^2, each in eight interleaved partial
// sums (so the vector unit can run them) added pairwise at the end.
double sum_lanes(const double* x, std::size_t n);
double sum_sq_dev_lanes(const double* x, std::size_t n, double c);

// x[i] = log(x[i]) by glibc's vector logarithm (libmvec, within 4 ulp; its
// special values as the scalar log's) where the CPU has AVX-512 or AVX2,
// else by the scalar log. log(1) is exactly 0 either way.
void log_inplace_wide(double* x, std::size_t n);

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
