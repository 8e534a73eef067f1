// Order latency of the book simulator, in seconds of the simulated clock
// (the timestamps given with books and trade prints): a constant, or rows of
// (time, latency) interpolated linearly in time, flat beyond the first and
// last rows, as recorded latencies are replayed.
#pragma once

#include <utility>
#include <vector>

namespace zv {

class OrderLatency {
 public:
  OrderLatency() = default;
  // Throws SdkError (validation) naming `what` for a latency that is not
  // finite or is negative.
  static OrderLatency constant(double seconds, const char* what);
  // Throws SdkError (validation) naming `what` for no rows, a time or a
  // latency that is not finite, a negative latency, or times that go back.
  static OrderLatency interpolated(std::vector<std::pair<double, double>> rows, const char* what);

  // The latency of an order (or cancel) sent at time t.
  double at(double t) const;
  // No delay at all: orders and cancels act when they are made. Rows that
  // are all zero are no delay too, as a constant 0 is.
  bool none() const { return zero_; }
  // What it was made of: the constant (without rows), or the rows.
  double constant_seconds() const { return constant_; }
  const std::vector<std::pair<double, double>>& rows() const { return rows_; }

 private:
  double constant_ = 0.0;
  std::vector<std::pair<double, double>> rows_;  // sorted by time
  bool zero_ = true;  // the latency is 0 at every time
};

}  // namespace zv
