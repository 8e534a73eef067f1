// The Engine class: construction, venues, order entry, fills and queries.
#include "engine/engine.hpp"
#include "bindings/feeds/engine_feeds.hpp"
#include "bindings/engine/run_events.hpp"
#include "bindings/registration.hpp"

#include "core/numfmt.hpp"

namespace zv::bind {

void bind_engine_sim_terms(kit::ClassBuilder<Engine>& b);  // engine/sim_terms.cpp
void bind_engine_venue_stream(kit::ClassBuilder<Engine>& b);  // engine/venue_stream.cpp
void bind_engine_quote(kit::ClassBuilder<Engine>& b);      // engine/quote.cpp

namespace {

using kit::Borrow;
using kit::Opts;
namespace pb = kit::pb;

constexpr Opts kShared{Borrow::Shared, false};
constexpr Opts kSharedNoGil{Borrow::Shared, true};
constexpr Opts kExclusive{Borrow::Exclusive, false};

using OptStr = std::optional<std::string>;
using OptF64 = std::optional<double>;

// After a tick or a fill poll (its fills applied first, so a refused order's
// fill lands on the open order): the kill switch's unconfirmed cancels are
// asked again, without the interpreter lock, as they reach venues.
void retry_kill_cancels(Engine& e) {
  if (!e.kill_cancels_pending()) return;
  pb::gil_scoped_release nogil;
  e.retry_kill_cancels();
}

// The venue settings both the constructor and add_exchange take.
void set_venue(VenueSettings& o, std::string exchange_type, OptStr exchange_key, OptStr exchange_secret,
               OptStr exchange_passphrase, OptStr clob_url, OptStr api_url, OptStr email, OptStr password,
               OptStr private_key, double paper_fee_rate, double paper_partial_fill_ratio,
               OptF64 paper_maker_fee_rate, OptF64 paper_taker_fee_rate, OptStr funder,
               std::uint8_t signature_type) {
  o.exchange_type = std::move(exchange_type);
  o.exchange_key = std::move(exchange_key);
  o.exchange_secret = std::move(exchange_secret);
  o.exchange_passphrase = std::move(exchange_passphrase);
  o.clob_url = std::move(clob_url);
  o.api_url = std::move(api_url);
  o.email = std::move(email);
  o.password = std::move(password);
  o.private_key = std::move(private_key);
  o.paper_fee_rate = paper_fee_rate;
  o.paper_partial_fill_ratio = paper_partial_fill_ratio;
  o.paper_maker_fee_rate = paper_maker_fee_rate;
  o.paper_taker_fee_rate = paper_taker_fee_rate;
  o.funder = std::move(funder);
  o.signature_type = signature_type;
}

// A latency keyword: seconds, or rows of (time, latency) interpolated in time.
OrderLatency load_latency(const pb::object& v, const char* what) {
  PyObject* h = v.ptr();
  try {
    if (h == Py_None) return {};
    if (PyFloat_Check(h) || PyLong_Check(h)) return OrderLatency::constant(kit::load_f64(h, what), what);
    return OrderLatency::interpolated(kit::Arg<std::vector<std::pair<double, double>>>::load(h, what), what);
  } catch (const SdkError& e) {
    throw ArgError::value(e.message());
  }
}

// update_trades' prints: (price, size, aggressor) rows, the aggressor an
// OrderSide or its integer (0 Buy, 1 Sell), from a sequence or a numeric
// (n, 3) array.
std::vector<Print> load_prints(PyObject* h) {
  constexpr const char* kArg = "trades";
  auto side_of = [](double v) {
    if (v == 0.0) return OrderSide::Buy;
    if (v == 1.0) return OrderSide::Sell;
    throw ArgError::value("trades: the aggressor must be OrderSide.Buy (0) or OrderSide.Sell (1), got " +
                          fmt_float(v));
  };
  std::vector<Print> out;
  if (PyList_Check(h) || PyTuple_Check(h)) {
    pb::object seq = kit::sequence_snapshot(h, kArg);
    const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyTuple_GET_ITEM(seq.ptr(), i);
      if (!PyTuple_Check(item) && !PyList_Check(item))
        kit::throw_type_error(kArg, "each trade must be a (price, size, aggressor) tuple");
      pb::object row = kit::sequence_snapshot(item, kArg);
      if (PyTuple_GET_SIZE(row.ptr()) != 3)
        kit::throw_type_error(kArg, "each trade must be a (price, size, aggressor) tuple");
      PyObject* side = PyTuple_GET_ITEM(row.ptr(), 2);
      Print p;
      p.price = kit::load_f64(PyTuple_GET_ITEM(row.ptr(), 0), kArg);
      p.size = kit::load_f64(PyTuple_GET_ITEM(row.ptr(), 1), kArg);
      p.aggressor = PyObject_TypeCheck(side, kit::enum_type<OrderSide>())
                        ? kit::Arg<OrderSide>::load(side, kArg)
                        : side_of(static_cast<double>(kit::load_i64(side, kArg)));
      out.push_back(p);
    }
    return out;
  }
  const auto rows = kit::Arg<std::vector<std::vector<double>>>::load(h, kArg);
  out.reserve(rows.size());
  for (const auto& r : rows) {
    if (r.size() != 3) kit::throw_type_error(kArg, "expected 3 columns (price, size, aggressor)");
    out.push_back({r[0], r[1], side_of(r[2])});
  }
  return out;
}

// replay_book's stream, read in place where the caller's arrays allow (C-
// contiguous native float64) and converted once otherwise; the storage lives
// as long as the call.
struct ReplayInput {
  kit::F64Span times;
  kit::NumericInput bids_in, asks_in;
  std::vector<double> bids_own, asks_own;
  BookEvents ev;
};

// One side's rows: per event (price, size) pairs side by side; returns the
// number of rows.
std::size_t load_rows(PyObject* h, const char* arg, kit::NumericInput& in, std::vector<double>& own, DoubleRows& out) {
  const auto even = [arg](std::size_t cols) {
    if (cols % 2 != 0)
      kit::throw_type_error(arg, "each row must hold (price, size) pairs: an even number of columns");
  };
  pb::object seq;
  if (!PyList_CheckExact(h) && !PyTuple_CheckExact(h) && kit::numeric_input(h, arg, in, seq)) {
    kit::check_ndim(in, 2, arg);
    kit::check_elements(in, kit::Want::Real, arg);
    const Py_buffer& v = in.buffer.view();
    const auto rows = static_cast<std::size_t>(v.shape[0]);
    const auto cols = static_cast<std::size_t>(v.shape[1]);
    even(cols);
    out.width = cols;
    const bool native_f64 = in.type.kind == kit::ElementType::Kind::Float && in.type.size == 8 && !in.type.swapped;
    const bool aligned = reinterpret_cast<std::uintptr_t>(v.buf) % alignof(double) == 0;
    const bool c_order = (v.strides[1] == 8 || cols <= 1) && (v.strides[0] == static_cast<Py_ssize_t>(8 * cols) ||
                                                               rows <= 1);
    if (native_f64 && aligned && c_order) {
      out.data = static_cast<const double*>(v.buf);
      return rows;
    }
    if (cols != 0 && rows > own.max_size() / cols) throw std::bad_alloc();  // a broadcast view's shape
    own.resize(rows * cols);
    const char* base = static_cast<const char*>(v.buf);
    for (std::size_t r = 0; r < rows; ++r)
      kit::read_f64(base + static_cast<Py_ssize_t>(r) * v.strides[0], v.shape[1], v.strides[1], in.type,
                    own.data() + r * cols);
    out.data = own.data();
    return rows;
  }
  // Sequences of rows (their lengths may differ), read once.
  const auto rows = kit::Arg<std::vector<std::vector<double>>>::load(h, arg);
  out.ends.reserve(rows.size());
  for (const auto& r : rows) {
    even(r.size());
    own.insert(own.end(), r.begin(), r.end());
    out.ends.push_back(own.size());
  }
  out.data = own.data();
  return rows.size();
}

// The prints as (event index, price, size, aggressor) rows in event order:
// a 2-D buffer is read row by row where it is, anything else as rows.
void load_trades(PyObject* trades, std::size_t n, BookEvents& ev) {
  if (trades == Py_None) return;
  const char* const arg = "trades";
  ev.print_ends.assign(n, 0);
  double last = 0.0;
  std::size_t event = 0;
  auto add = [&](const double* r, std::size_t cols) {
    if (cols != 4) kit::throw_type_error(arg, "expected 4 columns (event index, price, size, aggressor)");
    if (!(r[0] >= last) || r[0] != std::floor(r[0]) || r[0] >= static_cast<double>(n))
      throw ArgError::value("replay_book: a trade's event index must be a whole number below the number of "
                            "events, in order, got " + fmt_float(r[0]));
    last = r[0];
    if (r[3] != 0.0 && r[3] != 1.0)
      throw ArgError::value("trades: the aggressor must be OrderSide.Buy (0) or OrderSide.Sell (1), got " +
                            fmt_float(r[3]));
    const auto at = static_cast<std::size_t>(r[0]);
    for (; event < at; ++event) ev.print_ends[event] = ev.prints.size();
    ev.prints.push_back({r[1], r[2], r[3] == 0.0 ? OrderSide::Buy : OrderSide::Sell});
  };
  kit::NumericInput in;
  pb::object seq;
  if (!PyList_CheckExact(trades) && !PyTuple_CheckExact(trades) && kit::numeric_input(trades, arg, in, seq)) {
    kit::check_ndim(in, 2, arg);
    kit::check_elements(in, kit::Want::Real, arg);
    const Py_buffer& v = in.buffer.view();
    const auto rows = static_cast<std::size_t>(v.shape[0]);
    const auto cols = static_cast<std::size_t>(v.shape[1]);
    ev.prints.reserve(rows);
    const char* base = static_cast<const char*>(v.buf);
    double r[4] = {};
    for (std::size_t i = 0; i < rows; ++i) {
      if (cols == 4) kit::read_f64(base + static_cast<Py_ssize_t>(i) * v.strides[0], 4, v.strides[1], in.type, r);
      add(r, cols);
    }
  } else {
    const auto rows = kit::Arg<std::vector<std::vector<double>>>::load(trades, arg);
    ev.prints.reserve(rows.size());
    for (const auto& r : rows) add(r.data(), r.size());
  }
  for (; event < n; ++event) ev.print_ends[event] = ev.prints.size();
}

void load_events(PyObject* times, PyObject* bids, PyObject* asks, PyObject* trades, ReplayInput& in) {
  in.times = kit::Arg<std::span<const double>>::load(times, "times");
  BookEvents& ev = in.ev;
  ev.times = in.times.span();
  const std::size_t n = ev.times.size();
  const std::size_t nb = load_rows(bids, "bids", in.bids_in, in.bids_own, ev.bids);
  const std::size_t na = load_rows(asks, "asks", in.asks_in, in.asks_own, ev.asks);
  if (nb != n || na != n)
    throw ArgError::value("replay_book: bids and asks need one row per time (" + std::to_string(n) + "), got " +
                          std::to_string(nb) + " and " + std::to_string(na));
  load_trades(trades, n, ev);
}

}  // namespace

