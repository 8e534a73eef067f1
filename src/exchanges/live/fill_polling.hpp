// The poll_fills frame of venue clients that read their fills in one request:
// a poll's new fills settle their orders and join the ones not yet handed
// out, and every call hands out all that is pending. A failed poll is logged
// and loses nothing already read.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "exchanges/exchange.hpp"
#include "exchanges/live/guarded.hpp"

namespace zv::live {

// `query()` returns the new fills (it may throw); `settle(order_ids)` gets
// the order id of each new fill, in order, before the fills are queued.
// `error_message` is logged at Warn under `target` with the failure.
template <class Query, class Settle>
std::vector<Fill> drain_polled_fills(Guarded<std::vector<Fill>>& pending, const char* target,
                                     const char* error_message, Query&& query, Settle&& settle) {
  std::vector<Fill> fresh;
  try {
    fresh = std::forward<Query>(query)();
  } catch (const SdkError& e) {
    ZV_LOG(log::Level::Warn, target, error_message, log::display("error", e.message()));
  } catch (const std::exception& e) {
    ZV_LOG(log::Level::Warn, target, error_message, log::display("error", e.what()));
  }
  if (!fresh.empty()) {
    std::vector<std::string> ids;
    ids.reserve(fresh.size());
    for (const auto& f : fresh) ids.push_back(f.order_id);
    std::forward<Settle>(settle)(ids);
    pending.with([&](std::vector<Fill>& p) {
      for (auto& f : fresh) p.push_back(std::move(f));
    });
  }
  return pending.with([](std::vector<Fill>& p) {
    std::vector<Fill> out;
    out.swap(p);
    return out;
  });
}

}  // namespace zv::live
