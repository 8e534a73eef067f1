// A market maker's quoting rules run natively inside a backtest's replay:
// after each book event of a quoted market it works out the bid and ask it
// wants (at the touch or around a model price, sized and skewed by its
// inventory, kept inside an inventory band) and says when to re-quote. The
// engine places the quotes (Engine::requote); the Python twin
// zorvane.PyQuoter calls these same rules at each book it is given, so both
// give the same orders and fills.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/orderbook.hpp"

namespace zv {

// A quoting rule compiled by its user (Mode::Compiled), called at each book
// event of a quoted market with the book's levels ((price, size) pairs, best
// first: nb bids, na asks) and the YES inventory held; it writes the quotes
// it wants into out[0..3] (bid, bid size, ask, ask size; a NaN price: no
// quote on that side) and returns 0, or non-zero to leave the quotes as they
// stand.
using BookRule = std::int64_t (*)(const double* bids, std::int64_t nb, const double* asks, std::int64_t na,
                                  double inventory, double* out);

struct QuoterSpec {
  enum class Mode : std::uint8_t { Touch, AvellanedaStoikov, Glft, Compiled };
  enum class Rule : std::uint8_t { Touch, Fill, Every };
  static constexpr double kInf = std::numeric_limits<double>::infinity();

  std::optional<std::string> market;  // none: every market replayed
  Mode mode = Mode::Touch;
  double size = 1.0;         // per quote
  double half_spread = 0.0;  // ticks beyond the touch or the model's quote
  double skew = 0.0;         // price shift of both quotes per unit held (down when long)
  double max_inventory = kInf;
  Rule rule = Rule::Touch;
  double every = 0.0;  // Rule::Every: seconds between re-quotes
  // Avellaneda-Stoikov: gamma, kappa, sigma, horizon; GLFT: gamma, kappa,
  // sigma and the arrival rate `intensity` (A).
  double gamma = 0.1;
  double kappa = 100.0;
  double sigma = 0.001;
  double horizon = 60.0;
  double intensity = 1.0;
  double tick = 0.01;
  // Mode::Compiled: the rule, and what keeps the code behind it loaded while a quoter holds it.
  BookRule book_rule = nullptr;
  std::shared_ptr<const void> rule_owner;

  // ArgError (ValueError) naming the first value out of its range.
  void check() const;
};

// The quotes wanted: a NaN price is no quote on that side.
struct QuoteTargets {
  double bid = std::numeric_limits<double>::quiet_NaN();
  double bid_size = 0.0;
  double ask = std::numeric_limits<double>::quiet_NaN();
  double ask_size = 0.0;
  bool same(const QuoteTargets& o) const;
};

// The quotes for a two-sided book (best_bid < best_ask) and `inventory`
// held: reference prices by the mode, moved out by half_spread ticks and
// down by skew * inventory, put on the tick grid outward (bid down, ask
// up), kept passive (bid below the best ask, ask above the best bid) and
// inside (0, 1). Sizes: the bid at most max_inventory - inventory, the ask
// at most what is held (a prediction-market venue sells only that); a side
// left with nothing (or off the price range) gets no quote. `min_size`: the
// venue's minimum order size for the market (0: none): a side whose size
// falls below it quotes the minimum when its room (the band, what is held)
// allows it, else nothing, never a size the venue refuses.
QuoteTargets quote_targets(const QuoterSpec& spec, double best_bid, double best_ask, double inventory,
                           double min_size = 0.0);

// The venue's minimum order size for the market being decided, read only
// when the quotes are worked out again (a book whose touch or inventory
// moved). Empty: none.
struct MinSizeOf {
  double (*read)(const void*) = nullptr;
  const void* ctx = nullptr;
  double operator()() const { return read != nullptr ? read(ctx) : 0.0; }
};

// What a Quoter keeps per market.
struct QuoteState {
  QuoteTargets placed;
  bool quoted = false;
  bool filled = false;
  double last = 0.0;
  // The targets last worked out and what they were worked out from: a
  // book whose touch and inventory have not moved wants the same quotes.
  QuoteTargets want;
  double want_bid = std::numeric_limits<double>::quiet_NaN();
  double want_ask = std::numeric_limits<double>::quiet_NaN();
  double want_inventory = std::numeric_limits<double>::quiet_NaN();
};

class Quoter {
 public:
  explicit Quoter(QuoterSpec spec);
  const QuoterSpec& spec() const { return spec_; }
  bool quotes(const std::string& market) const { return !spec_.market || *spec_.market == market; }
  // One of the market's orders filled (any part of it).
  void filled(const std::string& market);
  // A book event of the market at time t: true when the quotes are to be
  // placed again, with them in `out`. A book that is not two-sided and
  // uncrossed changes nothing. Re-quote rules: Touch when the quotes wanted
  // differ from those placed last or a fill came since; Fill after a fill;
  // Every once `every` seconds have passed since the last re-quote. Each
  // also quotes at the market's first usable book. `min_size`: the venue's
  // minimum order size (see quote_targets), asked when the quotes are
  // worked out again.
  bool decide(const std::string& market, double t, double best_bid, double best_ask, double inventory,
              QuoteTargets& out, MinSizeOf min_size = {});
  // The same on a state state_of gave (no look-up by name).
  bool decide(QuoteState& st, double t, double best_bid, double best_ask, double inventory, QuoteTargets& out,
              MinSizeOf min_size = {});
  // Mode::Compiled: the rule's quotes for this book (a side whose price is not finite and inside (0, 1), or
  // whose size is not finite and above 0, gets none), placed again when they differ from those placed last
  // or a fill came since, and at the market's first book the rule answers.
  bool decide_book(QuoteState& st, double t, const Level* bids, std::size_t nb, const Level* asks, std::size_t na,
                   double inventory, QuoteTargets& out);
  // False when decide(market, t, ...) would say no whatever the book and
  // inventory (a timer or fill rule not yet due): the caller need not look
  // them up.
  bool may_be_due(const std::string& market, double t);
  // Whether decide's answer for the market can change only with its best
  // prices (or a fill): the touch rule, once quoted and with no fill since.
  bool waits_for_touch(const std::string& market);

  // A market's state, for a caller that asks about the same markets at every
  // event (a replay): looked up once, then asked by reference. It stays where
  // it is for the quoter's life.
  using State = QuoteState;
  State& state_of(const std::string& market) { return state(market); }
  // Inline: the replay asks it at every event of a quoted market.
  bool may_be_due(const State& st, double t) const {
    if (spec_.rule == QuoterSpec::Rule::Touch || !st.quoted) return true;
    return spec_.rule == QuoterSpec::Rule::Fill ? st.filled : t - st.last >= spec_.every;
  }
  bool waits_for_touch(const State& st) const;


 private:
  State& state(const std::string& market);

  QuoterSpec spec_;
  std::unordered_map<std::string, State> states_;
  State* last_state_ = nullptr;
  std::string last_market_;
};

}  // namespace zv
