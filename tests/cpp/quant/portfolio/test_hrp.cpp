// The eigensolver's row-maximum pivot search must pick exactly the pivots of a
// full scan of the upper triangle, so results stay bit-identical.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "quant/portfolio/hrp.hpp"

namespace {

using zv::Matrix;

// Straightforward classical Jacobi: full pivot scan before every rotation.
zv::EigenPairs jacobi_full_scan(const Matrix& a, std::size_t n) {
  // Rotations work on a copy, and v starts as the identity so that it gathers their product.
  Matrix m = a;
  Matrix v(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) v[i][i] = 1.0;
  for (std::size_t iter = 0; iter < 100 * n * n; ++iter) {
    // The strict comparison keeps the first of equal magnitudes in row order, the tie-break the
    // fast search must reproduce. NaN compares false and so is not picked; if nothing is picked,
    // best stays 0 and the loop ends.
    double best = 0.0;
    std::size_t p = 0, q = 1;
    for (std::size_t i = 0; i + 1 < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        if (std::fabs(m[i][j]) > best) {
          best = std::fabs(m[i][j]);
          p = i;
          q = j;
        }
    if (best < 1e-12) break;
    const double f = m[p][p], g = m[q][q], h = m[p][q];
    // The angle solves tan(2 * th) = 2h / (f - g). Equal diagonal entries would divide by zero, so
    // they take the limit, pi / 4.
    const double th = std::fabs(f - g) < 1e-30 ? 0.7853981633974483 : 0.5 * std::atan((h + h) / (f - g));
    const double c = std::cos(th), s = std::sin(th);
    // Both old columns are saved first, because each new column mixes the two.
    std::vector<double> x(n), y(n);
    for (std::size_t k = 0; k < n; ++k) {
      x[k] = m[k][p];
      y[k] = m[k][q];
    }
    for (std::size_t k = 0; k < n; ++k) {
      if (k == p || k == q) continue;
      // Row and column are written together, so the matrix becomes symmetric in these places even
      // if the input was not.
      m[k][p] = m[p][k] = c * x[k] + s * y[k];
      m[k][q] = m[q][k] = c * y[k] - s * x[k];
    }
    const double t = (c + c) * s;
    // The grouping matters: another order of the same terms may round differently and break the
    // bitwise comparison. For {{2, 1}, {1, 2}}, c * c = s * s = 0.5 and t = 1, giving 1 + 1 + 1 =
    // 3 here and 1 - 1 + 1 = 1 below.
    m[p][p] = (f * (c * c) + h * t) + g * (s * s);
    m[q][q] = (f * (s * s) - h * t) + g * (c * c);
    // Set to exact zero rather than computed, so no rounding residue remains at the pivot.
    m[p][q] = m[q][p] = 0.0;
    for (std::size_t l = 0; l < n; ++l) {
      const double u = v[l][p], w = v[l][q];
      v[l][p] = c * u + s * w;
      v[l][q] = c * w - s * u;
    }
  }
  zv::EigenPairs e;
  e.n = n;
  // A non-finite eigenvalue is reported as 0.0, so the values can be compared bitwise even for NaN
  // input.
  for (std::size_t i = 0; i < n; ++i) e.values.push_back(std::isfinite(m[i][i]) ? m[i][i] : 0.0);
  // Row-major layout: vectors[r * n + k] is component r of eigenvector k, so the eigenvectors are
  // columns.
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t k = 0; k < n; ++k) e.vectors.push_back(v[r][k]);
  return e;
}

// Stricter than ==: +0.0 and -0.0 differ, while NaNs with the same bits match. The size test comes
// first so that memcmp stays inside both buffers.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Coarse entries are multiples of 0.5 from -1.5 to 1.5, so equal pivots are frequent. The diagonal
// is made non-negative, and at least 1 in the coarse case.
Matrix random_symmetric(std::size_t n, std::uint32_t seed, bool coarse) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> nd;
  std::uniform_int_distribution<int> small(-3, 3);
  Matrix m(n, std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) m[i][j] = m[j][i] = coarse ? small(rng) * 0.5 : nd(rng);
  for (std::size_t i = 0; i < n; ++i) m[i][i] = std::fabs(m[i][i]) + (coarse ? 1.0 : 0.0);
  return m;
}

TEST(QuantJacobi, RowMaximaGiveTheFullScanPivotsBitForBit) {
  for (std::size_t n : {2u, 3u, 5u, 8u, 17u, 33u}) {
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
      // Coarse matrices are full of equal magnitudes: the tie-break matters.
      for (bool coarse : {false, true}) {
        const Matrix a = random_symmetric(n, seed * 100 + static_cast<std::uint32_t>(n), coarse);
        const zv::EigenPairs fast = zv::jacobi_eigen(a, n), ref = jacobi_full_scan(a, n);
        EXPECT_TRUE(same_bits(fast.values, ref.values)) << "n=" << n << " seed=" << seed << " coarse=" << coarse;
        EXPECT_TRUE(same_bits(fast.vectors, ref.vectors)) << "n=" << n << " seed=" << seed;
      }
    }
  }
}

