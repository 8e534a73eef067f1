#include "hive/impact.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/clock.hpp"
#include "core/log.hpp"

namespace zv::hive {

namespace {

using Mat3 = std::array<std::array<double, 3>, 3>;

// First-row expansion in one fixed order, so every determinant of the fit
// rounds the same way.
double det3(const Mat3& m) {
  return m[0][2] * (m[1][0] * m[2][1] - m[2][0] * m[1][1]) +
         (m[0][0] * (m[2][2] * m[1][1] - m[2][1] * m[1][2]) - m[0][1] * (m[2][2] * m[1][0] - m[1][2] * m[2][0]));
}

}  // namespace

SelfImpactModel::SelfImpactModel(double impact_gate_margin, bool internal_crossing)
    : impact_gate_margin_(impact_gate_margin), internal_crossing_(internal_crossing) {}

void SelfImpactModel::record_fill(const std::string& market_id, double size, double expected_price,
                                  double actual_price, double adv, double volatility) {
  std::lock_guard lock(mu_);
  last_adv_[market_id] = adv;
  last_vol_[market_id] = volatility;
  FillObservation o;
  o.participation = adv > 1e-15 ? std::sqrt(size / adv) : 0.0;
  o.volatility = volatility;
  o.realised_impact =
      std::fabs(expected_price) > 1e-15 ? std::fabs((actual_price - expected_price) / expected_price) : 0.0;
  fills_.push_back(o);
  ++total_fills_;
  while (fills_.size() > kFillCap) fills_.pop_front();
}

void SelfImpactModel::calibrate() {
  std::lock_guard lock(mu_);
  if (fills_.size() < 4) return;
  double n = static_cast<double>(fills_.size());
  double s1 = 0, s2 = 0, s11 = 0, s12 = 0, s22 = 0, sy = 0, s1y = 0, s2y = 0;
  for (const auto& o : fills_) {
    const double x1 = o.participation, x2 = o.volatility, y = o.realised_impact;
    s1 += x1;
    s2 += x2;
    s11 += x1 * x1;
    s12 += x1 * x2;
    s22 += x2 * x2;
    sy += y;
    s1y += x1 * y;
    s2y += x2 * y;
  }
  const Mat3 m{{{n, s1, s2}, {s1, s11, s12}, {s2, s12, s22}}};
  const double det = det3(m);
  if (std::fabs(det) < 1e-30) return;
  const std::array<double, 3> rhs{sy, s1y, s2y};
  std::array<double, 3> sol{};
  for (std::size_t col = 0; col < 3; ++col) {
    Mat3 r = m;
    for (std::size_t row = 0; row < 3; ++row) r[row][col] = rhs[row];
    sol[col] = det3(r) / det;
  }
  if (std::isfinite(sol[0]) && std::isfinite(sol[1]) && std::isfinite(sol[2])) {
    alpha_ = sol[0];
    beta_ = std::max(sol[1], 0.0);
    gamma_ = std::max(sol[2], 0.0);
  }
  ++calibration_count_;
}

double SelfImpactModel::raw_impact(const std::string& market_id, double size) const {
  double adv = 1000000.0, sigma = 0.01, a, b, c;
  {
    std::lock_guard lock(mu_);
    if (auto it = last_adv_.find(market_id); it != last_adv_.end()) adv = it->second;
    if (auto it = last_vol_.find(market_id); it != last_vol_.end()) sigma = it->second;
    a = alpha_;
    b = beta_;
    c = gamma_;
  }
  const double x1 = adv > 1e-15 ? std::sqrt(size / adv) : 0.0;
  return a + b * x1 + c * sigma;
}

double SelfImpactModel::predict_impact(const std::string& market_id, double size) const {
  const double impact = raw_impact(market_id, size);
  return impact > 0.0 ? impact : 0.0;
}

bool SelfImpactModel::gate_order(const std::string& market_id, double size, double alpha_estimate) const {
  const double impact = raw_impact(market_id, size);
  return std::fabs(alpha_estimate) * impact_gate_margin_ >= impact;
}

double SelfImpactModel::submit_for_crossing(const std::string& market_id, const std::string& side, double size) {
  std::lock_guard lock(mu_);
  if (!(size > 0.0) || !internal_crossing_ || (side != "buy" && side != "sell")) return 0.0;
  const std::string opposite = side == "buy" ? "sell" : "buy";
  double remaining = size;
  double crossed = 0.0;
  const double now = now_unix();
  if (remaining > 1e-15) {
    for (auto it = queue_.begin(); it != queue_.end() && remaining > 1e-15;) {
      if (it->market_id != market_id || it->side != opposite) {
        ++it;
        continue;
      }
      if (crossings_.size() >= kCrossingCap) {
        // No room to report another crossing: the rest goes to the venue.
        if (!warned_full_) {
          warned_full_ = true;
          ZV_LOG(log::Level::Warn, kLogTarget,
                 "internal crossing paused: crossings are not being taken with take_crossings()",
                 log::num("waiting", static_cast<std::uint64_t>(crossings_.size())));
        }
        break;
      }
      const double take = std::min(it->size, remaining);
      crossed += take;
      remaining -= take;
      // The waiting order was routed to a venue as well: report the amount so
      // its venue order is reduced and it cannot fill a second time there.
      crossings_.push_back(CounterpartCross{it->market_id, it->side, take, it->submitted_at});
      if (it->size - take < 1e-15) {
        it = queue_.erase(it);
      } else {
        it->size -= take;
        ++it;
      }
    }
  }
  if (remaining > 1e-15) queue_.push_back(CrossingOrder{market_id, side, remaining, now});
  total_crossed_ += crossed;
  return crossed;
}

std::vector<CounterpartCross> SelfImpactModel::take_crossings() {
  std::lock_guard lock(mu_);
  std::vector<CounterpartCross> out;
  out.swap(crossings_);
  warned_full_ = false;
  return out;
}

void SelfImpactModel::flush_stale(double max_age_seconds) {
  std::lock_guard lock(mu_);
  const double cutoff = now_unix() - max_age_seconds;
  // NaN ages compare false and are removed with the stale ones.
  std::erase_if(queue_, [cutoff](const CrossingOrder& o) { return !(o.submitted_at >= cutoff); });
}

std::map<std::string, double> SelfImpactModel::status() const {
  std::lock_guard lock(mu_);
  return {
      {"alpha", alpha_},
      {"beta", beta_},
      {"gamma", gamma_},
      {"total_fills", static_cast<double>(total_fills_)},
      {"fill_records", static_cast<double>(fills_.size())},
      {"calibration_count", static_cast<double>(calibration_count_)},
      {"total_crossed", total_crossed_},
      {"pending_orders", static_cast<double>(queue_.size())},
      {"crossing_enabled", internal_crossing_ ? 1.0 : 0.0},
      {"impact_gate_margin", impact_gate_margin_},
  };
}

std::vector<FillObservation> SelfImpactModel::observations() const {
  std::lock_guard lock(mu_);
  return {fills_.begin(), fills_.end()};
}

std::vector<CrossingOrder> SelfImpactModel::queue() const {
  std::lock_guard lock(mu_);
  return {queue_.begin(), queue_.end()};
}

}  // namespace zv::hive
