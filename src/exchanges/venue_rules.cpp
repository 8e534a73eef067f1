#include "exchanges/venue_rules.hpp"

#include <cmath>

#include "core/numfmt.hpp"
#include "exchanges/kalshi/rules.hpp"
#include "exchanges/polymarket/rules.hpp"

namespace zv {

namespace {

constexpr std::string_view kNames = "polymarket, kalshi";
constexpr double kDollar = 10'000.0;
// Polymarket's finest tick size: no market of it takes a price beyond
// [tick, 1 - tick] of that.
constexpr double kPolymarketFinest = 0.0001;

std::int64_t dollar_ticks(double dollars) { return static_cast<std::int64_t>(std::llround(dollars * kDollar)); }

kalshi::MarketRules kalshi_rules(const MarketTerms& t) {
  kalshi::MarketRules r;
  r.fractional = t.fractional;
  for (const auto& [start, end, step] : t.price_ranges)
    r.ranges.push_back({dollar_ticks(start), dollar_ticks(end), dollar_ticks(step)});
  if (r.ranges.empty() && t.tick_size > 0.0) r.ranges.push_back({0, dollar_ticks(1.0), dollar_ticks(t.tick_size)});
  // The venue names its documented grids; the client's texts carry the name.
  r.structure = kalshi::structure_of(r.ranges);
  return r;
}

}  // namespace

VenueRules venue_rules_named(std::string_view venue) {
  if (venue == "polymarket") return VenueRules::Polymarket;
  if (venue == "kalshi") return VenueRules::Kalshi;
  throw ArgError::value("unknown venue for order rules: \"" + std::string(venue) + "\" (valid: " +
                        std::string(kNames) + ")");
}

const char* venue_rules_name(VenueRules venue) {
  switch (venue) {
    case VenueRules::Polymarket: return "polymarket";
    case VenueRules::Kalshi: return "kalshi";
    case VenueRules::None: break;
  }
  return "";
}

std::optional<SdkError> venue_price_refusal(VenueRules venue, const OrderRequest& r, const MarketTerms& terms) {
  switch (venue) {
    case VenueRules::None: return std::nullopt;
    case VenueRules::Polymarket: {
      // With the market's tick known its rules check every price; without
      // it the venue still takes none outside its finest tick's range.
      if (polymarket::plausible_tick(terms.tick_size)) return std::nullopt;
      if (r.price >= kPolymarketFinest - kPolymarketFinest * 1e-7 &&
          r.price <= 1.0 - kPolymarketFinest + kPolymarketFinest * 1e-7)
        return std::nullopt;
      return SdkError::validation("polymarket: price " + fmt_float(r.price) + " is outside the venue's range " +
                                  fmt_float(kPolymarketFinest) + " to " + fmt_float(1.0 - kPolymarketFinest) +
                                  " (the market's tick size is not known)");
    }
    case VenueRules::Kalshi: {
      // A market order without a price (0) goes at the extreme; any other
      // price must be one the venue can take: a whole number of
      // ten-thousandths inside (0, 1), never one that rounds to 0 or 1.
      if (r.order_type == OrderType::Market && r.price == 0.0) return std::nullopt;
      try {
        const std::int64_t ticks = kalshi::price_ticks(r.price);
        if (ticks < 1 || ticks >= static_cast<std::int64_t>(kDollar))
          return SdkError::validation("kalshi: price " + fmt_float(r.price) +
                                      " is finer than the venue's price resolution of 0.0001");
      } catch (SdkError& e) {
        return std::move(e);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<SdkError> venue_rule_refusal(VenueRules venue, const OrderRequest& r, const MarketTerms& terms) {
  if (std::optional<SdkError> refused = venue_price_refusal(venue, r, terms)) return refused;
  switch (venue) {
    case VenueRules::None: return std::nullopt;
    case VenueRules::Polymarket: {
      if (!polymarket::plausible_tick(terms.tick_size)) return std::nullopt;
      polymarket::MarketRules rules;
      rules.tick_size = terms.tick_size;
      rules.min_order_size = terms.min_size > 0.0 ? terms.min_size : 0.0;
      const polymarket::Violation v = polymarket::check_order(r, rules);
      if (v.rule == polymarket::Rule::None) return std::nullopt;
      return SdkError::validation(v.text);
    }
    case VenueRules::Kalshi: {
      const bool known = terms.tick_size > 0.0 || !terms.price_ranges.empty() || terms.fractional;
      try {
        kalshi::check_order(r, [&]() -> std::optional<kalshi::MarketRules> {
          if (!known) return std::nullopt;
          return kalshi_rules(terms);
        });
      } catch (SdkError& e) {
        return std::move(e);
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<SdkError> venue_rule_refusal(std::string_view venue, const OrderRequest& r, const MarketTerms& terms) {
  return venue_rule_refusal(venue_rules_named(venue), r, terms);
}

double venue_min_size(VenueRules venue, const MarketTerms& terms) {
  const double least = std::isfinite(terms.min_size) && terms.min_size > 0.0 ? terms.min_size : 0.0;
  switch (venue) {
    case VenueRules::Polymarket: return polymarket::plausible_tick(terms.tick_size) ? least : 0.0;
    case VenueRules::Kalshi: return least;
    case VenueRules::None: break;
  }
  return 0.0;
}

SdkError venue_cash_refusal(VenueRules venue, std::string_view sim_name, double needed, double free) {
  switch (venue) {
    case VenueRules::Polymarket: return polymarket::order_rejection(400, polymarket::kNotEnoughBalanceBody);
    case VenueRules::Kalshi: return kalshi::order_rejection(400, kalshi::kInsufficientBalanceBody);
    case VenueRules::None: break;
  }
  return SdkError::order(std::string(sim_name) + ": order needs " + fmt_float(needed) + " but only " +
                         fmt_float(free) + " cash is free");
}

SdkError venue_closed_market_refusal(VenueRules venue, std::string_view sim_name, const std::string& market_id) {
  switch (venue) {
    case VenueRules::Polymarket: return polymarket::order_rejection(400, polymarket::kMarketClosedBody);
    case VenueRules::Kalshi: return kalshi::order_rejection(400, kalshi::kMarketClosedBody);
    case VenueRules::None: break;
  }
  return SdkError::order(std::string(sim_name) + ": market " + market_id + " has resolved: it takes no new orders");
}

}  // namespace zv
