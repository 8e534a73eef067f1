// The book handed to a Python strategy at each book event of a replay (and
// of a live run, from its book builder's rows: the same object and reads). A
// pybind11 OrderbookSnapshot per event paid for its instance machinery (the
// instance registry, the holder, the type-info lookups) and a second copy of
// the levels; this type is a plain object that owns one copy, written
// straight from the simulator's book, and answers the calls strategies make
// at every event (best_bid, best_ask, mid, spread, the levels, depth,
// imbalance, VWAP mid, depth within a distance) itself, from the levels it
// holds and with the snapshot's own arithmetic (core/orderbook's book::). A
// call of another shape (an argument of another type, a keyword the
// snapshot does not take) and the rest of OrderbookSnapshot's methods are
// answered by an OrderbookSnapshot of the same book, made on first need, so
// their conversions and messages are that class's own.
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

// The top levels' tuples (best_bid()/best_ask(), bids(n)/asks(n), the first
// of bids()/asks()) are handed out again while the level at that place is the
// same to the bit: top levels holding still allocate nothing. A tuple and its
// floats are never written.
constexpr std::size_t kKeep = 8;
PyObject* g_kept[2][kKeep] = {};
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

// The tuple of `l`, the level at place `at` of `side` (0 bids, 1 asks): a new reference.
PyObject* kept_tuple(int side, std::size_t at, const Level& l) {
#ifdef ZV_VIEW_FREELIST
  if (at < kKeep) {
    PyObject*& kept = g_kept[side][at];
    if (kept != nullptr && same_bits(PyTuple_GET_ITEM(kept, 0), l.first) &&
        same_bits(PyTuple_GET_ITEM(kept, 1), l.second))
      return Py_NewRef(kept);
    PyObject* t = level_tuple(l);
    if (t != nullptr) Py_XSETREF(kept, Py_NewRef(t));
    return t;
  }
#else
  (void)side;
  (void)at;
#endif
  return level_tuple(l);
}

PyObject* best(int side, const Level* l) {
  if (l == nullptr) Py_RETURN_NONE;
  return kept_tuple(side, 0, *l);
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

PyObject* level_list(int side, const Level* l, Py_ssize_t n) {
  PyObject* out = PyList_New(n);
  if (out == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* t = kept_tuple(side, static_cast<std::size_t>(i), l[i]);
    if (t == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    PyList_SET_ITEM(out, i, t);
  }
  return out;
}

// The one optional argument `name` of a read, positional or by keyword (null when not given); false
// for a call of any other shape.
bool one_arg(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, const char* name, PyObject*& out) {
  const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
  const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
  if (n + nkw > 1) return false;
  if (nkw == 1 && PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), name) != 0) return false;
  out = n + nkw == 1 ? args[0] : nullptr;
  return true;
}

// bids(n)/asks(n): the top n levels of a side (None or not given: all of them).
PyObject* top_levels(const char* method, int side, const Level* l, Py_ssize_t have, PyObject* const* args, Py_ssize_t nargsf,
                     PyObject* kwnames) {
  PyObject* arg = nullptr;
  if (!one_arg(args, nargsf, kwnames, "n", arg)) {
    const Py_ssize_t n = PyVectorcall_NARGS(nargsf);
    if (n > 1 || (kwnames != nullptr && n + PyTuple_GET_SIZE(kwnames) > 1))
      return PyErr_Format(PyExc_TypeError, "%s() takes at most 1 argument (n)", method);
    return PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", method,
                        PyTuple_GET_ITEM(kwnames, 0));
  }
  Py_ssize_t take = have;
  if (arg != nullptr && arg != Py_None) {
    // A bool is no count of levels (True would read one level).
    if (PyBool_Check(arg) || !PyIndex_Check(arg))
      return PyErr_Format(PyExc_TypeError, "%s: n must be an int (a number of levels) or None, not %s", method,
                          Py_TYPE(arg)->tp_name);
    PyObject* i = PyNumber_Index(arg);
    if (i == nullptr) return nullptr;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(i, &overflow);
    Py_DECREF(i);
    if (v == -1 && PyErr_Occurred()) return nullptr;
    if (overflow < 0 || (overflow == 0 && v < 0))
      return PyErr_Format(PyExc_ValueError, "%s: n must be >= 0 (a number of levels), got %S", method, arg);
    if (overflow == 0 && v < have) take = static_cast<Py_ssize_t>(v);
  }
  return level_list(side, l, take);
}

