// Lead-lag analysis: result classes, Hayashi-Yoshida covariance, lagged
// cross-correlations, Granger tests and the lead-lag network. The four
// functions run without the interpreter lock when their work is large, and
// stop at Ctrl-C.
#include <algorithm>

#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "quant/dependence/lead_lag.hpp"

namespace zv::bind {

// Exposes lead-lag analysis to Python: three read-only result classes, then four functions that
// compare series in time. Each function wrapper takes its series as C++ vectors, works out a rough
// amount of work from their lengths and the lag range, and hands both the native call and that
// estimate to kit::nogil. The wrappers keep no state and do not check lengths or ordering
// themselves; the docstrings state what callers must supply. Results come back as plain numbers,
// lists of tuples or one of the result classes.
void register_lead_lag(kit::Registry& r) {
  r.add_class<LeadLagResult>("LeadLagResult", [](kit::ClassBuilder<LeadLagResult>& b) {
    b.readonly("correlation", &LeadLagResult::correlation, "Peak cross-correlation magnitude.");
    b.readonly("leader", &LeadLagResult::leader, "Name of the leading series.");
    b.readonly("lagger", &LeadLagResult::lagger, "Name of the lagging series.");
    b.readonly("lag_periods", &LeadLagResult::lag_periods, "Lag (in periods) at which peak correlation occurs.");
    b.readonly("p_value", &LeadLagResult::p_value, "Approximate p-value for the peak correlation.");
    b.special("__repr__", [](const LeadLagResult& v) { return repr(v); });
  });
  r.add_class<GrangerResult>("GrangerResult", [](kit::ClassBuilder<GrangerResult>& b) {
    b.readonly("f_statistic", &GrangerResult::f_statistic, "F-statistic from the Granger causality F-test.");
    b.readonly("p_value", &GrangerResult::p_value, "Approximate p-value of the F-test.");
    // This is the order chosen by the test, so it can be smaller than the max_lag that was passed
    // in.
    b.readonly("lag", &GrangerResult::lag, "Lag order used in the test.");
    // A fixed 5% cut-off; for another level, compare p_value directly.
    b.readonly("is_significant", &GrangerResult::is_significant, "Whether the test is significant at the 5% level.");
    b.special("__repr__", [](const GrangerResult& v) { return repr(v); });
  });
  r.add_class<LeadLagNetwork>("LeadLagNetwork", [](kit::ClassBuilder<LeadLagNetwork>& b) {
    // Direction is carried by position in the tuple, with the leader first.
    b.readonly("edges", &LeadLagNetwork::edges, "Directed edges: (leader, lagger, correlation).");
    // Membership depends on the balance of edges, so a series can be in neither list. If A leads B
    // and C, and B leads C, then A (2 out, 0 in) is a leader, C (0 out, 2 in) is a lagger, and B
    // (1 out, 1 in) is neither.
    b.readonly("leaders", &LeadLagNetwork::leaders,
               "Names of series that tend to lead (more out-edges than in-edges).");
    b.readonly("laggers", &LeadLagNetwork::laggers,
               "Names of series that tend to lag (more in-edges than out-edges).");
    b.special("__repr__", [](const LeadLagNetwork& v) { return repr(v); });
  });
  r.add_function("hayashi_yoshida", "(ts_a, prices_a, ts_b, prices_b)",
                 "Hayashi-Yoshida asynchronous covariance estimator.\n"
                 "\n"
                 "Sums the products of price changes over every pair of overlapping\n"
                 "observation intervals of the two series.\n"
                 "\n"
                 "Parameters\n"
                 "----------\n"
                 "ts_a, prices_a : list[float]\n"
                 "    Timestamps (sorted ascending) and prices of series A, of equal length.\n"
                 "ts_b, prices_b : list[float]\n"
                 "    Timestamps (sorted ascending) and prices of series B, of equal length.\n"
                 "\n"
                 "Returns\n"
                 "-------\n"
                 "float\n"
                 "    The covariance estimate.",
                 [](std::vector<double> ts_a, std::vector<double> prices_a, std::vector<double> ts_b,
                    std::vector<double> prices_b) {
                   // The estimate uses the two timestamp counts, as if each interval of A could
                   // meet each interval of B. Overlap of sorted intervals is usually much sparser,
                   // so this is a generous upper figure.
                   return kit::nogil(
                       [&](const kit::Steps& s) { return hayashi_yoshida(ts_a, prices_a, ts_b, prices_b, s); },
                       kit::long_work(ts_a.size(), ts_b.size()));
                 });
  r.add_function("cross_correlation_lags", "(x, y, max_lag)",
                 "Compute cross-correlation between two series at multiple lags.\n"
                 "\n"
                 "Parameters\n"
                 "----------\n"
                 "x, y : list[float]\n"
                 "    Series of equal length.\n"
                 "max_lag : int\n"
                 "    Largest lag in either direction.\n"
                 "\n"
                 "A positive lag means y is shifted forward (x leads y).\n"
                 "\n"
                 "Returns\n"
                 "-------\n"
                 "list[tuple[int, float]]\n"
                 "    (lag, correlation) sorted by lag.",
                 [](std::vector<double> x, std::vector<double> y, std::int32_t max_lag) {
                   // The lag range runs from -max_lag to max_lag, which is 2 * max_lag + 1 lags:
                   // 21 for a max_lag of 10. A negative max_lag is clamped to 0 before the cast,
                   // because -3 as an unsigned 64-bit number would be enormous; the estimate then
                   // counts one lag. The cast comes before the doubling so that a large 32-bit
                   // value cannot overflow. The clamp affects the estimate alone, and the native
                   // function receives max_lag unchanged.
                   return kit::nogil(
                       [&](const kit::Steps& s) { return lagged_cross_correlations(x, y, max_lag, s); },
                       kit::long_work(x.size(), 2 * static_cast<std::uint64_t>(std::max(max_lag, 0)) + 1, 5));
                 });
  // The test has a direction: it asks whether past x helps to predict y. Swap the arguments to
  // test the other way round.
  r.add_function("granger_causality", "(x, y, max_lag)",
                 "Granger causality F-test.\n"
                 "\n"
                 "Restricted model:   y_t = c + sum(a_i * y_{t-i}) + e_t\n"
                 "Unrestricted model: y_t = c + sum(a_i * y_{t-i}) + sum(b_i * x_{t-i}) + e_t\n"
                 "\n"
                 "The F statistic tests the joint significance of the b_i; the result\n"
                 "carries the lag order with the lowest p-value.",
                 [](std::vector<double> x, std::vector<double> y, std::uint64_t max_lag) {
                   // The lag order is passed twice because the cost of a least-squares fit grows
                   // with the square of the number of regressors. For 1000 points and max_lag 5
                   // the factors are 1000, 5 and 5. max_lag is unsigned here, so it needs no
                   // clamp.
                   return kit::nogil([&](const kit::Steps& s) { return granger_causality(x, y, max_lag, s); },
                                     kit::long_work(x.size(), max_lag, max_lag));
                 });
  r.add_function("lead_lag_network", "(series, names, max_lag)",
                 "Build a lead-lag network from pairwise cross-correlation analysis.\n"
                 "\n"
                 "For each pair, the cross-correlations at all lags give its dominant\n"
                 "lead-lag relation; edges point from leader to lagger.\n"
                 "\n"
                 "Parameters\n"
                 "----------\n"
                 "series : list[list[float]]\n"
                 "    Series of equal length.\n"
                 "names : list[str]\n"
                 "    One name per series.\n"
                 "max_lag : int\n"
                 "    Largest lag tried.\n"
                 "\n"
                 "Returns\n"
                 "-------\n"
                 "LeadLagNetwork",
                 [](std::vector<std::vector<double>> series, std::vector<std::string> names, std::int32_t max_lag) {
                   // An empty list of series counts as length 0, since front() needs at least one
                   // element. The first series gives the length for the rest, in line with the
                   // equal-length rule.
                   const std::uint64_t len = series.empty() ? 0 : series.front().size();
                   // The estimate combines series squared, points and lags: 20 series of 500
                   // points with max_lag 5 give 400, 500 and 11. Squaring counts ordered pairs,
                   // about twice the unique ones. The lag count uses the same clamp and cast as
                   // cross_correlation_lags.
                   return kit::nogil(
                       [&](const kit::Steps& s) { return lead_lag_network(series, names, max_lag, s); },
                       kit::long_work(series.size() * series.size(), len,
                                      2 * static_cast<std::uint64_t>(std::max(max_lag, 0)) + 1));
                 });
}

}  // namespace zv::bind
