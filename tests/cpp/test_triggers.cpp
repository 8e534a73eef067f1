#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "engine/triggers.hpp"

namespace {

using zv::TriggerActionType;
using zv::TriggerCondition;
using zv::TriggerRule;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TriggerRule rule(TriggerCondition c, double t, double upper = 0.0, double hysteresis = 0.0) {
  return TriggerRule{"r", c, t, TriggerActionType::Hedge, upper, 60.0, hysteresis};
}

struct Case {
  TriggerCondition cond;
  double threshold, upper, hysteresis;
  double current, previous;
  bool fired;
  const char* reason;
};

TEST(EvaluateTrigger, ConditionTable) {
  using C = TriggerCondition;
  const Case cases[] = {
      {C::Above, 0.5, 0, 0, 0.4, 0, false, "0.4000 > 0.5000"},
      {C::Above, 0.5, 0, 0, 0.6, 0, true, "0.6000 > 0.5000"},
      {C::Above, 0.5, 0, 0, 0.5, 0, false, "0.5000 > 0.5000"},
      {C::Above, 0.5, 0, 0.1, 0.55, 0, true, "0.5500 > 0.4000"},   // level pulled back once beyond
      {C::Above, 0.5, 0, 0.1, 0.45, 0, false, "0.4500 > 0.5000"},
      {C::Below, 0.5, 0, 0.1, 0.45, 0, true, "0.4500 < 0.6000"},
      {C::Below, 0.5, 0, 0.1, 0.55, 0, false, "0.5500 < 0.5000"},
      {C::Below, 0.5, 0, 0, 0.5, 0, false, "0.5000 < 0.5000"},
      {C::CrossAbove, 0.5, 0, 0, 0.51, 0.5, true, "0.5100 crossed above 0.5000"},
      {C::CrossAbove, 0.5, 0, 0, 0.53, 0.52, false, "0.5300 crossed above 0.5000"},
      {C::CrossBelow, 0.5, 0, 0, 0.49, 0.5, true, "0.4900 crossed below 0.5000"},
      {C::CrossBelow, 0.5, 0, 0, 0.47, 0.48, false, "0.4700 crossed below 0.5000"},
      {C::PercentChange, 0.05, 0, 0, 1.06, 1.0, true, "6.00% change > 5.00%"},
      {C::PercentChange, 0.05, 0, 0, 0.96, 1.0, false, "4.00% change > 5.00%"},
      {C::PercentChange, 0.0, 0, 0, 5.0, 0.0, false, "0.00% change > 0.00%"},      // no base to compare
      {C::PercentChange, 0.0, 0, 0, 5.0, 1e-11, false, "0.00% change > 0.00%"},
      {C::AbsoluteChange, 0.1, 0, 0, 0.3, 0.5, true, "0.2000 abs change > 0.1000"},
      {C::AbsoluteChange, 0.1, 0, 0, 0.45, 0.5, false, "0.0500 abs change > 0.1000"},
      {C::Between, 0.4, 0.6, 0, 0.4, 0, true, "0.4000 in [0.4000, 0.6000]"},
      {C::Between, 0.4, 0.6, 0, 0.61, 0, false, "0.6100 in [0.4000, 0.6000]"},
      {C::Between, 0.4, 0.0, 0, 0.5, 0, false, "0.5000 in [0.4000, 0.0000]"},     // default upper bound
      {C::Outside, 0.4, 0.6, 0, 0.7, 0, true, "0.7000 outside [0.4000, 0.6000]"},
      {C::Outside, 0.4, 0.6, 0, 0.3, 0, true, "0.3000 outside [0.4000, 0.6000]"},
      {C::Outside, 0.4, 0.6, 0, 0.5, 0, false, "0.5000 outside [0.4000, 0.6000]"},
      {C::Outside, 0.4, 0.6, 0, kNaN, 0, false, "NaN outside [0.4000, 0.6000]"},
      {C::Above, 0.5, 0, 0.1, kNaN, 0, false, "NaN > 0.5000"},
  };
  for (const auto& c : cases) {
    auto r = zv::evaluate_trigger(rule(c.cond, c.threshold, c.upper, c.hysteresis), c.current, c.previous);
    EXPECT_EQ(r.fired, c.fired) << c.reason;
    EXPECT_EQ(r.reason, c.reason);
    EXPECT_EQ(r.rule_name, "r");
    EXPECT_EQ(r.threshold, c.threshold);  // never the hysteresis level
    EXPECT_EQ(r.action_type, TriggerActionType::Hedge);
    EXPECT_TRUE(r.current_value == c.current || std::isnan(c.current));
  }
}

TEST(EvaluateTrigger, CooldownThenArming) {
  struct Gate {
    double last_fire, now;
    bool armed;
    const char* reason;  // nullptr: evaluated normally
  };
  const Gate gates[] = {
      {100, 130, true, "cooldown active"},
      {100, 130, false, "cooldown active"},  // cooldown wins over arming
      {100, 160, true, nullptr},             // exactly the cooldown: evaluated
      {100, 200, false, "not armed"},
      {0, 130, true, nullptr},               // no last firing recorded
      {100, 0, true, nullptr},               // no clock given
      {0, 0, false, "not armed"},
  };
  auto above = rule(TriggerCondition::Above, 0.5);
  for (const auto& g : gates) {
    auto r = zv::evaluate_trigger(above, 0.9, 0.0, g.last_fire, g.now, g.armed);
    if (g.reason) {
      EXPECT_FALSE(r.fired);
      EXPECT_EQ(r.reason, g.reason);
    } else {
      EXPECT_TRUE(r.fired);
      EXPECT_EQ(r.reason, "0.9000 > 0.5000");
    }
    EXPECT_EQ(r.current_value, 0.9);
    EXPECT_EQ(r.threshold, 0.5);
  }
}

TEST(TriggerTexts, Reprs) {
  TriggerRule r{"r", TriggerCondition::Above, 1.0, TriggerActionType::Alert};
  EXPECT_EQ(r.cooldown_secs, 60.0);
  EXPECT_EQ(r.threshold_upper, 0.0);
  EXPECT_EQ(r.hysteresis, 0.0);
  EXPECT_EQ(zv::repr(r), "TriggerRule(name='r', condition=Above, threshold=1.0000)");
  r.condition = TriggerCondition::PercentChange;
  EXPECT_EQ(zv::repr(r), "TriggerRule(name='r', condition=PercentChange, threshold=1.0000)");
  auto res = zv::evaluate_trigger(rule(TriggerCondition::Above, 0.5), 0.4);
  EXPECT_EQ(zv::repr(res), "TriggerResult(rule='r', fired=false, reason='0.4000 > 0.5000')");
}

}  // namespace