PyObject* m_bids(PyObject* o, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return top_levels("bids", 0, bids_of(as_view(o)), as_view(o)->nb, args, nargsf, kwnames);
}
PyObject* m_asks(PyObject* o, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return top_levels("asks", 1, asks_of(as_view(o)), as_view(o)->na, args, nargsf, kwnames);
}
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

// How a read's `levels` was given: read here, left to the snapshot's method (a type other than an int or
// None, an int past a C long), or refused (an exception set).
enum class Given { Read, Snapshot, Refused };

// `levels` of `method`: an int >= 0, None (every level) when `none_ok`, or `dflt` when not given.
Given levels_of(const char* method, PyObject* arg, bool none_ok, std::size_t dflt, std::size_t all,
                std::size_t& out) {
  if (arg == nullptr) {
    out = dflt;
    return Given::Read;
  }
  if (arg == Py_None) {
    if (!none_ok) return Given::Snapshot;
    out = all;
    return Given::Read;
  }
  if (!PyLong_CheckExact(arg)) return Given::Snapshot;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(arg, &overflow);
  if (overflow > 0) return Given::Snapshot;
  if (overflow < 0 || v < 0) {
    PyErr_Format(PyExc_ValueError, "%s: levels must be >= 0 (a number of levels), got %S", method, arg);
    return Given::Refused;
  }
  out = static_cast<std::size_t>(v);
  return Given::Read;
}

book::Side bid_side(const View* v) { return {bids_of(v), static_cast<std::size_t>(v->nb)}; }
book::Side ask_side(const View* v) { return {asks_of(v), static_cast<std::size_t>(v->na)}; }

// A read of `levels` answered from the view's levels by `f(view, levels)`; any other call shape by the
// snapshot's method.
template <const char* Name, bool NoneOk, std::size_t Default, class F>
PyObject* levels_read(PyObject* o, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, F f) {
  const View* v = as_view(o);
  PyObject* arg = nullptr;
  std::size_t levels = 0;
  if (one_arg(args, nargsf, kwnames, "levels", arg)) {
    // Where None is taken (bid_depth, ask_depth) it and no argument read the whole side.
    constexpr std::size_t all = static_cast<std::size_t>(-1);
    switch (levels_of(Name, arg, NoneOk, NoneOk ? all : Default, all, levels)) {
      case Given::Read:
        return PyFloat_FromDouble(f(v, levels));
      case Given::Refused:
        return nullptr;
      case Given::Snapshot:
        break;
    }
  }
  return forwarded<Name>(o, args, nargsf, kwnames);
}

PyObject* m_vwap_mid(PyObject* o, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return levels_read<k_vwap_mid, false, 5>(o, args, nargsf, kwnames, [](const View* v, std::size_t n) {
    return book::vwap_mid(bid_side(v), ask_side(v), n);
  });
}
PyObject* m_imbalance(PyObject* o, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return levels_read<k_imbalance, false, 5>(o, args, nargsf, kwnames, [](const View* v, std::size_t n) {
    return book::imbalance(bid_side(v), ask_side(v), n);
  });
}
PyObject* m_bid_depth(PyObject* o, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return levels_read<k_bid_depth, true, 0>(o, args, nargsf, kwnames,
                                           [](const View* v, std::size_t n) { return book::depth(bid_side(v), n); });
}
PyObject* m_ask_depth(PyObject* o, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  return levels_read<k_ask_depth, true, 0>(o, args, nargsf, kwnames,
                                           [](const View* v, std::size_t n) { return book::depth(ask_side(v), n); });
}

