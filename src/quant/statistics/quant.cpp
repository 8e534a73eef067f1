/*
 * Computes trading statistics in two styles: detectors that keep running state between updates,
 * and free functions that reduce whole series to a number, a vector or a matrix. The detectors
 * guard their state with a mutex, and those with a window keep it in a ring of fixed size. The
 * free functions keep no state between calls; the long-running ones take a between_steps callback,
 * which may be empty, and call it between stretches of work. Series of unequal length raise
 * ArgError and counts too large to allocate raise std::bad_alloc, while too little or degenerate
 * data mostly yields a neutral value such as 0, 0.5 or 1. Binning, ranking and the normal quantile
 * are shared helpers, so a change there reaches several results.
 */
#include "quant/common/numeric.hpp"
#include "quant/statistics/quant.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/window_kernels.hpp"

namespace zv::quant {
namespace {

// Calls between_steps once every 4096 calls, however the passes nest.
struct Pace {
  // Held by reference, so the callback must outlive the Pace.
  const std::function<void()>& between_steps;
  std::size_t count = 0;
  void operator()() {
    // The mask works because 4096 is a power of two: the low 12 bits are zero at 4096, 8192 and so
    // on. With an empty callback the counter is not even advanced.
    if (between_steps && (++count & 4095) == 0) between_steps();
  }
};

// Element counts chosen by the caller: refuse what could not be allocated
// (including products that would wrap) as out of memory, before allocating.
std::size_t checked_count(std::uint64_t n, std::size_t elem_size) {
  // The ceiling is PTRDIFF_MAX bytes. With 64-bit sizes and 8-byte elements, 2^60 - 1 elements
  // pass and 2^60 are refused.
  const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max()) / elem_size;
  if (n > limit) throw std::bad_alloc();
  return static_cast<std::size_t>(n);
}
std::size_t checked_product(std::size_t a, std::size_t b, std::size_t elem_size) {
  std::size_t out = 0;
  // The overflow has to be caught before checked_count sees the product: with 64-bit sizes 2^32 *
  // 2^32 would wrap to 0 and pass its test.
  if (__builtin_mul_overflow(a, b, &out)) throw std::bad_alloc();
  return checked_count(out, elem_size);
}

// Positions by value ascending; NaN sorts after every number so the order
// stays a strict weak ordering, ties keep position order (a stable sort's
// order). Long inputs go through a radix sort.
std::vector<std::size_t> sorted_positions(const Vec& v, const std::function<void()>& between_steps = {}) {
  return kern::stable_order_nan_last(v.data(), v.size(), between_steps);
}

// Equal-width binning of one series into b bins.
// The range pass and the binning pass of bin_series over [from, to): functions
// of their own, so that bin_series can call between_steps between blocks
// without slowing these loops down.
[[gnu::noinline]] void range_block(const double* s, std::size_t from, std::size_t to, double& lo, double& hi) {
  double l = lo, h = hi;
  for (std::size_t i = from; i < to; ++i) {
    const double v = s[i];
    // NaN leaves the range as it is; a series of nothing but NaN keeps the infinities the caller
    // started with, lo above hi.
    if (std::isnan(v)) continue;
    l = std::min(l, v);
    h = std::max(h, v);
  }
  lo = l;
  hi = h;
}

[[gnu::noinline]] void bin_block(const double* s, std::size_t from, std::size_t to, double lo, double width, std::size_t b,
                                 std::vector<std::size_t>& out) {
  const double bf = static_cast<double>(b);
  // With lo 0, width 10 and 4 bins, 2.5 scales to 1.0 and the maximum 10 to 4.0, one past the last
  // bin. Callers index tables of b entries with the result, so it has to end up below b.
  for (std::size_t i = from; i < to; ++i) out[i] = sat_index((s[i] - lo) / width * bf, b);
}

// Over the n values at s: a window of a longer series is binned in place,
// not copied first (a copy of a long series is a long stretch without steps).
std::vector<std::size_t> bin_series(const double* s, std::size_t n, std::size_t b,
                                    const std::function<void()>& between_steps) {
  // The range pass must finish over all n values before the first one is binned, since each bin
  // depends on the final lo and width.
  constexpr std::size_t kBlock = 1 << 14;
  double lo = std::numeric_limits<double>::infinity(), hi = -std::numeric_limits<double>::infinity();
  for (std::size_t from = 0; from < n; from += kBlock) {
    if (between_steps) between_steps();
    range_block(s, from, std::min(n, from + kBlock), lo, hi);
  }
  double width = hi - lo;
  // The negated test catches NaN and minus infinity (the width when all values are NaN) along with
  // a constant series, so the division in bin_block is never by zero.
  if (!(width > 1e-15)) width = 1e-15;
  std::vector<std::size_t> out(n);
  for (std::size_t from = 0; from < n; from += kBlock) {
    if (between_steps) between_steps();
    bin_block(s, from, std::min(n, from + kBlock), lo, width, b, out);
  }
  return out;
}
std::vector<std::size_t> bin_series(const Vec& s, std::size_t b, const std::function<void()>& between_steps) {
  return bin_series(s.data(), s.size(), b, between_steps);
}

// Standard normal distribution function from the five-term erf approximation.
double normal_sf_from_erf(double z) {
  // The polynomial holds for x >= 0 only. Since erf is odd, it is evaluated at the absolute value
  // and the sign is put back afterwards.
  const double x = std::fabs(z) / 1.4142135623730951;
  const double t = 1.0 / (1.0 + 0.3275911 * x);
  double erf = 1.0 - t * (0.254829592 + t * (-0.284496736 + t * (1.421413741 + t * (-1.453152027 + t * 1.061405429)))) *
                         std::exp(-x * x);
  if (z < 0.0) erf = -erf;
  // Half of erf + 1 is the distribution function, so what is returned is the upper tail: about 0.5
  // at z = 0 and near 0 for large positive z.
  return 1.0 - 0.5 * (erf + 1.0);
}

// Filled in two stages: moments sets mu and sigma, higher_moments sets skew and kurt and divides
// by sigma, so callers check sigma in between. kurt is not reduced by 3; a normal distribution has
// 3.
struct Moments {
  double mu = 0.0, sigma = 0.0, skew = 0.0, kurt = 0.0;
};
// Divides by n, not n - 1, for sigma. An empty x would give 0 / 0; the callers require at least
// three values first.
Moments moments(const Vec& x) {
  const double n = static_cast<double>(x.size());
  Moments m;
  double s = 0.0;
  for (double v : x) s += v;
  m.mu = s / n;
  double ss = 0.0;
  for (double v : x) ss += (v - m.mu) * (v - m.mu);
  m.sigma = std::sqrt(ss / n);
  return m;
}
// For values 0 and 2, mu and sigma are both 1, so z is -1 and 1, skew is 0 and kurt is 1.
void higher_moments(const Vec& x, Moments& m) {
  const double n = static_cast<double>(x.size());
  double s3 = 0.0, s4 = 0.0;
  for (double v : x) {
    const double z = (v - m.mu) / m.sigma;
    s3 += z * z * z;
    s4 += z * z * z * z;
  }
  m.skew = s3 / n;
  m.kurt = s4 / n;
}
double cf_var(const Moments& m, double confidence) {
  // The lower-tail quantile, about -1.645 at confidence 0.95. mu + sigma * z is then a return in
  // the loss tail, and the minus sign in the result turns it into a positive loss.
  const double z = inverse_normal_cdf(1.0 - confidence);
  const double s = m.skew, k = m.kurt;
  // The three added terms correct the normal quantile for skew and fat tails. With skew 0 and kurt
  // 3 they vanish and zcf equals z.
  const double zcf = z + (z * z - 1.0) * s / 6.0 + (z * z * z - 3.0 * z) * (k - 3.0) / 24.0 -
                     (2.0 * z * z * z - 5.0 * z) * s * s / 36.0;
  return finite_or_zero(-(m.mu + m.sigma * zcf));
}

}  // namespace

