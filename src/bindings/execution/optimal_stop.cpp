// Optimal stopping by Longstaff-Schwartz and seeded GBM paths.
#include "quant/execution/optimal_stop.hpp"
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

using namespace zv::quant;

void register_optimal_stop(kit::Registry& r) {
  r.add_class<StopPolicy>("StopPolicy", [](kit::ClassBuilder<StopPolicy>& b) {
    b.readonly("exercise_boundary", &StopPolicy::exercise_boundary,
               "Exercise boundary at each time step (intrinsic value threshold).");
    b.readonly("expected_payoff", &StopPolicy::expected_payoff,
               "Expected payoff under the optimal stopping policy.");
    b.readonly("optimal_stop_time", &StopPolicy::optimal_stop_time,
               "Expected optimal stopping time as a fraction of the whole time span.");
    b.special("__repr__", [](const StopPolicy& v) { return repr(v); });
  });
  r.add_function("longstaff_schwartz", "(paths, strike, n_basis=4)",
                 "Longstaff-Schwartz optimal stopping for the exit payoff max(strike - price, 0).",
                 [](std::vector<std::vector<double>> paths, double k, std::uint64_t nb) {
                   const std::size_t steps = paths.empty() ? 0 : paths.front().size();
                   return kit::nogil([&](const kit::Steps& s) { return longstaff_schwartz(paths, k, nb, s); },
                                     kit::long_work(paths.size(), steps, nb));
                 });
  r.add_function("should_exit", "(price, boundary, time_step)",
                 "True when price is at or below the boundary at time_step (always past its end).",
                 [](double price, std::vector<double> boundary, std::uint64_t step) {
                   return should_exit(price, boundary, step);
                 });
  r.add_function("generate_gbm_paths", "(s0, mu, sigma, dt, n_steps, n_paths, seed)",
                 "Simulate geometric Brownian motion price paths from a seeded generator.",
                 [](double s0, double mu, double sigma, double dt, std::uint64_t steps, std::uint64_t paths,
                    std::uint64_t seed) {
                   return kit::nogil(
                       [&](const kit::Steps& s) {
                         return generate_gbm_paths(s0, mu, sigma, dt, steps, paths, seed, s);
                       },
                       kit::long_work(steps, paths));
                 });
}

}  // namespace zv::bind
