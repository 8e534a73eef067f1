#include "quant/pricing/char_pricing.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv::quant {

namespace {

using cplx = std::complex<double>;
constexpr double kPi = 3.14159265358979323846;

// z / w, or 0 when w is too close to zero to divide by.
cplx safe_div(cplx z, cplx w) {
  double n = std::norm(w);
  if (!(n >= 1e-30)) return {0.0, 0.0};
  return z * std::conj(w) / n;
}

double clamp_price(double p) {
  if (std::isnan(p)) return 0.0;
  return std::clamp(p, 0.0, 1.0);
}

// 10-point Gauss-Legendre on [-1, 1].
constexpr std::array<double, 5> kGlX{0.1488743389816312, 0.4333953941292472, 0.6794095682990244,
                                     0.8650633666889845, 0.9739065285171717};
constexpr std::array<double, 5> kGlW{0.2955242247147529, 0.2692667193099963, 0.2190863625159820,
                                     0.1494513491505806, 0.0666713443086881};

// Discounted P(X > k) by Gil-Pelaez inversion. The integral runs on
// Gauss-Legendre panels until the remaining tail is negligible, so the
// cut-off follows the model instead of a fixed grid: narrow densities (short
// expiries, small volatility) have slowly decaying transforms.
// `osc` bounds the rate at which phi itself turns, which together with the
// strike's own oscillation |k| caps the panel width; `tail_beta` is the
// integrand's phase rate far out (NaN when unknown). With it, a tail whose
// amplitude decays only polynomially (variance gamma over short expiries) is
// summed from its asymptotic expansion instead of being integrated out.
template <class Phi>
double gil_pelaez(const Phi& phi, double k, double r, double t, double osc, double tail_beta) {
  const double tail_freq = std::isnan(tail_beta) ? 0.0 : std::fabs(tail_beta);
  if (!std::isfinite(k)) return k < 0 ? std::exp(-r * t) : 0.0;
  const double rate = std::fabs(k) + std::min(osc, 1e3);
  const double h0 = std::max(0.5 / (1.0 + rate), 1e-4);
  // Half a period at most: ten Gauss-Legendre nodes integrate that to
  // rounding.
  const double hmax = rate > 0 ? std::max(h0, kPi / (2.0 * rate)) : 1e300;
  constexpr std::size_t kMaxPanels = 50000;
  constexpr double kTailTol = 1e-11;
  double sum = 0.0;
  double a = 0.0;
  double prev_b = 0.0, prev_mag = 0.0;
  for (std::size_t p = 0; p < kMaxPanels; ++p) {
    // Panels widen geometrically where nothing oscillates faster.
    double h = std::min(hmax, std::max(h0, 0.25 * a));
    double mid = a + 0.5 * h;
    double panel = 0.0;
    for (std::size_t j = 0; j < kGlX.size(); ++j) {
      for (double sgn : {-1.0, 1.0}) {
        double u = mid + sgn * 0.5 * h * kGlX[j];
        cplx v = std::exp(cplx(0.0, -u * k)) * phi(u);
        panel += kGlW[j] * v.imag() / u;
      }
    }
    sum += 0.5 * h * panel;
    if (!std::isfinite(sum)) return std::nan("");
    double b = a + h;
    a = b;
    double mag = std::abs(phi(b));
    if (!(mag >= 1e-300)) break;
    if (b >= 1.0 && prev_b > 0 && prev_mag > 0 && mag <= prev_mag) {
      // Tail bound of the integrand |phi(u)| / u beyond b: for a local decay
      // |phi| ~ u^-s it is |phi(b)| / s; an oscillating tail with falling
      // amplitude is also bounded by 2 |phi(b)| / (b * freq).
      double s = -(std::log(mag) - std::log(prev_mag)) / (std::log(b) - std::log(prev_b));
      double bound = s > 0 ? mag / s : 1e300;
      if (tail_freq > 0) bound = std::min(bound, 2.0 * mag / (b * tail_freq));
      if (bound / kPi < kTailTol) break;
      // F(u) = exp(-iuk) phi(u) / u ~ F(b) (u/b)^-(1+s) exp(i beta (u-b)):
      // integrating by parts, its tail is F(b) (i/beta + (1+s)/(b beta^2)
      // - i (1+s)(2+s)/(b^2 beta^3)), good to the next term's size.
      if (tail_freq > 0 && s > 0 && tail_freq * b >= 10.0 * (1.0 + s)) {
        const double beta = tail_beta;
        double next = mag / b * (1.0 + s) * (2.0 + s) * (3.0 + s) / (b * b * b * std::pow(tail_freq, 4));
        if (next / kPi < kTailTol) {
          cplx f = std::exp(cplx(0.0, -b * k)) * phi(b) / b;
          cplx series(( 1.0 + s) / (b * beta * beta), 1.0 / beta - (1.0 + s) * (2.0 + s) / (b * b * beta * beta * beta));
          sum += (f * series).imag();
          break;
        }
      }
    }
    prev_b = b;
    prev_mag = mag;
  }
  return std::exp(-r * t) * (0.5 + sum / kPi);
}

// Each characteristic function also gives the integration its oscillation
// bound (`osc`, see gil_pelaez) and the log-return's linear phase per unit u
// far out (`tail_phase`), NaN when it has none to use.

// Heston: the "little trap" form, stable for long expiries.
struct HestonPhi {
  HestonParams p;
  double r, t;
  double osc() const { return std::fabs(r) * t + (p.v0 + p.kappa * p.theta * t) / p.sigma_v; }
  double tail_phase() const { return std::nan(""); }
  cplx operator()(double u) const {
    const cplx i(0.0, 1.0);
    double sv2 = p.sigma_v * p.sigma_v;
    cplx b = p.kappa - p.rho * p.sigma_v * i * u;
    cplx d = std::sqrt(b * b + sv2 * (u * u + i * u));
    cplx g = safe_div(b - d, b + d);
    cplx q = std::exp(-d * t);
    cplx c = i * u * r * t +
             (p.kappa * p.theta / sv2) * ((b - d) * t - 2.0 * std::log(safe_div(1.0 - g * q, 1.0 - g)));
    cplx dd = safe_div(b - d, cplx(sv2, 0.0)) * safe_div(1.0 - q, 1.0 - g * q);
    return std::exp(c + dd * p.v0);
  }
};

struct MertonPhi {
  MertonParams p;
  double vol, r, t;
  double osc() const {
    return (std::fabs(r) + vol * vol + p.jump_intensity * (1.0 + std::fabs(p.jump_mean))) * t +
           std::fabs(p.jump_mean) * std::min(p.jump_intensity * t, 1.0);
  }
  double tail_phase() const { return std::nan(""); }
  cplx operator()(double u) const {
    const cplx i(0.0, 1.0);
    double kj = std::exp(p.jump_mean + p.jump_vol * p.jump_vol / 2.0) - 1.0;
    double m = r - vol * vol / 2.0 - p.jump_intensity * kj;
    cplx diff = i * u * m * t - vol * vol * u * u * t / 2.0;
    cplx jump = p.jump_intensity * t * (std::exp(i * u * p.jump_mean - p.jump_vol * p.jump_vol * u * u / 2.0) - 1.0);
    return std::exp(diff) * std::exp(jump);
  }
};

struct VgPhi {
  VGParams p;
  double r, t;
  double osc() const { return (std::fabs(r) + std::fabs(p.theta) + 1.0) * t; }
  double omega() const {
    double a = 1.0 - p.theta * p.nu - p.sigma * p.sigma * p.nu / 2.0;
    return a > 0 ? std::log(a) / p.nu : 0.0;
  }
  // Far out the phase of phi grows like u (r + omega) T.
  double tail_phase() const { return (r + omega()) * t; }
  cplx operator()(double u) const {
    const cplx i(0.0, 1.0);
    const double omega = this->omega();
    cplx z = 1.0 - i * u * p.theta * p.nu + p.sigma * p.sigma * p.nu * u * u / 2.0;
    cplx lz(std::log(std::abs(z)), std::arg(z));
    return std::exp(i * u * (r + omega) * t) * std::exp(-(t / p.nu) * lz);
  }
};

// Every price, the bumped ones included, is the one the pricer gives for
// those inputs: the integration's settings come from the same characteristic
// function as the integrand, so a greek is the bump of the public price.
template <class MakePhi>
BinaryPrice greeks(PricingModel model, double strike, double t, double r, double s0, double volp,
                   const MakePhi& make) {
  auto price = [&](double s, double vp) {
    double k = std::log(strike / s);
    const auto phi = make(vp);
    return clamp_price(gil_pelaez(phi, k, r, t, phi.osc(), phi.tail_phase() - k));
  };
  double p0 = price(s0, volp);
  double up = price(1.001 * s0, volp);
  double down = price(0.999 * s0, volp);
  double bump = price(s0, volp * 1.01);
  BinaryPrice out;
  out.price = p0;
  out.delta = finite_or_zero((up - down) / (2.0 * 0.001 * s0));
  out.vega = finite_or_zero((bump - p0) / (0.01 * volp));
  out.model = model;
  return out;
}

}  // namespace

