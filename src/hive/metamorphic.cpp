/*
 * Splits an order into slices with randomised sizes, delays, aggression and price offsets, and
 * measures how varied the resulting plans are. Each plan adds one evenness figure to a bounded
 * history, and the behavioural entropy is computed from the spread of those figures. The jitter
 * setters change the size variation of later plans only. One mutex guards the generator, the
 * settings and the history, so plans are built one at a time.
 */
#include "hive/metamorphic.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/errors.hpp"

namespace zv::hive {

namespace {

constexpr std::size_t kHistoryCap = 1000;

// Clamp to [0, 1]; NaN stays NaN.
double clamp01(double v) {
  if (v < 0.0) return 0.0;
  if (v > 1.0) return 1.0;
  return v;
}

// At least 0.01; NaN gives 0.01.
double shape_floor(double v) { return v >= 0.01 ? v : 0.01; }

// ceil(x) as a count: negative or NaN gives 0, huge values saturate.
std::uint64_t ceil_count(double x) {
  const double c = std::ceil(x);
  if (!(c > 0.0)) return 0;
  // The limit is 2^64, the first double too large for the type; casting it or anything above would
  // be undefined.
  if (c >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(c);
}

}  // namespace

// The result is never zero: one is added to the clock reading, and a clock before the epoch gives
// 1.
std::uint64_t hive_clock_seed() {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  if (ns < 0) return 1;
  return static_cast<std::uint64_t>(ns) + 1;
}

MetamorphicExecutor::MetamorphicExecutor(double size_jitter, double aggression_alpha, double aggression_beta,
                                         bool enabled)
    : size_jitter_(clamp01(size_jitter)),
      aggression_alpha_(shape_floor(aggression_alpha)),
      aggression_beta_(shape_floor(aggression_beta)),
      enabled_(enabled),
      rng_(hive_clock_seed()) {}

// Gamma draw with shape k and scale 1 by the Marsaglia-Tsang rejection method. It advances the
// generator a varying number of times, and callers must hold mu_ when passing rng_.
double MetamorphicExecutor::gamma_draw(Lcg64& rng, double k) {
  if (!(k >= 1e-15)) return 0.0;
  if (k < 1.0) {
    // The method needs a shape of at least 1, so smaller shapes draw at k + 1 and scale down by
    // u^(1/k). For k = 0.5 that is a draw at 1.5 times u squared.
    const double g = gamma_draw(rng, k + 1.0);
    const double u = rng.uniform();
    return g * std::pow(std::max(u, 1e-15), 1.0 / k);
  }
  const double d = k + -0.3333333333333333;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    const double z = rng.normal();
    double v = 1.0 + c * z;
    // Rejecting here keeps the logarithm of v below defined.
    if (v <= 0.0) continue;
    v = v * v * v;
    const double u3 = std::max(rng.uniform(), 1e-15);
    // A cheap test that accepts most candidates without logarithms; the exact test follows for the
    // rest.
    if (1.0 - 0.0331 * (z * z) * (z * z) > u3) return d * v;
    if (std::log(u3) < 0.5 * z * z + d * (1.0 - v + std::log(v))) return d * v;
  }
}

// The ratio g1 / (g1 + g2) of two gamma draws is beta distributed. When both are practically zero
// the midpoint 0.5 avoids dividing by zero.
double MetamorphicExecutor::beta_draw() {
  const double g1 = gamma_draw(rng_, aggression_alpha_);
  const double g2 = gamma_draw(rng_, aggression_beta_);
  if (g1 + g2 < 1e-15) return 0.5;
  return clamp01(g1 / (g1 + g2));
}

ExecutionPlan MetamorphicExecutor::create_plan(const std::string& market_id, const std::string& side,
                                               double total_size, double urgency, std::uint64_t n_slices,
                                               bool add_decoys, const std::optional<std::vector<std::string>>& venues) {
  // Held to the end because L may refer to venues_, which set_venues can replace.
  std::lock_guard lock(mu_);
  // An empty list offers no venue for any slice: use the executor's own.
  const std::vector<std::string>& L = (venues && !venues->empty()) ? *venues : venues_;
  if (L.empty()) throw ArgError::value("argument 'venues': no venue to route slices to");
  const std::size_t m = L.size();

  std::uint64_t n;
  // A requested count is capped at 100. Otherwise there is one slice per 100 units, rounded up and
  // kept within 2 to 20: 250 gives 3, 30 gives 2 and 5000 gives 20.
  if (n_slices > 0)
    n = std::min<std::uint64_t>(n_slices, 100);
  else
    n = std::clamp<std::uint64_t>(ceil_count(total_size / 100.0), 2, 20);
  const double base = total_size / static_cast<double>(n);

  std::vector<ExecutionSlice> slices;
  slices.reserve(n + 3);
  if (enabled_) {
    const double j = size_jitter_;
    const double low = 1.0 - j;
    // A jitter of 0.2 gives low 0.8 and spread 0.4, so each size is 0.8 to 1.2 times the base.
    const double spread = (j + 1.0) - low;
    std::vector<double> sizes(n);
    double sum = 0.0;
    for (auto& s : sizes) {
      s = (rng_.uniform() * spread + low) * base;
      sum += s;
    }
    // Rescaling makes the slices add up to total_size again: 60 and 55 for a total of 100 become
    // about 52.2 and 47.8. A sum near or below zero is left as drawn.
    if (sum > 1e-15)
      for (auto& s : sizes) s = s / sum * total_size;
    // Urgency below 0.01 (or NaN) acts as 0.01, so delays stay finite.
    const double delay_rate = urgency >= 0.01 ? urgency : 0.01;
    for (std::uint64_t i = 0; i < n; ++i) {
      // The negated log of a uniform draw divided by the rate is an exponential delay, averaging 2
      // at urgency 0.5. The floor keeps the logarithm finite.
      const double e = std::log(std::max(rng_.uniform(), 1e-15));
      const double aggression = beta_draw();
      const std::string& venue = L[i % m];
      const double z = rng_.normal();
      slices.push_back(new_execution_slice(sizes[i], -e / delay_rate, aggression, venue, 0.001 * z, false));
    }
    if (add_decoys) {
      const std::uint64_t k = rng_.below(3);
      const double decoy_rate = std::max(0.5 * delay_rate, 1e-15);
      // Adds one to three decoys, each 1 to 5 percent of total_size and on top of it. Their halved
      // rate makes delays twice as long on average.
      for (std::uint64_t d = 0; d < k + 1; ++d) {
        const double fraction = rng_.uniform() * 0.04 + 0.01;
        const double e = std::log(std::max(rng_.uniform(), 1e-15));
        const double aggression = beta_draw();
        const std::string& venue = L[rng_.below(m)];
        const double z = rng_.normal();
        slices.push_back(
            new_execution_slice(total_size * fraction, -e / decoy_rate, aggression, venue, 0.002 * z, true));
      }
    }
  } else {
    // With randomisation off, slices are equal and immediate, and add_decoys has no effect.
    for (std::uint64_t i = 0; i < n; ++i) {
      slices.push_back(new_execution_slice(base, 0.0, 0.5, L[i % m], 0.0, false));
    }
  }

  // How evenly the real slices share the size, in bits.
  double sample = 0.0;
  if (n >= 2) {
    double S = 0.0;
    // Decoys were appended after the first n entries, so this range leaves them out. Four equal
    // slices give 2 bits.
    for (std::uint64_t i = 0; i < n; ++i) S += slices[i].size;
    if (!(S < 1e-15)) {
      double h = 0.0;
      for (std::uint64_t i = 0; i < n; ++i) {
        const double p = slices[i].size / S;
        if (p > 1e-15) h -= p * std::log2(p);
      }
      sample = h;
    }
  }
  entropy_history_.push_back(sample);
  if (entropy_history_.size() > kHistoryCap) entropy_history_.pop_front();
  ++plans_created_;

  return new_execution_plan(market_id, side, total_size, urgency, std::move(slices));
}

// Expects mu_ to be held. It sorts the per-plan samples into ten bins across their observed range
// and returns the entropy of the bin counts, at most log2(10), about 3.32 bits.
double MetamorphicExecutor::entropy_locked() const {
  const std::size_t N = entropy_history_.size();
  if (N < 2) return 0.0;
  double lo = entropy_history_.front();
  double hi = lo;
  for (double x : entropy_history_) {
    if (x < lo) lo = x;
    if (x > hi) hi = x;
  }
  if (hi - lo < 1e-15) return 0.0;
  std::array<std::size_t, 10> counts{};
  for (double x : entropy_history_) {
    // Rounding to 0-9 makes the end bins half as wide as the others. With lo 1 and hi 2, a sample
    // of 1.5 gives 4.5 and lands in bin 5.
    const double b = std::round((x - lo) / (hi - lo) * 9.0);
    // NaN and anything below lo go to the first bin, so the index stays valid.
    std::size_t idx = 0;
    if (b >= 9.0)
      idx = 9;
    else if (b > 0.0)
      idx = static_cast<std::size_t>(b);
    ++counts[idx];
  }
  double H = 0.0;
  for (std::size_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / static_cast<double>(N);
    H -= p * std::log2(p);
  }
  return H;
}

double MetamorphicExecutor::behavioral_entropy() const {
  std::lock_guard lock(mu_);
  return entropy_locked();
}

void MetamorphicExecutor::increase_randomization(double factor) {
  std::lock_guard lock(mu_);
  // The sign of the factor is ignored, and a factor below 1 lowers the jitter. A jitter of 0 stays
  // 0 whatever finite factor is given.
  size_jitter_ = clamp01(std::fabs(factor) * size_jitter_);
}

void MetamorphicExecutor::decrease_randomization(double factor) {
  std::lock_guard lock(mu_);
  // std::max(NaN, floor) would keep the NaN; a NaN factor divides by the floor.
  const double a = std::fabs(factor);
  size_jitter_ = clamp01(size_jitter_ / (a > 1e-15 ? a : 1e-15));
}

void MetamorphicExecutor::set_venues(const std::vector<std::string>& venues) {
  // An empty list is ignored, so the current venues stay in use.
  if (venues.empty()) return;
  std::lock_guard lock(mu_);
  venues_ = venues;
}

std::map<std::string, double> MetamorphicExecutor::status() const {
  std::lock_guard lock(mu_);
  return {
      {"size_jitter", size_jitter_},
      {"aggression_alpha", aggression_alpha_},
      {"aggression_beta", aggression_beta_},
      {"enabled", enabled_ ? 1.0 : 0.0},
      {"venues_count", static_cast<double>(venues_.size())},
      {"plans_created", static_cast<double>(plans_created_)},
      {"entropy", entropy_locked()},
      {"entropy_history_len", static_cast<double>(entropy_history_.size())},
  };
}

}  // namespace zv::hive
