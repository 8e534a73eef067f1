/*
 * Models a series as switching between hidden states, each with its own Gaussian mean and
 * variance. The fit alternates forward and backward passes with parameter updates on a private
 * copy, then commits it. After that, decode finds the most likely state path, smooth gives state
 * probabilities from the whole series, and filter_step with predict works online, one value at a
 * time; these throw before a fit. mu_ guards the parameters, the trained flag and the running
 * filter, while long passes work on copies without holding it.
 */
#include "quant/estimation/markov.hpp"

#include <algorithm>
#include <cmath>
#include "quant/common/estimation_fmt.hpp"
#include <limits>
#include <mutex>
#include <numeric>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv {

namespace {

constexpr double kLn2Pi = 1.8378770664093453;
constexpr std::uint64_t kMaxIters = 500;

using quant::argmax_last;

// Calls between_steps once every kStride indices of a pass.
struct Ticker {
  static constexpr std::size_t kStride = 4096;
  // Held by reference, so the callable has to outlive the Ticker.
  const std::function<void()>& between_steps;
  void operator()(std::size_t t) const {
    // Fires at t = 4095, 8191 and so on; a pass shorter than 4096 does not call it.
    if (between_steps && (t % kStride) == kStride - 1) between_steps();
  }
};

double density(const MarkovParams& p, std::size_t i, double x) {
  // The floor avoids dividing by zero. As this is a density, the result can be far above 1 for a
  // small variance.
  const double v = std::max(p.variances[i], 1e-12);
  const double d = x - p.means[i];
  return std::exp(-0.5 * (std::log(v) + kLn2Pi + d * d / v));
}

// Emission densities of every observation in every state, [t][i]: one table
// per parameter set serves the forward pass, the backward pass and the
// transition posteriors alike.
std::vector<std::vector<double>> emission_table(const MarkovParams& p, const std::vector<double>& x,
                                                const Ticker& tick) {
  const std::size_t n = p.means.size();
  std::vector<std::vector<double>> em(x.size(), std::vector<double>(n));
  for (std::size_t t = 0; t < x.size(); ++t) {
    tick(t);
    for (std::size_t i = 0; i < n; ++i) em[t][i] = density(p, i, x[t]);
  }
  return em;
}

// Each alpha row is normalised to sum to 1, and scale holds the factor that did it. Without this,
// products of densities over a long series would underflow or overflow.
struct Forward {
  std::vector<std::vector<double>> alpha;
  std::vector<double> scale;
  double ll;
};

Forward scaled_forward(const MarkovParams& p, const std::vector<std::vector<double>>& em, const Ticker& tick) {
  const std::size_t n = p.means.size();
  const std::size_t t_len = em.size();
  Forward f{std::vector<std::vector<double>>(t_len, std::vector<double>(n, 0.0)), std::vector<double>(t_len, 1.0),
            0.0};
  for (std::size_t t = 0; t < t_len; ++t) {
    tick(t);
    std::vector<double>& row = f.alpha[t];
    for (std::size_t j = 0; j < n; ++j) {
      if (t == 0) {
        row[j] = p.initial[j] * em[0][j];
      } else {
        // Sums over each previous state k and the move from k to j, using the already normalised
        // row.
        double s = 0.0;
        for (std::size_t k = 0; k < n; ++k) s += f.alpha[t - 1][k] * p.transition[k][j];
        row[j] = s * em[t][j];
      }
    }
    double c = 0.0;
    for (double v : row) c += v;
    // If each entry of the row is 0, a factor of 1 avoids the division and adds nothing to the
    // log-likelihood.
    f.scale[t] = c > 0.0 ? 1.0 / c : 1.0;
    for (double& v : row) v *= f.scale[t];
  }
  double ll = 0.0;
  // The likelihood is the product of the row sums, and each factor is the inverse of one. Sums 0.5
  // and 0.25 give factors 2 and 4, so ll = -(ln 2 + ln 4) = ln 0.125.
  for (double s : f.scale) ll += std::log(s);
  f.ll = -ll;
  return f;
}

// Reuses the forward factors so that alpha and beta stay in a comparable range. Needs at least one
// observation, as t_len - 1 would wrap around.
std::vector<std::vector<double>> scaled_backward(const MarkovParams& p, const std::vector<std::vector<double>>& em,
                                                 const std::vector<double>& scale, const Ticker& tick) {
  const std::size_t n = p.means.size();
  const std::size_t t_len = em.size();
  std::vector<std::vector<double>> beta(t_len, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) beta[t_len - 1][i] = scale[t_len - 1];
  // Visits t_len - 2 down to 0, and nothing for a single observation.
  for (std::size_t t = t_len - 1; t-- > 0;) {
    tick(t);
    const std::vector<double>& e = em[t + 1];
    for (std::size_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < n; ++j) s += p.transition[i][j] * e[j] * beta[t + 1][j];
      beta[t][i] = s * scale[t];
    }
  }
  return beta;
}