HestonParams HestonParams::make(double v0, double kappa, double theta, double sigma_v, double rho) {
  if (!(v0 > 0) || !(kappa > 0) || !(theta > 0) || !(sigma_v > 0))
    throw ArgError::value("v0, kappa, theta, sigma_v must be positive");
  if (!(std::fabs(rho) <= 1.0)) throw ArgError::value("rho must be in [-1, 1]");
  return {v0, kappa, theta, sigma_v, rho};
}

MertonParams MertonParams::make(double jump_intensity, double jump_mean, double jump_vol) {
  if (!(jump_intensity >= 0) || !(jump_vol >= 0))
    throw ArgError::value("jump_intensity and jump_vol must be non-negative");
  return {jump_intensity, jump_mean, jump_vol};
}

VGParams VGParams::make(double sigma, double theta, double nu) {
  if (!(sigma > 0) || !(nu > 0)) throw ArgError::value("sigma and nu must be positive");
  return {sigma, theta, nu};
}

std::string repr(const HestonParams& p) {
  return "HestonParams(v0=" + fmt_fixed(p.v0, 4) + ", kappa=" + fmt_fixed(p.kappa, 2) + ", theta=" +
         fmt_fixed(p.theta, 4) + ", sigma_v=" + fmt_fixed(p.sigma_v, 2) + ", rho=" + fmt_fixed(p.rho, 2) + ")";
}
std::string repr(const MertonParams& p) {
  return "MertonParams(lambda=" + fmt_fixed(p.jump_intensity, 2) + ", mean=" + fmt_fixed(p.jump_mean, 2) +
         ", vol=" + fmt_fixed(p.jump_vol, 2) + ")";
}
std::string repr(const VGParams& p) {
  return "VGParams(sigma=" + fmt_fixed(p.sigma, 2) + ", theta=" + fmt_fixed(p.theta, 2) + ", nu=" +
         fmt_fixed(p.nu, 2) + ")";
}
std::string repr(const BinaryPrice& p) {
  auto names = EnumTraits<PricingModel>::names;
  return "BinaryPrice(price=" + fmt_fixed(p.price, 6) + ", delta=" + fmt_fixed(p.delta, 6) + ", vega=" +
         fmt_fixed(p.vega, 6) + ", model=" + std::string(names[static_cast<std::size_t>(p.model)]) + ")";
}

