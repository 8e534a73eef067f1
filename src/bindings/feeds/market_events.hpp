// A market event as Python takes it, one shape for the recorder's taps and
// the collector: (seq, market_id, kind, timestamp, recorded_at, tick_size,
// min_size, payout, outcome, fee_rate, fee_exponent).
#pragma once

#include <cstdint>
#include <string>

#include "feeds/market_events.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

inline kit::pb::tuple market_event_tuple(std::int64_t seq, const feeds::MarketEvent& e) {
  namespace pb = kit::pb;
  const auto text = [](const std::string& s) {
    return pb::reinterpret_steal<pb::str>(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
  };
  return pb::make_tuple(seq, text(e.market), pb::str(feeds::kMarketEventKinds[static_cast<int>(e.kind)]), e.ts_venue,
                        e.ts_recv, e.tick_size, e.min_size, e.payout, text(e.outcome), e.fee_rate,
                        e.fee_exponent);
}

}  // namespace zv::bind
