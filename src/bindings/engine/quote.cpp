// Re-quotes in one call and the native quoter (Engine methods), the
// quoter's price rule alone (_quote_targets) for its Python twin's tests, and
// the twin's per-book step (_quote_twin).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bindings/engine/book_view.hpp"
#include "bindings/engine/run_events.hpp"
#include "bindings/feeds/engine_feeds.hpp"
#include "bindings/kit.hpp"
#include "bindings/registration.hpp"
#include "collect/book_events.hpp"
#include "core/numfmt.hpp"
#include "engine/engine.hpp"
#include "engine/quoter.hpp"
#include "exchanges/sim/book_sim.hpp"

namespace zv::bind {

void bind_engine_quote(kit::ClassBuilder<Engine>& b);
// Engine._quote_min_size's answer (sim_terms.cpp).
double quote_min_size(Engine& e, Exchange& venue, const std::string& market_id);

namespace {

namespace pb = kit::pb;
using OptStr = std::optional<std::string>;
constexpr kit::Opts kShared{kit::Borrow::Shared, false};
constexpr kit::Opts kExclusive{kit::Borrow::Exclusive, false};

OrderSide order_side_of(PyObject* h, std::size_t k) {
  if (PyUnicode_Check(h)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(h, &n);
    if (s == nullptr) throw pb::error_already_set();
    const std::string_view v(s, static_cast<std::size_t>(n));
    if (v == "buy" || v == "Buy" || v == "BUY") return OrderSide::Buy;
    if (v == "sell" || v == "Sell" || v == "SELL") return OrderSide::Sell;
    throw ArgError::value("orders[" + std::to_string(k) + "]: the order side must be \"buy\" or \"sell\", got \"" +
                          std::string(v) + "\"");
  }
  if (PyObject_TypeCheck(h, kit::enum_type<OrderSide>())) return kit::Arg<OrderSide>::load(h, "orders");
  throw ArgError::type("orders[" + std::to_string(k) + "]: the order side must be \"buy\", \"sell\" or an OrderSide, not " +
                       std::string(Py_TYPE(h)->tp_name));
}

double number_of(PyObject* h, std::size_t k, const char* what) {
  if (PyBool_Check(h) || !(PyFloat_Check(h) || PyLong_Check(h)))
    throw ArgError::type("orders[" + std::to_string(k) + "]: the " + what + " must be a number, not " +
                         std::string(Py_TYPE(h)->tp_name));
  const double v = PyFloat_Check(h) ? PyFloat_AS_DOUBLE(h) : PyLong_AsDouble(h);
  if (v == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
  if (!(std::isfinite(v) && v > 0.0))
    throw ArgError::value("orders[" + std::to_string(k) + "]: the " + what + " must be finite and above 0, got " +
                          fmt_float(v));
  return v;
}

// (order_side, price, size[, side]) rows, every one read and checked before
// anything is cancelled.
std::vector<Engine::RequoteOrder> load_orders(PyObject* h) {
  if (PyUnicode_Check(h) || PyBytes_Check(h) || !PySequence_Check(h))
    throw ArgError::type(std::string("orders must be a sequence of (order_side, price, size[, side]) tuples, not ") +
                         Py_TYPE(h)->tp_name);
  pb::object seq = kit::sequence_snapshot(h, "orders");
  const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
  std::vector<Engine::RequoteOrder> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    PyObject* item = PyTuple_GET_ITEM(seq.ptr(), i);
    if (!PyTuple_Check(item) && !PyList_Check(item))
      throw ArgError::type("orders[" + std::to_string(k) + "] must be an (order_side, price, size[, side]) tuple, not " +
                           std::string(Py_TYPE(item)->tp_name));
    pb::object row = kit::sequence_snapshot(item, "orders");
    const Py_ssize_t m = PyTuple_GET_SIZE(row.ptr());
    if (m != 3 && m != 4)
      throw ArgError::type("orders[" + std::to_string(k) + "] must be an (order_side, price, size[, side]) tuple of 3 "
                           "or 4 items, got " + std::to_string(m));
    Engine::RequoteOrder r;
    r.order_side = order_side_of(PyTuple_GET_ITEM(row.ptr(), 0), k);
    r.price = number_of(PyTuple_GET_ITEM(row.ptr(), 1), k, "price");
    r.size = number_of(PyTuple_GET_ITEM(row.ptr(), 2), k, "size");
    if (m == 4) {
      PyObject* side = PyTuple_GET_ITEM(row.ptr(), 3);
      if (!PyObject_TypeCheck(side, kit::enum_type<Side>()))
        throw ArgError::type("orders[" + std::to_string(k) + "]: the side must be a Side, not " +
                             std::string(Py_TYPE(side)->tp_name));
      r.side = kit::Arg<Side>::load(side, "orders");
    }
    out.push_back(r);
  }
  return out;
}

double spec_number(const pb::dict& d, const char* key, double fallback) {
  PyObject* v = PyDict_GetItemString(d.ptr(), key);  // borrowed
  if (v == nullptr || v == Py_None) return fallback;
  if (PyBool_Check(v) || !(PyFloat_Check(v) || PyLong_Check(v)))
    throw ArgError::type(std::string("quoter: ") + key + " must be a number, not " + Py_TYPE(v)->tp_name);
  const double x = PyFloat_Check(v) ? PyFloat_AS_DOUBLE(v) : PyLong_AsDouble(v);
  if (x == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
  return x;
}

std::optional<std::string> spec_text(const pb::dict& d, const char* key) {
  PyObject* v = PyDict_GetItemString(d.ptr(), key);
  if (v == nullptr || v == Py_None) return std::nullopt;
  if (!PyUnicode_Check(v))
    throw ArgError::type(std::string("quoter: ") + key + " must be a str, not " + Py_TYPE(v)->tp_name);
  return kit::load_str(v, key);
}

constexpr const char* kSpecKeys[] = {"market", "mode", "size", "half_spread", "skew", "max_inventory", "requote",
                                     "gamma", "kappa", "sigma", "horizon", "A", "tick", "book_rule"};

// A compiled book rule: a ctypes function pointer of BookRule's C signature (what numba's cfunc gives as its
// .ctypes), checked against that signature before its address is taken; the object is kept (and so the
// code behind it) for as long as a quoter holds the rule.
void load_book_rule(PyObject* v, QuoterSpec& s) {
  const pb::module_ ct = pb::module_::import("ctypes");
  const int is_fn = PyObject_IsInstance(v, ct.attr("_CFuncPtr").ptr());
  if (is_fn < 0) throw pb::error_already_set();
  if (is_fn == 0)
    throw ArgError::type(std::string("quoter: book_rule must be a ctypes function pointer (a numba cfunc's .ctypes), "
                                     "not ") + Py_TYPE(v)->tp_name);
  const pb::object f64p = ct.attr("POINTER")(ct.attr("c_double"));
  const pb::object i64 = ct.attr("c_int64");
  const pb::tuple want = pb::make_tuple(f64p, i64, f64p, i64, ct.attr("c_double"), f64p);
  const pb::object args = pb::reinterpret_borrow<pb::object>(v).attr("argtypes");
  const pb::object res = pb::reinterpret_borrow<pb::object>(v).attr("restype");
  if (!args.equal(want) || !res.is(i64))
    throw ArgError::type("quoter: book_rule must have the C signature int64 (double* bids, int64 nb, double* asks, "
                         "int64 na, double inventory, double* out), got arguments " + std::string(pb::repr(args)) +
                         " returning " + std::string(pb::repr(res)));
  const pb::object address = ct.attr("cast")(pb::reinterpret_borrow<pb::object>(v), ct.attr("c_void_p")).attr("value");
  if (address.is_none()) throw ArgError::value("quoter: book_rule is a null function pointer");
  void* p = PyLong_AsVoidPtr(address.ptr());
  if (p == nullptr && PyErr_Occurred()) throw pb::error_already_set();
  s.book_rule = reinterpret_cast<BookRule>(p);
  s.rule_owner = std::shared_ptr<const void>(Py_NewRef(v), [](const void* o) {
    // A quoter may go after the interpreter (an engine freed at exit): its objects went with it.
    if (!Py_IsInitialized() || Py_IsFinalizing()) return;
    const PyGILState_STATE g = PyGILState_Ensure();
    Py_DECREF(static_cast<PyObject*>(const_cast<void*>(o)));
    PyGILState_Release(g);
  });
}

// The quoter's settings from the dict zorvane.Quoter makes (see _set_quoter); a compiled rule
// (mode "compiled", book_rule) only where `compiled` (the engine's own quoter: the others price a touch).
QuoterSpec load_spec(const pb::handle& h, bool compiled = false) {
  if (!PyDict_Check(h.ptr())) throw ArgError::type(std::string("quoter spec must be a dict, not ") + Py_TYPE(h.ptr())->tp_name);
  const pb::dict d = pb::reinterpret_borrow<pb::dict>(h);
  for (const auto& kv : d) {
    const std::string key = pb::isinstance<pb::str>(kv.first) ? pb::cast<std::string>(kv.first) : std::string();
    bool known = false;
    for (const char* k : kSpecKeys) known = known || key == k;
    if (!known) throw ArgError::value("quoter: unknown setting " + std::string(pb::repr(kv.first)));
  }
  QuoterSpec s;
  s.market = spec_text(d, "market");
  const std::string mode = spec_text(d, "mode").value_or("touch");
  if (mode == "touch") {
    s.mode = QuoterSpec::Mode::Touch;
  } else if (mode == "as") {
    s.mode = QuoterSpec::Mode::AvellanedaStoikov;
  } else if (mode == "glft") {
    s.mode = QuoterSpec::Mode::Glft;
  } else if (mode == "compiled" && compiled) {
    s.mode = QuoterSpec::Mode::Compiled;
  } else {
    throw ArgError::value("quoter: mode must be \"touch\", \"as\" or \"glft\", got \"" + mode + "\"");
  }
  PyObject* rule = PyDict_GetItemString(d.ptr(), "book_rule");
  if (rule != nullptr && rule != Py_None) {
    if (s.mode != QuoterSpec::Mode::Compiled)
      throw ArgError::value("quoter: book_rule is for mode \"compiled\", not \"" + mode + "\"");
    load_book_rule(rule, s);
  }
  s.size = spec_number(d, "size", s.size);
  s.half_spread = spec_number(d, "half_spread", s.half_spread);
  s.skew = spec_number(d, "skew", s.skew);
  s.max_inventory = spec_number(d, "max_inventory", s.max_inventory);
  PyObject* rq = PyDict_GetItemString(d.ptr(), "requote");
  if (rq == nullptr || rq == Py_None) {
    s.rule = QuoterSpec::Rule::Touch;
  } else if (PyUnicode_Check(rq)) {
    const std::string r = kit::load_str(rq, "requote");
    if (r == "touch") {
      s.rule = QuoterSpec::Rule::Touch;
    } else if (r == "fill") {
      s.rule = QuoterSpec::Rule::Fill;
    } else {
      throw ArgError::value("quoter: requote must be \"touch\", \"fill\" or seconds, got \"" + r + "\"");
    }
  } else {
    s.rule = QuoterSpec::Rule::Every;
    s.every = spec_number(d, "requote", 0.0);
  }
  s.gamma = spec_number(d, "gamma", s.gamma);
  s.kappa = spec_number(d, "kappa", s.kappa);
  s.sigma = spec_number(d, "sigma", s.sigma);
  s.horizon = spec_number(d, "horizon", s.horizon);
  s.intensity = spec_number(d, "A", s.intensity);
  s.tick = spec_number(d, "tick", s.tick);
  s.check();
  return s;
}

pb::object price_or_none(double p) { return std::isnan(p) ? pb::object(pb::none()) : pb::object(pb::float_(p)); }

constexpr const char* kFeedCapsule = "zorvane.book_feed";
constexpr const char* kRuleCapsule = "zorvane.quote_rule";

collect::BookFeed& feed_of(const pb::object& o) {
  if (!PyCapsule_IsValid(o.ptr(), kFeedCapsule)) throw pb::type_error("feed must come from _book_feed_new()");
  return *static_cast<collect::BookFeed*>(PyCapsule_GetPointer(o.ptr(), kFeedCapsule));
}

// The market's book after the event at time t as on_book gets it: a new
// book object at every event, never written once handed out (a strategy may
// keep it), its levels copied once, from the simulator's book where it lies
// (the events carry only what changed): a new reference. Null when `slot` (what
// the strategy watches of the market) says nothing it reads changed, or on
// another venue.
PyObject* book_after(const BookSim* sim, const std::string& name, double t, PyObject* market,
                     BookWatch::Slot* slot) {
  if (sim == nullptr) return nullptr;
  PyObject* view = nullptr;  // made only for a book to tell: most events of a watched market are not
  sim->read_book(name, [&](const Level* b, std::size_t nb, const Level* a, std::size_t na) {
    if (slot != nullptr && !BookWatch::tell(*slot, b, nb, a, na)) return;
    view = book_view_new(t, market, b, nb, a, na);  // null: raised below, out of the lock
  });
  if (view == nullptr && PyErr_Occurred()) throw pb::error_already_set();
  return view;
}

// A ReplayTail calling `f(event, bids, nb, asks, na)`.
template <class F>
class TailOf final : public ReplayTail {
 public:
  explicit TailOf(F f) : f_(std::move(f)) {}
  void read(std::size_t event, const Level* bids, std::size_t nb, const Level* asks, std::size_t na) noexcept override {
    f_(event, bids, nb, asks, na);
  }

 private:
  F f_;
};

// The loop's book of the event being told (null: none), its reference owned: a plain pointer where a
// pybind11 object paid for a temporary at every event.
class HeldBook {
 public:
  HeldBook() = default;
  HeldBook(const HeldBook&) = delete;
  HeldBook& operator=(const HeldBook&) = delete;
  ~HeldBook() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  // Takes `p` (a new reference or null), letting the one held go.
  void reset(PyObject* p) {
    PyObject* old = p_;
    p_ = p;
    Py_XDECREF(old);
  }

 private:
  PyObject* p_ = nullptr;
};

// A tuple of the floats in `v`, made item by item (an equity or cash row at every event with fills).
template <std::size_t N>
pb::object float_tuple(const std::array<double, N>& v) {
  pb::object t = kit::fresh(PyTuple_New(static_cast<Py_ssize_t>(N)));
  for (std::size_t k = 0; k < N; ++k)
    PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(k), kit::fresh(PyFloat_FromDouble(v[k])).release().ptr());
  return t;
}

// The runner's attribute `name`, checked to be of `type` (a list or a dict the loop adds to).
pb::object runner_attr(PyObject* runner, const char* name, PyTypeObject* type) {
  pb::object v = kit::fresh(PyObject_GetAttrString(runner, name));
  if (Py_TYPE(v.ptr()) != type)
    throw pb::type_error(std::string("account: the runner's ") + name + " must be a " + type->tp_name + ", not " +
                         Py_TYPE(v.ptr())->tp_name);
  return v;
}

// The engine's shared borrow over one stretch of a replay loop's own work (given back before any
// Python runs, so that a callback, or a thread it waits on, may take the engine in any way), with
// this thread's holdings looked up once per call instead of at each take and release: the loop
// runs on one thread from start to end. A conflict waits or raises as any method's borrow.
class LoopBorrow {
 public:
  explicit LoopBorrow(Engine& e) : flag_(e.borrow_flag()), mine_(BorrowFlag::thread_holdings()) {}
  class Held {
   public:
    explicit Held(LoopBorrow& b) : b_(b) {
      if (b_.flag_.try_acquire_shared(b_.mine_) != BorrowFlag::Outcome::Granted)
        kit::detail::acquire_borrow(b_.flag_, false);  // waits, or raises the closing text
    }
    ~Held() { b_.flag_.release_shared(b_.mine_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    LoopBorrow& b_;
  };

 private:
  BorrowFlag& flag_;
  BorrowFlag::Holdings& mine_;
};

// The runner's realized P&L by market (its `realized` dict) and its last total (`last_realized`), as
// the loop's events with fills move them: summed here in the same order and written to the runner
// once, when the call ends however it ends, instead of a dict update per fill and an attribute
// write per event with fills. Only the runner reads them, and only between calls.
class RunnerTotals {
 public:
  RunnerTotals() = default;
  RunnerTotals(const RunnerTotals&) = delete;
  RunnerTotals& operator=(const RunnerTotals&) = delete;
  // Written on the way out of a failing call too (the exception on its way kept as it is); a
  // failure to write is then the unraisable hook's, the call's own exception going on.
  ~RunnerTotals() {
    if (!due_) return;
    PyObject* exc = PyErr_GetRaisedException();
    if (!write()) PyErr_WriteUnraisable(runner_);
    PyErr_SetRaisedException(exc);
  }

