/*
 * Scores probability forecasts against outcomes and measures how realised edge changes with time
 * to resolution. The calibration path validates the pairs, clamps both values, then gathers all
 * its sums in one pass before turning them into per-bin rows and averages. The edge path first
 * converts timestamps to hours, because bucket width depends on the longest duration, and then
 * buckets outcome minus entry price. Both size their tables through table_size before allocating.
 */
#include "quant/statistics/analytics.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/estimation_fmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv::analytics {
namespace {

using quant::clamp_p;
using quant::sat_index;

double clamp_y(double y) {
  if (y < 0.0) y = 0.0;
  if (y > 1.0) y = 1.0;
  return y;
}

// The loops index both vectors by the size of predictions, and the results divide by that size, so
// unequal or empty input has to stop here.
void check_pairs(const std::vector<double>& p, const std::vector<double>& y) {
  if (p.size() != y.size())
    throw ArgError::value(estfmt::format("predictions ({}) and outcomes ({}) must have same length", p.size(),
                                         y.size()));
  if (p.empty()) throw ArgError::value("predictions must not be empty");
}

// The caller picks the bin count: refuse counts whose tables cannot exist
// (a size that would wrap or exceed the allocator's limit) as out of memory.
std::size_t table_size(std::uint64_t n) {
  // Zero becomes one bin, so callers can divide by the count.
  const std::uint64_t b = n == 0 ? 1 : n;
  constexpr std::uint64_t kMax = std::numeric_limits<std::ptrdiff_t>::max() / 32;
  if (b > kMax) throw std::bad_alloc();
  return static_cast<std::size_t>(b);
}

// p must lie strictly between 0 and 1, which is why callers apply clamp_p first. At p = 0 and y =
// 0 the first term would be 0 times negative infinity, a NaN, although the forecast was right.
double log_term(double p, double y) { return y * std::log(p) + (1.0 - y) * std::log(1.0 - p); }

}  // namespace

std::string repr(const CalibrationResult& r) {
  return "CalibrationResult(bins=" + std::to_string(r.bins.size()) + ", brier=" + fmt_fixed(r.brier_score, 4) +
         ", log_loss=" + fmt_fixed(r.log_loss, 4) + ", ece=" + fmt_fixed(r.ece, 4) + ")";
}

std::string repr(const EdgeDecayResult& r) {
  return "EdgeDecayResult(buckets=" + std::to_string(r.decay_curve.size()) +
         ", half_life=" + fmt_fixed(r.half_life_hours, 1) + "h)";
}

double log_loss(const std::vector<double>& predictions, const std::vector<double>& outcomes) {
  check_pairs(predictions, outcomes);
  double sum = 0.0;
  for (std::size_t i = 0; i < predictions.size(); ++i)
    sum += log_term(clamp_p(predictions[i]), clamp_y(outcomes[i]));
  return -sum / static_cast<double>(predictions.size());
}

CalibrationResult calibration_curve(const std::vector<double>& predictions, const std::vector<double>& outcomes,
                                    std::uint64_t n_bins) {
  check_pairs(predictions, outcomes);
  const std::size_t b = table_size(n_bins);
  const double bf = static_cast<double>(b);
  std::vector<double> fsum(b, 0.0), ysum(b, 0.0);
  std::vector<std::uint32_t> count(b, 0);
  double brier = 0.0, ll = 0.0;
  for (std::size_t i = 0; i < predictions.size(); ++i) {
    const double p = clamp_p(predictions[i]);
    const double y = clamp_y(outcomes[i]);
    // With 10 bins, p = 0.73 scales to 7.3 and lands in bin 7, whose center is 0.75. The index
    // must stay below b even when p * bf rounds up to b.
    const std::size_t k = sat_index(p * bf, b);
    fsum[k] += p;
    ysum[k] += y;
    ++count[k];
    brier += (p - y) * (p - y);
    ll += log_term(p, y);
  }
  const double n = static_cast<double>(predictions.size());
  CalibrationResult r;
  r.brier_score = brier / n;
  r.log_loss = -ll / n;
  r.bins.reserve(b);
  for (std::size_t k = 0; k < b; ++k) {
    const double center = (static_cast<double>(k) + 0.5) / bf;
    const std::uint32_t c = count[k];
    if (c > 0) {
      const double cd = static_cast<double>(c);
      r.bins.emplace_back(center, ysum[k] / cd, c);
      // Each bin adds its gap between mean forecast and observed frequency, weighted by its share
      // of samples. A bin holding 4 of 10 samples with mean 0.7 and frequency 0.5 adds 0.2 * 0.4 =
      // 0.08.
      r.ece += std::fabs(fsum[k] / cd - ysum[k] / cd) * (cd / n);
    } else {
      // Empty bins stay in the table so it has b rows; the zero count marks the 0.0 frequency as a
      // placeholder.
      r.bins.emplace_back(center, 0.0, 0u);
    }
  }
  return r;
}

EdgeDecayResult edge_decay(const std::vector<double>& entry_prices, const std::vector<double>& outcomes,
                           const std::vector<double>& entry_ts, const std::vector<double>& resolution_ts,
                           std::uint64_t n_buckets) {
  const std::size_t n = entry_prices.size();
  if (outcomes.size() != n || entry_ts.size() != n || resolution_ts.size() != n)
    throw ArgError::value("all input vectors must have the same length");
  EdgeDecayResult r;
  // Empty input gives an empty result here, whereas check_pairs throws for it.
  if (n == 0) return r;
  const std::size_t b = table_size(n_buckets);
  const double bf = static_cast<double>(b);
  std::vector<double> hours(n);
  // Starting at one hour keeps the bucket width positive even when all durations are zero.
  double span = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double d = resolution_ts[i] - entry_ts[i];
    // Timestamps are in seconds. A negative or NaN difference fails the test and counts as zero
    // hours.
    hours[i] = (d > 0.0 ? d : 0.0) / 3600.0;
    if (hours[i] > span) span = hours[i];
  }
  const double w = span / bf;
  std::vector<double> esum(b, 0.0);
  std::vector<std::uint32_t> count(b, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // The longest duration divides to about b, one past the end, and must land in the last bucket.
    const std::size_t k = sat_index(hours[i] / w, b);
    esum[k] += outcomes[i] - entry_prices[i];
    ++count[k];
  }
  r.decay_curve.reserve(b);
  double m = 0.0;
  for (std::size_t k = 0; k < b; ++k) {
    const double mean = count[k] > 0 ? esum[k] / static_cast<double>(count[k]) : 0.0;
    r.decay_curve.emplace_back(w * (static_cast<double>(k) + 0.5), mean);
    const double a = std::fabs(mean);
    if (a > m) m = a;  // NaN never compares greater
  }
  if (m > 0.0) {
    // The scan runs from the bucket nearest resolution and stops at the first mean no larger than
    // half the peak in magnitude. With 2-hour buckets and means 0.08, 0.05, 0.03, 0.01 the limit
    // is 0.04, so bucket 2 answers with its center, 5 hours. If none qualifies, the full span
    // stands; a peak of zero leaves 0.
    r.half_life_hours = span;
    for (std::size_t k = 0; k < b; ++k) {
      if (std::fabs(r.decay_curve[k].second) <= 0.5 * m) {
        r.half_life_hours = r.decay_curve[k].first;
        break;
      }
    }
  }
  return r;
}

}  // namespace zv::analytics
