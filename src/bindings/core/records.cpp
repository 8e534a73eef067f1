// Trading records: risk configuration, order requests, orders, fills,
// positions, contingent orders, engine status and quotes. All read-only.
#include "core/records.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

namespace {
using kit::pb::object;

template <class T>
void add_repr(kit::ClassBuilder<T>& b) {
  b.special("__repr__", [](const T& v) { return repr(v); });
}
}  // namespace

void register_risk_config(kit::Registry& r) {
  r.add_class<RiskConfig>("RiskConfig", [](kit::ClassBuilder<RiskConfig>& b) {
    b.init(&RiskConfig::make);
    b.readonly("max_position_per_market", &RiskConfig::max_position_per_market);
    b.readonly("max_portfolio_notional", &RiskConfig::max_portfolio_notional);
    b.readonly("max_daily_drawdown_pct", &RiskConfig::max_daily_drawdown_pct);
    b.readonly("max_order_size", &RiskConfig::max_order_size);
    b.readonly("rate_limit_sustained", &RiskConfig::rate_limit_sustained);
    b.readonly("rate_limit_burst", &RiskConfig::rate_limit_burst);
    b.readonly("dedup_window_ms", &RiskConfig::dedup_window_ms);
    b.readonly("max_position_per_event", &RiskConfig::max_position_per_event,
               "Max total position across all outcome markets in an event. None = disabled.");
    b.readonly("price_min", &RiskConfig::price_min,
               "Minimum valid limit-order price (default 0.01 for prediction markets).");
    b.readonly("price_max", &RiskConfig::price_max,
               "Maximum valid limit-order price (default 0.99 for prediction markets).");
  });
}

void register_order_request(kit::Registry& r) {
  r.add_class<OrderRequest>("OrderRequest", [](kit::ClassBuilder<OrderRequest>& b) {
    b.init(&OrderRequest::make, {{"order_type", kit::to_py(OrderType::Limit)},
                                 {"time_in_force", kit::to_py(TimeInForce::GTC)}});
    b.readonly("market_id", &OrderRequest::market_id);
    b.readonly("side", &OrderRequest::side);
    b.readonly("order_side", &OrderRequest::order_side);
    b.readonly("size", &OrderRequest::size);
    b.readonly("price", &OrderRequest::price);
    b.readonly("order_type", &OrderRequest::order_type);
    b.readonly("time_in_force", &OrderRequest::time_in_force);
    b.readonly("post_only", &OrderRequest::post_only);
    b.readonly("token_id", &OrderRequest::token_id,
               "Token ID for on-chain exchanges (e.g., Polymarket token_id).\n"
               "If set, this is used as the tokenID in signed orders instead of market_id.");
    b.readonly("neg_risk", &OrderRequest::neg_risk,
               "Whether this market uses neg-risk (determines contract address for Polymarket).");
    add_repr(b);
  });
}

void register_order(kit::Registry& r) {
  r.add_class<Order>("Order", [](kit::ClassBuilder<Order>& b) {
    b.readonly("id", &Order::id);
    b.readonly("market_id", &Order::market_id);
    b.readonly("side", &Order::side);
    b.readonly("order_side", &Order::order_side);
    b.readonly("price", &Order::price);
    b.readonly("size", &Order::size);
    b.readonly("filled_size", &Order::filled_size);
    b.readonly("remaining_size", &Order::remaining_size);
    b.readonly("order_type", &Order::order_type);
    b.readonly("time_in_force", &Order::time_in_force);
    b.readonly("status", &Order::status);
    b.readonly("created_at", &Order::created_at);
    b.readonly("status_reason", &Order::status_reason);
    b.readonly("exchange", &Order::exchange,
               "Exchange this order was submitted to (e.g., \"polymarket\", \"kalshi\", \"paper\").");
    b.readonly("amendment_count", &Order::amendment_count, "Number of times this order has been amended.");
    b.readonly("token_id", &Order::token_id, "Token ID for on-chain exchanges (preserved for amendment).");
    b.readonly("neg_risk", &Order::neg_risk, "Whether this market uses neg-risk (preserved for amendment).");
    b.method("is_open", "($self)", "", [](const Order& o) { return o.is_open(); });
    add_repr(b);
  });
}