// ---------------------------------------------------------------------------
// Detectors

double OfiTracker::update(double bid, double ask) {
  std::lock_guard lk(mu_);
  // A change needs two quotes, so the first one only sets the base: it returns 0 and leaves
  // cumulative_ alone.
  if (!has_previous_) {
    prev_bid_ = bid;
    prev_ask_ = ask;
    has_previous_ = true;
    return 0.0;
  }
  // Positive when the bid rises or the ask falls. Bid 0.50 to 0.52 with ask 0.55 to 0.54 gives
  // 0.02 + 0.01 = 0.03, while an equal move of both sides cancels out.
  const double d = (bid - prev_bid_) - (ask - prev_ask_);
  prev_bid_ = bid;
  prev_ask_ = ask;
  cumulative_ += d;
  return finite_or_zero(d);
}
double OfiTracker::cumulative() const {
  std::lock_guard lk(mu_);
  return cumulative_;
}
void OfiTracker::reset() {
  std::lock_guard lk(mu_);
  prev_bid_ = prev_ask_ = cumulative_ = 0.0;
  // Makes the next update set a new base instead of measuring a jump from the zeroed prices.
  has_previous_ = false;
}
std::string OfiTracker::repr() const {
  std::lock_guard lk(mu_);
  return "OfiTracker(cumulative=" + fmt_fixed(cumulative_, 4) + ")";
}

// A bucket volume that is zero, negative or NaN becomes 1000, and zero buckets become one, which
// keeps the modulo in update valid. The ring gets its full size here; update only overwrites
// slots.
VpinDetector::VpinDetector(double bucket_volume, std::uint64_t n_buckets)
    : bucket_volume_(bucket_volume > 0.0 ? bucket_volume : 1000.0),
      n_buckets_(checked_count(n_buckets == 0 ? 1 : n_buckets, sizeof(std::pair<double, double>))) {
  ring_.resize(n_buckets_);
}
double VpinDetector::update(double, double volume, bool is_buy) {
  std::lock_guard lk(mu_);
  // The side comes from is_buy alone, so the sign of volume has no effect.
  const double v = std::fabs(volume);
  (is_buy ? buy_ : sell_) += v;
  volume_ += v;
  // A bucket closes on the trade that reaches the limit and keeps that whole trade: with a limit
  // of 1000, trades of 900 and 300 close one bucket of 1200 and the next starts empty. Between
  // closings the last vpin_ is returned unchanged.
  if (volume_ >= bucket_volume_) {
    // A full window overwrites its oldest bucket.
    if (count_ < n_buckets_) {
      // head_ stays 0 until the ring is full, so buckets fill slots 0, 1, 2 in order.
      ring_[(head_ + count_) % n_buckets_] = {buy_, sell_};
      ++count_;
    } else {
      ring_[head_] = {buy_, sell_};
      head_ = (head_ + 1) % n_buckets_;
    }
    buy_ = sell_ = volume_ = 0.0;
    // Summed afresh from the ring at each closing, so rounding errors do not build up. Buckets of
    // (700, 300) and (400, 600) give imbalances 400 and 200 over a total of 2000, a value of 0.3.
    double imb = 0.0, tot = 0.0;
    for (std::size_t i = 0; i < count_; ++i) {
      const auto& b = ring_[(head_ + i) % n_buckets_];
      const double a = std::fabs(b.first - b.second);
      const double t = b.first + b.second;
      imb += a;
      tot += t;
    }
    vpin_ = tot > 0.0 ? imb / tot : 0.0;
  }
  return vpin_;
}
double VpinDetector::current_vpin() const {
  std::lock_guard lk(mu_);
  return vpin_;
}
void VpinDetector::reset() {
  std::lock_guard lk(mu_);
  // Old buckets stay in the ring, but with count_ at 0 no loop reads them before they are
  // overwritten.
  head_ = count_ = 0;
  buy_ = sell_ = volume_ = vpin_ = 0.0;
}
std::string VpinDetector::repr() const {
  std::lock_guard lk(mu_);
  return "VpinDetector(buckets=" + std::to_string(count_) + "/" + std::to_string(n_buckets_) +
         ", vpin=" + fmt_fixed(vpin_, 4) + ")";
}

// The comparison is written so that a NaN threshold also becomes 0.01; drift is taken as given.
CusumDetector::CusumDetector(double threshold, double drift)
    : threshold_(threshold > 0.01 ? threshold : 0.01), drift_(drift) {}