TEST(QuantJacobi, NaNAndAsymmetricInputsFollowTheFullScan) {
  Matrix a = random_symmetric(6, 7, false);
  // Pivot selection has to pass over this entry, while rotations that read row or column 1 or 4
  // spread it.
  a[1][4] = std::numeric_limits<double>::quiet_NaN();
  a[4][1] = std::numeric_limits<double>::quiet_NaN();
  const Matrix symmetric_nan = a;
  a[0][5] = 9.0;  // lower triangle left as it was: read only by the rotations
  for (const Matrix& m : {a, symmetric_nan, random_symmetric(6, 8, true)}) {
    const zv::EigenPairs fast = zv::jacobi_eigen(m, 6), ref = jacobi_full_scan(m, 6);
    EXPECT_TRUE(same_bits(fast.values, ref.values));
    EXPECT_EQ(fast.vectors.size(), ref.vectors.size());
    for (std::size_t i = 0; i < fast.vectors.size(); ++i) {
      const double x = fast.vectors[i], y = ref.vectors[i];
      // The bits of a NaN may depend on operand order, so two NaNs count as equal whatever their
      // payload.
      EXPECT_TRUE((std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0) << i;
    }
  }
}

TEST(QuantJacobi, WorkedCasesAndSorting) {
  zv::EigenPairs d = zv::jacobi_eigen({{1.0, 0.0}, {0.0, 3.0}}, 2);
  zv::sort_eigenpairs_descending(d);
  // The input is already diagonal, so only the sort acts: 3 moves to the front and its eigenvector
  // (0, 1) becomes the first column.
  EXPECT_EQ(d.values, (std::vector<double>{3.0, 1.0}));
  EXPECT_EQ(d.vectors, (std::vector<double>{0.0, 1.0, 1.0, 0.0}));

  zv::EigenPairs r = zv::jacobi_eigen({{2.0, 1.0}, {1.0, 2.0}}, 2);
  EXPECT_NEAR(r.values[0], 3.0, 1e-15);
  EXPECT_NEAR(r.values[1], 1.0, 1e-15);
  EXPECT_NEAR(r.vectors[0], std::sqrt(0.5), 1e-15);
  EXPECT_NEAR(r.vectors[1], -std::sqrt(0.5), 1e-15);

  zv::EigenPairs tiny = zv::jacobi_eigen({{1.0, 1e-13}, {1e-13, 2.0}}, 2);
  // 1e-13 lies under the 1e-12 stopping threshold, so the diagonal comes back unrotated and exact.
  EXPECT_EQ(tiny.values, (std::vector<double>{1.0, 2.0}));

  zv::EigenPairs eq = zv::jacobi_eigen({{2.0, 0.0, 0.0}, {0.0, 5.0, 0.0}, {0.0, 0.0, 2.0}}, 3);
  zv::sort_eigenpairs_descending(eq);
  EXPECT_EQ(eq.values, (std::vector<double>{5.0, 2.0, 2.0}));
  // The two eigenvalues of 2 keep their original order, so column 1 is the first axis and column 2
  // the third.
  EXPECT_EQ(eq.vectors, (std::vector<double>{0, 1, 0, 1, 0, 0, 0, 0, 1}));

  const Matrix a = random_symmetric(7, 3, false);
  zv::EigenPairs e = zv::jacobi_eigen(a, 7);
  zv::sort_eigenpairs_descending(e);
  // Rebuilding from sorted pairs shows that values and vectors were moved together. The product is
  // only near the input, but its symmetry must be exact.
  const Matrix back = zv::reconstruct_from_eigenpairs(e.values, e);
  for (std::size_t i = 0; i < 7; ++i)
    for (std::size_t j = 0; j < 7; ++j) {
      EXPECT_NEAR(back[i][j], a[i][j], 1e-12);
      EXPECT_EQ(back[i][j], back[j][i]);
    }
}

TEST(QuantHrp, ClusterVarianceFloors) {
  // An empty cluster and one of zero variance both give the positive floor instead of 0.
  EXPECT_EQ(zv::cluster_variance({{1.0}}, {}), 1e-30);
  EXPECT_EQ(zv::cluster_variance({{0.0, 0.0}, {0.0, 0.0}}, {0, 1}), 1e-30);
  // Equal variances give weights of one half each, so the variance is 0.25 * (1 + 0.5 + 0.5 + 1) =
  // 0.75.
  EXPECT_DOUBLE_EQ(zv::cluster_variance({{1.0, 0.5}, {0.5, 1.0}}, {0, 1}), 0.75);
  const double inf = std::numeric_limits<double>::infinity();
  // An infinite covariance gives 0.0, not the floor; minus infinity is raised to the floor.
  EXPECT_EQ(zv::cluster_variance({{1.0, inf}, {inf, 1.0}}, {0, 1}), 0.0);
  EXPECT_EQ(zv::cluster_variance({{1.0, -inf}, {-inf, 1.0}}, {0, 1}), 1e-30);
}

}  // namespace