// Seeds each state from one slice of the sorted values, so the states start out different;
// identical states would get identical updates.
void initialise_emissions(MarkovParams& p, const std::vector<double>& x, const std::function<void()>& between_steps) {
  const std::size_t n = p.means.size();
  std::vector<double> sorted = x;
  // The sort cannot report progress itself, so the callback runs on both sides of it.
  if (between_steps) between_steps();
  std::sort(sorted.begin(), sorted.end());
  if (between_steps) between_steps();
  const std::size_t t_len = sorted.size();
  // Rounds up: 10 values in 3 states give slices of 4, 4 and 2.
  const std::size_t c = (t_len + n - 1) / n;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t start = k * c;
    // Rounding up can use up the values early. With 5 values and 4 states the slices are 2, 2 and
    // 1, and the last state keeps the mean and variance it had.
    if (start >= t_len) break;
    const std::size_t end = std::min(t_len, start + c);
    const double len = static_cast<double>(end - start);
    double sum = 0.0;
    for (std::size_t i = start; i < end; ++i) sum += sorted[i];
    const double mean = sum / len;
    double ss = 0.0;
    for (std::size_t i = start; i < end; ++i) ss += (sorted[i] - mean) * (sorted[i] - mean);
    const double var = ss / len;
    p.means[k] = mean;
    p.variances[k] = var > 1e-12 ? var : 1e-12;
  }
  // Numbers the seeded states by rising variance, moving each mean along with its variance. The
  // stable sort keeps the slice order on ties.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return p.variances[a] < p.variances[b]; });
  std::vector<double> m(n), v(n);
  for (std::size_t k = 0; k < n; ++k) {
    m[k] = p.means[order[k]];
    v[k] = p.variances[order[k]];
  }
  p.means = std::move(m);
  p.variances = std::move(v);
}

}  // namespace

MarkovRegimeModel::MarkovRegimeModel(std::uint64_t n_states) {
  if (n_states < 2 || n_states > kMaxStates)
    throw ArgError::value(estfmt::format("n_states must be between 2 and {}, got {}", kMaxStates, n_states));
  n_ = static_cast<std::size_t>(n_states);
  const double u = 1.0 / static_cast<double>(n_);
  p_.transition.assign(n_, Vec(n_, u));
  p_.initial.assign(n_, u);
  p_.means.assign(n_, 0.0);
  p_.variances.resize(n_);
  // Gives the states distinct variances from the start: 0.001, 0.003, 0.005 and so on.
  for (std::size_t i = 0; i < n_; ++i) p_.variances[i] = 0.001 * static_cast<double>(2 * i + 1);
  filtered_ = p_.initial;
}

// Reads p_ without locking; filter_step calls it with mu_ already held.
double MarkovRegimeModel::emission(std::size_t i, double x) const { return density(p_, i, x); }

