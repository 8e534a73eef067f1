// Cross-venue liquidity aggregation and smart routing.
#include "quant/execution/liquidity_agg.hpp"
#include "bindings/kit.hpp"

namespace zv::kit {
// A venue level arrives as a tuple of exactly (venue, price, size).
template <>
struct Arg<zv::quant::VenueLevel> {
  static zv::quant::VenueLevel load(PyObject* h, const char* a) {
    if (!PyTuple_Check(h)) throw_type_error(a, std::string("'") + Py_TYPE(h)->tp_name + "' object is not a tuple");
    if (PyTuple_GET_SIZE(h) != 3) throw_type_error(a, "expected a tuple of 3 items (venue, price, size)");
    return {load_str(PyTuple_GET_ITEM(h, 0), a), load_f64(PyTuple_GET_ITEM(h, 1), a),
            load_f64(PyTuple_GET_ITEM(h, 2), a)};
  }
};
}  // namespace zv::kit

#include "bindings/registration.hpp"

namespace zv::bind {

using namespace zv::quant;
using Levels = std::vector<VenueLevel>;

void register_liquidity_agg(kit::Registry& r) {
  r.add_class<AggregatedLevel>("AggregatedLevel", [](kit::ClassBuilder<AggregatedLevel>& b) {
    b.init([](double price, double size, std::string venue) { return AggregatedLevel{price, size, std::move(venue)}; });
    b.readonly("price", &AggregatedLevel::price);
    b.readonly("size", &AggregatedLevel::size);
    b.readonly("venue", &AggregatedLevel::venue);
    b.special("__repr__", [](const AggregatedLevel& v) { return repr(v); });
  });
  r.add_class<AggregatedBook>("AggregatedBook", [](kit::ClassBuilder<AggregatedBook>& b) {
    b.readonly("bids", &AggregatedBook::bids);
    b.readonly("asks", &AggregatedBook::asks);
    b.readonly("best_bid", &AggregatedBook::best_bid);
    b.readonly("best_ask", &AggregatedBook::best_ask);
    b.readonly("mid_price", &AggregatedBook::mid_price);
    b.readonly("total_bid_size", &AggregatedBook::total_bid_size);
    b.readonly("total_ask_size", &AggregatedBook::total_ask_size);
    b.method("spread", "($self)", "Best ask minus best bid.", [](AggregatedBook& bk) { return bk.spread(); });
    b.special("__repr__", [](const AggregatedBook& v) { return repr(v); });
  });
  r.add_class<SmartRouteDecision>("SmartRouteDecision", [](kit::ClassBuilder<SmartRouteDecision>& b) {
    b.readonly("venue", &SmartRouteDecision::venue);
    b.readonly("price", &SmartRouteDecision::price);
    b.readonly("size", &SmartRouteDecision::size);
    b.readonly("expected_cost", &SmartRouteDecision::expected_cost);
    b.readonly("fills_across_venues", &SmartRouteDecision::fills_across_venues);
    b.special("__repr__", [](const SmartRouteDecision& v) { return repr(v); });
  });
  r.add_class<VenueMapping>("VenueMapping", [](kit::ClassBuilder<VenueMapping>& b) {
    b.init([](std::string id, std::vector<std::pair<std::string, std::string>> ids) {
      return VenueMapping{std::move(id), std::move(ids)};
    });
    b.readonly("canonical_id", &VenueMapping::canonical_id);
    b.readonly("venue_market_ids", &VenueMapping::venue_market_ids);
    b.special("__repr__", [](const VenueMapping& v) { return repr(v); });
  });
  r.add_function("aggregate_books", "(venue_bids, venue_asks)",
                 "Aggregate orderbooks from multiple venues into a unified book.\n"
                 "\n"
                 "`venue_bids` and `venue_asks` are lists of (venue_name, price, size) tuples.\n"
                 "Returns sorted aggregated book (bids descending, asks ascending).",
                 [](Levels bids, Levels asks) { return aggregate_books(bids, asks); });
  r.add_function("smart_route", "(book, side, size)",
                 "Route an order to the best venue(s) based on aggregated book.\n"
                 "\n"
                 "`side`: \"buy\" or \"sell\"\n"
                 "`size`: desired order size\n"
                 "Walks the aggregated book to find best execution.",
                 [](const AggregatedBook& book, std::string side, double size) { return smart_route(book, side, size); });
  r.add_function("best_venue", "(book, side)", "Find the single best venue for an order.",
                 [](const AggregatedBook& book, std::string side) { return best_venue(book, side); });
  r.add_function("merged_mid_price", "(venue_bids, venue_asks)", "Compute the merged mid-price from aggregated book.",
                 [](Levels bids, Levels asks) { return merged_mid_price(bids, asks); });
}

}  // namespace zv::bind
