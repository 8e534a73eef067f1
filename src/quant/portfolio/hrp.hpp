// Hierarchical risk parity and covariance cleaning: single-linkage clustering
// on correlation distances with top-down inverse-variance splitting, and the
// Marcenko-Pastur denoising and market-mode detoning of a covariance matrix
// through a classical Jacobi eigen-decomposition. Inputs are checked here and
// refused with ArgError::value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace zv {

using Matrix = std::vector<std::vector<double>>;

struct HRPResult {
  std::vector<double> weights;
  std::vector<std::size_t> sorted_indices;
  std::vector<std::tuple<std::size_t, std::size_t, double>> linkage;
};

struct DenoisedCov {
  Matrix covariance;
  std::vector<double> eigenvalues;
  std::size_t n_signals = 0;
  std::size_t n_noise = 0;
};

// Eigenvalues and the eigenvector matrix (column k belongs to values[k]),
// both kept flat: vectors[r * n + k] is component r of eigenvector k.
struct EigenPairs {
  std::size_t n = 0;
  std::vector<double> values;
  std::vector<double> vectors;
};

// Shared input checks of the module.
std::size_t validate_square_matrix(const Matrix& m);
void validate_covariance_diagonal(const Matrix& c, std::size_t n);

double cluster_variance(const Matrix& c, const std::vector<std::size_t>& idx);
HRPResult hrp_weights(const Matrix& covariance, const std::function<void()>& between_steps = {});

// Classical Jacobi with the largest upper-triangle entry as pivot; the input
// is left unchanged. Callers pass a checked square matrix.
// between_steps (when given) is called between rotations.
EigenPairs jacobi_eigen(const Matrix& a, std::size_t n, const std::function<void()>& between_steps = {});
void sort_eigenpairs_descending(EigenPairs& e);
Matrix reconstruct_from_eigenpairs(const std::vector<double>& values, const EigenPairs& e,
                                   const std::function<void()>& between_steps = {});

// These call between_steps (when given) between steps of their work.
DenoisedCov denoise_covariance(const Matrix& covariance, std::uint64_t n_observations,
                               const std::function<void()>& between_steps = {});
Matrix detone_covariance(const Matrix& covariance, const std::function<void()>& between_steps = {});

std::string repr(const HRPResult& r);
std::string repr(const DenoisedCov& d);

// "{:.4}" of the first three values joined by ", ", then ", ..." when four or
// more: the list part of the portfolio reprs.
std::string head_list_repr(const std::vector<double>& v);

}  // namespace zv
