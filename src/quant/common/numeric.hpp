// Small numeric helpers the analytics share.
#pragma once

#include <cmath>
#include <vector>

namespace zv::quant {

// Non-finite values count as 0.0 in the analytics' outputs.
inline double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// ValueError "<name> must be a positive finite number" unless v is.
void check_positive_finite(double v, const char* name);
// ValueError "<name> must be a non-negative finite number" unless v is.
void check_nonnegative_finite(double v, const char* name);

// Ridge-stabilised (1e-8 on the diagonal) Cholesky solve of A x = c;
// vanishing pivots take fixed replacements so a singular design never fails,
// and non-finite results become 0.0.
std::vector<double> ridge_cholesky_solve(std::vector<std::vector<double>> a, const std::vector<double>& c);

}  // namespace zv::quant
