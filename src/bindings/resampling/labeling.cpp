// Event sampling and triple-barrier / meta labelling. Volatility estimates
// and labelling run without the interpreter lock on long series, and stop at
// Ctrl-C.
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "quant/resampling/labeling.hpp"

namespace zv::bind {
namespace {

struct PtSl {
  double pt = 0.0;
  double sl = 0.0;
};

struct Signals {
  std::vector<std::pair<std::uint64_t, std::int32_t>> items;
};

// One scan per event, each up to max_holding prices (0: to the end).
bool labels_work(const std::vector<double>& prices, std::uint64_t events, std::uint64_t max_holding) {
  const std::uint64_t scan = max_holding == 0 ? prices.size() : std::min<std::uint64_t>(max_holding, prices.size());
  return kit::long_work(prices.size(), 64) || kit::long_work(events, scan);
}

}  // namespace
}  // namespace zv::bind

namespace zv::kit {

template <>
struct Arg<zv::bind::PtSl> {
  static zv::bind::PtSl load(PyObject* h, const char* a) {
    std::vector<double> v = Arg<std::vector<double>>::load(h, a);
    if (v.size() != 2)
      throw ArgError::value("expected a sequence of length 2 (got " + std::to_string(v.size()) + ")");
    return {v[0], v[1]};
  }
};

template <>
struct PyType<zv::bind::PtSl> {
  static std::string text(bool) { return "Sequence[float]"; }
};

// Signals are (index, side) tuples; a list in their place is refused.
template <>
struct Arg<zv::bind::Signals> {
  static zv::bind::Signals load(PyObject* h, const char* a) {
    check_sequence(h, a);
    pb::object seq = sequence_snapshot(h, a);
    const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    zv::bind::Signals out;
    out.items.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PyTuple_GET_ITEM(seq.ptr(), i);
      if (!PyTuple_Check(item))
        throw_type_error(a, std::string("'") + Py_TYPE(item)->tp_name + "' object is not an instance of 'tuple'");
      const Py_ssize_t len = PyTuple_GET_SIZE(item);
      if (len != 2)
        throw ArgError::value("expected tuple of length 2, but got tuple of length " + std::to_string(len));
      out.items.emplace_back(Arg<std::uint64_t>::load(PyTuple_GET_ITEM(item, 0), a),
                             Arg<std::int32_t>::load(PyTuple_GET_ITEM(item, 1), a));
    }
    return out;
  }
};
template <>
struct PyType<zv::bind::Signals> {
  static std::string text(bool) { return "Sequence[tuple[int, int]]"; }
};

}  // namespace zv::kit

namespace zv::bind {

void register_labeling(kit::Registry& r) {
  r.add_class<BarrierLabel>("BarrierLabel", [](kit::ClassBuilder<BarrierLabel>& b) {
    b.readonly("event_idx", &BarrierLabel::event_idx, "Index in the price series where the event started.");
    b.readonly("label", &BarrierLabel::label, "Label: -1, 0 or +1 (meta labels: 0 or 1).");
    b.readonly("ret", &BarrierLabel::ret, "Log return from entry to barrier touch.");
    b.readonly("barrier", &BarrierLabel::barrier, "Barrier touched: \"pt\", \"sl\" or \"vb\".");
    b.readonly("touch_idx", &BarrierLabel::touch_idx, "Index in the price series where the barrier was touched.");
    b.special("__repr__", [](const BarrierLabel& v) { return repr(v); });
  });
  r.add_function("get_daily_vol", "(prices, span)",
                 "Compute exponentially weighted daily volatility from a price series.\n"
                 "\n"
                 "Log returns feed an expanding-window standard deviation for the first\n"
                 "`span` returns and an exponentially weighted one (alpha = 2 / (span + 1))\n"
                 "afterwards. The result has one value per price; the first two are 0.0.",
                 [](std::vector<double> prices, std::uint64_t span) {
                   return kit::nogil([&](const kit::Steps& s) { return get_daily_vol(prices, span, s); },
                                     kit::long_work(prices.size(), 64));
                 });
  r.add_function("cusum_filter", "(prices, threshold)",
                 "Symmetric CUSUM filter for event-driven sampling (Chapter 2.5.2.1).\n"
                 "\n"
                 "Accumulates positive and negative price changes and emits the index at\n"
                 "which either sum reaches `threshold`, then resets both sums.",
                 [](std::vector<double> prices, double threshold) { return cusum_filter(prices, threshold); });
  r.add_function("triple_barrier_labels", "(prices, timestamps, events, pt_sl, min_ret, max_holding, vol_span)",
                 "Triple barrier labeling (Chapter 3.2-3.4).\n"
                 "\n"
                 "For each event index e with volatility sigma(e):\n"
                 "  upper = p_e * (1 + pt_sl[0] * sigma), lower = p_e * (1 - pt_sl[1] * sigma),\n"
                 "  vertical = e + max_holding (0: end of series).\n"
                 "The first barrier touched sets the label: +1 profit-taking, -1 stop-loss,\n"
                 "the sign of the return at the vertical barrier; 0 when |ret| < min_ret.",
                 [](std::vector<double> prices, std::vector<double> timestamps, std::vector<std::uint64_t> events,
                    PtSl pt_sl, double min_ret, std::uint64_t max_holding, std::uint64_t vol_span) {
                   return kit::nogil(
                       [&](const kit::Steps& s) {
                         return triple_barrier_labels(prices, timestamps.size(), events, pt_sl.pt, pt_sl.sl, min_ret,
                                                      max_holding, vol_span, s);
                       },
                       labels_work(prices, events.size(), max_holding));
                 });
  r.add_function("meta_labels", "(prices, timestamps, primary_signals, pt_sl, max_holding, vol_span)",
                 "Meta-labeling (Chapter 3.6).\n"
                 "\n"
                 "primary_signals holds (event index, side) tuples, side +1 or -1. The\n"
                 "profit-taking multiplier guards the favourable direction. The label is 1\n"
                 "when side * ret > 0 (the primary bet was right) and 0 otherwise.",
                 [](std::vector<double> prices, std::vector<double> timestamps, Signals primary_signals, PtSl pt_sl,
                    std::uint64_t max_holding, std::uint64_t vol_span) {
                   return kit::nogil(
                       [&](const kit::Steps& s) {
                         return meta_labels(prices, timestamps.size(), primary_signals.items, pt_sl.pt, pt_sl.sl,
                                            max_holding, vol_span, s);
                       },
                       labels_work(prices, primary_signals.items.size(), max_holding));
                 });
  r.add_function("drop_labels", "(labels, min_pct)",
                 "Drop rare labels that don't meet a minimum percentage threshold (Chapter 3.7).\n"
                 "\n"
                 "Keeps the labels whose class holds at least ceil(min_pct * len(labels))\n"
                 "labels; min_pct must lie in [0, 1].",
                 [](std::vector<BarrierLabel> labels, double min_pct) { return drop_labels(labels, min_pct); });
}

}  // namespace zv::bind
