/*
 * Computes hierarchical risk parity weights and cleans covariance matrices through their
 * eigenvalues. hrp_weights turns correlations into distances, clusters them, orders the assets by
 * the tree and splits the capital down that order with cluster_variance. denoise_covariance and
 * detone_covariance share another path: jacobi_eigen, then sort_eigenpairs_descending, then
 * altered eigenvalues passed to reconstruct_from_eigenpairs. All three public entry points first
 * run the shape check and then the diagonal check, which throw ArgError::value. Off-diagonal
 * entries are not checked, so later steps handle NaN there themselves.
 */
#include "quant/portfolio/hrp.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <utility>

#include "core/errors.hpp"
#include "core/numfmt.hpp"

namespace zv {

namespace {

inline bool finite(double v) { return std::isfinite(v); }

}  // namespace

std::size_t validate_square_matrix(const Matrix& m) {
  const std::size_t n = m.size();
  if (n == 0) throw ArgError::value("matrix must not be empty");
  for (std::size_t i = 0; i < n; ++i) {
    if (m[i].size() != n)
      throw ArgError::value("matrix must be square: row " + std::to_string(i) + " has length " +
                            std::to_string(m[i].size()) + " but expected " + std::to_string(n));
  }
  return n;
}

// Indexes c[i][i] directly, so validate_square_matrix must have passed first. A zero variance is
// accepted; the code that divides by variances applies its own floors.
void validate_covariance_diagonal(const Matrix& c, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double v = c[i][i];
    const std::string at = "diagonal element [" + std::to_string(i) + "][" + std::to_string(i) + "]";
    if (!finite(v)) throw ArgError::value(at + " is not finite");
    if (v < 0.0) throw ArgError::value(at + " = " + fmt_float(v) + " is negative (not a valid covariance matrix)");
  }
}

// Variance of the cluster when its members are held in inverse proportion to their own variances.
// Uncorrelated variances 1 and 4 give weights 0.8 and 0.2 and a result of 0.64 + 0.16 = 0.8. A
// single member keeps weight 1 and returns its own variance.
double cluster_variance(const Matrix& c, const std::vector<std::size_t>& idx) {
  const std::size_t m = idx.size();
  if (m == 0) return 1e-30;
  std::vector<double> w(m, 1.0);
  if (m >= 2) {
    std::vector<double> u(m);
    double s = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
      // The floor lets a zero-variance asset take a very large but finite share instead of
      // dividing by zero.
      double x = 1.0 / std::max(c[idx[k]][idx[k]], 1e-15);
      if (std::isinf(x)) x = 0.0;
      u[k] = x;
      s += x;
    }
    for (std::size_t k = 0; k < m; ++k) w[k] = s < 1e-30 ? 1.0 / static_cast<double>(m) : u[k] / s;
  }
  double v = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    const auto& row = c[idx[k]];
    for (std::size_t l = 0; l < m; ++l) v += w[l] * w[k] * row[idx[l]];
  }
  // Callers take the reciprocal, so NaN, zero and negative sums become 1e-30. An infinite sum
  // returns 0.0, whose reciprocal is infinite and sends hrp_weights to an even split.
  if (std::isnan(v)) return 1e-30;
  v = std::max(v, 1e-30);
  return std::isinf(v) ? 0.0 : v;
}

