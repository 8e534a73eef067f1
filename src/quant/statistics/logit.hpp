// Logit-space pricing: logistic function and derivatives, reservation price,
// spread, Greeks and profit-and-loss attribution of binary contracts.
#pragma once

#include <string>

namespace zv::logit {

// All fields start at zero, so a default-constructed value is defined before anything is filled
// in.
struct LogitGreeks {
  double delta = 0.0;
  double gamma = 0.0;
  double theta = 0.0;
  double belief_vega = 0.0;
};

struct LogitPnlAttribution {
  double directional = 0.0;
  double curvature = 0.0;
  double belief_vega_pnl = 0.0;
  double correlation_vega_pnl = 0.0;
  double residual = 0.0;
};

std::string repr(const LogitGreeks& g);
std::string repr(const LogitPnlAttribution& a);

// The logit, ln(p / (1 - p)), is finite only for p strictly between 0 and 1, and 0 at p = 0.5.
double logit(double p);
double sigmoid(double x);
// With s the logistic function of x, the first derivative is s(1 - s), which peaks at 0.25 for x =
// 0.
double sigmoid_prime(double x);
// The second derivative, s(1 - s)(1 - 2s), changes sign at x = 0.
double sigmoid_double_prime(double x);
double reservation_price(double mid, double inventory, double gamma, double belief_vol, double t);
double optimal_spread(double belief_vol, double inventory, double gamma, double kappa, double t);
LogitGreeks greeks(double price, double size, bool is_yes, double t_hours, double belief_vol);
LogitPnlAttribution pnl_decompose(double p_before, double p_after, double size, bool is_yes, double vol_before,
                                  double vol_after, double corr_before, double corr_after);

}  // namespace zv::logit
