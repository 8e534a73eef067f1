// Vine copulas: structure type, pair copulas, fitted vines, sampling and
// tail risk.
#include "bindings/dependence/enums.hpp"
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

void register_vine_copula(kit::Registry& r) {
  r.add_enum<VineType>();
  r.add_class<PairCopula>("PairCopula", [](kit::ClassBuilder<PairCopula>& b) {
    b.readonly("family", &PairCopula::family, "Copula family for this pair.");
    b.readonly("parameter", &PairCopula::parameter, "Estimated dependence parameter.");
    b.readonly("var1", &PairCopula::var1, "First variable index.");
    b.readonly("var2", &PairCopula::var2, "Second variable index.");
    b.readonly("conditioning", &PairCopula::conditioning, "Conditioning variable indices.");
    b.special("__repr__", [](const PairCopula& p) { return repr(p); });
  });
  r.add_class<VineCopulaResult>("VineCopulaResult", [](kit::ClassBuilder<VineCopulaResult>& b) {
    b.readonly("vine_type", &VineCopulaResult::vine_type, "Type of vine (C-vine or D-vine).");
    b.readonly("pair_copulas", &VineCopulaResult::pair_copulas, "All pair copulas across all trees.");
    b.readonly("n_variables", &VineCopulaResult::n_variables, "Number of variables in the vine.");
    b.readonly("log_likelihood", &VineCopulaResult::log_likelihood, "Total log-likelihood of the vine.");
    b.special("__repr__", [](const VineCopulaResult& v) { return repr(v); });
  });
  r.add_function("fit_vine", "(data, vine_type)",
                 "Fit a vine copula (C-vine or D-vine) to multivariate data.\n"
                 "\n"
                 "Parameters\n"
                 "----------\n"
                 "data : list[list[float]]\n"
                 "    Each inner list is one variable's observations (all the same length).\n"
                 "vine_type : VineType\n"
                 "    CVine or DVine.\n"
                 "\n"
                 "Returns\n"
                 "-------\n"
                 "VineCopulaResult",
                 [](std::vector<std::vector<double>> data, VineType type) {
                   const std::uint64_t len = data.empty() ? 0 : data.front().size();
                   return kit::nogil([&](const kit::Steps& s) { return fit_vine(data, type, s); },
                                     kit::long_work(data.size() * data.size(), len, 256));
                 });
  r.add_function("vine_sample", "(vine, n, seed)",
                 "Sample from a fitted vine copula.\n"
                 "\n"
                 "Parameters\n"
                 "----------\n"
                 "vine : VineCopulaResult\n"
                 "    Fitted vine copula model.\n"
                 "n : int\n"
                 "    Number of samples.\n"
                 "seed : int\n"
                 "    Random seed for reproducibility.\n"
                 "\n"
                 "Returns\n"
                 "-------\n"
                 "list[list[float]]\n"
                 "    Each inner list is one variable's samples.",
                 [](const VineCopulaResult& vine, std::uint64_t n, std::uint64_t seed) {
                   // A copy: nothing another thread does to the object reaches the draws.
                   const VineCopulaResult v = vine;
                   return kit::nogil([&](const kit::Steps& steps) { return vine_sampler(v, n, seed, steps); },
                                     kit::long_work(n, 64));
                 });
  r.add_function("vine_tail_risk", "(vine, threshold, n_sim, seed)",
                 "Estimate tail risk (joint exceedance probability) from a vine copula.\n"
                 "\n"
                 "Computes the probability that all variables exceed their thresholds\n"
                 "simultaneously, estimated by Monte Carlo simulation from the fitted vine.\n"
                 "\n"
                 "Parameters\n"
                 "----------\n"
                 "vine : VineCopulaResult\n"
                 "    Fitted vine copula model.\n"
                 "threshold : float\n"
                 "    Uniform threshold in (0, 1). The joint probability that all variables\n"
                 "    exceed this quantile.\n"
                 "n_sim : int\n"
                 "    Number of Monte Carlo samples.\n"
                 "seed : int\n"
                 "    Random seed.\n"
                 "\n"
                 "Returns\n"
                 "-------\n"
                 "float\n"
                 "    Estimated joint exceedance probability.",
                 [](const VineCopulaResult& vine, double threshold, std::uint64_t n_sim, std::uint64_t seed) {
                   const VineCopulaResult v = vine;
                   return kit::nogil(
                       [&](const kit::Steps& steps) { return vine_tail_risk(v, threshold, n_sim, seed, steps); },
                       kit::long_work(n_sim, 64));
                 });
}

}  // namespace zv::bind
