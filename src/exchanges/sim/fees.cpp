#include "exchanges/sim/fees.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/numfmt.hpp"

namespace zv {

namespace {

// Products of binary doubles land a hair off the increment they equal
// (0.07 * 100 * 0.25 / 0.01 is 175.00000000000003): within this share of a
// step, a value counts as the whole number of steps.
constexpr double kStepSlack = 1e-9;

double curve_base(double price) { return price * (1.0 - price); }

}  // namespace

double FeeModel::raw(double price, double size, bool maker_fill) const {
  const double rate = maker_fill ? maker : taker;
  if (kind == Kind::Flat) return rate * (size * price);
  const double base = curve_base(price);
  if (!(base > 0.0)) return 0.0;
  return rate * size * (exponent == 1.0 ? base : std::pow(base, exponent));
}

double FeeModel::rounded(double fee) const {
  if (!(round > 0.0)) return fee;
  const double steps = fee / round;
  const double nearest = std::round(steps);
  double n = 0.0;
  if (std::fabs(steps - nearest) <= kStepSlack * std::max(1.0, std::fabs(steps)))
    n = nearest;
  else if (rounding == Rounding::Up)
    n = std::ceil(steps);
  else if (rounding == Rounding::Down)
    n = std::floor(steps);
  else
    n = nearest;
  // A decimal increment is a whole fraction of 1: dividing by that whole
  // number gives the nearest double to the decimal, as n * round may not.
  const double per_unit = 1.0 / round;
  const double whole = std::round(per_unit);
  if (whole >= 1.0 && std::fabs(per_unit - whole) <= kStepSlack * whole) return n / whole;
  return n * round;
}

double FeeModel::most(double limit, double size, bool maker_only) const {
  const double rate = maker_only ? std::max(maker, 0.0) : std::max({taker, maker, 0.0});
  if (kind == Kind::Flat) return rate * (size * limit);
  // p (1 - p) rises up to p = 1/2: the most at a price up to the limit.
  const double base = limit < 0.5 ? curve_base(std::max(limit, 0.0)) : 0.25;
  return rate * size * (exponent == 1.0 ? base : std::pow(base, exponent));
}

void FeeModel::check() const {
  const auto finite = [](const char* what, double v) {
    if (!std::isfinite(v))
      throw ArgError::value(std::string("fee model ") + what + " must be finite, got " + fmt_float(v));
  };
  finite("taker", taker);
  finite("maker", maker);
  finite("exponent", exponent);
  finite("round", round);
  if (exponent < 0.0) throw ArgError::value("fee model exponent must not be negative, got " + fmt_float(exponent));
  if (round < 0.0) throw ArgError::value("fee model round must not be negative, got " + fmt_float(round));
}

double charge_fee(const FeeModel& model, OrderFees& state, double price, double size, bool maker) {
  const double raw = model.raw(price, size, maker);
  state.raw += raw;
  double fee = raw;
  if (model.round > 0.0)
    fee = model.per == FeeModel::Per::Fill ? model.rounded(raw) : model.rounded(state.raw) - state.charged;
  state.charged += fee;
  return fee;
}

const FeeModel& FeeSchedule::at(const std::string& market_id, double t) const {
  if (markets.empty()) return model;
  auto it = markets.find(market_id);
  if (it == markets.end()) return model;
  const FeeModel* in_force = &model;
  for (const From& f : it->second) {
    if (f.from > t) break;
    in_force = &f.model;
  }
  return *in_force;
}

void FeeSchedule::finish() {
  model.check();
  for (auto& [market, list] : markets) {
    std::stable_sort(list.begin(), list.end(), [](const From& a, const From& b) { return a.from < b.from; });
    for (const From& f : list) f.model.check();
  }
}

FeeModel::Kind fee_kind_named(std::string_view name) {
  if (name == "flat") return FeeModel::Kind::Flat;
  if (name == "curve") return FeeModel::Kind::Curve;
  throw ArgError::value("unknown fee model kind: \"" + std::string(name) + "\" (valid: flat, curve)");
}

FeeModel::Rounding fee_rounding_named(std::string_view name) {
  if (name == "up") return FeeModel::Rounding::Up;
  if (name == "down") return FeeModel::Rounding::Down;
  if (name == "nearest") return FeeModel::Rounding::Nearest;
  throw ArgError::value("unknown fee rounding: \"" + std::string(name) + "\" (valid: up, down, nearest)");
}

FeeModel::Per fee_per_named(std::string_view name) {
  if (name == "fill") return FeeModel::Per::Fill;
  if (name == "order") return FeeModel::Per::Order;
  throw ArgError::value("unknown fee rounding unit: \"" + std::string(name) + "\" (valid: order, fill)");
}

const char* fee_kind_name(FeeModel::Kind kind) { return kind == FeeModel::Kind::Flat ? "flat" : "curve"; }

const char* fee_rounding_name(FeeModel::Rounding rounding) {
  switch (rounding) {
    case FeeModel::Rounding::Up: return "up";
    case FeeModel::Rounding::Down: return "down";
    case FeeModel::Rounding::Nearest: break;
  }
  return "nearest";
}

const char* fee_per_name(FeeModel::Per per) { return per == FeeModel::Per::Fill ? "fill" : "order"; }

const std::vector<VenueFeeModel>& venue_fee_models() {
  static const std::vector<VenueFeeModel> table = {
      {"polymarket",
       {FeeModel::Kind::Curve, 0.05, 0.0, 1.0, 0.00001, FeeModel::Rounding::Down, FeeModel::Per::Fill},
       "https://docs.polymarket.com/trading/fees", "2026-12-18",
       "Takers pay shares * rate * (p * (1 - p))^exponent on fee-enabled markets, rounded down to 0.00001 per fill; "
       "makers pay nothing. The rate and exponent are the market's own, as its fee curve publishes them (GET "
       "/clob-markets/{condition} \"fd\": r, e; the live client charges them); the rate by category: crypto 0.07, "
       "sports 0.03, finance, politics, mentions and tech 0.04, economics, culture, weather and other 0.05 (the "
       "default here, exponent 1); geopolitics and world events are fee-free. Set a market's rate and exponent, or a "
       "fee-free market, per market."},
      {"kalshi",
       {FeeModel::Kind::Curve, 0.07, 0.0, 1.0, 0.01, FeeModel::Rounding::Up, FeeModel::Per::Order},
       "https://kalshi.com/docs/kalshi-fee-schedule.pdf", "2026-12-16",
       "Takers pay 0.07 * C * P * (1 - P), rounded up to the cent per order (a fill pays the rise of its order's "
       "rounded total); makers pay nothing, except on the markets that carry maker fees, where they pay 0.0175 * C "
       "* P * (1 - P) the same way: set those markets' maker rate per market."},
  };
  return table;
}

}  // namespace zv
