// The Engine's feed, tick-store, scan and arbitrage-execution methods, added
// to the Engine class by its binding. Each function adds one run of methods,
// so that the binding can place every run where it belongs in the class's
// method table.
#pragma once

#include "engine/engine.hpp"
#include "bindings/kit.hpp"

namespace zv::bind {

// Whether no Engine call can wait on I/O (python/engine/engine.cpp).
bool engine_in_memory(const Engine& e);

// Runs `body` without the interpreter lock unless `keep` (the call stays in
// memory): a call that may wait on a venue, the journal or a lock held across
// either lets other Python threads run meanwhile. The body touches no Python
// object; its result is converted after the lock is back.
template <class F>
decltype(auto) unlocked_unless(bool keep, F&& body) {
  if (keep) return body();
  kit::pb::gil_scoped_release nogil;
  return body();
}

// start_feed ... stop_feeds: the feeds and the tick store.
void bind_engine_feeds(kit::ClassBuilder<Engine>& b);
// event_parity_check.
void bind_engine_event_parity(kit::ClassBuilder<Engine>& b);
// parity_check ... scan_latency_arb: the scans with the one-venue executions.
void bind_engine_scans(kit::ClassBuilder<Engine>& b);
// execute_arbitrage.
void bind_engine_cross_venue_arbitrage(kit::ClassBuilder<Engine>& b);

}  // namespace zv::bind
