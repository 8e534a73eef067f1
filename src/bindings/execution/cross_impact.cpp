// Cross-impact estimation: one-shot and streaming. The fits run without the
// interpreter lock and stop at Ctrl-C.
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "quant/execution/cross_impact.hpp"

namespace zv::bind {

using namespace zv::quant;
using Mat = std::vector<std::vector<double>>;

void register_cross_impact(kit::Registry& r) {
  r.add_class<CrossImpactMatrix>("CrossImpactMatrix", [](kit::ClassBuilder<CrossImpactMatrix>& b) {
    b.readonly("matrix", &CrossImpactMatrix::matrix, "The projected cross-impact matrix; row i gives the impact of every market's flow on market i's return.");
    b.readonly("market_names", &CrossImpactMatrix::market_names, "The market names, in row and column order.");
    b.readonly("eigenvalues", &CrossImpactMatrix::eigenvalues, "Eigenvalues of the matrix after clipping at zero, by decreasing magnitude.");
    b.readonly("is_psd", &CrossImpactMatrix::is_psd, "True when every eigenvalue of the symmetric estimate, before clipping, is ≥ −1e-10.");
    b.special("__repr__", [](const CrossImpactMatrix& v) { return repr(v); });
  });
  r.add_class<CrossImpactEstimator>("CrossImpactEstimator", [](kit::ClassBuilder<CrossImpactEstimator>& b) {
    b.init([](std::uint64_t n_markets, std::uint64_t lookback) {
      return std::make_unique<CrossImpactEstimator>(n_markets, lookback);
    });
    b.method("add_observation", "($self, returns, signed_volumes)", "Append one observation of every market.",
             [](CrossImpactEstimator& e, std::vector<double> ret, std::vector<double> vol) {
               e.add_observation(ret, vol);
             });
    b.method("estimate", "($self)", "Fit the cross-impact matrix on the current windows.",
             [](CrossImpactEstimator& e) {
               return kit::nogil([&](const kit::Steps& s) { return e.estimate(s); });
             });
  });
  r.add_function("estimate_cross_impact", "(returns_matrix, volume_matrix, names)",
                 "Estimate the cross-impact matrix from per-market return and signed volume series.",
                 [](Mat ret, Mat vol, std::vector<std::string> names) {
                   const std::uint64_t n = ret.size(), t = ret.empty() ? 0 : ret.front().size();
                   return kit::nogil([&](const kit::Steps& s) { return estimate_cross_impact(ret, vol, names, s); },
                                     kit::long_work(n * n, t + n));
                 });
}

}  // namespace zv::bind