// Weights are indexed by the original asset number, while sorted_indices holds the tree order.
// between_steps runs once per merge, and n assets take n - 1 merges.
HRPResult hrp_weights(const Matrix& c, const std::function<void()>& between_steps) {
  const std::size_t n = validate_square_matrix(c);
  validate_covariance_diagonal(c, n);
  HRPResult out;
  if (n == 1) {
    out.weights = {1.0};
    out.sorted_indices = {0};
    return out;
  }
  std::vector<double> sd(n);
  // The floor keeps the correlation's divisor above zero for assets with no variance.
  for (std::size_t i = 0; i < n; ++i) sd[i] = std::max(std::sqrt(std::max(c[i][i], 0.0)), 1e-15);

  // Distances from the upper triangle; the clustering works on a copy W.
  std::vector<double> w(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      double rho = c[i][j] / (sd[i] * sd[j]);
      // Rounding or an inconsistent covariance can push rho past 1, which would put a negative
      // number under the root. Distances run from 0 for rho = 1 through about 0.707 for rho = 0 to
      // 1 for rho = -1.
      if (!std::isnan(rho)) rho = std::clamp(rho, -1.0, 1.0);
      double x = (1.0 - rho) * 0.5;
      if (std::isnan(x)) x = 0.0;
      double d = std::sqrt(std::max(x, 0.0));
      if (!finite(d)) d = 0.0;
      w[i * n + j] = d;
      w[j * n + i] = d;
    }
  }

  // Single linkage: the merged cluster lives on in the lower slot.
  std::vector<std::size_t> label(n);
  std::iota(label.begin(), label.end(), std::size_t{0});
  // Slots still in play, kept in ascending order by the erase below, so ba is always the lower
  // slot of a pair. label maps a slot to the cluster number it now holds.
  std::vector<std::size_t> active(n);
  std::iota(active.begin(), active.end(), std::size_t{0});
  out.linkage.reserve(n - 1);
  for (std::size_t s = 0; s + 1 < n; ++s) {
    double best = std::numeric_limits<double>::infinity();
    std::size_t ba = active[0], bb = active[1];
    for (std::size_t ia = 0; ia < active.size(); ++ia) {
      const double* row = &w[active[ia] * n];
      for (std::size_t ib = ia + 1; ib < active.size(); ++ib) {
        const double d = row[active[ib]];
        // Strictly less, so among equal distances the first pair in slot order merges, which keeps
        // the tree reproducible.
        if (d < best) {
          best = d;
          ba = active[ia];
          bb = active[ib];
        }
      }
    }
    // Labels are recorded before label[ba] changes. With distances 0.2 for (0, 1), 0.7 for (0, 2)
    // and 0.5 for (1, 2), the first entry is (0, 1, 0.2), the distance to 2 becomes 0.5 and the
    // second entry is (3, 2, 0.5).
    out.linkage.emplace_back(label[ba], label[bb], finite(best) ? best : 0.0);
    for (std::size_t p : active) {
      if (p == ba || p == bb) continue;
      const double x = w[ba * n + p], y = w[bb * n + p];
      double m;
      if (std::isnan(x)) m = y;
      else if (std::isnan(y)) m = x;
      else m = std::min(x, y);
      w[ba * n + p] = m;
      w[p * n + ba] = m;
    }
    // Row and column bb keep stale distances, which do no harm because the scans visit active
    // slots alone.
    active.erase(std::find(active.begin(), active.end(), bb));
    // Merge s creates cluster n + s, so the last one is 2n - 2, the root from which the walk below
    // starts.
    label[ba] = n + s;
    if (between_steps) between_steps();
  }

  // Seriation: leaves under a before leaves under b.
  std::vector<std::size_t> stack{2 * n - 2};
  out.sorted_indices.reserve(n);
  while (!stack.empty()) {
    const std::size_t v = stack.back();
    stack.pop_back();
    // Numbers below n are assets; the others index the linkage after n is subtracted.
    if (v < n) {
      out.sorted_indices.push_back(v);
    } else {
      const auto& [a, b, d] = out.linkage[v - n];
      (void)d;
      // b goes on first so that a is popped first, which gives the left-to-right leaf order.
      stack.push_back(b);
      stack.push_back(a);
    }
  }

  // Recursive bisection with inverse-variance shares.
  out.weights.assign(n, 1.0);
  std::vector<std::pair<std::vector<std::size_t>, double>> work;
  work.emplace_back(out.sorted_indices, 1.0);
  while (!work.empty()) {
    // The entry is moved out before pop_back destroys it; the pushes below may also reallocate the
    // vector.
    auto [list, f] = std::move(work.back());
    work.pop_back();
    const std::size_t m = list.size();
    if (m == 1) {
      out.weights[list[0]] = f;
      continue;
    }
    if (m == 0) continue;
    // The cut is by position in the sorted list, not at the tree's own branches. An odd count puts
    // the extra asset on the right.
    const std::size_t h = m / 2;
    std::vector<std::size_t> left(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(h));
    std::vector<std::size_t> right(list.begin() + static_cast<std::ptrdiff_t>(h), list.end());
    const double vl = cluster_variance(c, left), vr = cluster_variance(c, right);
    const double s = 1.0 / vr + 1.0 / vl;
    // The less risky half gets the larger share: vl = 1 and vr = 3 give 1 / (1 + 1/3) = 0.75 for
    // the left. The two shares add up to f, so the total is kept at each split.
    const double alpha = (finite(s) && s > 1e-30) ? (1.0 / vl) / s : 0.5;
    work.emplace_back(std::move(left), f * alpha);
    work.emplace_back(std::move(right), f * (1.0 - alpha));
  }
  // Takes out the rounding left by the repeated products; a total that is tiny or not finite
  // leaves the weights as they are.
  double total = 0.0;
  for (double x : out.weights) total += x;
  if (total > 1e-15 && finite(total))
    for (double& x : out.weights) x /= total;
  return out;
}