PyObject* m_depth_within(PyObject* o, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
  PyObject* arg = nullptr;
  if (one_arg(args, nargsf, kwnames, "price_range", arg) && arg != nullptr && PyFloat_CheckExact(arg)) {
    const View* v = as_view(o);
    const auto [b, a] = book::depth_within(bid_side(v), ask_side(v), PyFloat_AS_DOUBLE(arg));
    PyObject* pb = PyFloat_FromDouble(b);
    if (pb == nullptr) return nullptr;
    PyObject* pa = PyFloat_FromDouble(a);
    if (pa == nullptr) {
      Py_DECREF(pb);
      return nullptr;
    }
    PyObject* t = PyTuple_New(2);
    if (t == nullptr) {
      Py_DECREF(pb);
      Py_DECREF(pa);
      return nullptr;
    }
    PyTuple_SET_ITEM(t, 0, pb);
    PyTuple_SET_ITEM(t, 1, pa);
    return t;
  }
  return forwarded<k_depth_within>(o, args, nargsf, kwnames);
}

// The book's levels as a read-only buffer of doubles (price, size, price, size, ..., bids then asks),
// holding the book: what arrays() hands numpy. The book is never written once handed out, so an array
// kept past the call still reads this book's levels, never freed memory.
struct Levels {
  PyObject_HEAD
  PyObject* book;  // a View, referenced
  Py_ssize_t shape;
};

PyTypeObject* g_levels_type = nullptr;

void levels_dealloc(PyObject* o) {
  PyTypeObject* type = Py_TYPE(o);
  Py_CLEAR(reinterpret_cast<Levels*>(o)->book);
  PyObject_Free(o);
  Py_DECREF(type);
}

int levels_getbuffer(PyObject* o, Py_buffer* b, int flags) {
  if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
    PyErr_SetString(PyExc_BufferError, "a book's levels are read-only");
    return -1;
  }
  Levels* l = reinterpret_cast<Levels*>(o);
  b->obj = Py_NewRef(o);
  b->buf = as_view(l->book)->levels;
  b->len = l->shape * static_cast<Py_ssize_t>(sizeof(double));
  b->readonly = 1;
  b->itemsize = sizeof(double);
  b->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("d") : nullptr;
  b->ndim = 1;
  b->shape = (flags & PyBUF_ND) == PyBUF_ND ? &l->shape : nullptr;
  b->strides = nullptr;
  b->suboffsets = nullptr;
  b->internal = nullptr;
  return 0;
}

// numpy.frombuffer, imported on first use (the module imports numpy nowhere else).
PyObject* frombuffer() {
  static PyObject* fn = nullptr;
  if (fn == nullptr) {
    PyObject* np = PyImport_ImportModule("numpy");
    if (np == nullptr) return nullptr;
    fn = PyObject_GetAttrString(np, "frombuffer");
    Py_DECREF(np);
  }
  return fn;
}

// arr[start::2]: every other double from `start`, up to `stop`.
PyObject* every_other(PyObject* arr, Py_ssize_t start, Py_ssize_t stop) {
  PyObject* a = PyLong_FromSsize_t(start);
  PyObject* b = a != nullptr ? PyLong_FromSsize_t(stop) : nullptr;
  PyObject* c = b != nullptr ? PyLong_FromLong(2) : nullptr;
  PyObject* sl = c != nullptr ? PySlice_New(a, b, c) : nullptr;
  Py_XDECREF(a);
  Py_XDECREF(b);
  Py_XDECREF(c);
  if (sl == nullptr) return nullptr;
  PyObject* out = PyObject_GetItem(arr, sl);
  Py_DECREF(sl);
  return out;
}

