// Hierarchical risk parity and covariance cleaning.
#include "quant/portfolio/hrp.hpp"
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

void register_hrp(kit::Registry& r) {
  r.add_class<HRPResult>("HRPResult", [](kit::ClassBuilder<HRPResult>& b) {
    b.readonly("weights", &HRPResult::weights, "Portfolio weights (sum to 1.0), one per asset.");
    b.readonly("sorted_indices", &HRPResult::sorted_indices, "Asset indices in quasi-diagonalized (seriation) order.");
    b.readonly("linkage", &HRPResult::linkage, "Linkage matrix: Vec of (cluster_a, cluster_b, distance).");
    b.special("__repr__", [](const HRPResult& v) { return repr(v); });
  });
  r.add_class<DenoisedCov>("DenoisedCov", [](kit::ClassBuilder<DenoisedCov>& b) {
    b.readonly("covariance", &DenoisedCov::covariance, "The denoised covariance matrix (N x N).");
    b.readonly("eigenvalues", &DenoisedCov::eigenvalues, "Eigenvalues (sorted descending).");
    b.readonly("n_signals", &DenoisedCov::n_signals, "Number of signal eigenvalues (above Marcenko-Pastur threshold).");
    b.readonly("n_noise", &DenoisedCov::n_noise, "Number of noise eigenvalues (below Marcenko-Pastur threshold).");
    b.special("__repr__", [](const DenoisedCov& v) { return repr(v); });
  });
  r.add_function("hrp_weights", "(covariance)",
                 "Compute Hierarchical Risk Parity portfolio weights.\n"
                 "\n"
                 "Steps:\n"
                 "1. Convert the covariance matrix to a correlation matrix.\n"
                 "2. Compute the correlation distance d = sqrt((1 - rho) / 2).\n"
                 "3. Cluster the assets by single linkage.\n"
                 "4. Quasi-diagonalize: order the assets as the cluster tree lists them.\n"
                 "5. Recursive bisection with inverse-variance weighting.\n"
                 "\n"
                 "Returns an HRPResult whose weights sum to 1.0.",
                 [](std::vector<std::vector<double>> covariance) {
                   return kit::nogil([&](const kit::Steps& s) { return hrp_weights(covariance, s); },
                                     kit::long_work(covariance.size(), covariance.size(), covariance.size()));
                 });
  r.add_function("denoise_covariance", "(covariance, n_observations)",
                 "Denoise a covariance matrix using Marcenko-Pastur eigenvalue clipping.\n"
                 "\n"
                 "Steps:\n"
                 "1. Eigen-decompose the covariance matrix.\n"
                 "2. Upper bound of the noise eigenvalues: lambda_+ = sigma^2 * (1 + sqrt(N/T))^2.\n"
                 "3. Replace the noise eigenvalues (below lambda_+) by their average.\n"
                 "4. Reconstruct the matrix from the cleaned eigenvalues.\n"
                 "\n"
                 "covariance: N x N covariance matrix.\n"
                 "n_observations: number of observations T used to estimate it.",
                 [](std::vector<std::vector<double>> covariance, std::uint64_t n_observations) {
                   return kit::nogil(
                       [&](const kit::Steps& s) { return denoise_covariance(covariance, n_observations, s); },
                       kit::long_work(covariance.size(), covariance.size(), covariance.size()));
                 });
  r.add_function("detone_covariance", "(covariance)",
                 "Remove the market factor (first principal component) from a covariance matrix.\n"
                 "\n"
                 "Steps:\n"
                 "1. Eigen-decompose the covariance matrix.\n"
                 "2. Set the largest eigenvalue's contribution to zero.\n"
                 "3. Reconstruct the matrix without the market mode.\n"
                 "\n"
                 "This removes the dominant factor that drives all assets together and\n"
                 "reveals the idiosyncratic structure.",
                 [](std::vector<std::vector<double>> covariance) {
                   return kit::nogil([&](const kit::Steps& s) { return detone_covariance(covariance, s); },
                                     kit::long_work(covariance.size(), covariance.size(), covariance.size()));
                 });
}

}  // namespace zv::bind
