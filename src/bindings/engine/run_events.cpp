// The Engine's run clock, settlement at resolution and order events.
#include "bindings/engine/run_events.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/feeds/engine_feeds.hpp"
#include "core/numfmt.hpp"

namespace zv::bind {

namespace {

namespace pb = kit::pb;

// With the second flag false the GIL stays held for the body, which bodies such as
// _take_order_events need because they build Python objects directly. Methods that may run long
// engine work go through unlocked_unless for that stretch alone.
constexpr kit::Opts kShared{kit::Borrow::Shared, false};
// For bodies that make a round trip to a venue and touch no Python object: their arguments have
// already become C++ values, and the result is converted after the body. A body that reads or
// builds Python objects must use kShared instead.
constexpr kit::Opts kSharedNoGil{kit::Borrow::Shared, true};

// A guard's window: long enough to be a window, short enough to be a guard.
constexpr double kMaxGuardSecs = 86'400.0;

using OptStr = std::optional<std::string>;
// Rows of order events; with who refused each, one more field.
using EventRows = kit::Typed<
    "list[tuple[str, str, str, Side, OrderSide, float, float, str, float, str]] | "
    "list[tuple[str, str, str, Side, OrderSide, float, float, str, float, str, str]]">;

}  // namespace

// The refusal is looked at first and the value dereferenced only without one, so an `out` holding
// neither must not be passed in. The id is moved out, which leaves `out` spent.
kit::Typed<"str"> submitted_or_refused(const Engine& e, Refusable<std::string>&& out) {
  if (!out.refusal) return kit::to_py(std::move(*out.value));
  // Nothing is recorded here. None is a fitting answer only because the refusal has already gone
  // into the order events. While those are off the refusal is raised below, as _refusals_as_events
  // promises.
  if (e.refusals_told_as_events()) return pb::none();
  // Sets the Python error and comes back, so the null object returned next is what tells the
  // interpreter to look for it. Returning None with an error set would end in a SystemError
  // instead.
  kit::raise_sdk_error(*out.refusal);
  return pb::object();  // the set exception goes to the interpreter
}

// Does nothing when neither error is set. quote_ids goes straight on to build its list after this
// call without testing anything, so on a failure control has to leave through the throw in
// raise_exception.
void raise_quotes_failure(const Engine::QuotesOutcome& outcome) {
  if (!outcome.error && !outcome.arg_error) return;
  // `error` wins when both are set; `arg_error` is used only in its absence.
  pb::object exc = outcome.error ? kit::exception_for(*outcome.error) : kit::exception_for(*outcome.arg_error);
  // The ids are attached to the exception instance before it is raised, since the caller gets no
  // return value to read them from.
  exc.attr("order_ids") = kit::to_py(outcome.order_ids);
  kit::raise_exception(exc);
}

// An empty string in order_ids marks a leg that was refused and told as an event. Ids {"a1", "",
// "b2"} become ["a1", None, "b2"], so position i still answers for leg i. A failure is raised
// before any list is made.
kit::Typed<"list[str]"> quote_ids(Engine::QuotesOutcome&& outcome) {
  raise_quotes_failure(outcome);
  const std::vector<std::string>& ids = outcome.order_ids;
  pb::object out = kit::fresh(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  // PyList_New leaves the slots null and PyList_SET_ITEM steals a reference, hence the new
  // reference to None and the release() of each string. If a conversion throws midway, the list is
  // freed with its remaining null slots, which list deallocation accepts.
  for (std::size_t i = 0; i < ids.size(); ++i)
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i),
                    ids[i].empty() ? Py_NewRef(Py_None) : kit::str_from_utf8(ids[i]).release().ptr());
  return out;
}

