// AgentFactory. Agents are returned to Python as fresh copies.
#include <memory>
#include <string>
#include <vector>

#include "hive/factory.hpp"
#include "bindings/hive/bind.hpp"
#include "bindings/hive/records.hpp"

namespace zv::bind::hive {

using zv::hive::AgentFactory;
using zv::hive::HiveAgent;
using zv::hive::StrategyGenome;

// Lets Python create agents through one factory object. The four spawn methods cover the ways an
// agent can start: from a named template, from a parent agent, blank for a user, or from an
// evolved genome. Each passes its arguments to the factory method of the same name and returns the
// agent it gives back. agents_spawned asks the instance for its count, while the two template
// queries call static functions and ignore the instance.
void bind_AgentFactory(kit::Registry& reg) {
  reg.add_class<AgentFactory>("AgentFactory", [](kit::ClassBuilder<AgentFactory>& b) {
    b.init([]() { return std::make_unique<AgentFactory>(); });
    const kit::Opts shared{kit::Borrow::Shared, false};
    b.method("spawn_from_template", "($self, archetype, markets, capital)",
             "Spawn an agent from one of the 9 archetype templates.",
             [](AgentFactory& f, std::string archetype, std::vector<std::string> markets, double capital) {
               // The lambda owns markets by value and does not use it again, so moving it spares a
               // second copy of the list.
               return f.spawn_from_template(archetype, std::move(markets), capital);
             },
             shared);
    b.method("spawn_from_clone", "($self, parent, mutate, mutation_magnitude)",
             "Clone an agent, optionally mutating hyperparameters.\n"
             "\n"
             "When `mutate` is true, each hyperparameter is perturbed by\n"
             "`value * uniform(1 - magnitude, 1 + magnitude)`.",
             [](AgentFactory& f, const HiveAgent& parent, bool mutate, double mutation_magnitude) {
               // By the rule in the doc string, a magnitude of 0.2 puts a hyperparameter of 10
               // somewhere between 8 and 12. The parent is bound as a const reference, so this
               // call does not hand the factory a parent it may modify.
               return f.spawn_from_clone(parent, mutate, mutation_magnitude);
             },
             shared);
    b.method("spawn_from_user", "($self, markets, capital)", "Spawn a user-created agent (blank slate).",
             [](AgentFactory& f, std::vector<std::string> markets, double capital) {
               return f.spawn_from_user(std::move(markets), capital);
             },
             shared);
    b.method("spawn_from_evolution", "($self, genome, markets)",
             "Spawn from an evolved StrategyGenome (from the evolutionary engine).",
             [](AgentFactory& f, const StrategyGenome& genome, std::vector<std::string> markets) {
               return f.spawn_from_evolution(genome, std::move(markets));
             },
             shared);
    // The instance parameter is unnamed because the list comes from a static function: the answer
    // does not depend on what this factory has spawned.
    b.method("available_templates", "($self)", "List available archetype template names.",
             [](AgentFactory&) { return AgentFactory::available_templates(); }, shared);
    b.method("template_config", "($self, archetype)",
             "Get the hyperparameter dictionary for a given archetype template.",
             [](AgentFactory&, std::string archetype) { return AgentFactory::template_config(archetype); }, shared);
    b.method("agents_spawned", "($self)", "Total number of agents spawned by this factory.",
             [](AgentFactory& f) { return f.agents_spawned(); }, shared);
  });
}

}  // namespace zv::bind::hive
