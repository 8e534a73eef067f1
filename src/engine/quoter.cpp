#include "engine/quoter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/pricing/mm.hpp"

namespace zv {

namespace {

void require(bool ok, const char* name, const char* what, double v) {
  if (!ok) throw ArgError::value(std::string("quoter: ") + name + " must be " + what + ", got " + fmt_float(v));
}

bool same_price(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

}  // namespace

void QuoterSpec::check() const {
  if (mode == Mode::Compiled && book_rule == nullptr)
    throw ArgError::value("quoter: a compiled quoter needs its book rule");
  require(std::isfinite(size) && size > 0.0, "size", "a finite number above 0", size);
  require(std::isfinite(half_spread), "half_spread", "a finite number of ticks", half_spread);
  require(std::isfinite(skew), "skew", "finite", skew);
  require(max_inventory >= 0.0, "max_inventory", "at or above 0", max_inventory);
  require(std::isfinite(tick) && tick > 0.0 && tick <= 0.5, "tick", "above 0 and at most 0.5", tick);
  if (rule == Rule::Every) require(std::isfinite(every) && every > 0.0, "requote", "seconds above 0", every);
  if (mode != Mode::Touch) {
    require(std::isfinite(gamma) && gamma > 0.0, "gamma", "a finite number above 0", gamma);
    require(std::isfinite(kappa) && kappa > 0.0, "kappa", "a finite number above 0", kappa);
    require(std::isfinite(sigma) && sigma >= 0.0, "sigma", "a finite number at or above 0", sigma);
  }
  if (mode == Mode::AvellanedaStoikov)
    require(std::isfinite(horizon) && horizon >= 0.0, "horizon", "a finite number at or above 0", horizon);
  if (mode == Mode::Glft)
    require(std::isfinite(intensity) && intensity > 0.0, "A", "a finite number above 0", intensity);
}

bool QuoteTargets::same(const QuoteTargets& o) const {
  return same_price(bid, o.bid) && same_price(ask, o.ask) && bid_size == o.bid_size && ask_size == o.ask_size;
}

// Every step is written as zorvane.PyQuoter writes it (the same operations
// in the same order), so the two give the same doubles.
QuoteTargets quote_targets(const QuoterSpec& s, double best_bid, double best_ask, double inventory,
                           double min_size) {
  const double q = inventory;
  const double scale = 1.0 / s.tick;
  const double whole = std::floor(scale + 0.5);
  // On a grid of whole steps per unit a price is k / steps: the nearest
  // double to the grid's price, as the data's own prices are.
  const bool grid = std::fabs(whole - scale) <= 1e-9 * scale;
  const auto price = [&](double k) { return grid ? k / whole : k * s.tick; };
  const double mid = (best_bid + best_ask) * 0.5;
  double xb = best_bid;
  double xa = best_ask;
  if (s.mode == QuoterSpec::Mode::AvellanedaStoikov) {
    const double r = quant::reservation_price(mid, q, s.gamma, s.sigma, s.horizon);
    const double d = quant::optimal_spread(s.sigma, q, s.gamma, s.kappa, s.horizon);
    xb = r - d * 0.5;
    xa = r + d * 0.5;
  } else if (s.mode == QuoterSpec::Mode::Glft) {
    const quant::GlftQuote g = quant::glft_quote(s.gamma, s.kappa, s.intensity, s.sigma);
    xb = mid - (g.half_spread + g.skew * q);
    xa = mid + (g.half_spread - g.skew * q);
  }
  xb = xb - s.half_spread * s.tick - s.skew * q;
  xa = xa + s.half_spread * s.tick - s.skew * q;
  const double kbb = std::floor(best_bid * scale + 0.5);
  const double kba = std::floor(best_ask * scale + 0.5);
  double kb = std::floor(xb * scale + 1e-9);
  double ka = std::ceil(xa * scale - 1e-9);
  kb = std::min(kb, kba - 1.0);
  ka = std::max(ka, kbb + 1.0);
  const double top = grid ? whole - 1.0 : std::ceil(scale - 1e-9) - 1.0;
  QuoteTargets out;
  const double bid_room = s.max_inventory - q;
  const double ask_room = std::min(q, q + s.max_inventory);
  // Under the venue's minimum a quote would only be refused: the minimum
  // when there is room for it, else none.
  const auto fitted = [&](double size, double room) {
    if (!(min_size > 0.0) || size >= min_size * (1.0 - 1e-9)) return size;
    return room >= min_size * (1.0 - 1e-9) ? min_size : 0.0;
  };
  const double bid_size = fitted(std::min(s.size, bid_room), bid_room);
  const double ask_size = fitted(std::min(s.size, ask_room), ask_room);
  if (kb >= 1.0 && bid_size >= 1e-9) {
    out.bid = price(kb);
    out.bid_size = bid_size;
  }
  if (ka <= top && ask_size >= 1e-9) {
    out.ask = price(ka);
    out.ask_size = ask_size;
  }
  return out;
}

namespace {

// The quotes a decision hands out, remembered as the ones standing from `t`.
inline void take_quotes(QuoteState& st, const QuoteTargets& want, double t, QuoteTargets& out) {
  st.quoted = true;
  st.filled = false;
  st.placed = want;
  st.last = t;
  out = want;
}

}  // namespace

Quoter::Quoter(QuoterSpec spec) : spec_(std::move(spec)) { spec_.check(); }

Quoter::State& Quoter::state(const std::string& market) {
  if (last_state_ != nullptr && last_market_ == market) return *last_state_;
  last_state_ = &states_[market];  // node-based: the pointer stays good
  last_market_ = market;
  return *last_state_;
}

void Quoter::filled(const std::string& market) {
  if (quotes(market)) state(market).filled = true;
}

bool Quoter::decide(const std::string& market, double t, double best_bid, double best_ask, double inventory,
                    QuoteTargets& out, MinSizeOf min_size) {
  if (!(std::isfinite(best_bid) && std::isfinite(best_ask) && best_bid < best_ask)) return false;
  return decide(state(market), t, best_bid, best_ask, inventory, out, min_size);
}

bool Quoter::decide(State& st, double t, double best_bid, double best_ask, double inventory, QuoteTargets& out,
                    MinSizeOf min_size) {
  if (!(std::isfinite(best_bid) && std::isfinite(best_ask) && best_bid < best_ask)) return false;
  if (!(best_bid == st.want_bid && best_ask == st.want_ask && inventory == st.want_inventory)) {
    const double least = min_size();
    st.want = quote_targets(spec_, best_bid, best_ask, inventory, std::isfinite(least) && least > 0.0 ? least : 0.0);
    st.want_bid = best_bid;
    st.want_ask = best_ask;
    st.want_inventory = inventory;
  }
  const QuoteTargets& want = st.want;
  bool due = !st.quoted;
  switch (spec_.rule) {
    case QuoterSpec::Rule::Touch:
      due = due || st.filled || !want.same(st.placed);
      break;
    case QuoterSpec::Rule::Fill:
      due = due || st.filled;
      break;
    case QuoterSpec::Rule::Every:
      due = due || t - st.last >= spec_.every;
      break;
  }
  if (!due) return false;
  take_quotes(st, want, t, out);
  return true;
}

bool Quoter::waits_for_touch(const std::string& market) {
  if (spec_.rule != QuoterSpec::Rule::Touch) return false;
  return waits_for_touch(state(market));
}

bool Quoter::waits_for_touch(const State& st) const {
  // A compiled rule may read any level: every book is its to decide.
  return spec_.mode != QuoterSpec::Mode::Compiled && spec_.rule == QuoterSpec::Rule::Touch && st.quoted && !st.filled;
}

bool Quoter::decide_book(State& st, double t, const Level* bids, std::size_t nb, const Level* asks, std::size_t na,
                         double inventory, QuoteTargets& out) {
  static_assert(sizeof(Level) == 2 * sizeof(double), "a level is read as two doubles");
  double got[4] = {std::numeric_limits<double>::quiet_NaN(), 0.0, std::numeric_limits<double>::quiet_NaN(), 0.0};
  // An empty side still gets a valid address.
  static const double kNone[2] = {0.0, 0.0};
  const auto* b = nb != 0 ? reinterpret_cast<const double*>(bids) : kNone;
  const auto* a = na != 0 ? reinterpret_cast<const double*>(asks) : kNone;
  if (spec_.book_rule(b, static_cast<std::int64_t>(nb), a, static_cast<std::int64_t>(na), inventory, got) != 0)
    return false;
  // What the rule wrote is checked as any order's price and size would be: a side that is not an order is none.
  const auto usable = [](double price, double size) {
    return std::isfinite(price) && price > 0.0 && price < 1.0 && std::isfinite(size) && size > 0.0;
  };
  QuoteTargets want;
  if (usable(got[0], got[1])) {
    want.bid = got[0];
    want.bid_size = got[1];
  }
  if (usable(got[2], got[3])) {
    want.ask = got[2];
    want.ask_size = got[3];
  }
  if (st.quoted && !st.filled && want.same(st.placed)) return false;
  take_quotes(st, want, t, out);
  return true;
}

bool Quoter::may_be_due(const std::string& market, double t) {
  if (spec_.rule == QuoterSpec::Rule::Touch) return true;
  return may_be_due(state(market), t);
}

}  // namespace zv