// Standardises x with a running mean and deviation, then feeds two one-sided sums, one for rises
// and one for falls. Returns true when either passes the threshold. An alarm clears both sums but
// keeps the mean and variance learned so far.
bool CusumDetector::update(double x) {
  std::lock_guard lk(mu_);
  ++count_;
  const double n = static_cast<double>(count_);
  // The old mean is kept because the update of m2_ multiplies the deviation from the mean before
  // this sample by the deviation after it. This gives the variance in one pass without storing
  // samples.
  const double m_old = mean_;
  mean_ = m_old + (x - m_old) / n;
  m2_ = m2_ + (x - m_old) * (x - mean_);
  // One sample has no deviation, so 1 stands in. The first z is 0 anyway, as the mean then equals
  // x.
  const double s = count_ < 2 ? 1.0 : std::sqrt(m2_ / (n - 1.0));
  const double z = s > 1e-15 ? (x - mean_) / s : 0.0;
  // drift_ is taken off both sums at every sample. With drift 0.5, z = 2 raises the upper sum by
  // 1.5, while z = 0.3 lowers it by 0.2, so small noise dies out.
  const double u = (upper_ + z) - drift_;
  const double l = (lower_ - z) - drift_;
  // Sums stop at zero, so a long quiet stretch builds no credit against a later shift. A NaN also
  // fails the comparison and becomes 0.
  upper_ = u > 0.0 ? u : 0.0;
  lower_ = l > 0.0 ? l : 0.0;
  if (upper_ > threshold_ || lower_ > threshold_) {
    upper_ = lower_ = 0.0;
    return true;
  }
  return false;
}
double CusumDetector::upper() const {
  std::lock_guard lk(mu_);
  return upper_;
}
double CusumDetector::lower() const {
  std::lock_guard lk(mu_);
  return lower_;
}
void CusumDetector::reset() {
  std::lock_guard lk(mu_);
  count_ = 0;
  mean_ = m2_ = upper_ = lower_ = 0.0;
}
std::string CusumDetector::repr() const {
  std::lock_guard lk(mu_);
  return "CusumDetector(upper=" + fmt_fixed(upper_, 4) + ", lower=" + fmt_fixed(lower_, 4) +
         ", threshold=" + fmt_fixed(threshold_, 1) + ")";
}

// Negative or NaN mu and alpha become 0. beta is held at 1e-10 or more because branching_ratio and
// expected_events divide by it. At least 10 events are kept.
HawkesProcess::HawkesProcess(double mu, double alpha, double beta, std::uint64_t max_events)
    : mu_rate_(mu > 0.0 ? mu : 0.0),
      alpha_(alpha > 0.0 ? alpha : 0.0),
      beta_(beta > 1e-10 ? beta : 1e-10),
      max_events_(checked_count(std::max<std::uint64_t>(max_events, 10), sizeof(double))) {
  ring_.resize(max_events_);
}
// A full ring replaces the event added longest ago, whatever its timestamp. The sums that read the
// ring do not need the events in time order.
void HawkesProcess::add_event(double timestamp) {
  std::lock_guard lk(mu_);
  if (count_ < max_events_) {
    ring_[(head_ + count_) % max_events_] = timestamp;
    ++count_;
  } else {
    ring_[head_] = timestamp;
    head_ = (head_ + 1) % max_events_;
  }
}
// The caller must hold mu_. Cost grows with the number of stored events, as each one is visited.
double HawkesProcess::intensity_locked(double t) const {
  double lambda = mu_rate_;
  for (std::size_t i = 0; i < count_; ++i) {
    const double d = t - ring_[(head_ + i) % max_events_];
    // An event raises the intensity only after its own time, so events at or after t are left out.
    // With alpha 0.5 and beta 1, an event one time unit back adds 0.5 * exp(-1), about 0.184.
    if (d > 0.0) lambda += std::exp(d * -beta_) * alpha_;
  }
  return finite_or_zero(lambda);
}
double HawkesProcess::intensity(double t) const {
  std::lock_guard lk(mu_);
  return intensity_locked(t);
}
double HawkesProcess::intensity_now() const {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // Time is cut to steps of 100 nanoseconds and then turned into seconds since the system clock's
  // epoch. Events must carry timestamps in the same unit and from the same epoch for the result to
  // mean anything.
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(since);
  const double now = ticks.count() < 0 ? 0.0 : static_cast<double>(ticks.count()) / 1e7;
  std::lock_guard lk(mu_);
  return intensity_locked(now);
}
double HawkesProcess::expected_events(double t, double horizon) const {
  std::lock_guard lk(mu_);
  // Integrates the intensity from t to t + horizon: the base rate gives mu * horizon, and each
  // stored event gives alpha / beta times the fall of its decay over that stretch. Further events
  // set off by arrivals inside the horizon are not counted.
  double e = mu_rate_ * horizon;
  for (std::size_t i = 0; i < count_; ++i) {
    const double d = t - ring_[(head_ + i) % max_events_];
    // An event exactly at t counts here, unlike in intensity_locked, because its effect covers the
    // interval that follows. With alpha 0.5, beta 1 and horizon 10 it adds 0.5 * (1 - exp(-10)),
    // nearly 0.5.
    if (d >= 0.0) e += (std::exp(d * -beta_) - std::exp((d + horizon) * -beta_)) * (alpha_ / beta_);
  }
  return std::isfinite(e) && e > 0.0 ? e : 0.0;
}
double HawkesProcess::branching_ratio() const {
  std::lock_guard lk(mu_);
  // The mean number of events that one event sets off directly; below 1 such cascades die out.
  return alpha_ / beta_;
}
std::uint64_t HawkesProcess::event_count() const {
  std::lock_guard lk(mu_);
  return count_;
}
void HawkesProcess::reset() {
  std::lock_guard lk(mu_);
  // Only the window is emptied; the rates and the capacity stay.
  head_ = count_ = 0;
}
std::string HawkesProcess::repr() const {
  std::lock_guard lk(mu_);
  return "HawkesProcess(mu=" + fmt_fixed(mu_rate_, 4) + ", alpha=" + fmt_fixed(alpha_, 4) +
         ", beta=" + fmt_fixed(beta_, 4) + ", events=" + std::to_string(count_) + ")";
}

// ---------------------------------------------------------------------------
// Microstructure

double roll_spread(const Vec& r) {
  const std::size_t n = r.size();
  if (n < 2) return 0.0;
  double s = 0.0;
  for (double v : r) s += v;
  const double mean = s / static_cast<double>(n);
  double c = 0.0;
  for (std::size_t t = 1; t < n; ++t) c += (r[t] - mean) * (r[t - 1] - mean);
  // There are n - 1 neighbouring pairs in the sum.
  c /= static_cast<double>(n - 1);
  // Trades bouncing between bid and ask make successive changes move against each other, and only
  // such a negative covariance gives a spread. Changes of 1, -1, 1, -1 have mean 0 and covariance
  // -1, hence a spread of 2.
  if (c < 0.0) {
    const double sp = 2.0 * std::sqrt(-c);
    return std::isinf(sp) ? 0.0 : sp;
  }
  return 0.0;
}