// ---------------------------------------------------------------------------
// Jacobi eigen-decomposition

namespace {

// Largest |M[i][j]| for j > i in row i, the first column among equals; a NaN
// never wins and a zero row has no column (kNone).
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The default, value 0.0 with no column, also serves the last row, which has nothing right of the
// diagonal.
struct RowMax {
  double value = 0.0;
  std::size_t col = kNone;
};

RowMax scan_row(const std::vector<double>& m, std::size_t n, std::size_t i) {
  RowMax r;
  const double* row = &m[i * n];
  for (std::size_t j = i + 1; j < n; ++j) {
    const double a = std::fabs(row[j]);
    if (a > r.value) {
      r.value = a;
      r.col = j;
    }
  }
  return r;
}

// Row i's entry in column j (> i) changed: keep its maximum current without a
// rescan unless the old maximum itself was overwritten.
void touch(RowMax& r, const std::vector<double>& m, std::size_t n, std::size_t i, std::size_t j, double value) {
  // The rescan reads the matrix, so the caller must store the new entry before this call.
  if (r.col == j) {
    r = scan_row(m, n, i);
    return;
  }
  const double a = std::fabs(value);
  // On a tie the lower column wins, the same choice that scan_row makes; otherwise the pivot order
  // would depend on the update history.
  if (a > r.value || (r.col != kNone && a == r.value && j < r.col)) {
    r.value = a;
    r.col = j;
  }
}

}  // namespace

// Rotates away the largest off-diagonal entry again and again until the rest are tiny; the
// diagonal then holds the eigenvalues. For [2 1; 1 2] one rotation by a quarter of pi gives 3 and
// 1. Column k of the row-major vectors belongs to values[k].
EigenPairs jacobi_eigen(const Matrix& a, std::size_t n, const std::function<void()>& between_steps) {
  EigenPairs e;
  e.n = n;
  std::vector<double> m(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) m[i * n + j] = a[i][j];
  // Eigenvectors kept transposed while rotating (vt[k * n + l] = V[l][k]) so
  // each rotation updates two contiguous rows.
  std::vector<double> vt(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) vt[i * n + i] = 1.0;

  if (n >= 2) {
    // Per-row maxima give the same pivot as a full scan of the upper triangle
    // (first strictly greatest in row-major order) at O(N) per rotation.
    std::vector<RowMax> rows(n);
    for (std::size_t i = 0; i + 1 < n; ++i) rows[i] = scan_row(m, n, i);
    std::vector<double> x(n), y(n);
    // Compares bits rather than values, since the shorter branch below relies on both triangles
    // being identical. One differing pair selects the full update.
    bool symmetric = true;
    for (std::size_t i = 0; i < n && symmetric; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        if (std::memcmp(&m[i * n + j], &m[j * n + i], sizeof(double)) != 0) {
          symmetric = false;
          break;
        }
    // Cap on rotations in case the entries never fall below the threshold: n = 3 allows 900.
    const double limit = 100.0 * static_cast<double>(n) * static_cast<double>(n);
    for (double iter = 0.0; iter < limit; iter += 1.0) {
      double best = 0.0;
      std::size_t p = 0, q = 1;
      for (std::size_t i = 0; i + 1 < n; ++i) {
        if (rows[i].value > best) {
          best = rows[i].value;
          p = i;
          q = rows[i].col;
        }
      }
      // Also ends the loop when no row offered a pivot, so the placeholder p = 0, q = 1 is never
      // rotated. The threshold is absolute, not scaled to the matrix.
      if (best < 1e-12) break;
      // All three are read before the rotation, because the new diagonal further down needs their
      // old values.
      const double f = m[p * n + p], g = m[q * n + q], h = m[p * n + q];
      // Angle that makes the rotated (p, q) entry vanish. Equal diagonal entries would divide by
      // zero, and there a quarter of pi is the solution for either sign of h.
      const double theta = std::fabs(f - g) < 1e-30 ? 0.7853981633974483 : 0.5 * std::atan((h + h) / (f - g));
      const double cs = std::cos(theta), sn = std::sin(theta);
      if (symmetric) {
        // A symmetric input stays exactly symmetric (both triangles get the
        // same writes), so only the upper triangle is kept: entry (k, p) lives
        // at (min, max). Rows k < q are final once their columns p and q are
        // written.
        for (std::size_t k = 0; k < p; ++k) {
          double& ep = m[k * n + p];
          double& eq = m[k * n + q];
          const double xk = ep, yk = eq;
          ep = cs * xk + sn * yk;
          eq = cs * yk - sn * xk;
          touch(rows[k], m, n, k, p, ep);
          touch(rows[k], m, n, k, q, eq);
        }
        // Between p and q the entry paired with p sits in row p, which is rescanned at the end, so
        // only row k needs a touch.
        for (std::size_t k = p + 1; k < q; ++k) {
          double& ep = m[p * n + k];
          double& eq = m[k * n + q];
          const double xk = ep, yk = eq;
          ep = cs * xk + sn * yk;
          eq = cs * yk - sn * xk;
          touch(rows[k], m, n, k, q, eq);
        }
        double* rp = &m[p * n];
        double* rq = &m[q * n];
        // Past q both entries lie in rows p and q, so no other row's maximum changes.
        for (std::size_t k = q + 1; k < n; ++k) {
          const double xk = rp[k], yk = rq[k];
          rp[k] = cs * xk + sn * yk;
          rq[k] = cs * yk - sn * xk;
        }
      } else {
        for (std::size_t k = 0; k < n; ++k) {
          x[k] = m[k * n + p];
          y[k] = m[k * n + q];
        }
        for (std::size_t k = 0; k < n; ++k) {
          if (k == p || k == q) continue;
          const double np = cs * x[k] + sn * y[k];
          const double nq = cs * y[k] - sn * x[k];
          m[k * n + p] = np;
          m[p * n + k] = np;
          m[k * n + q] = nq;
          m[q * n + k] = nq;
          // Row maxima cover columns right of the diagonal: column q counts for rows above q,
          // column p only for rows above p.
          if (k < q) {
            if (k < p) touch(rows[k], m, n, k, p, np);
            touch(rows[k], m, n, k, q, nq);
          }
        }
      }
      const double t = (cs + cs) * sn;
      m[p * n + p] = (f * (cs * cs) + h * t) + g * (sn * sn);
      m[q * n + q] = (f * (sn * sn) - h * t) + g * (cs * cs);
      // Stored as an exact zero so that leftover rounding cannot be chosen as a pivot again.
      m[p * n + q] = 0.0;
      m[q * n + p] = 0.0;
      double* vp = &vt[p * n];
      double* vq = &vt[q * n];
      // The same rotation is applied to the accumulated vectors, which keeps them paired with the
      // diagonal.
      for (std::size_t l = 0; l < n; ++l) {
        const double u = vp[l], w = vq[l];
        vp[l] = cs * u + sn * w;
        vq[l] = cs * w - sn * u;
      }
      // Rows p and q changed in full.
      rows[p] = scan_row(m, n, p);
      if (q + 1 < n) rows[q] = scan_row(m, n, q);
      if (between_steps) between_steps();
    }
  }
  e.vectors.resize(n * n);
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t l = 0; l < n; ++l) e.vectors[l * n + k] = vt[k * n + l];
  e.values.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = m[i * n + i];
    // A value that is not finite becomes 0.0, so the sort and the sums that follow get plain
    // numbers.
    e.values[i] = finite(v) ? v : 0.0;
  }
  return e;
}

