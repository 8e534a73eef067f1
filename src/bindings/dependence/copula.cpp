// Bivariate copulas: the family enumeration, fit results, fitting,
// selection, sampling, the distribution function and the rank transform.
#include "bindings/dependence/enums.hpp"
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"

#include <cmath>

namespace zv::bind {

// Publishes the copula code to Python through the registry: the family enumeration goes in first,
// then the fit result class, then the functions that take or return them. The wrappers hold no
// state; they receive arguments already converted to C++ values, pass them to the native functions
// and return the result. The two fitting calls check their data first, and they and the sampler
// run through kit::nogil with a work estimate. The distribution function and the rank transform
// are called directly on the calling thread.
void register_copula(kit::Registry& r) {
  r.add_enum<CopulaFamily>();
  r.add_class<CopulaFit>("CopulaFit", [](kit::ClassBuilder<CopulaFit>& b) {
    b.readonly("family", &CopulaFit::family, "Selected copula family.");
    // The number has meaning only together with family, since rho and theta live on different
    // scales. To compare fits across families, use kendall_tau or aic instead.
    b.readonly("parameter", &CopulaFit::parameter,
               "Estimated dependence parameter (rho for Gaussian/t, theta for Archimedean).");
    b.readonly("log_likelihood", &CopulaFit::log_likelihood, "Maximized log-likelihood.");
    // Lower means algebraically smaller, and negative values are normal: -22 beats -10.
    b.readonly("aic", &CopulaFit::aic, "Akaike information criterion (lower is better).");
    // This is derived from the fitted copula, not counted from the sample, so it can differ from
    // the empirical tau. For a Gaussian copula the known relation is tau = 2/pi * asin(rho), so
    // rho = 0.5 gives about 0.333.
    b.readonly("kendall_tau", &CopulaFit::kendall_tau, "Kendall's tau implied by the fitted copula.");
    b.special("__repr__", [](const CopulaFit& f) { return repr(f); });
  });
  r.add_function("fit_copula", "(u, v, family)",
                 "Fit a copula of the specified family to pseudo-uniform data.\n"
                 "\n"
                 "Parameters\n"
                 "----------\n"
                 "u : list[float]\n"
                 "    First marginal pseudo-observations in (0, 1).\n"
                 "v : list[float]\n"
                 "    Second marginal pseudo-observations in (0, 1).\n"
                 "family : CopulaFamily\n"
                 "    Copula family to fit.\n"
                 "\n"
                 "Returns\n"
                 "-------\n"
                 "CopulaFit",
                 [](std::vector<double> u, std::vector<double> v, CopulaFamily family) {
                   // Runs before kit::nogil, so bad input ends the call before the fit begins. No
                   // result is read here, so an exception is the one way the check can stop the
                   // call.
                   validate_pseudo_observations(u, v);
                   // The lambda captures u and v by reference; they are the wrapper's own
                   // parameters and outlive the call, whose result is returned from here.
                   return kit::nogil([&](const kit::Steps& s) { return fit_copula_parameter(u, v, family, s); },
                                     kit::long_work(u.size(), 256));
                 });
  r.add_function("best_copula", "(u, v)",
                 "Fit all 5 copula families and return the one with best AIC.\n"
                 "\n"
                 "Parameters\n"
                 "----------\n"
                 "u : list[float]\n"
                 "    First marginal pseudo-observations in (0, 1).\n"
                 "v : list[float]\n"
                 "    Second marginal pseudo-observations in (0, 1).\n"
                 "\n"
                 "Returns\n"
                 "-------\n"
                 "CopulaFit",
                 [](std::vector<double> u, std::vector<double> v) {
                   // Same check as in fit_copula, needed here too because this path calls
                   // fit_copula_family directly and does not pass through that wrapper.
                   validate_pseudo_observations(u, v);
                   // The per-observation figure is 1024 against 256 for a single family, so the
                   // same data is rated as four times the work.
                   return kit::nogil([&](const kit::Steps& s) { return fit_copula_family(u, v, s); },
                                     kit::long_work(u.size(), 1024));
                 });
  r.add_function("copula_sample", "(family, parameter, n, seed)",
                 "Sample from a bivariate copula.\n"
                 "\n"
                 "Parameters\n"
                 "----------\n"
                 "family : CopulaFamily\n"
                 "parameter : float\n"
                 "n : int\n"
                 "seed : int\n"
                 "\n"
                 "Returns\n"
                 "-------\n"
                 "list[tuple[float, float]]",
                 [](CopulaFamily family, double parameter, std::uint64_t n, std::uint64_t seed) {
                   // The estimate depends on n alone; family, parameter and seed do not change it.
                   return kit::nogil(
                       [&](const kit::Steps& steps) { return copula_sample(family, parameter, n, seed, steps); },
                       kit::long_work(n, 64));
                 });
  r.add_function("copula_cdf", "(family, parameter, u, v)",
                 "Evaluate the copula CDF C(u, v; parameter) for a given family.\n"
                 "\n"
                 "Parameters\n"
                 "----------\n"
                 "family : CopulaFamily\n"
                 "parameter : float\n"
                 "u : float\n"
                 "v : float\n"
                 "\n"
                 "Returns\n"
                 "-------\n"
                 "float",
                 [](CopulaFamily family, double parameter, double u, double v) {
                   const double c = copula_cdf_value(family, parameter, u, v);
                   // NaN and both infinities become 0.0, so Python receives a finite float. A
                   // returned 0.0 can therefore be a true zero or a value that could not be
                   // computed.
                   return std::isfinite(c) ? c : 0.0;
                 });
  r.add_function("rank_transform", "(data)",
                 "Transform raw data to pseudo-uniform [0, 1] via rank transform.\n"
                 "\n"
                 "Parameters\n"
                 "----------\n"
                 "data : list[float]\n"
                 "    Raw observations.\n"
                 "\n"
                 "Returns\n"
                 "-------\n"
                 "list[float]\n"
                 "    Pseudo-uniform values in (0, 1).",
                 [](std::vector<double> data) { return rank_transform(data); });
}

}  // namespace zv::bind
