// Correlation graphs of named assets: minimum spanning trees (Kruskal on
// correlation distances), Louvain communities, breadth-first contagion, and
// a thresholded market graph with degree, betweenness and closeness.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zv {

using Matrix = std::vector<std::vector<double>>;

struct GraphEdge {
  std::string source;  // the lower-index node
  std::string target;
  double weight = 0.0;  // the pair's correlation
};

struct Community {
  std::uint64_t id = 0;
  std::vector<std::string> members;
  double modularity = 0.0;
};

struct GraphNode {
  std::string name;
  std::uint64_t degree = 0;
  double betweenness = 0.0;
  double closeness = 0.0;
};

struct MarketGraph {
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  std::vector<Community> communities;
  std::vector<GraphEdge> mst_edges;
  double density = 0.0;
};

// Validated input (every row at least names.size() long). Pairs whose
// correlation is NaN are left out, so the result can be a spanning forest.
// The passes call between_steps now and then (it may throw to abandon the
// call).
std::vector<GraphEdge> spanning_tree_edges(const Matrix& corr, const std::vector<std::string>& names,
                                           const std::function<void()>& between_steps = {});
std::vector<GraphEdge> minimum_spanning_tree(const Matrix& corr, const std::vector<std::string>& names,
                                             const std::function<void()>& between_steps = {});

std::vector<std::uint64_t> louvain_partition(const Matrix& a, const std::function<void()>& between_steps = {});
double community_modularity(const Matrix& a, const std::vector<std::uint64_t>& labels, std::uint64_t c,
                            const std::function<void()>& between_steps = {});
std::vector<Community> community_list(const Matrix& a, const std::vector<std::uint64_t>& labels,
                                      const std::vector<std::string>& names,
                                      const std::function<void()>& between_steps = {});
std::vector<Community> detect_communities(const Matrix& adj, const std::vector<std::string>& names,
                                          const std::function<void()>& between_steps = {});

std::vector<std::pair<std::string, double>> contagion_risk(const Matrix& adj, const std::vector<std::string>& names,
                                                           const std::string& shock_node, double decay);

std::pair<std::vector<double>, std::vector<double>> graph_centralities(
    const std::vector<std::vector<std::size_t>>& adjacency, const std::function<void()>& between_steps = {});
MarketGraph build_correlation_graph(const Matrix& corr, const std::vector<std::string>& names, double threshold,
                                    const std::function<void()>& between_steps = {});

// ["a", "b\"c"]: names in double quotes with backslash escapes.
std::string quoted_list(const std::vector<std::string>& names);

std::string repr(const GraphEdge& e);
std::string repr(const Community& c);
std::string repr(const GraphNode& n);
std::string repr(const MarketGraph& g);

}  // namespace zv
