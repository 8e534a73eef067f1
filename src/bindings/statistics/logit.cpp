// Logit-space pricing functions and their result records.
#include "bindings/registration.hpp"
#include "quant/statistics/logit.hpp"

namespace zv::bind {

// Exposes pricing in log-odds space to Python: two read-only result records, the logistic function
// with its inverse and derivatives, market-making quotes, and the sensitivities and P&L split of a
// binary position. The lambdas only forward to the `logit` namespace, and the records print
// through its `repr` overloads. Working in log-odds lets a price between 0 and 1 move over the
// whole real line, and the derivatives of the logistic function turn such moves back into price
// moves.
void register_logit(kit::Registry& r) {
  using logit::LogitGreeks;
  using logit::LogitPnlAttribution;
  r.add_class<LogitGreeks>("LogitGreeks", [](kit::ClassBuilder<LogitGreeks>& b) {
    // For size 100 at p = 0.6 this is 100 * 0.6 * 0.4 = 24 on the YES side and -24 on the NO side.
    b.readonly("delta", &LogitGreeks::delta, "Change of the position's value per unit change of the log-odds: size × p(1 - p), signed by the side held.");
    // Zero at p = 0.5 and of opposite sign on either side of it: with p = 0.6 and delta 24 it is
    // (1 - 1.2) * 24 = -4.8.
    b.readonly("gamma", &LogitGreeks::gamma, "Change of `delta` per unit change of the log-odds: (1 - 2p) × delta.");
    b.readonly("theta", &LogitGreeks::theta, "Change of the position's value per hour passing, from belief volatility.");
    b.readonly("belief_vega", &LogitGreeks::belief_vega, "Change of the position's value per unit change of belief volatility.");
    b.special("__repr__", [](const LogitGreeks& v) { return logit::repr(v); });
  });
  r.add_class<LogitPnlAttribution>("LogitPnlAttribution", [](kit::ClassBuilder<LogitPnlAttribution>& b) {
    b.readonly("directional", &LogitPnlAttribution::directional, "P&L from the move of the log-odds (first order).");
    b.readonly("curvature", &LogitPnlAttribution::curvature, "P&L from the curvature of the price in log-odds (second order).");
    b.readonly("belief_vega_pnl", &LogitPnlAttribution::belief_vega_pnl, "Belief vega P&L.");
    b.readonly("correlation_vega_pnl", &LogitPnlAttribution::correlation_vega_pnl, "Correlation vega P&L.");
    // The balancing term: added to the other four it gives back the total P&L.
    b.readonly("residual", &LogitPnlAttribution::residual, "What the other terms leave unexplained of the total P&L.");
    b.special("__repr__", [](const LogitPnlAttribution& v) { return logit::repr(v); });
  });
  // Because of the clamp, 0 and 1 map to finite values, so passing the result through `sigmoid`
  // gives a number very near the end, not the end itself.
  r.add_function("logit", "(p)", "The log-odds ln(p / (1 - p)) of a probability, p first clamped just inside (0, 1) (logit(0.0) is about -34.54); NaN gives NaN.", [](double p) { return logit::logit(p); });
  r.add_function("sigmoid", "(x)", "The logistic function 1 / (1 + e^-x), the inverse of `logit`.", [](double x) { return logit::sigmoid(x); });
  // Equal to s(1 - s) with s = sigmoid(x), so it peaks at 0.25 for x = 0; it is the factor p(1 -
  // p) in `delta`.
  r.add_function("sigmoid_prime", "(x)", "The first derivative of the logistic function at `x`.", [](double x) { return logit::sigmoid_prime(x); });
  r.add_function("sigmoid_double_prime", "(x)", "The second derivative of the logistic function at `x`.", [](double x) { return logit::sigmoid_double_prime(x); });
  r.add_function("logit_reservation_price", "(mid, inventory, gamma, belief_vol, t)", "Inventory-skewed reservation price computed in logit space, returned as a price.",
                 [](double mid, double inventory, double gamma, double belief_vol, double t) {
                   return logit::reservation_price(mid, inventory, gamma, belief_vol, t);
                 });
  // Volatility comes first here but fourth in `logit_reservation_price`, so arguments cannot be
  // carried over by position.
  r.add_function("logit_optimal_spread", "(belief_vol, inventory, gamma, kappa, t)", "Optimal quoted spread for a market maker with belief volatility in logit space.",
                 [](double belief_vol, double inventory, double gamma, double kappa, double t) {
                   return logit::optimal_spread(belief_vol, inventory, gamma, kappa, t);
                 });
  r.add_function("logit_greeks", "(price, size, is_yes, t_hours=24.0, belief_vol=0.2)", "Sensitivities of a binary position of `size` at `price` in logit (belief) space.",
                 [](double price, double size, bool is_yes, double t_hours, double belief_vol) {
                   return logit::greeks(price, size, is_yes, t_hours, belief_vol);
                 });
  // Both correlations default to 0.0, meaning no change. Giving only `corr_before` as 0.3
  // describes a fall of 0.3 to zero, so pass both or neither.
  r.add_function("logit_pnl_decompose",
                 "(p_before, p_after, size, is_yes, vol_before, vol_after, corr_before=0.0, corr_after=0.0)", "Splits the P&L of a binary position between two states into belief, volatility and correlation parts.",
                 [](double p_before, double p_after, double size, bool is_yes, double vol_before, double vol_after,
                    double corr_before, double corr_after) {
                   return logit::pnl_decompose(p_before, p_after, size, is_yes, vol_before, vol_after, corr_before,
                                               corr_after);
                 });
}

}  // namespace zv::bind
