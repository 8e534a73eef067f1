#include "quant/execution/queue_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv::quant {

namespace {

constexpr double kMaxDouble = std::numeric_limits<double>::max();

void check(double v, const char* name) {
  if (!(std::isfinite(v) && v >= 0.0)) throw ArgError::value(std::string(name) + " must be a non-negative finite number");
}

double effective_rate(double arrival, double cancel) {
  double drain = cancel + (0.3 * cancel + 1e-6);
  double ratio = arrival + drain > 0 ? drain / (arrival + drain) : 1.0;
  double eff = drain * ratio;
  return eff > 0.0 ? eff : 0.0;
}

double fill_prob(double size, double ahead, double arrival, double cancel, double horizon) {
  if (ahead <= 0) return 1.0;
  if (horizon <= 0 || size <= 0) return 0.0;
  double r = effective_rate(arrival, cancel);
  if (!std::isfinite(r) || r <= 1e-15) return 0.0;
  double p = 1.0 - std::exp(-horizon * r / ahead);
  if (!std::isfinite(p)) return 0.0;
  return std::clamp(p, 0.0, 1.0);
}

}  // namespace

QueueModel::QueueModel(double initial_queue, double orders_ahead) {
  check(initial_queue, "initial_queue");
  check(orders_ahead, "orders_ahead");
  s_.queue_size = initial_queue;
  s_.orders_ahead = std::min(initial_queue, orders_ahead);
}

void QueueModel::update_book(double queue_size, double arrived, double cancelled, double filled) {
  check(queue_size, "queue_size");
  check(arrived, "arrived");
  check(cancelled, "cancelled");
  check(filled, "filled");
  std::lock_guard<std::mutex> lock(mu_);
  s_.n_updates += 1;
  s_.total_arrived += arrived;
  s_.total_cancelled += cancelled;
  s_.elapsed_periods += 1.0;
  s_.queue_size = queue_size;
  double ahead = s_.orders_ahead - filled;
  if (queue_size + cancelled > 0) ahead = ahead - cancelled / (queue_size + cancelled) * ahead;
  ahead = ahead > 0.0 ? ahead : 0.0;
  ahead = std::min(queue_size, ahead);
  s_.orders_ahead = finite_or_zero(ahead);
  if (s_.elapsed_periods > 0) {
    s_.arrival_rate = finite_or_zero(s_.total_arrived / s_.elapsed_periods);
    s_.cancel_rate = finite_or_zero(s_.total_cancelled / s_.elapsed_periods);
  }
}

double QueueModel::fill_probability(double time_horizon) const {
  check(time_horizon, "time_horizon");
  std::lock_guard<std::mutex> lock(mu_);
  return fill_prob(s_.queue_size, s_.orders_ahead, s_.arrival_rate, s_.cancel_rate, time_horizon);
}

double QueueModel::expected_time_locked() const {
  double q = s_.orders_ahead;
  if (q <= 0) return 0.0;
  if (s_.queue_size <= 0) return kMaxDouble;
  double r = effective_rate(s_.arrival_rate, s_.cancel_rate);
  if (!std::isfinite(r) || r <= 1e-15) return kMaxDouble;
  return finite_or_zero(q / r);
}

double QueueModel::expected_fill_time() const {
  std::lock_guard<std::mutex> lock(mu_);
  return expected_time_locked();
}

double QueueModel::arrival_rate() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finite_or_zero(s_.arrival_rate);
}
double QueueModel::cancel_rate() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finite_or_zero(s_.cancel_rate);
}
double QueueModel::queue_position() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finite_or_zero(s_.orders_ahead);
}

FillProbResult QueueModel::fill_prob_result(double time_horizon) const {
  check(time_horizon, "time_horizon");
  std::lock_guard<std::mutex> lock(mu_);
  FillProbResult r;
  r.probability = finite_or_zero(fill_prob(s_.queue_size, s_.orders_ahead, s_.arrival_rate, s_.cancel_rate, time_horizon));
  r.expected_time = finite_or_zero(expected_time_locked());
  r.queue_position = finite_or_zero(s_.orders_ahead);
  return r;
}

std::string QueueModel::repr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return "QueueModel(queue=" + fmt_fixed(s_.queue_size, 0) + ", ahead=" + fmt_fixed(s_.orders_ahead, 0) +
         ", arrival=" + fmt_fixed(s_.arrival_rate, 2) + "/t, cancel=" + fmt_fixed(s_.cancel_rate, 2) +
         "/t, updates=" + std::to_string(s_.n_updates) + ")";
}

std::string repr(const FillProbResult& r) {
  return "FillProbResult(prob=" + fmt_fixed(r.probability, 4) + ", expected_time=" + fmt_fixed(r.expected_time, 2) +
         ", position=" + fmt_fixed(r.queue_position, 1) + ")";
}

double queue_fill_prob(double queue_size, double position, double arrival_rate, double cancel_rate,
                       double time_horizon) {
  check(queue_size, "queue_size");
  check(position, "position");
  check(arrival_rate, "arrival_rate");
  check(cancel_rate, "cancel_rate");
  check(time_horizon, "time_horizon");
  return finite_or_zero(fill_prob(queue_size, position, arrival_rate, cancel_rate, time_horizon));
}

}  // namespace zv::quant
