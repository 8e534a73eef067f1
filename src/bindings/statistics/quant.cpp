// Trading statistics: detectors, Hawkes process, microstructure, information
// measures, diagnostics, prediction-market Greeks and risk statistics. The
// passes over long series and the covariance shrinkage run without the
// interpreter lock when their work is large, and stop at Ctrl-C.
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "bindings/statistics/tuple_pairs.hpp"
#include "quant/statistics/quant.hpp"

namespace zv::bind {

// Exposes the trading statistics of `zv::quant` to Python in two forms: plain functions that take
// a whole series or a few numbers and keep nothing, and four stateful classes fed one observation
// at a time. The short functions call straight through. The heavier ones wrap the call in
// `kit::nogil` together with an estimate of the work, and pass the `Steps` object down into the
// computation so that a long pass can be interrupted. The stateful objects live in C++, built by
// their `init` lambdas and changed by their update calls until `reset`.
void register_quant(kit::Registry& r) {
  using Vec = std::vector<double>;
  namespace q = zv::quant;
  // One set of call options for the methods of the four stateful classes below. Their builder
  // lambdas capture it by value, so each holds its own copy and none refers to this local.
  const kit::Opts shared{kit::Borrow::Shared, false};

  // The result is in bits: 1.0 at p = 0.5 and about 0.811 at p = 0.25. The ends 0 and 1 count as
  // outside, which keeps log2(0) out of the sum.
  r.add_function("shannon_entropy", "(p)",
                 "Binary Shannon entropy: -[p*log2(p) + (1-p)*log2(1-p)].\nReturns 0.0 for p outside (0,1).",
                 [](double p) { return q::shannon_entropy(p); });
  // Probabilities 0.5, 0.25 and 0.25 give 0.5 + 0.5 + 0.5 = 1.5 bits. Skipping a zero agrees with
  // the limit of p * log2(p), which is 0.
  r.add_function("joint_entropy", "(probs)",
                 "Multi-outcome entropy: -sum(p_i * log2(p_i)).\nSkips non-positive probabilities.",
                 [](Vec probs) { return q::joint_entropy(probs); });
  // Not symmetric, so the order of the lists matters. With p = (0.5, 0.5) and q = (0.25, 0.75),
  // natural logarithms give 0.5 * ln 2 + 0.5 * ln(2/3), about 0.144. The second list is `qv` in
  // the lambda because `q` there is the namespace alias.
  r.add_function("kl_divergence", "(p, q)",
                 "KL divergence KL(P||Q) = sum(p_i * log(p_i / q_i)).\n"
                 "Clamps q values to epsilon to avoid division by zero.",
                 [](Vec p, Vec qv) { return q::kl_divergence(p, qv); });
  r.add_function("mutual_information", "(x, y, n_bins=10)",
                 "Mutual information MI(X;Y) via 2D histogram: H(X) + H(Y) - H(X,Y).",
                 [](Vec x, Vec y, std::uint64_t n_bins) {
                   // The work is judged by two separate tests, as either can dominate: a long
                   // series to bin, or a large histogram to sum. With 1000 bins there are
                   // 1,000,000 cells even for a short series. The lambda owns `x` and `y` as
                   // vectors, so the pass touches no Python object.
                   return kit::nogil([&](const kit::Steps& s) { return q::mutual_information(x, y, n_bins, s); },
                                     kit::long_work(x.size(), 8) || kit::long_work(n_bins, n_bins));
                 });
  r.add_function("transfer_entropy", "(source, target, lag=1, n_bins=10)",
                 "Transfer entropy TE(X->Y) via 3D histogram.\n"
                 "Measures directed information flow from source to target with given lag.",
                 [](Vec source, Vec target, std::uint64_t lag, std::uint64_t n_bins) {
                   // The histogram has three axes, so its cost grows with the cube of `n_bins`: 10
                   // bins make 1000 cells, 200 bins make 8,000,000. That is why the second test
                   // takes the bin count three times.
                   return kit::nogil(
                       [&](const kit::Steps& s) { return q::transfer_entropy(source, target, lag, n_bins, s); },
                       kit::long_work(target.size(), 8) || kit::long_work(n_bins, n_bins, n_bins));
                 });
  // Argument order matters: the volumes are the regressor and supply the variance. Price changes
  // of 1 and -1 on signed volumes of 10 and -10 give a slope of 0.1 per unit of volume.
  r.add_function("kyles_lambda", "(price_changes, signed_volumes)",
                 "Kyle's lambda: OLS price impact coefficient = cov(dp, sv) / var(sv).",
                 [](Vec dp, Vec sv) { return q::kyles_lambda(dp, sv); });
  // Returns of 0.01 and -0.02 on volumes of 100 and 200 each contribute 0.0001, so the mean is
  // 0.0001; the sign of a return plays no part.
  r.add_function("amihud_ratio", "(returns, volumes)",
                 "Amihud illiquidity ratio: mean(|r_i| / v_i).\nSkips zero-volume observations.",
                 [](Vec returns, Vec volumes) { return q::amihud_ratio(returns, volumes); });
  // An autocovariance of -0.0001 gives 2 * 0.01 = 0.02. A positive one would put a negative number
  // under the root, hence the 0 in that case.
  r.add_function("roll_spread", "(returns)",
                 "Roll implicit spread: 2 * sqrt(-cov(r_t, r_{t-1})).\nReturns 0 if autocovariance is non-negative.",
                 [](Vec returns) { return q::roll_spread(returns); });
  // A buy filled at 0.52 against a mid of 0.50 costs 2 * 0.02 = 0.04.
  r.add_function("effective_spread", "(fill_price, mid, is_buy)", "Effective spread: 2 * signed distance from mid.",
                 [](double fill_price, double mid, bool is_buy) { return q::effective_spread(fill_price, mid, is_buy); });
  // Takes the mid some time after the fill, where `effective_spread` takes the mid at the fill. If
  // the mid has moved from 0.50 to 0.51 after a buy at 0.52, this gives 0.02 against an effective
  // spread of 0.04; the difference is the price's move against the provider.
  r.add_function("realized_spread", "(fill_price, mid_after, is_buy)",
                 "Realized spread: 2 * sign * (fill_price - mid_after).\n"
                 "Measures how much spread the liquidity provider actually captures.",
                 [](double fill_price, double mid_after, bool is_buy) {
                   return q::realized_spread(fill_price, mid_after, is_buy);
                 });
  r.add_function("lob_imbalance", "(bids, asks, levels=5)",
                 "Multi-level limit order book imbalance: (sum_bid_qty - sum_ask_qty) / (sum_bid_qty + sum_ask_qty).\n"
                 "Uses up to `levels` price levels from each side.",
                 [](stats::TuplePairs bids, stats::TuplePairs asks, std::uint64_t levels) {
                   // `TuplePairs` accepts 2-tuples or an (n, 2) array and refuses a pair written
                   // as a list; `items` is the converted vector. Quantities of 30 bid and 10 asked
                   // give (30 - 10) / 40 = 0.5.
                   return q::lob_imbalance(bids.items, asks.items, levels);
                 });
  // Each price is weighted by the other side's quantity, so the result leans towards the thinner
  // side. A bid of 0.48 for 30 and an ask of 0.52 for 10 give (10 * 0.48 + 30 * 0.52) / 40 = 0.51,
  // above the plain mid of 0.50.
  r.add_function("weighted_mid", "(bids, asks)",
                 "Microprice: volume-weighted mid price using best bid/ask.\n"
                 "weighted_mid = (ask_qty * bid_price + bid_qty * ask_price) / (bid_qty + ask_qty)",
                 [](stats::TuplePairs bids, stats::TuplePairs asks) {
                   return q::weighted_mid(bids.items, asks.items);
                 });
  r.add_function("cornish_fisher_var", "(returns, confidence=0.95)",
                 "Cornish-Fisher VaR: skew/kurtosis-adjusted Value at Risk.",
                 [](Vec returns, double confidence) { return q::cornish_fisher_var(returns, confidence); });
  // The tail is cut at the Cornish-Fisher threshold, so compare it with `cornish_fisher_var` only
  // at the same `confidence`.
  r.add_function("cornish_fisher_cvar", "(returns, confidence=0.95)",
                 "Cornish-Fisher CVaR (Expected Shortfall).\nUses empirical tail average below the CF VaR threshold.",
                 [](Vec returns, double confidence) { return q::cornish_fisher_cvar(returns, confidence); });
  r.add_function("prediction_greeks", "(price, size, is_yes, t_hours=24.0, vol=0.2)",
                 "Prediction market Greeks for a binary outcome contract.\n\n"
                 "Uses a simple log-normal model: delta, gamma, theta, vega.\n"
                 "- price: current market probability\n"
                 "- size: position size\n"
                 "- is_yes: YES or NO side\n"
                 "- t_hours: hours to expiry\n"
                 "- vol: implied volatility",
                 [](double price, double size, bool is_yes, double t_hours, double vol) {
                   return q::prediction_greeks(price, size, is_yes, t_hours, vol);
                 });
  r.add_class<q::PredictionGreeks>("PredictionGreeks", [](kit::ClassBuilder<q::PredictionGreeks>& b) {
    // Taken with respect to the price itself, unlike `LogitGreeks::delta`, which is per unit of
    // log-odds; the two are not interchangeable.
    b.readonly("delta", &q::PredictionGreeks::delta, "First-order sensitivity to the price, signed by the side of the position.");
    b.readonly("gamma", &q::PredictionGreeks::gamma, "Second-order sensitivity, independent of the side.");
    b.readonly("theta", &q::PredictionGreeks::theta, "Time decay, independent of the side.");
    b.readonly("vega", &q::PredictionGreeks::vega, "Sensitivity to the volatility, independent of the side.");
    b.special("__repr__", [](const q::PredictionGreeks& v) { return q::repr(v); });
  });
  r.add_function("information_coefficient", "(predictions, outcomes)",
                 "Information Coefficient: Spearman rank correlation between predictions and outcomes.",
                 [](Vec predictions, Vec outcomes) {
                   // Ranking needs sorted data, so the work estimate puts a factor of 64 on the
                   // length where the histogram passes put 8.
                   return kit::nogil(
                       [&](const kit::Steps& s) { return q::information_coefficient(predictions, outcomes, s); },
                       kit::long_work(predictions.size(), 64));
                 });
  // Counted in steps of the series: phi = 0.5 gives 1 step and phi = 0.9 about 6.6. The formula
  // yields a positive half-life only for phi between 0 and 1.
  r.add_function("signal_half_life", "(values)",
                 "Signal half-life from AR(1) fit: -ln(2) / ln(phi).\n"
                 "phi is the AR(1) coefficient from regressing x_t on x_{t-1}.",
                 [](Vec values) { return q::signal_half_life(values); });
  r.add_function("hurst_exponent", "(series)",
                 "Hurst exponent via rescaled range (R/S) analysis.\n"
                 "H > 0.5: trending, H < 0.5: mean-reverting, H = 0.5: random walk.",
                 [](Vec series) {
                   return kit::nogil([&](const kit::Steps& s) { return q::hurst_exponent(series, s); },
                                     kit::long_work(series.size(), 64));
                 });
  r.add_function("variance_ratio", "(returns, period=2)",
                 "Variance ratio test: VR(q) = Var(q-period returns) / (q * Var(1-period returns)).\n"
                 "VR = 1.0 indicates random walk.",
                 [](std::span<const double> returns, std::uint64_t period) {
                   // The estimate multiplies the length by `period`, so a long period can make a
                   // moderate series count as large work. As an example of the ratio, a 2-period
                   // variance of 1.5 against a 1-period variance of 1.0 gives 1.5 / (2 * 1.0) =
                   // 0.75, the mean-reverting side of 1.
                   return kit::nogil([&](const kit::Steps& steps) { return q::variance_ratio(returns, period, steps); },
                                     kit::long_work(returns.size(), period));
                 });
  r.add_function("deflated_sharpe", "(sharpe, n_obs, n_trials, skew, kurt)",
                 "Deflated Sharpe Ratio p-value\nTests whether observed Sharpe is significant given multiple trials.",
                 [](double sharpe, std::uint64_t n_obs, std::uint64_t n_trials, double skew, double kurt) {
                   // `n_obs` and `n_trials` are neighbours of the same integer type, so a swap
                   // would compile unnoticed; keep this order.
                   return q::deflated_sharpe(sharpe, n_obs, n_trials, skew, kurt);
                 });
  // Ten trials at alpha 0.05 leave 0.005 for each single test.
  r.add_function("bonferroni_threshold", "(alpha, n_trials)", "Bonferroni correction: alpha / n_trials.",
                 [](double alpha, std::uint64_t n_trials) { return q::bonferroni_threshold(alpha, n_trials); });
  r.add_function("benjamini_hochberg", "(p_values, alpha=0.05)",
                 "Benjamini-Hochberg FDR control.\n"
                 "Returns Vec<bool> \u2014 true if the corresponding hypothesis is rejected.",
                 [](Vec p_values, double alpha) {
                   // Less strict than Bonferroni, as the limit rises with rank. For p-values 0.01,
                   // 0.02, 0.04 and 0.5 at alpha 0.05 the limits are 0.0125, 0.025, 0.0375 and
                   // 0.05, so the first two are rejected, where a Bonferroni limit of 0.0125
                   // rejects only the first.
                   return kit::nogil([&](const kit::Steps& s) { return q::benjamini_hochberg(p_values, alpha, s); },
                                     kit::long_work(p_values.size(), 32));
                 });

  r.add_class<q::VpinDetector>("VpinDetector", [shared](kit::ClassBuilder<q::VpinDetector>& b) {
    // The new detector is handed over as a `unique_ptr`, so ownership passes to the binding layer.
    // The other stateful classes are built the same way.
    b.init([](double bucket_volume, std::uint64_t n_buckets) {
      return std::make_unique<q::VpinDetector>(bucket_volume, n_buckets);
    });
    // The price comes first and must be given, ahead of the volume.
    b.method("update", "($self, _price, volume, is_buy)",
             "Feed a trade. Returns VPIN when a bucket completes, else returns current VPIN.",
             [](q::VpinDetector& d, double price, double volume, bool is_buy) { return d.update(price, volume, is_buy); },
             shared);
    // Reads the value without feeding a trade, for use between updates.
    b.method("current_vpin", "($self)", "Current VPIN value.", [](q::VpinDetector& d) { return d.current_vpin(); },
             shared);
    b.method("reset", "($self)", "Reset all state.", [](q::VpinDetector& d) { d.reset(); }, shared);
    b.method("__repr__", "($self)", "", [](q::VpinDetector& d) { return d.repr(); }, shared);
  });
  r.add_class<q::CusumDetector>("CusumDetector", [shared](kit::ClassBuilder<q::CusumDetector>& b) {
    b.init([](double threshold, double drift) { return std::make_unique<q::CusumDetector>(threshold, drift); });
    // Returns a bare bool, which does not say in which direction the change went.
    b.method("update", "($self, value)", "Update with a new observation. Returns true if change-point detected.",
             [](q::CusumDetector& d, double value) { return d.update(value); }, shared);
    b.method("upper", "($self)", "Current upper CUSUM value.", [](q::CusumDetector& d) { return d.upper(); }, shared);
    b.method("lower", "($self)", "Current lower CUSUM value.", [](q::CusumDetector& d) { return d.lower(); }, shared);
    b.method("reset", "($self)", "Reset all state.", [](q::CusumDetector& d) { d.reset(); }, shared);
    b.method("__repr__", "($self)", "", [](q::CusumDetector& d) { return d.repr(); }, shared);
  });
  r.add_class<q::OfiTracker>("OfiTracker", [shared](kit::ClassBuilder<q::OfiTracker>& b) {
    b.init([]() { return std::make_unique<q::OfiTracker>(); });
    // Takes quantities only, no prices. The return value is this update's delta; the running total
    // is read through `cumulative`.
    b.method("update", "($self, best_bid_qty, best_ask_qty)",
             "Update with current best bid/ask quantities. Returns OFI delta.",
             [](q::OfiTracker& d, double bid, double ask) { return d.update(bid, ask); }, shared);
    b.method("cumulative", "($self)", "Cumulative OFI since last reset.",
             [](q::OfiTracker& d) { return d.cumulative(); }, shared);
    b.method("reset", "($self)", "Reset all state.", [](q::OfiTracker& d) { d.reset(); }, shared);
    b.method("__repr__", "($self)", "", [](q::OfiTracker& d) { return d.repr(); }, shared);
  });
  r.add_class<q::HawkesProcess>("HawkesProcess", [shared](kit::ClassBuilder<q::HawkesProcess>& b) {
    // `max_events` is fixed at construction along with the three rate parameters; a different
    // setting needs a new object.
    b.init([](double mu, double alpha, double beta, std::uint64_t max_events) {
      return std::make_unique<q::HawkesProcess>(mu, alpha, beta, max_events);
    });
    b.method("add_event", "($self, timestamp)", "Record an event at the given timestamp.",
             [](q::HawkesProcess& h, double ts) { h.add_event(ts); }, shared);
    // With mu 0.5, alpha 0.8, beta 1.0 and one event at time 0, the intensity at t = 1 is 0.5 +
    // 0.8 * e^-1, about 0.794. Times and beta must use the same unit.
    b.method("intensity", "($self, t)",
             "Compute intensity at time t: lambda(t) = mu + sum alpha * exp(-beta * (t - ti)).",
             [](q::HawkesProcess& h, double t) { return h.intensity(t); }, shared);
    // Makes sense only when the recorded timestamps are on the same clock; for replayed or
    // simulated times call `intensity` with an explicit t.
    b.method("intensity_now", "($self)", "Compute intensity at current wall-clock time.",
             [](q::HawkesProcess& h) { return h.intensity_now(); }, shared);
    b.method("expected_events", "($self, t, horizon)",
             "Expected number of events in [t, t + horizon] given the events recorded so far.",
             [](q::HawkesProcess& h, double t, double horizon) { return h.expected_events(t, horizon); }, shared);
    // The mean number of further events that one event sets off. With alpha 0.8 and beta 1.0 it is
    // 0.8, and the long-run rate is mu / (1 - 0.8), five times mu.
    b.method("branching_ratio", "($self)", "Branching ratio alpha/beta: >1 means explosive, <1 means stable.",
             [](q::HawkesProcess& h) { return h.branching_ratio(); }, shared);
    b.method("event_count", "($self)", "Number of recorded events.",
             [](q::HawkesProcess& h) { return h.event_count(); }, shared);
    b.method("reset", "($self)", "Reset all state.", [](q::HawkesProcess& h) { h.reset(); }, shared);
    b.method("__repr__", "($self)", "", [](q::HawkesProcess& h) { return h.repr(); }, shared);
  });
  r.add_function("ledoit_wolf_shrinkage", "(returns)",
                 "Ledoit-Wolf shrinkage estimator for covariance matrices.\n\n"
                 "Shrinks the sample covariance toward a structured target (scaled identity)\n"
                 "to produce a better-conditioned estimate. Returns (shrunk_cov, shrinkage_intensity).\n\n"
                 "Args:\n"
                 "    returns: T x N matrix (each inner Vec is one time-step of N assets).",
                 [](std::vector<Vec> returns) {
                   // The asset count is read from the first time-step. The empty test must come
                   // first, since `front()` on an empty vector is undefined behaviour.
                   const std::uint64_t n = returns.empty() ? 0 : returns.front().size();
                   // The factors stand for (T + N) * N * N: about T * N * N for the products
                   // behind the sample covariance, plus a term cubic in N that keeps a wide matrix
                   // with few rows from looking cheap. For T = 1000 and N = 50 that is 1050 * 2500
                   // = 2,625,000.
                   return kit::nogil([&](const kit::Steps& s) { return q::ledoit_wolf_shrinkage(returns, s); },
                                     kit::long_work(returns.size() + n, n, n));
                 });
}

}  // namespace zv::bind