double amihud_ratio(const Vec& returns, const Vec& volumes) {
  if (returns.size() != volumes.size()) throw ArgError::value("returns and volumes must have the same length");
  double sum = 0.0;
  std::size_t k = 0;
  for (std::size_t i = 0; i < returns.size(); ++i) {
    // A pair that fails is left out of both the sum and the count, so it does not dilute the mean.
    // Returns 0.01 and -0.02 on volumes 100 and 400 give 0.0001 and 0.00005, a mean of 0.000075.
    if (volumes[i] > 0.0 && std::isfinite(volumes[i]) && std::isfinite(returns[i])) {
      sum += std::fabs(returns[i]) / volumes[i];
      ++k;
    }
  }
  if (k == 0) return 0.0;
  return finite_or_zero(sum / static_cast<double>(k));
}

double kyles_lambda(const Vec& dp, const Vec& sv) {
  if (dp.size() != sv.size())
    throw ArgError::value("price_changes and signed_volumes must have the same length");
  const std::size_t n = dp.size();
  if (n < 2) return 0.0;
  double a = 0.0, b = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    a += dp[i];
    b += sv[i];
  }
  const double ma = a / static_cast<double>(n), mb = b / static_cast<double>(n);
  double sxy = 0.0, sxx = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Least-squares slope of price change on signed volume. Volumes -1 and 1 with changes -0.02
    // and 0.02 give sxy 0.04 and sxx 2, a slope of 0.02.
    sxy += (dp[i] - ma) * (sv[i] - mb);
    sxx += (sv[i] - mb) * (sv[i] - mb);
  }
  // Volumes that do not vary leave the slope undefined.
  if (sxx < 1e-15) return 0.0;
  return finite_or_zero(sxy / sxx);
}

double weighted_mid(const std::vector<Level>& bids, const std::vector<Level>& asks) {
  if (bids.empty() || asks.empty()) return 0.0;
  // Element 0 is taken as the best level, so both sides must arrive sorted best first.
  const auto [bp, bq] = bids[0];
  const auto [ap, aq] = asks[0];
  // With practically no size on either side the weights mean nothing, so the plain midpoint is
  // used.
  if (bq + aq < 1e-15) return (bp + ap) * 0.5;
  // Each price is weighted by the size on the other side. Bid 0.40 for 300 and ask 0.42 for 100
  // give (300 * 0.42 + 100 * 0.40) / 400 = 0.415, nearer the ask because the bid is heavier.
  return finite_or_zero((bq * ap + bp * aq) / (bq + aq));
}

double lob_imbalance(const std::vector<Level>& bids, const std::vector<Level>& asks, std::uint64_t levels) {
  const std::uint64_t l = levels == 0 ? 1 : levels;
  double bs = 0.0, as = 0.0;
  // A side with fewer than l levels contributes what it has. For sizes that are not negative the
  // result runs from -1, asks only, to 1, bids only.
  for (std::size_t i = 0; i < bids.size() && i < l; ++i) bs += bids[i].second;
  for (std::size_t i = 0; i < asks.size() && i < l; ++i) as += asks[i].second;
  if (bs + as < 1e-15) return 0.0;
  return finite_or_zero((bs - as) / (bs + as));
}

double effective_spread(double fill_price, double mid, bool is_buy) {
  // Twice the distance from mid, signed so that a cost is positive on both sides: buying at 0.52
  // or selling at 0.48 against a mid of 0.50 both give 0.04.
  return (fill_price - mid) * (is_buy ? 2.0 : -2.0);
}
double realized_spread(double fill_price, double mid_after, bool is_buy) {
  // Same formula against mid_after. A buy at 0.52 with mid_after at 0.51 gives 0.02.
  return (fill_price - mid_after) * (is_buy ? 2.0 : -2.0);
}

// ---------------------------------------------------------------------------
// Information measures

double shannon_entropy(double p) {
  // At 0 and 1 the formula would multiply 0 by minus infinity and give NaN, though its limit is 0.
  // The negated test sends NaN input here too. p = 0.5 gives 1 bit.
  if (!(p > 0.0 && p < 1.0)) return 0.0;
  return -((1.0 - p) * std::log2(1.0 - p) + p * std::log2(p));
}

double joint_entropy(const Vec& probs) {
  // The entries are used as given, without scaling them to sum to 1. Four entries of 0.25 give 2
  // bits.
  double h = 0.0;
  for (double v : probs)
    if (v > 0.0 && std::isfinite(v)) h -= std::log2(v) * v;
  return finite_or_zero(h);
}

double kl_divergence(const Vec& p, const Vec& q) {
  if (p.size() != q.size()) throw ArgError::value("p and q must have the same length");
  double s = 0.0;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (!(p[i] > 0.0 && std::isfinite(p[i]))) continue;
    // The floor keeps a term finite where q is zero: p = 1 against q = 0 adds ln(1e15), about
    // 34.5. The natural logarithm makes this nats, whereas the entropies above are in bits.
    const double qq = q[i] > 1e-15 ? q[i] : 1e-15;
    s += p[i] * std::log(p[i] / qq);
  }
  return finite_or_zero(s);
}

double mutual_information(const Vec& x, const Vec& y, std::uint64_t n_bins, const std::function<void()>& between_steps) {
  Pace tick{between_steps};
  if (x.size() != y.size()) throw ArgError::value("x and y must have the same length");
  const std::size_t n = x.size();
  if (n <= 1) return 0.0;
  const std::size_t b = checked_count(std::max<std::uint64_t>(n_bins, 2), sizeof(std::uint32_t));
  // Rows are x bins and columns y bins, stored flat, so memory grows with the square of the bin
  // count.
  std::vector<std::uint32_t> joint(checked_product(b, b, sizeof(std::uint32_t)), 0);
  std::vector<std::uint32_t> mx(b, 0), my(b, 0);
  const auto bx = bin_series(x, b, between_steps), by = bin_series(y, b, between_steps);
  for (std::size_t j = 0; j < n; ++j) {
    tick();
    ++joint[bx[j] * b + by[j]];
    ++mx[bx[j]];
    ++my[by[j]];
  }
  const double nd = static_cast<double>(n);
  double mi = 0.0;
  for (std::size_t i = 0; i < b; ++i) {
    if (mx[i] == 0) continue;  // a row without samples has only empty cells
    for (std::size_t k = 0; k < b; ++k) {
      tick();
      const std::uint32_t c = joint[i * b + k];
      if (c == 0) continue;
      const double p = c / nd, px = mx[i] / nd, py = my[k] / nd;
      // Only filled cells contribute. Two identical series split evenly over two bins have p, px
      // and py all 0.5 in two cells, and the sum is ln 2, about 0.693; independent series have p =
      // px * py and add 0.
      mi += p * std::log(p / (px * py));
    }
  }
  // The exact value is never negative, so a small negative sum is rounding and becomes 0.
  return std::isfinite(mi) && mi > 0.0 ? mi : 0.0;
}

