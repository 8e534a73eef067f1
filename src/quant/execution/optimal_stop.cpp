#include "quant/execution/optimal_stop.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "core/random.hpp"
#include "quant/common/numeric.hpp"

namespace zv::quant {

namespace {

void basis(double x, std::size_t nb, std::vector<double>& phi) {
  double f = std::exp(-0.5 * x);
  phi.assign(nb, 0.0);
  phi[0] = std::isfinite(f) ? f : 0.0;
  phi[1] = (1.0 - x) * f;
  if (nb >= 3) phi[2] = (0.5 * x * x + (1.0 - 2.0 * x)) * f;
  double p = x * x * x;
  for (std::size_t k = 3; k < nb; ++k) {
    if (!std::isfinite(p)) p = 0.0;
    phi[k] = f * p;
    p = p * x;
  }
  for (double& v : phi) v = finite_or_zero(v);
}

}  // namespace

std::vector<std::vector<double>> generate_gbm_paths(double s0, double mu, double sigma, double dt,
                                                    std::uint64_t n_steps, std::uint64_t n_paths,
                                                    std::uint64_t seed, const std::function<void()>& between_steps) {
  if (!(std::isfinite(s0) && s0 > 0)) throw ArgError::value("s0 must be positive and finite");
  if (!std::isfinite(mu)) throw ArgError::value("mu must be finite");
  if (!(std::isfinite(sigma) && sigma > 0)) throw ArgError::value("sigma must be positive and finite");
  if (!(std::isfinite(dt) && dt > 0)) throw ArgError::value("dt must be positive and finite");
  if (n_steps < 2) throw ArgError::value("n_steps must be at least 2");
  if (n_paths == 0) return {};
  if (n_paths > 1000000 || n_steps > 100000)
    throw ArgError::value("n_paths * n_steps too large (max 1M paths, 100K steps)");
  // Within the per-dimension limits a request can still ask for far more
  // memory than exists (10^6 x 10^5 prices); refuse it as a memory error rather
  // than let a lazily committed allocation end the process.
  if (n_paths * n_steps > (std::uint64_t{1} << 27)) throw std::bad_alloc();
  Xoshiro256pp rng(seed);
  const double drift = (mu + (-0.5 * sigma) * sigma) * dt;
  const double diffusion = std::sqrt(dt) * sigma;
  std::vector<std::vector<double>> paths(static_cast<std::size_t>(n_paths));
  for (auto& path : paths) {
    path.reserve(static_cast<std::size_t>(n_steps));
    double s = s0;
    path.push_back(s);
    for (std::uint64_t j = 1; j < n_steps; ++j) {
      double z = rng.normal(1e-30);
      s = s * std::exp(z * diffusion + drift);
      s = std::isfinite(s) ? std::max(s, 1e-20) : 1e-20;
      path.push_back(s);
    }
    if (between_steps) between_steps();
  }
  return paths;
}

StopPolicy longstaff_schwartz(const std::vector<std::vector<double>>& paths, double k, std::uint64_t n_basis,
                              const std::function<void()>& between_steps) {
  if (paths.empty()) throw ArgError::value("paths must not be empty");
  const std::size_t t = paths[0].size();
  if (t < 3) throw ArgError::value("paths must have at least 3 time steps");
  if (paths.size() < 10) throw ArgError::value("need at least 10 paths");
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].size() != t)
      throw ArgError::value("path " + std::to_string(i) + " has " + std::to_string(paths[i].size()) +
                            " steps, expected " + std::to_string(t));
    for (std::size_t j = 0; j < t; ++j) {
      double v = paths[i][j];
      if (!(std::isfinite(v) && v > 0))
        throw ArgError::value("path " + std::to_string(i) + "[" + std::to_string(j) +
                              "] must be positive and finite (got " + fmt_float(v) + ")");
    }
  }
  if (!(std::isfinite(k) && k > 0)) throw ArgError::value("strike must be positive and finite");
  if (n_basis < 2 || n_basis > 20) throw ArgError::value("n_basis must be in [2, 20]");
  const std::size_t nb = static_cast<std::size_t>(n_basis);
  const std::size_t n = paths.size();

  double mean0 = 0.0;
  for (const auto& p : paths) mean0 += p[0];
  const double c = std::max(mean0 / static_cast<double>(n), 1.0);
  std::vector<double> cf(n), tau(n, static_cast<double>(t - 1));
  for (std::size_t i = 0; i < n; ++i) cf[i] = std::max(k - paths[i][t - 1], 0.0);
  StopPolicy out;
  out.exercise_boundary.assign(t, k);
  std::vector<double> phi;
  for (std::size_t j = t - 2; j >= 1; --j) {
    std::vector<std::size_t> itm;
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::max(k - paths[i][j], 0.0) > 0) {
        itm.push_back(i);
        basis(std::max(paths[i][j] / c, 0.0), nb, phi);
        rows.push_back(phi);
      }
      if (between_steps && (i & 0xFFFF) == 0xFFFF) between_steps();
    }
    if (itm.size() > nb) {
      std::vector<std::vector<double>> a(nb, std::vector<double>(nb, 0.0));
      std::vector<double> r(nb, 0.0);
      for (std::size_t m = 0; m < itm.size(); ++m) {
        const auto& row = rows[m];
        for (std::size_t p = 0; p < nb; ++p) {
          for (std::size_t q = 0; q < nb; ++q) a[p][q] += row[p] * row[q];
          r[p] += row[p] * cf[itm[m]];
        }
      }
      std::vector<double> beta = ridge_cholesky_solve(a, r);
      double ex_sum = 0.0;
      std::size_t ex_n = 0;
      for (std::size_t m = 0; m < itm.size(); ++m) {
        std::size_t i = itm[m];
        double cont = 0.0;
        for (std::size_t p = 0; p < nb; ++p) cont += beta[p] * rows[m][p];
        cont = finite_or_zero(cont);
        double intrinsic = std::max(k - paths[i][j], 0.0);
        if (intrinsic > cont) {
          cf[i] = intrinsic;
          tau[i] = static_cast<double>(j);
          ex_sum += paths[i][j];
          ++ex_n;
        }
      }
      if (ex_n > 0) out.exercise_boundary[j] = finite_or_zero(ex_sum / static_cast<double>(ex_n));
    }
    if (between_steps) between_steps();
    if (j == 1) break;
  }
  double sum_cf = 0.0, sum_tau = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sum_cf += cf[i];
    sum_tau += tau[i];
  }
  out.expected_payoff = finite_or_zero(sum_cf / static_cast<double>(n));
  out.optimal_stop_time = finite_or_zero((sum_tau / static_cast<double>(n)) / static_cast<double>(t - 1));
  return out;
}

bool should_exit(double price, const std::vector<double>& boundary, std::uint64_t time_step) {
  if (time_step >= boundary.size()) return true;
  return price <= boundary[static_cast<std::size_t>(time_step)];
}

std::string repr(const StopPolicy& p) {
  return "StopPolicy(n_steps=" + std::to_string(p.exercise_boundary.size()) + ", payoff=" +
         fmt_fixed(p.expected_payoff, 6) + ", stop_time=" + fmt_fixed(p.optimal_stop_time, 4) + ")";
}

}  // namespace zv::quant
