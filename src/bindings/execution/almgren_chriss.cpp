// Almgren-Chriss optimal liquidation.
#include <algorithm>

#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "quant/execution/almgren_chriss.hpp"

namespace zv::bind {

using namespace zv::quant;

void register_almgren_chriss(kit::Registry& r) {
  r.add_class<ACTrajectory>("ACTrajectory", [](kit::ClassBuilder<ACTrajectory>& b) {
    b.readonly("schedule", &ACTrajectory::schedule,
               "Remaining shares at each time step (n_steps + 1 entries, from X to 0).");
    b.readonly("expected_cost", &ACTrajectory::expected_cost, "Expected execution cost (implementation shortfall).");
    b.readonly("variance", &ACTrajectory::variance, "Variance of execution cost.");
    b.readonly("efficient_frontier", &ACTrajectory::efficient_frontier,
               "Efficient frontier points: (expected_cost, variance) pairs.");
    b.special("__repr__", [](const ACTrajectory& v) { return repr(v); });
  });
  r.add_function("ac_kappa", "(volatility, permanent_impact, temporary_impact, risk_aversion)",
                 "Almgren-Chriss urgency: arccosh(1 + risk_aversion * volatility^2 / (2 * temporary_impact)).",
                 [](double s, double g, double e, double l) { return ac_kappa(s, g, e, l); });
  r.add_function("ac_optimal_schedule",
                 "(total_shares, n_steps, volatility, permanent_impact, temporary_impact, risk_aversion)",
                 "Optimal liquidation schedule of total_shares over n_steps periods, with its expected\n"
                 "cost, variance and a 10-point efficient frontier.",
                 [](double x, std::uint64_t n, double s, double g, double e, double l) {
                   return ac_optimal_schedule(x, n, s, g, e, l);
                 });
  r.add_function("ac_efficient_frontier",
                 "(total_shares, n_steps, volatility, permanent_impact, temporary_impact, n_points)",
                 "Efficient frontier: (expected_cost, variance) for risk aversions from 1e-4 to 1e4,\n"
                 "ordered by expected cost.",
                 [](double x, std::uint64_t n, double s, double g, double e, std::uint64_t pts) {
                   // One solve per point: without the interpreter lock when there are many, stopping at Ctrl-C.
                   return kit::nogil(
                       [&](const kit::Steps& steps) { return ac_efficient_frontier(x, n, s, g, e, pts, steps); },
                       kit::long_work(std::min<std::uint64_t>(n, 100000), std::min<std::uint64_t>(pts, 1000), 4));
                 });
}

}  // namespace zv::bind