// Hands out a copy, so decode and smooth can run long passes without blocking other calls or
// seeing a fit commit halfway.
MarkovRegimeModel::Params MarkovRegimeModel::trained_params(const char* untrained) const {
  std::lock_guard lk(mu_);
  if (!trained_) throw ArgError::runtime(untrained);
  return p_;
}

double MarkovRegimeModel::fit(const Vec& x, std::uint64_t max_iters, double tol,
                              const std::function<void()>& between_steps) {
  const std::size_t t_len = x.size();
  // At least one move between observations is needed to estimate transitions.
  if (t_len < 2) throw ArgError::value("need at least 2 observations to train");
  for (std::size_t t = 0; t < t_len; ++t)
    if (!std::isfinite(x[t])) throw ArgError::value(estfmt::format("observation[{}] is not finite: {}", t, fmt_float(x[t])));

  // Held for the whole fit so that fits run one after another. mu_ is taken only briefly inside
  // it, so readers keep using the old model meanwhile; keep this lock order.
  std::lock_guard fit_lk(fit_mu_);
  Params p;
  {
    std::lock_guard lk(mu_);
    // A second fit therefore starts from the earlier transition and initial probabilities, while
    // the means and variances are seeded again from the data.
    p = p_;
  }
  const std::size_t n = n_;
  const Ticker tick{between_steps};
  initialise_emissions(p, x, between_steps);
  const std::uint64_t limit = std::min(max_iters, kMaxIters);
  // Starting at minus infinity makes the first difference infinite, so the loop cannot stop before
  // one update. With max_iters 0 this is also the value returned.
  double prev = -std::numeric_limits<double>::infinity();
  double result = prev;
  std::vector<Vec> gamma(t_len, Vec(n, 0.0));
  std::vector<Vec> xi_sum(n, Vec(n, 0.0));
  std::vector<Vec> xi(n, Vec(n, 0.0));
  for (std::uint64_t it = 0; it < limit; ++it) {
    const std::vector<Vec> em = emission_table(p, x, tick);
    const Forward f = scaled_forward(p, em, tick);
    const std::vector<Vec> beta = scaled_backward(p, em, f.scale, tick);
    const double ll = f.ll;
    result = ll;
    // Stops before updating, so result belongs to the parameters in p. If the limit ends the loop
    // instead, p has had one update more than result reflects.
    if (tol > std::fabs(ll - prev)) break;

    for (std::size_t t = 0; t < t_len; ++t) {
      tick(t);
      double s = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        gamma[t][i] = f.alpha[t][i] * beta[t][i];
        s += gamma[t][i];
      }
      // The products carry the scaling factor (the last row sums to its scale, not to 1), so they
      // are normalised into probabilities.
      if (s > 0.0)
        for (double& g : gamma[t]) g /= s;
    }

    for (Vec& row : xi_sum) std::fill(row.begin(), row.end(), 0.0);
    for (std::size_t t = 0; t + 1 < t_len; ++t) {
      tick(t);
      const Vec& e = em[t + 1];
      double total = 0.0;
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
          xi[i][j] = f.alpha[t][i] * p.transition[i][j] * e[j] * beta[t + 1][j];
          total += xi[i][j];
        }
      // Each time step contributes a total weight of 1, so xi_sum[i][j] becomes the expected
      // number of moves from i to j.
      if (total > 0.0)
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t j = 0; j < n; ++j) xi_sum[i][j] += xi[i][j] / total;
    }

    double isum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      // A probability of exactly 0 could never recover, since later rounds only multiply it; the
      // tiny floor prevents that.
      p.initial[i] = std::max(gamma[0][i], 1e-300);
      isum += p.initial[i];
    }
    for (double& v : p.initial) v /= isum;

    for (std::size_t i = 0; i < n; ++i) {
      double denom = 0.0;
      // Leaves out the last observation, from which no move starts, to match the pairs counted in
      // xi_sum.
      for (std::size_t t = 0; t + 1 < t_len; ++t) {
        tick(t);
        denom += gamma[t][i];
      }
      if (denom > 0.0)
        for (std::size_t j = 0; j < n; ++j) p.transition[i][j] = std::max(xi_sum[i][j] / denom, 1e-300);
      // The floor may have raised some entries, so the row is brought back to a sum of 1.
      double rs = 0.0;
      for (double v : p.transition[i]) rs += v;
      if (rs > 0.0)
        for (double& v : p.transition[i]) v /= rs;
    }

    for (std::size_t i = 0; i < n; ++i) {
      double w = 0.0;
      for (std::size_t t = 0; t < t_len; ++t) {
        tick(t);
        w += gamma[t][i];
      }
      // A state that explains no observation keeps its old mean and variance instead of becoming
      // 0/0.
      if (!(w > 0.0)) continue;
      double mx = 0.0;
      for (std::size_t t = 0; t < t_len; ++t) {
        tick(t);
        mx += gamma[t][i] * x[t];
      }
      // Stored before the variance loop, which measures deviations from the new mean.
      p.means[i] = mx / w;
      double vs = 0.0;
      for (std::size_t t = 0; t < t_len; ++t) {
        tick(t);
        const double d = x[t] - p.means[i];
        vs += gamma[t][i] * (d * d);
      }
      const double var = vs / w;
      // Keeps a state from collapsing onto a single repeated value.
      p.variances[i] = var > 1e-12 ? var : 1e-12;
    }
    prev = ll;
  }
  // Commit: nothing above changed the model.
  std::lock_guard lk(mu_);
  p_ = std::move(p);
  trained_ = true;
  // The old filter probabilities belonged to the previous parameters, so filtering starts over.
  filtered_ = p_.initial;
  return result;
}

