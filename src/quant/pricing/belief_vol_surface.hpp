// Volatility of a prediction market's belief, in logit space, with jumps
// separated from diffusion by an online two-component Gaussian mixture.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace zv::quant {

class BeliefVolSurface {
 public:
  // Throws ArgError (ValueError) for a NaN decay.
  BeliefVolSurface(double decay, std::uint64_t min_observations);

  double update(double price, double timestamp, double bid, double ask, double volume);
  double surface_point(double time_to_resolution, double logit_moneyness) const;
  double jump_probability() const;
  double current_vol() const;
  void reset();
  std::string repr() const;

 private:
  struct State {
    double decay;
    std::uint64_t min_observations;
    std::uint64_t observation_count = 0;
    std::optional<double> last_logit;
    double ewma_var = 0.01, diffusion_var = 0.01, jump_var = 0.1, jump_prob = 0.05;
  };
  mutable std::mutex mu_;
  State s_;
};

}  // namespace zv::quant
