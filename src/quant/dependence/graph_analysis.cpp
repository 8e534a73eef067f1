/*
 * Turns a square matrix of correlations or weights into trees, communities, shock impacts and node
 * centralities. The entry points that accept outside matrices check shape first, then hand over to
 * routines that index without checks. build_correlation_graph ties the parts together: it
 * thresholds the matrix into adjacency lists and absolute weights, runs centralities on the former
 * and communities on the latter, and takes the tree from the full matrix. Long loops report
 * through an optional callback, and the working arrays are local to each call.
 */
#include "quant/dependence/graph_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <numeric>

#include "core/errors.hpp"
#include "core/numfmt.hpp"
#include "quant/common/numeric.hpp"

namespace zv {

using quant::finite_or_zero;

namespace {

// Throws on the first mismatch. It must run before the routines that index m[i][j] for all i and j
// below n, as they do no bounds checks.
void check_shape(const Matrix& m, std::size_t n, const char* rows_msg, const char* row_prefix) {
  if (m.size() != n) throw ArgError::value(rows_msg);
  for (std::size_t r = 0; r < n; ++r)
    if (m[r].size() != n)
      throw ArgError::value(std::string(row_prefix) + std::to_string(r) + " has incorrect length");
}

// A possible tree edge with i < j, kept as indices so that sorting moves no strings.
struct Candidate {
  double dist;
  std::size_t i, j;
};

// Finds the root, then walks the path again and points each node on it straight at that root. With
// the chain 3 -> 2 -> 1 -> 0, a lookup of 3 leaves 3, 2 and 1 all pointing at 0, which keeps later
// lookups short.
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t x) {
  std::size_t root = x;
  while (parent[root] != root) root = parent[root];
  while (parent[x] != root) {
    // The old parent must be saved before it is overwritten, or the rest of the path would be
    // lost.
    const std::size_t next = parent[x];
    parent[x] = root;
    x = next;
  }
  return root;
}

// Decodes one UTF-8 code point starting at s[i]; advances i.
std::uint32_t next_code_point(const std::string& s, std::size_t& i) {
  // i must be inside the string on entry.
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Bytes past the end count as zero bits, so a truncated sequence reads nothing out of range. The
  // index can still advance beyond the end, which the caller has to correct.
  auto cont = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) & 0x3Fu : 0u; };
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  if ((b0 >> 5) == 0x6) {
    // For the bytes C3 A9 this is (0x03 << 6) | 0x29 = 0xE9.
    const std::uint32_t cp = ((b0 & 0x1Fu) << 6) | cont(i + 1);
    i += 2;
    return cp;
  }
  if ((b0 >> 4) == 0xE) {
    const std::uint32_t cp = ((b0 & 0x0Fu) << 12) | (cont(i + 1) << 6) | cont(i + 2);
    i += 3;
    return cp;
  }
  // Whatever is left takes the four-byte form. Continuation bytes are not verified, so the text is
  // expected to be valid UTF-8.
  const std::uint32_t cp = ((b0 & 0x07u) << 18) | (cont(i + 1) << 12) | (cont(i + 2) << 6) | cont(i + 3);
  i += 4;
  return cp;
}

// Calling an empty std::function would throw, so a missing callback is skipped here.
void step(const std::function<void()>& between_steps) {
  if (between_steps) between_steps();
}

}  // namespace

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t n = 0; n < names.size(); ++n) {
    if (n) out += ", ";
    out += '"';
    const std::string& s = names[n];
    std::size_t i = 0;
    while (i < s.size()) {
      const std::size_t start = i;
      const std::uint32_t cp = next_code_point(s, i);
      // Pulls the index back after a truncated last character, so that i - start covers just the
      // bytes that exist.
      if (i > s.size()) i = s.size();
      switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default:
          // Control characters (C0, DEL, C1) print as their code point.
          if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out += buf;
          } else {
            out.append(s, start, i - start);
          }
      }
    }
    out += '"';
  }
  out += "]";
  return out;
}

