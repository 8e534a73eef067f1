// The Kalshi market's price grid, read from the venue and checked before an
// order leaves.
#include "exchanges/kalshi/rules.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "net/http.hpp"

namespace zv::kalshi {

namespace {

constexpr std::int64_t kDollar = 10'000;
// Binary doubles hold most decimals inexactly: a price counts as a whole
// number of ten-thousandths within this many of them, a size as a whole
// number of units within this fraction of one (0.29 * 100 is 28.999999999999996).
constexpr double kPriceNoise = 1e-6;
constexpr double kSizeNoise = 1e-12;
// Counts above 2^53 hundredths are not all exact doubles.
constexpr double kMaxHundredths = 9007199254740992.0;

// A dollar text ("0.1000") in ten-thousandths; nothing when it is not one.
std::optional<std::int64_t> dollar_ticks(const live::json::value* v) {
  if (!v) return std::nullopt;
  const double d = live::number_or_zero(v);
  if (!std::isfinite(d) || d < 0.0 || d > 1.0) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(d * kDollar));
}

// The grids of the structures the venue documents, for replies without ranges.
std::vector<PriceRange> named_structure(std::string_view name) {
  if (name == "linear_cent") return {{0, kDollar, 100}};
  if (name == "deci_cent") return {{0, kDollar, 10}};
  if (name == "tapered_deci_cent") return {{0, 1'000, 10}, {1'000, 9'000, 100}, {9'000, kDollar, 10}};
  return {};
}

std::string dollars(std::int64_t ticks) {
  // Whole cents with two decimals, finer steps with as many as they need.
  std::string out = std::to_string(ticks / kDollar) + ".";
  std::string frac = std::to_string(ticks % kDollar);
  frac = std::string(4 - frac.size(), '0') + frac;
  while (frac.size() > 2 && frac.back() == '0') frac.pop_back();
  return out + frac;
}

}  // namespace

std::optional<MarketRules> read_market_rules(const live::json::value& reply) {
  const live::json::value* market = live::member(reply, "market");
  const live::json::value& m = market ? *market : reply;
  MarketRules rules;
  rules.structure = live::text_or_empty(live::member(m, "price_level_structure"));
  if (const live::json::value* ranges = live::member(m, "price_ranges"); ranges && ranges->is_array()) {
    for (const auto& r : ranges->get_array()) {
      const auto start = dollar_ticks(live::member(r, "start"));
      const auto end = dollar_ticks(live::member(r, "end"));
      const auto step = dollar_ticks(live::member(r, "step"));
      if (start && end && step && *step > 0 && *start <= *end) rules.ranges.push_back({*start, *end, *step});
    }
  }
  rules.fractional = live::as_bool(live::member(m, "fractional_trading_enabled")).value_or(false);
  if (rules.ranges.empty()) rules.ranges = named_structure(rules.structure);
  if (rules.ranges.empty()) {
    // Older replies: tick_size in whole cents.
    const double cents = live::number_or_zero(live::member(m, "tick_size"));
    if (std::isfinite(cents) && cents >= 1.0 && cents <= 100.0 && cents == std::floor(cents))
      rules.ranges.push_back({0, kDollar, static_cast<std::int64_t>(cents) * 100});
  }
  if (rules.ranges.empty()) return std::nullopt;
  return rules;
}

std::int64_t price_ticks(double price) {
  if (!(price > 0.0 && price < 1.0))
    throw SdkError::validation("kalshi: price " + fmt_float(price) +
                               " is outside the venue's prices (above 0 and below 1)");
  const double t = price * static_cast<double>(kDollar);
  const double n = std::round(t);
  // A price within the noise of 0 or 1 (5e-324, 1 - 1e-12) rounds onto an
  // end the venue never takes: it is finer than the grid, not an end price.
  if (std::fabs(t - n) > kPriceNoise || n < 1.0 || n >= static_cast<double>(kDollar))
    throw SdkError::validation("kalshi: price " + fmt_float(price) +
                               " is finer than the venue's price resolution of 0.0001");
  return static_cast<std::int64_t>(n);
}

