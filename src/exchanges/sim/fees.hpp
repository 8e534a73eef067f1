// Fee schedules of the in-process venues, as data: a model per venue (a flat
// share of the notional, or a p (1 - p) curve with taker and maker rates),
// its rounding (an increment, a direction, per fill or per order) and
// per-market models from a time on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zv {

struct FeeModel {
  enum class Kind : std::uint8_t { Flat, Curve };
  enum class Rounding : std::uint8_t { Up, Down, Nearest };
  enum class Per : std::uint8_t { Fill, Order };

  Kind kind = Kind::Flat;
  double taker = 0.0;
  double maker = 0.0;
  double exponent = 1.0;  // of the curve's p (1 - p)
  double round = 0.0;     // the increment fees are rounded to; 0: none
  Rounding rounding = Rounding::Up;
  Per per = Per::Fill;

  // The fee of `size` at `price` before rounding: flat, rate * price * size;
  // curve, rate * size * (p (1 - p))^exponent.
  double raw(double price, double size, bool maker_fill) const;
  // `fee` rounded to the increment in the model's direction.
  double rounded(double fee) const;
  // The most the rest of an order (`size` at prices up to `limit`, maker or
  // taker; with `maker_only`, as a maker: an order resting on the book is
  // filled only so) can cost before rounding.
  double most(double limit, double size, bool maker_only = false) const;
  // Throws ArgError (ValueError) naming the field for a rate, exponent or
  // increment that is not finite, or an increment or exponent below 0.
  void check() const;
};

// A fee already charged to one order, for per-order rounding: the order's
// fees before rounding summed, and what its fills were charged.
struct OrderFees {
  double raw = 0.0;
  double charged = 0.0;
};

// The fee of a fill of `size` at `price` under `model`, with the order's
// running totals in `state`: per fill, the fill's own fee rounded; per order,
// the rise of the order's rounded total. `state` is updated.
double charge_fee(const FeeModel& model, OrderFees& state, double price, double size, bool maker);

// A venue's model and the markets' own models from a time on.
struct FeeSchedule {
  struct From {
    double from = 0.0;  // -inf: from the start
    FeeModel model;
  };
  FeeModel model;
  std::unordered_map<std::string, std::vector<From>> markets;  // each sorted by `from`

  // The model in force for the market at time t.
  const FeeModel& at(const std::string& market_id, double t) const;
  // Calls f with the model in force at time t, then with each the market
  // takes on later: every rule an order open at t may yet be filled under.
  template <class F>
  void each_from(const std::string& market_id, double t, F&& f) const {
    const auto it = markets.empty() ? markets.end() : markets.find(market_id);
    if (it == markets.end()) {
      f(model);
      return;
    }
    f(at(market_id, t));
    for (const From& later : it->second)
      if (later.from > t) f(later.model);
  }
  // Sorts each market's models by time; check()s every model.
  void finish();
};

// The names of the model's fields' values, and back (ArgError naming the
// valid ones for any other).
FeeModel::Kind fee_kind_named(std::string_view name);
FeeModel::Rounding fee_rounding_named(std::string_view name);
FeeModel::Per fee_per_named(std::string_view name);
const char* fee_kind_name(FeeModel::Kind kind);
const char* fee_rounding_name(FeeModel::Rounding rounding);
const char* fee_per_name(FeeModel::Per per);

// The venues' default schedules, the one table of them: each venue's model,
// the public page it follows and the date it was read.
struct VenueFeeModel {
  const char* venue;
  FeeModel model;
  const char* source;
  const char* as_of;
  const char* note;
};
const std::vector<VenueFeeModel>& venue_fee_models();

}  // namespace zv