std::vector<std::uint64_t> MarkovRegimeModel::decode(const Vec& x,
                                                    const std::function<void()>& between_steps) const {
  // Runs before the empty check, so an untrained model throws even for an empty series.
  const Params p = trained_params("model must be trained before decoding (call fit() first)");
  const Ticker tick{between_steps};
  const std::size_t t_len = x.size();
  if (t_len == 0) return {};
  // Same Gaussian as density, but kept as a logarithm so that far-off values do not underflow to
  // 0.
  auto log_em = [&](std::size_t i, double v) {
    const double var = std::max(p.variances[i], 1e-12);
    const double d = v - p.means[i];
    return -0.5 * (d * d / var + std::log(var) + kLn2Pi);
  };
  // delta[t][j] is the best log score of any path ending in state j at time t, and back[t][j] is
  // the state before it on that path.
  std::vector<Vec> delta(t_len, Vec(n_, 0.0));
  std::vector<std::vector<std::size_t>> back(t_len, std::vector<std::size_t>(n_, 0));
  std::vector<Vec> log_tr(n_, Vec(n_));
  // The floor turns log(0) into about -690.8, so scores stay finite and comparable.
  for (std::size_t i = 0; i < n_; ++i)
    for (std::size_t j = 0; j < n_; ++j) log_tr[i][j] = std::log(std::max(p.transition[i][j], 1e-300));
  for (std::size_t i = 0; i < n_; ++i) delta[0][i] = std::log(std::max(p.initial[i], 1e-300)) + log_em(i, x[0]);
  for (std::size_t t = 1; t < t_len; ++t) {
    tick(t);
    for (std::size_t j = 0; j < n_; ++j) {
      double best = -std::numeric_limits<double>::infinity();
      std::size_t arg = 0;
      for (std::size_t i = 0; i < n_; ++i) {
        const double cand = delta[t - 1][i] + log_tr[i][j];
        // Strict, so ties keep the lower-numbered predecessor.
        if (cand > best) {
          best = cand;
          arg = i;
        }
      }
      delta[t][j] = best + log_em(j, x[t]);
      back[t][j] = arg;
    }
  }
  std::vector<std::uint64_t> path(t_len);
  std::size_t s = argmax_last(delta[t_len - 1]);
  path[t_len - 1] = s;
  // back[t][s] names the state at t - 1, so the path is filled from its end to its start.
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
  // A separate buffer, because each new entry still reads all the old probabilities.
  Vec next(n_);
  double s = 0.0;
  for (std::size_t i = 0; i < n_; ++i) {
    double p = 0.0;
    for (std::size_t j = 0; j < n_; ++j) p += filtered_[j] * p_.transition[j][i];
    // Predicted probability times density. From {0.5, 0.5} with rows {0.9, 0.1} and {0.2, 0.8} the
    // prediction is {0.55, 0.45}; densities 2 and 1 give {1.1, 0.45}, which normalises to about
    // {0.71, 0.29}.
    next[i] = p * emission(i, x);
    s += next[i];
  }
  if (s > 0.0) {
    for (double& v : next) v /= s;
  } else {
    // When the value has zero density under each state there is nothing to normalise, so the
    // filter restarts from equal probabilities.
    std::fill(next.begin(), next.end(), 1.0 / static_cast<double>(n_));
  }
  filtered_ = next;
  return next;
}