void register_position(kit::Registry& r) {
  r.add_class<Position>("Position", [](kit::ClassBuilder<Position>& b) {
    b.readonly("market_id", &Position::market_id);
    b.readonly("side", &Position::side);
    b.readonly("size", &Position::size);
    b.readonly("avg_entry_price", &Position::avg_entry_price);
    b.readonly("realized_pnl", &Position::realized_pnl);
    b.readonly("unrealized_pnl", &Position::unrealized_pnl);
    b.readonly("token_id", &Position::token_id);
    b.readonly("exchange", &Position::exchange,
               "Exchange this position is on (e.g., \"polymarket\", \"kalshi\", \"paper\").");
    b.readonly("multiplier", &Position::multiplier,
               "Contract multiplier (1.0 for stocks/prediction markets, 100.0 for equity options).");
    b.method("total_pnl", "($self)", "", [](const Position& p) { return p.total_pnl(); });
    b.method("notional", "($self)", "", [](const Position& p) { return p.notional(); });
    add_repr(b);
  });
}

void register_fill(kit::Registry& r) {
  r.add_class<Fill>("Fill", [](kit::ClassBuilder<Fill>& b) {
    b.init(&Fill::make);
    b.readonly("fill_id", &Fill::fill_id);
    b.readonly("order_id", &Fill::order_id);
    b.readonly("market_id", &Fill::market_id);
    b.readonly("side", &Fill::side);
    b.readonly("order_side", &Fill::order_side);
    b.readonly("price", &Fill::price);
    b.readonly("size", &Fill::size);
    b.readonly("fee", &Fill::fee);
    b.readonly("timestamp", &Fill::timestamp);
    b.readonly("token_id", &Fill::token_id);
    b.readonly("exchange", &Fill::exchange,
               "Exchange this fill came from (e.g., \"polymarket\", \"kalshi\", \"paper\").");
    b.readonly("is_maker", &Fill::is_maker,
               "Whether this fill was a maker (added liquidity) or taker (removed liquidity).");
    b.readonly("multiplier", &Fill::multiplier,
               "Contract multiplier (1.0 for stocks/prediction markets, 100.0 for equity options).");
    add_repr(b);
  });
}

void register_engine_status(kit::Registry& r) {
  r.add_class<EngineStatus>("EngineStatus", [](kit::ClassBuilder<EngineStatus>& b) {
    b.readonly("running", &EngineStatus::running);
    b.readonly("kill_switch_active", &EngineStatus::kill_switch_active);
    b.readonly("kill_switch_reason", &EngineStatus::kill_switch_reason);
    b.readonly("open_orders", &EngineStatus::open_orders);
    b.readonly("active_positions", &EngineStatus::active_positions);
    b.readonly("total_realized_pnl", &EngineStatus::total_realized_pnl);
    b.readonly("total_unrealized_pnl", &EngineStatus::total_unrealized_pnl);
    b.readonly("daily_pnl", &EngineStatus::daily_pnl);
    b.readonly("uptime_secs", &EngineStatus::uptime_secs);
    b.method("total_pnl", "($self)", "", [](const EngineStatus& s) { return s.total_pnl(); });
    add_repr(b);
  });
}

void register_contingent_order(kit::Registry& r) {
  r.add_class<ContingentOrder>("ContingentOrder", [](kit::ClassBuilder<ContingentOrder>& b) {
    b.readonly("id", &ContingentOrder::id);
    b.readonly("trigger_type", &ContingentOrder::trigger_type);
    b.readonly("market_id", &ContingentOrder::market_id);
    b.readonly("side", &ContingentOrder::side);
    b.readonly("order_side", &ContingentOrder::order_side);
    b.readonly("size", &ContingentOrder::size);
    b.readonly("trigger_price", &ContingentOrder::trigger_price);
    b.readonly("trigger_pnl", &ContingentOrder::trigger_pnl);
    b.readonly("linked_order_id", &ContingentOrder::linked_order_id);
    b.readonly("exchange", &ContingentOrder::exchange);
    b.readonly("triggered", &ContingentOrder::triggered);
    b.readonly("child_order_id", &ContingentOrder::child_order_id);
    b.readonly("token_id", &ContingentOrder::token_id);
    b.readonly("neg_risk", &ContingentOrder::neg_risk);
    add_repr(b);
  });
}

void register_quote(kit::Registry& r) {
  r.add_class<Quote>("Quote", [](kit::ClassBuilder<Quote>& b) {
    b.init(&Quote::make);
    b.readonly("bid", &Quote::bid);
    b.readonly("ask", &Quote::ask);
    b.readonly("size", &Quote::size);
    b.method("mid", "($self)", "", [](const Quote& q) { return q.mid(); });
    b.method("spread", "($self)", "", [](const Quote& q) { return q.spread(); });
    add_repr(b);
  });
}

}  // namespace zv::bind
