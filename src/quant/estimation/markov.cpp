#include "quant/estimation/markov.hpp"

#include <algorithm>
#include <cmath>
#include "quant/common/estimation_fmt.hpp"
#include <limits>
#include <numeric>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv {

namespace {

constexpr double kLn2Pi = 1.8378770664093453;
constexpr std::uint64_t kMaxIters = 500;

using quant::argmax_last;

}  // namespace

MarkovRegimeModel::MarkovRegimeModel(std::uint64_t n_states) {
  if (n_states < 2 || n_states > kMaxStates)
    throw ArgError::value(estfmt::format("n_states must be between 2 and {}, got {}", kMaxStates, n_states));
  n_ = static_cast<std::size_t>(n_states);
  const double u = 1.0 / static_cast<double>(n_);
  transition_.assign(n_, Vec(n_, u));
  initial_.assign(n_, u);
  means_.assign(n_, 0.0);
  variances_.resize(n_);
  for (std::size_t i = 0; i < n_; ++i) variances_[i] = 0.001 * static_cast<double>(2 * i + 1);
  filtered_ = initial_;
}

double MarkovRegimeModel::emission(std::size_t i, double x) const {
  const double v = std::max(variances_[i], 1e-12);
  const double d = x - means_[i];
  return std::exp(-0.5 * (std::log(v) + kLn2Pi + d * d / v));
}

std::vector<MarkovRegimeModel::Vec> MarkovRegimeModel::emission_table(const Vec& x) const {
  std::vector<Vec> em(x.size(), Vec(n_));
  for (std::size_t t = 0; t < x.size(); ++t)
    for (std::size_t i = 0; i < n_; ++i) em[t][i] = emission(i, x[t]);
  return em;
}

MarkovRegimeModel::Forward MarkovRegimeModel::scaled_forward(const std::vector<Vec>& em) const {
  const std::size_t t_len = em.size();
  Forward f{std::vector<Vec>(t_len, Vec(n_, 0.0)), Vec(t_len, 1.0), 0.0};
  for (std::size_t t = 0; t < t_len; ++t) {
    Vec& row = f.alpha[t];
    for (std::size_t j = 0; j < n_; ++j) {
      if (t == 0) {
        row[j] = initial_[j] * em[0][j];
      } else {
        double s = 0.0;
        for (std::size_t k = 0; k < n_; ++k) s += f.alpha[t - 1][k] * transition_[k][j];
        row[j] = s * em[t][j];
      }
    }
    double c = 0.0;
    for (double v : row) c += v;
    f.scale[t] = c > 0.0 ? 1.0 / c : 1.0;
    for (double& v : row) v *= f.scale[t];
  }
  double ll = 0.0;
  for (double s : f.scale) ll += std::log(s);
  f.ll = -ll;
  return f;
}

std::vector<MarkovRegimeModel::Vec> MarkovRegimeModel::scaled_backward(const std::vector<Vec>& em,
                                                                        const Vec& scale) const {
  const std::size_t t_len = em.size();
  std::vector<Vec> beta(t_len, Vec(n_, 0.0));
  for (std::size_t i = 0; i < n_; ++i) beta[t_len - 1][i] = scale[t_len - 1];
  for (std::size_t t = t_len - 1; t-- > 0;) {
    const Vec& e = em[t + 1];
    for (std::size_t i = 0; i < n_; ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < n_; ++j) s += transition_[i][j] * e[j] * beta[t + 1][j];
      beta[t][i] = s * scale[t];
    }
  }
  return beta;
}

void MarkovRegimeModel::initialise_emissions(const Vec& x) {
  Vec sorted = x;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t t_len = sorted.size();
  const std::size_t c = (t_len + n_ - 1) / n_;
  for (std::size_t k = 0; k < n_; ++k) {
    const std::size_t start = k * c;
    if (start >= t_len) break;
    const std::size_t end = std::min(t_len, start + c);
    const double len = static_cast<double>(end - start);
    double sum = 0.0;
    for (std::size_t i = start; i < end; ++i) sum += sorted[i];
    const double mean = sum / len;
    double ss = 0.0;
    for (std::size_t i = start; i < end; ++i) ss += (sorted[i] - mean) * (sorted[i] - mean);
    const double var = ss / len;
    means_[k] = mean;
    variances_[k] = var > 1e-12 ? var : 1e-12;
  }
  std::vector<std::size_t> order(n_);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return variances_[a] < variances_[b]; });
  Vec m(n_), v(n_);
  for (std::size_t k = 0; k < n_; ++k) {
    m[k] = means_[order[k]];
    v[k] = variances_[order[k]];
  }
  means_ = std::move(m);
  variances_ = std::move(v);
}