// Looks one step ahead without advancing the filter, so repeated calls agree until the next
// filter_step, reset or fit.
MarkovRegimeModel::Vec MarkovRegimeModel::predict() const {
  std::lock_guard lk(mu_);
  if (!trained_) throw ArgError::runtime("model must be trained before predicting (call fit() first)");
  Vec pred(n_);
  for (std::size_t i = 0; i < n_; ++i) {
    double p = 0.0;
    for (std::size_t j = 0; j < n_; ++j) p += filtered_[j] * p_.transition[j][i];
    pred[i] = p;
  }
  return pred;
}

// Uses the same forward and backward passes as the fit, so each row also reflects later
// observations. The running filter is neither read nor changed.
std::vector<MarkovRegimeModel::Vec> MarkovRegimeModel::smooth(const Vec& x,
                                                               const std::function<void()>& between_steps) const {
  const Params prm = trained_params("model must be trained before smoothing (call fit() first)");
  const Ticker tick{between_steps};
  if (x.empty()) return {};
  const std::vector<Vec> em = emission_table(prm, x, tick);
  const Forward f = scaled_forward(prm, em, tick);
  const std::vector<Vec> beta = scaled_backward(prm, em, f.scale, tick);
  std::vector<Vec> p(x.size(), Vec(n_));
  for (std::size_t t = 0; t < x.size(); ++t) {
    tick(t);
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

// Call this before filtering an unrelated series, so that the previous one does not influence it.
void MarkovRegimeModel::reset_filter() {
  std::lock_guard lk(mu_);
  filtered_ = p_.initial;
}

std::vector<MarkovRegimeModel::Vec> MarkovRegimeModel::transition_matrix() const {
  std::lock_guard lk(mu_);
  return p_.transition;
}

std::vector<std::pair<double, double>> MarkovRegimeModel::emission_params() const {
  std::lock_guard lk(mu_);
  std::vector<std::pair<double, double>> r(n_);
  for (std::size_t i = 0; i < n_; ++i) r[i] = {p_.means[i], p_.variances[i]};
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
    states += estfmt::format("s{}(mu={}, var={})", i, fmt_fixed(p_.means[i], 4), fmt_fixed(p_.variances[i], 6));
  }
  return estfmt::format("MarkovRegimeModel(n_states={}, trained={}, states=[{}])", n_, trained_ ? "true" : "false",
                     states);
}

std::vector<double> prices_to_returns(const std::vector<double>& p) {
  if (p.size() < 2) throw ArgError::value("need at least 2 prices");
  std::vector<double> r(p.size() - 1);
  // Gives one log return fewer than there are prices: {100, 110} gives {0.0953}. A non-positive
  // starting price yields 0.0. As fit needs two observations, it takes at least three prices.
  for (std::size_t t = 0; t + 1 < p.size(); ++t) r[t] = p[t] <= 0.0 ? 0.0 : std::log(p[t + 1] / p[t]);
  return r;
}

}  // namespace zv