std::vector<GraphEdge> spanning_tree_edges(const Matrix& corr, const std::vector<std::string>& names,
                                           const std::function<void()>& between_steps) {
  const std::size_t n = names.size();
  std::vector<GraphEdge> out;
  if (n <= 1) return out;
  std::vector<Candidate> cand;
  // Upper bound on the pairs: 4 names give 4 * 3 / 2 = 6.
  cand.reserve(n * (n - 1) / 2);
  for (std::size_t i = 0; i < n; ++i) {
    step(between_steps);
    for (std::size_t j = i + 1; j < n; ++j) {
      // Just the upper triangle is read, so the lower one has no influence on the tree.
      const double c = corr[i][j];
      // A NaN correlation says nothing about the pair: it is no candidate
      // (taken as distance 0 it would be linked first, like a perfect one).
      if (c != c) continue;
      // The distance is sqrt(2 * (1 - c)): 0 for c = 1, about 1.414 for c = 0 and 2 for c = -1.
      // Clamping first keeps a correlation a hair above 1 from producing the root of a negative
      // number.
      const double cc = std::clamp(c, -1.0, 1.0);
      cand.push_back({std::sqrt(std::max(2.0 * (1.0 - cc), 0.0)), i, j});
    }
  }
  step(between_steps);
  // Equal distances stay in (i, j) order, which makes the chosen tree reproducible. The comparison
  // needs NaN-free distances, and the skip above guarantees them.
  std::stable_sort(cand.begin(), cand.end(), [](const Candidate& a, const Candidate& b) { return a.dist < b.dist; });
  step(between_steps);
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  std::vector<unsigned> rank(n, 0);
  for (const Candidate& c : cand) {
    std::size_t ri = find_root(parent, c.i);
    std::size_t rj = find_root(parent, c.j);
    // Both ends are already connected, so this edge would close a cycle.
    if (ri == rj) continue;
    // The shallower tree goes under the deeper one. Rank grows only when two equal ranks merge,
    // which bounds the depth of the lookups.
    if (rank[ri] < rank[rj]) {
      parent[ri] = rj;
    } else {
      parent[rj] = ri;
      if (rank[ri] == rank[rj]) ++rank[ri];
    }
    // The edge carries the correlation as given, not the clamped value or the distance.
    out.push_back({names[c.i], names[c.j], finite_or_zero(corr[c.i][c.j])});
    // n - 1 edges connect every node, so the remaining candidates could only form cycles.
    if (out.size() == n - 1) break;
  }
  return out;
}

// Adds the shape check that spanning_tree_edges relies on its caller for.
std::vector<GraphEdge> minimum_spanning_tree(const Matrix& corr, const std::vector<std::string>& names,
                                             const std::function<void()>& between_steps) {
  const std::size_t n = names.size();
  if (n == 0) return {};
  check_shape(corr, n, "correlation matrix rows must match names length", "correlation matrix row ");
  return spanning_tree_edges(corr, names, between_steps);
}

// Each node starts as its own community and moves, one node at a time, to the neighbouring
// community with the largest modularity gain until a pass changes nothing. Communities are not
// merged into a smaller graph for further rounds. The matrix must be square.
std::vector<std::uint64_t> louvain_partition(const Matrix& a, const std::function<void()>& between_steps) {
  const std::size_t n = a.size();
  std::vector<std::uint64_t> label(n);
  std::iota(label.begin(), label.end(), std::uint64_t{0});
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) s += a[i][j];
  // The negated test also catches a NaN total. A graph without weight keeps one community per
  // node.
  if (!(s >= 1e-15)) return label;
  std::vector<double> k(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) k[i] += a[i][j];
  // tot[c] holds the summed row weights of label c's members. Each move has to update it, because
  // the gain formula reads it for both communities.
  std::vector<double> tot = k;
  // Per node, one pass over its row sums the weights into every label at
  // once, in the same column order as summing label by label.
  std::vector<double> acc(n, 0.0);
  std::vector<std::uint64_t> cands;
  std::vector<char> seen(n, 0);
  for (int pass = 0; pass < 100; ++pass) {
    bool moved = false;
    for (std::size_t i = 0; i < n; ++i) {
      step(between_steps);
      const std::uint64_t own = label[i];
      cands.clear();
      for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t lj = label[j];
        // A node's own diagonal weight is left out, since it moves along with the node.
        if (j != i) acc[lj] += a[i][j];
        // Only labels reached through a positive weight become candidates, each listed once in
        // column order.
        if (a[i][j] > 0.0 && lj != own && !seen[lj]) {
          seen[lj] = 1;
          cands.push_back(lj);
        }
      }
      const double kin_own = acc[own];
      std::uint64_t best = own;
      double best_gain = 0.0;
      for (std::uint64_t c : cands) {
        // Gain of joining c relative to staying, with node i taken out of its own total. For two
        // nodes joined by weight 1, s = 2 and k = 1, so node 0 gets 1/2 - 1/4 = 0.25 and moves.
        const double gain = (acc[c] - kin_own) / s - ((tot[c] - (tot[own] - k[i])) * k[i]) / (s * s);
        // Strictly greater: a move without gain is refused, and the first candidate wins a tie.
        if (gain > best_gain) {
          best_gain = gain;
          best = c;
        }
      }
      // Resets the entries this node wrote through the same labels, so acc and seen start at zero
      // for the next one.
      for (std::size_t j = 0; j < n; ++j) {
        acc[label[j]] = 0.0;
        seen[label[j]] = 0;
      }
      if (best != own) {
        tot[own] -= k[i];
        tot[best] += k[i];
        label[i] = best;
        moved = true;
      }
    }
    if (!moved) break;
  }
  // Renumbers labels from 0 without gaps, in order of first appearance: {4, 4, 2} becomes {0, 0,
  // 1}. community_list loops up to the highest label and would otherwise return empty communities.
  std::vector<std::int64_t> remap(n, -1);
  std::uint64_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto& r = remap[label[i]];
    if (r < 0) r = static_cast<std::int64_t>(next++);
    label[i] = static_cast<std::uint64_t>(r);
  }
  return label;
}