double transfer_entropy(const Vec& source, const Vec& target, std::uint64_t lag, std::uint64_t n_bins,
                        const std::function<void()>& between_steps) {
  Pace tick{between_steps};
  if (source.size() != target.size()) throw ArgError::value("source and target must have the same length");
  const std::uint64_t l = lag == 0 ? 1 : lag;
  const std::size_t n = target.size();
  // n <= l + 1 without forming l + 1, which wraps for the largest lag.
  if (n < 2 || n - 1 <= l) return 0.0;
  // One sample per t, made of target[t + l], target[t] and source[t]. A length of 100 with lag 2
  // leaves 98.
  const std::size_t m = n - static_cast<std::size_t>(l);
  const std::size_t b = checked_count(std::max<std::uint64_t>(n_bins, 2), sizeof(std::uint32_t));
  const std::size_t b2 = checked_product(b, b, sizeof(std::uint32_t));
  // Memory grows with the cube of the bin count: 10 bins need 1000 counters, 100 bins a million.
  const std::size_t b3 = checked_product(b2, b, sizeof(std::uint32_t));
  // The cube of counts is zeroed a block at a time, with steps between.
  std::vector<std::uint32_t> c3, cfy(b2, 0), cyx(b2, 0), cy(b, 0);
  // Reserving the full size first keeps the resizes below from moving the counters already zeroed.
  c3.reserve(b3);
  for (std::size_t done = 0; done < b3;) {
    if (between_steps) between_steps();
    const std::size_t step = std::min<std::size_t>(b3 - done, std::size_t{1} << 20);
    c3.resize(done + step, 0);
    done += step;
  }
  // The future, present and source series: windows of the inputs.
  const auto bf = bin_series(target.data() + l, m, b, between_steps), byy = bin_series(target.data(), m, b, between_steps),
             bxx = bin_series(source.data(), m, b, between_steps);
  // bf and byy both come from target but are binned over their own windows, so their bin edges can
  // differ.
  for (std::size_t t = 0; t < m; ++t) {
    tick();
    // Index order is future, present, source. The second pass must read the cells with the same
    // layout, and the three smaller tables are its sums over one or two of these axes.
    ++c3[(bf[t] * b + byy[t]) * b + bxx[t]];
    ++cfy[bf[t] * b + byy[t]];
    ++cyx[byy[t] * b + bxx[t]];
    ++cy[byy[t]];
  }
  const double md = static_cast<double>(m);
  double te = 0.0;
  for (std::size_t fi = 0; fi < b; ++fi) {
    for (std::size_t yi = 0; yi < b; ++yi) {
      tick();
      if (cfy[fi * b + yi] == 0) continue;  // every c3 cell below is then empty too
      for (std::size_t xi = 0; xi < b; ++xi) {
        const std::uint32_t c = c3[(fi * b + yi) * b + xi];
        if (c == 0) continue;
        const double p3 = c / md, pfy = cfy[fi * b + yi] / md, pyx = cyx[yi * b + xi] / md, py = cy[yi] / md;
        if (!(pfy > 0.0) || !(pyx > 0.0) || !(py > 0.0)) continue;
        // Compares how likely the future is given present and source with how likely it is given
        // the present alone: (p3 / pyx) / (pfy / py). A source that adds nothing gives 1, whose
        // logarithm is 0.
        const double ratio = p3 * py / (pyx * pfy);
        if (!(ratio > 0.0)) continue;
        te += p3 * std::log(ratio);
      }
    }
  }
  return std::isfinite(te) && te > 0.0 ? te : 0.0;
}

// ---------------------------------------------------------------------------
// Time-series diagnostics

double hurst_exponent(const Vec& s, const std::function<void()>& between_steps) {
  const std::size_t n = s.size();
  // 0.5 is the value for a series without memory, and the later exits for too few points or an
  // unusable slope return it as well.
  if (n < 20) return 0.5;
  Vec xs, ys;
  std::size_t done = 0;
  // Window sizes double from 8 up to n / 2, so each has at least two blocks: n = 100 gives 8, 16
  // and 32. A slope needs two sizes, which takes at least 32 values.
  for (std::size_t w = 8; w <= n / 2; w *= 2) {
    // Values after the last whole block are left out for this size: n = 100 with w = 16 uses 96.
    const std::size_t k = n / w;
    const double wd = static_cast<double>(w);
    double sum = 0.0;
    std::uint32_t count = 0;
    for (std::size_t blk = 0; blk < k; ++blk) {
      // A step every 2^16 values or so, whatever the window.
      done += w;
      if (done >= (std::size_t{1} << 16)) {
        done = 0;
        if (between_steps) between_steps();
      }
      const double* b = s.data() + blk * w;
      double t = 0.0;
      for (std::size_t i = 0; i < w; ++i) t += b[i];
      const double mean = t / wd;
      double ss = 0.0;
      for (std::size_t i = 0; i < w; ++i) ss += (b[i] - mean) * (b[i] - mean);
      const double sd = std::sqrt(ss / wd);
      // A constant block has no scale to divide its range by.
      if (sd < 1e-15) continue;
      double y = 0.0, hi = -std::numeric_limits<double>::infinity(), lo = std::numeric_limits<double>::infinity();
      for (std::size_t i = 0; i < w; ++i) {
        // Running sum of the deviations from the block mean; its range divided by sd is the
        // rescaled range of the block.
        y += b[i] - mean;
        if (!std::isnan(y)) {
          hi = std::max(hi, y);
          lo = std::min(lo, y);
        }
      }
      sum += (hi - lo) / sd;
      ++count;
    }
    if (count > 0) {
      const double avg = sum / count;
      // A NaN in one block makes the whole sum NaN, so this test also drops that window size.
      if (avg > 0.0) {
        xs.push_back(std::log(wd));
        ys.push_back(std::log(avg));
      }
    }
    // Leaves before the doubling in the loop header could wrap.
    if (w > std::numeric_limits<std::size_t>::max() / 2) break;
  }
  if (xs.size() < 2) return 0.5;
  const double np = static_cast<double>(xs.size());
  double sx = 0.0, sy = 0.0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    sx += xs[i];
    sy += ys[i];
  }
  const double mx = sx / np, my = sy / np;
  double sxx = 0.0, sxy = 0.0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    sxx += (xs[i] - mx) * (xs[i] - mx);
    sxy += (xs[i] - mx) * (ys[i] - my);
  }
  if (sxx < 1e-15) return 0.5;
  // The rescaled range grows like a power of the window, and the slope on log scales is that
  // power. If doubling the window multiplies the average by about 1.414, the slope is 0.5.
  const double slope = sxy / sxx;
  if (!std::isfinite(slope)) return 0.5;
  return std::min(std::max(slope, 0.0), 1.0);
}