namespace {

// A Fill instance owning a copy of `f`: what pybind11 makes when a Fill is returned (its layout,
// holder and owner flag), less the entry in its instance registry. That registry maps a C++
// object's address to the Python object wrapping it, for handing the same object out again when a
// reference to it is returned; a Fill is only ever returned by value, so its entry was never read,
// and the instance's deallocation leaves an unregistered one out of the registry.
PyObject* new_fill(PyTypeObject* type, const pb::detail::type_info* ti, Fill&& f) {
  using Holder = pb::class_<Fill>::holder_type;
  // The holder is constructed by hand below from a raw pointer. If Fill were bound with another
  // holder type, that step would have to be thought through again, so the build stops here.
  static_assert(std::is_same_v<Holder, std::unique_ptr<Fill>>, "a Fill's holder owns it alone");
  // tp_alloc gives zeroed memory and one reference, and runs no __init__. The reference belongs to
  // the caller of new_fill, so it has to be stolen, not borrowed.
  PyObject* o = type->tp_alloc(type, 0);
  if (o == nullptr) throw pb::error_already_set();
  auto* inst = reinterpret_cast<pb::detail::instance*>(o);
  // Sets up the slots for the value pointer and the holder, so it must come before
  // get_value_and_holder, which hands out access to them.
  inst->allocate_layout();
  inst->owned = true;
  pb::detail::value_and_holder vh = inst->get_value_and_holder(ti);
  try {
    vh.value_ptr() = new Fill(std::move(f));
  } catch (...) {
    Py_DECREF(o);  // nothing in it yet: freed as an instance never constructed
    throw;
  }
  // The holder's slot is raw memory, so the unique_ptr is constructed in place; assigning to it
  // would first treat garbage as an existing pointer.
  new (std::addressof(vh.holder<Holder>())) Holder(vh.value_ptr<Fill>());
  // Deallocation reads this flag to decide whether to run the holder's destructor, and that
  // destructor is what deletes the Fill. Left unset, the Fill's memory would be released without
  // running its destructor, and its strings would leak.
  vh.set_holder_constructed();
  return o;
}

// A null result is not kept: as long as Fill is not registered, each call looks again, and the
// first hit is cached. The plain static relies on the GIL, which the callers hold anyway since
// they go on to build Python objects.
const pb::detail::type_info* fill_type_info() {
  static const pb::detail::type_info* ti = nullptr;  // a class, once made, lives for the process
  if (ti == nullptr) ti = pb::detail::get_type_info(typeid(Fill));
  return ti;
}

}  // namespace

// Each Fill is moved out of the vector into its own instance, in order, so `fills` is spent
// afterwards. Without a registered type the generic conversion takes over. An empty vector gives
// an empty list.
kit::pb::object fills_to_py(std::vector<Fill>&& fills) {
  const pb::detail::type_info* ti = fill_type_info();
  if (ti == nullptr) return kit::to_py(std::move(fills));
  PyTypeObject* type = ti->type;
  pb::object out = kit::fresh(PyList_New(static_cast<Py_ssize_t>(fills.size())));
  for (std::size_t i = 0; i < fills.size(); ++i)
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), new_fill(type, ti, std::move(fills[i])));
  return out;
}

kit::pb::object fill_to_py(Fill&& fill) {
  const pb::detail::type_info* ti = fill_type_info();
  if (ti == nullptr) return kit::to_py(std::move(fill));
  // new_fill returns a reference the caller owns. Stealing adopts it; borrowing would add a second
  // one and leak the instance.
  return pb::reinterpret_steal<pb::object>(new_fill(ti->type, ti, std::move(fill)));
}