  void bind(PyObject* runner, PyObject* realized_by) {
    runner_ = runner;
    realized_by_ = realized_by;
  }
  // The market's share of a fill added to what the runner's dict holds for it (`key`: the market's
  // id as a str, or null to make one from `name` when the market is new to this call).
  void add(const std::string& name, PyObject* key, double share) {
    due_ = true;
    auto [it, fresh_name] = slot_of_.try_emplace(name, sums_.size());
    if (fresh_name) {
      pb::object k = key != nullptr ? pb::reinterpret_borrow<pb::object>(key) : pb::object(pb::str(name));
      PyObject* had = PyDict_GetItemWithError(realized_by_, k.ptr());  // borrowed
      if (had == nullptr && PyErr_Occurred()) {
        slot_of_.erase(it);
        throw pb::error_already_set();
      }
      const double before = had != nullptr ? PyFloat_AsDouble(had) : 0.0;
      if (before == -1.0 && PyErr_Occurred()) {
        slot_of_.erase(it);
        throw pb::error_already_set();
      }
      sums_.push_back({std::move(k), before});
    }
    sums_[it->second].v += share;
  }
  void set_last(double v) {
    due_ = true;
    last_ = v;
  }
  // Puts them in the runner; false with the error set when that fails.
  bool write() {
    if (!due_) return true;
    due_ = false;
    for (const Sum& s : sums_) {
      PyObject* v = PyFloat_FromDouble(s.v);
      if (v == nullptr) return false;
      const int rc = PyDict_SetItem(realized_by_, s.key.ptr(), v);
      Py_DECREF(v);
      if (rc < 0) return false;
    }
    sums_.clear();
    slot_of_.clear();
    if (!std::isnan(last_)) {
      static PyObject* const k_last = PyUnicode_InternFromString("last_realized");
      PyObject* v = PyFloat_FromDouble(last_);
      if (v == nullptr) return false;
      const int rc = PyObject_SetAttr(runner_, k_last, v);
      Py_DECREF(v);
      if (rc < 0) return false;
      last_ = std::numeric_limits<double>::quiet_NaN();
    }
    return true;
  }

 private:
  struct Sum {
    pb::object key;
    double v;
  };
  PyObject* runner_ = nullptr;
  PyObject* realized_by_ = nullptr;
  std::vector<Sum> sums_;                                 // first touched first, as the dict's new keys
  std::unordered_map<std::string, std::size_t> slot_of_;  // a market's place in sums_
  double last_ = std::numeric_limits<double>::quiet_NaN();
  bool due_ = false;
};

// A run's clock not yet put in its strategy's run state: the time of the last event due there, written
// as state['_now'] when Strategy.now is read (strategy_now) or the loop returns, so that the
// events whose callbacks never read the clock pay no dict write. Touched with the GIL held only.
struct PendingClock {
  PyObject* dict;
  double t = 0.0;
  bool due = false;
};
std::vector<PendingClock*> g_pending_clocks;  // the runs in progress, innermost last

PyObject* key_now_str() {
  static PyObject* const k = PyUnicode_InternFromString("_now");
  return k;
}

// state['_now'] = the clock's time, when one is due; false with the error set when that fails.
bool flush_clock(PendingClock& c) {
  if (!c.due) return true;
  c.due = false;
  PyObject* now = PyFloat_FromDouble(c.t);
  if (now == nullptr) return false;
  const int rc = PyDict_SetItem(c.dict, key_now_str(), now);
  Py_DECREF(now);
  return rc == 0;
}

// What the step loop reads and writes in a strategy's run state at every event:
// the clock (_now) it sets, the stop (_stop_requested) and timers
// (_timers_gen) it looks at after each callback. A dict watcher counts the
// changes to the stop and timers keys (in any watched dict; clears, copies
// into it and its end count too), so their lookups are made again only after
// one. The clock gets a new float at every event whose time is read (through
// Strategy.now, or in the dict once the loop returned): one a callback kept
// keeps its time.
class StrategyState {
 public:
  explicit StrategyState(PyObject* dict) : d_(dict) {
    static const int watcher = add_watcher();
    if (watcher >= 0 && PyDict_Watch(watcher, d_) == 0) {
      watched_ = true;
    } else {
      PyErr_Clear();  // unwatched: every read is a lookup
    }
    clock_.dict = d_;
#if !defined(Py_GIL_DISABLED)
    g_pending_clocks.push_back(&clock_);
#endif
  }
  StrategyState(const StrategyState&) = delete;
  StrategyState& operator=(const StrategyState&) = delete;

  // The clock's last time put in the dict (an exception on its way kept as it is), then the run
  // taken off the pending ones.
  ~StrategyState() {
#if !defined(Py_GIL_DISABLED)
    PyObject* exc = PyErr_GetRaisedException();
    if (!flush_clock(clock_)) PyErr_Clear();
    PyErr_SetRaisedException(exc);
    std::erase(g_pending_clocks, &clock_);
#endif
  }

  // state['_now'] = t, once read (see PendingClock).
  void set_now(double t) {
    clock_.t = t;
    clock_.due = true;
#if defined(Py_GIL_DISABLED)
    if (!flush_clock(clock_)) throw pb::error_already_set();
#endif
  }

  // Whether a callback asked to stop, changed its timers (the timers' generation is no longer
  // `gen_held`) or what it watches (the watch's generation is no longer `watch_held`).
  bool moved(PyObject* gen_held, PyObject* watch_held) {
    if (watched_ && read_ && flags_seen_ == changes_) return false;
    PyObject* stop = PyDict_GetItemWithError(d_, key_stop());
    if (stop == nullptr && PyErr_Occurred()) throw pb::error_already_set();
    if (stop != nullptr && PyObject_IsTrue(stop) == 1) return true;
    PyObject* gen = PyDict_GetItemWithError(d_, key_gen());
    if (gen == nullptr && PyErr_Occurred()) throw pb::error_already_set();
    if ((gen != nullptr ? gen : Py_None) != gen_held) return true;
    PyObject* watch = PyDict_GetItemWithError(d_, key_watch());
    if (watch == nullptr && PyErr_Occurred()) throw pb::error_already_set();
    if ((watch != nullptr ? watch : Py_None) != watch_held) return true;
    read_ = true;
    flags_seen_ = changes_;
    return false;
  }