double MarkovRegimeModel::fit(const Vec& x, std::uint64_t max_iters, double tol) {
  const std::size_t t_len = x.size();
  if (t_len < 2) throw ArgError::value("need at least 2 observations to train");
  for (std::size_t t = 0; t < t_len; ++t)
    if (!std::isfinite(x[t])) throw ArgError::value(estfmt::format("observation[{}] is not finite: {}", t, fmt_float(x[t])));

  std::lock_guard lk(mu_);
  initialise_emissions(x);
  const std::uint64_t limit = std::min(max_iters, kMaxIters);
  double prev = -std::numeric_limits<double>::infinity();
  double result = prev;
  std::vector<Vec> gamma(t_len, Vec(n_, 0.0));
  std::vector<Vec> xi_sum(n_, Vec(n_, 0.0));
  std::vector<Vec> xi(n_, Vec(n_, 0.0));
  for (std::uint64_t it = 0; it < limit; ++it) {
    const std::vector<Vec> em = emission_table(x);
    const Forward f = scaled_forward(em);
    const std::vector<Vec> beta = scaled_backward(em, f.scale);
    const double ll = f.ll;
    result = ll;
    if (tol > std::fabs(ll - prev)) break;

    for (std::size_t t = 0; t < t_len; ++t) {
      double s = 0.0;
      for (std::size_t i = 0; i < n_; ++i) {
        gamma[t][i] = f.alpha[t][i] * beta[t][i];
        s += gamma[t][i];
      }
      if (s > 0.0)
        for (double& g : gamma[t]) g /= s;
    }

    for (Vec& row : xi_sum) std::fill(row.begin(), row.end(), 0.0);
    for (std::size_t t = 0; t + 1 < t_len; ++t) {
      const Vec& e = em[t + 1];
      double total = 0.0;
      for (std::size_t i = 0; i < n_; ++i)
        for (std::size_t j = 0; j < n_; ++j) {
          xi[i][j] = f.alpha[t][i] * transition_[i][j] * e[j] * beta[t + 1][j];
          total += xi[i][j];
        }
      if (total > 0.0)
        for (std::size_t i = 0; i < n_; ++i)
          for (std::size_t j = 0; j < n_; ++j) xi_sum[i][j] += xi[i][j] / total;
    }

    double isum = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
      initial_[i] = std::max(gamma[0][i], 1e-300);
      isum += initial_[i];
    }
    for (double& p : initial_) p /= isum;

    for (std::size_t i = 0; i < n_; ++i) {
      double denom = 0.0;
      for (std::size_t t = 0; t + 1 < t_len; ++t) denom += gamma[t][i];
      if (denom > 0.0)
        for (std::size_t j = 0; j < n_; ++j) transition_[i][j] = std::max(xi_sum[i][j] / denom, 1e-300);
      double rs = 0.0;
      for (double v : transition_[i]) rs += v;
      if (rs > 0.0)
        for (double& v : transition_[i]) v /= rs;
    }

    for (std::size_t i = 0; i < n_; ++i) {
      double w = 0.0;
      for (std::size_t t = 0; t < t_len; ++t) w += gamma[t][i];
      if (!(w > 0.0)) continue;
      double mx = 0.0;
      for (std::size_t t = 0; t < t_len; ++t) mx += gamma[t][i] * x[t];
      means_[i] = mx / w;
      double vs = 0.0;
      for (std::size_t t = 0; t < t_len; ++t) {
        const double d = x[t] - means_[i];
        vs += gamma[t][i] * (d * d);
      }
      const double var = vs / w;
      variances_[i] = var > 1e-12 ? var : 1e-12;
    }
    prev = ll;
  }
  trained_ = true;
  filtered_ = initial_;
  return result;
}

std::vector<std::uint64_t> MarkovRegimeModel::decode(const Vec& x) const {
  std::lock_guard lk(mu_);
  if (!trained_) throw ArgError::runtime("model must be trained before decoding (call fit() first)");
  const std::size_t t_len = x.size();
  if (t_len == 0) return {};
  auto log_em = [&](std::size_t i, double v) {
    const double var = std::max(variances_[i], 1e-12);
    const double d = v - means_[i];
    return -0.5 * (d * d / var + std::log(var) + kLn2Pi);
  };
  std::vector<Vec> delta(t_len, Vec(n_, 0.0));
  std::vector<std::vector<std::size_t>> back(t_len, std::vector<std::size_t>(n_, 0));
  std::vector<Vec> log_tr(n_, Vec(n_));
  for (std::size_t i = 0; i < n_; ++i)
    for (std::size_t j = 0; j < n_; ++j) log_tr[i][j] = std::log(std::max(transition_[i][j], 1e-300));
  for (std::size_t i = 0; i < n_; ++i) delta[0][i] = std::log(std::max(initial_[i], 1e-300)) + log_em(i, x[0]);
  for (std::size_t t = 1; t < t_len; ++t)
    for (std::size_t j = 0; j < n_; ++j) {
      double best = -std::numeric_limits<double>::infinity();
      std::size_t arg = 0;
      for (std::size_t i = 0; i < n_; ++i) {
        const double cand = delta[t - 1][i] + log_tr[i][j];
        if (cand > best) {
          best = cand;
          arg = i;
        }
      }
      delta[t][j] = best + log_em(j, x[t]);
      back[t][j] = arg;
    }
  std::vector<std::uint64_t> path(t_len);
  std::size_t s = argmax_last(delta[t_len - 1]);
  path[t_len - 1] = s;
  for (std::size_t t = t_len - 1; t > 0; --t) {
    s = back[t][s];
    path[t - 1] = s;
  }
  return path;
}

