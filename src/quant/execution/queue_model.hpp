// Queue position of a resting limit order and its fill probability.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace zv::quant {

struct FillProbResult {
  double probability = 0.0, expected_time = 0.0, queue_position = 0.0;
};
std::string repr(const FillProbResult& r);

class QueueModel {
 public:
  // Throws ArgError (ValueError) for a negative or non-finite argument.
  QueueModel(double initial_queue, double orders_ahead);
  void update_book(double queue_size, double arrived, double cancelled, double filled);
  double fill_probability(double time_horizon) const;
  double expected_fill_time() const;
  double arrival_rate() const;
  double cancel_rate() const;
  double queue_position() const;
  FillProbResult fill_prob_result(double time_horizon) const;
  std::string repr() const;

 private:
  struct State {
    double queue_size = 0.0, orders_ahead = 0.0, arrival_rate = 0.0, cancel_rate = 0.0;
    double total_arrived = 0.0, total_cancelled = 0.0;
    std::uint64_t n_updates = 0;
    double elapsed_periods = 0.0;
  };
  double expected_time_locked() const;
  mutable std::mutex mu_;
  State s_;
};

double queue_fill_prob(double queue_size, double position, double arrival_rate, double cancel_rate,
                       double time_horizon);

}  // namespace zv::quant