// Values and their vector columns move together through perm, where perm[i] is the old column now
// at place i: values 1, 3, 2 give perm 1, 2, 0. Equal values keep their order.
void sort_eigenpairs_descending(EigenPairs& e) {
  const std::size_t n = e.n;
  std::vector<std::size_t> perm(n);
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  // One total order: larger first, NaN after every number.
  std::stable_sort(perm.begin(), perm.end(), [&](std::size_t a, std::size_t b) {
    const double x = e.values[a], y = e.values[b];
    // Without the NaN tests the comparison would not be a strict weak ordering, which stable_sort
    // requires.
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x > y;
  });
  std::vector<double> vals(n), vecs(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    vals[i] = e.values[perm[i]];
    for (std::size_t r = 0; r < n; ++r) vecs[r * n + i] = e.vectors[r * n + perm[i]];
  }
  e.values = std::move(vals);
  e.vectors = std::move(vecs);
}

// Multiplies the vectors, the diagonal of values and the transposed vectors. The values are passed
// apart from e so that callers can alter them, but they must follow the order of e's columns. One
// triangle is computed and mirrored, so the result is exactly symmetric.
Matrix reconstruct_from_eigenpairs(const std::vector<double>& values, const EigenPairs& e,
                                   const std::function<void()>& between_steps) {
  const std::size_t n = e.n;
  Matrix r(n, std::vector<double>(n, 0.0));
  for (std::size_t a = 0; a < n; ++a) {
    const double* va = &e.vectors[a * n];
    for (std::size_t b = a; b < n; ++b) {
      const double* vb = &e.vectors[b * n];
      double x = 0.0;
      for (std::size_t k = 0; k < n; ++k) x += va[k] * values[k] * vb[k];
      if (!finite(x)) x = 0.0;
      r[a][b] = x;
      r[b][a] = x;
    }
    if (between_steps) between_steps();
  }
  return r;
}