// Adds actual minus expected weight over the ordered pairs inside c, then divides by the total.
// With two separate pairs of weight 1, s = 4, and one pair gives (2 - 4 * 1/4) / 4 = 0.25. labels
// needs one entry per matrix row.
double community_modularity(const Matrix& a, const std::vector<std::uint64_t>& labels, std::uint64_t c,
                            const std::function<void()>& between_steps) {
  const std::size_t n = a.size();
  if (n == 0) return 0.0;
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) s += a[i][j];
  if (!(s >= 1e-15)) return 0.0;
  std::vector<double> k(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) k[i] += a[i][j];
  double q = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    step(between_steps);
    if (labels[i] != c) continue;
    for (std::size_t j = 0; j < n; ++j)
      if (labels[j] == c) q += a[i][j] - (k[i] * k[j]) / s;
  }
  return finite_or_zero(q / s);
}

// Labels and names are matched by index. Each community repeats the full matrix sums inside
// community_modularity, so the cost grows with the number of communities times n squared.
std::vector<Community> community_list(const Matrix& a, const std::vector<std::uint64_t>& labels,
                                      const std::vector<std::string>& names, const std::function<void()>& between_steps) {
  std::uint64_t kcount = 0;
  for (std::uint64_t l : labels) kcount = std::max(kcount, l + 1);
  std::vector<Community> out;
  for (std::uint64_t c = 0; c < kcount; ++c) {
    Community com;
    com.id = c;
    for (std::size_t i = 0; i < labels.size(); ++i)
      if (labels[i] == c) com.members.push_back(names[i]);
    com.modularity = community_modularity(a, labels, c, between_steps);
    out.push_back(std::move(com));
  }
  return out;
}

std::vector<Community> detect_communities(const Matrix& adj, const std::vector<std::string>& names,
                                          const std::function<void()>& between_steps) {
  const std::size_t n = names.size();
  if (n == 0) return {};
  check_shape(adj, n, "adjacency matrix rows must match names length", "adjacency matrix row ");
  // A single NaN would make the total NaN, and louvain_partition would then quietly return every
  // node on its own. Throwing names the offending cell instead.
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c)
      if (!std::isfinite(adj[r][c]))
        throw ArgError::value("adj_matrix[" + std::to_string(r) + "][" + std::to_string(c) + "] is not finite");
  return community_list(adj, louvain_partition(adj, between_steps), names, between_steps);
}