PyObject* m_arrays(PyObject* o, PyObject*) {
  PyObject* fn = frombuffer();
  if (fn == nullptr) return nullptr;
  const View* v = as_view(o);
  Levels* l = PyObject_New(Levels, g_levels_type);
  if (l == nullptr) return nullptr;
  l->book = Py_NewRef(o);
  l->shape = 2 * (v->nb + v->na);
  PyObject* arr = PyObject_CallOneArg(fn, reinterpret_cast<PyObject*>(l));  // float64 is frombuffer's dtype
  Py_DECREF(l);
  if (arr == nullptr) return nullptr;
  const Py_ssize_t nb2 = 2 * v->nb, all = 2 * (v->nb + v->na);
  PyObject* out = PyTuple_New(4);
  if (out != nullptr) {
    const Py_ssize_t from[4][2] = {{0, nb2}, {1, nb2}, {nb2, all}, {nb2 + 1, all}};
    for (Py_ssize_t k = 0; k < 4; ++k) {
      PyObject* part = every_other(arr, from[k][0], from[k][1]);
      if (part == nullptr) {
        Py_CLEAR(out);
        break;
      }
      PyTuple_SET_ITEM(out, k, part);
    }
  }
  Py_DECREF(arr);
  return out;
}

PyObject* view_repr(PyObject* o) {
  PyObject* s = snapshot_of(o);
  return s == nullptr ? nullptr : PyObject_Repr(s);
}

PyObject* get_timestamp(PyObject* o, void*) { return PyFloat_FromDouble(as_view(o)->t); }
PyObject* get_source(PyObject* o, void*) { return Py_NewRef(as_view(o)->source); }

#define ZV_READ(name, sig, doc)                                                                             \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&m_##name)), METH_FASTCALL | METH_KEYWORDS, \
   #name sig "\n--\n\n" doc}

PyMethodDef g_methods[] = {
    ZV_READ(bids, "($self, n=None)",
            "All bid levels as list of (price, size) tuples, descending by price.\n"
            "With n, the top n of them only (all when the side has fewer; the rest are not read)."),
    ZV_READ(asks, "($self, n=None)",
            "All ask levels as list of (price, size) tuples, ascending by price.\n"
            "With n, the top n of them only (all when the side has fewer; the rest are not read)."),
    {"arrays", m_arrays, METH_NOARGS,
     "arrays($self)\n--\n\n"
     "The whole book as numpy arrays: (bid_prices, bid_sizes, ask_prices, ask_sizes), float64, best first,\n"
     "read-only views of the book's own levels (no copy). They are meant for use during the call that got\n"
     "the book; kept after it, they still read this book's levels (each array holds the book), never a\n"
     "later book's."},
    {"bid_depth_levels", m_bid_levels, METH_NOARGS, "bid_depth_levels($self)\n--\n\nNumber of bid levels."},
    {"ask_depth_levels", m_ask_levels, METH_NOARGS, "ask_depth_levels($self)\n--\n\nNumber of ask levels."},
    {"best_bid", m_best_bid, METH_NOARGS, "best_bid($self)\n--\n\nBest bid (price, size) or None."},
    {"best_ask", m_best_ask, METH_NOARGS, "best_ask($self)\n--\n\nBest ask (price, size) or None."},
    {"spread", m_spread, METH_NOARGS, "spread($self)\n--\n\nSpread: best_ask - best_bid. Returns 0.0 if no levels."},
    {"mid", m_mid, METH_NOARGS, "mid($self)\n--\n\nMid price: (best_bid + best_ask) / 2. Returns 0.0 if no levels."},
    ZV_READ(vwap_mid, "($self, levels=5)", "Volume-weighted mid price using top N levels."),
    ZV_READ(imbalance, "($self, levels=5)",
            "Order book imbalance: bid_size / (bid_size + ask_size) for top N levels.\n"
            "Returns 0.5 (balanced) if no data. >0.5 = buy pressure, <0.5 = sell pressure."),
    ZV_READ(bid_depth, "($self, levels=None)", "Total bid depth (size) across top N levels."),
    ZV_READ(ask_depth, "($self, levels=None)", "Total ask depth (size) across top N levels."),
    ZV_READ(depth_within, "($self, price_range)",
            "Cumulative depth at a given price deviation from mid.\nReturns (bid_depth_within, ask_depth_within)."),
    {"__reduce_ex__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forwarded<k_reduce_ex>)),
     METH_FASTCALL | METH_KEYWORDS, "Pickles (and copies) as the OrderbookSnapshot of the same book."},
    {nullptr, nullptr, 0, nullptr}};

