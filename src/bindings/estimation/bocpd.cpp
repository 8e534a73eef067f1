// Bayesian online change-point detector and its per-step result.
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "quant/estimation/bocpd.hpp"

namespace zv::bind {

void register_bocpd(kit::Registry& r) {
  using D = BocpdDetector;
  r.add_class<D>("BocpdDetector", [](kit::ClassBuilder<D>& b) {
    const kit::Opts shared{kit::Borrow::Shared, false};
    b.init([](double hazard_rate, double mu0, double kappa0, double alpha0, double beta0) {
      return std::make_unique<D>(hazard_rate, mu0, kappa0, alpha0, beta0);
    });
    b.method("update", "($self, observation)",
             "Process a new observation and update the run length distribution.\n\nArgs:\n"
             "    observation: New data point (scalar).\n\nReturns:\n"
             "    BocpdResult with change probability, run length, and changepoint flag.",
             [](D& d, double x) { return d.update(x); }, shared);
    b.method("run_length_distribution", "($self)",
             "Get the full run length distribution.\n\nReturns:\n"
             "    List of probabilities. Index r = P(run_length = r | data).",
             [](D& d) { return d.run_length_distribution(); }, shared);
    b.method("most_likely_run_length", "($self)", "Get the most likely run length.",
             [](D& d) { return d.most_likely_run_length(); }, shared);
    b.method("change_probability", "($self)", "Get the current change point probability (mass at run length 0).",
             [](D& d) { return d.change_probability(); }, shared);
    b.method("reset", "($self)", "Reset the detector to its initial state.", [](D& d) { d.reset(); }, shared);
    b.method("n_observations", "($self)", "Get the number of observations processed.",
             [](D& d) { return d.n_observations(); }, shared);
    b.method("run_batch", "($self, observations)",
             "Run the detector over a batch of observations.\n\nArgs:\n"
             "    observations: List of data points.\n\nReturns:\n"
             "    List of BocpdResult, one per observation.",
             [](D& d, std::vector<double> xs) {
               // Long batches run without the interpreter lock and stop at Ctrl-C.
               return kit::nogil([&](const kit::Steps& s) { return d.run_batch(xs, s); },
                                 kit::long_work(xs.size(), D::kMaxRunLengths));
             },
             shared);
    b.method("expected_run_length", "($self)", "Get the expected run length (weighted mean of the distribution).",
             [](D& d) { return d.expected_run_length(); }, shared);
    b.method("__repr__", "($self)", "", [](D& d) { return d.repr(); }, shared);
  });
  r.add_class<BocpdResult>("BocpdResult", [](kit::ClassBuilder<BocpdResult>& b) {
    b.readonly("change_prob", &BocpdResult::change_prob,
               "Probability that the most recent observation is a change point.");
    b.readonly("most_likely_run_length", &BocpdResult::most_likely_run_length,
               "Most likely run length (number of observations since last change).");
    b.readonly("is_changepoint", &BocpdResult::is_changepoint,
               "Whether this observation is classified as a change point\n"
               "(change_prob exceeds the implicit threshold based on run length).");
    b.special("__repr__", [](const BocpdResult& v) { return repr(v); });
  });
}

}  // namespace zv::bind
