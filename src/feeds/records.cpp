#include "feeds/records.hpp"

#include <cmath>

#include "core/numfmt.hpp"

namespace zv {

std::string repr(const FeedSnapshot& s) {
  return "FeedSnapshot(price=" + fmt_fixed(s.price, 4) + ", source='" + s.source + "', bid=" + fmt_fixed(s.bid, 4) +
         ", ask=" + fmt_fixed(s.ask, 4) + ", vol=" + fmt_fixed(s.volume_24h, 0) + ")";
}

std::string repr(const FeedMetrics& m) {
  return "FeedMetrics(updates=" + std::to_string(m.update_count) + ", errors=" + std::to_string(m.error_count) +
         ", connected=" + (m.is_connected ? "true" : "false") + ", reconnects=" + std::to_string(m.reconnect_count) +
         ")";
}

bool is_finite(const FeedSnapshot& s) {
  return std::isfinite(s.price) && std::isfinite(s.timestamp) && std::isfinite(s.bid) && std::isfinite(s.ask) &&
         std::isfinite(s.volume_24h) && std::isfinite(s.last_trade_size);
}

}  // namespace zv
