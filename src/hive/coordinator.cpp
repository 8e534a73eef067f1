#include "hive/coordinator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

namespace zv::hive {

namespace {

constexpr double kDrawdownPenalty = 2.0;
constexpr std::uint32_t kTradeCap = 100;
constexpr double kBonusPerTrade = 0.001;
constexpr double kSecondsPerDay = 86400.0;
constexpr double kPaperToShadowDays = 14.0;
constexpr std::uint32_t kPaperToShadowTrades = 50;
constexpr double kShadowToLiveDays = 21.0;
constexpr double kWeightFloor = 0.01;
constexpr std::uint64_t kRebalancePeriod = 60;

// The smaller of two values, a NaN operand giving way to the other.
double min_ignoring_nan(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

// Whole seconds as decimal text; saturates instead of overflowing.
std::string whole_seconds_text(double t) {
  double r = std::round(t);
  std::int64_t v;
  if (std::isnan(r))
    v = 0;
  else if (r >= 9223372036854775807.0)
    v = std::numeric_limits<std::int64_t>::max();
  else if (r <= -9223372036854775808.0)
    v = std::numeric_limits<std::int64_t>::min();
  else
    v = static_cast<std::int64_t>(r);
  return std::to_string(v);
}

std::map<std::string, std::string> promotion_record(AgentLifecycle from, AgentLifecycle to, double now) {
  return {{"from", std::string(value_text(from))}, {"to", std::string(value_text(to))}, {"at", whole_seconds_text(now)}};
}

}  // namespace

bool is_active_lifecycle(AgentLifecycle l) {
  return l == AgentLifecycle::Paper || l == AgentLifecycle::Shadow || l == AgentLifecycle::Live;
}

double agent_fitness(double sharpe, double max_drawdown, std::uint32_t num_trades) {
  const double s = std::isfinite(sharpe) ? sharpe : 0.0;
  const double d = max_drawdown > 0.0 ? kDrawdownPenalty * max_drawdown : 0.0;
  const double t = static_cast<double>(std::min(num_trades, kTradeCap)) * kBonusPerTrade;
  const double f = (s - d) + t;
  return std::isfinite(f) ? f : 0.0;
}

SwarmCoordinator::SwarmCoordinator(CoordinatorSettings settings) : settings_(settings) {}

void SwarmCoordinator::add_agent(HiveAgent agent) {
  const bool spawned = agent.lifecycle == AgentLifecycle::Spawned;
  std::string id = agent.agent_id;
  std::lock_guard lock(mu_);
  registry_.insert_or_assign(id, std::move(agent));
  if (spawned) nursery_.push_back(std::move(id));
}

std::optional<HiveAgent> SwarmCoordinator::remove_locked(const std::string& agent_id) {
  auto it = registry_.find(agent_id);
  if (it == registry_.end()) return std::nullopt;
  HiveAgent agent = std::move(it->second);
  registry_.erase(it);
  std::erase(nursery_, agent_id);
  archive_.push_back(agent.genome);
  return agent;
}

std::optional<HiveAgent> SwarmCoordinator::remove_agent(const std::string& agent_id) {
  std::lock_guard lock(mu_);
  return remove_locked(agent_id);
}

bool SwarmCoordinator::kill_agent(const std::string& agent_id) {
  std::lock_guard lock(mu_);
  return remove_locked(agent_id).has_value();
}

std::optional<HiveAgent> SwarmCoordinator::get_agent(const std::string& agent_id) const {
  std::lock_guard lock(mu_);
  auto it = registry_.find(agent_id);
  if (it == registry_.end()) return std::nullopt;
  return it->second;
}

std::vector<HiveAgent> SwarmCoordinator::all_agents() const {
  std::lock_guard lock(mu_);
  std::vector<HiveAgent> out;
  out.reserve(registry_.size());
  for (const auto& [id, a] : registry_) out.push_back(a);
  return out;
}

std::vector<HiveAgent> SwarmCoordinator::active_agents() const {
  std::lock_guard lock(mu_);
  std::vector<HiveAgent> out;
  for (const auto& [id, a] : registry_)
    if (is_active_lifecycle(a.lifecycle)) out.push_back(a);
  return out;
}

bool SwarmCoordinator::pause_agent(const std::string& agent_id) {
  std::lock_guard lock(mu_);
  auto it = registry_.find(agent_id);
  if (it == registry_.end()) return false;
  AgentLifecycle& l = it->second.lifecycle;
  if (l == AgentLifecycle::Paused || l == AgentLifecycle::Terminated) return false;
  l = AgentLifecycle::Paused;
  return true;
}

bool SwarmCoordinator::resume_agent(const std::string& agent_id) {
  std::lock_guard lock(mu_);
  auto it = registry_.find(agent_id);
  if (it == registry_.end() || it->second.lifecycle != AgentLifecycle::Paused) return false;
  it->second.lifecycle = AgentLifecycle::Paper;
  return true;
}

bool SwarmCoordinator::scale_agent(const std::string& agent_id, double new_capital) {
  std::lock_guard lock(mu_);
  auto it = registry_.find(agent_id);
  if (it == registry_.end()) return false;
  it->second.capital = new_capital > 0.0 ? new_capital : 0.0;
  return true;
}

double SwarmCoordinator::deploy_reserves(double amount) const {
  std::lock_guard lock(mu_);
  const double reserve = settings_.total_capital * settings_.avalanche_reserve_pct;
  double allocated = 0.0;
  for (const auto& [id, a] : registry_) allocated += a.capital;
  const double headroom = settings_.total_capital - allocated;
  const double available = min_ignoring_nan(reserve, headroom);
  const double result = min_ignoring_nan(amount, available);
  return result >= 0.0 ? result : 0.0;
}

SwarmStatus SwarmCoordinator::swarm_status() const {
  std::lock_guard lock(mu_);
  SwarmStatus s;
  double sharpe_sum = 0.0;
  for (const auto& [id, a] : registry_) {
    switch (a.lifecycle) {
      case AgentLifecycle::Paper:
        ++s.paper_agents;
        break;
      case AgentLifecycle::Shadow:
        ++s.shadow_agents;
        break;
      case AgentLifecycle::Live:
        ++s.live_agents;
        break;
      default:
        break;
    }
    s.allocated_capital += a.capital;
    s.total_pnl += a.pnl;
    sharpe_sum += a.sharpe;
    if (a.max_drawdown > s.aggregate_drawdown) s.aggregate_drawdown = a.max_drawdown;
  }
  s.total_agents = registry_.size();
  s.active_agents = s.paper_agents + s.shadow_agents + s.live_agents;
  s.total_capital = settings_.total_capital;
  s.reserve_capital = settings_.avalanche_reserve_pct * settings_.total_capital;
  if (!std::isfinite(s.total_pnl)) s.total_pnl = 0.0;
  if (!registry_.empty()) {
    const double mean = sharpe_sum / static_cast<double>(registry_.size());
    s.aggregate_sharpe = std::isfinite(mean) ? mean : 0.0;
  }
  s.autonomy_mode = AutonomyMode::Observe;
  return s;
}

std::vector<RankingEntry> SwarmCoordinator::agent_ranking() const {
  std::lock_guard lock(mu_);
  std::vector<const HiveAgent*> order;
  order.reserve(registry_.size());
  for (const auto& [id, a] : registry_) order.push_back(&a);
  // Highest fitness first; NaN fitness sorts last so the order stays strict.
  std::stable_sort(order.begin(), order.end(), [](const HiveAgent* x, const HiveAgent* y) {
    if (std::isnan(x->fitness)) return false;
    if (std::isnan(y->fitness)) return true;
    return x->fitness > y->fitness;
  });
  std::vector<RankingEntry> out;
  out.reserve(order.size());
  for (const HiveAgent* a : order) {
    RankingEntry e;
    e.agent_id = a->agent_id;
    e.genome_id = a->genome.genome_id;
    e.lifecycle = a->lifecycle;
    e.capital = a->capital;
    e.markets = a->markets;
    e.sharpe = a->sharpe;
    e.pnl = a->pnl;
    e.max_drawdown = a->max_drawdown;
    e.fitness = a->fitness;
    e.reputation = a->reputation;
    e.num_trades = a->num_trades;
    e.age_days = (unix_now() - a->birth_time) / kSecondsPerDay;
    e.generation = a->genome.generation;
    e.archetype = a->genome.archetype;
    e.source = a->genome.source;
    out.push_back(std::move(e));
  }
  return out;
}

bool SwarmCoordinator::can_spawn() const {
  std::lock_guard lock(mu_);
  return registry_.size() < settings_.max_agents;
}

std::size_t SwarmCoordinator::agent_count() const {
  std::lock_guard lock(mu_);
  return registry_.size();
}

std::vector<std::string> SwarmCoordinator::nursery() const {
  std::lock_guard lock(mu_);
  return nursery_;
}

std::vector<StrategyGenome> SwarmCoordinator::genome_archive() const {
  std::lock_guard lock(mu_);
  return archive_;
}

std::uint64_t SwarmCoordinator::tick_count() const {
  std::lock_guard lock(mu_);
  return ticks_;
}

TickResult SwarmCoordinator::tick() { return tick_at(unix_now()); }

TickResult SwarmCoordinator::tick_at(double now) {
  std::lock_guard lock(mu_);
  TickResult r;

  // 1. Counter.
  ++ticks_;
  r.tick = ticks_;

  // 2. Fitness of every agent.
  r.fitness_updated = registry_.size();
  for (auto& [id, a] : registry_) a.fitness = agent_fitness(a.sharpe, a.max_drawdown, a.num_trades);

  // 3. The clock reading `now` serves every age and stamp below.
  auto age_days = [now](const HiveAgent& a) { return (now - a.birth_time) / kSecondsPerDay; };

  // 4. Cull: select in one pass, then remove in selection order.
  std::vector<std::string> doomed;
  const double cull_age = static_cast<double>(settings_.age_cull_days);
  for (const auto& [id, a] : registry_) {
    const bool drawdown = a.max_drawdown > settings_.max_drawdown_pct;
    const bool stale = age_days(a) > cull_age && a.sharpe < settings_.min_sharpe_paper && is_active_lifecycle(a.lifecycle);
    if (drawdown || stale) doomed.push_back(id);
  }
  for (const auto& id : doomed)
    if (remove_locked(id)) ++r.culled;

  // 5. Nursery: each agent advances at most one stage.
  for (auto& [id, a] : registry_) {
    switch (a.lifecycle) {
      case AgentLifecycle::Spawned:
        a.lifecycle = AgentLifecycle::Paper;
        ++r.promoted;
        break;
      case AgentLifecycle::Paper:
        if (age_days(a) >= kPaperToShadowDays && a.num_trades >= kPaperToShadowTrades &&
            a.sharpe >= settings_.min_sharpe_paper) {
          a.lifecycle = AgentLifecycle::Shadow;
          a.promotion_history.push_back(promotion_record(AgentLifecycle::Paper, AgentLifecycle::Shadow, now));
          ++r.promoted;
        }
        break;
      case AgentLifecycle::Shadow:
        if (age_days(a) >= kShadowToLiveDays && a.sharpe >= settings_.min_sharpe_shadow) {
          a.lifecycle = AgentLifecycle::Live;
          a.promotion_history.push_back(promotion_record(AgentLifecycle::Shadow, AgentLifecycle::Live, now));
          ++r.promoted;
        }
        break;
      default:
        break;
    }
  }

  // 6. Keep only queued ids still registered and still Spawned.
  std::erase_if(nursery_, [this](const std::string& id) {
    auto it = registry_.find(id);
    return it == registry_.end() || it->second.lifecycle != AgentLifecycle::Spawned;
  });

  // 7. Risk budget: scale everyone down when over-allocated.
  const double budget = settings_.total_capital * (1.0 - settings_.avalanche_reserve_pct);
  double allocated = 0.0;
  for (const auto& [id, a] : registry_) allocated += a.capital;
  if (allocated > budget && allocated > 0.0) {
    const double factor = budget / allocated;
    for (auto& [id, a] : registry_) a.capital *= factor;
    r.scaled = registry_.size();
  }

  // 8. Fitness-weighted power allocation over the active group.
  if (ticks_ % kRebalancePeriod == 0) {
    r.rebalanced = true;
    std::vector<std::pair<HiveAgent*, double>> candidates;
    double total_weight = 0.0;
    for (auto& [id, a] : registry_) {
      if (!is_active_lifecycle(a.lifecycle)) continue;
      const double base = std::isnan(a.fitness) ? kWeightFloor : std::max(a.fitness, kWeightFloor);
      const double w = std::pow(base, settings_.fitness_gamma);
      candidates.emplace_back(&a, w);
      total_weight += w;
    }
    if (!candidates.empty() && total_weight > 0.0) {
      const double cap = settings_.max_capital_per_agent_pct * budget;
      for (auto& [a, w] : candidates) {
        const double share = w / total_weight * budget;
        double amount = (std::isnan(share) || cap < share) ? cap : share;
        if (!std::isfinite(amount)) amount = 0.0;
        a->capital = amount;
      }
    }
  }

  // 9. Result.
  r.total_agents = registry_.size();
  return r;
}

}  // namespace zv::hive
