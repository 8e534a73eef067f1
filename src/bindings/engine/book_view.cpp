// The book handed to a Python strategy at each book event of a replay. A
// pybind11 OrderbookSnapshot per event paid for its instance machinery (the
// instance registry, the holder, the type-info lookups) and a second copy of
// the levels; this type is a plain object that owns one copy, written
// straight from the simulator's book, and answers the calls strategies make
// at every event (best_bid, best_ask, mid, spread, the levels) itself. The
// other methods of OrderbookSnapshot are answered by an OrderbookSnapshot of
// the same book, made on their first call, so their results, argument checks
// and messages are that class's own.
//
// Nothing is written into an object after it is handed out: a strategy may
// keep a book (or a level tuple) for as long as it likes. Dead views go to a
// small free list with their level buffers (allocation is most of the cost
// of a short-lived object); an object on it is reachable from nowhere.
#include "bindings/engine/book_view.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <memory>
#include <optional>
#include <vector>
#include <type_traits>
#include <utility>

namespace zv::bind {

kit::pb::object new_book_snapshot(double timestamp, PyObject* source, const std::vector<Level>& bids,
                                  const std::vector<Level>& asks);

namespace {

struct View {
  PyObject_HEAD
  double t;
  PyObject* source;    // a str
  Level* levels;       // bids (best first) then asks (best first)
  Py_ssize_t nb;
  Py_ssize_t na;
  Py_ssize_t cap;      // levels' room
  PyObject* snapshot;  // the same book as an OrderbookSnapshot, made on first need
};

PyTypeObject* g_type = nullptr;  // a heap type, made once, living for the process

#if !defined(Py_GIL_DISABLED)
#define ZV_VIEW_FREELIST 1
constexpr int kFreeMax = 16;
View* g_free[kFreeMax];
int g_nfree = 0;

// best_bid()/best_ask() hand out again the tuple they made last while the
// level is the same to the bit (a touch holding still allocates nothing);
// the tuple and its floats are never written.
PyObject* g_kept[2] = {nullptr, nullptr};
#endif

bool same_bits(PyObject* f, double v) {
  const double x = PyFloat_AS_DOUBLE(f);
  return std::memcmp(&x, &v, sizeof v) == 0;
}

PyObject* level_tuple(const Level& l) {
  PyObject* p = PyFloat_FromDouble(l.first);
  if (p == nullptr) return nullptr;
  PyObject* s = PyFloat_FromDouble(l.second);
  if (s == nullptr) {
    Py_DECREF(p);
    return nullptr;
  }
  PyObject* t = PyTuple_New(2);
  if (t == nullptr) {
    Py_DECREF(p);
    Py_DECREF(s);
    return nullptr;
  }
  PyTuple_SET_ITEM(t, 0, p);
  PyTuple_SET_ITEM(t, 1, s);
  return t;
}

PyObject* best(int side, const Level* l) {
  if (l == nullptr) Py_RETURN_NONE;
#ifdef ZV_VIEW_FREELIST
  PyObject*& kept = g_kept[side];
  if (kept != nullptr && same_bits(PyTuple_GET_ITEM(kept, 0), l->first) &&
      same_bits(PyTuple_GET_ITEM(kept, 1), l->second))
    return Py_NewRef(kept);
  PyObject* t = level_tuple(*l);
  if (t != nullptr) Py_XSETREF(kept, Py_NewRef(t));
  return t;
#else
  (void)side;
  return level_tuple(*l);
#endif
}

View* as_view(PyObject* o) { return reinterpret_cast<View*>(o); }
const Level* bids_of(const View* v) { return v->levels; }
const Level* asks_of(const View* v) { return v->levels + v->nb; }

void view_dealloc(PyObject* o) {
  View* v = as_view(o);
  PyTypeObject* type = Py_TYPE(o);
  Py_CLEAR(v->source);
  Py_CLEAR(v->snapshot);
#ifdef ZV_VIEW_FREELIST
  if (g_nfree < kFreeMax) {
    g_free[g_nfree++] = v;  // its buffer kept for the next view
    Py_DECREF(type);        // taken again by PyObject_Init when reused
    return;
  }
#endif
  PyMem_Free(v->levels);
  PyObject_Free(o);
  Py_DECREF(type);
}

PyObject* level_list(const Level* l, Py_ssize_t n) {
  PyObject* out = PyList_New(n);
  if (out == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* t = level_tuple(l[i]);
    if (t == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    PyList_SET_ITEM(out, i, t);
  }
  return out;
}

PyObject* m_bids(PyObject* o, PyObject*) { return level_list(bids_of(as_view(o)), as_view(o)->nb); }
PyObject* m_asks(PyObject* o, PyObject*) { return level_list(asks_of(as_view(o)), as_view(o)->na); }
PyObject* m_bid_levels(PyObject* o, PyObject*) { return PyLong_FromSsize_t(as_view(o)->nb); }
PyObject* m_ask_levels(PyObject* o, PyObject*) { return PyLong_FromSsize_t(as_view(o)->na); }
PyObject* m_best_bid(PyObject* o, PyObject*) {
  const View* v = as_view(o);
  return best(0, v->nb > 0 ? bids_of(v) : nullptr);
}
PyObject* m_best_ask(PyObject* o, PyObject*) {
  const View* v = as_view(o);
  return best(1, v->na > 0 ? asks_of(v) : nullptr);
}
// As OrderbookSnapshot::mid and ::spread, to the bit.
PyObject* m_mid(PyObject* o, PyObject*) {
  const View* v = as_view(o);
  if (v->nb == 0 || v->na == 0) return PyFloat_FromDouble(0.0);
  return PyFloat_FromDouble((bids_of(v)->first + asks_of(v)->first) * 0.5);
}
PyObject* m_spread(PyObject* o, PyObject*) {
  const View* v = as_view(o);
  if (v->nb == 0 || v->na == 0) return PyFloat_FromDouble(0.0);
  return PyFloat_FromDouble(asks_of(v)->first - bids_of(v)->first);
}

// The same book as an OrderbookSnapshot (made once per view; never written after).
PyObject* snapshot_of(PyObject* o) {
  View* v = as_view(o);
  if (v->snapshot == nullptr) {
    try {
      const std::vector<Level> b(bids_of(v), bids_of(v) + v->nb);
      const std::vector<Level> a(asks_of(v), asks_of(v) + v->na);
      v->snapshot = new_book_snapshot(v->t, v->source, b, a).release().ptr();
    } catch (...) {
      kit::set_python_error_from_current_exception();
      return nullptr;
    }
  }
  return v->snapshot;
}

// A method answered by the snapshot's own method of the same name.
template <const char* Name>
PyObject* forwarded(PyObject* o, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* s = snapshot_of(o);
  if (s == nullptr) return nullptr;
  static PyObject* const name = PyUnicode_InternFromString(Name);
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  std::vector<PyObject*> all(static_cast<std::size_t>(n + nkw + 1));
  all[0] = s;
  for (Py_ssize_t i = 0; i < n + nkw; ++i) all[static_cast<std::size_t>(i + 1)] = args[i];
  return PyObject_VectorcallMethod(name, all.data(), static_cast<std::size_t>(n + 1), kwnames);
}

constexpr char k_vwap_mid[] = "vwap_mid";
constexpr char k_imbalance[] = "imbalance";
constexpr char k_bid_depth[] = "bid_depth";
constexpr char k_ask_depth[] = "ask_depth";
constexpr char k_depth_within[] = "depth_within";
constexpr char k_reduce_ex[] = "__reduce_ex__";

PyObject* view_repr(PyObject* o) {
  PyObject* s = snapshot_of(o);
  return s == nullptr ? nullptr : PyObject_Repr(s);
}

PyObject* get_timestamp(PyObject* o, void*) { return PyFloat_FromDouble(as_view(o)->t); }
PyObject* get_source(PyObject* o, void*) { return Py_NewRef(as_view(o)->source); }

#define ZV_FWD(name, sig, doc)                                                                              \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forwarded<k_##name>)),                \
   METH_FASTCALL | METH_KEYWORDS, #name sig "\n--\n\n" doc}

PyMethodDef g_methods[] = {
    {"bids", m_bids, METH_NOARGS, "bids($self)\n--\n\nAll bid levels as list of (price, size) tuples, descending by price."},
    {"asks", m_asks, METH_NOARGS, "asks($self)\n--\n\nAll ask levels as list of (price, size) tuples, ascending by price."},
    {"bid_depth_levels", m_bid_levels, METH_NOARGS, "bid_depth_levels($self)\n--\n\nNumber of bid levels."},
    {"ask_depth_levels", m_ask_levels, METH_NOARGS, "ask_depth_levels($self)\n--\n\nNumber of ask levels."},
    {"best_bid", m_best_bid, METH_NOARGS, "best_bid($self)\n--\n\nBest bid (price, size) or None."},
    {"best_ask", m_best_ask, METH_NOARGS, "best_ask($self)\n--\n\nBest ask (price, size) or None."},
    {"spread", m_spread, METH_NOARGS, "spread($self)\n--\n\nSpread: best_ask - best_bid. Returns 0.0 if no levels."},
    {"mid", m_mid, METH_NOARGS, "mid($self)\n--\n\nMid price: (best_bid + best_ask) / 2. Returns 0.0 if no levels."},
    ZV_FWD(vwap_mid, "($self, levels=5)", "Volume-weighted mid price using top N levels."),
    ZV_FWD(imbalance, "($self, levels=5)",
           "Order book imbalance: bid_size / (bid_size + ask_size) for top N levels.\n"
           "Returns 0.5 (balanced) if no data. >0.5 = buy pressure, <0.5 = sell pressure."),
    ZV_FWD(bid_depth, "($self, levels=None)", "Total bid depth (size) across top N levels."),
    ZV_FWD(ask_depth, "($self, levels=None)", "Total ask depth (size) across top N levels."),
    ZV_FWD(depth_within, "($self, price_range)",
           "Cumulative depth at a given price deviation from mid.\nReturns (bid_depth_within, ask_depth_within)."),
    {"__reduce_ex__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forwarded<k_reduce_ex>)),
     METH_FASTCALL | METH_KEYWORDS, "Pickles (and copies) as the OrderbookSnapshot of the same book."},
    {nullptr, nullptr, 0, nullptr}};

#undef ZV_FWD

PyGetSetDef g_getset[] = {
    {"timestamp", get_timestamp, nullptr, "Time of the book in Unix seconds (the event's).", nullptr},
    {"source", get_source, nullptr, "The market the book is of.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

bool ready() {
  if (g_type != nullptr) return true;
  static char doc[] =
      "A market's book as a strategy's on_book gets it in a replay: OrderbookSnapshot's attributes and methods, "
      "read-only, its levels the simulator's after the event. Pickled or copied, it becomes an OrderbookSnapshot.";
  static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&view_dealloc)},
                                {Py_tp_repr, reinterpret_cast<void*>(&view_repr)},
                                {Py_tp_methods, g_methods},
                                {Py_tp_getset, g_getset},
                                {Py_tp_doc, doc},
                                {0, nullptr}};
  // Final (no subclass may change what it holds) and made only here.
  static PyType_Spec spec{"_zorvane._Book", static_cast<int>(sizeof(View)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};
  g_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return g_type != nullptr;
}

}  // namespace

BookWatch::Slot& BookWatch::of(const std::string& name) {
  auto it = markets.find(name);
  if (it == markets.end()) {
    Slot s;
    s.depth = fallback.depth;
    s.prints = fallback.prints;
    s.after_fills = fallback.after_fills;
    it = markets.emplace(name, std::move(s)).first;
  }
  return it->second;
}

BookWatch::Slot& BookWatch::of_code(std::int32_t code, PyObject* names) {
  const auto k = static_cast<std::size_t>(code);
  if (k < by_code.size() && by_code[k] != nullptr) return *by_code[k];
  if (code < 0 || code >= PyList_GET_SIZE(names)) throw kit::pb::value_error("names lacks a market index");
  Slot& s = of(kit::load_str(PyList_GET_ITEM(names, code), "names"));
  if (k >= by_code.size()) by_code.resize(k + 1, nullptr);
  by_code[k] = &s;
  return s;
}

void BookWatch::set(const std::string* name, const Slot& setting) {
  const auto apply = [&](Slot& s) {
    s.depth = setting.depth;
    s.prints = setting.prints;
    s.after_fills = setting.after_fills;
    s.told = false;
  };
  if (name == nullptr) {
    apply(fallback);
    for (auto& [_, s] : markets)
      if (!s.named) apply(s);
    return;
  }
  Slot& s = of(*name);
  s.named = true;
  apply(s);
}

void BookWatch::filled(const std::string& market) {
  Slot& s = of(market);
  if (s.after_fills) s.owed = true;
}

bool BookWatch::tell(Slot& s, const Level* bids, std::size_t nb, const Level* asks, std::size_t na) {
  const bool owed = std::exchange(s.owed, false);
  if (s.depth < 0) return true;
  if (s.depth == 0) return owed;
  const auto d = static_cast<std::size_t>(s.depth);
  nb = std::min(nb, d);
  na = std::min(na, d);
  // Compared to the bit: a level whose size went from 0.1 + 0.2 to 0.3 changed.
  if (!owed && s.told && nb == s.nb && na == s.na && (nb == 0 || std::memcmp(s.seen.data(), bids, nb * sizeof(Level)) == 0) &&
      (na == 0 || std::memcmp(s.seen.data() + nb, asks, na * sizeof(Level)) == 0))
    return false;
  s.seen.assign(bids, bids + nb);
  s.seen.insert(s.seen.end(), asks, asks + na);
  s.nb = nb;
  s.na = na;
  s.told = true;
  return true;
}

namespace {

constexpr const char* kWatchCapsule = "zorvane.book_watch";

// A setting (depth, prints[, after_fills]) read from Python.
void load_setting(PyObject* v, BookWatch::Slot& s) {
  if (!PyTuple_Check(v) || PyTuple_GET_SIZE(v) < 2 || PyTuple_GET_SIZE(v) > 3)
    throw ArgError::type(std::string("watch: each setting must be a (depth, prints[, after_fills]) tuple, not ") +
                         Py_TYPE(v)->tp_name);
  PyObject* depth = PyTuple_GET_ITEM(v, 0);
  if (PyBool_Check(depth) || !PyLong_Check(depth))
    throw ArgError::type(std::string("watch: depth must be an int, not ") + Py_TYPE(depth)->tp_name);
  const long d = PyLong_AsLong(depth);
  if (d == -1 && PyErr_Occurred()) throw kit::pb::error_already_set();
  if (d < -1 || d > 1'000'000) throw ArgError::value("watch: depth must be -1 (every book), 0 or a number of levels, got " + std::to_string(d));
  s.depth = static_cast<int>(d);
  const int p = PyObject_IsTrue(PyTuple_GET_ITEM(v, 1));
  if (p < 0) throw kit::pb::error_already_set();
  s.prints = p == 1;
  if (PyTuple_GET_SIZE(v) == 3) {
    const int a = PyObject_IsTrue(PyTuple_GET_ITEM(v, 2));
    if (a < 0) throw kit::pb::error_already_set();
    s.after_fills = a == 1;
  }
}

// Every setting read first: a bad one changes nothing.
void set_all(BookWatch& w, const kit::pb::dict& settings) {
  std::vector<std::pair<std::optional<std::string>, BookWatch::Slot>> read;
  for (const auto& kv : settings) {
    std::optional<std::string> name;
    if (!kv.first.is_none()) {
      if (!PyUnicode_Check(kv.first.ptr()))
        throw ArgError::type(std::string("watch: a market must be a str or None, not ") +
                             Py_TYPE(kv.first.ptr())->tp_name);
      name = kit::load_str(kv.first.ptr(), "market");
    }
    BookWatch::Slot s;
    load_setting(kv.second.ptr(), s);
    read.emplace_back(std::move(name), std::move(s));
  }
  for (const auto& [name, s] : read)
    if (!name) w.set(nullptr, s);
  for (const auto& [name, s] : read)
    if (name) w.set(&*name, s);
}

}  // namespace

BookWatch* book_watch_of(PyObject* o) {
  if (o == Py_None) return nullptr;
  if (!PyCapsule_IsValid(o, kWatchCapsule)) throw kit::pb::type_error("watch must come from _watch_new()");
  return static_cast<BookWatch*>(PyCapsule_GetPointer(o, kWatchCapsule));
}

PyObject* book_view_new(double t, PyObject* source, const Level* bids, std::size_t nb, const Level* asks,
                        std::size_t na) {
  View* v = nullptr;
#ifdef ZV_VIEW_FREELIST
  if (g_nfree > 0) {
    v = g_free[--g_nfree];
    PyObject_Init(reinterpret_cast<PyObject*>(v), g_type);
  }
#endif
  if (v == nullptr) {
    v = PyObject_New(View, g_type);
    if (v == nullptr) return nullptr;
    v->levels = nullptr;
    v->cap = 0;
  }
  v->t = t;
  v->source = Py_NewRef(source);
  v->nb = 0;
  v->na = 0;
  v->snapshot = nullptr;
  const auto n = static_cast<Py_ssize_t>(nb + na);
  // A new view has no room yet: an empty book (no level either side) still gets some, so that its
  // levels are never null.
  if (n > v->cap || v->levels == nullptr) [[unlikely]] {
    const Py_ssize_t cap = std::max<Py_ssize_t>({n, 2 * v->cap, 1});
    void* room = PyMem_Realloc(v->levels, static_cast<std::size_t>(cap) * sizeof(Level));
    if (room == nullptr) {
      Py_DECREF(v);
      PyErr_NoMemory();
      return nullptr;
    }
    v->levels = static_cast<Level*>(room);
    v->cap = cap;
  }
  // Plain pairs of doubles: copied as bytes.
  static_assert(std::is_trivially_copy_constructible_v<Level> && std::is_trivially_destructible_v<Level>);
  if (nb != 0) std::memcpy(static_cast<void*>(v->levels), bids, nb * sizeof(Level));
  if (na != 0) std::memcpy(static_cast<void*>(v->levels + nb), asks, na * sizeof(Level));
  v->nb = static_cast<Py_ssize_t>(nb);
  v->na = static_cast<Py_ssize_t>(na);
  return reinterpret_cast<PyObject*>(v);
}

bool book_view_levels(PyObject* o, std::span<const Level>& bids, std::span<const Level>& asks) {
  if (Py_TYPE(o) != g_type) return false;
  const View* v = as_view(o);
  bids = {bids_of(v), static_cast<std::size_t>(v->nb)};
  asks = {asks_of(v), static_cast<std::size_t>(v->na)};
  return true;
}

bool book_levels(PyObject* o, std::span<const Level>& bids, std::span<const Level>& asks) {
  if (book_view_levels(o, bids, asks)) return true;
  static PyTypeObject* snap = nullptr;  // a class, once made, lives for the process
  if (snap == nullptr) {
    const kit::pb::detail::type_info* ti = kit::pb::detail::get_type_info(typeid(OrderbookSnapshot));
    if (ti != nullptr) snap = ti->type;
  }
  if (snap == nullptr || !PyObject_TypeCheck(o, snap)) return false;
  const OrderbookSnapshot& s = kit::instance_value<OrderbookSnapshot>(o);
  bids = s.bids;
  asks = s.asks;
  return true;
}

void register_book_view(kit::Registry& reg) {
  if (!ready()) throw kit::pb::error_already_set();
  kit::pb::module_& m = reg.module();
  if (PyModule_AddObjectRef(m.ptr(), "_Book", reinterpret_cast<PyObject*>(g_type)) < 0)
    throw kit::pb::error_already_set();
  namespace pb = kit::pb;
  m.def(
      "_watch_new",
      [](const pb::dict& settings) {
        auto w = std::make_unique<BookWatch>();
        set_all(*w, settings);
        return kit::owning_capsule<BookWatch, kWatchCapsule>(w.release());
      },
      pb::arg("settings"),
      "What a strategy watches, for one run: settings maps a market id (None: every other market) to\n"
      "(depth, prints[, after_fills]): its book is told when its top `depth` levels a side changed since the\n"
      "book last told (-1: every book; 0: none) and, with after_fills, at its first book after a fill of the\n"
      "strategy's in it (see _watch_filled); its prints when `prints`.");
  m.def(
      "_watch_set",
      [](const pb::object& watch, const pb::dict& settings) {
        BookWatch* w = book_watch_of(watch.ptr());
        if (w == nullptr) throw pb::type_error("watch must come from _watch_new()");
        set_all(*w, settings);
      },
      pb::arg("watch"), pb::arg("settings"),
      "Changes the settings of the markets named in `settings` (as _watch_new takes them); each one's next book is told.");
  m.def(
      "_watch_wants",
      [](const pb::object& watch, const std::string& market_id, const pb::object& book) {
        BookWatch* w = book_watch_of(watch.ptr());
        if (w == nullptr) return true;
        std::span<const Level> b, a;
        if (!book_levels(book.ptr(), b, a))
          throw pb::type_error(std::string("book must be an OrderbookSnapshot, not ") + Py_TYPE(book.ptr())->tp_name);
        return BookWatch::tell(w->of(market_id), b.data(), b.size(), a.data(), a.size());
      },
      pb::arg("watch"), pb::arg("market_id"), pb::arg("book"),
      "Whether the market's book is one to tell under `watch` (None: every one); a told book is recorded.");
  m.def(
      "_watch_filled",
      [](const pb::object& watch, const std::string& market_id) {
        if (BookWatch* w = book_watch_of(watch.ptr())) w->filled(market_id);
      },
      pb::arg("watch"), pb::arg("market_id"),
      "One of the strategy's orders in the market filled: under `watch` (None: none) its next book is told\n"
      "when the market is watched with after_fills.");
  m.def(
      "_watch_prints",
      [](const pb::object& watch, const std::string& market_id) {
        BookWatch* w = book_watch_of(watch.ptr());
        return w == nullptr || w->of(market_id).prints;
      },
      pb::arg("watch"), pb::arg("market_id"), "Whether the market's prints are told under `watch` (None: every one).");
}

}  // namespace zv::bind
