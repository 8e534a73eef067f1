// Level-2 order-book snapshots. Python can build only an empty one; books with
// levels come from the engine and the fetch functions.
#include "core/orderbook.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

void register_orderbook_snapshot(kit::Registry& r) {
  using S = OrderbookSnapshot;
  r.add_class<S>("OrderbookSnapshot", [](kit::ClassBuilder<S>& b) {
    b.init([](double timestamp, std::string source) { return S{timestamp, std::move(source), {}, {}}; });
    b.readonly("timestamp", &S::timestamp, "Time of the book in Unix seconds, as set by whoever built the snapshot; 0.0 when built from Python without one.");
    b.readonly("source", &S::source, "Where the book came from (a venue or feed name), as set by whoever built it; empty when built from Python without one.");
    b.method("bids", "($self)", "All bid levels as list of (price, size) tuples, descending by price.",
             [](const S& s) { return s.bids; });
    b.method("asks", "($self)", "All ask levels as list of (price, size) tuples, ascending by price.",
             [](const S& s) { return s.asks; });
    b.method("bid_depth_levels", "($self)", "Number of bid levels.", [](const S& s) { return s.bids.size(); });
    b.method("ask_depth_levels", "($self)", "Number of ask levels.", [](const S& s) { return s.asks.size(); });
    b.method("best_bid", "($self)", "Best bid (price, size) or None.", [](const S& s) { return s.best_bid(); });
    b.method("best_ask", "($self)", "Best ask (price, size) or None.", [](const S& s) { return s.best_ask(); });
    b.method("spread", "($self)", "Spread: best_ask - best_bid. Returns 0.0 if no levels.",
             [](const S& s) { return s.spread(); });
    b.method("mid", "($self)", "Mid price: (best_bid + best_ask) / 2. Returns 0.0 if no levels.",
             [](const S& s) { return s.mid(); });
    b.method("vwap_mid", "($self, levels=5)", "Volume-weighted mid price using top N levels.",
             [](const S& s, std::size_t levels) { return s.vwap_mid(levels); });
    b.method("imbalance", "($self, levels=5)",
             "Order book imbalance: bid_size / (bid_size + ask_size) for top N levels.\n"
             "Returns 0.5 (balanced) if no data. >0.5 = buy pressure, <0.5 = sell pressure.",
             [](const S& s, std::size_t levels) { return s.imbalance(levels); });
    b.method("bid_depth", "($self, levels=None)", "Total bid depth (size) across top N levels.",
             [](const S& s, std::optional<std::size_t> levels) { return s.bid_depth(levels); });
    b.method("ask_depth", "($self, levels=None)", "Total ask depth (size) across top N levels.",
             [](const S& s, std::optional<std::size_t> levels) { return s.ask_depth(levels); });
    b.method("depth_within", "($self, price_range)",
             "Cumulative depth at a given price deviation from mid.\nReturns (bid_depth_within, ask_depth_within).",
             [](const S& s, double price_range) { return s.depth_within(price_range); });
    b.special("__repr__", [](const S& s) { return repr(s); });
  });
}

}  // namespace zv::bind