  static PyObject* key_now() { return key_now_str(); }
  static PyObject* key_stop() {
    static PyObject* const k = PyUnicode_InternFromString("_stop_requested");
    return k;
  }
  static PyObject* key_gen() {
    static PyObject* const k = PyUnicode_InternFromString("_timers_gen");
    return k;
  }
  static PyObject* key_watch() {
    static PyObject* const k = PyUnicode_InternFromString("_watch_gen");
    return k;
  }

 private:
  static inline std::uint64_t changes_ = 0;

  // The clock's own key, set at every event, is not one: its sets leave the
  // stop and timers as they were read.
  static bool is_ours(PyObject* key) {
    if (key == key_now()) return false;
    PyObject* const keys[3] = {key_stop(), key_gen(), key_watch()};
    for (PyObject* k : keys)
      if (key == k) return true;
    if (!PyUnicode_CheckExact(key)) return true;  // a str subclass may equal one: counted
    for (PyObject* k : keys)
      if (PyUnicode_GET_LENGTH(key) == PyUnicode_GET_LENGTH(k) && PyUnicode_Compare(key, k) == 0) return true;
    return false;
  }

  static int count(PyDict_WatchEvent event, PyObject*, PyObject* key, PyObject*) {
    const bool keyed = event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED || event == PyDict_EVENT_DELETED;
    if (!keyed || is_ours(key)) ++changes_;
    return 0;
  }

  // The watcher, added once (dicts stay watched: a nested run may watch the same one); -1 when
  // the interpreter has none left.
  static int add_watcher() {
    key_now();
    key_stop();
    key_gen();
    key_watch();
    const int id = PyDict_AddWatcher(&count);
    if (id < 0) PyErr_Clear();
    return id;
  }

  PyObject* d_;
  bool watched_ = false;
  bool read_ = false;          // the stop and timers have been read
  std::uint64_t flags_seen_ = 0;
  PendingClock clock_{};
};

// Strategy.now: the run's clock, from the strategy's run state (the dict zorvane.strategy keeps under
// one attribute of the strategy, apart from its own attributes), the time of its last event put
// there first when a run in progress holds one not yet written; outside a run, or with none in
// the run state, the strategy's (or its class's) _now. The state is read as object.__getattribute__
// reads it, and the strategy's own __dict__ never: reading that takes the strategy's attributes off
// the interpreter's fast path.
// The attribute a strategy keeps its run state under; zorvane.strategy reads it from the module
// (_RUN_STATE_ATTR), so the two never differ.
constexpr const char* kRunStateAttr = "_zorvane_run";

PyObject* strategy_now(PyObject*, PyObject* self) {
  static PyObject* const k_state = PyUnicode_InternFromString(kRunStateAttr);
  PyObject* d = PyObject_GenericGetAttr(self, k_state);
  if (d == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();  // no run state: never run
    return PyObject_GetAttr(self, key_now_str());
  }
  if (PyDict_Check(d)) {
    for (auto it = g_pending_clocks.rbegin(); it != g_pending_clocks.rend(); ++it) {
      if ((*it)->dict != d) continue;
      if (!flush_clock(**it)) {
        Py_DECREF(d);
        return nullptr;
      }
      break;
    }
    PyObject* now = PyDict_GetItemWithError(d, key_now_str());  // borrowed
    if (now != nullptr || PyErr_Occurred()) {
      Py_XINCREF(now);
      Py_DECREF(d);
      return now;
    }
  }
  Py_DECREF(d);
  return PyObject_GetAttr(self, key_now_str());
}

// A watching strategy's events looked over ahead of their replay: the first one it may be told of
// is a book event of a market whose watched levels it may change (or that is owed a book, has not
// been told one, or is watched whole) or one with prints it watches. The events before that one
// change nothing it reads, so they replay in one run, as a native quoter's do, instead of one at a
// time. A level change at or better than the deepest level watched of its side may change the
// levels watched (price or size); one beyond it cannot, while the side has that many levels and the
// simulator's book follows the stream's changes (read at the scan's start: the events passed over
// leave what it read as it was).
class WatchScan {
 public:
  WatchScan(BookWatch& watch, const BookSim* sim, bool books, bool prints)
      : watch_(watch), sim_(sim), books_(books && sim != nullptr), prints_(prints) {}

  // The first event of [from, to) to stop at, or to - 1 when none is.
  std::size_t first(const collect::BookFeed& f, std::size_t from, std::size_t to, PyObject* names) {
    ++scan_;
    const collect::BookEvents& b = f.batch();
    const zv::BookEvents& v = f.view();
    const bool changes = v.by_changes();
    const Py_ssize_t n = PyList_GET_SIZE(names);
    const std::int32_t* markets = b.markets.data();
    const std::uint8_t* has_book = b.has_book.data();
    std::int32_t last = -1;
    // last's bounds, in locals: read at every change, which the compiler cannot tell apart from them
    bool prints = false;
    bool books = false;
    bool every = false;
    double bid = 0.0;
    double ask = 0.0;
    for (std::size_t k = from; k < to; ++k) {
      const std::int32_t code = markets[k];
      if (code != last) {
        if (code < 0 || code >= n) return k;  // the step refuses it
        const Bounds& m = bounds(f, code, names, changes);
        prints = prints_ && m.prints;
        books = m.books;
        every = m.every;
        bid = m.bid;
        ask = m.ask;
        last = code;
      }
      if (prints && !f.prints_of(k).empty()) return k;
      if (!books || has_book[k] == 0) continue;
      if (every || v.reset_of(k)) return k;
      for (const LevelChange& c : v.changes_of(k))
        if (c.side == 0 ? !(c.price < bid) : !(c.price > ask)) return k;
    }
    return to - 1;
  }

 private:
  struct Bounds {
    std::size_t scan = 0;  // the scan that read them
    bool prints = false;   // its prints are told
    bool books = false;    // its books may be told
    bool every = false;    // its next book event is a stop
    double bid = 0.0;      // a bid change at or above it may change the levels watched
    double ask = 0.0;      // an ask change at or below it
  };

  const Bounds& bounds(const collect::BookFeed& f, std::int32_t code, PyObject* names, bool changes) {
    const auto k = static_cast<std::size_t>(code);
    if (k >= by_code_.size()) by_code_.resize(k + 1);
    Bounds& m = by_code_[k];
    if (m.scan == scan_) return m;
    m = Bounds{};
    m.scan = scan_;
    const BookWatch::Slot& s = watch_.of_code(code, names);
    m.prints = s.prints;
    m.books = books_ && s.depth != 0;
    if (!m.books) return m;
    m.every = s.depth < 0 || s.owed || !s.told || !changes;
    if (m.every) return m;
    const std::string& name = f.name_of(code);
    if (!sim_->touch(name).follows_changes) {
      m.every = true;
      return m;
    }
    const auto d = static_cast<std::size_t>(s.depth);
    constexpr double inf = std::numeric_limits<double>::infinity();
    sim_->read_book(name, [&](const Level* bids, std::size_t nb, const Level* asks, std::size_t na) {
      m.bid = nb >= d ? bids[d - 1].first : -inf;
      m.ask = na >= d ? asks[d - 1].first : inf;
    });
    return m;
  }