// Whether no call can wait on I/O: no journal and every venue in-process, so
// no call waits on a venue, the journal, or a lock some thread holds across
// either. Handing the interpreter lock over and taking it back costs more
// than such a call's work.
bool engine_in_memory(const Engine& e) {
  if (e.has_database()) return false;
  if (e.exchange_count() == 1) return e.order_entry_in_memory(std::nullopt);
  for (const std::string& name : e.exchange_names())
    if (!e.order_entry_in_memory(name)) return false;
  return true;
}

void register_engine(kit::Registry& r) {
  // Methods are registered in the order of the class's documented method
  // table (Engine.__dict__ lists them so); the feed, scan and arbitrage runs
  // come from python/feeds at their places.
  r.add_class<Engine>("Engine", [](kit::ClassBuilder<Engine>& b) {
    b.init([](std::optional<RiskConfig> risk_config, double paper_fee_rate, std::string exchange_type,
              OptStr exchange_key, OptStr exchange_secret, OptStr exchange_passphrase, OptStr clob_url,
              OptStr api_url, OptStr email, OptStr password, OptStr private_key, double paper_partial_fill_ratio,
              OptStr db_path, OptStr fill_model, double fill_lambda, double fill_kappa, double fill_queue_position,
              double fill_intensity, double impact_temporary_bps, double impact_permanent_fraction,
              std::uint32_t latency_ticks, std::optional<std::uint64_t> rng_seed,
              std::optional<double> paper_maker_fee_rate, std::optional<double> paper_taker_fee_rate,
              OptStr funder, std::uint8_t signature_type, OptStr fill_queue_func, std::optional<double> lot_size,
              kit::Typed<"float | Sequence[tuple[float, float]] | None"> entry_latency, kit::Typed<"float | Sequence[tuple[float, float]] | None"> cancel_latency,
              kit::Typed<"float | Sequence[tuple[float, float]] | None"> response_latency) {
      EngineOptions o;
      set_venue(o, std::move(exchange_type), std::move(exchange_key), std::move(exchange_secret),
                std::move(exchange_passphrase), std::move(clob_url), std::move(api_url), std::move(email),
                std::move(password), std::move(private_key), paper_fee_rate, paper_partial_fill_ratio,
                paper_maker_fee_rate, paper_taker_fee_rate, std::move(funder), signature_type);
      o.risk_config = std::move(risk_config);
      o.db_path = std::move(db_path);
      o.fill_model = std::move(fill_model);
      o.fill_lambda = fill_lambda;
      o.fill_kappa = fill_kappa;
      o.fill_queue_position = fill_queue_position;
      o.fill_intensity = fill_intensity;
      o.impact_temporary_bps = impact_temporary_bps;
      o.impact_permanent_fraction = impact_permanent_fraction;
      o.latency_ticks = latency_ticks;
      o.rng_seed = rng_seed;
      o.fill_queue_func = std::move(fill_queue_func);
      o.lot_size = lot_size;
      o.entry_latency = load_latency(entry_latency, "entry_latency");
      o.cancel_latency = load_latency(cancel_latency, "cancel_latency");
      o.response_latency = load_latency(response_latency, "response_latency");
      return std::make_unique<Engine>(o);
    });

    b.method(
        "add_exchange",
        "($self, exchange_type, exchange_key=None, exchange_secret=None, exchange_passphrase=None, clob_url=None, "
        "api_url=None, email=None, password=None, private_key=None, paper_fee_rate=0.001, "
        "paper_partial_fill_ratio=1.0, paper_maker_fee_rate=None, paper_taker_fee_rate=None, funder=None, "
        "signature_type=0)",
        "Add a secondary exchange to the engine.\nReturns the exchange name on success.",
        [](Engine& e, std::string exchange_type, OptStr exchange_key, OptStr exchange_secret,
           OptStr exchange_passphrase, OptStr clob_url, OptStr api_url, OptStr email, OptStr password,
           OptStr private_key, double paper_fee_rate, double paper_partial_fill_ratio,
           std::optional<double> paper_maker_fee_rate, std::optional<double> paper_taker_fee_rate, OptStr funder,
           std::uint8_t signature_type) {
          VenueSettings o;
          set_venue(o, std::move(exchange_type), std::move(exchange_key), std::move(exchange_secret),
                    std::move(exchange_passphrase), std::move(clob_url), std::move(api_url), std::move(email),
                    std::move(password), std::move(private_key), paper_fee_rate, paper_partial_fill_ratio,
                    paper_maker_fee_rate, paper_taker_fee_rate, std::move(funder), signature_type);
          // The venue's fill-history start comes from the journal.
          return unlocked_unless(!e.has_database(), [&] { return e.add_exchange(o); });
        },
        kExclusive);
    b.method("exchange_names", "($self)", "Get names of all registered exchanges.",
             [](Engine& e) { return e.exchange_names(); }, kShared);
    b.method("exchange_count", "($self)", "Get the number of registered exchanges.",
             [](Engine& e) { return e.exchange_count(); }, kShared);
    b.method("set_netting_pair", "($self, market_a, market_b)",
             "Register a netting pair \u2014 two market IDs whose positions offset for risk purposes.\n"
             "This reduces the portfolio notional for hedged positions across exchanges.",
             [](Engine& e, std::string a, std::string b2) { e.set_netting_pair(std::move(a), std::move(b2)); },
             kExclusive);
    b.method("netting_pairs", "($self)", "Get all registered netting pairs.",
             [](Engine& e) { return e.netting_pairs(); }, kShared);
    bind_engine_feeds(b);
    b.method("update_book", "($self, market_id, bids, asks, timestamp=0.0, exchange=None)",
             "Update the L2 orderbook for a BookSim exchange. Call before tick() each cycle.\n"
             "Levels are sorted best first; a level with a NaN, infinite or negative price or size is dropped.\n"
             "BookSim matches its resting orders against the book when it is given, before the strategy can\n"
             "react to it; their fills are delivered by the market's next tick(). Without trade prints\n"
             "(update_trades) a resting order fills only when the book crosses it: a lower bound.",
             [](Engine& e, std::string market_id, std::vector<Level> bids, std::vector<Level> asks, double timestamp,
                OptStr exchange) { e.update_book(market_id, std::move(bids), std::move(asks), timestamp, exchange); },
             kShared);
    b.method("update_trades", "($self, market_id, trades, timestamp=None, exchange=None)",
             "Give a simulated exchange the trade prints of a market, before the book they leave\n"
             "(update_trades, then update_book, then tick). Each trade is (price, size, aggressor): the\n"
             "aggressor is an OrderSide or its integer (0 = Buy, 1 = Sell); a list of tuples or an (n, 3)\n"
             "array. `timestamp` (None: the market's current time) is the time of the prints. On BookSim a\n"
             "print at a resting order's price takes from the front of its queue and one through its price\n"
             "fills it; without prints, resting orders fill only when the book crosses them (a lower bound).\n"
             "The paper exchange ignores prints.",
             [](Engine& e, std::string market_id, kit::Typed<"Sequence[tuple[float, float, OrderSide | int]] | Sequence[Sequence[float]]"> trades, std::optional<double> timestamp,
                OptStr exchange) { e.update_trades(market_id, load_prints(trades.ptr()), timestamp, exchange); },
             kShared);
    b.method("_replay_book", "($self, market_id, times, bids, asks, trades=None, on_event=None, timer=None, "
             "exchange=None)",
             "Runs a recorded stream of one market on a BookSim exchange as update_trades, update_book and\n"
             "tick would, event by event, natively. `times` (n,), `bids` and `asks` (n, 2k): each row the\n"
             "event's book as (price, size) pairs (NaN pairs are padding), `trades` (m, 4): (event index,\n"
             "price, size, aggressor 0 = Buy, 1 = Sell), given before that event's book. After an event whose\n"
             "tick delivered fills, or whose time reached the next multiple of `timer` seconds, calls\n"
             "on_event(time, fills); what the orders it sent did then (an order that crossed the book, filled\n"
             "at once) comes in another on_event(time, fills) at the same time, before the next event. An\n"
             "exception from on_event stops the run. Returns every fill of the run.",
             [](Engine& e, std::string market_id, kit::Typed<"Sequence[float]"> times, kit::Typed<"Sequence[Sequence[float]]"> bids, kit::Typed<"Sequence[Sequence[float]]"> asks,
                kit::Typed<"Sequence[Sequence[float]] | None"> trades, kit::Typed<"Callable[[float, list[Fill]], object] | None"> on_event, std::optional<double> timer, OptStr exchange) {
               ReplayInput in;
               load_events(times.ptr(), bids.ptr(), asks.ptr(), trades.ptr(), in);
               Engine::ReplayCallback call;
               if (!on_event.is_none())
                 call = [&on_event](double t, const std::vector<Fill>& fills) {
                   pb::object done = kit::fresh(PyObject_CallFunctionObjArgs(
                       on_event.ptr(), kit::to_py(t).ptr(), kit::to_py(fills).ptr(), nullptr));
                   (void)done;
                 };
               return e.replay_book(market_id, in.ev, exchange, call, timer, kit::signal_check());
             },
             kShared);
    b.method("set_lot_size", "($self, market_id, lot_size, exchange=None)",
             "Set the lot size of one market on a simulated exchange: every fill of it is a whole number of\n"
             "lots, rounded down; a remainder below one lot never fills.",
             [](Engine& e, std::string market_id, double lot_size, OptStr exchange) {
               e.set_lot_size(market_id, lot_size, exchange);
             },
             kShared);
    bind_engine_sim_terms(b);
    bind_engine_venue_stream(b);
    b.method("submit_order", "($self, request, exchange=None)",
             "Submit an order through the risk -> exchange pipeline.\n"
             "`exchange`: target exchange name (None = primary exchange).\n"
             "Releases the GIL during exchange HTTP calls so Python threads aren't blocked.",
             [](Engine& e, const OrderRequest& request, OptStr exchange) {
               // Handing the interpreter lock over and taking it back costs
               // more than an in-memory order road itself; only a call that
               // may wait on I/O (a live venue, the journal, or a lock some
               // thread holds across either) lets other threads run. A risk
               // refusal comes back as a value and is raised from it.
               Refusable<std::string> out;
               if (e.order_entry_in_memory(exchange)) {
                 out.value = e.submit_order_refusable(request, exchange, out.refusal);
               } else {
                 pb::gil_scoped_release nogil;
                 out.value = e.submit_order_refusable(request, exchange, out.refusal);
               }
               return submitted_or_refused(e, std::move(out));
             },
             kShared);
    b.method("submit_quotes", "($self, market_id, quotes, side, token_id=None, neg_risk=False, exchange=None)",
             "Submit quotes (bid+ask pairs) for a market.\n"
             "`exchange`: target exchange name (None = primary exchange).\n"
             "Releases the GIL during exchange HTTP calls so Python threads aren't blocked.",
             [](Engine& e, std::string market_id, std::vector<Quote> quotes, Side side, OptStr token_id,
                bool neg_risk, OptStr exchange) {
               Engine::QuotesOutcome out;
               {
                 pb::gil_scoped_release nogil;
                 out = e.submit_quotes(market_id, quotes, side, token_id, neg_risk, exchange);
               }
               return quote_ids(std::move(out));
             },
             kShared);
    b.method("submit_market_order",
             "($self, market_id, side, order_side, size, token_id=None, neg_risk=False, exchange=None)",
             "Submit a market order (convenience method).",
             [](Engine& e, std::string market_id, Side side, OrderSide order_side, double size, OptStr token_id,
                bool neg_risk, OptStr exchange) {
               return e.submit_market_order(market_id, side, order_side, size, token_id, neg_risk, exchange);
             },
             kSharedNoGil);
    b.method("cancel", "($self, order_id)",
             "Cancel an order by ID. Looks up which exchange the order belongs to.\n"
             "Releases the GIL during exchange HTTP calls.",
             [](Engine& e, std::string order_id) { e.cancel(order_id); }, kSharedNoGil);
    b.method("cancel_order", "($self, order_id)",
             "Alias for `cancel(order_id)`. Some docs and examples use this name.",
             [](Engine& e, std::string order_id) { e.cancel(order_id); }, kSharedNoGil);
    b.method("cancel_all", "($self)",
             "Cancel all orders across ALL exchanges.\n"
             "Only marks orders as canceled locally for exchanges that succeeded.",
             [](Engine& e) { return e.cancel_all(); }, kSharedNoGil);
    b.method("cancel_market", "($self, market_id)",
             "Cancel all orders for a specific market across ALL exchanges.\n"
             "Only marks orders as canceled locally for exchanges that succeeded.",
             [](Engine& e, std::string market_id) { return e.cancel_market(market_id); }, kSharedNoGil);
    b.method("tick", "($self, market_id, mid_price, exchange=None)",
             "Tick the paper exchange with a new price and process fills.\n"
             "`exchange`: target exchange name (None = primary). Only paper exchanges support tick.\n"
             "Paper matches against `mid_price`; BookSim ignores `mid_price` and matches against the book\n"
             "stored by update_book(); a live exchange matches nothing and only collects its new fills.",
             [](Engine& e, std::string market_id, double mid_price, OptStr exchange) {
               const auto n = unlocked_unless(e.order_entry_in_memory(exchange),
                                              [&] { return e.tick(market_id, mid_price, exchange); });
               retry_kill_cancels(e);
               return n;
             },
             kShared);
    b.method("poll_fills", "($self)",
             "Poll fills from ALL live exchanges. Returns total number of new fills.\n"
             "Releases the GIL during exchange HTTP calls.",
             [](Engine& e) {
               std::vector<std::vector<Fill>> batches;
               {
                 pb::gil_scoped_release nogil;
                 batches = e.collect_live_fills();
               }
               const auto n = unlocked_unless(!e.has_database(),
                                              [&] { return e.process_collected_fills(std::move(batches)); });
               retry_kill_cancels(e);
               return n;
             },
             kShared);
    b.method("process_fill", "($self, fill)",
             "Process a fill manually (e.g., from external source).\n"
             "Deduplicates and updates order tracking like process_exchange_fills.",
             [](Engine& e, const Fill& fill) { unlocked_unless(!e.has_database(), [&] { e.process_fill(fill); }); },
             kShared);
    b.method("update_mark_price", "($self, market_id, side, mark_price)", "Sets the mark price of a market's side; unrealized P&L follows it.",
             [](Engine& e, std::string market_id, Side side, double mark_price) {
               e.update_mark_price(market_id, side, mark_price);
             },
             kShared);
    b.method("open_orders", "($self)", "Copies of every open order.", [](Engine& e) { return e.open_orders(); }, kShared);
    b.method("open_orders_for_market", "($self, market_id)", "Copies of the open orders of one market.",
             [](Engine& e, std::string market_id) { return e.open_orders_for_market(market_id); }, kShared);
    b.method("positions", "($self)", "Copies of every position.", [](Engine& e) { return e.positions(); }, kShared);
    b.method("positions_for_market", "($self, market_id)",
             "Get positions for a specific market (O(1) \u2014 avoids cloning all positions).",
             [](Engine& e, std::string market_id) { return e.positions_for_market(market_id); }, kShared);
    b.method("recent_fills", "($self)",
             "Copies of the most recent fills, oldest first.\n"
             "Keeps only the newest 1,000 fills, in the order they were journalled: past 1,000, "
             "recent_fills()[seen:] shows no new fill; a run's result and the journal keep every fill.",
             [](Engine& e) { return e.recent_fills(); }, kShared);
    b.method("status", "($self)", "A snapshot of the engine's state: kill switch, counts and P&L.", [](Engine& e) { return e.status(); }, kShared);
    b.method("reset_daily_pnl", "($self)", "Reset daily P&L baseline to current total P&L (call at midnight).",
             [](Engine& e) { e.reset_daily_pnl(); }, kShared);
    b.method("reset_high_water_mark", "($self)",
             "Reset the high-water mark for drawdown tracking to current P&L.\n\n"
             "Call this when the engine is restarted with restored positions whose\n"
             "cumulative P&L differs from the previous session. Without resetting,\n"
             "the stale baseline (default 0.0) may immediately trigger the drawdown\n"
             "limit if the restored P&L is lower than the old high-water mark.",
             [](Engine& e) { e.reset_high_water_mark(); }, kShared);
    b.method("amend_order", "($self, order_id, new_price=None, new_size=None)",
             "Amend an order's price and/or size. Returns the (possibly new) order ID.\n"
             "On paper exchange: same ID returned (in-place). On live: cancel+resubmit (new ID).",
             [](Engine& e, std::string order_id, std::optional<double> new_price, std::optional<double> new_size) {
               return unlocked_unless(engine_in_memory(e),
                                      [&] { return e.amend_order(order_id, new_price, new_size); });
             },
             kShared);
    b.method("add_stop_loss", "($self, market_id, side, order_side, size, trigger_price, exchange=None)",
             "Add a stop-loss contingent order.",
             [](Engine& e, std::string market_id, Side side, OrderSide order_side, double size, double trigger_price,
                OptStr exchange) {
               return e.add_stop_loss(market_id, side, order_side, size, trigger_price, exchange);
             },
             kShared);
    b.method("add_take_profit",
             "($self, market_id, side, order_side, size, trigger_price, trigger_pnl=None, exchange=None)",
             "Add a take-profit contingent order.",
             [](Engine& e, std::string market_id, Side side, OrderSide order_side, double size, double trigger_price,
                std::optional<double> trigger_pnl, OptStr exchange) {
               return e.add_take_profit(market_id, side, order_side, size, trigger_price, trigger_pnl, exchange);
             },
             kShared);
    b.method("submit_bracket",
             "($self, request, stop_trigger, take_profit_trigger, take_profit_pnl=None, exchange=None)",
             "Submit a bracket order: entry + stop-loss + take-profit linked as OCO.\n"
             "Returns (entry_order_id, stop_loss_id, take_profit_id).",
             [](Engine& e, const OrderRequest& request, double stop_trigger, double take_profit_trigger,
                std::optional<double> take_profit_pnl, OptStr exchange) {
               return unlocked_unless(e.order_entry_in_memory(exchange), [&] {
                 return e.submit_bracket(request, stop_trigger, take_profit_trigger, take_profit_pnl, exchange);
               });
             },
             kShared);
    b.method("check_contingent_triggers", "($self, market_id, current_price)",
             "Check and trigger contingent orders for a market at the current price.\n"
             "Returns the number of orders triggered.",
             [](Engine& e, std::string market_id, double current_price) {
               return unlocked_unless(engine_in_memory(e),
                                      [&] { return e.check_contingent_triggers(market_id, current_price); });
             },
             kShared);
    b.method("cancel_contingent", "($self, contingent_id)", "Cancel a contingent order by ID.",
             [](Engine& e, std::string id) { return e.cancel_contingent(id); }, kShared);
    b.method("pending_contingent_orders", "($self)", "Get all pending (not yet triggered) contingent orders.",
             [](Engine& e) { return e.pending_contingent_orders(); }, kShared);
    b.method("submit_order_smart", "($self, request, fallback_exchange=None)",
             "Submit an order to the exchange with the best price based on feed data.\n"
             "For Buy: route to exchange with lowest ask.\n"
             "For Sell: route to exchange with highest bid.",
             [](Engine& e, const OrderRequest& request, OptStr fallback) {
               return unlocked_unless(engine_in_memory(e), [&] { return e.submit_order_smart(request, fallback); });
             },
             kShared);
    b.method("register_event", "($self, event_id, market_ids)", "Register an event with its outcome market IDs.",
             [](Engine& e, std::string event_id, std::vector<std::string> market_ids) {
               e.register_event(event_id, market_ids);
             },
             kExclusive);
    b.method("event_exposure", "($self, event_id)", "Get total exposure across all outcome markets in an event.",
             [](Engine& e, std::string event_id) { return e.event_exposure(event_id); }, kShared);
    b.method("event_positions", "($self, event_id)", "Get all positions for markets in an event.",
             [](Engine& e, std::string event_id) { return e.event_positions(event_id); }, kShared);
    bind_engine_event_parity(b);
    b.method("market_event_id", "($self, market_id)", "Reverse lookup: get event_id for a market_id.",
             [](Engine& e, std::string market_id) { return e.market_event_id(market_id); }, kShared);
    b.method("registered_events", "($self)", "Get all registered events and their market IDs.",
             [](Engine& e) { return e.registered_events(); }, kShared);
    bind_engine_scans(b);
    b.method("set_market_expiry", "($self, market_id, expiry_ts)",
             "Register a market's expiry timestamp for lifecycle management.\n"
             "`expiry_ts`: UNIX timestamp when the market resolves/expires.",
             [](Engine& e, std::string market_id, double expiry_ts) { e.set_market_expiry(market_id, expiry_ts); },
             kExclusive);
    b.method("set_lifecycle_lead_secs", "($self, secs)",
             "Set the lead time (seconds) before expiry to trigger lifecycle actions.",
             [](Engine& e, double secs) { e.set_lifecycle_lead_secs(secs); }, kExclusive);
    b.method("check_lifecycle", "($self)",
             "Check all registered market expiries and auto-cancel orders for markets\n"
             "approaching settlement. Returns list of market IDs that were acted on.\n"
             "Releases the GIL during exchange cancel calls so Python threads aren't blocked.",
             [](Engine& e) { return e.check_lifecycle(); }, kSharedNoGil);
    b.method("market_expiries", "($self)", "Get all registered market expiry timestamps.",
             [](Engine& e) { return e.market_expiries(); }, kShared);
    b.method("is_market_expired", "($self, market_id)",
             "Check if a market has expired (past its expiry timestamp).",
             [](Engine& e, std::string market_id) { return e.is_market_expired(market_id); }, kShared);
    b.method("activate_kill_switch", "($self, reason)", "Sets the kill switch (logged and journalled with `reason`) and cancels every order on every venue; new orders are refused until it is deactivated.",
             [](Engine& e, std::string reason) { e.activate_kill_switch(reason); }, kSharedNoGil);
    b.method("deactivate_kill_switch", "($self)", "Allows orders again after the kill switch.",
             [](Engine& e) { unlocked_unless(!e.has_database(), [&] { e.deactivate_kill_switch(); }); }, kShared);
    b.method("update_daily_pnl", "($self, pnl)", "Records the day's P&L for the drawdown check.", [](Engine& e, double pnl) { e.update_daily_pnl(pnl); },
             kShared);
    b.method("set_daily_baseline", "($self, baseline)", "Sets the P&L the day's drawdown is measured from.",
             [](Engine& e, double baseline) { e.set_daily_baseline(baseline); }, kShared);
    b.method("exchange_name", "($self)", "Get the primary exchange name (backward compatible).",
             [](Engine& e) { return e.exchange_name(); }, kShared);
    b.method("sync_positions", "($self, exchange=None)",
             "Fetch positions from an exchange and reconcile.\nReleases the GIL during exchange HTTP calls.",
             [](Engine& e, OptStr exchange) { return e.sync_positions(exchange); }, kSharedNoGil);
    b.method("check_order_scoring", "($self, order_id, exchange=None)",
             "Check if a Polymarket order qualifies for liquidity rewards.\n\n"
             "Only works with Polymarket exchange. Returns False for other exchanges.\n"
             "Releases the GIL during the HTTP call.",
             [](Engine& e, std::string order_id, OptStr exchange) { return e.check_order_scoring(order_id, exchange); },
             kSharedNoGil);
    b.method("get_balance_allowance", "($self, exchange=None)",
             "Get USDC balance and token allowance for the Polymarket wallet.\n\n"
             "Returns (balance, allowance) in human-readable USDC.\n"
             "Passes signature_type for correct Gnosis Safe / proxy wallet resolution.",
             [](Engine& e, OptStr exchange) { return e.get_balance_allowance(exchange); }, kSharedNoGil);
    b.method("get_token_balance_allowance", "($self, token_id, exchange=None)",
             "Get conditional token (YES/NO position) balance and allowance.\n\n"
             "Use this to check how many YES or NO shares of a market you own\n"
             "before placing a sell order. token_id is the numeric token ID.",
             [](Engine& e, std::string token_id, OptStr exchange) {
               return e.get_token_balance_allowance(token_id, exchange);
             },
             kSharedNoGil);
    b.method("register_limitless_exchange_address", "($self, slug, address_hex, exchange=None)",
             "Register a per-market exchange contract address for Limitless.\n\n"
             "Limitless uses per-market exchange addresses (from `market.venue.exchange`).\n"
             "This must be called before submitting orders for a given market slug.\n"
             "Only works when a Limitless exchange is registered.",
             [](Engine& e, std::string slug, std::string address_hex, OptStr exchange) {
               e.register_limitless_exchange_address(slug, address_hex, exchange);
             },
             kShared);
    b.method("evict_stale_orders", "($self, max_age_secs=300.0)",
             "Evict terminal orders and paper exchange bookkeeping.",
             [](Engine& e, double max_age_secs) { return e.evict_stale_orders(max_age_secs); }, kShared);
    b.method("update_param", "($self, key, value)",
             "Set a runtime parameter (hot-reload). Strategy reads these via ctx.params.",
             [](Engine& e, std::string key, double value) { e.update_param(key, value); }, kShared);
    b.method("update_params_batch", "($self, params)", "Set multiple runtime parameters at once.",
             [](Engine& e, kit::Typed<"dict[str, float]"> params) {
               // Convert the whole batch first: a bad entry stores nothing.
               if (!PyDict_Check(params.ptr()))
                 kit::throw_type_error("params", std::string("'") + Py_TYPE(params.ptr())->tp_name +
                                                     "' object cannot be converted to 'dict'");
               // Walk a snapshot of the items: a value's __float__ may mutate the dict.
               pb::object items = pb::reinterpret_steal<pb::object>(PyDict_Items(params.ptr()));
               if (!items) throw pb::error_already_set();
               std::vector<std::pair<std::string, double>> batch;
               for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
                 PyObject* kv = PyList_GET_ITEM(items.ptr(), i);  // a fresh list nobody else sees
                 batch.emplace_back(kit::load_str(PyTuple_GET_ITEM(kv, 0), "params"),
                                    kit::load_f64(PyTuple_GET_ITEM(kv, 1), "params"));
               }
               e.update_params_batch(batch);
             },
             kShared);
    b.method("get_param", "($self, key)", "Get a runtime parameter. Returns None if not set.",
             [](Engine& e, std::string key) { return e.get_param(key); }, kShared);
    b.method("get_all_params", "($self)", "Get all runtime parameters.",
             [](Engine& e) { return e.get_all_params(); }, kShared);
    b.method("remove_param", "($self, key)", "Remove a runtime parameter.",
             [](Engine& e, std::string key) { return e.remove_param(key); }, kShared);
    b.method("snapshot_positions", "($self)", "Writes the positions to the journal; returns how many rows were written.",
             [](Engine& e) { return unlocked_unless(!e.has_database(), [&] { return e.snapshot_positions(); }); },
             kShared);
    b.method("recover_state", "($self)", "Rebuilds positions from the journal's newest snapshot and later fills, then reconciles live venues; returns the number of open positions.",
             [](Engine& e) { return unlocked_unless(engine_in_memory(e), [&] { return e.recover_state(); }); },
             kShared);
    b.method("_last_reconciliation", "($self)",
             "Counts from the last recover_state's comparison of the journal with the live venues:\n"
             "restored, adopted, closed, fills and unlisted (all 0 without a journal or live venue).",
             [](Engine& e) {
               const Reconciliation r = e.last_reconciliation();
               return std::map<std::string, std::uint32_t>{{"restored", r.restored}, {"adopted", r.adopted},
                                                          {"closed", r.closed},     {"fills", r.fills},
                                                          {"unlisted", r.unlisted}};
             },
             kShared);
    b.method("_last_reconciliation_unread", "($self)",
             "Adopted orders whose fills from before the restart the last recover_state (or an earlier one of\n"
             "this engine) could not all read: (exchange, order_id, market_id, venue_filled, booked, unread)\n"
             "each, the order carrying the venue's filled size and positions lacking `unread` of it.",
             [](Engine& e) {
               Reconciliation r = e.last_reconciliation();
               std::vector<std::tuple<std::string, std::string, std::string, double, double, double>> out;
               for (Reconciliation::Unread& u : r.unread)
                 out.emplace_back(std::move(u.exchange), std::move(u.order_id), std::move(u.market_id), u.venue_filled,
                                  u.booked, u.unread);
               return out;
             },
             kShared);
    b.method("_last_cancel_report", "($self)",
             "The last cancel_all, cancel_market, kill switch (or its retry) or shutdown, venue by venue:\n"
             "(operation, {venue: (confirmed ids, still-live ids, venue error or None)}).",
             [](Engine& e) {
               CancelOutcome c = e.last_cancel_outcome();
               std::map<std::string, std::tuple<std::vector<std::string>, std::vector<std::string>, OptStr>> venues;
               for (auto& [name, v] : c.venues)
                 venues.emplace(name, std::make_tuple(std::move(v.confirmed), std::move(v.still_live), std::move(v.error)));
               return std::make_pair(std::move(c.operation), std::move(venues));
             },
             kShared);
    b.method("start_run", "($self, strategy_name)", "Records the start of a strategy run in the journal.",
             [](Engine& e, std::string strategy_name) {
               unlocked_unless(!e.has_database(), [&] { e.start_run(strategy_name); });
             },
             kShared);
    b.method("end_run", "($self)", "Records the end of the strategy run in the journal.",
             [](Engine& e) { unlocked_unless(!e.has_database(), [&] { e.end_run(); }); }, kShared);
    b.method("db_run_id", "($self)", "The journal's run id, or None without a journal.",
             [](Engine& e) { return unlocked_unless(!e.has_database(), [&] { return e.db_run_id(); }); }, kShared);
    b.method("has_persistence", "($self)", "True when the engine has a journal (`db_path`).", [](Engine& e) { return e.has_database(); }, kShared);
    b.method("db_open_order_ids", "($self)", "Ids of the orders the journal last saw open.",
             [](Engine& e) { return unlocked_unless(!e.has_database(), [&] { return e.db_open_order_ids(); }); },
             kShared);
    // Group commit's switch and flush, for zorvane.Engine's journal_commit_every and flush_journal().
    b.method("_journal_group_commit", "($self, every)",
             "Commits the journal once per `every` writes (0 or 1: each write on its own).",
             [](Engine& e, std::uint32_t every) { e.set_journal_group_commit(every); }, kShared);
    b.method("_flush_journal", "($self)", "Commits the journal's open group now.",
             [](Engine& e) { unlocked_unless(!e.has_database(), [&] { e.flush_journal(); }); }, kShared);
    bind_engine_cross_venue_arbitrage(b);
    bind_engine_run_events(b);
    bind_engine_quote(b);
    // Shutdown at a time the program chooses (zorvane.Engine's `with` block
    // and close()), rather than when the object is freed.
    b.releaser("_shutdown",
               "Runs the engine's shutdown now: final position snapshot, end of the run, cancel-all on every "
               "venue, feeds stopped, everything released. Afterwards every method raises RuntimeError "
               "\"engine is shut down\". Calling it again does nothing. It waits for calls in progress on other "
               "threads; from inside an engine call of the same thread it raises RuntimeError "
               "\"Already borrowed\".",
               "engine is shut down");
  });
}

}  // namespace zv::bind
