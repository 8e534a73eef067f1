/*
 * Turns a stream of prices into log returns per market and tests ordered market pairs for a
 * lead-follow link. update_price fills the buffers, build_causal_graph runs the pair statistics
 * over copies of the returns and stores the result, and the query methods read the stored graph.
 * Two builds are needed before detect_causal_break can compare anything. One mutex covers buffers
 * and graphs, so price updates wait while a graph is being built.
 */
#include "hive/causal.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "hive/causal_stats.hpp"

namespace zv::hive {

void CausalEngine::update_price(const std::string& market_id, double price) {
  if (!std::isfinite(price) || !(price > 0.0)) return;
  std::lock_guard lock(mu_);
  auto pit = price_buffers_.find(market_id);
  if (pit != price_buffers_.end() && !pit->second.empty()) {
    // The return must be taken before the new price is appended below, while back() is still the
    // previous price. Going from 100 to 110 stores ln(1.1), about 0.0953. A market's first price
    // yields no return, so it enters return_buffers_ with its second.
    const double prev = pit->second.back();
    if (prev > 0.0) {
      const double r = std::log(price / prev);
      if (std::isfinite(r)) {
        auto& rets = return_buffers_[market_id];
        rets.push_back(r);
        // 500 prices have 499 steps between them, which is why the two limits differ by one.
        if (rets.size() > kMaxReturns) rets.pop_front();
      }
    }
  }
  auto& prices = price_buffers_[market_id];
  prices.push_back(price);
  if (prices.size() > kMaxPrices) prices.pop_front();
}

CausalGraph CausalEngine::build_causal_graph(const std::optional<std::vector<std::string>>& markets,
                                             double granger_pvalue_threshold, double te_threshold,
                                             std::uint64_t min_observations) {
  std::lock_guard lock(mu_);
  std::vector<std::string> list;
  if (markets) {
    list = *markets;
  } else {
    list.reserve(return_buffers_.size());
    for (const auto& [id, rets] : return_buffers_) list.push_back(id);
  }

  // Each listed market's returns, copied once; nullopt when it has none.
  std::vector<std::optional<std::vector<double>>> series(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto it = return_buffers_.find(list[i]);
    // Markets that are unknown or have too few returns stay nullopt and get no edges, yet they
    // remain in the graph's market list.
    if (it == return_buffers_.end() || it->second.size() < min_observations) continue;
    series[i].emplace(it->second.begin(), it->second.end());
  }

  std::vector<CausalEdge> edges;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!series[i]) continue;
    // Both directions of a pair are tested separately, so a graph can hold A to B, B to A, both or
    // neither.
    for (std::size_t j = 0; j < list.size(); ++j) {
      if (j == i || !series[j]) continue;
      const auto& src = *series[i];
      const auto& tgt = *series[j];
      // The statistics pair the newest n returns of each series.
      const std::size_t n = std::min(src.size(), tgt.size());
      const GrangerResult g = granger_f_test(src, tgt, n);
      const double te = binned_transfer_entropy(src, tgt, n);
      const std::int32_t lag = best_lead_lag(src, tgt, n);
      // The Granger result takes precedence and transfer entropy is consulted when it fails, as it
      // does for a NaN p-value. F = 25 gives weight 0.25, and F of 100 or more, infinity included,
      // gives 1.0. An entropy of 0.3 that passes its threshold gives 0.3.
      double weight = 0.0;
      if (granger_pvalue_threshold > g.p_value)
        weight = std::min(g.f_stat, 100.0) / 100.0;
      else if (te > te_threshold)
        weight = std::min(te, 1.0);
      else
        continue;
      edges.push_back(CausalEdge{list[i], list[j], g.p_value, te, lag, weight});
    }
  }

  CausalGraph graph;
  graph.edges = std::move(edges);
  graph.markets = std::move(list);
  graph.built_at = unix_now();
  // The old graph must move aside before the new one is stored, or both slots would describe the
  // same build. After the first build previous_graph_ is still empty.
  previous_graph_ = std::move(current_graph_);
  current_graph_ = graph;
  return graph;
}

// Compares edge sets by Jaccard similarity, ignoring weights. With 4 edges now, 5 before and 3
// shared, the union is 6 and the similarity 0.5, a break for a threshold of 0.6 but not for 0.5.
bool CausalEngine::detect_causal_break(double jaccard_threshold) const {
  std::lock_guard lock(mu_);
  if (!current_graph_ || !previous_graph_) return false;
  std::set<std::pair<std::string, std::string>> a, b;
  for (const auto& e : current_graph_->edges) a.emplace(e.source, e.target);
  for (const auto& e : previous_graph_->edges) b.emplace(e.source, e.target);
  std::size_t common = 0;
  for (const auto& p : a) common += b.count(p);
  const std::size_t uni = a.size() + b.size() - common;
  // Two graphs without edges count as unchanged; this also avoids dividing zero by zero.
  if (uni == 0) return false;
  const double j = static_cast<double>(common) / static_cast<double>(uni);
  return jaccard_threshold > j;
}

std::vector<std::string> CausalEngine::causal_parents(const std::string& market_id) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  if (!current_graph_) return out;
  for (const auto& e : current_graph_->edges)
    if (e.target == market_id) out.push_back(e.source);
  return out;
}

std::map<std::string, std::vector<std::pair<std::string, double>>> CausalEngine::information_flow_map() const {
  std::lock_guard lock(mu_);
  std::map<std::string, std::vector<std::pair<std::string, double>>> out;
  if (!current_graph_) return out;
  // A market with no outgoing edge gets no key in the map.
  for (const auto& e : current_graph_->edges) out[e.source].emplace_back(e.target, e.weight);
  return out;
}

CausalStatus CausalEngine::status() const {
  std::lock_guard lock(mu_);
  CausalStatus s;
  s.markets_tracked = return_buffers_.size();
  bool first = true;
  for (const auto& [id, rets] : return_buffers_) {
    const auto len = static_cast<std::uint64_t>(rets.size());
    // The first market seeds both figures; otherwise the minimum would stay at its initial 0.
    s.min_observations = first ? len : std::min(s.min_observations, len);
    s.max_observations = first ? len : std::max(s.max_observations, len);
    first = false;
  }
  s.has_graph = current_graph_.has_value();
  s.edge_count = current_graph_ ? current_graph_->edges.size() : 0;
  s.has_prev_graph = previous_graph_.has_value();
  return s;
}

}  // namespace zv::hive