std::vector<std::pair<std::string, double>> contagion_risk(const Matrix& adj, const std::vector<std::string>& names,
                                                           const std::string& shock_node, double decay) {
  const std::size_t n = names.size();
  if (n == 0) return {};
  check_shape(adj, n, "adjacency matrix rows must match names length", "adjacency matrix row ");
  const auto it = std::find(names.begin(), names.end(), shock_node);
  if (it == names.end()) throw ArgError::value("shock_node '" + shock_node + "' not found in names");
  // If a name occurs twice, the first one is the source.
  const std::size_t k = static_cast<std::size_t>(it - names.begin());
  double d = decay;
  if (d < 0.0) d = 0.0;
  if (d > 1.0) d = 1.0;
  std::vector<double> impact(n, 0.0);
  std::vector<char> visited(n, 0);
  // The source starts at 1 and can still gain from its neighbours. Two nodes linked both ways by
  // weight 1 with decay 0.5 end at 1 + 0.25 and 0.5.
  impact[k] = 1.0;
  visited[k] = 1;
  std::deque<std::pair<std::size_t, double>> queue{{k, 1.0}};
  while (!queue.empty()) {
    const auto [v, s] = queue.front();
    queue.pop_front();
    for (std::size_t j = 0; j < n; ++j) {
      if (j == v) continue;
      const double a = adj[v][j];
      if (!std::isfinite(a) || !(a > 0.0)) continue;
      const double p = (a * s) * d;
      // Drops impulses too faint to matter, which ends the spread along long chains.
      if (p < 1e-10) continue;
      impact[j] = finite_or_zero(impact[j] + p);
      // A node passes on only the strength of the impulse that first reached it. Later arrivals
      // add to its impact but are not forwarded, so cycles cannot keep the queue alive.
      if (!visited[j]) {
        visited[j] = 1;
        queue.emplace_back(j, p);
      }
    }
  }
  std::vector<std::pair<std::string, double>> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(names[i], finite_or_zero(impact[i]));
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return out;
}

// Runs one breadth-first search per source, then accumulates path shares backwards, which gives
// betweenness without listing the paths. Edges count as length 1, neighbour indices must be below
// n, and the lists are expected to hold both directions of an edge.
std::pair<std::vector<double>, std::vector<double>> graph_centralities(
    const std::vector<std::vector<std::size_t>>& adjacency, const std::function<void()>& between_steps) {
  const std::size_t n = adjacency.size();
  std::vector<double> bc(n, 0.0), cc(n, 0.0);
  std::vector<std::int32_t> dist(n);
  std::vector<double> sigma(n), delta(n);
  std::vector<std::vector<std::size_t>> pred(n);
  std::vector<std::size_t> stack;
  std::deque<std::size_t> queue;
  for (std::size_t s = 0; s < n; ++s) {
    step(between_steps);
    std::fill(dist.begin(), dist.end(), -1);
    std::fill(sigma.begin(), sigma.end(), 0.0);
    for (auto& p : pred) p.clear();
    stack.clear();
    queue.clear();
    dist[s] = 0;
    sigma[s] = 1.0;
    queue.push_back(s);
    while (!queue.empty()) {
      // One step per node reached: a source's search costs up to every edge.
      step(between_steps);
      const std::size_t v = queue.front();
      queue.pop_front();
      // The stack records nodes by rising distance, so popping it later visits the farthest first.
      stack.push_back(v);
      for (std::size_t w : adjacency[v]) {
        if (dist[w] < 0) {
          dist[w] = dist[v] + 1;
          queue.push_back(w);
        }
        // Also true for a node found earlier at the same depth, so sigma counts all shortest paths
        // and pred keeps every predecessor on one.
        if (dist[w] == dist[v] + 1) {
          sigma[w] += sigma[v];
          pred[w].push_back(v);
        }
      }
    }
    std::size_t reached = 0;
    double total = 0.0;
    for (std::size_t v = 0; v < n; ++v)
      if (dist[v] > 0) {
        ++reached;
        total += dist[v];
      }
    // Closeness covers only the nodes reached. On the path 0-1-2 the middle node gets 2/2 = 1 and
    // an end node 2/3; an isolated node keeps 0.
    if (total > 0.0 && reached > 0) cc[s] = finite_or_zero(static_cast<double>(reached) / total);
    std::fill(delta.begin(), delta.end(), 0.0);
    while (!stack.empty()) {
      const std::size_t w = stack.back();
      stack.pop_back();
      // The source is an endpoint of its paths, not between others, so its own share is not
      // counted.
      if (w == s) continue;
      // All nodes farther out were popped before w, so delta[w] is final when it is split among
      // the predecessors by their path counts.
      for (std::size_t v : pred[w])
        if (sigma[w] > 0.0) delta[v] = (delta[w] + 1.0) * (sigma[v] / sigma[w]) + delta[v];
      bc[w] += delta[w];
    }
  }
  // Every unordered pair is seen from both ends, so the divisor is (n-1)(n-2) and not half of it.
  // On the path 0-1-2 the middle node collects 2 and ends at 2/2 = 1.
  const double norm = n >= 3 ? static_cast<double>((n - 1) * (n - 2)) : 1.0;
  for (std::size_t v = 0; v < n; ++v) {
    bc[v] = finite_or_zero(bc[v] / norm);
    cc[v] = finite_or_zero(cc[v]);
  }
  return {std::move(bc), std::move(cc)};
}

