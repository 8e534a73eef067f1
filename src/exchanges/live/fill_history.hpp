// Where a live client's fill history starts: what the engine's journal gives
// when it gives one (the venue's newest journalled fill, or the creation of
// the oldest order still open there when earlier, so a restart neither
// replays old fills nor loses those made while it was down), else the
// client's own construction. Whole seconds, rounded down, because venues stamp trades in
// whole seconds: a trade in the second the client was built still counts.
//
//   last_fill_ts_ = live::fill_history_start(fills_since);
#pragma once

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "exchanges/live/guarded.hpp"
#include "exchanges/live/order_tracker.hpp"

namespace zv::live {

inline double fill_history_start(const std::optional<double>& fills_since) {
  const double t = fills_since && std::isfinite(*fills_since) ? *fills_since : now_unix();
  return t > 0.0 ? std::floor(t) : 0.0;
}

// Orders adopted at a restart (Exchange::adopt_orders) with fills older
// than the client's history start: an order the engine adopted from the
// venue's list is in no journal, so what it filled while nothing of ours ran
// was never booked. Only its own fills are read from its placing on; every
// other order keeps the client's start, so nothing the journal holds is
// reported twice. They count from a minute before the venue's time of
// placing it: its listing and its fills may be stamped by different clocks
// of the venue, in whole seconds.
inline constexpr double kTakenOverLeadSecs = 60.0;

inline double taken_over_start(double created_at) { return std::floor(created_at) - kTakenOverLeadSecs; }

// What of a resumed order's filled size a client counts as reported before:
// nothing when it reads every fill of the order again (one placed since its
// history starts, as every order the journal holds open is, or one adopted
// and read from its placing), so that those fills are not counted twice against
// what the order has left; else all of it.
inline double resumed_filled(double filled, double created_at, double history_start, bool taken_over) {
  const bool all_read = taken_over || (std::isfinite(created_at) && created_at > 0.0 &&
                                       created_at - kTakenOverLeadSecs >= history_start);
  return all_read || !std::isfinite(filled) ? 0.0 : filled;
}

class TakenOverStarts {
 public:
  // Notes an adopted order when its fills start before `history_start`
  // (true then); `created_at`: the venue's time of placing it.
  bool note(const std::string& order_id, double created_at, double history_start) {
    if (order_id.empty() || !std::isfinite(history_start) || !std::isfinite(created_at) || !(created_at > 0.0))
      return false;
    const double start = std::max(taken_over_start(created_at), 0.0);
    if (!(start < history_start)) return false;
    state_.with([&](State& s) {
      if (s.starts.contains(order_id)) return;
      s.starts.put(order_id, start);
      s.unread = s.unread ? std::min(*s.unread, start) : start;
      s.earliest = s.earliest ? std::min(*s.earliest, start) : start;
    });
    return true;
  }
  // Whether the order was noted.
  bool contains(const std::string& order_id) const {
    return state_.with([&](const State& s) { return s.starts.contains(order_id); });
  }
  // Whether a fill of `order_id` made at `ts` (unix seconds) is that order's
  // history to book.
  bool admits(const std::string& order_id, double ts) const {
    return state_.with([&](const State& s) {
      const double* start = s.starts.find(order_id);
      return start && ts >= *start;
    });
  }
  // The earliest start noted; nullopt when none was.
  std::optional<double> earliest() const {
    return state_.with([](const State& s) { return s.earliest; });
  }
  // How far back the next listing must reach for orders noted since the last
  // complete one; nullopt when none is waiting.
  std::optional<double> unread() const {
    return state_.with([](const State& s) { return s.unread; });
  }
  // A listing reached back that far: later ones start where the client's do.
  // `reach`: the start that listing used; orders noted meanwhile still wait.
  void read_through(double reach) {
    state_.with([&](State& s) {
      if (s.unread && *s.unread >= reach) s.unread.reset();
    });
  }

 private:
  struct State {
    BoundedMap<std::string, double> starts{kTrackedOrders};
    std::optional<double> unread;
    std::optional<double> earliest;
  };
  Guarded<State> state_;
};

}  // namespace zv::live
