#include "engine/triggers.hpp"

#include <cmath>

#include "core/numfmt.hpp"

namespace zv {

namespace {

std::string f4(double v) { return fmt_fixed(v, 4); }
std::string f2(double v) { return fmt_fixed(v, 2); }

// Relative change |(c - p) / p|; a previous value at zero has no meaningful
// base, so it counts as no change.
double relative_change(double c, double p) { return std::fabs(p) > 1e-10 ? std::fabs((c - p) / p) : 0.0; }

}  // namespace

std::string repr(const TriggerRule& r) {
  return "TriggerRule(name='" + r.name + "', condition=" + std::string(enum_name(r.condition)) +
         ", threshold=" + f4(r.threshold) + ")";
}

std::string repr(const TriggerResult& r) {
  return "TriggerResult(rule='" + r.rule_name + "', fired=" + (r.fired ? "true" : "false") + ", reason='" +
         r.reason + "')";
}

TriggerResult evaluate_trigger(const TriggerRule& rule, double c, double p, double last_fire_time, double now,
                               bool armed) {
  TriggerResult out;
  out.rule_name = rule.name;
  out.current_value = c;
  out.threshold = rule.threshold;
  out.action_type = rule.action_type;

  if (last_fire_time > 0.0 && now > 0.0 && rule.cooldown_secs > now - last_fire_time) {
    out.reason = "cooldown active";
    return out;
  }
  if (!armed) {
    out.reason = "not armed";
    return out;
  }

  const double t = rule.threshold;
  const double u = rule.threshold_upper;
  const double h = rule.hysteresis;
  switch (rule.condition) {
    case TriggerCondition::Above: {
      // Once beyond the threshold the level shown is pulled back by the
      // hysteresis band; the decision itself stays c > t.
      const double level = (h > 0.0 && c > t) ? t - h : t;
      out.fired = c > level;
      out.reason = f4(c) + " > " + f4(level);
      break;
    }
    case TriggerCondition::Below: {
      const double level = (h > 0.0 && c < t) ? t + h : t;
      out.fired = c < level;
      out.reason = f4(c) + " < " + f4(level);
      break;
    }
    case TriggerCondition::CrossAbove:
      out.fired = c > t && p <= t;
      out.reason = f4(c) + " crossed above " + f4(t);
      break;
    case TriggerCondition::CrossBelow:
      out.fired = c < t && p >= t;
      out.reason = f4(c) + " crossed below " + f4(t);
      break;
    case TriggerCondition::PercentChange: {
      const double r = relative_change(c, p);
      out.fired = r > t;
      out.reason = f2(r * 100.0) + "% change > " + f2(t * 100.0) + "%";
      break;
    }
    case TriggerCondition::AbsoluteChange: {
      const double d = std::fabs(c - p);
      out.fired = d > t;
      out.reason = f4(d) + " abs change > " + f4(t);
      break;
    }
    case TriggerCondition::Between:
      out.fired = t <= c && c <= u;
      out.reason = f4(c) + " in [" + f4(t) + ", " + f4(u) + "]";
      break;
    case TriggerCondition::Outside:
      out.fired = c > u || c < t;
      out.reason = f4(c) + " outside [" + f4(t) + ", " + f4(u) + "]";
      break;
  }
  return out;
}

}  // namespace zv
