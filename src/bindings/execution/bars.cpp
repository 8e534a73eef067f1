// Information-driven bars. The builders run without the interpreter lock on
// long tick series, and stop at Ctrl-C.
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "quant/execution/bars.hpp"

namespace zv::bind {

using namespace zv::quant;
using Vec = std::vector<double>;

namespace {
bool long_bars(const Vec& t) { return kit::long_work(t.size(), 16); }
}  // namespace

void register_bars(kit::Registry& r) {
  r.add_class<Bar>("Bar", [](kit::ClassBuilder<Bar>& b) {
    b.readonly("timestamp", &Bar::timestamp, "Timestamp of the bar's first tick.");
    b.readonly("open", &Bar::open, "Price of the first tick.");
    b.readonly("high", &Bar::high, "Highest tick price of the bar.");
    b.readonly("low", &Bar::low, "Lowest price of the bar.");
    b.readonly("close", &Bar::close, "Price of the last tick.");
    b.readonly("volume", &Bar::volume, "Sum of the ticks' volumes.");
    b.readonly("vwap", &Bar::vwap, "Σ price × volume / Σ volume when the bar's volume is greater than 0, else the close.");
    b.readonly("n_ticks", &Bar::n_ticks, "Number of ticks in the bar, at least 1.");
    b.special("__repr__", [](const Bar& v) { return repr(v); });
  });
  r.add_function("tick_bars", "(timestamps, prices, volumes, threshold)",
                 "Sample a new bar every `threshold` ticks.\n"
                 "\n"
                 "Args:\n"
                 "    timestamps: tick timestamps (float64, e.g. Unix epoch seconds)\n"
                 "    prices: tick prices\n"
                 "    volumes: tick volumes\n"
                 "    threshold: number of ticks per bar",
                 [](Vec t, Vec p, Vec v, std::uint64_t th) {
                   return kit::nogil([&](const kit::Steps& s) { return tick_bars(t, p, v, th, s); }, long_bars(t));
                 });
  r.add_function("volume_bars", "(timestamps, prices, volumes, threshold)",
                 "Sample a new bar every time cumulative volume exceeds `threshold`.\n"
                 "\n"
                 "Args:\n"
                 "    timestamps: tick timestamps\n"
                 "    prices: tick prices\n"
                 "    volumes: tick volumes\n"
                 "    threshold: cumulative volume threshold per bar",
                 [](Vec t, Vec p, Vec v, double th) {
                   return kit::nogil([&](const kit::Steps& s) { return volume_bars(t, p, v, th, s); }, long_bars(t));
                 });
  r.add_function("dollar_bars", "(timestamps, prices, volumes, threshold)",
                 "Sample a new bar every time cumulative dollar volume (price * volume) exceeds `threshold`.\n"
                 "\n"
                 "Args:\n"
                 "    timestamps: tick timestamps\n"
                 "    prices: tick prices\n"
                 "    volumes: tick volumes\n"
                 "    threshold: cumulative dollar volume threshold per bar",
                 [](Vec t, Vec p, Vec v, double th) {
                   return kit::nogil([&](const kit::Steps& s) { return dollar_bars(t, p, v, th, s); }, long_bars(t));
                 });
  r.add_function("tick_imbalance_bars", "(timestamps, prices, volumes, initial_estimate)",
                 "Tick Imbalance Bars (TIBs).\n"
                 "\n"
                 "Samples a new bar when the absolute cumulative tick imbalance\n"
                 "exceeds a dynamically estimated threshold.\n"
                 "- b_t = sign(price_t - price_{t-1}), b_0 = 1\n"
                 "- theta_t = sum(b_i) from start of current bar\n"
                 "- New bar when |theta_t| >= expected_T\n"
                 "- expected_T updated via EWM of bar lengths\n"
                 "\n"
                 "Args:\n"
                 "    timestamps: tick timestamps\n"
                 "    prices: tick prices\n"
                 "    volumes: tick volumes\n"
                 "    initial_estimate: initial expected |imbalance| threshold (E_0[T])",
                 [](Vec t, Vec p, Vec v, double e) {
                   return kit::nogil([&](const kit::Steps& s) { return tick_imbalance_bars(t, p, v, e, s); }, long_bars(t));
                 });
  r.add_function("volume_imbalance_bars", "(timestamps, prices, volumes, initial_estimate)",
                 "Volume Imbalance Bars (VIBs).\n"
                 "\n"
                 "Same as tick imbalance bars, but weights by volume:\n"
                 "theta_t = sum(b_i * v_i) from start of current bar.\n"
                 "\n"
                 "Args:\n"
                 "    timestamps: tick timestamps\n"
                 "    prices: tick prices\n"
                 "    volumes: tick volumes\n"
                 "    initial_estimate: initial expected |volume imbalance| threshold",
                 [](Vec t, Vec p, Vec v, double e) {
                   return kit::nogil([&](const kit::Steps& s) { return volume_imbalance_bars(t, p, v, e, s); }, long_bars(t));
                 });
  r.add_function("tick_run_bars", "(timestamps, prices, volumes, initial_estimate)",
                 "Tick Run Bars (TRBs).\n"
                 "\n"
                 "Counts runs of buy ticks and sell ticks separately.\n"
                 "Samples a new bar when max(buy_run, sell_run) >= expected threshold.\n"
                 "\n"
                 "Args:\n"
                 "    timestamps: tick timestamps\n"
                 "    prices: tick prices\n"
                 "    volumes: tick volumes\n"
                 "    initial_estimate: initial expected max run length",
                 [](Vec t, Vec p, Vec v, double e) {
                   return kit::nogil([&](const kit::Steps& s) { return tick_run_bars(t, p, v, e, s); }, long_bars(t));
                 });
  r.add_function("volume_run_bars", "(timestamps, prices, volumes, initial_estimate)",
                 "Volume Run Bars (VRBs).\n"
                 "\n"
                 "Same as tick run bars, but accumulates volume in buy/sell runs\n"
                 "rather than counting ticks.\n"
                 "\n"
                 "Args:\n"
                 "    timestamps: tick timestamps\n"
                 "    prices: tick prices\n"
                 "    volumes: tick volumes\n"
                 "    initial_estimate: initial expected max volume run",
                 [](Vec t, Vec p, Vec v, double e) {
                   return kit::nogil([&](const kit::Steps& s) { return volume_run_bars(t, p, v, e, s); }, long_bars(t));
                 });
}

}  // namespace zv::bind
