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
    b.readonly("name", &TriggerRule::name);
    b.readonly("condition", &TriggerRule::condition);
    b.readonly("threshold", &TriggerRule::threshold);
    b.readonly("action_type", &TriggerRule::action_type);
    b.readonly("threshold_upper", &TriggerRule::threshold_upper);
    b.readonly("cooldown_secs", &TriggerRule::cooldown_secs);
    b.readonly("hysteresis", &TriggerRule::hysteresis);
    b.special("__repr__", [](const TriggerRule& v) { return repr(v); });
  });
  r.add_class<TriggerResult>("TriggerResult", [](kit::ClassBuilder<TriggerResult>& b) {
    b.readonly("rule_name", &TriggerResult::rule_name);
    b.readonly("reason", &TriggerResult::reason);
    b.readonly("current_value", &TriggerResult::current_value);
    b.readonly("threshold", &TriggerResult::threshold);
    b.readonly("fired", &TriggerResult::fired);
    b.readonly("action_type", &TriggerResult::action_type);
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
