// ACD(1,1) duration models with exponential innovations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zv::quant {

struct AcdState {
  double expected_duration = 0.0, actual_duration = 0.0, surprise = 1.0;
  bool is_unusual = false;
};
std::string repr(const AcdState& s);

class AcdModel {
 public:
  // Throws ArgError (ValueError) for parameters outside the stationary
  // region, NaN included.
  AcdModel(double omega, double alpha, double beta);
  AcdState update(double event_time);
  double expected_duration() const;
  double surprise() const;
  double hazard_rate(double elapsed) const;
  std::string repr() const;

 private:
  mutable std::mutex mu_;
  double omega_, alpha_, beta_, psi_;
  double last_duration_ = 0.0, last_event_time_ = -1.0;
  std::uint64_t events_ = 0;
};

// between_steps, when given, is called now and then (it may throw to abandon
// the call).
double acd_log_likelihood(const std::vector<double>& durations, double omega, double alpha, double beta,
                          const std::function<void()>& between_steps = {});
std::unique_ptr<AcdModel> fit_acd(const std::vector<double>& durations,
                                  const std::function<void()>& between_steps = {});

}  // namespace zv::quant
