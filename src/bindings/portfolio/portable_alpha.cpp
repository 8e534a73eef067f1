// Portable alpha: alpha/beta decomposition, factor exposures and neutrality.
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "quant/portfolio/portable_alpha.hpp"

namespace zv::bind {

namespace {
template <class T>
void add_repr(kit::ClassBuilder<T>& b) {
  b.special("__repr__", [](const T& v) { return repr(v); });
}
}  // namespace

void register_portable_alpha(kit::Registry& r) {
  r.add_class<FactorExposure>("FactorExposure", [](kit::ClassBuilder<FactorExposure>& b) {
    b.init([](std::string factor_name, double beta, double r_squared, double residual_vol) {
      return FactorExposure{std::move(factor_name), beta, r_squared, residual_vol};
    });
    b.readonly("factor_name", &FactorExposure::factor_name, "Name of the factor.");
    b.readonly("beta", &FactorExposure::beta, "Regression slope of the portfolio returns on the factor returns.");
    b.readonly("r_squared", &FactorExposure::r_squared, "Coefficient of determination of that regression, in [0, 1] when computed here.");
    b.readonly("residual_vol", &FactorExposure::residual_vol, "Sample standard deviation of the regression residuals.");
    add_repr(b);
  });
  r.add_class<AlphaDecomposition>("AlphaDecomposition", [](kit::ClassBuilder<AlphaDecomposition>& b) {
    b.readonly("alpha", &AlphaDecomposition::alpha, "Regression intercept of the portfolio returns on the factor returns: return per period not explained by the factor.");
    b.readonly("beta", &AlphaDecomposition::beta, "Regression slope of the portfolio returns on the factor returns.");
    b.readonly("r_squared", &AlphaDecomposition::r_squared, "Coefficient of determination of that regression, in [0, 1] when computed here.");
    b.readonly("residual_returns", &AlphaDecomposition::residual_returns, "The residual of each period (a new list on every read).");
    b.readonly("tracking_error", &AlphaDecomposition::tracking_error, "Sample standard deviation of the residuals.");
    b.readonly("information_ratio", &AlphaDecomposition::information_ratio, "`alpha` divided by `tracking_error`.");
    add_repr(b);
  });
  r.add_class<NeutralityTarget>("NeutralityTarget", [](kit::ClassBuilder<NeutralityTarget>& b) {
    b.init([](std::string factor_name, double target_beta, double tolerance) {
      return NeutralityTarget{std::move(factor_name), target_beta, tolerance};
    });
    b.readonly("factor_name", &NeutralityTarget::factor_name, "Name of the factor.");
    b.readonly("target_beta", &NeutralityTarget::target_beta, "The beta to reach.");
    b.readonly("tolerance", &NeutralityTarget::tolerance, "The largest absolute beta gap that counts as neutral.");
    add_repr(b);
  });
  r.add_class<NeutralityAdjustment>("NeutralityAdjustment", [](kit::ClassBuilder<NeutralityAdjustment>& b) {
    b.readonly("factor_name", &NeutralityAdjustment::factor_name, "Name of the factor.");
    b.readonly("current_beta", &NeutralityAdjustment::current_beta, "The measured beta, as passed.");
    b.readonly("target_beta", &NeutralityAdjustment::target_beta, "The beta to reach.");
    b.readonly("hedge_ratio", &NeutralityAdjustment::hedge_ratio, "The beta change that reaches the target: the negated gap current - target.");
    b.readonly("is_within_tolerance", &NeutralityAdjustment::is_within_tolerance, "Whether the gap is within the factor's tolerance.");
    add_repr(b);
  });
  r.add_function("beta_decompose", "(portfolio_returns, factor_returns)",
                 "Decompose portfolio returns into alpha + beta * factor_returns.\n"
                 "\n"
                 "Uses ordinary least squares, solved by Cholesky for the single factor.",
                 [](std::vector<double> portfolio_returns, std::vector<double> factor_returns) {
                   return beta_decompose(portfolio_returns, factor_returns);
                 });
  r.add_function("compute_factor_exposures", "(portfolio_returns, factor_names, factor_returns_matrix)",
                 "Compute factor exposures for multiple factors.\n"
                 "\n"
                 "Each factor is regressed alone; returns one FactorExposure per factor.",
                 [](std::vector<double> portfolio_returns, std::vector<std::string> factor_names,
                    std::vector<std::vector<double>> factor_returns_matrix) {
                   // Many long factor series: without the interpreter lock, stopping at Ctrl-C.
                   return kit::nogil(
                       [&](const kit::Steps& s) {
                         return compute_factor_exposures(portfolio_returns, factor_names, factor_returns_matrix, s);
                       },
                       kit::long_work(factor_returns_matrix.size(), portfolio_returns.size(), 8));
                 });
  r.add_function("neutrality_adjustment", "(current_betas, factor_names, target_betas, tolerances)",
                 "Compute hedge adjustments needed for market neutrality.",
                 [](std::vector<double> current_betas, std::vector<std::string> factor_names,
                    std::vector<double> target_betas, std::vector<double> tolerances) {
                   return neutrality_adjustment(current_betas, factor_names, target_betas, tolerances);
                 });
  r.add_function("incremental_beta_update", "(prev_cov, prev_var, new_port_ret, new_factor_ret, decay=0.94)",
                 "Incremental EWMA beta update: O(1) per new observation.\n"
                 "\n"
                 "Returns (new_cov, new_var, new_beta).",
                 [](double prev_cov, double prev_var, double new_port_ret, double new_factor_ret, double decay) {
                   return incremental_beta_update(prev_cov, prev_var, new_port_ret, new_factor_ret, decay);
                 });
}

}  // namespace zv::bind
