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
    b.readonly("price", &FeedSnapshot::price);
    b.readonly("timestamp", &FeedSnapshot::timestamp);
    b.readonly("source", &FeedSnapshot::source);
    b.readonly("bid", &FeedSnapshot::bid);
    b.readonly("ask", &FeedSnapshot::ask);
    b.readonly("volume_24h", &FeedSnapshot::volume_24h);
    b.readonly("last_trade_size", &FeedSnapshot::last_trade_size);
    b.readonly("last_trade_is_buy", &FeedSnapshot::last_trade_is_buy);
    b.special("__repr__", [](const FeedSnapshot& s) { return repr(s); });
  });
}

void register_feed_metrics(kit::Registry& r) {
  r.add_class<FeedMetrics>("FeedMetrics", [](kit::ClassBuilder<FeedMetrics>& b) {
    b.readonly("update_count", &FeedMetrics::update_count);
    b.readonly("error_count", &FeedMetrics::error_count);
    b.readonly("last_update_time", &FeedMetrics::last_update_time);
    b.readonly("last_error", &FeedMetrics::last_error);
    b.readonly("is_connected", &FeedMetrics::is_connected);
    b.readonly("reconnect_count", &FeedMetrics::reconnect_count);
    b.special("__repr__", [](const FeedMetrics& m) { return repr(m); });
  });
}

}  // namespace zv::bind
