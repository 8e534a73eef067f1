// Bayesian online change-point detection for scalar data: a run-length
// posterior with Normal-Inverse-Gamma run parameters and a constant hazard.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace zv {

struct BocpdResult {
  double change_prob;
  std::uint64_t most_likely_run_length;
  bool is_changepoint;
};

std::string repr(const BocpdResult& r);

namespace bocpd {
struct NigParams {
  double mu, kappa, alpha, beta;
};
double ln_gamma(double z);
double predictive_log_density(const NigParams& p, double x);
// The same with ln_gamma((nu + 1) / 2) - ln_gamma(nu / 2) supplied by the caller.
double predictive_log_density(const NigParams& p, double x, double lgamma_diff);
double lgamma_diff(double alpha);
}  // namespace bocpd

class BocpdDetector {
 public:
  static constexpr std::size_t kMaxRunLengths = 2000;

  BocpdDetector(double hazard_rate, double mu0, double kappa0, double alpha0, double beta0);

  BocpdResult update(double observation);
  std::vector<double> run_length_distribution() const;
  std::uint64_t most_likely_run_length() const;
  double change_probability() const;
  void reset();
  std::uint64_t n_observations() const;
  // Runs the batch on a copy of the state, calling between_steps between
  // observations (it may throw to abandon the batch, leaving the detector as
  // it was), and commits it at the end. The mutex is not held meanwhile; when
  // another call changed the detector in between, the batch runs again from
  // the new state with the mutex held, so the calls still take effect one
  // after the other.
  std::vector<BocpdResult> run_batch(const std::vector<double>& observations,
                                     const std::function<void()>& between_steps = {});
  double expected_run_length() const;
  std::string repr() const;

 private:
  struct State {
    // lgamma_diff of run r's alpha: alpha after r updates is always the same
    // value (alpha0 plus 0.5, r times), so the two ln_gamma terms are computed
    // once per run length instead of once per step.
    std::vector<double> lgamma_cache;
    std::vector<double> probs;
    std::vector<bocpd::NigParams> params;
    std::uint64_t n_obs = 0;
  };
  BocpdResult step(State& s, double x) const;
  std::vector<BocpdResult> run_on(State& s, const std::vector<double>& xs,
                                  const std::function<void()>& between_steps) const;
  bocpd::NigParams prior() const { return {mu0_, kappa0_, alpha0_, beta0_}; }

  mutable std::mutex mu_;
  State st_;
  std::uint64_t changes_ = 0;  // counts the changes of st_, so a batch can tell it was overtaken
  double hazard_rate_, mu0_, kappa0_, alpha0_, beta0_;
};

}  // namespace zv
