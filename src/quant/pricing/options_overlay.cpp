#include "quant/pricing/options_overlay.hpp"

#include <algorithm>
#include <cmath>

#include "core/numfmt.hpp"

namespace zv::quant {

namespace {

struct Normalised {
  double p, days, years;
};

Normalised normalise(double price, double expiry_days) {
  double p = std::isnan(price) ? price : std::clamp(price, 0.001, 0.999);
  double d = std::isnan(expiry_days) ? 0.01 : std::max(expiry_days, 0.01);
  return {p, d, d / 365.0};
}

double sigma_of(double z, double years) {
  double s = std::fabs(-2.0 * z / std::sqrt(years));
  if (std::isnan(s)) return 5.0;
  return std::min(s, 5.0);
}

double capped(double v, double lo, double hi) { return std::isfinite(v) ? std::clamp(v, lo, hi) : 0.0; }

}  // namespace

double hastings_inverse_normal(double p) {
  double q = p < 0.5 ? p : 1.0 - p;
  double t = std::sqrt(-2.0 * std::log(q));
  double z = t - (2.515517 + 0.802853 * t + 0.010328 * t * t) / (1.0 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t);
  return p < 0.5 ? -z : z;
}

double overlay_implied_vol(double price, double expiry_days) {
  Normalised n = normalise(price, expiry_days);
  return sigma_of(hastings_inverse_normal(n.p), n.years);
}

std::vector<SyntheticOption> build_options_chain(const std::vector<std::string>& market_ids,
                                                 const std::vector<double>& prices,
                                                 const std::vector<double>& expiry_days) {
  std::size_t n = std::min({market_ids.size(), prices.size(), expiry_days.size()});
  std::vector<SyntheticOption> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Normalised nm = normalise(prices[i], expiry_days[i]);
    double z = hastings_inverse_normal(nm.p);
    double sigma = sigma_of(z, nm.years);
    double t = nm.years, st = std::sqrt(t);
    double phi = std::exp(-z * z / 2.0) * 0.3989422804014327;
    SyntheticOption o;
    o.market_id = market_ids[i];
    o.expiry_days = nm.days;
    o.implied_vol = sigma;
    o.delta = capped(sigma * st > 1e-10 ? phi / (sigma * st) : 0.0, 0.0, 100.0);
    o.gamma = capped(sigma > 1e-10 ? -phi * z / (sigma * sigma * t) : 0.0, -100.0, 100.0);
    o.theta = capped(z * phi / (2.0 * t), -100.0, 100.0);
    o.vega = capped(-phi * z * st, -100.0, 100.0);
    o.price = nm.p;
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<VolSurfacePoint> vol_surface(const std::vector<double>& strikes, const std::vector<double>& expiry_days,
                                         const std::vector<double>& prices) {
  std::size_t n = std::min({strikes.size(), expiry_days.size(), prices.size()});
  std::vector<VolSurfacePoint> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({strikes[i], expiry_days[i], overlay_implied_vol(prices[i], expiry_days[i])});
  return out;
}

std::vector<TermStructurePoint> term_structure(const std::vector<double>& expiry_days,
                                               const std::vector<double>& prices) {
  std::size_t n = std::min(expiry_days.size(), prices.size());
  std::vector<TermStructurePoint> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back({expiry_days[i], overlay_implied_vol(prices[i], expiry_days[i]), prices[i]});
  // One total order: NaN expiries go last, so the comparison stays a strict
  // weak ordering.
  std::stable_sort(out.begin(), out.end(), [](const TermStructurePoint& a, const TermStructurePoint& b) {
    bool an = std::isnan(a.expiry_days), bn = std::isnan(b.expiry_days);
    if (an || bn) return !an && bn;
    return a.expiry_days < b.expiry_days;
  });
  return out;
}

std::vector<Leg> synthetic_butterfly(const std::string& lower, const std::string& center, const std::string& upper,
                                     double size) {
  return {{lower, "buy", size}, {center, "sell", 2.0 * size}, {upper, "buy", size}};
}

std::vector<Leg> synthetic_straddle(const std::string& market_id, double size) {
  return {{market_id, "buy_yes", size}, {market_id, "buy_no", size}};
}

std::vector<Leg> calendar_spread_legs(const std::string& near_market, const std::string& far_market, double size) {
  return {{near_market, "sell", size}, {far_market, "buy", size}};
}

std::string repr(const SyntheticOption& o) {
  return "SyntheticOption(strike=" + fmt_fixed(o.strike, 2) + ", iv=" + fmt_fixed(o.implied_vol, 4) + ", delta=" +
         fmt_fixed(o.delta, 4) + ", price=" + fmt_fixed(o.price, 4) + ")";
}
std::string repr(const VolSurfacePoint& p) {
  return "VolSurfacePoint(K=" + fmt_fixed(p.strike, 2) + ", T=" + fmt_fixed(p.expiry_days, 0) + "d, iv=" +
         fmt_fixed(p.implied_vol, 4) + ")";
}
std::string repr(const TermStructurePoint& p) {
  return "TermStructurePoint(T=" + fmt_fixed(p.expiry_days, 0) + "d, iv=" + fmt_fixed(p.implied_vol, 4) +
         ", price=" + fmt_fixed(p.price, 4) + ")";
}

}  // namespace zv::quant
