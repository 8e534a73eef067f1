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
    b.readonly("max_position_per_market", &RiskConfig::max_position_per_market, "Largest projected position in one market, summed over its sides.");
    b.readonly("max_portfolio_notional", &RiskConfig::max_portfolio_notional, "Largest projected portfolio notional.");
    b.readonly("max_daily_drawdown_pct", &RiskConfig::max_daily_drawdown_pct, "Largest daily drawdown, in percent of the baseline.");
    b.readonly("max_order_size", &RiskConfig::max_order_size, "Largest size of one order.");
    b.readonly("rate_limit_sustained", &RiskConfig::rate_limit_sustained, "Refill rate of the order-rate token bucket, in orders per minute.");
    b.readonly("rate_limit_burst", &RiskConfig::rate_limit_burst, "Capacity of the token bucket.");
    b.readonly("dedup_window_ms", &RiskConfig::dedup_window_ms, "Window of the duplicate-order test, in milliseconds.");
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
    b.readonly("market_id", &OrderRequest::market_id, "The venue's market identifier; never empty.");
    b.readonly("side", &OrderRequest::side, "The outcome or direction traded (`Side`).");
    b.readonly("order_side", &OrderRequest::order_side, "Buy or sell (`OrderSide`).");
    b.readonly("size", &OrderRequest::size, "Quantity; finite and greater than 0.");
    b.readonly("price", &OrderRequest::price, "Limit price; finite and not negative (market orders that the engine builds carry 0.0).");
    b.readonly("order_type", &OrderRequest::order_type, "The `OrderType`; `OrderType.Limit` by default.");
    b.readonly("time_in_force", &OrderRequest::time_in_force, "The `TimeInForce`; `TimeInForce.GTC` by default.");
    b.readonly("post_only", &OrderRequest::post_only, "Whether the order may only rest on the book (never take); True by default.");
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
    b.readonly("id", &Order::id, "The engine's client order id until the venue accepts the order, the venue's order id from then on.");
    b.readonly("market_id", &Order::market_id, "The market's identifier.");
    b.readonly("side", &Order::side, "The outcome or direction traded (`Side`), from the request.");
    b.readonly("order_side", &Order::order_side, "Buy or Sell.");
    b.readonly("price", &Order::price, "The request's price; an amendment may change it.");
    b.readonly("size", &Order::size, "Ordered size; an amendment may change it.");
    b.readonly("filled_size", &Order::filled_size, "Total size filled so far.");
    b.readonly("remaining_size", &Order::remaining_size, "Size not yet filled.");
    b.readonly("order_type", &Order::order_type, "The `OrderType`, from the request.");
    b.readonly("time_in_force", &Order::time_in_force, "The `TimeInForce`, from the request.");
    b.readonly("status", &Order::status, "The order's current status.");
    b.readonly("created_at", &Order::created_at, "Unix seconds at which the engine made the order.");
    b.readonly("status_reason", &Order::status_reason, "Why the order was rejected or cancelled.");
    b.readonly("exchange", &Order::exchange,
               "Exchange this order was submitted to (e.g., \"polymarket\", \"kalshi\", \"paper\").");
    b.readonly("amendment_count", &Order::amendment_count, "Number of times this order has been amended.");
    b.readonly("token_id", &Order::token_id, "Token ID for on-chain exchanges (preserved for amendment).");
    b.readonly("neg_risk", &Order::neg_risk, "Whether this market uses neg-risk (preserved for amendment).");
    b.method("is_open", "($self)", "True while the order can still fill: New, Submitted, Accepted or PartiallyFilled.", [](const Order& o) { return o.is_open(); });
    add_repr(b);
  });
}

void register_position(kit::Registry& r) {
  r.add_class<Position>("Position", [](kit::ClassBuilder<Position>& b) {
    b.readonly("market_id", &Position::market_id, "The market's identifier.");
    b.readonly("side", &Position::side, "The outcome or direction held (`Side`).");
    b.readonly("size", &Position::size, "Quantity held; 0.0 once the position is closed.");
    b.readonly("avg_entry_price", &Position::avg_entry_price, "Average entry price of the size held.");
    b.readonly("realized_pnl", &Position::realized_pnl, "P&L realized by closing fills, net of fees.");
    b.readonly("unrealized_pnl", &Position::unrealized_pnl, "Unrealized P&L at the last mark.");
    b.readonly("token_id", &Position::token_id, "Token id of the outcome held (Polymarket), or None.");
    b.readonly("exchange", &Position::exchange,
               "Exchange this position is on (e.g., \"polymarket\", \"kalshi\", \"paper\").");
    b.readonly("multiplier", &Position::multiplier,
               "Contract multiplier (1.0 for stocks/prediction markets, 100.0 for equity options).");
    b.method("total_pnl", "($self)", "Realized plus unrealized P&L.", [](const Position& p) { return p.total_pnl(); });
    b.method("notional", "($self)", "Size times average entry price times multiplier.", [](const Position& p) { return p.notional(); });
    add_repr(b);
  });
}

