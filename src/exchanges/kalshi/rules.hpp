// The venue's order rules, checked before an order leaves so an order the
// venue would refuse, or would hold at another size or price than asked, is
// refused here with the rule named (SdkError validation).
//
// Prices: the venue takes four-decimal dollar texts strictly between 0 and 1,
// each market on its own grid: whole cents (linear_cent), tenths of a cent
// (deci_cent), or tenths of a cent below $0.10 and above $0.90 only
// (tapered_deci_cent); GET markets/{ticker} gives the structure's name and
// its price_ranges (start, end, step in dollars), older replies only
// tick_size in cents.
// Sizes: whole contracts, or hundredths of a contract on a market whose
// reply sets fractional_trading_enabled. A size is never rounded to fit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "core/records.hpp"
#include "exchanges/live/json.hpp"

namespace zv::kalshi {

// In ten-thousandths of a dollar (the venue's four-decimal prices), YES terms.
struct PriceRange {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t step = 0;
};

struct MarketRules {
  std::string structure;  // price_level_structure, or "" when the venue named none
  std::vector<PriceRange> ranges;
  bool fractional = false;  // fractional_trading_enabled
};

// The rules of a GET markets/{ticker} reply ({"market": {...}}); nothing when
// it describes no usable price grid.
std::optional<MarketRules> read_market_rules(const live::json::value& reply);

// A limit price in ten-thousandths of a dollar. Throws SdkError validation
// naming the rule when it is not strictly between 0 and 1 or not a whole
// number of ten-thousandths (the venue's price resolution): what is sent is
// always the price asked.
std::int64_t price_ticks(double price);

// Throws SdkError validation naming the rule when `ticks` (the price in
// ten-thousandths, in the order's own terms: a NO price for a NO order) is
// not on the market's grid, e.g. "kalshi: price 0.555 is not on the price
// grid of T (steps of 0.01 from 0.00 to 1.00, linear_cent)".
void check_price(std::string_view ticker, Side side, std::int64_t ticks, const MarketRules& rules);

// Whether `size` (above 0) is a whole number of contracts.
bool whole_contracts(double size);

// The contract count in hundredths of a contract. Throws SdkError validation
// naming the rule when `size` is not a whole number of contracts (with
// `fractional`: of hundredths), or too large to send exactly.
std::int64_t contract_hundredths(double size, bool fractional);

// The count as the venue's fixed-point text: "10.00", "0.50".
std::string count_text(std::int64_t hundredths);

// The name of the documented structure whose grid `ranges` is
// ("linear_cent", "deci_cent", "tapered_deci_cent"), or "" for any other.
std::string structure_of(const std::vector<PriceRange>& ranges);

// The checks an order meets before it leaves, in this order: a size above 0
// (SdkError exchange), a limit price in the venue's resolution, a whole
// count (of hundredths on a fractional market), a limit price on the
// market's grid (each SdkError validation). `rules_of()` gives the market's
// rules (nothing: unknown) and is asked only when the order needs them: for
// a limit order's grid, or a count that is not whole. Returns the count in
// hundredths.
template <class RulesOf>
std::int64_t check_order(const OrderRequest& r, RulesOf&& rules_of) {
  if (!(r.size > 0.0)) throw SdkError::exchange("invalid size for Kalshi: " + fmt_float(r.size));
  // A market order goes at the extreme price, on every grid; a limit order
  // goes at exactly its own price or not at all.
  const bool limit = r.order_type == OrderType::Limit;
  const std::int64_t ticks = limit ? price_ticks(r.price) : 0;
  std::optional<MarketRules> rules;
  if (limit || !whole_contracts(r.size)) rules = rules_of();
  const std::int64_t hundredths = contract_hundredths(r.size, rules && rules->fractional);
  if (limit && rules && !rules->ranges.empty())
    check_price(r.market_id, r.side == Side::No ? Side::No : Side::Yes, ticks, *rules);
  return hundredths;
}

// The venue's refusal of an order, answered with HTTP `status` and `body`,
// as the client raises it.
SdkError order_rejection(long status, std::string_view body);

// The body of the venue's refusal of an order the account's balance does
// not cover.
inline constexpr std::string_view kInsufficientBalanceBody =
    R"({"error":{"code":"insufficient_balance","message":"insufficient balance"}})";
// An order of a market the venue settled, refused by the client before it
// was sent: the venue takes no orders there, and no request was made.
SdkError settled_market_refusal(std::string_view ticker);

// The body of the venue's refusal of an order of a market that closed (past
// its close time, determined or settled: no new orders).
inline constexpr std::string_view kMarketClosedBody =
    R"({"error":{"code":"market_closed","message":"market closed"}})";

}  // namespace zv::kalshi
