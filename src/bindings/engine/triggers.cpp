// Trigger rules: the two enumerations, the rule and result records, and the
// pure evaluation function.
#include "engine/triggers.hpp"
#include "bindings/kit.hpp"

namespace zv::kit {
ZV_KIT_ENUM(zv::TriggerCondition)
ZV_KIT_ENUM(zv::TriggerActionType)
}  // namespace zv::kit

#include "bindings/registration.hpp"

namespace zv::bind {

namespace {

TriggerRule make_rule(std::string name, TriggerCondition condition, double threshold, TriggerActionType action_type,
                      double threshold_upper, double cooldown_secs, double hysteresis) {
  return TriggerRule{std::move(name), condition, threshold, action_type, threshold_upper, cooldown_secs, hysteresis};
}

}  // namespace

void register_triggers(kit::Registry& r) {
  r.add_enum<TriggerCondition>();
  r.add_enum<TriggerActionType>();
  r.add_class<TriggerRule>("TriggerRule", [](kit::ClassBuilder<TriggerRule>& b) {
    b.init(&make_rule);
    b.readonly("name", &TriggerRule::name, "Name of the rule, copied into each `TriggerResult` it gives.");
    b.readonly("condition", &TriggerRule::condition, "The `TriggerCondition` the watched value is tested against.");
    b.readonly("threshold", &TriggerRule::threshold, "The level the condition compares with (the lower bound of `Between` and `Outside`).");
    b.readonly("action_type", &TriggerRule::action_type, "The `TriggerActionType` to take when the rule fires.");
    b.readonly("threshold_upper", &TriggerRule::threshold_upper, "Upper bound of the `Between` and `Outside` conditions; 0.0 by default.");
    b.readonly("cooldown_secs", &TriggerRule::cooldown_secs, "Seconds after a firing during which the rule does not fire again; 60.0 by default.");
    b.readonly("hysteresis", &TriggerRule::hysteresis, "Margin the value must move back past the threshold before the rule re-arms; 0.0 by default.");
    b.special("__repr__", [](const TriggerRule& v) { return repr(v); });
  });
  r.add_class<TriggerResult>("TriggerResult", [](kit::ClassBuilder<TriggerResult>& b) {
    b.readonly("rule_name", &TriggerResult::rule_name, "Name of the rule evaluated.");
    b.readonly("reason", &TriggerResult::reason, "Why the rule fired or did not, in words.");
    b.readonly("current_value", &TriggerResult::current_value, "The value the rule was evaluated on.");
    b.readonly("threshold", &TriggerResult::threshold, "The rule's threshold.");
    b.readonly("fired", &TriggerResult::fired, "True when the condition held, the rule was armed and out of its cooldown.");
    b.readonly("action_type", &TriggerResult::action_type, "The rule's `TriggerActionType`, to take when `fired` is True.");
    b.special("__repr__", [](const TriggerResult& v) { return repr(v); });
  });
  r.add_function("evaluate_trigger", "(rule, current_value, previous_value=0.0, last_fire_time=0.0, now=0.0, armed=True)",
                 "Evaluate a trigger condition (pure, stateless).\n"
                 "\n"
                 "`current_value`: the current feed/metric value.\n"
                 "`previous_value`: the previous value (for cross/change conditions).\n"
                 "`last_fire_time`: Unix timestamp of last fire (for cooldown).\n"
                 "`now`: current Unix timestamp.\n"
                 "`armed`: whether the trigger is currently armed (for hysteresis).",
                 [](const TriggerRule& rule, double current_value, double previous_value, double last_fire_time,
                    double now, bool armed) {
                   return evaluate_trigger(rule, current_value, previous_value, last_fire_time, now, armed);
                 });
  r.add_function("create_trigger",
                 "(name, condition, threshold, action_type, threshold_upper=0.0, cooldown_secs=60.0, hysteresis=0.0)",
                 "Convenience: create a TriggerRule from parameters.", &make_rule);
}

}  // namespace zv::bind
