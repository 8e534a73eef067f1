// CausalEngine: rolling return buffers and causal graphs between markets.
#include "hive/causal.hpp"
#include "bindings/hive/bind.hpp"
#include "bindings/hive/records.hpp"

namespace zv::bind::hive {

void bind_CausalEngine(kit::Registry& reg) {
  using E = zv::hive::CausalEngine;
  reg.add_class<E>("CausalEngine", [](kit::ClassBuilder<E>& b) {
    const kit::Opts shared{kit::Borrow::Shared, false};
    b.init([]() { return std::make_unique<E>(); });
    b.method("update_price", "($self, market_id, price)",
             "Record a market's price; its log return joins the rolling buffer.",
             [](E& e, std::string market_id, double price) { e.update_price(market_id, price); }, shared);
    b.method("build_causal_graph",
             "($self, markets=None, granger_pvalue_threshold=0.05, te_threshold=0.01, min_observations=30)",
             "Build a directed causal graph over the markets' return series.",
             [](E& e, std::optional<std::vector<std::string>> markets, double granger_pvalue_threshold,
                double te_threshold, std::uint64_t min_observations) {
               return e.build_causal_graph(markets, granger_pvalue_threshold, te_threshold, min_observations);
             },
             shared);
    b.method("detect_causal_break", "($self, jaccard_threshold=0.5)",
             "True when the edge sets of the last two graphs overlap less than the threshold (Jaccard).",
             [](E& e, double jaccard_threshold) { return e.detect_causal_break(jaccard_threshold); }, shared);
    b.method("causal_parents", "($self, market_id)", "Sources of the latest graph's edges into a market.",
             [](E& e, std::string market_id) { return e.causal_parents(market_id); }, shared);
    b.method("information_flow_map", "($self)", "Latest graph's edges by source: source -> [(target, weight)].",
             [](E& e) { return e.information_flow_map(); }, shared);
    b.method("status", "($self)", "Buffer and graph counts.",
             [](E& e) -> kit::Typed<"dict[str, Any]"> {
               const zv::hive::CausalStatus s = e.status();
               kit::pb::dict d;
               d["markets_tracked"] = kit::pb::int_(s.markets_tracked);
               d["min_observations"] = kit::pb::int_(s.min_observations);
               d["max_observations"] = kit::pb::int_(s.max_observations);
               d["has_graph"] = kit::pb::bool_(s.has_graph);
               d["edge_count"] = kit::pb::int_(s.edge_count);
               d["has_prev_graph"] = kit::pb::bool_(s.has_prev_graph);
               return kit::pb::object(std::move(d));
             },
             shared);
  });
}

}  // namespace zv::bind::hive
