// Elastic-net regression: fits, prediction and cross-validation.
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "quant/estimation/elastic_net.hpp"

namespace zv::bind {

void register_elastic_net(kit::Registry& r) {
  using Vec = std::vector<double>;
  using Opt = std::optional<Vec>;
  // Fits run without the interpreter lock when the data is large, and stop at Ctrl-C.
  auto work = [](const EnMatrix& x, std::uint64_t sweeps) {
    return kit::long_work(x.size(), x.empty() ? 0 : x.front().size(), sweeps);
  };
  r.add_class<ElasticNetResult>("ElasticNetResult", [](kit::ClassBuilder<ElasticNetResult>& b) {
    b.readonly("coefficients", &ElasticNetResult::coefficients, "Fitted coefficient of each feature, in feature order.");
    b.readonly("intercept", &ElasticNetResult::intercept, "Fitted intercept; 0.0 when the fit produced a non-finite intercept.");
    b.readonly("alpha", &ElasticNetResult::alpha, "The penalty strength used, as passed.");
    b.readonly("l1_ratio", &ElasticNetResult::l1_ratio, "The L1 share used, after clamping to [0, 1].");
    b.readonly("nonzero_count", &ElasticNetResult::nonzero_count, "Number of coefficients whose absolute value is > 1e-10.");
    b.readonly("r_squared", &ElasticNetResult::r_squared, "Coefficient of determination of the fit on its own training data; 0.0 when undefined.");
    b.special("__repr__", [](const ElasticNetResult& v) { return repr(v); });
  });
  r.add_function("elastic_net_fit", "(x, y, alpha=1.0, l1_ratio=0.5, max_iter=1000, tol=1e-6)",
                 "Fit an elastic net model using coordinate descent.",
                 [work](EnMatrix x, Vec y, double alpha, double l1_ratio, std::uint64_t max_iter, double tol) {
                   return kit::nogil(
                       [&](const kit::Steps& s) { return elastic_net_fit(x, y, alpha, l1_ratio, max_iter, tol, s); },
                       work(x, max_iter));
                 });
  r.add_function("elastic_net_predict", "(x, result)", "Predict using a fitted elastic net model.",
                 [](EnMatrix x, const ElasticNetResult& result) { return elastic_net_predict(x, result); });
  r.add_function("lasso_fit", "(x, y, alpha=1.0)", "Fit LASSO (L1 penalty only, l1_ratio=1.0).",
                 [work](EnMatrix x, Vec y, double alpha) {
                   return kit::nogil([&](const kit::Steps& s) { return lasso_fit(x, y, alpha, s); }, work(x, 1000));
                 });
  r.add_function("ridge_fit", "(x, y, alpha=1.0)", "Fit Ridge regression (L2 penalty only, l1_ratio=0.0).",
                 [work](EnMatrix x, Vec y, double alpha) {
                   return kit::nogil([&](const kit::Steps& s) { return ridge_fit(x, y, alpha, s); }, work(x, 1000));
                 });
  r.add_function("elastic_net_cv", "(x, y, alphas=None, l1_ratios=None, n_folds=5)",
                 "Cross-validated elastic net: tries all combos of alphas x l1_ratios.",
                 [work](EnMatrix x, Vec y, Opt alphas, Opt l1_ratios, std::uint64_t n_folds) {
                   return kit::nogil(
                       [&](const kit::Steps& s) { return elastic_net_cv(x, y, alphas, l1_ratios, n_folds, s); },
                       work(x, 500));
                 });
}

}  // namespace zv::bind
