#include "hive/consensus.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <set>
#include <utility>

namespace zv::hive {

namespace {

constexpr double kMinWeight = 1e-15;
constexpr double kTiny = 1e-15;
constexpr double kMinProduct = 1e-20;
constexpr unsigned kIdDigits = 12;
constexpr int kRedraws = 8;

// The id that follows `id` when read as a 12-digit hex number (wrapping);
// ids that are not hex restart from zero.
std::string next_hex_id(const std::string& id) {
  std::uint64_t v = 0;
  for (char ch : id) {
    int d = -1;
    if (ch >= '0' && ch <= '9') d = ch - '0';
    if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
    if (d < 0) {
      v = 0;
      break;
    }
    v = (v << 4) | static_cast<std::uint64_t>(d);
  }
  v = (v + 1) & ((std::uint64_t{1} << (4 * kIdDigits)) - 1);
  char buf[kIdDigits + 1];
  std::snprintf(buf, sizeof buf, "%012llx", static_cast<unsigned long long>(v));
  return buf;
}

}  // namespace

ConsensusEngine::ConsensusEngine() : ConsensusEngine([] { return make_id("", kIdDigits); }) {}

ConsensusEngine::ConsensusEngine(IdSource ids) : ids_(std::move(ids)) {}

std::string ConsensusEngine::create_market(std::string question, double deadline) {
  std::string id = ids_();
  InternalMarket m;
  m.question = std::move(question);
  m.deadline = deadline;
  m.created_at = unix_now();
  m.consensus_probability = 0.5;
  m.resolved = false;
  m.outcome.reset();

  std::lock_guard lock(mu_);
  // An existing market is never replaced: draw again, and should the source
  // keep repeating itself, step to the next free id.
  for (int i = 0; i < kRedraws && markets_.contains(id); ++i) id = ids_();
  while (markets_.contains(id)) id = next_hex_id(id);
  m.market_id = id;
  markets_.emplace(id, Entry{std::move(m), {}});
  return id;
}

void ConsensusEngine::recompute_consensus(Entry& e) {
  double num = 0.0;
  double den = 0.0;
  for (const auto& v : e.views) {
    double w = std::fabs(v.confidence * v.capital_weight);
    if (std::isnan(w) || w < kMinWeight) w = kMinWeight;
    num += w * v.probability;
    den += w;
  }
  const double c = num / den;
  e.market.consensus_probability = std::isnan(c) ? c : std::clamp(c, 0.0, 1.0);
}

void ConsensusEngine::submit_view(const std::string& market_id, const std::string& agent_id, double probability,
                                  double confidence, double capital_weight) {
  std::lock_guard lock(mu_);
  auto it = markets_.find(market_id);
  if (it == markets_.end() || it->second.market.resolved) return;
  Entry& e = it->second;
  const double stake = (probability - 0.5) * confidence * capital_weight;
  auto v = std::find_if(e.views.begin(), e.views.end(), [&](const AgentView& a) { return a.agent_id == agent_id; });
  if (v != e.views.end()) {
    v->probability = probability;
    v->confidence = confidence;
    v->capital_weight = capital_weight;
    v->stake = stake;
  } else {
    e.views.push_back(AgentView{agent_id, probability, confidence, capital_weight, stake});
  }
  recompute_consensus(e);
}

std::map<std::string, double> ConsensusEngine::resolve_market(const std::string& market_id, bool outcome) {
  std::lock_guard lock(mu_);
  auto it = markets_.find(market_id);
  if (it == markets_.end() || it->second.market.resolved) return {};
  Entry& e = it->second;
  e.market.resolved = true;
  e.market.outcome = outcome;

  std::map<std::string, double> payouts;
  std::vector<std::pair<const AgentView*, double>> winners;
  double losers_total = 0.0;
  double winners_total = 0.0;
  for (const auto& v : e.views) {
    const bool correct = outcome ? v.probability > 0.5 : v.probability < 0.5;
    const double amount = std::fabs(v.stake);
    if (correct) {
      winners.emplace_back(&v, amount);
      winners_total += amount;
    } else {
      payouts[v.agent_id] = -amount;
      losers_total += amount;
    }
  }
  if (winners_total > kTiny)
    for (const auto& [v, amount] : winners) payouts[v->agent_id] = amount / winners_total * losers_total;
  return payouts;
}

double ConsensusEngine::consensus_probability(const std::string& market_id) const {
  std::lock_guard lock(mu_);
  auto it = markets_.find(market_id);
  return it == markets_.end() ? 0.5 : it->second.market.consensus_probability;
}

std::vector<InternalMarket> ConsensusEngine::active_markets() const {
  std::lock_guard lock(mu_);
  std::vector<InternalMarket> out;
  for (const auto& [id, e] : markets_)
    if (!e.market.resolved) out.push_back(e.market);
  return out;
}

void ConsensusEngine::expire_markets() { expire_markets_at(unix_now()); }

void ConsensusEngine::expire_markets_at(double now) {
  std::lock_guard lock(mu_);
  for (auto& [id, e] : markets_) {
    if (e.market.resolved || !(e.market.deadline <= now)) continue;
    e.market.resolved = true;
    e.market.outcome = false;
  }
}

std::size_t ConsensusEngine::market_count() const {
  std::lock_guard lock(mu_);
  return markets_.size();
}

double ConsensusEngine::ic_weighted_combine(const std::map<std::string, double>& signals,
                                            const std::map<std::string, double>& ics) {
  double num = 0.0;
  double den = 0.0;
  for (const auto& [name, signal] : signals) {
    auto it = ics.find(name);
    if (it == ics.end()) continue;
    num += it->second * signal;
    den += std::fabs(it->second);
  }
  if (den < kTiny) return 0.0;
  return num / den;
}

std::map<std::string, double> ConsensusEngine::compute_expert_weights(
    const std::map<std::string, std::vector<double>>& agent_returns, double temperature) {
  if (agent_returns.empty()) return {};
  std::vector<std::pair<const std::string*, double>> means;
  means.reserve(agent_returns.size());
  for (const auto& [id, rets] : agent_returns) {
    double sum = 0.0;
    for (double r : rets) sum += r;
    means.emplace_back(&id, rets.empty() ? 0.0 : sum / static_cast<double>(rets.size()));
  }
  const double t = std::fabs(temperature) < kTiny ? 1.0 : temperature;
  // The reference is the mean with the largest score mean / T: the largest
  // mean for a positive T, the smallest for a negative one, so no exponent
  // is positive and exp cannot overflow.
  const bool highest = !(t < 0.0);
  double ref = std::numeric_limits<double>::quiet_NaN();
  for (const auto& [id, m] : means) {
    if (std::isnan(m)) continue;
    if (std::isnan(ref) || (highest ? m > ref : m < ref)) ref = m;
  }
  std::vector<double> e(means.size());
  double z = 0.0;
  for (std::size_t i = 0; i < means.size(); ++i) {
    e[i] = std::exp((means[i].second - ref) / t);
    z += e[i];
  }
  const double div = z < kTiny ? 1.0 : z;
  std::map<std::string, double> out;
  for (std::size_t i = 0; i < means.size(); ++i) out.emplace(*means[i].first, e[i] / div);
  return out;
}

namespace {

std::map<std::string, double> dempster_combine(const std::map<std::string, double>& m1,
                                               const std::map<std::string, double>& m2) {
  std::map<std::string, double> result;
  double conflict = 0.0;
  for (const auto& [a, ma] : m1)
    for (const auto& [b, mb] : m2) {
      const double p = ma * mb;
      if (p < kMinProduct) continue;
      if (a == b)
        result[a] += p;
      else
        conflict += p;
    }
  if (1.0 - conflict < kTiny) {
    std::set<std::string> keys;
    for (const auto& [k, v] : m1) keys.insert(k);
    for (const auto& [k, v] : m2) keys.insert(k);
    result.clear();
    const double share = 1.0 / static_cast<double>(keys.size());
    for (const auto& k : keys) result.emplace(k, share);
    return result;
  }
  for (auto& [k, v] : result) v /= 1.0 - conflict;
  return result;
}

}  // namespace

std::map<std::string, double> ConsensusEngine::dempster_shafer_combine(
    const std::vector<std::map<std::string, double>>& beliefs) {
  if (beliefs.empty()) return {};
  std::map<std::string, double> combined = beliefs.front();
  for (std::size_t i = 1; i < beliefs.size(); ++i) combined = dempster_combine(combined, beliefs[i]);
  return combined;
}

}  // namespace zv::hive
