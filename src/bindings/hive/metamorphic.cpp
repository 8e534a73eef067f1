// MetamorphicExecutor: plans are built under the executor's lock and handed
// to Python as new ExecutionPlan objects afterwards.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hive/metamorphic.hpp"
#include "bindings/hive/bind.hpp"
#include "bindings/hive/records.hpp"

namespace zv::bind::hive {

// Exposes the executor that splits a parent order into randomised child orders. create_plan does
// the main work; the other calls tune it or report on it: the randomization methods scale its size
// jitter, set_venues replaces the venue list it falls back on, and behavioral_entropy and status
// describe it. Settings last between calls on the same executor, whereas the arguments of
// create_plan apply to one plan.
void bind_MetamorphicExecutor(kit::Registry& reg) {
  using E = zv::hive::MetamorphicExecutor;
  reg.add_class<E>("MetamorphicExecutor", [](kit::ClassBuilder<E>& b) {
    const kit::Opts shared{kit::Borrow::Shared, false};
    // The switch comes last here, after the jitter and the two shape parameters, whereas
    // HiveConfig lists metamorphic_enabled ahead of them. Code that copies these settings by
    // position has to reorder them.
    b.init([](double size_jitter, double aggression_alpha, double aggression_beta, bool enabled) {
      return std::make_unique<E>(size_jitter, aggression_alpha, aggression_beta, enabled);
    });
    b.method("create_plan",
             "($self, market_id, side, total_size, urgency=1.0, n_slices=0, add_decoys=False, venues=None)",
             "Generate a metamorphic execution plan.\n\n"
             "venues: the venues for this plan only; None or an empty list uses the\n"
             "executor's own list.",
             [](E& e, std::string market_id, std::string side, double total_size, double urgency,
                std::uint64_t n_slices, bool add_decoys, std::optional<std::vector<std::string>> venues) {
               // venues keeps None (no value) and an empty list (a value with no elements) apart
               // up to this point; create_plan treats both as a request for the executor's own
               // list.
               return e.create_plan(market_id, side, total_size, urgency, n_slices, add_decoys, venues);
             },
             shared);
    b.method("behavioral_entropy", "($self)", "Shannon entropy of recent execution patterns.",
             [](E& e) { return e.behavioral_entropy(); }, shared);
    b.method("increase_randomization", "($self, factor)",
             "Multiply the size jitter by a factor (increase randomization).",
             [](E& e, double factor) { e.increase_randomization(factor); }, shared);
    b.method("decrease_randomization", "($self, factor)",
             "Divide the size jitter by a factor (decrease randomization).",
             [](E& e, double factor) { e.decrease_randomization(factor); }, shared);
    // This changes the fallback list for later plans; to use other venues just once, pass them to
    // create_plan instead.
    b.method("set_venues", "($self, venues)", "Set the venue list for round-robin assignment.",
             [](E& e, std::vector<std::string> venues) { e.set_venues(venues); }, shared);
    b.method("status", "($self)", "Return executor status as a dict of numeric metrics.",
             [](E& e) { return e.status(); }, shared);
  });
}

}  // namespace zv::bind::hive
