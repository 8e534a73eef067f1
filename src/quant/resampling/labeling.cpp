/*
 * Turns a price series into trade labels. Log returns feed a volatility estimate, which scales an
 * upper and a lower barrier around each event's entry price; a forward scan then finds the first
 * barrier touched or stops at the end of the holding window. Both labelling functions share that
 * scan and differ in how they map its outcome to a label. The CUSUM filter yields price indices
 * that can serve as events, and a last step removes labels of rare classes.
 */
#include "quant/resampling/labeling.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/errors.hpp"
#include "core/numfmt.hpp"

namespace zv {

namespace {

// Calls between_steps once every 4096 calls, however the passes nest.
struct Pace {
  // Held by reference, so the callback must outlive this object. The barrier scan also calls it
  // directly before each block, bypassing the count.
  const std::function<void()>& between_steps;
  std::size_t count = 0;
  void operator()() {
    if (between_steps && (++count & 4095) == 0) between_steps();
  }
};

constexpr std::size_t kBlock = 4096;

// The passes over the prices run in blocks of kBlock, with between_steps
// called before each; each block is a function of its own that carries the
// pass's state along, so the results are those of one plain loop and the
// loop inside stays as fast as one.
[[gnu::noinline]] void log_returns_block(const std::vector<double>& p, std::size_t lo, std::size_t hi,
                                         std::vector<double>& r) {
  for (std::size_t i = lo; i < hi; ++i) r[i] = (p[i] > 0.0 && p[i + 1] > 0.0) ? std::log(p[i + 1] / p[i]) : 0.0;
}

// Entry i is the return from price i to price i + 1. At least one price is required or the size
// would wrap; the public callers insist on two. A zero, negative or NaN price gives 0.0 for both
// returns that use it.
std::vector<double> log_returns(const std::vector<double>& p, const std::function<void()>& between_steps) {
  std::vector<double> r(p.size() - 1);
  for (std::size_t lo = 0; lo < r.size(); lo += kBlock) {
    if (between_steps) between_steps();
    log_returns_block(p, lo, std::min(r.size(), lo + kBlock), r);
  }
  return r;
}

// s and q are the running sum and sum of squares for the warm-up deviation; M and V are the
// exponentially weighted mean and variance. They pass from block to block, so block boundaries do
// not affect the results.
struct VolState {
  double s, q, M, V;
};

[[gnu::noinline]] void vol_block(const std::vector<double>& r, std::size_t lo, std::size_t hi, std::uint64_t span,
                                 double alpha, VolState& st, std::vector<double>& v) {
  double s = st.s, q = st.q, M = st.M, V = st.V;
  for (std::size_t j = lo; j < hi; ++j) {
    // The deviation is taken from the old mean, so M must be updated after V. With alpha 0.5, M
    // and V zero and a return of 0.02, V becomes 0.0001 and M 0.01.
    const double delta = r[j] - M;
    V = (V + delta * (alpha * delta)) * (1.0 - alpha);
    M = M + alpha * delta;
    // The first span entries use the sample deviation of all returns so far: 0.01 and 0.03 give
    // variance 0.0002, so about 0.01414. The exponential state advances meanwhile and already
    // carries that history when it takes over at j = span.
    if (j < span) {
      s += r[j];
      q += r[j] * r[j];
      const double c = static_cast<double>(j + 1);
      const double mean = s / c;
      // Blocks start at j = 1, so the divisor is at least 1. The test below maps a variance that
      // rounding made negative, or a NaN, to zero.
      const double var = (q - (mean * c) * mean) / (c - 1.0);
      v[j] = var > 0.0 ? std::sqrt(var) : 0.0;
    } else {
      v[j] = V > 0.0 ? std::sqrt(V) : 0.0;
    }
  }
  st = {s, q, M, V};
}

std::vector<double> vol_estimate(const std::vector<double>& r, std::uint64_t span,
                                 const std::function<void()>& between_steps) {
  const std::size_t m = r.size();
  std::vector<double> v(m, 0.0);
  if (m == 0) return v;
  // A span of 3 gives alpha 0.5. A span of 1 gives alpha 1, which holds V at zero, so every
  // volatility is then zero.
  const double alpha = 2.0 / (static_cast<double>(span) + 1.0);
  // Exponential recursion state, run once over all returns.
  VolState st{r[0], r[0] * r[0], r[0], 0.0};
  // Entry 0 keeps its zero because a single return has no sample deviation.
  for (std::size_t lo = 1; lo < m; lo += kBlock) {
    if (between_steps) between_steps();
    vol_block(r, lo, std::min(m, lo + kBlock), span, alpha, st, v);
  }
  return v;
}

// Shifts the estimate by one so that entry i uses prices up to i and none after it. Entries 0 and
// 1 are both zero, which leaves events at those two indices without upper and lower barriers.
std::vector<double> sigma_series(const std::vector<double>& prices, std::uint64_t span,
                                 const std::function<void()>& between_steps) {
  const std::vector<double> v = vol_estimate(log_returns(prices, between_steps), span, between_steps);
  std::vector<double> out;
  out.reserve(prices.size());
  out.push_back(0.0);
  out.insert(out.end(), v.begin(), v.end());
  return out;
}

enum class Touch { Upper, Lower, None };

// usable is false when the entry price cannot support a return. idx is the touched price, or the
// end of the window when touch is None.
struct Scan {
  bool usable = true;
  Touch touch = Touch::None;
  std::size_t idx = 0;
  double ret = 0.0;
};

// Looks for the first touch of a barrier among prices [lo, hi]; on one it
// records it in s and returns true. A function of its own, so that the scan
// can call between_steps between blocks without slowing this loop down.
[[gnu::noinline]] bool first_touch(const std::vector<double>& p, std::size_t lo, std::size_t hi, bool up_on, double U,
                                   bool lo_on, double D, Scan& s) {
  for (std::size_t j = lo; j <= hi; ++j) {
    const double pj = p[j];
    // A NaN or infinite price is passed over and cannot count as a touch.
    if (!std::isfinite(pj)) continue;
    if (up_on && pj >= U) {
      s.touch = Touch::Upper;
      s.idx = j;
      return true;
    }
    if (lo_on && pj <= D) {
      s.touch = Touch::Lower;
      s.idx = j;
      return true;
    }
  }
  return false;
}

// Requires e to be a valid index, which both callers check beforehand. A multiplier or volatility
// that is not positive switches the matching barrier off, leaving the time limit.
Scan barrier_scan(const std::vector<double>& p, const std::vector<double>& sigma, std::size_t e, double u,
                  double l, std::uint64_t max_holding, Pace& tick) {
  Scan s;
  const double p0 = p[e];
  if (!(std::isfinite(p0) && p0 > 0.0)) {
    s.usable = false;
    s.idx = e;
    return s;
  }
  const double sg = sigma[e];
  const std::size_t last = p.size() - 1;
  // Exact: max_holding past the end simply ends the window at the last price.
  std::size_t end = last;
  // Zero means no holding limit. Comparing with last - e before adding keeps a huge max_holding
  // from overflowing the index.
  if (max_holding != 0 && max_holding < last - e) end = e + static_cast<std::size_t>(max_holding);
  const bool up_on = u > 0.0 && sg > 0.0;
  const bool lo_on = l > 0.0 && sg > 0.0;
  // An entry at 100 with volatility 0.01, u = 2 and l = 1 puts the barriers at 102 and 99.
  // Reaching a barrier exactly counts as a touch.
  const double U = (u * sg + 1.0) * p0;
  const double D = (1.0 - l * sg) * p0;
  s.idx = end;
  // An event on the last price has nothing to scan; it ends at its own index with a return of
  // zero.
  if (e < end) {
    for (std::size_t lo = e + 1; lo <= end; lo += kBlock) {
      if (tick.between_steps) tick.between_steps();
      // hi is inclusive, hence the minus one; without it neighbouring blocks would overlap by one
      // price.
      const std::size_t hi = std::min(end, lo + kBlock - 1);
      if (first_touch(p, lo, hi, up_on, U, lo_on, D, s)) break;
    }
  }
  // The return uses the price found, not the barrier level: a jump to 103 past a barrier at 102
  // gives log(1.03), about 0.0296. A NaN price at the end of the window gives 0.0.
  const double pt = p[s.idx];
  s.ret = pt > 0.0 ? std::log(pt / p0) : 0.0;
  return s;
}

void check_common(const std::vector<double>& prices, std::size_t n_ts, std::uint64_t vol_span) {
  if (prices.size() <= 1) throw ArgError::value("prices must have at least 2 elements");
  if (n_ts != prices.size())
    throw ArgError::value("timestamps length (" + std::to_string(n_ts) + ") must match prices length (" +
                          std::to_string(prices.size()) + ")");
  if (vol_span == 0) throw ArgError::value("vol_span must be > 0");
}

}  // namespace

std::string repr(const BarrierLabel& l) {
  return "BarrierLabel(event_idx=" + std::to_string(l.event_idx) + ", label=" + std::to_string(l.label) +
         ", ret=" + fmt_fixed(l.ret, 6) + ", barrier=\"" + l.barrier + "\", touch_idx=" + std::to_string(l.touch_idx) +
         ")";
}

std::vector<double> get_daily_vol(const std::vector<double>& prices, std::uint64_t span,
                                  const std::function<void()>& between_steps) {
  if (prices.size() <= 1) throw ArgError::value("prices must have at least 2 elements");
  if (span == 0) throw ArgError::value("span must be > 0");
  return sigma_series(prices, span, between_steps);
}

// Accumulates price differences, not returns, in an upward and a downward sum that are each
// floored at zero. For 100, 101, 102.5 and h = 2 the upward sum runs 1, 2.5, so index 2 is
// reported.
std::vector<std::uint64_t> cusum_filter(const std::vector<double>& p, double h) {
  std::vector<std::uint64_t> out;
  if (p.size() < 2) return out;
  if (!std::isfinite(h) || !(h > 0.0)) throw ArgError::value("threshold must be a positive finite number");
  double sp = 0.0, sn = 0.0;
  for (std::size_t i = 1; i < p.size(); ++i) {
    const double d = p[i] - p[i - 1];
    // One NaN price voids the differences on both its sides, so the move across the gap is not
    // counted; the sums carry on unchanged.
    if (!std::isfinite(d)) continue;
    sp = std::max(0.0, sp + d);
    sn = std::max(0.0, sn - d);
    if (sp >= h || sn >= h) {
      out.push_back(i);
      // Both sums restart, so the next event needs a fresh move of at least h.
      sp = sn = 0.0;
    }
  }
  return out;
}

std::vector<BarrierLabel> triple_barrier_labels(const std::vector<double>& prices, std::size_t n_timestamps,
                                                const std::vector<std::uint64_t>& events, double pt, double sl,
                                                double min_ret, std::uint64_t max_holding, std::uint64_t vol_span,
                                                const std::function<void()>& between_steps) {
  check_common(prices, n_timestamps, vol_span);
  // All indices are checked before the volatility pass, so bad input fails before the costly work.
  // Events may be unsorted or repeated; the output has one row per event in the given order.
  for (std::uint64_t e : events)
    if (e >= prices.size())
      throw ArgError::value("event index " + std::to_string(e) + " is out of bounds (prices length " +
                            std::to_string(prices.size()) + ")");
  Pace tick{between_steps};
  const std::vector<double> sigma = sigma_series(prices, vol_span, between_steps);
  std::vector<BarrierLabel> out;
  out.reserve(events.size());
  for (std::uint64_t e : events) {
    tick();
    const Scan s = barrier_scan(prices, sigma, static_cast<std::size_t>(e), pt, sl, max_holding, tick);
    const char* bar = s.touch == Touch::Upper ? "pt" : s.touch == Touch::Lower ? "sl" : "vb";
    // A return equal to min_ret passes, and so does everything when min_ret is NaN.
    const bool pass = !(min_ret > std::fabs(s.ret));
    std::int32_t label = 0;
    // Label 0 marks an unusable entry price or a move below min_ret; the row still carries its
    // barrier and return. When time runs out the sign of the return decides, and a zero return
    // gives -1.
    if (s.usable && pass) {
      if (s.touch == Touch::Upper)
        label = 1;
      else if (s.touch == Touch::Lower)
        label = -1;
      else
        label = s.ret > 0.0 ? 1 : -1;
    }
    out.push_back(BarrierLabel{e, label, s.ret, std::string(bar), s.idx});
  }
  return out;
}

std::vector<BarrierLabel> meta_labels(const std::vector<double>& prices, std::size_t n_timestamps,
                                      const std::vector<std::pair<std::uint64_t, std::int32_t>>& signals,
                                      double pt, double sl, std::uint64_t max_holding, std::uint64_t vol_span,
                                      const std::function<void()>& between_steps) {
  check_common(prices, n_timestamps, vol_span);
  for (const auto& [e, side] : signals) {
    if (e >= prices.size())
      throw ArgError::value("signal index " + std::to_string(e) + " is out of bounds (prices length " +
                            std::to_string(prices.size()) + ")");
    if (side != 1 && side != -1) throw ArgError::value("signal side must be +1 or -1, got " + std::to_string(side));
  }
  Pace tick{between_steps};
  const std::vector<double> sigma = sigma_series(prices, vol_span, between_steps);
  std::vector<BarrierLabel> out;
  out.reserve(signals.size());
  for (const auto& [e, side] : signals) {
    tick();
    const bool long_side = side == 1;
    // A short side profits from a fall, so the multipliers swap. With pt = 2, sl = 1, entry 100
    // and volatility 0.01, the stop lies at 101 and the target at 98.
    const Scan s = barrier_scan(prices, sigma, static_cast<std::size_t>(e), long_side ? pt : sl,
                                long_side ? sl : pt, max_holding, tick);
    const char* bar = "vb";
    if (s.touch == Touch::Upper)
      bar = long_side ? "pt" : "sl";
    else if (s.touch == Touch::Lower)
      bar = long_side ? "sl" : "pt";
    // 1 means that following the signal's side made money: a short that ends at 98 has return
    // -0.0202, times -1 is positive. A zero return or an unusable entry price gives 0.
    const std::int32_t label = (s.usable && static_cast<double>(side) * s.ret > 0.0) ? 1 : 0;
    out.push_back(BarrierLabel{e, label, s.ret, std::string(bar), s.idx});
  }
  return out;
}

std::vector<BarrierLabel> drop_labels(const std::vector<BarrierLabel>& labels, double min_pct) {
  if (!std::isfinite(min_pct) || min_pct < 0.0 || min_pct > 1.0) throw ArgError::value("min_pct must be in [0.0, 1.0]");
  std::vector<BarrierLabel> out;
  if (labels.empty()) return out;
  std::uint64_t counts[3] = {0, 0, 0};
  // Adding 1 maps labels -1, 0 and 1 to slots 0 to 2. Labels outside that range are not counted
  // and are left out of the result.
  for (const auto& l : labels)
    if (l.label >= -1 && l.label <= 1) ++counts[l.label + 1];
  // The share is taken of all labels and rounded up: 0.1 of 25 is 2.5, so a class needs 3 members
  // to stay. Counts are taken once, so dropping one class does not change the bar for the others.
  const double t = std::ceil(min_pct * static_cast<double>(labels.size()));
  const std::uint64_t threshold = static_cast<std::uint64_t>(t);  // t lies in [0, len]
  for (const auto& l : labels)
    if (l.label >= -1 && l.label <= 1 && counts[l.label + 1] >= threshold) out.push_back(l);
  return out;
}

}  // namespace zv