// Compares the variance of overlapping q-period sums with q times the one-period variance. Around
// 1 means uncorrelated returns, above 1 trending, below 1 reverting; input too short or without
// variation also gives 1.
double variance_ratio(std::span<const double> r, std::uint64_t period, const std::function<void()>& between_steps) {
  const std::uint64_t q = std::max<std::uint64_t>(period, 2);
  const std::size_t n = r.size();
  // n < q + 1 written without forming q + 1, which wraps for the largest period.
  if (n <= q) return 1.0;
  const double nd = static_cast<double>(n);
  double s = 0.0;
  for (double v : r) s += v;
  const double mean = s / nd;
  double ss = 0.0;
  for (double v : r) ss += (v - mean) * (v - mean);
  const double var1 = ss / (nd - 1.0);
  if (var1 < 1e-15) return 1.0;
  // q is below n here, so the conversion cannot lose bits.
  const std::size_t qq = static_cast<std::size_t>(q);
  // Number of overlapping windows: 10 returns with q = 3 give 8, the last one ending on the final
  // return.
  const std::size_t j = n - qq + 1;
  Vec sums(j);
  // Each q-period sum is still formed afresh, left to right; blocks of about
  // a million terms give the same bits and still check for Ctrl-C.
  const std::size_t block = std::max<std::size_t>(64, (std::size_t{1} << 20) / qq);
  for (std::size_t i = 0; i < j; i += block) {
    const std::size_t k = std::min(block, j - i);
    kern::window_sums(r.data() + i, qq, k, sums.data() + i);
    if (between_steps) between_steps();
  }
  double st = 0.0;
  for (double v : sums) st += v;
  const double ms = st / static_cast<double>(j);
  double sq = 0.0;
  for (double v : sums) sq += (v - ms) * (v - ms);
  const double varq = sq / static_cast<double>(j - 1 == 0 ? 1 : j - 1);
  // Returns 1, -1, 1, -1 with q = 2 have sums that are all 0, so the ratio is 0.
  const double vr = varq / (var1 * static_cast<double>(q));
  return std::isfinite(vr) ? vr : 1.0;
}

double signal_half_life(const Vec& v) {
  const std::size_t n = v.size();
  if (n < 3) return 0.0;
  const double m = static_cast<double>(n - 1);
  double sx = 0.0, sy = 0.0;
  for (std::size_t t = 0; t + 1 < n; ++t) {
    // Each value is paired with its successor. The two means differ because the first series lacks
    // the last value and the second lacks the first.
    sx += v[t];
    sy += v[t + 1];
  }
  const double mx = sx / m, my = sy / m;
  double sxx = 0.0, sxy = 0.0;
  for (std::size_t t = 0; t + 1 < n; ++t) {
    sxx += (v[t] - mx) * (v[t] - mx);
    sxy += (v[t] - mx) * (v[t + 1] - my);
  }
  if (sxx < 1e-15) return 0.0;
  const double phi = sxy / sxx;
  // Only a factor strictly between 0 and 1 decays smoothly towards the mean. At 1 or above nothing
  // reverts, and at 0 or below there is no half-life to give.
  if (!(phi > 0.0 && phi < 1.0)) return 0.0;
  // Solves phi^h = 0.5 for h, the constant being ln 2. phi = 0.5 gives 1 step and phi = 0.9 about
  // 6.6.
  const double hl = -0.6931471805599453 / std::log(phi);
  return std::isfinite(hl) && hl > 0.0 ? hl : 0.0;
}

// ---------------------------------------------------------------------------
// Prediction-market Greeks

std::string repr(const PredictionGreeks& g) {
  return "PredictionGreeks(delta=" + fmt_fixed(g.delta, 4) + ", gamma=" + fmt_fixed(g.gamma, 4) +
         ", theta=" + fmt_fixed(g.theta, 4) + ", vega=" + fmt_fixed(g.vega, 4) + ")";
}

PredictionGreeks prediction_greeks(double price, double size, bool is_yes, double t_hours, double vol) {
  double p = price;
  // Prices are held within 0.01 and 0.99, which keeps z within about 2.33 of zero.
  if (p < 0.01) p = 0.01;
  if (p > 0.99) p = 0.99;
  double t = t_hours / 24.0;
  // Keeps s above zero for the divisions in gamma and theta; zero, negative and NaN times all land
  // here.
  if (!(t > 1e-6)) t = 1e-6;
  const double s = std::sqrt(t);
  const double z = inverse_normal_cdf(p);
  // Standard normal density at z, the factor being 1 / sqrt(2 pi). A price of 0.5 gives z = 0 and
  // density 0.3989.
  const double density = std::exp(z * (z * -0.5)) * 0.3989422804014327;
  // Only delta takes the sign of the side: 100 contracts at 0.5 give 39.89 for yes and -39.89 for
  // no. The other three use size as passed.
  const double signed_size = is_yes ? size : -size;
  PredictionGreeks g;
  g.delta = finite_or_zero(signed_size * density);
  g.gamma = vol > 1e-10 ? finite_or_zero((size * density) / (vol * s)) : 0.0;
  // s + s is twice the root of the time in days, and the last division turns a daily figure into
  // an hourly one. Price 0.5, size 100, 24 hours and vol 0.2 give about -0.166.
  g.theta = finite_or_zero(vol * (-size * density) / (s + s) / 24.0);
  g.vega = finite_or_zero((size * density) * s);
  return g;
}

// ---------------------------------------------------------------------------
// Risk and multiple testing