#undef ZV_READ

PyGetSetDef g_getset[] = {
    {"timestamp", get_timestamp, nullptr, "Time of the book in Unix seconds (the event's).", nullptr},
    {"source", get_source, nullptr, "The market the book is of.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

bool ready() {
  if (g_type != nullptr) return true;
  static char doc[] =
      "A market's book as a strategy's on_book gets it, in a backtest and live: OrderbookSnapshot's attributes and "
      "methods (bids(n) and asks(n) also give the top n levels alone, arrays() the whole book as numpy arrays), "
      "read-only, its levels the book's after the event. Pickled or copied, it becomes an OrderbookSnapshot.";
  static PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&view_dealloc)},
                                {Py_tp_repr, reinterpret_cast<void*>(&view_repr)},
                                {Py_tp_methods, g_methods},
                                {Py_tp_getset, g_getset},
                                {Py_tp_doc, doc},
                                {0, nullptr}};
  // Final (no subclass may change what it holds) and made only here.
  static PyType_Spec spec{"_zorvane._Book", static_cast<int>(sizeof(View)), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, slots};
  static PyType_Slot level_slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&levels_dealloc)},
                                      {Py_bf_getbuffer, reinterpret_cast<void*>(&levels_getbuffer)},
                                      {Py_tp_doc, const_cast<char*>("A book's levels as a read-only buffer.")},
                                      {0, nullptr}};
  static PyType_Spec level_spec{"_zorvane._BookLevels", static_cast<int>(sizeof(Levels)), 0,
                                Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                                level_slots};
  g_levels_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&level_spec));
  if (g_levels_type == nullptr) return false;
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
      "_book_view",
      [](double timestamp, const pb::object& source, const pb::object& bids, const pb::object& asks) {
        if (!PyUnicode_Check(source.ptr()))
          throw ArgError::type(std::string("source must be a str, not ") + Py_TYPE(source.ptr())->tp_name);
        // A book builder's row: (price, size) pairs one after the other, a NaN price where a level is not.
        const auto side = [](const pb::object& row, const char* name) {
          const kit::F64Span flat = kit::Arg<std::span<const double>>::load(row.ptr(), name);
          const std::span<const double> v = flat;
          if (v.size() % 2 != 0)
            throw ArgError::value(std::string(name) + " must hold (price, size) pairs, got " + std::to_string(v.size()) +
                                  " numbers");
          std::vector<Level> out;
          out.reserve(v.size() / 2);
          for (std::size_t k = 0; k < v.size(); k += 2)
            if (!std::isnan(v[k])) out.emplace_back(v[k], v[k + 1]);
          return out;
        };
        const std::vector<Level> b = side(bids, "bids");
        const std::vector<Level> a = side(asks, "asks");
        PyObject* view = book_view_new(timestamp, source.ptr(), b.data(), b.size(), a.data(), a.size());
        if (view == nullptr) throw pb::error_already_set();
        return pb::reinterpret_steal<pb::object>(view);
      },
      pb::arg("timestamp"), pb::arg("source"), pb::arg("bids"), pb::arg("asks"),
      "The book a strategy's on_book gets (as a replay gives it) at `timestamp` of market `source`, from a book\n"
      "builder's rows `bids` and `asks`: (price, size) pairs flat, best first, NaN-priced pairs left out.");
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
