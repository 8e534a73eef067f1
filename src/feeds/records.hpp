// The two records feeds report through: the latest values of one feed (or
// one instrument of a multi-instrument feed) and the health counters of one
// feed. Plain values: every copy is independent.
#pragma once

#include <cstdint>
#include <string>

namespace zv {

struct FeedSnapshot {
  double price = 0.0;
  double timestamp = 0.0;  // Unix seconds of the latest update; 0.0 before any
  std::string source;
  double bid = 0.0;
  double ask = 0.0;
  double volume_24h = 0.0;
  double last_trade_size = 0.0;
  bool last_trade_is_buy = false;
};

struct FeedMetrics {
  std::uint64_t update_count = 0;
  std::uint64_t error_count = 0;
  double last_update_time = 0.0;
  std::string last_error;
  bool is_connected = false;
  std::uint64_t reconnect_count = 0;
};

// "FeedSnapshot(price=0.5000, source='x', bid=0.0000, ask=0.0000, vol=1234)"
std::string repr(const FeedSnapshot& s);
// "FeedMetrics(updates=0, errors=0, connected=false, reconnects=0)"
std::string repr(const FeedMetrics& m);

// Every number of the snapshot is finite: only such values are stored.
bool is_finite(const FeedSnapshot& s);

}  // namespace zv
