// Live correlations: entries, regime shifts, contagion alerts and
// diversifiers, with their functions.
#include <algorithm>

#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "quant/dependence/correlation_regime.hpp"

namespace zv::bind {

namespace {
// The pairwise passes run without the interpreter lock when their work is
// large, and stop at Ctrl-C.
bool pairs_work(const std::vector<std::string>& ids, const std::vector<std::vector<double>>& returns) {
  // Uses the shorter of the two lists, so a length mismatch still gives a defined estimate. With
  // 100 ids and 80 rows, m is 80.
  const std::uint64_t m = std::min(ids.size(), returns.size());
  // The pair count is taken as m * m, an upper bound on the unique pairs: 80 markets count as
  // 6400, though there are 3160 pairs. The first row stands in for the length of the others, and
  // the empty check comes first because front() on an empty vector is undefined.
  return kit::long_work(m * m, returns.empty() ? 0 : returns.front().size(), 4);
}
}  // namespace

// Registers four result classes and then five functions. The two functions that walk the full
// return matrix go through kit::nogil with pairs_work as their estimate; the other three work on
// short flat lists or plain numbers and run directly.
void register_correlation_regime(kit::Registry& r) {
  r.add_class<CorrelationEntry>("CorrelationEntry", [](kit::ClassBuilder<CorrelationEntry>& b) {
    // This is the one class here that Python code can construct itself; the other three get no
    // init and come from native results.
    b.init([](std::string market_a, std::string market_b, double correlation, std::uint64_t num_observations) {
      // The braces fill the fields by position, so this order must match the struct. Swapping the
      // two market names would still compile, as both are strings.
      return CorrelationEntry{std::move(market_a), std::move(market_b), correlation, num_observations};
    });
    b.readonly("market_a", &CorrelationEntry::market_a, "First market of the pair.");
    b.readonly("market_b", &CorrelationEntry::market_b, "Second market of the pair.");
    b.readonly("correlation", &CorrelationEntry::correlation, "Pearson correlation of the two markets' series, in [-1, 1]; 0.0 for degenerate series.");
    b.readonly("num_observations", &CorrelationEntry::num_observations, "Number of paired observations the correlation used.");
    b.special("__repr__", [](const CorrelationEntry& v) { return repr(v); });
  });
  r.add_class<RegimeShiftResult>("RegimeShiftResult", [](kit::ClassBuilder<RegimeShiftResult>& b) {
    b.readonly("shifted", &RegimeShiftResult::shifted, "Whether the test fired.");
    b.readonly("old_mean_corr", &RegimeShiftResult::old_mean_corr, "Mean of the historical correlations.");
    b.readonly("new_mean_corr", &RegimeShiftResult::new_mean_corr, "Mean of the recent correlations.");
    // The sign gives the direction: a mean going from 0.6 to 0.2 yields -0.4, a loosening of the
    // correlations.
    b.readonly("change_magnitude", &RegimeShiftResult::change_magnitude, "New_mean_corr minus old_mean_corr, signed.");
    // Despite the name this is a z statistic and not a probability, so values above 1 are normal.
    // It is on the same scale as the threshold passed to detect_regime_shift.
    b.readonly("confidence", &RegimeShiftResult::confidence, "The test statistic z, in [0, 10].");
    b.special("__repr__", [](const RegimeShiftResult& v) { return repr(v); });
  });
  r.add_class<ContagionAlert>("ContagionAlert", [](kit::ClassBuilder<ContagionAlert>& b) {
    b.readonly("source_market", &ContagionAlert::source_market, "The market whose move may spread.");
    b.readonly("affected_markets", &ContagionAlert::affected_markets, "Markets whose correlation with the source is high enough to be affected (a new list on every read).");
    b.readonly("contagion_score", &ContagionAlert::contagion_score, "Strength of the contagion from the source market, in [0, 1].");
    b.readonly("avg_correlation", &ContagionAlert::avg_correlation, "Mean correlation of the affected markets with the source market.");
    b.special("__repr__", [](const ContagionAlert& v) { return repr(v); });
  });
  r.add_class<DecorrelationResult>("DecorrelationResult", [](kit::ClassBuilder<DecorrelationResult>& b) {
    b.readonly("market_id", &DecorrelationResult::market_id, "The market scored.");
    // Absolute values are averaged, so a strong negative link counts as dependence. Correlations
    // of 0.2 and -0.6 average to 0.4, which gives a diversification_score of 0.6.
    b.readonly("avg_correlation", &DecorrelationResult::avg_correlation, "Mean absolute correlation of the market with each of the other markets; 0.0 when alone.");
    b.readonly("max_correlation", &DecorrelationResult::max_correlation, "Largest absolute correlation of the market with any other market; 0.0 when alone.");
    b.readonly("diversification_score", &DecorrelationResult::diversification_score, "1 - `avg_correlation`: higher means the market moves more independently of the others.");
    b.special("__repr__", [](const DecorrelationResult& v) { return repr(v); });
  });
  r.add_function("live_correlation_matrix", "(market_ids, returns_matrix)",
                 "Compute a live correlation matrix from return series.\n"
                 "\n"
                 "Each row of returns_matrix is the return series of one market; the\n"
                 "result holds a CorrelationEntry for every unique pair.",
                 [](std::vector<std::string> ids, std::vector<std::vector<double>> returns) {
                   // Both containers are C++ copies owned by this wrapper, so the pairwise pass
                   // can read them by reference without touching Python objects.
                   return kit::nogil([&](const kit::Steps& s) { return live_correlation_matrix(ids, returns, s); },
                                     pairs_work(ids, returns));
                 });
  // The default of 2.0 is written in the signature string; the lambda itself has no default.
  // Parameter order in the string and in the lambda must stay in step.
  r.add_function("detect_regime_shift", "(historical_corrs, recent_corrs, threshold=2.0)",
                 "Detect a regime shift by comparing recent vs historical correlation levels.\n"
                 "\n"
                 "Uses a simple z-score test on mean correlations.",
                 [](std::vector<double> historical, std::vector<double> recent, double threshold) {
                   return detect_regime_shift(historical, recent, threshold);
                 });
  r.add_function("contagion_score", "(source_market, market_ids, correlations, price_changes, threshold=0.5)",
                 "Compute contagion score for a source market.\n"
                 "\n"
                 "Measures how strongly a market is correlated with others, weighted by\n"
                 "the strength of recent price moves.",
                 [](std::string source, std::vector<std::string> ids, std::vector<double> correlations,
                    std::vector<double> price_changes, double threshold) {
                   // Here correlations is a flat list of numbers, unlike the matrix of return rows
                   // the pairwise functions take.
                   return contagion_score(source, ids, correlations, price_changes, threshold);
                 });
  r.add_function("find_decorrelated", "(market_ids, returns_matrix, top_n=5)",
                 "Find markets with lowest average correlation (best diversifiers).",
                 [](std::vector<std::string> ids, std::vector<std::vector<double>> returns, std::uint64_t top_n) {
                   // top_n is left out of the estimate because it limits how many markets are
                   // returned, while the ranking still needs the correlations between markets.
                   return kit::nogil([&](const kit::Steps& s) { return find_decorrelated(ids, returns, top_n, s); },
                                     pairs_work(ids, returns));
                 });
  r.add_function("incremental_correlation_update",
                 "(n, sum_x, sum_y, sum_xy, sum_x2, sum_y2, new_x, new_y)",
                 "Incremental O(1) correlation update using Welford-style running stats.\n"
                 "\n"
                 "Given the existing statistics and a new data point (x, y), returns the\n"
                 "updated statistics and correlation.",
                 [](std::uint64_t n, double sum_x, double sum_y, double sum_xy, double sum_x2, double sum_y2,
                    double new_x, double new_y) {
                   // Nothing is kept between calls: the caller owns the count and the five sums
                   // and must pass the updated ones back in with the next point. The five sums are
                   // all doubles, so a mix-up in their order would compile unnoticed.
                   return incremental_correlation_update(n, sum_x, sum_y, sum_xy, sum_x2, sum_y2, new_x, new_y);
                 });
}

}  // namespace zv::bind
