// Entropy pooling of views and the weighted moments of a scenario set.
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "quant/portfolio/entropy_pool.hpp"

namespace zv::bind {

using Rows = std::vector<std::vector<double>>;

void register_entropy_pool(kit::Registry& r) {
  r.add_class<EntropyPoolResult>("EntropyPoolResult", [](kit::ClassBuilder<EntropyPoolResult>& b) {
    b.readonly("posterior_probs", &EntropyPoolResult::posterior_probs, "Posterior scenario probabilities (sum to 1).");
    b.readonly("prior_probs", &EntropyPoolResult::prior_probs, "Prior scenario probabilities (input).");
    b.readonly("relative_entropy", &EntropyPoolResult::relative_entropy, "Relative entropy KL(posterior || prior).");
    b.readonly("effective_scenarios", &EntropyPoolResult::effective_scenarios,
               "Effective number of scenarios = exp(-sum p_i ln p_i).");
    b.readonly("converged", &EntropyPoolResult::converged,
               "True when the posterior meets every view; false when the views cannot all be met\n"
               "(contradictory views or a bound outside the scenarios' range) and the posterior\n"
               "is the solver's last iterate.");
    b.special("__repr__", [](const EntropyPoolResult& v) { return repr(v); });
  });
  r.add_class<ViewConstraint>("ViewConstraint", [](kit::ClassBuilder<ViewConstraint>& b) {
    b.init(&ViewConstraint::make);
    b.readonly("coefficients", &ViewConstraint::coefficients, "Coefficients for each scenario variable.");
    b.readonly("bound", &ViewConstraint::bound, "Right-hand side bound.");
    b.readonly("is_equality", &ViewConstraint::is_equality, "If true, equality constraint; otherwise inequality (<=).");
    b.special("__repr__", [](const ViewConstraint& v) { return repr(v); });
  });
  r.add_function("entropy_pool", "(prior_probs, scenarios, views)",
                 "Perform entropy pooling: find posterior probabilities closest to prior\n"
                 "that satisfy the given view constraints.\n"
                 "\n"
                 "prior_probs: list of floats, one per scenario; must sum to about 1.\n"
                 "scenarios: list of equally long lists, one per scenario, one value per variable.\n"
                 "views: list of ViewConstraint (linear constraints on expected values).\n"
                 "\n"
                 "The result's converged flag is false when the views cannot all be met.",
                 [](std::vector<double> prior_probs, Rows scenarios, std::vector<ViewConstraint> views) {
                   // Large scenario sets: without the interpreter lock, stopping at Ctrl-C.
                   return kit::nogil([&](const kit::Steps& s) { return entropy_pool(prior_probs, scenarios, views, s); },
                                     kit::long_work(scenarios.size(), views.size() + 1, 64));
                 });
  r.add_function("posterior_mean", "(probs, scenarios)",
                 "Compute posterior mean from weighted scenarios.\n"
                 "\n"
                 "probs: scenario probabilities.\n"
                 "scenarios: n_scenarios x n_variables values.\n"
                 "Returns the posterior mean of each variable.",
                 [](std::vector<double> probs, Rows scenarios) { return posterior_mean(probs, scenarios); });
  r.add_function("posterior_covariance", "(probs, scenarios)",
                 "Compute posterior covariance from weighted scenarios.\n"
                 "\n"
                 "probs: scenario probabilities.\n"
                 "scenarios: n_scenarios x n_variables values.\n"
                 "Returns the n_variables x n_variables posterior covariance matrix.",
                 [](std::vector<double> probs, Rows scenarios) { return posterior_covariance(probs, scenarios); });
}

}  // namespace zv::bind
