/*
 * Groups a stream of ticks, given as parallel time, price and volume vectors, into bars. The
 * public builders first check their input through entry, then hand over to one of two loops:
 * fixed_bars closes a bar at a constant tick, volume or dollar threshold, while adaptive_bars
 * closes on signed imbalance or one-sided flow and moves its threshold after each close. Both
 * loops feed a Builder, which accumulates the open bar until emit hands it out. Ticks left over at
 * the end come out as a last, incomplete bar.
 */
#include "quant/execution/bars.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/errors.hpp"
#include "core/numfmt.hpp"

namespace zv::quant {

namespace {

// Accumulates one bar at a time. emit must follow at least one add, otherwise it would hand out
// the defaults or the previous bar again.
struct Builder {
  Bar bar;
  double dollars = 0.0;
  bool open = false;

  void add(double ts, double price, double vol) {
    if (!open) {
      // The bar takes the time of its first tick. Its vwap stays 0.0 until emit computes it from
      // the running dollars.
      bar = Bar{ts, price, price, price, price, vol, 0.0, 1};
      dollars = price * vol;
      open = true;
      return;
    }
    if (price > bar.high) bar.high = price;
    if (bar.low > price) bar.low = price;
    bar.close = price;
    bar.volume += vol;
    dollars += price * vol;
    bar.n_ticks += 1;
  }
  Bar emit() {
    // Trades of 1 at 10 and 3 at 12 give 46 / 4 = 11.5. Without positive volume the division has
    // no meaning, so the close stands in.
    bar.vwap = bar.volume > 0 ? dollars / bar.volume : bar.close;
    open = false;
    return bar;
  }
};

// Shared entry checks; false means "return no bars".
bool entry(const Ticks& t, const Ticks& p, const Ticks& v) {
  if (t.size() != p.size() || t.size() != v.size())
    throw ArgError::value("timestamps, prices, and volumes must have the same length");
  return !t.empty();
}

// Calls between_steps once every 4096 ticks.
void tick(std::size_t i, const std::function<void()>& between_steps) {
  // The mask works as a modulo because 4096 is a power of two. The first call comes at i = 4095,
  // before that tick is added to its bar.
  if (between_steps && (i & 4095) == 4095) between_steps();
}

enum class Measure { Ticks, Volume, Dollars };

std::vector<Bar> fixed_bars(const Ticks& t, const Ticks& p, const Ticks& v, Measure m, double threshold,
                            std::uint64_t tick_threshold, const std::function<void()>& between_steps) {
  std::vector<Bar> out;
  // This sets capacity only and does not limit the number of bars. The division relies on
  // tick_bars having turned away a zero threshold, and the min keeps the cast from truncating
  // where size_t is narrower than 64 bits.
  out.reserve(m == Measure::Ticks ? t.size() / static_cast<std::size_t>(std::min<std::uint64_t>(tick_threshold, SIZE_MAX)) + 1
                                  : t.size() / 100 + 1);
  Builder b;
  for (std::size_t i = 0; i < t.size(); ++i) {
    tick(i, between_steps);
    b.add(t[i], p[i], v[i]);
    // The count grows by one per tick and is tested after each, so equality cannot be skipped: a
    // threshold of 3 splits 7 ticks into 3, 3 and 1. Volume and dollar bars keep the whole tick
    // that crosses the threshold, so they can end above it.
    bool close = m == Measure::Ticks    ? b.bar.n_ticks == tick_threshold
                 : m == Measure::Volume ? b.bar.volume >= threshold
                                        : b.dollars >= threshold;
    if (close) out.push_back(b.emit());
  }
  if (b.open) out.push_back(b.emit());
  return out;
}

enum class Stat { TickImbalance, VolumeImbalance, TickRun, VolumeRun };

std::vector<Bar> adaptive_bars(const Ticks& t, const Ticks& p, const Ticks& v, double initial, Stat stat,
                               const std::function<void()>& between_steps) {
  std::vector<Bar> out;
  out.reserve(t.size() / 100 + 1);
  double e = initial, w = initial;
  double theta = 0.0, buy = 0.0, sell = 0.0;
  // Ticks before the first price change count as upward. An unchanged price keeps the last sign,
  // and the sign carries over from one bar to the next because closing a bar does not reset it.
  double sign = 1.0;
  Builder b;
  for (std::size_t i = 0; i < t.size(); ++i) {
    tick(i, between_steps);
    if (i >= 1) {
      if (p[i] > p[i - 1])
        sign = 1.0;
      else if (p[i] < p[i - 1])
        sign = -1.0;
    }
    b.add(t[i], p[i], v[i]);
    bool close = false;
    switch (stat) {
      case Stat::TickImbalance:
        theta += sign;
        close = std::fabs(theta) >= e;
        break;
      case Stat::VolumeImbalance:
        theta += sign * v[i];
        close = std::fabs(theta) >= e;
        break;
      case Stat::TickRun:
      case Stat::VolumeRun: {
        double inc = stat == Stat::TickRun ? 1.0 : v[i];
        if (sign > 0)
          buy += inc;
        else
          sell += inc;
        // The two sides add up separately and never cancel, unlike theta. Signs +, +, -, + give a
        // run of 3 but an imbalance of only 2.
        close = std::fmax(buy, sell) >= e;
        break;
      }
    }
    if (close) {
      Bar done = b.emit();
      double len = static_cast<double>(done.n_ticks);
      out.push_back(done);
      // Moves the threshold towards the closed bar's tick count with weight 2 / (w + 1), where w
      // is the previous bar's tick count, or the initial estimate at first. Starting from 10, a
      // bar of 21 ticks gives a = 2/11 and a new threshold of (90 + 42) / 11 = 12.
      double a = 2.0 / (w + 1.0);
      e = e * (1.0 - a) + len * a;
      w = len;
      theta = buy = sell = 0.0;
    }
  }
  if (b.open) out.push_back(b.emit());
  return out;
}

}  // namespace

std::vector<Bar> tick_bars(const Ticks& t, const Ticks& p, const Ticks& v, std::uint64_t threshold,
                       const std::function<void()>& between_steps) {
  // entry runs first, so vectors of unequal length throw even when the threshold is zero.
  if (!entry(t, p, v) || threshold == 0) return {};
  return fixed_bars(t, p, v, Measure::Ticks, 0.0, threshold, between_steps);
}
std::vector<Bar> volume_bars(const Ticks& t, const Ticks& p, const Ticks& v, double threshold,
                       const std::function<void()>& between_steps) {
  if (!entry(t, p, v) || threshold <= 0) return {};
  return fixed_bars(t, p, v, Measure::Volume, threshold, 0, between_steps);
}
std::vector<Bar> dollar_bars(const Ticks& t, const Ticks& p, const Ticks& v, double threshold,
                       const std::function<void()>& between_steps) {
  if (!entry(t, p, v) || threshold <= 0) return {};
  return fixed_bars(t, p, v, Measure::Dollars, threshold, 0, between_steps);
}
std::vector<Bar> tick_imbalance_bars(const Ticks& t, const Ticks& p, const Ticks& v, double e0,
                       const std::function<void()>& between_steps) {
  if (!entry(t, p, v) || e0 <= 0) return {};
  return adaptive_bars(t, p, v, e0, Stat::TickImbalance, between_steps);
}
std::vector<Bar> volume_imbalance_bars(const Ticks& t, const Ticks& p, const Ticks& v, double e0,
                       const std::function<void()>& between_steps) {
  if (!entry(t, p, v) || e0 <= 0) return {};
  return adaptive_bars(t, p, v, e0, Stat::VolumeImbalance, between_steps);
}
std::vector<Bar> tick_run_bars(const Ticks& t, const Ticks& p, const Ticks& v, double e0,
                       const std::function<void()>& between_steps) {
  if (!entry(t, p, v) || e0 <= 0) return {};
  return adaptive_bars(t, p, v, e0, Stat::TickRun, between_steps);
}
std::vector<Bar> volume_run_bars(const Ticks& t, const Ticks& p, const Ticks& v, double e0,
                       const std::function<void()>& between_steps) {
  if (!entry(t, p, v) || e0 <= 0) return {};
  return adaptive_bars(t, p, v, e0, Stat::VolumeRun, between_steps);
}

std::string repr(const Bar& b) {
  return "Bar(ts=" + fmt_fixed(b.timestamp, 3) + ", o=" + fmt_fixed(b.open, 6) + ", h=" + fmt_fixed(b.high, 6) +
         ", l=" + fmt_fixed(b.low, 6) + ", c=" + fmt_fixed(b.close, 6) + ", vol=" + fmt_fixed(b.volume, 2) +
         ", vwap=" + fmt_fixed(b.vwap, 6) + ", ticks=" + std::to_string(b.n_ticks) + ")";
}

}  // namespace zv::quant
