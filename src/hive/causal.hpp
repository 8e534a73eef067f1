// Lead-follow structure between markets: rolling price and log-return
// buffers per market, and on request a directed graph whose edges pass a
// Granger F-test or a transfer-entropy test. Keeps the latest graph and the
// one before it for break detection.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hive/types.hpp"

namespace zv::hive {

struct CausalStatus {
  std::uint64_t markets_tracked = 0;
  std::uint64_t min_observations = 0;
  std::uint64_t max_observations = 0;
  bool has_graph = false;
  std::uint64_t edge_count = 0;
  bool has_prev_graph = false;
};

class CausalEngine {
 public:
  static constexpr std::size_t kMaxPrices = 500;
  static constexpr std::size_t kMaxReturns = 499;

  // Non-finite or non-positive prices are ignored.
  void update_price(const std::string& market_id, double price);
  // `markets` absent: every market with returns. Pairs are compared on their
  // newest common returns.
  CausalGraph build_causal_graph(const std::optional<std::vector<std::string>>& markets,
                                 double granger_pvalue_threshold, double te_threshold, std::uint64_t min_observations);
  bool detect_causal_break(double jaccard_threshold) const;
  std::vector<std::string> causal_parents(const std::string& market_id) const;
  std::map<std::string, std::vector<std::pair<std::string, double>>> information_flow_map() const;
  CausalStatus status() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<double>> price_buffers_;
  std::unordered_map<std::string, std::deque<double>> return_buffers_;
  std::optional<CausalGraph> current_graph_;
  std::optional<CausalGraph> previous_graph_;
};

}  // namespace zv::hive
