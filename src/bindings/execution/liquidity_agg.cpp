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
    b.readonly("price", &AggregatedLevel::price, "The level's price.");
    b.readonly("size", &AggregatedLevel::size, "The quantity offered or bid at that price.");
    b.readonly("venue", &AggregatedLevel::venue, "The name of the venue that quotes the level, as the caller gave it.");
    b.special("__repr__", [](const AggregatedLevel& v) { return repr(v); });
  });
  r.add_class<AggregatedBook>("AggregatedBook", [](kit::ClassBuilder<AggregatedBook>& b) {
    b.readonly("bids", &AggregatedBook::bids, "Buy levels of all venues, highest price first.");
    b.readonly("asks", &AggregatedBook::asks, "Sell levels of all venues, lowest price first.");
    b.readonly("best_bid", &AggregatedBook::best_bid, "Price of the first bid, 0.0 when there is none.");
    b.readonly("best_ask", &AggregatedBook::best_ask, "Price of the first ask, 0.0 when there is none.");
    b.readonly("mid_price", &AggregatedBook::mid_price, "(best_bid + best_ask) / 2 when both are positive, else 0.0.");
    b.readonly("total_bid_size", &AggregatedBook::total_bid_size, "Sum of the bid sizes.");
    b.readonly("total_ask_size", &AggregatedBook::total_ask_size, "Sum of the ask sizes.");
    b.method("spread", "($self)", "Best ask minus best bid.", [](AggregatedBook& bk) { return bk.spread(); });
    b.special("__repr__", [](const AggregatedBook& v) { return repr(v); });
  });
  r.add_class<SmartRouteDecision>("SmartRouteDecision", [](kit::ClassBuilder<SmartRouteDecision>& b) {
    b.readonly("venue", &SmartRouteDecision::venue, "The venue of the first level taken (the best one); the empty string when nothing was taken.");
    b.readonly("price", &SmartRouteDecision::price, "Volume-weighted average price of the fills, 0.0 when nothing was filled.");
    b.readonly("size", &SmartRouteDecision::size, "Total quantity filled, which is at most the size asked for.");
    b.readonly("expected_cost", &SmartRouteDecision::expected_cost, "Sum over the fills of price × quantity.");
    b.readonly("fills_across_venues", &SmartRouteDecision::fills_across_venues, "One (venue, price, size) tuple per book level taken, in walk order.");
    b.special("__repr__", [](const SmartRouteDecision& v) { return repr(v); });
  });
  r.add_class<VenueMapping>("VenueMapping", [](kit::ClassBuilder<VenueMapping>& b) {
    b.init([](std::string id, std::vector<std::pair<std::string, std::string>> ids) {
      return VenueMapping{std::move(id), std::move(ids)};
    });
    b.readonly("canonical_id", &VenueMapping::canonical_id, "The caller's own id for the instrument.");
    b.readonly("venue_market_ids", &VenueMapping::venue_market_ids, "Pairs naming a venue and that venue's market id; stored unchanged and not interpreted.");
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