BinaryPrice binary_price_heston(double strike, double t, const HestonParams& p, double r, double s0) {
  if (!(strike > 0) || !(t > 0) || !(s0 > 0))
    throw ArgError::value("strike, time_to_expiry, and s0 must be positive");
  return greeks(PricingModel::Heston, strike, t, r, s0, p.v0, [&](double v0) {
    HestonParams q = p;
    q.v0 = v0;
    return HestonPhi{q, r, t};
  });
}

BinaryPrice binary_price_merton(double strike, double t, double vol, const MertonParams& p, double r, double s0) {
  if (!(s0 > 0) || !(strike > 0) || !(t > 0) || !(vol > 0))
    throw ArgError::value("strike, time_to_expiry, s0, and vol must be positive");
  return greeks(PricingModel::MertonJump, strike, t, r, s0, vol, [&](double v) { return MertonPhi{p, v, r, t}; });
}

BinaryPrice binary_price_vg(double strike, double t, const VGParams& p, double r, double s0) {
  if (!(strike > 0) || !(t > 0) || !(s0 > 0))
    throw ArgError::value("strike, time_to_expiry, and s0 must be positive");
  return greeks(PricingModel::VarianceGamma, strike, t, r, s0, p.sigma, [&](double s) {
    VGParams q = p;
    q.sigma = s;
    return VgPhi{q, r, t};
  });
}

double bs_binary_call(double v, double strike, double t, double r, double s0) {
  double d2 = ((r - v * v / 2.0) * t + std::log(s0 / strike)) / (v * std::sqrt(t));
  return std::exp(-r * t) * norm_cdf_as(d2);
}

double implied_vol_from_binary(double price, double strike, double t, double r, double s0) {
  if (!(price > 0 && price < 1) || !(strike > 0) || !(t > 0) || !(s0 > 0))
    throw ArgError::value("price must be in (0,1), strike/time/s0 must be positive");
  constexpr double kLo = 0.001, kHi = 5.0;
  auto b = [&](double v) { return bs_binary_call(v, strike, t, r, s0); };
  // d2 falls with v when ln(s0/K) + rT >= 0, so B only falls; otherwise B
  // rises up to v* = sqrt(-2 (ln(s0/K) + rT) / T) and falls after it. Bisect
  // on the sign of B - price inside one monotone piece, the rising one first.
  double a = std::log(s0 / strike) + r * t;
  double vstar = a < 0 ? std::sqrt(-2.0 * a / t) : 0.0;
  if (!std::isfinite(vstar)) return std::nan("");
  auto bisect = [&](double lo, double hi) -> double {
    double flo = b(lo) - price, fhi = b(hi) - price;
    if (flo == 0) return lo;
    if (fhi == 0) return hi;
    if (!(std::signbit(flo) != std::signbit(fhi))) return std::nan("");
    for (int it = 0; it < 200 && hi - lo > 1e-15 * hi; ++it) {
      double v = 0.5 * (lo + hi);
      double f = b(v) - price;
      if (f == 0) return v;
      if (std::signbit(f) == std::signbit(flo)) {
        lo = v;
        flo = f;
      } else {
        hi = v;
      }
    }
    return 0.5 * (lo + hi);
  };
  if (vstar > kLo) {
    double v = bisect(kLo, std::min(vstar, kHi));
    if (!std::isnan(v)) return v;
    if (vstar >= kHi) return v;
  }
  return bisect(std::max(kLo, vstar), kHi);
}

}  // namespace zv::quant