void check_price(std::string_view ticker, Side side, std::int64_t ticks, const MarketRules& rules) {
  // The ranges are in YES terms; a NO price p is the YES price 1 - p.
  const bool no = side == Side::No;
  const PriceRange* holder = nullptr;
  for (const auto& r : rules.ranges) {
    const PriceRange own = no ? PriceRange{kDollar - r.end, kDollar - r.start, r.step} : r;
    if (ticks < own.start || ticks > own.end) continue;
    if ((ticks - own.start) % own.step == 0) return;
    if (!holder) holder = &r;
  }
  const std::string price = dollars(ticks);
  const std::string structure = rules.structure.empty() ? "" : ", " + rules.structure;
  if (!holder)
    throw SdkError::validation("kalshi: price " + price + " is outside the price ranges of " + std::string(ticker));
  const PriceRange own = no ? PriceRange{kDollar - holder->end, kDollar - holder->start, holder->step} : *holder;
  throw SdkError::validation("kalshi: price " + price + " is not on the price grid of " + std::string(ticker) +
                             " (steps of " + dollars(own.step) + " from " + dollars(own.start) + " to " +
                             dollars(own.end) + structure + ")");
}

namespace {

// The nearest whole number of units when `units` is one, within float noise.
std::optional<double> whole_units(double units) {
  const double n = std::round(units);
  if (!(n >= 1.0) || std::fabs(units - n) > kSizeNoise * n) return std::nullopt;
  return n;
}

}  // namespace

bool whole_contracts(double size) { return std::isfinite(size) && whole_units(size).has_value(); }

std::int64_t contract_hundredths(double size, bool fractional) {
  const std::string shown = fmt_float(size);
  if (!(size > 0.0)) throw SdkError::validation("kalshi: size " + shown + " is not above 0");
  if (!(size * 100.0 < kMaxHundredths))
    throw SdkError::validation("kalshi: size " + shown + " is too large to send as an exact count");
  if (fractional) {
    const auto n = whole_units(size * 100.0);
    if (!n)
      throw SdkError::validation("kalshi: size " + shown +
                                 " is not a whole number of hundredths of a contract (the venue's smallest fraction)");
    return static_cast<std::int64_t>(*n);
  }
  const auto n = whole_units(size);
  if (!n)
    throw SdkError::validation("kalshi: size " + shown +
                               " is not a whole number of contracts (fractions of a contract only on markets with "
                               "fractional trading enabled)");
  return static_cast<std::int64_t>(*n) * 100;
}

std::string structure_of(const std::vector<PriceRange>& ranges) {
  const auto same = [&](const std::vector<PriceRange>& grid) {
    return std::equal(ranges.begin(), ranges.end(), grid.begin(), grid.end(), [](const PriceRange& a, const PriceRange& b) {
      return a.start == b.start && a.end == b.end && a.step == b.step;
    });
  };
  for (const char* name : {"linear_cent", "deci_cent", "tapered_deci_cent"})
    if (same(named_structure(name))) return name;
  return {};
}

SdkError order_rejection(long status, std::string_view body) {
  return SdkError::refused(status, "kalshi order rejected (" + net::status_line(status) + "): " + std::string(body),
                           true);
}

SdkError settled_market_refusal(std::string_view ticker) {
  return SdkError::exchange("kalshi order refused before sending: market " + std::string(ticker) +
                            " has resolved, and the venue takes no new orders in a resolved market");
}

std::string count_text(std::int64_t hundredths) {
  const std::int64_t frac = hundredths % 100;
  return std::to_string(hundredths / 100) + (frac < 10 ? ".0" : ".") + std::to_string(frac);
}

}  // namespace zv::kalshi
