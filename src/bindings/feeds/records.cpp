// The feed records: FeedSnapshot (built by Python or copied out of the
// engine) and FeedMetrics (copied out of the engine only). Both read-only.
#include "feeds/records.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

void register_feed_snapshot(kit::Registry& r) {
  r.add_class<FeedSnapshot>("FeedSnapshot", [](kit::ClassBuilder<FeedSnapshot>& b) {
    b.init([](double price, double timestamp, std::string source, double bid, double ask, double volume_24h,
              double last_trade_size, bool last_trade_is_buy) {
      return FeedSnapshot{price, timestamp, std::move(source), bid, ask, volume_24h, last_trade_size, last_trade_is_buy};
    });
    b.readonly("price", &FeedSnapshot::price, "Latest price of the feed; 0.0 before the first update.");
    b.readonly("timestamp", &FeedSnapshot::timestamp, "Unix seconds of the latest update as the writing task sets it; 0.0 when no update has set it.");
    b.readonly("source", &FeedSnapshot::source, "Names the feed kind and its instrument, in the form the writing task uses (for example the kind's prefix, a colon and the instrument); empty until a task sets it.");
    b.readonly("bid", &FeedSnapshot::bid, "Best bid, or the kind's second value.");
    b.readonly("ask", &FeedSnapshot::ask, "Best ask, or the kind's third value.");
    b.readonly("volume_24h", &FeedSnapshot::volume_24h, "Volume over 24 hours, or the kind's fourth value.");
    b.readonly("last_trade_size", &FeedSnapshot::last_trade_size, "Size of the latest trade.");
    b.readonly("last_trade_is_buy", &FeedSnapshot::last_trade_is_buy, "Whether the latest trade was a buy.");
    b.special("__repr__", [](const FeedSnapshot& s) { return repr(s); });
  });
}

void register_feed_metrics(kit::Registry& r) {
  r.add_class<FeedMetrics>("FeedMetrics", [](kit::ClassBuilder<FeedMetrics>& b) {
    b.readonly("update_count", &FeedMetrics::update_count, "Updates applied since the feed was (re)started.");
    b.readonly("error_count", &FeedMetrics::error_count, "Failures counted since the feed was (re)started.");
    b.readonly("last_update_time", &FeedMetrics::last_update_time, "Unix seconds of the latest update, where the task records it; 0.0 before.");
    b.readonly("last_error", &FeedMetrics::last_error, "Text of the feed's most recent failure; empty while there was none.");
    b.readonly("is_connected", &FeedMetrics::is_connected, "Whether the feed is connected to its source now.");
    b.readonly("reconnect_count", &FeedMetrics::reconnect_count, "Reconnections counted by the task since the feed was (re)started (for the streams, each wait before a new connection, ).");
    b.special("__repr__", [](const FeedMetrics& m) { return repr(m); });
  });
}

}  // namespace zv::bind
