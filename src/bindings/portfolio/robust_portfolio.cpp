// Robust mean-variance optimisation and its frontier. Both solvers run
// without the interpreter lock on large problems, and stop at Ctrl-C.
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "quant/portfolio/hrp.hpp"
#include "quant/portfolio/robust_portfolio.hpp"

namespace zv::bind {

using Rows = std::vector<std::vector<double>>;

void register_robust_portfolio(kit::Registry& r) {
  r.add_class<RobustPortfolioResult>("RobustPortfolioResult", [](kit::ClassBuilder<RobustPortfolioResult>& b) {
    b.readonly("weights", &RobustPortfolioResult::weights, "Optimal portfolio weights (sum to 1).");
    b.readonly("worst_case_return", &RobustPortfolioResult::worst_case_return, "Worst-case expected return.");
    b.readonly("nominal_return", &RobustPortfolioResult::nominal_return, "Nominal (point estimate) expected return.");
    b.readonly("uncertainty_budget", &RobustPortfolioResult::uncertainty_budget, "Uncertainty budget used.");
    b.special("__repr__", [](const RobustPortfolioResult& v) { return repr(v); });
  });
  r.add_function("robust_optimize",
                 "(expected_returns, covariance, return_uncertainty, uncertainty_budget, max_weight=1.0, "
                 "min_weight=0.0)",
                 "Solve the robust mean-variance optimization problem.\n"
                 "\n"
                 "expected_returns: point estimates of the expected returns.\n"
                 "covariance: N x N covariance matrix.\n"
                 "return_uncertainty: uncertainty radius of each asset's expected return.\n"
                 "uncertainty_budget: overall budget of the uncertainty set (epsilon).\n"
                 "max_weight: maximum weight per asset.\n"
                 "min_weight: minimum weight per asset (0 for long-only).",
                 [](std::vector<double> mu, Rows cov, std::vector<double> sigma, double budget, double max_weight,
                    double min_weight) {
                   return kit::nogil(
                       [&](const kit::Steps& s) {
                         return robust_optimize(mu, cov, sigma, budget, max_weight, min_weight, s);
                       },
                       kit::long_work(mu.size(), mu.size(), 2000));
                 });
  r.add_function("worst_case_return", "(weights, expected_returns, return_uncertainty, budget)",
                 "Compute the worst-case expected return for given weights.\n"
                 "\n"
                 "weights: list of floats.\n"
                 "expected_returns: list of floats.\n"
                 "return_uncertainty: list of floats.\n"
                 "budget: float.\n"
                 "Returns a float.",
                 [](std::vector<double> w, std::vector<double> mu, std::vector<double> sigma, double budget) {
                   return worst_case_return(w, mu, sigma, budget);
                 });
  r.add_function("robust_efficient_frontier", "(expected_returns, covariance, return_uncertainty, n_points=20)",
                 "Compute the robust efficient frontier.\n"
                 "\n"
                 "n_points: number of points on the frontier.\n"
                 "Returns a list of (worst_case_return, portfolio_risk) pairs.",
                 [](std::vector<double> mu, Rows cov, std::vector<double> sigma, std::size_t n_points) {
                   return kit::nogil(
                       [&](const kit::Steps& s) { return robust_efficient_frontier(mu, cov, sigma, n_points, s); },
                       kit::long_work(mu.size(), mu.size(), 2000) || kit::long_work(n_points, 2000));
                 });
}

}  // namespace zv::bind