  BookWatch& watch_;
  const BookSim* sim_;
  bool books_;
  bool prints_;
  std::size_t scan_ = 0;
  std::vector<Bounds> by_code_;
};

// Calls fn(a, b) without building an argument tuple; null when it raised.
PyObject* call2(PyObject* fn, PyObject* a, PyObject* b) {
  PyObject* args[3] = {nullptr, a, b};
  return PyObject_Vectorcall(fn, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

constexpr const char* kTwinCapsule = "zorvane.quote_twin";

// zorvane.PyQuoter's native half: for each book the native quoter's own
// decide() (one price and re-quote rule for both classes, no Python per book
// that changes nothing), with the inventory the twin's on_fill keeps.
struct Twin {
  explicit Twin(QuoterSpec s) : quoter(std::move(s)) {}
  Twin(const Twin&) = delete;
  Twin& operator=(const Twin&) = delete;
  ~Twin() {
    Py_XDECREF(last);
    Py_XDECREF(requote);
    Py_XDECREF(engine);
    Py_XDECREF(min_size);
    Py_XDECREF(min_engine);
  }

  // The market `id` (a str) made the one the next calls are about.
  void select(PyObject* id) {
    if (id == last) return;
    if (last != nullptr && PyUnicode_Compare(id, last) == 0) {  // the same name in another str (live feeds)
      Py_INCREF(id);
      Py_SETREF(last, id);
      return;
    }
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(id, &n);
    if (text == nullptr) throw pb::error_already_set();
    std::string name(text, static_cast<std::size_t>(n));
    double* h = &held[name];  // node-based: the address stays good
    // Nothing above changed the selection, so a failure there leaves it whole.
    last_name.swap(name);
    last_held = h;
    last_quoted = quoter.quotes(last_name);
    Py_INCREF(id);
    Py_XSETREF(last, id);
  }

  // The market named `name` made the one the next calls are about (no str of it at hand).
  void select(const std::string& name) {
    if (name == last_name && last_held != nullptr) return;
    std::string copy = name;
    double* h = &held[copy];
    last_name.swap(copy);
    last_held = h;
    last_quoted = quoter.quotes(last_name);
    Py_CLEAR(last);
  }

  Quoter quoter;
  std::unordered_map<std::string, double> held;
  // The market last selected, referenced so that no other str can take its address: a replay
  // hands a market's id as the same str at every event, and its name need not be read again.
  PyObject* last = nullptr;
  std::string last_name;
  double* last_held = nullptr;
  bool last_quoted = false;
  // quote()'s re-quote call (the engine's _requote, or what stands in for it), and the engine
  // itself when that is a kit Engine's own _requote: then an in-memory engine is called natively.
  PyObject* requote = nullptr;
  PyObject* engine = nullptr;
  // What gives the venue's minimum order size of a market (called with its id) when the strategy's
  // own _min_size is known to answer with it; nullptr: the strategy's _min_size is asked.
  PyObject* min_size = nullptr;
  // The kit Engine whose own _quote_min_size `min_size` is: then asked natively.
  PyObject* min_engine = nullptr;
};

// The book's best bid and ask into b and a; false when a side has no level. A book that is neither
// one a replay hands out nor an OrderbookSnapshot is read as a Python strategy reads one: best_bid()
// and best_ask(), None or a level.
bool touch_of(PyObject* book, double& b, double& a) {
  std::span<const Level> bids, asks;
  if (book_levels(book, bids, asks)) {
    if (bids.empty() || asks.empty()) return false;
    b = bids.front().first;
    a = asks.front().first;
    return true;
  }
  const pb::object bid = kit::fresh(PyObject_CallMethod(book, "best_bid", nullptr));
  const pb::object ask = kit::fresh(PyObject_CallMethod(book, "best_ask", nullptr));
  if (bid.is_none() || ask.is_none()) return false;
  const auto price = [](const pb::object& level) {
    pb::object p = kit::fresh(PySequence_GetItem(level.ptr(), 0));
    const double v = PyFloat_AsDouble(p.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
    return v;
  };
  b = price(bid);
  a = price(ask);
  return true;
}

// The re-quote rows for Engine._requote: the bid then the ask, a side without a quote left out.
PyObject* quote_rows(const QuoteTargets& q) {
  static PyObject* const k_buy = PyUnicode_InternFromString("buy");
  static PyObject* const k_sell = PyUnicode_InternFromString("sell");
  pb::list rows(0);
  const auto add = [&](PyObject* side, double price, double size) {
    pb::object row = kit::fresh(Py_BuildValue("(Odd)", side, price, size));
    if (PyList_Append(rows.ptr(), row.ptr()) < 0) throw pb::error_already_set();
  };
  if (!std::isnan(q.bid)) add(k_buy, q.bid, q.bid_size);
  if (!std::isnan(q.ask)) add(k_sell, q.ask, q.ask_size);
  return rows.release().ptr();
}

Twin& twin_of(PyObject* capsule) {
  return *static_cast<Twin*>(PyCapsule_GetPointer(capsule, kTwinCapsule));
}

// Decides at a book as the native quoter does (args: market_id, book, strategy, already counted):
// true with the quotes in `want` when the market is to be re-quoted. `strategy.now` is read only
// by the timed rule, the one that needs the clock.
bool twin_decide(Twin& tw, PyObject* const* args, QuoteTargets& want) {
  if (!PyUnicode_Check(args[0]))
    throw ArgError::type(std::string("market_id must be a str, not ") + Py_TYPE(args[0])->tp_name);
  tw.select(args[0]);
  if (!tw.last_quoted) return false;
  double b = 0.0;
  double a = 0.0;
  if (!touch_of(args[1], b, a) || !(std::isfinite(b) && std::isfinite(a) && b < a)) return false;
  double t = std::numeric_limits<double>::quiet_NaN();  // kept by the other rules, never read
  if (tw.quoter.spec().rule == QuoterSpec::Rule::Every) {
    static PyObject* const k_now = PyUnicode_InternFromString("now");
    pb::object now = kit::fresh(PyObject_GetAttr(args[2], k_now));
    t = PyFloat_AsDouble(now.ptr());
    if (t == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
  }
  // The venue's minimum for the market, as the strategy reads its terms (asked only when the quotes
  // are worked out again).
  struct Ask {
    PyObject* strategy;
    PyObject* market;
    PyObject* direct;
    PyObject* engine;
    const std::string* name;
  } ask{args[2], args[0], tw.min_size, tw.min_engine, &tw.last_name};
  const MinSizeOf min_size{[](const void* c) {
                             static PyObject* const k_min = PyUnicode_InternFromString("_min_size");
                             const auto& q = *static_cast<const Ask*>(c);
                             if (q.engine != nullptr) {  // as its _quote_min_size answers, with no call
                               Engine& e = kit::instance_value<Engine>(q.engine);
                               kit::detail::BorrowGuard guard(kit::detail::borrow_flag_of(e), kit::Borrow::Shared);
                               return quote_min_size(e, *e.resolve_exchange(std::nullopt).second, *q.name);
                             }
                             PyObject* call[2] = {q.strategy, q.market};
                             pb::object v = kit::fresh(
                                 q.direct != nullptr
                                     ? PyObject_Vectorcall(q.direct, call + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr)
                                     : PyObject_VectorcallMethod(k_min, call, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
                             const double m = PyFloat_AsDouble(v.ptr());
                             if (m == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
                             return m;
                           },
                           &ask};
  return tw.quoter.decide(tw.last_name, t, b, a, *tw.last_held, want, min_size);
}

// step(market_id, book, strategy): the rows to re-quote the market with after this book, or None.
PyObject* twin_step(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "step takes (market_id, book, strategy)");
    return nullptr;
  }
  try {
    QuoteTargets want;
    if (!twin_decide(twin_of(capsule), args, want)) Py_RETURN_NONE;
    return quote_rows(want);
  } catch (...) {
    kit::set_python_error_from_current_exception();
    return nullptr;
  }
}

// quote(market_id, book, strategy): step, and the market re-quoted when it says so, as
// requote(market_id, rows, None, True) would (its ids are not read). An in-memory kit Engine is
// called with the quotes as they stand: no rows made, nor ids.
PyObject* twin_quote(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "quote takes (market_id, book, strategy)");
    return nullptr;
  }
  try {
    Twin& tw = twin_of(capsule);
    QuoteTargets want;
    if (!twin_decide(tw, args, want)) Py_RETURN_NONE;
    if (tw.engine != nullptr) {
      std::vector<Engine::RequoteOrder> rows;
      rows.reserve(2);
      const auto add = [&](OrderSide side, double price, double size) {
        Engine::RequoteOrder r;
        r.order_side = side;
        r.price = price;
        r.size = size;
        rows.push_back(r);
      };
      if (!std::isnan(want.bid)) add(OrderSide::Buy, want.bid, want.bid_size);
      if (!std::isnan(want.ask)) add(OrderSide::Sell, want.ask, want.ask_size);
      // Rows the general entry would refuse keep its errors: they go through it.
      bool plain = true;
      for (const auto& r : rows)
        plain = plain && std::isfinite(r.price) && r.price > 0.0 && std::isfinite(r.size) && r.size > 0.0;
      Engine& e = kit::instance_value<Engine>(tw.engine);
      std::optional<Engine::QuotesOutcome> out;
      {
        kit::detail::BorrowGuard guard(kit::detail::borrow_flag_of(e), kit::Borrow::Shared);
        if (plain && engine_in_memory(e)) out = e.requote(tw.last_name, rows, std::nullopt, true);
      }
      if (out) {
        raise_quotes_failure(*out);
        Py_RETURN_NONE;
      }
    }
    pb::object rows = kit::fresh(quote_rows(want));
    PyObject* call[5] = {nullptr, args[0], rows.ptr(), Py_None, Py_True};
    pb::object ids = kit::fresh(PyObject_Vectorcall(tw.requote, call + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    Py_RETURN_NONE;
  } catch (...) {
    kit::set_python_error_from_current_exception();
    return nullptr;
  }
}

// fill(fill): a Fill of the strategy's. A YES fill moves the market's inventory as the engine's
// position does (a buy adds, a dust total being none; a sell never goes short); one of the
// market's quotes filling (not a settlement) counts for the re-quote rules.
PyObject* twin_fill(PyObject* capsule, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "fill takes (fill)");
    return nullptr;
  }
  try {
    const Fill& f = kit::Arg<Fill>::load(args[0], "fill").get();
    if (f.side != Side::Yes) Py_RETURN_NONE;
    Twin& tw = twin_of(capsule);
    tw.select(f.market_id);
    double& q = *tw.last_held;
    q = size_after_fill(q, f.order_side == OrderSide::Buy, f.size);
    if (!f.fill_id.starts_with("settlement:")) tw.quoter.filled(tw.last_name);
    Py_RETURN_NONE;
  } catch (...) {
    kit::set_python_error_from_current_exception();
    return nullptr;
  }
}

// The str of the id in place `at` of a re-quote's answer. An order kept across re-quotes is named
// by the same str each time, mostly in the same place: the str last made for each of the first few
// places is kept (with the interpreter's lock held, which a build without it does not give: there
// each is made anew) and handed out again while the id there is the same text.
PyObject* id_str(std::string_view id, std::size_t at) {
#if !defined(Py_GIL_DISABLED)
  struct Kept {
    char text[16];
    std::size_t len = 0;
    PyObject* str = nullptr;  // held for the process
  };
  static Kept kept[8];
  if (at < std::size(kept) && id.size() <= sizeof kept[0].text) {
    Kept& k = kept[at];
    if (k.str != nullptr && k.len == id.size() && std::memcmp(k.text, id.data(), id.size()) == 0)
      return Py_NewRef(k.str);
    PyObject* s = kit::str_from_utf8(id).release().ptr();
    std::memcpy(k.text, id.data(), id.size());
    k.len = id.size();
    Py_XSETREF(k.str, Py_NewRef(s));
    return s;
  }
#else
  (void)at;
#endif
  return kit::str_from_utf8(id).release().ptr();
}

// The ids of `market` re-quoted with `rows` on the primary venue, as _requote returns them (a list,
// None for a refusal told as an event), or its failure raised as _requote raises it. The market's
// text is read where the str keeps it and the ids are built here, with nothing allocated between.
PyObject* requote_in_place(Engine& e, PyObject* market, std::span<const Engine::RequoteOrder> rows, bool keep) {
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(market, &len);
  if (text == nullptr) throw pb::error_already_set();
  Engine::QuoteIds ids;
  std::optional<SdkError> error;
  std::optional<ArgError> arg_error;
  e.requote_primary(std::string_view(text, static_cast<std::size_t>(len)), rows, keep, ids, error, arg_error);
  if (error || arg_error) {
    Engine::QuotesOutcome out;
    out.order_ids.assign(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
    out.error = std::move(error);
    out.arg_error = std::move(arg_error);
    return quote_ids(std::move(out)).release().ptr();  // raises
  }
  pb::object list = kit::fresh(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  for (std::size_t i = 0; i < ids.size(); ++i)
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), ids[i].empty() ? Py_NewRef(Py_None) : id_str(ids[i], i));
  return list.release().ptr();
}

// Engine._requote as strategies call it at every book: positional, an exact
// str market, a list of ("buy" | "sell", float, float) rows, no venue named,
// an in-memory engine. That shape is read here without the general entry's
// argument binding; any other call (and any row this does not take as it
// stands, so its error stays the general one's) goes to the general entry.
PyCFunctionFastWithKeywords g_requote_general = nullptr;

PyObject* requote_fast(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static PyObject* const k_buy = PyUnicode_InternFromString("buy");
  static PyObject* const k_sell = PyUnicode_InternFromString("sell");
  const auto general = [&] { return g_requote_general(self, args, nargs, kwnames); };
  if (kwnames != nullptr || nargs != 4 || !PyUnicode_CheckExact(args[0]) || !PyList_CheckExact(args[1]) ||
      args[2] != Py_None || !PyBool_Check(args[3]))
    return general();
  PyObject* list = args[1];
  const Py_ssize_t n = PyList_GET_SIZE(list);
  if (n > 8) return general();
  Engine::RequoteOrder rows[8];
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* row = PyList_GET_ITEM(list, k);
    if (!PyTuple_CheckExact(row) || PyTuple_GET_SIZE(row) != 3) return general();
    PyObject* side = PyTuple_GET_ITEM(row, 0);
    PyObject* price = PyTuple_GET_ITEM(row, 1);
    PyObject* size = PyTuple_GET_ITEM(row, 2);
    if ((side != k_buy && side != k_sell) || !PyFloat_CheckExact(price) || !PyFloat_CheckExact(size))
      return general();
    Engine::RequoteOrder& r = rows[static_cast<std::size_t>(k)];
    r.order_side = side == k_buy ? OrderSide::Buy : OrderSide::Sell;
    r.price = PyFloat_AS_DOUBLE(price);
    r.size = PyFloat_AS_DOUBLE(size);
    if (!(std::isfinite(r.price) && r.price > 0.0 && std::isfinite(r.size) && r.size > 0.0)) return general();
  }
  try {
    Engine& e = kit::instance_value<Engine>(self);
    kit::detail::BorrowGuard guard(kit::detail::borrow_flag_of(e), kit::Borrow::Shared);
    if (!engine_in_memory(e)) return general();
    return requote_in_place(e, args[0], std::span<const Engine::RequoteOrder>(rows, static_cast<std::size_t>(n)),
                            args[3] == Py_True);
  } catch (...) {
    kit::set_python_error_from_current_exception();
    return nullptr;
  }
}

// _requote_sides(engine, market_id, bids, asks, exchange, keep): Strategy.requote's own road. When
// `engine` is a kit Engine whose _requote is its own (not a subclass's), in memory, and the call is
// in the shape strategies make at every book (an exact str market, lists or tuples of (price, size)
// tuples of floats, each finite and above 0, no venue named, keep a bool), the market is re-quoted
// here, bids then asks, as _requote would with those rows: the ids, or its refusal raised. Else None,
// touching nothing: the caller makes the rows and calls _requote, whose errors and stand-ins stay.
PyTypeObject* g_engine_type = nullptr;

// The C entry of the kit Engine's own method `name` (null: none such).
PyCFunction engine_method_entry(PyObject* name) {
  PyObject* base = g_engine_type != nullptr ? _PyType_Lookup(g_engine_type, name) : nullptr;  // borrowed
  return base != nullptr && Py_IS_TYPE(base, &PyMethodDescr_Type)
             ? reinterpret_cast<PyMethodDescrObject*>(base)->d_method->ml_meth
             : nullptr;
}

// Whether `self` is a kit Engine whose class's method `name` is the Engine's own, the one whose C
// entry is `fn`: a subclass that defines its own (or a stand-in set on a class) keeps its call.
bool engine_own(PyObject* self, PyObject* name, PyCFunction fn) {
  if (fn == nullptr || g_engine_type == nullptr || !PyObject_TypeCheck(self, g_engine_type)) return false;
  PyObject* own = _PyType_Lookup(Py_TYPE(self), name);  // borrowed
  return own != nullptr && Py_IS_TYPE(own, &PyMethodDescr_Type) &&
         reinterpret_cast<PyMethodDescrObject*>(own)->d_method->ml_meth == fn;
}

// The engine of `bound` when it is a kit Engine's own method `name` (C entry `fn`) bound to it; else null.
PyObject* engine_of_own(PyObject* bound, PyObject* name, PyCFunction fn) {
  if (fn == nullptr || !PyCFunction_Check(bound) || PyCFunction_GET_FUNCTION(bound) != fn) return nullptr;
  PyObject* self = PyCFunction_GET_SELF(bound);
  return self != nullptr && engine_own(self, name, fn) ? self : nullptr;
}

// engine_own for calls made at every book: its answer for a class is kept under the class's
// version tag, which the interpreter never gives to another class, nor to the same class once its
// methods (or its bases') changed.
class OwnMethod {
 public:
  OwnMethod(const char* name, PyCFunction fn) : name_(PyUnicode_InternFromString(name)), fn_(fn) {}
  bool of(PyObject* self) {
#if !defined(Py_GIL_DISABLED)
    const unsigned int tag = Py_TYPE(self)->tp_version_tag;
    if (tag != 0 && tag == tag_) return true;
#endif
    if (name_ == nullptr || !engine_own(self, name_, fn_)) return false;
#if !defined(Py_GIL_DISABLED)
    tag_ = Py_TYPE(self)->tp_version_tag;  // assigned by the lookup (0: none, nothing kept)
#endif
    return true;
  }

 private:
  PyObject* name_;  // interned, held for the process
  PyCFunction fn_;
  unsigned int tag_ = 0;
};

// Reads `seq`'s rows into `room` (kMaxRows rows' room) after the `used` built there; false for a
// shape it does not take, or rows past kMaxRows. A row is built in the room only as it is read.
constexpr std::size_t kMaxRows = 8;
using RowRoom = std::array<std::byte, kMaxRows * sizeof(Engine::RequoteOrder)>;
static_assert(std::is_trivially_destructible_v<Engine::RequoteOrder>);
bool add_sides(PyObject* seq, OrderSide side, RowRoom& room, std::size_t& used) {
  if (!PyList_CheckExact(seq) && !PyTuple_CheckExact(seq)) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
  if (static_cast<std::size_t>(n) > kMaxRows - used) return false;
  PyObject** items = PySequence_Fast_ITEMS(seq);
  for (Py_ssize_t k = 0; k < n; ++k) {
    PyObject* row = items[k];
    if (!PyTuple_CheckExact(row) || PyTuple_GET_SIZE(row) != 2) return false;
    PyObject* price = PyTuple_GET_ITEM(row, 0);
    PyObject* size = PyTuple_GET_ITEM(row, 1);
    if (!PyFloat_CheckExact(price) || !PyFloat_CheckExact(size)) return false;
    Engine::RequoteOrder& r = *::new (room.data() + used * sizeof(Engine::RequoteOrder)) Engine::RequoteOrder{};
    r.order_side = side;
    r.price = PyFloat_AS_DOUBLE(price);
    r.size = PyFloat_AS_DOUBLE(size);
    if (!(std::isfinite(r.price) && r.price > 0.0 && std::isfinite(r.size) && r.size > 0.0)) return false;
    ++used;
  }
  return true;
}

PyObject* requote_sides(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 6) {
    PyErr_SetString(PyExc_TypeError, "_requote_sides takes (engine, market_id, bids, asks, exchange, keep)");
    return nullptr;
  }
  PyObject* engine = args[0];
  if (!PyUnicode_CheckExact(args[1]) || args[4] != Py_None || !PyBool_Check(args[5])) Py_RETURN_NONE;
  // The engine's own _requote: a subclass that defines its own keeps every call.
  static OwnMethod own_requote("_requote", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&requote_fast)));
  if (!own_requote.of(engine)) Py_RETURN_NONE;
  try {
    alignas(Engine::RequoteOrder) RowRoom room;
    std::size_t used = 0;
    if (!add_sides(args[2], OrderSide::Buy, room, used) || !add_sides(args[3], OrderSide::Sell, room, used))
      Py_RETURN_NONE;
    const Engine::RequoteOrder* all =
        used == 0 ? nullptr : std::launder(reinterpret_cast<const Engine::RequoteOrder*>(room.data()));
    Engine& e = kit::instance_value<Engine>(engine);
    kit::detail::BorrowGuard guard(kit::detail::borrow_flag_of(e), kit::Borrow::Shared);
    if (!engine_in_memory(e)) Py_RETURN_NONE;
    return requote_in_place(e, args[1], std::span<const Engine::RequoteOrder>(all, used), args[5] == Py_True);
  } catch (...) {
    kit::set_python_error_from_current_exception();
    return nullptr;
  }
}

// Strategy.requote as a method descriptor of the class: the call strategies make at every book
// (the market, bids and asks by position or name; keep and exchange by name) goes to
// _requote_sides with no Python frame. Any other shape of call, and any call _requote_sides
// declines (it then touches nothing), goes to the class's own Python requote, so its rows path,
// its errors and their messages stay its own.
PyObject* g_requote_py = nullptr;  // that Python requote: held for the process, as the class is

PyObject* strategy_requote(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  static PyObject* const names[5] = {PyUnicode_InternFromString("market_id"), PyUnicode_InternFromString("bids"),
                                     PyUnicode_InternFromString("asks"), PyUnicode_InternFromString("keep"),
                                     PyUnicode_InternFromString("exchange")};
  static PyObject* const k_engine = PyUnicode_InternFromString("engine");
  static PyObject* const no_rows = PyTuple_New(0);
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  const auto python = [&]() -> PyObject* {
    PyObject* small[8];
    std::vector<PyObject*> big;
    PyObject** all = small;
    if (n + nkw + 1 > 8) {
      big.resize(static_cast<std::size_t>(n + nkw + 1));
      all = big.data();
    }
    all[0] = self;
    for (Py_ssize_t i = 0; i < n + nkw; ++i) all[i + 1] = args[i];
    return PyObject_Vectorcall(g_requote_py, all, static_cast<std::size_t>(n + 1), kwnames);
  };
  if (g_requote_py == nullptr || no_rows == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "Strategy.requote is not set up");
    return nullptr;
  }
  if (n > 3) return python();
  PyObject* given[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};  // market_id, bids, asks, keep, exchange
  for (Py_ssize_t i = 0; i < n; ++i) given[i] = args[i];
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    int at = -1;
    for (int j = 0; j < 5; ++j)
      if (key == names[j]) at = j;
    // A name not one of these (as the interned str the compiler makes), or given twice: Python's say.
    if (at < 0 || given[at] != nullptr) return python();
    given[at] = args[n + k];
  }
  if (given[0] == nullptr) return python();
  PyObject* engine = PyObject_GetAttr(self, k_engine);
  if (engine == nullptr) {
    PyErr_Clear();
    return python();  // raised there as the Python method raises it
  }
  PyObject* call[6] = {engine, given[0], given[1] != nullptr ? given[1] : no_rows,
                       given[2] != nullptr ? given[2] : no_rows, given[4] != nullptr ? given[4] : Py_None,
                       given[3] != nullptr ? given[3] : Py_False};
  PyObject* ids = requote_sides(nullptr, call, 6);
  Py_DECREF(engine);
  if (ids != Py_None) return ids;  // the ids, or the refusal raised
  Py_DECREF(ids);
  return python();
}

}  // namespace

