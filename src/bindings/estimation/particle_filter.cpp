// Bootstrap particle filter and its per-step state record.
#include "bindings/registration.hpp"
#include "quant/estimation/particle_filter.hpp"

namespace zv::bind {

void register_particle_filter(kit::Registry& r) {
  using P = ParticleFilter;
  r.add_class<P>("ParticleFilter", [](kit::ClassBuilder<P>& b) {
    const kit::Opts shared{kit::Borrow::Shared, false};
    b.init([](std::uint64_t n, double initial_state, double process_noise, double measurement_noise,
              std::uint64_t seed) {
      return std::make_unique<P>(n, initial_state, process_noise, measurement_noise, seed);
    });
    b.method("update", "($self, observation)",
             "Run one update cycle: propagate, weight, and conditionally resample.\n\nArgs:\n"
             "    observation: Observed value.\n\nReturns:\n"
             "    PFState with estimate, variance, ESS, and resampled flag.",
             [](P& p, double obs) { return p.update(obs); },
             // The filter's own lock guards its state; other threads run meanwhile.
             kit::Opts{kit::Borrow::Shared, true});
    b.method("state_estimate", "($self)", "Get the current weighted mean state estimate.",
             [](P& p) { return p.state_estimate(); }, shared);
    b.method("state_variance", "($self)", "Get the current weighted variance of the particle distribution.",
             [](P& p) { return p.state_variance(); }, shared);
    b.method("effective_sample_size", "($self)", "Get the current effective sample size.",
             [](P& p) { return p.effective_sample_size(); }, shared);
    b.method("particles", "($self)", "Get all particle state values.", [](P& p) { return p.particles(); }, shared);
    b.method("weights", "($self)", "Get all particle weights.", [](P& p) { return p.weights(); }, shared);
    b.method("reset", "($self, initial_state)",
             "Reset all particles to a new initial state.\n\nArgs:\n"
             "    initial_state: New center for the particle cloud.",
             [](P& p, double c) { p.reset(c); }, shared);
    b.method("n_particles", "($self)", "Get the number of particles.", [](P& p) { return p.n_particles(); }, shared);
    b.method("state_median", "($self)",
             "Compute the weighted median of the particle distribution.\nMore robust to outliers than the mean "
             "estimate.",
             [](P& p) { return p.state_median(); }, shared);
    b.method("credible_interval", "($self, level=0.95)",
             "Compute credible interval containing the specified probability mass.\n\nArgs:\n"
             "    level: Probability mass (e.g. 0.95 for 95% CI). Default 0.95.\n\nReturns:\n"
             "    Tuple (lower, upper) bounding the credible interval.",
             [](P& p, double level) { return p.credible_interval(level); }, shared);
    b.method("__repr__", "($self)", "", [](P& p) { return p.repr(); }, shared);
  });
  r.add_class<PFState>("PFState", [](kit::ClassBuilder<PFState>& b) {
    b.readonly("estimate", &PFState::estimate, "Weighted mean estimate of the latent state.");
    b.readonly("variance", &PFState::variance, "Weighted variance of the particle distribution.");
    b.readonly("ess", &PFState::ess, "Effective sample size (1 = degenerate, n_particles = perfect).");
    b.readonly("resampled", &PFState::resampled, "Whether systematic resampling was triggered this step.");
    b.special("__repr__", [](const PFState& s) { return repr(s); });
  });
}

}  // namespace zv::bind
