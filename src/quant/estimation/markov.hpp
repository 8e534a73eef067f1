// Hidden Markov regime model with one-dimensional Gaussian emissions,
// trained by Baum-Welch and used through Viterbi, smoothing and an online
// filter.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace zv {

class MarkovRegimeModel {
 public:
  using Vec = std::vector<double>;
  static constexpr std::uint64_t kMaxStates = 8;

  explicit MarkovRegimeModel(std::uint64_t n_states);

  double fit(const Vec& observations, std::uint64_t max_iters, double tol);
  std::vector<std::uint64_t> decode(const Vec& observations) const;
  Vec filter_step(double observation);
  Vec predict() const;
  std::vector<Vec> smooth(const Vec& observations) const;
  Vec filtered_probs() const;
  void reset_filter();
  std::uint64_t n_states() const { return n_; }
  std::vector<Vec> transition_matrix() const;
  std::vector<std::pair<double, double>> emission_params() const;
  std::uint64_t current_regime() const;
  bool is_trained() const;
  std::string repr() const;

 private:
  struct Forward {
    std::vector<Vec> alpha;
    Vec scale;
    double ll;
  };
  double emission(std::size_t i, double x) const;
  // Emission densities of every observation in every state, [t][i]: one
  // table per parameter set serves the forward pass, the backward pass and
  // the transition posteriors alike.
  std::vector<Vec> emission_table(const Vec& x) const;
  Forward scaled_forward(const std::vector<Vec>& em) const;
  std::vector<Vec> scaled_backward(const std::vector<Vec>& em, const Vec& scale) const;
  void initialise_emissions(const Vec& x);

  mutable std::mutex mu_;
  std::size_t n_;
  std::vector<Vec> transition_;
  Vec initial_, means_, variances_, filtered_;
  bool trained_ = false;
};

// Log returns of a price series (0.0 where the earlier price is not positive).
std::vector<double> prices_to_returns(const std::vector<double>& prices);

}  // namespace zv
