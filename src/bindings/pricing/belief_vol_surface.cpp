// The belief volatility surface: a stateful estimator behind one lock.
#include "quant/pricing/belief_vol_surface.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

using zv::quant::BeliefVolSurface;

void register_belief_vol_surface(kit::Registry& r) {
  r.add_class<BeliefVolSurface>("BeliefVolSurface", [](kit::ClassBuilder<BeliefVolSurface>& b) {
    b.init([](double decay, std::uint64_t min_observations) {
      return std::make_unique<BeliefVolSurface>(decay, min_observations);
    });
    b.method("update", "($self, price, timestamp, bid=0.0, ask=0.0, volume=0.0)", "Adds one price observation; returns the current belief volatility.",
             [](BeliefVolSurface& s, double price, double ts, double bid, double ask, double volume) {
               return s.update(price, ts, bid, ask, volume);
             });
    b.method("surface_point", "($self, time_to_resolution, logit_moneyness=0.0)", "Belief volatility scaled to `time_to_resolution`.",
             [](BeliefVolSurface& s, double t, double m) { return s.surface_point(t, m); });
    b.method("jump_probability", "($self)", "The estimated probability of a jump.", [](BeliefVolSurface& s) { return s.jump_probability(); });
    b.method("current_vol", "($self)", "The current diffusion volatility estimate.", [](BeliefVolSurface& s) { return s.current_vol(); });
    b.method("reset", "($self)", "Forgets every observation.", [](BeliefVolSurface& s) { s.reset(); });
    b.special("__repr__", [](BeliefVolSurface& s) { return s.repr(); });
  });
}

}  // namespace zv::bind
