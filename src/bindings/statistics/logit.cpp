// Logit-space pricing functions and their result records.
#include "bindings/registration.hpp"
#include "quant/statistics/logit.hpp"

namespace zv::bind {

void register_logit(kit::Registry& r) {
  using logit::LogitGreeks;
  using logit::LogitPnlAttribution;
  r.add_class<LogitGreeks>("LogitGreeks", [](kit::ClassBuilder<LogitGreeks>& b) {
    b.readonly("delta", &LogitGreeks::delta);
    b.readonly("gamma", &LogitGreeks::gamma);
    b.readonly("theta", &LogitGreeks::theta);
    b.readonly("belief_vega", &LogitGreeks::belief_vega);
    b.special("__repr__", [](const LogitGreeks& v) { return logit::repr(v); });
  });
  r.add_class<LogitPnlAttribution>("LogitPnlAttribution", [](kit::ClassBuilder<LogitPnlAttribution>& b) {
    b.readonly("directional", &LogitPnlAttribution::directional);
    b.readonly("curvature", &LogitPnlAttribution::curvature);
    b.readonly("belief_vega_pnl", &LogitPnlAttribution::belief_vega_pnl);
    b.readonly("correlation_vega_pnl", &LogitPnlAttribution::correlation_vega_pnl);
    b.readonly("residual", &LogitPnlAttribution::residual);
    b.special("__repr__", [](const LogitPnlAttribution& v) { return logit::repr(v); });
  });
  r.add_function("logit", "(p)", "", [](double p) { return logit::logit(p); });
  r.add_function("sigmoid", "(x)", "", [](double x) { return logit::sigmoid(x); });
  r.add_function("sigmoid_prime", "(x)", "", [](double x) { return logit::sigmoid_prime(x); });
  r.add_function("sigmoid_double_prime", "(x)", "", [](double x) { return logit::sigmoid_double_prime(x); });
  r.add_function("logit_reservation_price", "(mid, inventory, gamma, belief_vol, t)", "",
                 [](double mid, double inventory, double gamma, double belief_vol, double t) {
                   return logit::reservation_price(mid, inventory, gamma, belief_vol, t);
                 });
  r.add_function("logit_optimal_spread", "(belief_vol, inventory, gamma, kappa, t)", "",
                 [](double belief_vol, double inventory, double gamma, double kappa, double t) {
                   return logit::optimal_spread(belief_vol, inventory, gamma, kappa, t);
                 });
  r.add_function("logit_greeks", "(price, size, is_yes, t_hours=24.0, belief_vol=0.2)", "",
                 [](double price, double size, bool is_yes, double t_hours, double belief_vol) {
                   return logit::greeks(price, size, is_yes, t_hours, belief_vol);
                 });
  r.add_function("logit_pnl_decompose",
                 "(p_before, p_after, size, is_yes, vol_before, vol_after, corr_before=0.0, corr_after=0.0)", "",
                 [](double p_before, double p_after, double size, bool is_yes, double vol_before, double vol_after,
                    double corr_before, double corr_after) {
                   return logit::pnl_decompose(p_before, p_after, size, is_yes, vol_before, vol_after, corr_before,
                                               corr_after);
                 });
}

}  // namespace zv::bind