double inverse_normal_cdf(double p) {
  // Coefficients of a rational approximation in pieces: a and b serve the middle range, c and d
  // both tails. They were fitted together with the switch points 0.02425 and 0.97575, so none can
  // be changed alone.
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                 1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                 6.680131188771972e+01, -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                 -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                 3.754408661907416e+00};
  // 0 and 1 have infinite quantiles; the limits hold the result to about 7.94 either side of zero.
  if (p < 1e-15) p = 1e-15;
  if (p > 0.999999999999999) p = 0.999999999999999;
  auto tail = [&](double q) {
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  };
  if (p < 0.02425) return tail(std::sqrt(-2.0 * std::log(p)));
  if (p <= 0.97575) {
    // The factor q makes the middle piece odd around 0.5, so p = 0.5 gives exactly 0.
    const double q = p - 0.5, r = q * q;
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
           (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
  }
  // NaN fails each comparison above and arrives here.
  if (std::isnan(p)) return p;
  // By symmetry the upper tail is the negated lower tail at 1 - p: 0.99 is worked out from 0.01.
  return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

Vec average_ranks(const Vec& v, const std::function<void()>& between_steps) {
  const std::size_t n = v.size();
  const auto idx = sorted_positions(v, between_steps);
  if (between_steps) between_steps();
  Vec ranks(n);
  std::size_t j = 0;
  while (j < n) {
    // A group of ties is measured from its first value, not from neighbour to neighbour, so many
    // tiny steps cannot chain into one group. NaN ties with nothing, and each one gets a rank of
    // its own at the end.
    std::size_t d = j + 1;
    while (d < n && std::fabs(v[idx[d]] - v[idx[j]]) < 1e-15) ++d;
    // Positions j to d - 1 hold ranks j + 1 to d, and this is their mean. Values 5, 7, 7, 9 get
    // ranks 1, 2.5, 2.5, 4.
    const double r = (static_cast<double>(j) + 1.0 + static_cast<double>(d)) / 2.0;
    for (std::size_t k = j; k < d; ++k) ranks[idx[k]] = r;
    j = d;
  }
  return ranks;
}

double information_coefficient(const Vec& predictions, const Vec& outcomes, const std::function<void()>& between_steps) {
  if (predictions.size() != outcomes.size())
    throw ArgError::value("predictions and outcomes must have the same length");
  const std::size_t n = predictions.size();
  if (n < 2) return 0.0;
  // Correlating ranks instead of values makes only the order count. Predictions 1, 2, 3 against
  // outcomes 10, 20, 15 have ranks 1, 2, 3 and 1, 3, 2 and give 0.5.
  const Vec rp = average_ranks(predictions, between_steps);
  const Vec ro = average_ranks(outcomes, between_steps);
  if (between_steps) between_steps();
  double sp = 0.0, so = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sp += rp[i];
    so += ro[i];
  }
  const double mp = sp / static_cast<double>(n), mo = so / static_cast<double>(n);
  double num = 0.0, vp = 0.0, vo = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    num += (rp[i] - mp) * (ro[i] - mo);
    vp += (rp[i] - mp) * (rp[i] - mp);
    vo += (ro[i] - mo) * (ro[i] - mo);
  }
  const double den = std::sqrt(vp * vo);
  // A series whose values all tie has no rank variance, so there is no correlation to report.
  if (den < 1e-15) return 0.0;
  return finite_or_zero(num / den);
}

double deflated_sharpe(double sharpe, std::uint64_t n_obs, std::uint64_t n_trials, double skew, double kurt) {
  // The result is a p-value: small means the ratio beats what the best of n_trials chance results
  // would show. 1.0 stands for no evidence.
  if (n_obs < 2 || n_trials == 0) return 1.0;
  // The best of one trial is that trial itself: no selection to deflate for.
  double emax = 0.0;
  if (n_trials > 1) {
    const double nt = static_cast<double>(n_trials);
    // Approximate expected maximum of nt standard normal draws, two quantiles weighted by Euler's
    // constant and its complement. Ten trials give about 1.57.
    emax = 0.4227843351 * inverse_normal_cdf(1.0 - 1.0 / nt) +
           0.5772156649 * inverse_normal_cdf(1.0 - 1.0 / (nt * 2.718281828459045));
  }
  // Variance of the estimated ratio. With skew 0 and kurt 3 it is (1 + 0.5 * sharpe^2) / (n_obs -
  // 1), so kurt must be passed without subtracting 3.
  const double v = (1.0 - skew * sharpe + (kurt - 1.0) * 0.25 * sharpe * sharpe) / (static_cast<double>(n_obs) - 1.0);
  // Strong skew can bring v to zero or below, which must not reach the square root and the
  // division.
  const double vv = v > 1e-15 ? v : 1e-15;
  const double z = (sharpe - emax) / std::sqrt(vv);
  const double p = normal_sf_from_erf(z);
  if (!std::isfinite(p)) return 1.0;
  return std::min(std::max(p, 0.0), 1.0);
}

std::vector<bool> benjamini_hochberg(const Vec& p, double alpha, const std::function<void()>& between_steps) {
  const std::size_t m = p.size();
  std::vector<bool> out(m, false);
  if (m == 0) return out;
  const double md = static_cast<double>(m);
  // Both branches divide by md before multiplying by alpha; keeping that order makes them round to
  // the same thresholds.
  auto threshold = [md, alpha](std::size_t j) { return (static_cast<double>(j) / md) * alpha; };
  // The counting method needs rising, finite thresholds. A zero, negative, infinite or NaN alpha
  // goes to the sorted method below.
  if (alpha > 0.0 && alpha <= std::numeric_limits<double>::max()) {
    // The thresholds t_j rise with j, so the sorted p_(j) <= t_j exactly when
    // at least j values are <= t_j, and the rejections are then the values
    // <= t_k (a value between p_(k) and t_k would make k + 1 pass too). Each
    // value counts at the first j whose threshold it meets: no sort needed.
    std::vector<std::size_t> first(m + 1, 0);
    for (std::size_t i = 0; i < m; ++i) {
      if (between_steps && (i & 0x3FFF) == 0x3FFF) between_steps();
      const double v = p[i];
      if (!(v <= alpha)) continue;  // above every threshold, or NaN
      // Only an estimate of j because of rounding; the two loops below step to the first j that
      // truly passes. With m = 4 and alpha 0.05, v = 0.02 gives 1.6, rounded up to 2, whose
      // threshold is 0.025.
      const double g = std::ceil(v / alpha * md);
      std::size_t j = g >= md ? m : g > 1.0 ? static_cast<std::size_t>(g) : 1;
      while (j > 1 && v <= threshold(j - 1)) --j;
      while (j < m && !(v <= threshold(j))) ++j;
      ++first[j];
    }
    std::size_t k = 0, count = 0;
    for (std::size_t j = 1; j <= m; ++j) {
      // count is now the number of values at or below threshold(j), and the largest j it reaches
      // wins. For 0.01, 0.03, 0.035, 0.5 with alpha 0.05 the counts are 1, 1, 3, 3, so k = 3 and
      // 0.03 is rejected although it misses its own threshold of 0.025.
      count += first[j];
      if (count >= j) k = j;
    }
    if (k == 0) return out;
    const double t = threshold(k);
    // NaN compares false and is never marked.
    for (std::size_t i = 0; i < m; ++i) out[i] = p[i] <= t;
    return out;
  }
  const auto idx = sorted_positions(p, between_steps);
  if (between_steps) between_steps();
  std::size_t k = 0;
  for (std::size_t j = 1; j <= m; ++j)
    if (p[idx[j - 1]] <= (static_cast<double>(j) / md) * alpha) k = j;
  // Everything up to the last passing position is marked, including values that missed their own
  // threshold on the way.
  for (std::size_t j = 0; j < k; ++j) out[idx[j]] = true;
  return out;
}