void bind_engine_quote(kit::ClassBuilder<Engine>& b) {
  g_engine_type = b.type();
  b.method("_requote", "($self, market_id, orders, exchange=None, keep=False)",
           "Re-quotes a market in one call: cancels the market's open orders on the venue (None: the primary)\n"
           "and submits `orders`, each (order_side, price, size[, side]) with order_side \"buy\", \"sell\" or an\n"
           "OrderSide and side a Side (default Side.Yes), as GTC limit orders through the order road, as\n"
           "submit_order would. With keep=True an open order of the same side, order side, price and remaining\n"
           "size as one of `orders` is left resting (its place in the queue too) and its id stands for that one.\n"
           "Returns the ids in the order of `orders`; a refused order's is None while refusals are events,\n"
           "else its refusal raises (carrying `order_ids`, those placed before it). Every row is checked\n"
           "before anything is cancelled.",
           [](Engine& e, std::string market_id, kit::Typed<"Sequence[tuple[str | OrderSide, float, float] | tuple[str | OrderSide, float, float, Side]]"> orders,
              OptStr exchange, bool keep) {
             const std::vector<Engine::RequoteOrder> rows = load_orders(orders.ptr());
             Engine::QuotesOutcome out = unlocked_unless(
                 engine_in_memory(e), [&] { return e.requote(market_id, rows, exchange, keep); });
             return quote_ids(std::move(out));
           },
           kShared);
  g_requote_general = kit::front_method(b.type(), "_requote", &requote_fast);
  b.method("_set_quoter", "($self, spec)",
           "Attaches the native quoter zorvane.Quoter describes (None: detaches it): `spec` is a dict of\n"
           "market (None: every market), mode (\"touch\", \"as\", \"glft\"), size, half_spread (ticks), skew (price\n"
           "per unit held), max_inventory, requote (\"touch\", \"fill\" or seconds), gamma, kappa, sigma, horizon,\n"
           "A and tick; or mode \"compiled\" with book_rule, a ctypes function pointer of the C signature\n"
           "int64 (double* bids, int64 nb, double* asks, int64 na, double inventory, double* out) (a numba\n"
           "cfunc's .ctypes) called with the book's levels at each book event and writing (bid, bid size, ask,\n"
           "ask size) to out (0 returned; non-zero: the quotes stay). While attached, the replays run it after\n"
           "each book event of a market it quotes, with no Python: it re-quotes through _requote(keep=True) on\n"
           "the venue replayed. ValueError or TypeError for a setting out of range, changing nothing.",
           [](Engine& e, kit::Typed<"dict[str, Any] | None"> spec) {
             if (spec.is_none()) {
               e.set_quoter(std::nullopt);
             } else {
               e.set_quoter(load_spec(spec, true));
             }
           },
           kExclusive);
  b.method("_quote_pending", "($self)",
           "The quoter's turn at the book event whose fills stopped the last replay call, taken once the caller\n"
           "has handled those fills (as a Python strategy's on_book comes after its on_fill). True when one ran.",
           [](Engine& e) { return unlocked_unless(engine_in_memory(e), [&] { return e.run_pending_quote(); }); },
           kShared);
}

