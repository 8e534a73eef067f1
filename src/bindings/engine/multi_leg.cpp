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
    b.readonly("market_id", &Leg::market_id);
    b.readonly("side", &Leg::side);
    b.readonly("size", &Leg::size);
    b.readonly("price", &Leg::price);
    b.readonly("exchange", &Leg::exchange);
    b.method("notional", "($self)", "", [](const Leg& l) { return l.notional(); });
    b.special("__repr__", [](const Leg& v) { return repr(v); });
  });
  r.add_class<LegResult>("LegResult", [](kit::ClassBuilder<LegResult>& b) {
    b.readonly("leg_index", &LegResult::leg_index);
    b.readonly("market_id", &LegResult::market_id);
    b.readonly("status", &LegResult::status);
    b.readonly("order_id", &LegResult::order_id);
    b.readonly("filled_size", &LegResult::filled_size);
    b.readonly("filled_price", &LegResult::filled_price);
    b.readonly("error", &LegResult::error);
    b.special("__repr__", [](const LegResult& v) { return repr(v); });
  });
  r.add_class<MultiLegResult>("MultiLegResult", [](kit::ClassBuilder<MultiLegResult>& b) {
    b.readonly("policy", &MultiLegResult::policy);
    b.readonly("legs", &MultiLegResult::legs);
    b.readonly("total_filled", &MultiLegResult::total_filled);
    b.readonly("total_legs", &MultiLegResult::total_legs);
    b.readonly("total_notional", &MultiLegResult::total_notional);
    b.readonly("success", &MultiLegResult::success);
    b.readonly("error", &MultiLegResult::error);
    b.method("fill_rate", "($self)", "", [](const MultiLegResult& m) { return m.fill_rate(); });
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