// The lambdas given to unlocked_unless work on C++ values alone, and the conversion to Python
// comes after it returns, because the GIL may be released inside. Keep to that when adding a
// method. Rules stated in a docstring but not checked in its lambda are left to the Engine method
// it calls.
void bind_engine_run_events(kit::ClassBuilder<Engine>& b) {
  b.method("_set_run_time", "($self, t)",
           "Sets the run's clock to `t` (Unix seconds). From then on the risk checks' rate limit and duplicate\n"
           "window, and the market-expiry lifecycle, measure time on it instead of the wall clock; the native\n"
           "replays set it to each event's time. ValueError when `t` is not finite.",
           [](Engine& e, double t) { e.set_run_time(t); }, kShared);
  b.method("_run_time", "($self)", "The run's clock (Unix seconds), or None while it was never set.",
           [](Engine& e) { return e.run_time(); }, kShared);
  b.method("_day_rollover", "($self, on)",
           "While on, a new day starts (as reset_daily_pnl) whenever the run's clock passes a UTC midnight:\n"
           "the replayed time once set, the wall clock before. The day running when it is turned on is the first.",
           [](Engine& e, bool on) { e.set_day_rollover(on); }, kShared);
  // At payout 0.7, a Yes position of 10 contracts is closed for 7.0 and a No position of 10 for
  // 3.0. The texts are taken by value, so the body owns them while the GIL may be released.
  b.method("_settle_market", "($self, market_id, payout, timestamp, exchange=None)",
           "Settles a resolved market: `payout` is the YES payout per contract (NO pays 1 - payout). Cancels the\n"
           "market's open orders (reason \"market resolved\"), closes each Yes and No position of it by a\n"
           "settlement fill at its side's payout through the engine's fill path (fee 0, order id \"settlement\",\n"
           "fill id \"settlement:<market_id>:<yes|no>:<this engine's token>\", the position's venue), then has\n"
           "the venue pay the holding out. `exchange`: only that venue's orders and positions (None: every venue's). Returns the\n"
           "settlement fills; a second call finds nothing to settle. ValueError for a payout outside [0, 1], a\n"
           "timestamp that is not finite or an unknown exchange.",
           [](Engine& e, std::string market_id, double payout, double timestamp, OptStr exchange) {
             return unlocked_unless(engine_in_memory(e),
                                    [&] { return e.settle_market(market_id, payout, timestamp, exchange); });
           },
           kShared);
  // For a market settled at 1 and amended to 0, a Yes position of 10 has its fill at 1 undone with
  // size -10 and is booked again at 0, while a No position goes from 0 to 1. Repeating the call
  // with the same payout finds nothing to change.
  b.method("_resettle_market", "($self, market_id, payout, timestamp, exchange=None)",
           "Settles a settled market again at a changed result (the venue amended it): each settlement fill of\n"
           "it at another payout is undone (a fill_reversals row, reason \"result amended\") and booked again at\n"
           "`payout` per YES contract (NO: 1 - payout) under the fill id of the first with \":amended<n>\"\n"
           "added, fee 0; an in-process venue's cash follows. Returns (the fills undone, each with its size and\n"
           "fee negated; the new settlement fills): both empty when nothing was settled at another payout.\n"
           "ValueError for a payout outside [0, 1], a timestamp that is not finite or an unknown exchange.",
           [](Engine& e, std::string market_id, double payout, double timestamp, OptStr exchange) {
             // Both vectors are complete before either is converted. When nothing changed the
             // answer is still a pair, of two empty lists, and not None.
             auto [undone, again] = unlocked_unless(
                 engine_in_memory(e), [&] { return e.resettle_market(market_id, payout, timestamp, exchange); });
             return kit::Typed<"tuple[list[Fill], list[Fill]]">(
                 pb::make_tuple(kit::to_py(std::move(undone)), kit::to_py(std::move(again))));
           },
           kShared);
  // Meant to come before _settle_market for the same market, for a caller that wants these trades
  // made, and counted, ahead of the settlement. Without a timestamp the market is not closed by
  // this call.
  b.method("_trade_before_settlement", "($self, market_id, exchange=None, timestamp=None)",
           "What _settle_market does first, on its own: each in-process venue that matches stored books (every\n"
           "one, or only `exchange`) walks the market's last book for its open orders, as the live venue fills a\n"
           "crossing order on arrival, so those trades come before the settlement. With `timestamp` (the\n"
           "resolution's time) the orders that reached such a venue before it trade first, on the book of their\n"
           "time, and the market is closed from then on (its orders refused; what is open or on its way is\n"
           "cancelled by the settlement at once). Returns the number of fills. ValueError for a timestamp that\n"
           "is not finite.",
           [](Engine& e, std::string market_id, OptStr exchange, std::optional<double> timestamp) {
             return unlocked_unless(engine_in_memory(e),
                                    [&] { return e.trade_before_settlement(market_id, exchange, timestamp); });
           },
           kShared);
  b.method("_settle_sent", "($self)",
           "What the orders, cancels and amends sent since the last call did, handed over now instead of at their\n"
           "market's next event: on the in-process venues, at the run's time, against the books already given\n"
           "(arrivals due before now, walks of orders that crossed on arrival, closes of what cannot rest); the\n"
           "fills go through the engine's fill path and the closes become order events. Returns the fills, or\n"
           "None when nothing was waiting (a cheap look).",
           [](Engine& e) -> kit::Typed<"list[Fill] | None"> {
             // Asked first so that a replay calling this at each step pays for no unlocking when
             // nothing was sent.
             if (!e.sent_waiting()) return pb::none();
             std::optional<std::vector<Fill>> fills =
                 unlocked_unless(engine_in_memory(e), [&] { return e.settle_sent(); });
             // An unset result and an empty one differ: None says nothing was waiting, while []
             // says something was handed over and no fill came of it.
             if (!fills) return pb::none();
             return fills_to_py(std::move(*fills));
           },
           kShared);
  // Used together with the next methods: with _response_stops on, a replay halts before the event,
  // the caller reads the due time here, passes it to _hear_responses as `until`, and resumes.
  // Since inf stands for none held, the result can be compared with an event time without a None
  // check.
  b.method("_response_due", "($self)",
           "The earliest time (the run's clock) a fill or close that an in-process venue holds back for its\n"
           "response latency is due to reach the engine; inf when none is held.",
           [](Engine& e) { return e.response_due(); }, kShared);
  b.method("_hear_responses", "($self, until)",
           "Hears the fills and closes the in-process venues hold back that are due by `until`, in the order\n"
           "sent: the fills through the engine's fill path, the closes as order events; a native quoter is told\n"
           "of its fills and re-quotes at _quote_pending. Returns the fills. ValueError when `until` is NaN.",
           [](Engine& e, double until) {
             // Comparisons with NaN are false, so a NaN limit could quietly select nothing.
             // Infinity is let through and covers whatever is held.
             if (std::isnan(until)) throw ArgError::value("_hear_responses: until must not be NaN");
             return unlocked_unless(engine_in_memory(e), [&] { return e.hear_responses(until); });
           },
           kShared);
  // With 50 contracts resting at the price, an order joining by "level" waits for those 50 first,
  // by "front" it is filled by the next print at that price, and by "behind" prints at that price
  // do not reach it.
  b.method("_queue_join", "($self, mode)",
           "Where resting orders join their price level's queue on the engine's book simulators: \"level\"\n"
           "(behind the level's size, as ever), \"front\" (nothing ahead: a print at the order's price fills\n"
           "it) or \"behind\" (behind everything: only a print through its price or the opposite side reaching\n"
           "it fills it). For books made from prints or bars, whose sizes stand for \"unknown\". ValueError on\n"
           "any other mode.",
           [](Engine& e, const std::string& mode) { e.set_queue_join(mode); }, kShared);
  b.method("_response_stops", "($self, on)",
           "While on, a replay stops before an event at or after the time a held response is due (the caller\n"
           "hears it then with _hear_responses, at its own time); while off, the first event at or after that\n"
           "time hands it over with its own fills.",
           [](Engine& e, bool on) { e.stop_at_responses(on); }, kShared);
  // Turning this off also brings refusals back to raising, even if _refusals_as_events is still
  // on.
  b.method("_order_events", "($self, on, refusals_only=False)",
           "Starts (True) or stops (False) keeping order events: an order accepted by its venue, refused,\n"
           "cancelled or expired (only refused ones with refusals_only). Stopping drops the events not yet taken.",
           [](Engine& e, bool on, bool refusals_only) { e.set_order_events(on, refusals_only); }, kShared);
  b.method("_take_order_events", "($self, refused_by=False)",
           "The order events kept since the last call, oldest first, each (kind, order_id, market_id, side,\n"
           "order_side, price, size, reason, timestamp, exchange): kind \"accepted\", \"refused\", \"cancelled\" or\n"
           "\"expired\"; a refusal has order_id \"\" and the text its exception carries as reason; a cancel or\n"
           "expiry the venue's or engine's reason (\"tif_expired\", \"market resolved\", \"user requested\", ...) and\n"
           "as size what was left unfilled; timestamp is the run's clock. With refused_by, each row ends with who\n"
           "refused the order: \"risk\" (the engine's pre-trade checks), \"venue\" (the venue's answer, or its rules,\n"
           "cash or closed market applied before sending), \"\" for the other kinds.",
           [](Engine& e, bool refused_by) -> EventRows {
             // Taking empties the engine's store, so two callers polling the same engine would
             // split the events between them.
             std::vector<OrderEvent> events = e.take_order_events();
             pb::list out(events.size());
             for (std::size_t i = 0; i < events.size(); ++i) {
               const OrderEvent& ev = events[i];
               // Python reads these ten fields by position. Their order and types are spelled out
               // in EventRows and in the docstring as well, so a change here has to be made in all
               // three.
               pb::tuple row = pb::make_tuple(order_event_kind_name(ev.kind), ev.order_id, ev.market_id,
                                              kit::to_py(ev.side), kit::to_py(ev.order_side), ev.price, ev.size,
                                              ev.reason, ev.timestamp, ev.exchange);
               // Concatenation makes a new 11-field tuple and returns an owned reference, hence
               // the steal; the 10-field row is released by the assignment.
               if (refused_by) row = pb::reinterpret_steal<pb::tuple>(
                   PySequence_Concat(row.ptr(), pb::make_tuple(refused_by_name(ev.refused_by)).ptr()));
               // PySequence_Concat reports failure by null with the Python error set, and stealing
               // a null does not complain. Testing here keeps a null row out of the list.
               if (!row) throw pb::error_already_set();
               out[i] = std::move(row);
             }
             return EventRows(std::move(out));
           },
           kShared);
  b.method("_arm_guard", "($self, window, exchange=None)",
           "Arms (or refreshes) the venue's own guard against a lost client: unless armed again within `window`\n"
           "seconds, the venue cancels every open order of the account (Hyperliquid's scheduleCancel, Polymarket's\n"
           "heartbeats). Returns the window the venue applies in seconds (Polymarket's is its own 10 s), or None for a venue without such a guard. ValueError for a\n"
           "window that is not a number of seconds in (0, 86400] or an unknown exchange; RuntimeError when the\n"
           "venue refuses (a window under its minimum) or cannot be reached.",
           [](Engine& e, double window, OptStr exchange) -> std::optional<double> {
             // Written as the negation of the accepted range so that NaN, which fails both
             // comparisons, is refused too. This runs before the venue is looked up or contacted.
             if (!(window > 0.0 && window <= kMaxGuardSecs))
               throw ArgError::value("_arm_guard: window must be a number of seconds in (0, 86400], got " +
                                     fmt_float(window));
             Exchange* venue = e.resolve_exchange(exchange).second;
             // Rounded, not truncated: 1.005 * 1000 comes out just under 1005 in binary and a
             // plain cast would give 1004. The upper bound makes the largest value 86,400,000 ms,
             // far inside the integer's range.
             const auto ms = static_cast<std::uint64_t>(std::llround(window * 1000.0));
             const std::optional<std::uint64_t> applied = venue->arm_guard(ms);
             // The venue's answer is passed on, not the window asked for: a request for 30 s
             // answered with 10000 ms returns 10.0. An unset answer means the venue has no such
             // guard and becomes None.
             if (!applied) return std::nullopt;
             return static_cast<double>(*applied) / 1000.0;
           },
           kSharedNoGil);
  b.method("_disarm_guard", "($self, exchange=None)",
           "Removes the guard _arm_guard armed on the venue, so its orders are left as they are: True when\n"
           "removed; False when the venue's guard cannot be removed (Polymarket's heartbeats lapse: the venue\n"
           "cancels the account's open orders when its window runs out) or the venue has none. RuntimeError when\n"
           "the venue refuses or cannot be reached.",
           [](Engine& e, OptStr exchange) { return e.resolve_exchange(exchange).second->disarm_guard(); },
           kSharedNoGil);
  // The effect shows in submitted_or_refused, which then returns None, and in quote_ids, which
  // puts None in the leg's place. Whoever turns this on should drain _take_order_events, where the
  // reasons end up.
  b.method("_refusals_as_events", "($self, on)",
           "While on, a refused submit_order (a risk refusal, an order error, the venue's rules or cash, the venue\n"
           "answering no) returns None instead of raising, and submit_quotes puts None in a refused leg's place\n"
           "and goes on; the refusal arrives as a \"refused\" order event. Bad arguments, unknown outcomes,\n"
           "transport failures and a shut-down engine still raise. A refusal raises as before while order\n"
           "events are off: it is never dropped unheard.",
           [](Engine& e, bool on) { e.set_refusals_as_events(on); }, kShared);
}

}  // namespace zv::bind