MarketGraph build_correlation_graph(const Matrix& corr, const std::vector<std::string>& names, double threshold,
                                    const std::function<void()>& between_steps) {
  MarketGraph g;
  const std::size_t n = names.size();
  if (n == 0) return g;
  if (corr.size() != n)
    throw ArgError::value("correlation matrix has " + std::to_string(corr.size()) + " rows, expected " +
                          std::to_string(n));
  for (std::size_t r = 0; r < n; ++r)
    if (corr[r].size() != n)
      throw ArgError::value("correlation matrix row " + std::to_string(r) + " has " + std::to_string(corr[r].size()) +
                            " columns, expected " + std::to_string(n));
  for (std::size_t r = 0; r < n; ++r)
    for (std::size_t c = 0; c < n; ++c)
      if (!std::isfinite(corr[r][c]))
        throw ArgError::value("corr_matrix[" + std::to_string(r) + "][" + std::to_string(c) + "] is not finite");
  // The sign of the threshold is ignored, and the cap at 1 still lets perfectly correlated pairs
  // link.
  double t = std::fabs(threshold);
  if (t > 1.0) t = 1.0;
  std::vector<std::vector<std::size_t>> adj(n);
  Matrix w(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    step(between_steps);
    for (std::size_t j = i + 1; j < n; ++j) {
      const double c = corr[i][j];
      // Strong negative correlations link too. The edge keeps its sign, while w stores the
      // magnitude because the community search follows positive weights only.
      if (std::fabs(c) >= t) {
        adj[i].push_back(j);
        adj[j].push_back(i);
        g.edges.push_back({names[i], names[j], c});
        w[i][j] = w[j][i] = std::fabs(c);
      }
    }
  }
  auto [bc, cc] = graph_centralities(adj, between_steps);
  for (std::size_t i = 0; i < n; ++i) g.nodes.push_back({names[i], adj[i].size(), bc[i], cc[i]});
  // Number of possible edges: 3 edges among 4 nodes give 3/6 = 0.5.
  const double pairs = n >= 2 ? static_cast<double>(n * (n - 1) / 2) : 1.0;
  g.density = finite_or_zero(static_cast<double>(g.edges.size()) / pairs);
  g.communities = community_list(w, louvain_partition(w, between_steps), names, between_steps);
  // Uses the signed, unthresholded matrix, so the tree can hold pairs missing from g.edges and
  // treats a correlation of -0.9 as far apart.
  g.mst_edges = spanning_tree_edges(corr, names, between_steps);
  return g;
}

// Names are printed as they are; only member lists go through the escaping in quoted_list.
std::string repr(const GraphEdge& e) {
  return "GraphEdge('" + e.source + "' -> '" + e.target + "', weight=" + fmt_fixed(e.weight, 4) + ")";
}

std::string repr(const Community& c) {
  return "Community(id=" + std::to_string(c.id) + ", members=" + quoted_list(c.members) +
         ", modularity=" + fmt_fixed(c.modularity, 4) + ")";
}

std::string repr(const GraphNode& n) {
  return "GraphNode('" + n.name + "', degree=" + std::to_string(n.degree) +
         ", betweenness=" + fmt_fixed(n.betweenness, 4) + ", closeness=" + fmt_fixed(n.closeness, 4) + ")";
}

std::string repr(const MarketGraph& g) {
  return "MarketGraph(nodes=" + std::to_string(g.nodes.size()) + ", edges=" + std::to_string(g.edges.size()) +
         ", communities=" + std::to_string(g.communities.size()) + ", density=" + fmt_fixed(g.density, 4) + ")";
}

}  // namespace zv
