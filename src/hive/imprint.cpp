#include "hive/imprint.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "hive/metamorphic.hpp"

namespace zv::hive {

namespace {

constexpr std::array<const char*, kImprintActions> kActionNames{"spawn",   "kill",   "pause",  "resume", "scale",
                                                                "approve", "reject", "evolve", "observe"};
constexpr double kLearningRate = 0.001;
constexpr int kEpochsPerRun = 10;
constexpr int kCorrectionRepeats = 3;

// Index of the highest probability; a later equal value takes the place.
std::size_t best_index(const std::array<double, kImprintActions>& p) {
  std::size_t best = 0;
  for (std::size_t m = 1; m < kImprintActions; ++m)
    if (!(p[m] < p[best])) best = m;
  return best;
}

std::string four_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

}  // namespace

std::optional<std::size_t> action_index(const std::string& name) {
  for (std::size_t i = 0; i < kImprintActions; ++i)
    if (name == kActionNames[i]) return i;
  return std::nullopt;
}

const char* action_name(std::size_t index) { return index < kImprintActions ? kActionNames[index] : "observe"; }

ImprintFeatures imprint_features(const ImprintAction& a) {
  ImprintFeatures f{};
  if (a.regime == "trending" || a.regime == "trend")
    f[0] = 1.0;
  else if (a.regime == "mean_reverting" || a.regime == "mean_reversion" || a.regime == "mr")
    f[1] = 1.0;
  else
    f[2] = 1.0;
  f[3] = a.volatility;
  f[4] = a.pnl;
  // std::max/min return their first operand for NaN: NaN time of day stays NaN.
  f[5] = std::min(std::max(a.time_of_day / 86400.0, 0.0), 1.0);
  f[6 + std::min<std::size_t>(a.day_of_week, 6)] = 1.0;
  const double feeds = a.feed_snapshots.empty() ? 0.0 : 1.0;
  f[13] = feeds;
  f[14] = a.pnl;
  f[15] = feeds;
  return f;
}

ImprintSystem::ImprintSystem(bool enabled, std::uint64_t min_actions)
    : ImprintSystem(enabled, min_actions, hive_clock_seed()) {}

ImprintSystem::ImprintSystem(bool enabled, std::uint64_t min_actions, std::uint64_t seed)
    : enabled_(enabled), min_actions_(min_actions), rng_(seed) {
  init_weights();
}

void ImprintSystem::init_weights() {
  const double s1 = std::sqrt(2.0 / 16.0);
  const double s2 = std::sqrt(2.0 / 64.0);
  const double s3 = std::sqrt(2.0 / (32.0 + 9.0));
  for (auto& row : w1_)
    for (auto& w : row) w = rng_.normal() * s1;
  for (auto& row : w2_)
    for (auto& w : row) w = rng_.normal() * s2;
  for (auto& row : w3_)
    for (auto& w : row) w = rng_.normal() * s3;
}

void ImprintSystem::forward(const ImprintFeatures& x, Pass& o) const {
  for (std::size_t j = 0; j < kH1; ++j) {
    double z = 0.0;
    for (std::size_t i = 0; i < kImprintFeatures; ++i) z += w1_[j][i] * x[i];
    z += b1_[j];
    o.z1[j] = z;
    o.h1[j] = z > 0.0 ? z : 0.0;
  }
  for (std::size_t k = 0; k < kH2; ++k) {
    double z = 0.0;
    for (std::size_t j = 0; j < kH1; ++j) z += w2_[k][j] * o.h1[j];
    z += b2_[k];
    o.z2[k] = z;
    o.h2[k] = z > 0.0 ? z : 0.0;
  }
  std::array<double, kImprintActions> z3{};
  for (std::size_t m = 0; m < kImprintActions; ++m) {
    double z = 0.0;
    for (std::size_t k = 0; k < kH2; ++k) z += w3_[m][k] * o.h2[k];
    z3[m] = z + b3_[m];
  }
  double c = z3[0];
  for (double z : z3)
    if (z > c) c = z;
  double S = 0.0;
  for (std::size_t m = 0; m < kImprintActions; ++m) {
    o.p[m] = std::exp(z3[m] - c);
    S += o.p[m];
  }
  if (S < 1e-30) {
    o.p.fill(1.0 / static_cast<double>(kImprintActions));
  } else {
    for (auto& p : o.p) p /= S;
  }
}

void ImprintSystem::sgd_step(const ImprintFeatures& x, std::size_t y, Pass& o) {
  std::array<double, kImprintActions> d3 = o.p;
  d3[y] -= 1.0;
  // Back-propagate with the weights as they were before this step.
  std::array<double, kH2> d2{};
  for (std::size_t k = 0; k < kH2; ++k) {
    double e = 0.0;
    for (std::size_t m = 0; m < kImprintActions; ++m) e += w3_[m][k] * d3[m];
    d2[k] = o.z2[k] > 0.0 ? e : 0.0;
  }
  std::array<double, kH1> d1{};
  for (std::size_t j = 0; j < kH1; ++j) {
    double e = 0.0;
    for (std::size_t k = 0; k < kH2; ++k) e += w2_[k][j] * d2[k];
    d1[j] = o.z1[j] > 0.0 ? e : 0.0;
  }
  const double lr = -kLearningRate;
  for (std::size_t m = 0; m < kImprintActions; ++m) {
    b3_[m] += lr * d3[m];
    for (std::size_t k = 0; k < kH2; ++k) w3_[m][k] += lr * (d3[m] * o.h2[k]);
  }
  for (std::size_t k = 0; k < kH2; ++k) {
    b2_[k] += lr * d2[k];
    for (std::size_t j = 0; j < kH1; ++j) w2_[k][j] += lr * (d2[k] * o.h1[j]);
  }
  for (std::size_t j = 0; j < kH1; ++j) {
    b1_[j] += lr * d1[j];
    for (std::size_t i = 0; i < kImprintFeatures; ++i) w1_[j][i] += lr * (d1[j] * x[i]);
  }
}

void ImprintSystem::observe(const ImprintAction& action) {
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  const auto idx = action_index(action.action_type);
  if (!idx) return;
  action_buffer_.emplace_back(action, *idx);
  ++actions_observed_;
  while (action_buffer_.size() > kActionCap) action_buffer_.pop_front();
}

void ImprintSystem::record_correction(const ImprintAction& action, const std::string& correct_action) {
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  const auto idx = action_index(correct_action);
  if (!idx) return;
  correction_buffer_.emplace_back(imprint_features(action), *idx);
  while (correction_buffer_.size() > kCorrectionCap) correction_buffer_.pop_front();
}

std::map<std::string, double> ImprintSystem::train(bool force) {
  std::lock_guard lock(mu_);
  std::map<std::string, double> stats;
  stats["total_samples"] = static_cast<double>(action_buffer_.size() + correction_buffer_.size());
  auto refuse = [&](double reason) {
    stats["trained"] = 0.0;
    stats["reason"] = reason;
    return stats;
  };
  if (!enabled_) return refuse(-1.0);
  if (!force && action_buffer_.size() < min_actions_) return refuse(-2.0);
  if (action_buffer_.empty() && correction_buffer_.empty()) return refuse(-3.0);

  std::vector<std::pair<ImprintFeatures, std::size_t>> set;
  set.reserve(action_buffer_.size() + kCorrectionRepeats * correction_buffer_.size());
  for (const auto& [a, idx] : action_buffer_) set.emplace_back(imprint_features(a), idx);
  for (const auto& entry : correction_buffer_)
    for (int r = 0; r < kCorrectionRepeats; ++r) set.push_back(entry);
  const std::size_t n = set.size();

  Pass pass;
  double loss_sum = 0.0;
  double epoch_mean = 0.0;
  for (int epoch = 0; epoch < kEpochsPerRun; ++epoch) {
    for (std::size_t i = n - 1; i >= 1; --i) {
      const std::size_t j = static_cast<std::size_t>(rng_.next_u64() % (i + 1));
      std::swap(set[i], set[j]);
    }
    double loss = 0.0;
    for (const auto& [x, y] : set) {
      forward(x, pass);
      loss += -std::log(std::max(pass.p[y], 1e-15));
      sgd_step(x, y, pass);
    }
    epoch_mean = loss / static_cast<double>(n);
    loss_sum += epoch_mean;
  }

  model_trained_ = true;
  total_trained_ += n;
  train_epochs_ += kEpochsPerRun;
  stats["trained"] = 1.0;
  stats["epochs"] = static_cast<double>(kEpochsPerRun);
  stats["samples"] = static_cast<double>(n);
  stats["avg_loss"] = loss_sum / static_cast<double>(kEpochsPerRun);
  stats["final_loss"] = epoch_mean;
  stats["total_trained"] = static_cast<double>(total_trained_);
  stats["train_epochs"] = static_cast<double>(train_epochs_);
  return stats;
}

std::array<double, kImprintActions> ImprintSystem::probabilities(const ImprintFeatures& x) const {
  std::lock_guard lock(mu_);
  Pass pass;
  forward(x, pass);
  return pass.p;
}

std::pair<std::string, double> ImprintSystem::predict_action(const ImprintAction& action) const {
  std::lock_guard lock(mu_);
  if (!enabled_ || !model_trained_) return {"observe", 0.0};
  Pass pass;
  forward(imprint_features(action), pass);
  const std::size_t best = best_index(pass.p);
  return {action_name(best), pass.p[best]};
}

std::optional<std::map<std::string, std::string>> ImprintSystem::suggest(const ImprintAction& action) const {
  std::lock_guard lock(mu_);
  if (!enabled_ || !model_trained_) return std::nullopt;
  Pass pass;
  forward(imprint_features(action), pass);
  const std::size_t best = best_index(pass.p);
  if (!(pass.p[best] >= 0.7)) return std::nullopt;
  std::map<std::string, std::string> out;
  out["action"] = action_name(best);
  out["confidence"] = four_decimals(pass.p[best]);
  out["regime"] = action.regime;
  std::array<std::size_t, kImprintActions> order{};
  for (std::size_t i = 0; i < kImprintActions; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return pass.p[a] > pass.p[b]; });
  for (std::size_t r = 0; r < 3; ++r)
    out["alt_" + std::to_string(r + 1)] = std::string(action_name(order[r])) + ":" + four_decimals(pass.p[order[r]]);
  return out;
}

std::map<std::string, ImprintSystem::StatusValue> ImprintSystem::status() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::uint64_t> dist;
  for (const char* name : kActionNames) dist[name] = 0;
  for (const auto& [a, idx] : action_buffer_) ++dist[kActionNames[idx]];
  std::map<std::string, StatusValue> out;
  out["enabled"] = enabled_;
  out["actions_observed"] = actions_observed_;
  out["action_buffer_size"] = static_cast<std::uint64_t>(action_buffer_.size());
  out["correction_buffer_size"] = static_cast<std::uint64_t>(correction_buffer_.size());
  out["model_trained"] = model_trained_;
  out["total_trained"] = total_trained_;
  out["train_epochs"] = static_cast<std::uint64_t>(train_epochs_);
  out["min_actions"] = min_actions_;
  out["action_distribution"] = std::move(dist);
  return out;
}

}  // namespace zv::hive
