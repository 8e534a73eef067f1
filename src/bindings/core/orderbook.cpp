// Level-2 order-book snapshots. Python can build only an empty one; books with
// levels come from the engine and the fetch functions.
#include "core/orderbook.hpp"

#include <cstring>
#include <memory>

#include "bindings/registration.hpp"

namespace zv::bind {

namespace {

// best_bid() and best_ask() are read at every book event of a Python
// strategy, so their common call (no arguments) skips the general argument
// binding, and each side hands out again the tuple it made last while the
// level it answers has the same price and size, bit for bit: a touch that
// holds still costs no allocation. The kept tuple and its floats are never
// written after they are made (a caller may hold them however it likes);
// another level gets new ones. Other calls take the method's general entry.
// The one tuple a side needs the interpreter lock's exclusion.
#if !defined(Py_GIL_DISABLED)
#define ZV_KEEP_LEVELS 1
#endif

PyCFunctionFastWithKeywords g_general_level[2] = {nullptr, nullptr};  // best_bid's, best_ask's

#ifdef ZV_KEEP_LEVELS
PyObject* g_kept_level[2] = {nullptr, nullptr};  // the side's tuple last handed out

bool same_bits(PyObject* f, double v) {
  const double x = PyFloat_AS_DOUBLE(f);
  return std::memcmp(&x, &v, sizeof v) == 0;
}
#endif

PyObject* level_tuple([[maybe_unused]] int side, const Level& level) {
#ifdef ZV_KEEP_LEVELS
  PyObject*& kept = g_kept_level[side];
  if (kept != nullptr && same_bits(PyTuple_GET_ITEM(kept, 0), level.first) &&
      same_bits(PyTuple_GET_ITEM(kept, 1), level.second))
    return Py_NewRef(kept);
#endif
  PyObject* price = PyFloat_FromDouble(level.first);
  if (price == nullptr) return nullptr;
  PyObject* size = PyFloat_FromDouble(level.second);
  if (size == nullptr) {
    Py_DECREF(price);
    return nullptr;
  }
  PyObject* t = PyTuple_Pack(2, price, size);
  Py_DECREF(price);
  Py_DECREF(size);
#ifdef ZV_KEEP_LEVELS
  if (t != nullptr) Py_XSETREF(kept, Py_NewRef(t));
#endif
  return t;
}

template <int Side>
PyObject* best_level(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  auto* inst = reinterpret_cast<kit::pb::detail::instance*>(self);
  if (PyVectorcall_NARGS(nargsf) != 0 || kwnames != nullptr || !inst->simple_layout ||
      inst->simple_value_holder[0] == nullptr || !inst->simple_holder_constructed)
    return g_general_level[Side](self, args, nargsf, kwnames);
  const auto& s = *static_cast<const OrderbookSnapshot*>(inst->simple_value_holder[0]);
  const std::vector<Level>& levels = Side == 0 ? s.bids : s.asks;
  if (levels.empty()) Py_RETURN_NONE;
  return level_tuple(Side, levels.front());
}

// A book event of a Python strategy makes a new snapshot (one a strategy
// keeps never changes), so the C++ value of a snapshot that died is kept here
// and made the next one: its vectors keep their room and no value is
// allocated. A dead instance's value is reachable from nowhere else. Kept only
// under the interpreter lock's exclusion.
#if !defined(Py_GIL_DISABLED)
#define ZV_SPARE_BOOKS 1
#endif

kit::pb::detail::type_info* g_info = nullptr;

#ifdef ZV_SPARE_BOOKS
constexpr std::size_t kSpareMax = 8;
std::vector<std::unique_ptr<OrderbookSnapshot>>* g_spare = nullptr;  // left to the process's end
void (*g_class_dealloc)(kit::pb::detail::value_and_holder&) = nullptr;

void spare_dealloc(kit::pb::detail::value_and_holder& vh) {
  if (vh.holder_constructed() && g_spare->size() < kSpareMax) {
    auto& held = vh.holder<std::unique_ptr<OrderbookSnapshot>>();
    if (held) g_spare->push_back(std::move(held));  // room reserved: no allocation, no throw
  }
  g_class_dealloc(vh);  // the holder, empty or not, goes as the class's own would
}
#endif

}  // namespace

kit::pb::object new_book_snapshot(double timestamp, PyObject* source, const std::vector<Level>& bids,
                                  const std::vector<Level>& asks) {
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(source, &n);
  if (text == nullptr) throw kit::pb::error_already_set();
  std::unique_ptr<OrderbookSnapshot> value;
#ifdef ZV_SPARE_BOOKS
  if (!g_spare->empty()) {
    value = std::move(g_spare->back());
    g_spare->pop_back();
  }
#endif
  if (!value) value = std::make_unique<OrderbookSnapshot>();
  value->timestamp = timestamp;
  value->source.assign(text, static_cast<std::size_t>(n));
  value->bids.assign(bids.begin(), bids.end());
  value->asks.assign(asks.begin(), asks.end());
  // What pybind11's cast of a moved value does, without its lookups: a new
  // instance that owns the value, registered and with its holder.
  kit::pb::object out;
  {
    kit::detail::InstanceAllocThrows alloc_guard;
    out = kit::pb::reinterpret_steal<kit::pb::object>(kit::pb::detail::make_new_instance(g_info->type));
  }
  auto* inst = reinterpret_cast<kit::pb::detail::instance*>(out.ptr());
  inst->simple_value_holder[0] = value.get();
  inst->owned = true;
  try {
    g_info->init_instance(inst, nullptr);
  } catch (...) {
    inst->simple_value_holder[0] = nullptr;  // still ours: freed by `value`
    throw;
  }
  value.release();
  return out;
}

void register_orderbook_snapshot(kit::Registry& r) {
  using S = OrderbookSnapshot;
  r.add_class<S>("OrderbookSnapshot", [](kit::ClassBuilder<S>& b) {
    b.init([](double timestamp, std::string source) { return S{timestamp, std::move(source), {}, {}}; });
    b.readonly("timestamp", &S::timestamp, "Time of the book in Unix seconds, as set by whoever built the snapshot; 0.0 when built from Python without one.");
    b.readonly("source", &S::source, "Where the book came from (a venue or feed name), as set by whoever built it; empty when built from Python without one.");
    b.method("bids", "($self)", "All bid levels as list of (price, size) tuples, descending by price.",
             [](const S& s) { return s.bids; });
    b.method("asks", "($self)", "All ask levels as list of (price, size) tuples, ascending by price.",
             [](const S& s) { return s.asks; });
    b.method("bid_depth_levels", "($self)", "Number of bid levels.", [](const S& s) { return s.bids.size(); });
    b.method("ask_depth_levels", "($self)", "Number of ask levels.", [](const S& s) { return s.asks.size(); });
    b.method("best_bid", "($self)", "Best bid (price, size) or None.", [](const S& s) { return s.best_bid(); });
    b.method("best_ask", "($self)", "Best ask (price, size) or None.", [](const S& s) { return s.best_ask(); });
    b.method("spread", "($self)", "Spread: best_ask - best_bid. Returns 0.0 if no levels.",
             [](const S& s) { return s.spread(); });
    b.method("mid", "($self)", "Mid price: (best_bid + best_ask) / 2. Returns 0.0 if no levels.",
             [](const S& s) { return s.mid(); });
    b.method("vwap_mid", "($self, levels=5)", "Volume-weighted mid price using top N levels.",
             [](const S& s, std::size_t levels) { return s.vwap_mid(levels); });
    b.method("imbalance", "($self, levels=5)",
             "Order book imbalance: bid_size / (bid_size + ask_size) for top N levels.\n"
             "Returns 0.5 (balanced) if no data. >0.5 = buy pressure, <0.5 = sell pressure.",
             [](const S& s, std::size_t levels) { return s.imbalance(levels); });
    b.method("bid_depth", "($self, levels=None)", "Total bid depth (size) across top N levels.",
             [](const S& s, std::optional<std::size_t> levels) { return s.bid_depth(levels); });
    b.method("ask_depth", "($self, levels=None)", "Total ask depth (size) across top N levels.",
             [](const S& s, std::optional<std::size_t> levels) { return s.ask_depth(levels); });
    b.method("depth_within", "($self, price_range)",
             "Cumulative depth at a given price deviation from mid.\nReturns (bid_depth_within, ask_depth_within).",
             [](const S& s, double price_range) { return s.depth_within(price_range); });
    b.special("__repr__", [](const S& s) { return repr(s); });
    g_general_level[0] = kit::front_method(b.type(), "best_bid", &best_level<0>);
    g_general_level[1] = kit::front_method(b.type(), "best_ask", &best_level<1>);
    g_info = kit::pb::detail::get_type_info(reinterpret_cast<PyTypeObject*>(b.type()));
#ifdef ZV_SPARE_BOOKS
    if (g_spare == nullptr) {
      g_spare = new std::vector<std::unique_ptr<OrderbookSnapshot>>();
      g_spare->reserve(kSpareMax);
    }
    g_class_dealloc = g_info->dealloc;
    g_info->dealloc = &spare_dealloc;
#endif
  });
}

}  // namespace zv::bind
