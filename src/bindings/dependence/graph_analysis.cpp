// Correlation graphs: nodes, edges, communities and market graphs, with
// spanning trees, community detection and contagion.
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "quant/dependence/graph_analysis.hpp"

namespace zv::bind {

namespace {
// Graph building, spanning trees and community detection run without the
// interpreter lock on large graphs, and stop at Ctrl-C.
bool graph_work(const std::vector<std::string>& names) { return kit::long_work(names.size(), names.size(), 16); }
}  // namespace

// Registers the node, edge and community classes, then MarketGraph, which is built from them, then
// four functions. Three of these share graph_work as their estimate and run through kit::nogil,
// while contagion_risk runs directly.
void register_graph_analysis(kit::Registry& r) {
  r.add_class<GraphNode>("GraphNode", [](kit::ClassBuilder<GraphNode>& b) {
    b.readonly("name", &GraphNode::name, "Name of the asset/market.");
    b.readonly("degree", &GraphNode::degree, "Number of edges connected to this node.");
    b.readonly("betweenness", &GraphNode::betweenness,
               "Betweenness centrality (fraction of shortest paths through this node).");
    b.readonly("closeness", &GraphNode::closeness, "Closeness centrality (inverse mean distance to all other nodes).");
    // The lambda picks the repr overload by its argument type. The bare name of an overloaded
    // function could not be passed here, since the compiler would have no type to choose by.
    b.special("__repr__", [](const GraphNode& n) { return repr(n); });
  });
  r.add_class<GraphEdge>("GraphEdge", [](kit::ClassBuilder<GraphEdge>& b) {
    b.readonly("source", &GraphEdge::source, "Source node name.");
    b.readonly("target", &GraphEdge::target, "Target node name.");
    // The meaning depends on where the edge comes from, so a large weight can mean a close link
    // (correlation) or a remote one (distance). Check the source of the list before comparing
    // weights.
    b.readonly("weight", &GraphEdge::weight, "Edge weight (correlation or distance).");
    b.special("__repr__", [](const GraphEdge& e) { return repr(e); });
  });
  r.add_class<Community>("Community", [](kit::ClassBuilder<Community>& b) {
    b.readonly("id", &Community::id, "Community identifier.");
    b.readonly("members", &Community::members, "Names of assets in this community.");
    b.readonly("modularity", &Community::modularity, "Modularity contribution of this community.");
    b.special("__repr__", [](const Community& c) { return repr(c); });
  });
  // One build_correlation_graph call fills this whole object, so its nodes, edges, communities and
  // tree describe the same matrix and threshold.
  r.add_class<MarketGraph>("MarketGraph", [](kit::ClassBuilder<MarketGraph>& b) {
    b.readonly("nodes", &MarketGraph::nodes, "All nodes with centrality metrics.");
    b.readonly("edges", &MarketGraph::edges, "All edges above the correlation threshold.");
    b.readonly("communities", &MarketGraph::communities, "Detected communities.");
    // Kept apart from edges because the tree is not the thresholded edge list: it links nodes by
    // smallest distance.
    b.readonly("mst_edges", &MarketGraph::mst_edges, "Minimum spanning tree edges.");
    // For an undirected graph of N nodes the possible edges number N * (N - 1) / 2, so 4 nodes
    // with 3 edges have a density of 3 / 6 = 0.5.
    b.readonly("density", &MarketGraph::density, "Graph density (fraction of possible edges present).");
    b.special("__repr__", [](const MarketGraph& g) { return repr(g); });
  });
  // The threshold applies to the absolute correlation, so at 0.5 a pair at -0.8 gets an edge while
  // a pair at 0.3 does not.
  r.add_function("build_correlation_graph", "(corr_matrix, names, threshold)",
                 "Build a correlation graph from a correlation matrix.\n"
                 "\n"
                 "Edges represent correlations above the threshold. Computes degree,\n"
                 "betweenness, and closeness centrality, detects communities (Louvain),\n"
                 "and finds the minimum spanning tree.\n"
                 "\n"
                 "Parameters\n"
                 "----------\n"
                 "corr_matrix : list[list[float]]\n"
                 "    N x N correlation matrix (values in [-1, 1]).\n"
                 "names : list[str]\n"
                 "    Names for each of the N assets.\n"
                 "threshold : float\n"
                 "    Minimum absolute correlation for an edge (0 to 1).",
                 [](Matrix corr, std::vector<std::string> names, double threshold) {
                   // corr, names and threshold are captured by reference and belong to this
                   // wrapper, so they stay alive until the native call has returned. The estimate
                   // comes from the number of names, not from the matrix rows, so both should
                   // describe the same N assets.
                   return kit::nogil(
                       [&](const kit::Steps& s) { return build_correlation_graph(corr, names, threshold, s); },
                       graph_work(names));
                 });
  // The distance keeps the sign of the correlation: 1 maps to 0, 0 to about 1.414 and -1 to 2. A
  // pair at -0.8 is thus far apart here (about 1.897), although the threshold in
  // build_correlation_graph treats it as a strong link.
  r.add_function("minimum_spanning_tree", "(corr_matrix, names)",
                 "Compute minimum spanning tree from a correlation matrix using Kruskal's algorithm.\n"
                 "\n"
                 "Distance metric: d(i,j) = sqrt(2 * (1 - corr(i,j))).\n"
                 "Uses union-find for efficient cycle detection.\n"
                 "\n"
                 "Parameters\n"
                 "----------\n"
                 "corr_matrix : list[list[float]]\n"
                 "    N x N correlation matrix.\n"
                 "names : list[str]\n"
                 "    Names for each asset.\n"
                 "\n"
                 "Returns\n"
                 "-------\n"
                 "list[GraphEdge]\n"
                 "    The N - 1 edges of the tree, strongest links first.",
                 [](Matrix corr, std::vector<std::string> names) {
                   // This can be called without building a full MarketGraph and takes no
                   // threshold, so weak correlations can also supply tree edges.
                   return kit::nogil([&](const kit::Steps& s) { return minimum_spanning_tree(corr, names, s); },
                                     graph_work(names));
                 });
  // The matrix holds link weights, not correlations. Both kinds of input share the type Matrix, so
  // the compiler will not notice a correlation matrix passed here, where negative entries break
  // the stated input rule.
  r.add_function("detect_communities", "(adj_matrix, names)",
                 "Detect communities in an adjacency matrix using Louvain modularity optimization.\n"
                 "\n"
                 "Parameters\n"
                 "----------\n"
                 "adj_matrix : list[list[float]]\n"
                 "    N x N weighted adjacency matrix (non-negative weights).\n"
                 "names : list[str]\n"
                 "    Node names.\n"
                 "\n"
                 "Returns\n"
                 "-------\n"
                 "list[Community]",
                 [](Matrix adj, std::vector<std::string> names) {
                   // Uses the same estimate as the graph builder, so for equal N the two calls get
                   // the same answer from graph_work.
                   return kit::nogil([&](const kit::Steps& s) { return detect_communities(adj, names, s); },
                                     graph_work(names));
                 });
  r.add_function("contagion_risk", "(adj_matrix, names, shock_node, decay)",
                 "Simulate contagion/shock propagation through a network.\n"
                 "\n"
                 "At each step, the shock propagates to neighbors, multiplied by the\n"
                 "edge weight and the decay factor. Breadth-first waves model the contagion.\n"
                 "\n"
                 "Parameters\n"
                 "----------\n"
                 "adj_matrix : list[list[float]]\n"
                 "    N x N weighted adjacency matrix.\n"
                 "names : list[str]\n"
                 "    Node names.\n"
                 "shock_node : str\n"
                 "    Name of the node hit first.\n"
                 "decay : float\n"
                 "    Decay factor per hop (0 to 1). Lower = faster attenuation.\n"
                 "\n"
                 "Returns\n"
                 "-------\n"
                 "list[tuple[str, float]]\n"
                 "    (node_name, impact) sorted by impact descending.",
                 [](Matrix adj, std::vector<std::string> names, std::string shock_node, double decay) {
                   // Runs directly, with no Steps object handed over, so the interpreter lock
                   // stays held for the whole propagation. The start node is given by name, so it
                   // has to be spelled as in names. As an example of the decay, a shock of 1.0
                   // crossing an edge of weight 0.5 with decay 0.8 arrives as 0.4.
                   return contagion_risk(adj, names, shock_node, decay);
                 });
}

}  // namespace zv::bind
