// Which task each feed kind runs. One row per kind, in kind order; a row
// whose task is null belongs to a kind this build cannot run yet, and the
// manager refuses to start it. Adding a feed: implement its task and put it
// in its row in dispatch.cpp.
#pragma once

#include <array>

#include "feeds/config.hpp"
#include "feeds/task.hpp"

namespace zv::feeds {

struct DispatchRow {
  FeedKind kind;
  const char* task_name;   // "run_binance_feed", for logs
  bool writes_orderbooks;  // handed the order-book map
  bool taps;               // hands every decoded message to the feed's taps
  FeedTask task;           // null: not built
};

using DispatchTable = std::array<DispatchRow, kFeedKindCount>;

const DispatchTable& dispatch_table();

}  // namespace zv::feeds
