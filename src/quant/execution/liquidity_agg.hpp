// Cross-venue book aggregation, best venue and smart routing.
#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace zv::quant {

struct AggregatedLevel {
  double price = 0.0, size = 0.0;
  std::string venue;
};
struct AggregatedBook {
  std::vector<AggregatedLevel> bids, asks;
  double best_bid = 0.0, best_ask = 0.0, mid_price = 0.0, total_bid_size = -0.0, total_ask_size = -0.0;
  double spread() const;
};
using Fill = std::tuple<std::string, double, double>;
struct SmartRouteDecision {
  std::string venue;
  double price = 0.0, size = 0.0, expected_cost = 0.0;
  std::vector<Fill> fills_across_venues;
};
struct VenueMapping {
  std::string canonical_id;
  std::vector<std::pair<std::string, std::string>> venue_market_ids;
};
using VenueLevel = std::tuple<std::string, double, double>;

std::string repr(const AggregatedLevel& l);
std::string repr(const AggregatedBook& b);
std::string repr(const SmartRouteDecision& d);
std::string repr(const VenueMapping& m);

AggregatedBook aggregate_books(const std::vector<VenueLevel>& venue_bids, const std::vector<VenueLevel>& venue_asks);
// An empty decision for a size that is not a positive finite number.
SmartRouteDecision smart_route(const AggregatedBook& book, const std::string& side, double size);
std::pair<std::string, double> best_venue(const AggregatedBook& book, const std::string& side);
double merged_mid_price(const std::vector<VenueLevel>& venue_bids, const std::vector<VenueLevel>& venue_asks);

}  // namespace zv::quant