void register_fill(kit::Registry& r) {
  r.add_class<Fill>("Fill", [](kit::ClassBuilder<Fill>& b) {
    b.init(&Fill::make);
    b.readonly("fill_id", &Fill::fill_id, "The execution's id, by which the engine recognises a fill it has already processed.");
    b.readonly("order_id", &Fill::order_id, "Id of the order that was executed.");
    b.readonly("market_id", &Fill::market_id, "The market's identifier.");
    b.readonly("side", &Fill::side, "Side of the instrument filled.");
    b.readonly("order_side", &Fill::order_side, "Buy or Sell.");
    b.readonly("price", &Fill::price, "Price the fill executed at.");
    b.readonly("size", &Fill::size, "Executed size, finite and greater than 0.");
    b.readonly("fee", &Fill::fee, "Fee paid; finite, may be negative.");
    b.readonly("timestamp", &Fill::timestamp, "Unix seconds; not validated.");
    b.readonly("token_id", &Fill::token_id, "Token id, for venues that trade tokens.");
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
    b.readonly("running", &EngineStatus::running, "Always True for a status the engine returns.");
    b.readonly("kill_switch_active", &EngineStatus::kill_switch_active, "True while the risk manager's kill switch is on: every new order is refused.");
    b.readonly("kill_switch_reason", &EngineStatus::kill_switch_reason, "Why the kill switch was turned on, or None.");
    b.readonly("open_orders", &EngineStatus::open_orders, "Number of orders the engine holds open.");
    b.readonly("active_positions", &EngineStatus::active_positions, "Number of positions with a positive size.");
    b.readonly("total_realized_pnl", &EngineStatus::total_realized_pnl, "Total realized P&L.");
    b.readonly("total_unrealized_pnl", &EngineStatus::total_unrealized_pnl, "Total unrealized P&L.");
    b.readonly("daily_pnl", &EngineStatus::daily_pnl, "Realized plus unrealized P&L since the engine's daily P&L baseline.");
    b.readonly("uptime_secs", &EngineStatus::uptime_secs, "Whole seconds since the engine was built (monotonic clock).");
    b.method("total_pnl", "($self)", "Total realized plus unrealized P&L.", [](const EngineStatus& s) { return s.total_pnl(); });
    add_repr(b);
  });
}

void register_contingent_order(kit::Registry& r) {
  r.add_class<ContingentOrder>("ContingentOrder", [](kit::ClassBuilder<ContingentOrder>& b) {
    b.readonly("id", &ContingentOrder::id, "The contingent order's id.");
    b.readonly("trigger_type", &ContingentOrder::trigger_type, "Stop-loss or take-profit.");
    b.readonly("market_id", &ContingentOrder::market_id, "The market's identifier.");
    b.readonly("side", &ContingentOrder::side, "The outcome or direction (`Side`) of the order sent when the trigger fires.");
    b.readonly("order_side", &ContingentOrder::order_side, "Buy or sell (`OrderSide`) of the order sent when the trigger fires.");
    b.readonly("size", &ContingentOrder::size, "Size of the order it submits when it fires.");
    b.readonly("trigger_price", &ContingentOrder::trigger_price, "Price level at which it fires.");
    b.readonly("trigger_pnl", &ContingentOrder::trigger_pnl, "P&L level at which a take-profit also fires.");
    b.readonly("linked_order_id", &ContingentOrder::linked_order_id, "The id of the other contingent order of a bracket, which is cancelled when this one fires; absent outside a bracket.");
    b.readonly("exchange", &ContingentOrder::exchange, "Name of the venue the order goes to.");
    b.readonly("triggered", &ContingentOrder::triggered, "Whether it has fired and its order was submitted.");
    b.readonly("child_order_id", &ContingentOrder::child_order_id, "The id of the order submitted when it fired; absent before.");
    b.readonly("token_id", &ContingentOrder::token_id, "Token id of the order sent; always None for contingent orders.");
    b.readonly("neg_risk", &ContingentOrder::neg_risk, "Negative-risk flag of the order sent; always False for contingent orders.");
    add_repr(b);
  });
}

void register_quote(kit::Registry& r) {
  r.add_class<Quote>("Quote", [](kit::ClassBuilder<Quote>& b) {
    b.init(&Quote::make);
    b.readonly("bid", &Quote::bid, "Bid price of the two-sided quote.");
    b.readonly("ask", &Quote::ask, "Ask price of the two-sided quote.");
    b.readonly("size", &Quote::size, "Size quoted on each side.");
    b.method("mid", "($self)", "Midpoint of bid and ask.", [](const Quote& q) { return q.mid(); });
    b.method("spread", "($self)", "Ask minus bid.", [](const Quote& q) { return q.spread(); });
    add_repr(b);
  });
}

}  // namespace zv::bind
