// ACD duration models. The fit runs without the interpreter lock on long
// series, and stops at Ctrl-C.
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "quant/execution/acd.hpp"

namespace zv::bind {

using namespace zv::quant;

void register_acd(kit::Registry& r) {
  r.add_class<AcdState>("AcdState", [](kit::ClassBuilder<AcdState>& b) {
    b.readonly("expected_duration", &AcdState::expected_duration, "Ψ used for this event.");
    b.readonly("actual_duration", &AcdState::actual_duration, "Time since the previous event, floored at 0.0; 0.0 for a first event.");
    b.readonly("surprise", &AcdState::surprise, "Actual over expected duration; 1.0 when the expected duration is zero or the ratio is not finite.");
    b.readonly("is_unusual", &AcdState::is_unusual, "The surprise ratio lies above 2.0 or below 0.5.");
    b.special("__repr__", [](const AcdState& v) { return repr(v); });
  });
  r.add_class<AcdModel>("AcdModel", [](kit::ClassBuilder<AcdModel>& b) {
    b.init([](double omega, double alpha, double beta) { return std::make_unique<AcdModel>(omega, alpha, beta); });
    b.method("update", "($self, event_time)", "Update with a new event time, return the ACD state.",
             [](AcdModel& m, double t) { return m.update(t); });
    b.method("expected_duration", "($self)", "Current expected duration.",
             [](AcdModel& m) { return m.expected_duration(); });
    b.method("surprise", "($self)", "Surprise ratio: actual / expected.", [](AcdModel& m) { return m.surprise(); });
    b.method("hazard_rate", "($self, elapsed)",
             "Hazard rate: probability of event given elapsed time.\n"
             "h(t) = 1 / E[d] for exponential ACD.",
             [](AcdModel& m, double e) { return m.hazard_rate(e); });
    b.special("__repr__", [](AcdModel& m) { return m.repr(); });
  });
  r.add_function("acd_log_likelihood", "(durations, omega, alpha, beta)", "Log-likelihood of ACD model given durations.",
                 [](std::vector<double> d, double o, double a, double b) { return acd_log_likelihood(d, o, a, b); });
  r.add_function("fit_acd", "(durations)", "Fit ACD model to durations via grid search MLE.",
                 [](std::vector<double> d) -> kit::Typed<"AcdModel"> {
                   // The model holds a mutex: hand Python the object itself.
                   return kit::to_py(kit::nogil([&](const kit::Steps& s) { return fit_acd(d, s); },
                                                kit::long_work(d.size(), 120)));
                 });
}

}  // namespace zv::bind
