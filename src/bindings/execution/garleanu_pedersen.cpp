// Gârleanu-Pedersen execution.
#include "quant/execution/garleanu_pedersen.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

using namespace zv::quant;

void register_garleanu_pedersen(kit::Registry& r) {
  r.add_class<GPTrajectory>("GPTrajectory", [](kit::ClassBuilder<GPTrajectory>& b) {
    b.readonly("times", &GPTrajectory::times, "Time points in the trajectory.");
    b.readonly("positions", &GPTrajectory::positions, "Position at each time point.");
    b.readonly("target", &GPTrajectory::target, "Target position (the final desired holding).");
    b.readonly("rate", &GPTrajectory::rate, "Trading rate (urgency-adjusted).");
    b.readonly("total_cost", &GPTrajectory::total_cost, "Total estimated execution cost.");
    b.special("__repr__", [](const GPTrajectory& v) { return repr(v); });
  });
  r.add_function("gp_urgency", "(alpha_decay_rate, temporary_impact, risk_aversion, volatility)",
                 "Trading urgency: sqrt(alpha_decay_rate * risk_aversion * volatility^2 / temporary_impact).",
                 [](double a, double e, double l, double s) { return gp_urgency(a, e, l, s); });
  r.add_function("gp_optimal_trajectory",
                 "(current_position, target_position, alpha_decay_rate, temporary_impact, permanent_impact, "
                 "risk_aversion, n_steps, dt)",
                 "Trade from current_position towards an aim that follows the decaying alpha,\n"
                 "at the urgency-adjusted rate, with the estimated cost of the path.",
                 [](double x0, double q, double a, double e, double g, double l, std::uint64_t n, double dt) {
                   return gp_optimal_trajectory(x0, q, a, e, g, l, n, dt);
                 });
  r.add_function("gp_execution_cost", "(trajectory, temporary_impact, permanent_impact)",
                 "Impact cost of a trajectory's path.",
                 [](const GPTrajectory& t, double e, double g) { return gp_execution_cost(t, e, g); });
}

}  // namespace zv::bind
