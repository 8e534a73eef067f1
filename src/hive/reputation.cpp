/*
 * Scores agents from weighted successes and failures, and keeps running statistics of their
 * behaviour beside the score. Updates and decay change the two counts and then refresh the stored
 * score and confidence, which the getters, weights and ranking read without recomputing. All
 * records live in one map under mu_; update and update_fingerprint create missing ones, while the
 * queries never do.
 */
#include "hive/reputation.hpp"

#include <algorithm>
#include <cmath>

namespace zv::hive {

// Must follow each change to alpha or beta. The starting counts 1 and 1 give score 0.5 and
// confidence 1 - 2/sqrt(4) = 0; twelve full observations later n is 14 and confidence is 0.5.
void ReputationSystem::refresh(Record& r) {
  const double n = r.alpha + r.beta;
  r.score = n > 0.0 ? r.alpha / n : 0.5;
  const double c = 1.0 - 2.0 / std::sqrt(n + 2.0);
  r.confidence = c > 0.0 ? c : 0.0;  // a NaN lands on the floor too
}

void ReputationSystem::update(const std::string& agent_id, bool success, double magnitude) {
  // |magnitude| capped at 1.0; a NaN counts as a full observation.
  const double a = std::fabs(magnitude);
  const double inc = a <= 1.0 ? a : 1.0;
  std::lock_guard lock(mu_);
  Record& r = agents_[agent_id];
  if (success)
    r.alpha += inc;
  else
    r.beta += inc;
  refresh(r);
}

std::pair<double, double> ReputationSystem::get(const std::string& agent_id) const {
  std::lock_guard lock(mu_);
  auto it = agents_.find(agent_id);
  if (it == agents_.end()) return {0.5, 0.0};
  return {it->second.score, it->second.confidence};
}

// Shrinks the evidence above the starting count of 1, so idle agents drift back to 0.5. An alpha
// of 9 becomes 5 after one half-life.
void ReputationSystem::decay(double dt_seconds, double halflife) {
  if (dt_seconds <= 0.0 || halflife <= 0.0) return;
  const double f = std::exp((dt_seconds * -0.6931471805599453) / halflife);
  // A NaN argument (or both infinite) gives no usable factor: applying it
  // would leave every reputation NaN for good.
  if (!std::isfinite(f)) return;
  std::lock_guard lock(mu_);
  for (auto& [id, r] : agents_) {
    r.alpha = (r.alpha - 1.0) * f + 1.0;
    r.beta = (r.beta - 1.0) * f + 1.0;
    refresh(r);
  }
}

double ReputationSystem::capital_weight(const std::string& agent_id) const {
  double s = 0.5;
  {
    std::lock_guard lock(mu_);
    auto it = agents_.find(agent_id);
    if (it != agents_.end()) s = it->second.score;
  }
  // Squaring favours strong scores: 0.9 gives 0.81, an unknown agent 0.25. Scores stay within 0 to
  // 1, so only the lower bound takes effect.
  return std::clamp(s * s, 0.1, 2.0);
}

double ReputationSystem::pheromone_weight(const std::string& agent_id) const {
  double s = 0.0;
  double c = 0.0;
  {
    std::lock_guard lock(mu_);
    auto it = agents_.find(agent_id);
    // Unknown agents weigh a neutral 1.0, whereas a record still at its starting counts gives 0.5.
    if (it == agents_.end()) return 1.0;
    s = it->second.score;
    c = it->second.confidence;
  }
  return std::clamp((c + 1.0) * s, 0.5, 2.0);
}

bool ReputationSystem::detect_style_drift(const std::string& agent_id,
                                          const std::map<std::string, double>& current_stats,
                                          double threshold) const {
  std::lock_guard lock(mu_);
  auto it = agents_.find(agent_id);
  if (it == agents_.end()) return false;
  const Record& r = it->second;
  for (const auto& [name, x] : current_stats) {
    auto m = r.fp_mean.find(name);
    auto sp = r.fp_spread.find(name);
    // One observation has no spread to compare with, so a statistic needs at least two.
    if (m == r.fp_mean.end() || sp == r.fp_spread.end() || sp->second.count < 2) continue;
    const double s = std::sqrt(sp->second.m2 / static_cast<double>(sp->second.count));
    if (s < 1e-15) continue;
    // With mean 1.0, deviation 0.2 and threshold 3, a value more than 0.6 away reports drift.
    if (std::fabs(x - m->second) > s * threshold) return true;
  }
  return false;
}

void ReputationSystem::update_fingerprint(const std::string& agent_id, const std::map<std::string, double>& stats) {
  std::lock_guard lock(mu_);
  Record& r = agents_[agent_id];
  for (const auto& [name, x] : stats) {
    double& m = r.fp_mean.try_emplace(name, x).first->second;
    // The mean follows recent values, nine parts old to one part new.
    m = m * 0.9 + x * 0.1;
    Spread& sp = r.fp_spread[name];
    sp.count += 1;
    // Welford's running variance: d must be taken before the mean moves. Values 2 then 4 give mean
    // 3 and m2 = 2, so the variance is 1.
    const double d = x - sp.mean;
    sp.mean += d / static_cast<double>(sp.count);
    sp.m2 += (x - sp.mean) * d;
  }
}

std::vector<ReputationSystem::Ranked> ReputationSystem::ranking() const {
  std::vector<Ranked> out;
  std::lock_guard lock(mu_);
  out.reserve(agents_.size());
  for (const auto& [id, r] : agents_) out.emplace_back(id, r.score, r.confidence);
  // Ties keep the hash map's iteration order, which is unspecified.
  std::stable_sort(out.begin(), out.end(),
                   [](const Ranked& a, const Ranked& b) { return std::get<1>(a) > std::get<1>(b); });
  return out;
}

std::size_t ReputationSystem::fraction_count(std::size_t n, double fraction) {
  if (std::isnan(fraction)) return 0;
  const double f = std::clamp(fraction, 0.0, 1.0);
  // Rounding up means a tenth of 25 agents selects 3.
  const double k = std::ceil(static_cast<double>(n) * f);
  if (!(k > 0.0)) return 0;
  if (k >= static_cast<double>(n)) return n;
  return static_cast<std::size_t>(k);
}

std::vector<std::string> ReputationSystem::top_agents(double fraction) const {
  const auto ranked = ranking();
  const std::size_t k = fraction_count(ranked.size(), fraction);
  std::vector<std::string> out;
  out.reserve(k);
  for (std::size_t i = 0; i < k; ++i) out.push_back(std::get<0>(ranked[i]));
  return out;
}

std::vector<std::string> ReputationSystem::bottom_agents(double fraction) const {
  const auto ranked = ranking();
  const std::size_t k = fraction_count(ranked.size(), fraction);
  std::vector<std::string> out;
  out.reserve(k);
  // Walks from the end, so the lowest score comes first.
  for (std::size_t i = 0; i < k; ++i) out.push_back(std::get<0>(ranked[ranked.size() - 1 - i]));
  return out;
}

}  // namespace zv::hive
