// A venue's order rules away from its live client: the refusal the client
// gives an order before sending it, by the client's own rule functions, so
// that an in-process venue standing in for that venue refuses the same
// orders with the same texts. Also the venue's refusal of an order the
// account's cash does not cover, as the client reports it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"
#include "core/records.hpp"

namespace zv {

// A market's terms on its venue, as far as they are known.
struct MarketTerms {
  double tick_size = 0.0;  // 0: unknown (or none)
  double min_size = 0.0;   // 0: none
  bool fractional = false;
  // The price grid in pieces (start, end, step), in dollars; none: the
  // tick size's from 0 to 1.
  std::vector<std::array<double, 3>> price_ranges;
};

// The venues whose rules an in-process venue can apply.
enum class VenueRules : std::uint8_t { None, Polymarket, Kalshi };

// The venue of that name; ArgError (ValueError) naming the valid names for
// any other.
VenueRules venue_rules_named(std::string_view venue);
const char* venue_rules_name(VenueRules venue);

// The refusal the venue's live client gives `request` before sending it on a
// market with these terms (same error kind, same text), or nothing. None:
// nothing. Polymarket's market rules are checked only with a known tick size
// (the client sends orders unchecked when it cannot read them).
// Every price, a market order's included, is first checked against the
// venue's range (venue_price_refusal), so that no reserve is ever worked out
// from a price the venue would not take.
std::optional<SdkError> venue_rule_refusal(VenueRules venue, const OrderRequest& request, const MarketTerms& terms);
// The refusal of a price outside what the venue takes at all, whatever the
// market's own terms: Polymarket's range of its finest tick when the
// market's tick is not known (with it known, its rules check the price);
// Kalshi's (0, 1) in whole ten-thousandths for every price but a market
// order's 0 (none: it goes at the extreme). None: nothing.
std::optional<SdkError> venue_price_refusal(VenueRules venue, const OrderRequest& request, const MarketTerms& terms);
std::optional<SdkError> venue_rule_refusal(std::string_view venue, const OrderRequest& request,
                                           const MarketTerms& terms);

// The smallest order size the venue's rules take on a market with these
// terms (0: no minimum checked): Polymarket's minimum, applied with a known
// tick size as its rules are; Kalshi's the terms' own.
double venue_min_size(VenueRules venue, const MarketTerms& terms);

// The venue's refusal of an order that needs `needed` of the account's cash
// while only `free` is free, as its live client reports it; with no venue,
// an order error "<sim_name>: order needs X but only Y cash is free".
SdkError venue_cash_refusal(VenueRules venue, std::string_view sim_name, double needed, double free);

// The venue's refusal of an order of a market that resolved (closed to new
// orders), as its live client reports it; with no venue, an order error
// "<sim_name>: market <id> has resolved: it takes no new orders".
SdkError venue_closed_market_refusal(VenueRules venue, std::string_view sim_name, const std::string& market_id);

}  // namespace zv