MarkovRegimeModel::Vec MarkovRegimeModel::filter_step(double x) {
  if (!std::isfinite(x)) throw ArgError::value("observation must be finite");
  std::lock_guard lk(mu_);
  if (!trained_) throw ArgError::runtime("model must be trained before filtering (call fit() first)");
  Vec next(n_);
  double s = 0.0;
  for (std::size_t i = 0; i < n_; ++i) {
    double p = 0.0;
    for (std::size_t j = 0; j < n_; ++j) p += filtered_[j] * transition_[j][i];
    next[i] = p * emission(i, x);
    s += next[i];
  }
  if (s > 0.0) {
    for (double& v : next) v /= s;
  } else {
    std::fill(next.begin(), next.end(), 1.0 / static_cast<double>(n_));
  }
  filtered_ = next;
  return next;
}

MarkovRegimeModel::Vec MarkovRegimeModel::predict() const {
  std::lock_guard lk(mu_);
  if (!trained_) throw ArgError::runtime("model must be trained before predicting (call fit() first)");
  Vec pred(n_);
  for (std::size_t i = 0; i < n_; ++i) {
    double p = 0.0;
    for (std::size_t j = 0; j < n_; ++j) p += filtered_[j] * transition_[j][i];
    pred[i] = p;
  }
  return pred;
}

std::vector<MarkovRegimeModel::Vec> MarkovRegimeModel::smooth(const Vec& x) const {
  std::lock_guard lk(mu_);
  if (!trained_) throw ArgError::runtime("model must be trained before smoothing (call fit() first)");
  if (x.empty()) return {};
  const std::vector<Vec> em = emission_table(x);
  const Forward f = scaled_forward(em);
  const std::vector<Vec> beta = scaled_backward(em, f.scale);
  std::vector<Vec> p(x.size(), Vec(n_));
  for (std::size_t t = 0; t < x.size(); ++t) {
    double s = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
      p[t][i] = f.alpha[t][i] * beta[t][i];
      s += p[t][i];
    }
    if (s > 0.0)
      for (double& v : p[t]) v /= s;
  }
  return p;
}

MarkovRegimeModel::Vec MarkovRegimeModel::filtered_probs() const {
  std::lock_guard lk(mu_);
  return filtered_;
}

void MarkovRegimeModel::reset_filter() {
  std::lock_guard lk(mu_);
  filtered_ = initial_;
}

std::vector<MarkovRegimeModel::Vec> MarkovRegimeModel::transition_matrix() const {
  std::lock_guard lk(mu_);
  return transition_;
}

std::vector<std::pair<double, double>> MarkovRegimeModel::emission_params() const {
  std::lock_guard lk(mu_);
  std::vector<std::pair<double, double>> r(n_);
  for (std::size_t i = 0; i < n_; ++i) r[i] = {means_[i], variances_[i]};
  return r;
}

std::uint64_t MarkovRegimeModel::current_regime() const {
  std::lock_guard lk(mu_);
  return argmax_last(filtered_);
}

bool MarkovRegimeModel::is_trained() const {
  std::lock_guard lk(mu_);
  return trained_;
}

std::string MarkovRegimeModel::repr() const {
  std::lock_guard lk(mu_);
  std::string states;
  for (std::size_t i = 0; i < n_; ++i) {
    if (i) states += ", ";
    states += estfmt::format("s{}(mu={}, var={})", i, fmt_fixed(means_[i], 4), fmt_fixed(variances_[i], 6));
  }
  return estfmt::format("MarkovRegimeModel(n_states={}, trained={}, states=[{}])", n_, trained_ ? "true" : "false",
                     states);
}

std::vector<double> prices_to_returns(const std::vector<double>& p) {
  if (p.size() < 2) throw ArgError::value("need at least 2 prices");
  std::vector<double> r(p.size() - 1);
  for (std::size_t t = 0; t + 1 < p.size(); ++t) r[t] = p[t] <= 0.0 ? 0.0 : std::log(p[t + 1] / p[t]);
  return r;
}

}  // namespace zv
