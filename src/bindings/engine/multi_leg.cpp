// Multi-leg toolkit: the fill-policy and leg-status enumerations, the leg and
// result records, and the three pure helpers.
#include "engine/multi_leg.hpp"
#include "bindings/kit.hpp"

namespace zv::kit {
ZV_KIT_ENUM(zv::FillPolicy)
ZV_KIT_ENUM(zv::LegStatus)
}  // namespace zv::kit

#include "bindings/registration.hpp"

namespace zv::bind {

void register_multi_leg(kit::Registry& r) {
  r.add_enum<FillPolicy>();
  r.add_enum<LegStatus>();
  r.add_class<Leg>("Leg", [](kit::ClassBuilder<Leg>& b) {
    b.init([](std::string market_id, std::string side, double size, double price, std::string exchange) {
      return Leg{std::move(market_id), std::move(side), size, price, std::move(exchange)};
    });
    b.readonly("market_id", &Leg::market_id, "Market of the leg.");
    b.readonly("side", &Leg::side, "Side of the leg, free text chosen by the caller (not the `Side` enumeration).");
    b.readonly("size", &Leg::size, "Quantity of the leg.");
    b.readonly("price", &Leg::price, "Limit price of the leg.");
    b.readonly("exchange", &Leg::exchange, "Venue name of the leg; \"paper\" by default.");
    b.method("notional", "($self)", "Size times price.", [](const Leg& l) { return l.notional(); });
    b.special("__repr__", [](const Leg& v) { return repr(v); });
  });
  r.add_class<LegResult>("LegResult", [](kit::ClassBuilder<LegResult>& b) {
    b.readonly("leg_index", &LegResult::leg_index, "0-based position of the leg in the order.");
    b.readonly("market_id", &LegResult::market_id, "Market of the leg.");
    b.readonly("status", &LegResult::status, "Final `LegStatus` of the leg.");
    b.readonly("order_id", &LegResult::order_id, "Order id of the leg (\"mock_<index>\" in a mock result).");
    b.readonly("filled_size", &LegResult::filled_size, "Quantity of the leg that was filled.");
    b.readonly("filled_price", &LegResult::filled_price, "Price of the fill.");
    b.readonly("error", &LegResult::error, "Error text; empty when there is none.");
    b.special("__repr__", [](const LegResult& v) { return repr(v); });
  });
  r.add_class<MultiLegResult>("MultiLegResult", [](kit::ClassBuilder<MultiLegResult>& b) {
    b.readonly("policy", &MultiLegResult::policy, "The `FillPolicy` the order ran under.");
    b.readonly("legs", &MultiLegResult::legs, "One `LegResult` per leg, in leg order (a new list of copies on every read).");
    b.readonly("total_filled", &MultiLegResult::total_filled, "Number of legs filled.");
    b.readonly("total_legs", &MultiLegResult::total_legs, "Number of legs.");
    b.readonly("total_notional", &MultiLegResult::total_notional, "Sum of size × price over the legs.");
    b.readonly("success", &MultiLegResult::success, "Whether the order as a whole succeeded.");
    b.readonly("error", &MultiLegResult::error, "Error text; empty when there is none.");
    b.method("fill_rate", "($self)", "Filled legs as a fraction of all legs.", [](const MultiLegResult& m) { return m.fill_rate(); });
    b.special("__repr__", [](const MultiLegResult& v) { return repr(v); });
  });
  r.add_function("validate_legs", "(legs)", "Validate legs before execution. Returns error message or empty string.",
                 [](std::vector<Leg> legs) { return validate_legs(legs); });
  r.add_function("aggregate_leg_risk", "(legs)",
                 "Compute aggregate risk metrics for a set of legs.\n"
                 "\n"
                 "Returns (total_notional, max_single_leg, num_exchanges).",
                 [](std::vector<Leg> legs) {
                   LegRisk k = aggregate_leg_risk(legs);
                   return std::make_tuple(k.total_notional, k.max_single_leg, k.num_exchanges);
                 });
  r.add_function("build_mock_result", "(legs, policy, success)",
                 "Build a mock MultiLegResult (for testing / paper execution).",
                 [](std::vector<Leg> legs, FillPolicy policy, bool success) {
                   return build_mock_result(legs, policy, success);
                 });
}

}  // namespace zv::bind