double bonferroni_threshold(double alpha, std::uint64_t n_trials) {
  // No trials means no correction. With 10 trials an alpha of 0.05 becomes 0.005.
  if (n_trials == 0) return alpha;
  return finite_or_zero(alpha / static_cast<double>(n_trials));
}

double cornish_fisher_var(const Vec& returns, double confidence) {
  if (returns.size() < 3) return 0.0;
  Moments m = moments(returns);
  if (m.sigma < 1e-15) return 0.0;
  higher_moments(returns, m);
  return cf_var(m, confidence);
}

double cornish_fisher_cvar(const Vec& returns, double confidence) {
  if (returns.size() < 3) return 0.0;
  Moments m = moments(returns);
  double var = 0.0;
  // Constant returns skip the expansion and leave var at 0, so the tail below is then every return
  // at or below zero: a constant -0.01 gives 0.01.
  if (!(m.sigma < 1e-15)) {
    higher_moments(returns, m);
    var = cf_var(m, confidence);
  }
  // Averages the returns at or beyond the value at risk. With var 0.03, returns of -0.04 and -0.06
  // form the tail and give 0.05.
  double s = 0.0;
  std::size_t k = 0;
  for (double x : returns)
    if (x <= -var) {
      s += x;
      ++k;
    }
  // The expansion can place var beyond the worst return seen; with an empty tail var itself is the
  // answer.
  if (k == 0) return var;
  return finite_or_zero(-(s / static_cast<double>(k)));
}

namespace {

// Adds the squared deviations of rows [lo, hi) from the sample covariance to
// b2, in row order. A function of its own, so that the shrinkage can call
// between_steps between blocks of rows without slowing this loop down.
[[gnu::noinline]] double lw_deviation_rows(const Matrix& r, std::size_t lo, std::size_t hi, const Vec& mu,
                                           const Vec& s, Vec& x, double b2) {
  // x is scratch space of n values, overwritten for each row. b2 is passed in and handed back so
  // that the additions run in one unbroken order, and the block size does not change the rounding.
  const std::size_t n = mu.size();
  for (std::size_t i = lo; i < hi; ++i) {
    const Vec& row = r[i];
    for (std::size_t j = 0; j < n; ++j) x[j] = row[j] - mu[j];
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = 0; k < n; ++k) {
        const double e = x[j] * x[k] - s[j * n + k];
        b2 += e * e;
      }
  }
  return b2;
}

}  // namespace

// Blends the sample covariance with m times the identity, m being the mean variance, and returns
// the blend with its weight delta. Rows are observations and columns variables; the first row
// fixes the width the others must match.
std::pair<Matrix, double> ledoit_wolf_shrinkage(const Matrix& r, const std::function<void()>& between_steps) {
  const std::size_t t = r.size();
  if (t < 2) throw ArgError::value("Need at least 2 observations");
  const std::size_t n = r[0].size();
  if (n == 0) throw ArgError::value("Empty returns");
  for (const auto& row : r)
    if (row.size() != n) throw ArgError::value("All rows must have the same length");
  const std::size_t nn = checked_product(n, n, sizeof(double));
  const double td = static_cast<double>(t);
  Vec mu(n, 0.0);
  for (const auto& row : r)
    for (std::size_t j = 0; j < n; ++j) mu[j] += row[j];
  for (double& v : mu) v /= td;
  Vec x(n), s(nn, 0.0);
  for (std::size_t i = 0; i < t; ++i) {
    if (between_steps && (i & 15) == 0) between_steps();
    const Vec& row = r[i];
    for (std::size_t j = 0; j < n; ++j) x[j] = row[j] - mu[j];
    // Only the upper triangle is summed; the next loop divides by t - 1 and mirrors it, which
    // makes the matrix exactly symmetric.
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t k = j; k < n; ++k) s[j * n + k] += x[j] * x[k];
  }
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = j; k < n; ++k) {
      s[j * n + k] /= td - 1.0;
      s[k * n + j] = s[j * n + k];
    }
  double tr = 0.0;
  for (std::size_t j = 0; j < n; ++j) tr += s[j * n + j];
  const double m = tr / static_cast<double>(n);
  double d2 = 0.0;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = 0; k < n; ++k) {
      // d2 becomes the squared distance between the sample covariance and the target.
      const double e = s[j * n + k] - (j == k ? m : 0.0);
      d2 += e * e;
    }
  double b2 = 0.0;
  for (std::size_t lo = 0; lo < t; lo += 16) {
    if (between_steps) between_steps();
    b2 = lw_deviation_rows(r, lo, std::min(t, lo + 16), mu, s, x, b2);
  }
  // One division by t averages over the rows, the other turns that into the variance of a mean of
  // t rows.
  b2 /= td * td;
  // The share of the distance from the target that sampling noise explains. b2 = 1 and d2 = 4 give
  // 0.25, so off-diagonal entries keep 75 percent. If the sample already equals the target, any
  // weight gives the same matrix and 1 is reported.
  const double delta = d2 > 1e-15 ? std::min(1.0, std::max(0.0, b2 / d2)) : 1.0;
  Matrix out(n, Vec(n));
  // Off-diagonal entries shrink towards 0 and the diagonal towards m, so the trace is unchanged
  // apart from rounding.
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t k = 0; k < n; ++k) out[j][k] = (1.0 - delta) * s[j * n + k] + (j == k ? delta * m : 0.0);
  return {std::move(out), delta};
}

}  // namespace zv::quant