// Flattens the eigenvalues that pure noise could explain to their mean and keeps the larger ones.
// With n = 4, t_obs = 100 and eigenvalues 2.8, 0.6, 0.4, 0.2, sigma2 is 1, the edge is 1.2 squared
// = 1.44, and the cleaned set is 2.8, 0.4, 0.4, 0.4.
DenoisedCov denoise_covariance(const Matrix& c, std::uint64_t t_obs, const std::function<void()>& between_steps) {
  const std::size_t n = validate_square_matrix(c);
  validate_covariance_diagonal(c, n);
  if (t_obs < 2) throw ArgError::value("n_observations must be at least 2");
  DenoisedCov out;
  if (n == 1) {
    out.covariance = c;
    out.eigenvalues = {c[0][0]};
    out.n_signals = 1;
    return out;
  }
  EigenPairs e = jacobi_eigen(c, n, between_steps);
  sort_eigenpairs_descending(e);
  double trace = 0.0;
  for (double v : e.values) trace += v;
  // The mean eigenvalue equals the average variance and stands in for the noise level.
  const double q = trace / static_cast<double>(n);
  const double sigma2 = std::isnan(q) ? 1e-15 : std::max(q, 1e-15);
  // Upper edge of the Marchenko-Pastur law, sigma2 times (1 + sqrt(n / t)) squared. Fewer
  // observations raise it, so fewer eigenvalues count as signal.
  const double root = std::sqrt(static_cast<double>(n) / static_cast<double>(t_obs)) + 1.0;
  const double edge = root * root * sigma2;
  double noise_sum = 0.0;
  for (double v : e.values) {
    if (v > edge) {
      ++out.n_signals;
    } else {
      ++out.n_noise;
      noise_sum += v;
    }
  }
  double nu = 1e-15;
  if (out.n_noise > 0) {
    // Replacing the noise values by their own mean keeps the trace, and so the total variance,
    // unless the floor applies.
    const double mean = noise_sum / static_cast<double>(out.n_noise);
    nu = std::isnan(mean) ? 1e-15 : std::max(mean, 1e-15);
  }
  std::vector<double> cleaned = e.values;
  // Must be the same test as in the count above, or n_signals would not match the rebuilt matrix.
  for (double& v : cleaned)
    if (!(v > edge)) v = nu;
  out.covariance = reconstruct_from_eigenpairs(cleaned, e, between_steps);
  // Reports the sorted eigenvalues from before the cleaning, so callers can see what was
  // flattened.
  out.eigenvalues = std::move(e.values);
  return out;
}

// Removes the strongest common component by setting the largest eigenvalue to zero. The result is
// singular up to rounding, so it cannot be inverted as it stands.
Matrix detone_covariance(const Matrix& c, const std::function<void()>& between_steps) {
  const std::size_t n = validate_square_matrix(c);
  validate_covariance_diagonal(c, n);
  // The sole eigenvalue is also the largest, so nothing remains after its removal.
  if (n == 1) return Matrix{{0.0}};
  EigenPairs e = jacobi_eigen(c, n, between_steps);
  sort_eigenpairs_descending(e);
  std::vector<double> vals = e.values;
  // Relies on the descending sort just done, which puts the largest value first.
  vals[0] = 0.0;
  return reconstruct_from_eigenpairs(vals, e, between_steps);
}

// Shows at most three values; the dots appear from the fourth on, so a list of exactly three
// prints in full.
std::string head_list_repr(const std::vector<double>& v) {
  std::string s;
  const std::size_t k = std::min<std::size_t>(v.size(), 3);
  for (std::size_t i = 0; i < k; ++i) {
    if (i) s += ", ";
    s += fmt_fixed(v[i], 4);
  }
  if (v.size() >= 4) s += ", ...";
  return s;
}

std::string repr(const HRPResult& r) {
  return "HRPResult(n_assets=" + std::to_string(r.weights.size()) + ", weights=[" + head_list_repr(r.weights) + "])";
}

std::string repr(const DenoisedCov& d) {
  return "DenoisedCov(n=" + std::to_string(d.covariance.size()) + ", n_signals=" + std::to_string(d.n_signals) +
         ", n_noise=" + std::to_string(d.n_noise) + ")";
}

}  // namespace zv
