// Matrix kernels of the Kalman filters: pivoting, singular and indefinite
// inputs, jitter and the diagonal fallback.
#include <gtest/gtest.h>

#include <cmath>

#include "quant/estimation/kalman.hpp"

using namespace zv::kalman;

namespace {
// The ASSERT lines leave only this helper, not the calling test; they stop the loops from indexing
// past a matrix of another shape.
void expect_near(const Matrix& a, const Matrix& b, double tol = 1e-12) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    ASSERT_EQ(a[i].size(), b[i].size());
    for (std::size_t j = 0; j < a[i].size(); ++j) EXPECT_NEAR(a[i][j], b[i][j], tol) << i << "," << j;
  }
}
}  // namespace

TEST(KalmanKernels, InverseSingularAndPivoting) {
  // An exact zero pivot and one of 1e-16 both count as singular. The swap matrix after them has a
  // zero in its first diagonal place, so it can be inverted only by exchanging rows.
  EXPECT_FALSE(mat_inverse({{0.0}}));
  EXPECT_FALSE(mat_inverse({{1e-16, 0.0}, {0.0, 1.0}}));
  expect_near(*mat_inverse({{0.0, 1.0}, {1.0, 0.0}}), {{0.0, 1.0}, {1.0, 0.0}});
  // The determinant is 1 * 3 - 2 * (-1) = 5, so the inverse is {{3, -2}, {1, 1}} / 5.
  expect_near(*mat_inverse({{1.0, 2.0}, {-1.0, 3.0}}), {{0.6, -0.4}, {0.2, 0.2}}, 1e-15);
  EXPECT_TRUE(mat_inverse({})->empty());
  // Exactly 1e-15 is still a usable pivot.
  EXPECT_TRUE(mat_inverse({{1e-15}}));
}

TEST(KalmanKernels, Cholesky) {
  expect_near(*cholesky({{4.0, 2.0}, {2.0, 3.0}}), {{2.0, 0.0}, {1.0, std::sqrt(2.0)}});
  // Same factor as above despite the 99: only the lower triangle counts.
  expect_near(*cholesky({{4.0, 99.0}, {2.0, 3.0}}), {{2.0, 0.0}, {1.0, std::sqrt(2.0)}});
  // The second pivot would be 1 - 2 * 2 = -3, so the matrix is indefinite. A lone zero pivot is
  // accepted, but one with a further row below it, which would need dividing by it, is refused.
  EXPECT_FALSE(cholesky({{1.0, 2.0}, {2.0, 1.0}}));
  expect_near(*cholesky({{0.0}}), {{0.0}});
  EXPECT_FALSE(cholesky({{0.0, 0.0}, {0.0, 1.0}}));
  EXPECT_TRUE(cholesky({})->empty());
}

TEST(KalmanKernels, RobustCholeskyJitterAndFallback) {
  // The plain factorisation refuses this matrix; adding 1e-10 to the diagonal makes the first
  // pivot sqrt(1e-10) = 1e-5.
  expect_near(robust_cholesky({{0.0, 0.0}, {0.0, 1.0}}), {{1e-5, 0.0}, {0.0, std::sqrt(1.0 + 1e-10)}}, 1e-18);
  const double d = std::sqrt(1e-10 - 1e-14);
  expect_near(robust_cholesky({{-1e-14, 0.0}, {0.0, -1e-14}}), {{d, 0.0}, {0.0, d}}, 1e-18);
  // Jitter cannot rescue these two. The result is then diagonal: -1 gives sqrt(|-1|) = 1, and a
  // zero diagonal gives 1e-6 with the off-diagonal entries dropped.
  expect_near(robust_cholesky({{-1.0}}), {{1.0}});
  expect_near(robust_cholesky({{0.0, 1.0}, {1.0, 0.0}}), {{1e-6, 0.0}, {0.0, 1e-6}}, 0.0);
}

TEST(KalmanKernels, EmptyOperandsAndShapes) {
  EXPECT_TRUE(mat_transpose({}).empty());
  EXPECT_TRUE(mat_scale({}, 2.0).empty());
  EXPECT_TRUE(mat_mul({}, {{1.0}}).empty());
  expect_near(mat_mul({{1.0, 2.0}}, {{3.0}, {4.0}}), {{11.0}});
  expect_near(mat_transpose({{1.0, 2.0, 3.0}}), {{1.0}, {2.0}, {3.0}});
}