void register_quote_private(kit::Registry& reg) {
  pb::module_& m = reg.module();
  {
    static PyMethodDef def{"_requote_sides", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&requote_sides)),
                           METH_FASTCALL,
                           "_requote_sides(engine, market_id, bids, asks, exchange, keep)\n--\n\n"
                           "Strategy.requote's own road: the market re-quoted with `bids` (buys) then `asks` (sells),\n"
                           "each (price, size), as Engine._requote(market_id, rows, exchange, keep) would, when `engine`\n"
                           "is an in-memory Engine whose _requote is its own and the call is in the shape strategies\n"
                           "make at every book (lists or tuples of float pairs, finite and above 0; no venue named);\n"
                           "returns the ids (or raises its refusal). Otherwise None, touching nothing."};
    pb::object f = kit::fresh(PyCFunction_NewEx(&def, m.ptr(), pb::str("_zorvane").ptr()));
    if (PyObject_SetAttrString(m.ptr(), "_requote_sides", f.ptr()) < 0) throw pb::error_already_set();
  }
  {
    static PyMethodDef def{"_strategy_now", &strategy_now, METH_O,
                           "_strategy_now(strategy)\n--\n\n"
                           "Strategy.now's getter: the run's clock in Unix seconds. A native replay puts the time of its\n"
                           "last event in the strategy's run state (the dict under its _zorvane_run) as _now when this\n"
                           "reads it (and when the replay call returns), not at every event; _now read from there, or\n"
                           "(without one there) from the strategy as outside a run."};
    pb::object f = kit::fresh(PyCFunction_NewEx(&def, m.ptr(), pb::str("_zorvane").ptr()));
    if (PyObject_SetAttrString(m.ptr(), "_strategy_now", f.ptr()) < 0) throw pb::error_already_set();
  }
  if (PyModule_AddStringConstant(m.ptr(), "_RUN_STATE_ATTR", kRunStateAttr) < 0) throw pb::error_already_set();
  m.def(
      "_strategy_requote_method",
      [](const pb::object& cls, const pb::object& requote) -> pb::object {
        if (!PyType_Check(cls.ptr())) throw ArgError::type("_strategy_requote_method: cls must be a class");
        if (!PyFunction_Check(requote.ptr()))
          throw ArgError::type("_strategy_requote_method: requote must be a Python function");
        // Its text signature, then the Python method's own docstring: help() and inspect read it.
        static std::string doc;
        static PyMethodDef def{"requote", nullptr, METH_FASTCALL | METH_KEYWORDS, nullptr};
        pb::object text = pb::getattr(requote, "__doc__", pb::none());
        doc = "requote($self, market_id, bids=(), asks=(), *, keep=False, exchange=None)\n--\n\n" +
              (text.is_none() ? std::string() : kit::load_str(text.ptr(), "__doc__"));
        def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&strategy_requote));
        def.ml_doc = doc.c_str();
        Py_XSETREF(g_requote_py, Py_NewRef(requote.ptr()));
        return kit::fresh(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &def));
      },
      pb::arg("cls"), pb::arg("requote"),
      "Strategy.requote's method for the class `cls` (which keeps it for the process): the call strategies\n"
      "make at every book re-quotes through _requote_sides with no Python frame; every other call, and one\n"
      "_requote_sides declines, is the Python function `requote`'s.");
  m.def(
      "_book_feed_steps",
      [](const pb::object& feed, const pb::object& engine, double stop_before, const pb::object& on_book,
         const pb::object& on_trade, const pb::object& trade_type, const pb::dict& state, const pb::list& names,
         const pb::dict& marks, const pb::list& where, bool wants_order, std::size_t max_events,
         std::size_t lane, const pb::object& ledger, const pb::object& account,
         const pb::object& watch_obj) -> pb::object {
        collect::BookFeed& f = feed_of(feed);
        if (lane >= f.lanes())
          throw pb::value_error("lane " + std::to_string(lane) + " is not one of the feed's " +
                                std::to_string(f.lanes()) + " lanes");
        Engine& e = kit::Arg<Engine>::load(engine.ptr(), "engine").get();
        LoopBorrow borrow(e);
        if (PyList_GET_SIZE(where.ptr()) < 3) throw pb::value_error("where must be a list of 3 items");
        PyObject* d = state.ptr();
        StrategyState strategy(d);
        PyObject* gen0 = PyDict_GetItemWithError(d, StrategyState::key_gen());  // borrowed; compared by identity and value
        if (gen0 == nullptr && PyErr_Occurred()) throw pb::error_already_set();
        pb::object gen_held = pb::reinterpret_borrow<pb::object>(gen0 != nullptr ? gen0 : Py_None);
        PyObject* watch0 = PyDict_GetItemWithError(d, StrategyState::key_watch());  // borrowed, as gen0
        if (watch0 == nullptr && PyErr_Occurred()) throw pb::error_already_set();
        pb::object watch_held = pb::reinterpret_borrow<pb::object>(watch0 != nullptr ? watch0 : Py_None);
        const pb::object buy = kit::to_py(OrderSide::Buy), sell = kit::to_py(OrderSide::Sell);
        PyObject* book_cb = on_book.is_none() ? nullptr : on_book.ptr();
        PyObject* trade_cb = on_trade.is_none() ? nullptr : on_trade.ptr();
        const Py_ssize_t n_names = PyList_GET_SIZE(names.ptr());
        // The realized P&L the runner counts from and whether it takes cash rows, read once: carried
        // from one event with fills to the next.
        double last_realized = 0.0;
        bool cash = false;
        if (!ledger.is_none()) {
          const auto given = ledger.cast<pb::tuple>();
          last_realized = given[0].cast<double>();
          cash = given[1].cast<bool>();
        }
        // `account`, (runner, on_fill or None): an event with fills is the runner's work done here
        // (its account, marks, equity, then on_fill per fill and the event's callbacks), unless
        // order events wait for the runner to take first.
        PyObject* runner = nullptr;
        PyObject* fill_cb = nullptr;
        pb::object told_fills, realized_by, equity_rows, cash_rows;
        if (!account.is_none() && !ledger.is_none() && !wants_order) {
          if (!PyTuple_Check(account.ptr()) || PyTuple_GET_SIZE(account.ptr()) != 2)
            throw pb::type_error("account must be a (runner, on_fill) tuple");
          runner = PyTuple_GET_ITEM(account.ptr(), 0);
          PyObject* cb = PyTuple_GET_ITEM(account.ptr(), 1);
          fill_cb = cb == Py_None ? nullptr : cb;
          told_fills = runner_attr(runner, "fills", &PyList_Type);
          realized_by = runner_attr(runner, "realized", &PyDict_Type);
          equity_rows = runner_attr(runner, "equity", &PyList_Type);
          cash_rows = runner_attr(runner, "cash_rows", &PyList_Type);
        }
        // After the runner's objects it writes to: written to them before they are let go.
        RunnerTotals totals;
        if (runner != nullptr) totals.bind(runner, realized_by.ptr());
        std::vector<Fill> fills;
        std::vector<Fill> told_now;  // an event's fills while they are told (done here)
        std::size_t ran = 0;
        std::size_t since = 0;  // events since the call began or the last event with fills done here
        // The market's mids, put in `marks` whenever Python may read them: before an event's fills are
        // marked, when a callback fails and when the call returns.
        std::vector<double> mids(static_cast<std::size_t>(n_names), std::numeric_limits<double>::quiet_NaN());
        // Each market's last mid in this call, kept past flush_marks (NaN: none yet).
        std::vector<double> seen_mids(static_cast<std::size_t>(n_names), std::numeric_limits<double>::quiet_NaN());
        std::vector<std::int32_t> touched;
        const auto flush_marks = [&] {
          for (const std::int32_t c : touched) {
            const double v = mids[static_cast<std::size_t>(c)];
            mids[static_cast<std::size_t>(c)] = std::numeric_limits<double>::quiet_NaN();
            pb::object m = kit::fresh(PyFloat_FromDouble(v));
            if (PyDict_SetItem(marks.ptr(), PyList_GET_ITEM(names.ptr(), c), m.ptr()) < 0)
              throw pb::error_already_set();
          }
          touched.clear();
        };
        double done_t = std::numeric_limits<double>::quiet_NaN();       // the last event done in this call
        double fills_done_t = std::numeric_limits<double>::quiet_NaN();  // the last one with fills done here
        bool at_fills = false;  // the event being called back is one with fills done here
        // A callback failed: where it was, then the exception goes on. With 5 items `where` also gets
        // the failing on_fill's fill (else None) and the time the runner's last event is at (NaN: as
        // it was), as a return to the runner at the event with fills would have left them.
        const auto failed = [&](std::int32_t code, const char* callback, PyObject* fill) {
          PyObject* exc = PyErr_GetRaisedException();
          try {
            flush_marks();
          } catch (...) {
            PyErr_Clear();
          }
          PyList_SetItem(where.ptr(), 0, PyLong_FromLong(code));
          PyList_SetItem(where.ptr(), 1, PyUnicode_FromString(callback));
          PyList_SetItem(where.ptr(), 2, PyLong_FromSize_t(ran));
          if (PyList_GET_SIZE(where.ptr()) >= 5) {
            PyList_SetItem(where.ptr(), 3, Py_NewRef(fill != nullptr ? fill : Py_None));
            PyList_SetItem(where.ptr(), 4, PyFloat_FromDouble(at_fills ? done_t : fills_done_t));
          }
          PyErr_SetRaisedException(exc);
          throw pb::error_already_set();
        };
        // The runner's marks and account of an event's fills (keep_fills's figures), kept here.
        // One ledger for every event with fills of the call: its storage kept from one to the next.
        collect::RunLedger kept;
        const auto keep = [&](double t, std::int32_t code) -> const collect::RunLedger& {
          kept.last_realized = last_realized;
          kept.cash = cash;
          kept.shares.clear();
          kept.equity.clear();
          kept.cash_rows.clear();
          flush_marks();
          {
            LoopBorrow::Held guard(borrow);
            collect::keep_fills(e, fills, 0, t, kept, [&](const std::string& name) {
              // The event's own market (as a rule the one that filled): its mark is the last mid this
              // call saw, the one flush_marks just put in `marks`.
              const double seen = seen_mids[static_cast<std::size_t>(code)];
              if (!std::isnan(seen) && name == f.name_of(code)) return seen;
              pb::str key(name);
              PyObject* v = PyDict_GetItemWithError(marks.ptr(), key.ptr());  // borrowed
              if (v == nullptr) {
                if (PyErr_Occurred()) throw pb::error_already_set();
                return std::nan("");
              }
              const double mid = PyFloat_AsDouble(v);
              if (mid == -1.0 && PyErr_Occurred()) throw pb::error_already_set();
              return mid;
            });
          }
          last_realized = kept.last_realized;
          return kept;
        };
        // The clock of the last event done, put in state['_now'] only before Python may read it (a
        // callback, the runner after the call): most events of a watching strategy call nothing.
        double now_t = 0.0;
        bool now_due = false;
        const auto sync_now = [&] {
          if (!now_due) return;
          now_due = false;
          strategy.set_now(now_t);
        };
        HeldBook book;  // the event's book for on_book (null: none, or nothing watched changed)
        // The event's prints to on_trade; true when it has any.
        const auto tell_prints = [&](std::size_t i, std::int32_t code, PyObject* market) {
          const std::span<const double> rows = f.prints_of(i);
          if (rows.empty()) return false;
          sync_now();
          for (std::size_t k = 0; k < rows.size(); k += 5) {
            const double g = rows[k + 3];
            PyObject* args[5] = {nullptr, PyFloat_FromDouble(rows[k + 4]), PyFloat_FromDouble(rows[k + 1]),
                                 PyFloat_FromDouble(rows[k + 2]),
                                 g < 0 ? Py_NewRef(Py_None) : Py_NewRef(g == 0.0 ? buy.ptr() : sell.ptr())};
            PyObject* trade = PyObject_Vectorcall(trade_type.ptr(), args + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                  nullptr);
            for (int a = 1; a < 5; ++a) Py_XDECREF(args[a]);
            if (trade == nullptr) failed(code, "on_trade", nullptr);
            PyObject* r = call2(trade_cb, market, trade);
            Py_DECREF(trade);
            if (r == nullptr) failed(code, "on_trade", nullptr);
            Py_DECREF(r);
          }
          return true;
        };
        // The event's prints to on_trade, then its book to on_book; true when either was called.
        // Inlined: taken at every event called back, its prints' part out of line.
        const auto call_back = [&](std::size_t i, std::int32_t code, PyObject* market,
                                   bool prints) __attribute__((always_inline)) {
          bool called = trade_cb != nullptr && prints && tell_prints(i, code, market);
          if (book.get() != nullptr) {
            sync_now();
            PyObject* r = call2(book_cb, market, book.get());
            if (r == nullptr) failed(code, "on_book", nullptr);
            Py_DECREF(r);
            called = true;
          }
          return called;
        };
        const auto done = [&](pb::object out) {
          sync_now();
          flush_marks();
          if (!totals.write()) throw pb::error_already_set();
          return pb::make_tuple(ran, std::move(out));
        };
        BookWatch* watch = book_watch_of(watch_obj.ptr());
        BookWatch::Slot* slot = nullptr;
        // The engine's BookSim venue (null: another venue), looked up once: an engine's primary venue is
        // the one it was made with for as long as it lives, and engine_alive() stands before every use.
        const BookSim* sim = nullptr;
        {
          LoopBorrow::Held guard(borrow);
          sim = collect::BookFeed::sim_of(e);
        }
        // A watching strategy's events that tell it nothing replay in runs (see WatchScan).
        std::optional<WatchScan> scan;
        if (watch != nullptr) scan.emplace(*watch, sim, book_cb != nullptr, trade_cb != nullptr);
        const collect::BookEvents& events = f.batch();  // the feed's own columns: refilled in place batch by batch
        // Without a watch, the events that call nothing back (no book for on_book, no prints for
        // on_trade) replay in runs as well: the first event of [from, to) to stop at, else to - 1. A
        // market index the step refuses stops it too (the events passed over index `mids` by theirs).
        const auto quiet_until = [&](std::size_t from, std::size_t to) {
          const std::int32_t* markets = events.markets.data();
          const std::uint8_t* has_book = events.has_book.data();
          for (std::size_t k = from; k < to; ++k) {
            const std::int32_t code = markets[k];
            if (code < 0 || code >= n_names) return k;
            if (book_cb != nullptr && has_book[k] != 0) return k;
            if (trade_cb != nullptr && !f.prints_of(k).empty()) return k;
          }
          return to - 1;
        };
        // Whether what the last callback's orders did waits for the runner to settle (Engine::sent_waiting),
        // looked at under the next event's borrow: with the BookSim venue alone, its own flag.
        const auto sent_waiting = [&] {
          return sim != nullptr && e.exchange_count() == 1 ? sim->sent_waiting() : e.sent_waiting();
        };
        // The event's book for on_book made as its replay ends, under the venue's lock the replay holds
        // (as book_after would, with no second lock and look-up of the market per event). `made`: the
        // tail did the event (made its book, or found none to tell); left false, book_after does it.
        // It leaves to book_after a market whose watch slot is not found yet (a first look-up may
        // raise) and an event with fills under a watch (they mark what the watch tells first).
        bool made = false;
        std::size_t made_at = collect::BookFeed::kNone;
        pb::object made_error;  // book_view_new's failure, raised once the lock is let go
        TailOf tail([&](std::size_t k, const Level* bb, std::size_t nb, const Level* aa, std::size_t na) {
          if (events.has_book[k] == 0) {
            made = true;
            made_at = k;
            return;
          }
          const std::int32_t code = events.markets[k];
          if (code < 0 || code >= n_names) return;  // raised below
          BookWatch::Slot* s = nullptr;
          if (watch != nullptr) {
            const auto c = static_cast<std::size_t>(code);
            if (!fills.empty() || c >= watch->by_code.size() || watch->by_code[c] == nullptr) return;
            s = watch->by_code[c];
          }
          made = true;
          made_at = k;
          if (s != nullptr && !BookWatch::tell(*s, bb, nb, aa, na)) return;
          PyObject* v = book_view_new(events.times[k], PyList_GET_ITEM(names.ptr(), code), bb, nb, aa, na);
          if (v == nullptr) made_error = pb::reinterpret_steal<pb::object>(PyErr_GetRaisedException());
          book.reset(v);
        });
        ReplayTail* const tail_ptr = book_cb != nullptr && sim != nullptr ? &tail : nullptr;
        bool look_sent = false;  // a callback ran since the last look
        std::size_t checked = 0;  // `ran` at the last look for signals
        // Python runs between the loop's native stretches (callbacks, signal handlers) with the engine
        // not borrowed, so it may shut the engine down: its C++ object is gone then, and the loop
        // raises as the engine's methods do instead of touching it.
        std::uint64_t releases_seen = kit::releases();
        const auto engine_alive = [&] {
          const std::uint64_t now = kit::releases();
          if (now == releases_seen) return;
          (void)kit::instance_value<Engine>(engine.ptr());  // raises when it is the engine that went
          releases_seen = now;
        };
        while (since < max_events) {
          std::size_t i = collect::BookFeed::kNone;
          std::size_t from = collect::BookFeed::kNone;  // the first event of the run
          engine_alive();
          {
            LoopBorrow::Held guard(borrow);
            // What the callback's orders did is the runner's to settle now, not at their market's next event.
            if (look_sent && sent_waiting()) break;
            look_sent = false;
            from = f.next_index(lane);
            if (from != collect::BookFeed::kNone) {
              const std::size_t to = std::min(events.times.size(), from + (max_events - since));
              const std::size_t last = scan ? scan->first(f, from, to, names.ptr()) : quiet_until(from, to);
              // The last event's book let go first: unless the strategy kept it, its object is this one's.
              book.reset(nullptr);
              made = false;
              i = f.step_through(e, stop_before, fills, last, lane, tail_ptr);
              if (made_error) {
                PyErr_SetRaisedException(made_error.release().ptr());
                throw pb::error_already_set();
              }
            }
            // Fills first: a market watched with after_fills has this event's book told when it filled.
            if (watch != nullptr)
              for (const Fill& x : fills) watch->filled(x.market_id);
            if (i != collect::BookFeed::kNone) {
              const std::int32_t code = f.batch().markets[i];
              if (code < 0 || code >= n_names) throw pb::value_error("names lacks a market index");
              slot = watch != nullptr ? &watch->of_code(code, names.ptr()) : nullptr;
              // Read now, as the event left it: on_fill's orders come before on_book (unless the
              // replay's tail made it already).
              if (made && made_at != i) throw std::logic_error("the replay's book is not its last event's");
              if (!made && book_cb != nullptr && f.batch().has_book[i] != 0)
                book.reset(book_after(sim, f.name_of(code), f.batch().times[i], PyList_GET_ITEM(names.ptr(), code),
                                      slot));
            }
          }
          if (i == collect::BookFeed::kNone) return done(pb::float_(f.peek(lane)));
          const collect::BookEvents& b = f.batch();
          if (i > from) {
            // The events of the run before this one, passed over: told nothing, their mids kept.
            for (std::size_t k = from; k < i; ++k) {
              if (std::isnan(b.mids[k])) continue;
              double& mid = mids[static_cast<std::size_t>(b.markets[k])];
              if (std::isnan(mid)) touched.push_back(b.markets[k]);
              mid = b.mids[k];
              seen_mids[static_cast<std::size_t>(b.markets[k])] = mid;
            }
            ran += i - from;
            since += i - from;
          }
          const double t = b.times[i];
          const std::int32_t code = b.markets[i];
          PyObject* market = PyList_GET_ITEM(names.ptr(), code);
          const bool prints = slot == nullptr || slot->prints;
          if (!std::isnan(b.mids[i])) {
            double& mid = mids[static_cast<std::size_t>(code)];
            if (std::isnan(mid)) touched.push_back(code);
            mid = b.mids[i];
            seen_mids[static_cast<std::size_t>(code)] = mid;
          }
          const bool with_fills = !fills.empty();
          if (with_fills && (runner == nullptr || e.order_events_waiting())) {
            // The runner's own path for an event with fills (marks, equity, on_fill first).
            pb::object snap = book.get() != nullptr ? pb::reinterpret_borrow<pb::object>(book.get()) : pb::none();
            pb::object trades = pb::none();
            const std::span<const double> rows = f.prints_of(i);
            if (trade_cb != nullptr && prints && !rows.empty()) {
              pb::list out;
              for (std::size_t k = 0; k < rows.size(); k += 5)
                out.append(pb::make_tuple(rows[k + 4], rows[k + 1], rows[k + 2], static_cast<int>(rows[k + 3])));
              trades = std::move(out);
            }
            if (ledger.is_none())
              return done(pb::make_tuple(t, code, b.mids[i], snap, trades, fills_to_py(std::move(fills))));
            // The runner's account, marks and equity row of the event, kept here: the runner is left
            // the order events and on_fill.
            const collect::RunLedger& kept = keep(t, code);
            pb::list shares;
            for (const double v : kept.shares) shares.append(v);
            const auto& q = kept.equity.back();
            pb::object cash_row = pb::none();
            if (!kept.cash_rows.empty()) {
              const auto& c = kept.cash_rows.back();
              cash_row = pb::make_tuple(c[0], c[1], c[2]);
            }
            return done(pb::make_tuple(t, code, b.mids[i], snap, trades, fills_to_py(std::move(fills)), shares,
                                       pb::make_tuple(q[0], q[1], q[2], q[3]), cash_row, kept.last_realized));
          }
          now_t = t;
          now_due = true;
          bool called = false;
          if (with_fills) {
            sync_now();
            // As the runner's kept() and on_fill: each fill's share of the realized P&L to its market,
            // the equity and cash rows, then each fill kept and told.
            const collect::RunLedger& kept = keep(t, code);
            // Each fill's share to its market (the event's own id as the key when it is the event's
            // market, as a rule), written to the runner when the call ends (RunnerTotals).
            {
              const std::string& own = f.name_of(code);
              for (std::size_t k = 0; k < fills.size(); ++k)
                totals.add(fills[k].market_id, fills[k].market_id == own ? market : nullptr, kept.shares[k]);
            }
            // The event's fills taken out (the loop's own list is the next step's), each made a Fill
            // when it is kept and told.
            told_now.swap(fills);
            fills.clear();
            if (PyList_Append(equity_rows.ptr(), float_tuple(kept.equity.back()).ptr()) < 0)
              throw pb::error_already_set();
            if (!kept.cash_rows.empty() && PyList_Append(cash_rows.ptr(), float_tuple(kept.cash_rows.back()).ptr()) < 0)
              throw pb::error_already_set();
            totals.set_last(last_realized);
            at_fills = true;
            for (Fill& x : told_now) {
              const pb::object fill = fill_to_py(std::move(x));
              if (PyList_Append(told_fills.ptr(), fill.ptr()) < 0) throw pb::error_already_set();
              if (fill_cb == nullptr) continue;
              PyObject* args[2] = {nullptr, fill.ptr()};
              PyObject* r = PyObject_Vectorcall(fill_cb, args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
              if (r == nullptr) failed(code, "on_fill", fill.ptr());
              Py_DECREF(r);
            }
            told_now.clear();
            call_back(i, code, market, prints);
            at_fills = false;
            called = true;
            fills_done_t = t;
            since = 0;
          } else {
            called = call_back(i, code, market, prints);
            ++since;
          }
          ++ran;
          done_t = t;
          if (ran - checked >= 1024) {
            checked = ran;
            if (PyErr_CheckSignals() < 0) {
              sync_now();
              flush_marks();
              throw pb::error_already_set();
            }
          }
          if (!called) continue;
          // What the callback changed that the runner must see: a stop, its timers, its order events.
          if (strategy.moved(gen_held.ptr(), watch_held.ptr())) break;
          engine_alive();
          if (wants_order && e.order_events_waiting()) break;
          look_sent = true;
        }
        if (PyErr_CheckSignals() < 0) {
          sync_now();
          flush_marks();
          throw pb::error_already_set();
        }
        return done(pb::none());
      },
      pb::arg("feed"), pb::arg("engine"), pb::arg("stop_before"), pb::arg("on_book"), pb::arg("on_trade"),
      pb::arg("trade_type"), pb::arg("state"), pb::arg("names"), pb::arg("marks"), pb::arg("where"),
      pb::arg("wants_order"), pb::arg("max_events"), pb::arg("lane") = 0, pb::arg("ledger") = pb::none(),
      pb::arg("account") = pb::none(), pb::arg("watch") = pb::none(),
      "Replays the feed's events one at a time (each as _book_feed_step does) and calls on_book(market, book)\n"
      "and on_trade(market, trade_type(time, price, size, aggressor)) for each, with no Python between them:\n"
      "state['_now'] follows the events, marks[market] holds each market's last mid when the call returns.\n"
      "Stops after max_events, at an event with fills (returned whole for the runner, as _book_feed_step's\n"
      "tuple, not yet called back), before an event at or after stop_before, or after a callback that asked\n"
      "to stop, changed its timers, (wants_order) left order events or sent orders with something to settle\n"
      "(Engine._settle_sent): (events called back, None | next\n"
      "event's time (NaN: none) | the event with fills). A callback's exception goes on, `where` then\n"
      "holding (market index, callback, events called back[, the failing on_fill's fill or None, the time of\n"
      "the runner's last event or NaN]). `lane`: the feed's lane the engine replays (see _book_feed_new).\n"
      "With `ledger` (the realized P&L the runner counts from, whether it takes cash rows), an event with\n"
      "fills comes back with the runner's account, marks and equity of it done: the tuple then goes on with\n"
      "each fill's share of the realized P&L, the equity row, the cash row (or None) and the realized P&L.\n"
      "With `ledger` and `account` ((runner, on_fill or None), not with wants_order), an event with fills is\n"
      "done here as the runner does it (its realized, equity, cash_rows, last_realized and fills, then\n"
      "on_fill for each fill and the event's callbacks) and the events go on, the max_events counted from\n"
      "it; unless order events wait, when it comes back as with `ledger` alone. `watch` (from _watch_new, None:\n"
      "every book and print): a market's book goes to on_book (or back to the runner) only when what the\n"
      "strategy watches of it changed, its prints to on_trade only when it watches them.");
  m.def(
      "_quote_rule",
      [](const pb::object& spec) {
        auto* s = new QuoterSpec(load_spec(spec));
        return kit::owning_capsule<QuoterSpec, kRuleCapsule>(s);
      },
      pb::arg("spec"),
      "The native quoter's settings read once (`spec` as Engine._set_quoter takes it), for _quote_targets\n"
      "to price many books without reading them again.");
  m.def(
      "_quote_targets",
      [](const pb::object& spec, double best_bid, double best_ask, double inventory, double min_size) -> pb::object {
        // A rule from _quote_rule is used as it stands, not read again.
        const bool rule = PyCapsule_IsValid(spec.ptr(), kRuleCapsule) != 0;
        const QuoterSpec read = rule ? QuoterSpec{} : load_spec(spec);
        const QuoterSpec& s =
            rule ? *static_cast<const QuoterSpec*>(PyCapsule_GetPointer(spec.ptr(), kRuleCapsule)) : read;
        if (!(std::isfinite(min_size) && min_size >= 0.0))
          throw ArgError::value("min_size must be a finite number at or above 0, got " + fmt_float(min_size));
        const QuoteTargets t = quote_targets(s, best_bid, best_ask, inventory, min_size);
        return pb::make_tuple(price_or_none(t.bid), t.bid_size, price_or_none(t.ask), t.ask_size);
      },
      pb::arg("spec"), pb::arg("best_bid"), pb::arg("best_ask"), pb::arg("inventory"), pb::arg("min_size") = 0.0,
      "The native quoter's quotes for a two-sided book and an inventory: (bid or None, bid size, ask or\n"
      "None, ask size), `spec` as Engine._set_quoter takes it or a rule from _quote_rule; `min_size` the\n"
      "venue's minimum order size for the market (0: none).");
  m.def(
      "_quote_twin",
      [](const pb::object& spec, const pb::object& requote, const pb::object& engine,
         const pb::object& min_size) -> pb::object {
        if (!min_size.is_none() && !PyCallable_Check(min_size.ptr()))
          throw ArgError::type(std::string("_quote_twin: min_size must be callable, not ") +
                               Py_TYPE(min_size.ptr())->tp_name);
        auto* tw = new Twin(load_spec(spec));
        pb::object owner = kit::owning_capsule<Twin, kTwinCapsule>(tw);
        if (!min_size.is_none()) {
          tw->min_size = Py_NewRef(min_size.ptr());
          // A bound _quote_min_size of a kit Engine, the class's own (a subclass's keeps its call):
          // answered natively.
          static PyObject* const k_min = PyUnicode_InternFromString("_quote_min_size");
          if (PyObject* self = engine_of_own(min_size.ptr(), k_min, engine_method_entry(k_min)))
            tw->min_engine = Py_NewRef(self);
        }
        static PyMethodDef step_def{"step", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&twin_step)),
                                    METH_FASTCALL,
                                    "step(market_id, book, strategy): the rows (order_side, price, size) to re-quote "
                                    "the market with after this book (Engine._requote's), or None."};
        static PyMethodDef fill_def{"fill", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&twin_fill)),
                                    METH_FASTCALL,
                                    "fill(fill): a Fill of the strategy's, for the inventory and the re-quote rules."};
        static PyMethodDef quote_def{"quote", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&twin_quote)),
                                     METH_FASTCALL,
                                     "quote(market_id, book, strategy): step, and the market re-quoted when it says so "
                                     "(requote(market_id, rows, None, True)); None."};
        pb::object step = kit::fresh(PyCFunction_NewEx(&step_def, owner.ptr(), nullptr));
        pb::object fill = kit::fresh(PyCFunction_NewEx(&fill_def, owner.ptr(), nullptr));
        if (requote.is_none()) {
          if (!engine.is_none()) throw ArgError::type("_quote_twin: engine needs requote");
          return pb::make_tuple(step, fill);
        }
        if (!PyCallable_Check(requote.ptr()))
          throw ArgError::type(std::string("_quote_twin: requote must be callable, not ") + Py_TYPE(requote.ptr())->tp_name);
        tw->requote = Py_NewRef(requote.ptr());
        if (!engine.is_none()) {
          kit::Arg<Engine>::load(engine.ptr(), "engine");
          // Called natively only when `requote` is that engine's own _requote (a subclass's or a
          // stand-in keeps its call).
          static PyObject* const k_requote = PyUnicode_InternFromString("_requote");
          if (engine_of_own(requote.ptr(), k_requote,
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&requote_fast))) == engine.ptr())
            tw->engine = Py_NewRef(engine.ptr());
        }
        pb::object quote = kit::fresh(PyCFunction_NewEx(&quote_def, owner.ptr(), nullptr));
        return pb::make_tuple(step, fill, quote, tw->engine != nullptr);
      },
      pb::arg("spec"), pb::arg("requote") = pb::none(), pb::arg("engine") = pb::none(),
      pb::arg("min_size") = pb::none(),
      "The native quoter's rules for zorvane.PyQuoter (`spec` as Engine._set_quoter takes it), one state per\n"
      "twin: (step, fill), and with `requote` (step, fill, quote, native). step(market_id, book, strategy) decides at\n"
      "a book event as the native quoter does and returns the rows (order_side, price, size) to re-quote the\n"
      "market with through Engine._requote(keep=True), or None (strategy.now is read by the timed rule only);\n"
      "fill(fill) tells it of a Fill: a YES fill moves the market's inventory as the engine's position does,\n"
      "and one that is not a settlement counts for the re-quote rules. quote(market_id, book, strategy) does\n"
      "step and, when it gives rows, calls requote(market_id, rows, None, True), its answer not read; with\n"
      "`engine` (an Engine) whose own _requote `requote` is, an in-memory engine is re-quoted natively instead\n"
      "(`native`: True then). The venue's minimum order size of a market is asked of strategy._min_size(market_id)\n"
      "when the quotes are worked out again, or of `min_size` (called with the market's id) when given.");
}

}  // namespace zv::bind
