// Hidden Markov regime model with one-dimensional Gaussian emissions,
// trained by Baum-Welch and used through Viterbi, smoothing and an online
// filter.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zv {

// The trained parameters of a MarkovRegimeModel: what fit changes and decode
// and smooth read.
struct MarkovParams {
  std::vector<std::vector<double>> transition;
  std::vector<double> initial, means, variances;
};

class MarkovRegimeModel {
 public:
  using Vec = std::vector<double>;
  static constexpr std::uint64_t kMaxStates = 8;

  explicit MarkovRegimeModel(std::uint64_t n_states);

  // The passes over the observations call between_steps now and then (it may
  // throw to abandon the call). fit trains a copy of the parameters and
  // commits it only at the end, so an abandoned fit leaves the model as it
  // was; the model's mutex is held only to take that copy and to commit, so
  // the other methods never wait for a running fit. Fits on one model run one
  // after another.
  double fit(const Vec& observations, std::uint64_t max_iters, double tol,
             const std::function<void()>& between_steps = {});
  std::vector<std::uint64_t> decode(const Vec& observations, const std::function<void()>& between_steps = {}) const;
  Vec filter_step(double observation);
  Vec predict() const;
  std::vector<Vec> smooth(const Vec& observations, const std::function<void()>& between_steps = {}) const;
  Vec filtered_probs() const;
  void reset_filter();
  std::uint64_t n_states() const { return n_; }
  std::vector<Vec> transition_matrix() const;
  std::vector<std::pair<double, double>> emission_params() const;
  std::uint64_t current_regime() const;
  bool is_trained() const;
  std::string repr() const;

 private:
  using Params = MarkovParams;
  // A copy of the parameters taken under the mutex; throws `untrained` when
  // the model has not been trained.
  Params trained_params(const char* untrained) const;
  double emission(std::size_t i, double x) const;

  mutable std::mutex mu_;
  std::mutex fit_mu_;  // one fit at a time; taken before mu_, never while holding it
  std::size_t n_;
  Params p_;
  Vec filtered_;
  bool trained_ = false;
};

// Log returns of a price series (0.0 where the earlier price is not positive).
std::vector<double> prices_to_returns(const std::vector<double>& prices);

}  // namespace zv
