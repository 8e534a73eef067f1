/*
 * Holds nine decaying signal readings per market in one map guarded by mu_, with a fixed settings
 * table that needs no lock. Deposits and the three tick stages change the readings, and the query
 * methods copy results out, so no caller keeps a reference into the map. The public methods that
 * touch readings take the mutex themselves and it is not recursive, so none of them may be called
 * with it held.
 */
#include "hive/pheromone.hpp"

#include <algorithm>
#include <cmath>

namespace zv::hive {

namespace {

// Magnitudes below this count as zero: an average fitness, a sum of weights, a reading about to
// flow or a delta about to be applied.
constexpr double kTiny = 1e-15;
// Exponential decay only creeps towards zero, so evaporate snaps smaller readings to exactly 0.0.
constexpr double kEvaporatedFloor = 1e-10;

PheromoneChannel channel_at(std::size_t i) { return static_cast<PheromoneChannel>(i); }
std::size_t index_of(PheromoneChannel c) { return static_cast<std::size_t>(c); }

// Raise to 0 first, then cap at the ceiling; NaN passes both unchanged.
double clamp_reading(double v, double saturation) {
  if (v < 0.0) v = 0.0;
  if (v > saturation) v = saturation;
  return v;
}

// Rows must follow the enumerator order of PheromoneChannel, because channel_at and index_of are
// plain casts. Columns are evaporation rate, diffusion radius, ceiling and deposit weight. At rate
// 0.01 a reading halves in about 69 units of dt.
constexpr std::array<ChannelConfig, PheromoneField::kChannels> kConfigs{{
    {0.01, 2, 100.0, 1.0},    // bullish
    {0.01, 2, 100.0, 1.0},    // bearish
    {0.005, 3, 50.0, 1.0},    // volatility
    {0.001, 0, 50.0, 1.0},    // crowding
    {0.02, 1, 100.0, 1.0},    // opportunity
    {0.008, 1, 50.0, 1.5},    // toxicity
    {0.003, 0, 100.0, 1.0},   // liquidity
    {0.002, 3, 10.0, 1.0},    // regime_trend
    {0.002, 3, 10.0, 1.0},    // regime_mr
}};

}  // namespace

PheromoneField::PheromoneField() : configs_(kConfigs) {}

MarketPheromones& PheromoneField::entry(const std::string& market_id) {
  return markets_.try_emplace(market_id).first->second;
}

void PheromoneField::deposit(const std::string& market_id, PheromoneChannel channel, double amount,
                             double agent_fitness, double avg_fitness) {
  // at(): a value outside the enumeration (possible from C++ only) throws
  // instead of reading past the table.
  const ChannelConfig& cfg = configs_.at(index_of(channel));
  // A near-zero average would blow the ratio up, so the raw agent fitness is used instead.
  double divisor = std::abs(avg_fitness) < kTiny ? 1.0 : avg_fitness;
  std::lock_guard lock(mu_);
  double& r = entry(market_id).channel(channel);
  // With a bullish reading of 95, amount 10, fitness 1.2 and average 1.0, the sum is 107 and the
  // ceiling stores 100.
  r = clamp_reading(r + (agent_fitness / divisor) * (amount * cfg.deposit_weight), cfg.saturation);
}

void PheromoneField::evaporate(double dt) {
  std::lock_guard lock(mu_);
  for (auto& [id, m] : markets_) {
    for (std::size_t i = 0; i < kChannels; ++i) {
      double& r = m.channel(channel_at(i));
      // A volatility reading of 50 after dt 60 becomes 50 x exp(-0.3), about 37.
      r = std::exp(-configs_[i].evaporation_rate * dt) * r;
      if (r < kEvaporatedFloor) r = 0.0;
    }
  }
}

// Moves part of each source's readings to its direct neighbours, split by absolute weight. A
// bullish reading of 50 releases 10; weights 3 and -1 receive 7.5 and 2.5.
void PheromoneField::diffuse(const Neighbors& neighbors) {
  std::lock_guard lock(mu_);
  // Deltas are gathered first so every source is read at its value before
  // the call and all transfers land together.
  std::map<std::string, std::array<double, kChannels>> delta;
  for (const auto& [source, list] : neighbors) {
    auto it = markets_.find(source);
    if (it == markets_.end() || list.empty()) continue;
    double total = 0.0;
    for (const auto& nb : list) total += std::abs(nb.second);
    // All-zero weights would make the share below a division by zero.
    if (total < kTiny) continue;
    const MarketPheromones& src = it->second;
    bool any = false;
    std::array<bool, kChannels> flows{};
    std::array<double, kChannels> outflow{};
    for (std::size_t j = 0; j < kChannels; ++j) {
      const ChannelConfig& cfg = configs_[j];
      double reading = src.get_channel(channel_at(j));
      if (cfg.diffusion_radius <= 0 || reading < kTiny) continue;
      // The radius sets how much leaves, not how far: a tenth of the reading per unit, at most
      // half. Radius 3 releases 30 percent.
      outflow[j] = std::min(static_cast<double>(cfg.diffusion_radius) * 0.1, 0.5) * reading;
      flows[j] = any = true;
    }
    if (!any) continue;
    auto& d_src = delta.try_emplace(source).first->second;
    for (std::size_t j = 0; j < kChannels; ++j)
      if (flows[j]) d_src[j] -= outflow[j];
    for (const auto& [nb, weight] : list) {
      auto& d_nb = delta.try_emplace(nb).first->second;
      double share = std::abs(weight) / total;
      for (std::size_t j = 0; j < kChannels; ++j)
        if (flows[j]) d_nb[j] += share * outflow[j];
    }
  }
  for (const auto& [id, d] : delta) {
    // A neighbour the field has not seen before gets its entry here.
    MarketPheromones& m = entry(id);
    for (std::size_t i = 0; i < kChannels; ++i) {
      if (std::abs(d[i]) < kTiny) continue;  // a NaN delta is applied
      double& r = m.channel(channel_at(i));
      r = clamp_reading(r + d[i], configs_[i].saturation);
    }
  }
}

// Recomputes crowding from scratch. With a maximum of 4, three placements give 3/4 x 50 = 37.5,
// and four or more give 50.
void PheromoneField::update_crowding(const AgentMarkets& agent_markets, std::uint64_t max_per_market) {
  std::map<std::string, std::uint64_t> counts;
  for (const auto& [agent, list] : agent_markets)
    for (const auto& m : list) ++counts[m];
  const double sat = configs_[index_of(PheromoneChannel::Crowding)].saturation;
  const double cap = static_cast<double>(max_per_market == 0 ? 1 : max_per_market);
  std::lock_guard lock(mu_);
  // Markets that no agent lists any more must fall back to zero, so all are reset before the
  // counts are written.
  for (auto& [id, m] : markets_) m.crowding = 0.0;
  for (const auto& [id, count] : counts) entry(id).crowding = std::min(static_cast<double>(count) / cap * sat, sat);
}

void PheromoneField::tick(double dt, const Neighbors& neighbors, const AgentMarkets& agent_markets,
                          std::uint64_t max_per_market) {
  // Diffusion spreads readings that have already decayed. Crowding comes last and overwrites
  // whatever was deposited on that channel.
  evaporate(dt);
  diffuse(neighbors);
  update_crowding(agent_markets, max_per_market);
}

MarketPheromones PheromoneField::sense(const std::string& market_id) const {
  std::lock_guard lock(mu_);
  auto it = markets_.find(market_id);
  return it == markets_.end() ? MarketPheromones{} : it->second;
}

PheromoneField::Snapshot PheromoneField::snapshot() const {
  Snapshot out;
  std::lock_guard lock(mu_);
  for (const auto& [id, m] : markets_) {
    auto& inner = out[id];
    for (const auto& member : HiveEnumTraits<PheromoneChannel>::members)
      inner.emplace(std::string(member.text), m.get_channel(member.value));
  }
  return out;
}

void PheromoneField::clear() {
  std::lock_guard lock(mu_);
  markets_.clear();
}

// Averages over all known markets, including those whose reading is zero.
double PheromoneField::mean_reading(PheromoneChannel c) const {
  std::lock_guard lock(mu_);
  if (markets_.empty()) return 0.0;
  double sum = 0.0;
  for (const auto& [id, m] : markets_) sum += m.get_channel(c);
  return sum / static_cast<double>(markets_.size());
}

double PheromoneField::aggregate_opportunity() const { return mean_reading(PheromoneChannel::Opportunity); }
double PheromoneField::aggregate_toxicity() const { return mean_reading(PheromoneChannel::Toxicity); }

std::vector<std::string> PheromoneField::markets_above(PheromoneChannel c, double threshold) const {
  // The threshold is a fraction of the ceiling: 0.8 on crowding means strictly above 40.
  const double level = threshold * configs_[index_of(c)].saturation;
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [id, m] : markets_)
    if (m.get_channel(c) > level) out.push_back(id);
  return out;
}

std::vector<std::string> PheromoneField::crowded_markets(double threshold) const {
  return markets_above(PheromoneChannel::Crowding, threshold);
}

std::vector<std::string> PheromoneField::opportunity_markets(double threshold) const {
  return markets_above(PheromoneChannel::Opportunity, threshold);
}

}  // namespace zv::hive
