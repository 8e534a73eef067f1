// Alert-style trigger rules over any watched number. Evaluation is a pure
// function of the rule and the values passed in: the caller keeps the
// previous value, the time of the last firing and whether the rule is armed,
// and decides what the action type means.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/enums.hpp"

namespace zv {

enum class TriggerCondition : std::uint8_t {
  Above,
  Below,
  CrossAbove,
  CrossBelow,
  PercentChange,
  AbsoluteChange,
  Between,
  Outside,
};

enum class TriggerActionType : std::uint8_t { Alert, Webhook, Order, Hedge, KillSwitch };

template <>
struct EnumTraits<TriggerCondition> {
  static constexpr std::string_view class_name = "TriggerCondition";
  static constexpr std::array<std::string_view, 8> names{"Above",         "Below",          "CrossAbove", "CrossBelow",
                                                         "PercentChange", "AbsoluteChange", "Between",    "Outside"};
  static constexpr std::array<std::string_view, 0> str{};
  static constexpr std::array<std::string_view, 0> stored{};
};

template <>
struct EnumTraits<TriggerActionType> {
  static constexpr std::string_view class_name = "TriggerActionType";
  static constexpr std::array<std::string_view, 5> names{"Alert", "Webhook", "Order", "Hedge", "KillSwitch"};
  static constexpr std::array<std::string_view, 0> str{};
  static constexpr std::array<std::string_view, 0> stored{};
};

// No value is checked: odd rules (a negative cooldown, an upper bound below
// the threshold) are kept as given and simply never or always fire.
struct TriggerRule {
  std::string name;
  TriggerCondition condition = TriggerCondition::Above;
  double threshold = 0.0;
  TriggerActionType action_type = TriggerActionType::Alert;
  double threshold_upper = 0.0;  // upper bound of Between and Outside
  double cooldown_secs = 60.0;
  double hysteresis = 0.0;
};

struct TriggerResult {
  std::string rule_name;
  std::string reason;
  double current_value = 0.0;
  double threshold = 0.0;  // the rule's own threshold, never a level moved by hysteresis
  bool fired = false;
  TriggerActionType action_type = TriggerActionType::Alert;
};

std::string repr(const TriggerRule& r);
std::string repr(const TriggerResult& r);

// Cooldown first (only when both times are positive), then arming, then the
// condition. The reason text is written whether or not the rule fired.
TriggerResult evaluate_trigger(const TriggerRule& rule, double current_value, double previous_value = 0.0,
                               double last_fire_time = 0.0, double now = 0.0, bool armed = true);

}  // namespace zv
