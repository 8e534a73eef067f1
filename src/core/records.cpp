#include "core/records.hpp"

#include <algorithm>
#include <cmath>

#include "core/errors.hpp"
#include "core/numfmt.hpp"

namespace zv {

namespace {

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }

void require_positive_finite(double v, const char* name) {
  if (!positive_finite(v)) throw ArgError::config(std::string(name) + " must be positive and finite");
}

template <class E>
std::string nm(E e) {
  return std::string(enum_name(e));
}

}  // namespace

RiskConfig RiskConfig::make(double max_position_per_market, double max_portfolio_notional,
                            double max_daily_drawdown_pct, double max_order_size, std::uint32_t rate_limit_sustained,
                            std::uint32_t rate_limit_burst, std::uint64_t dedup_window_ms,
                            std::optional<double> max_position_per_event, double price_min, double price_max) {
  require_positive_finite(max_position_per_market, "max_position_per_market");
  require_positive_finite(max_portfolio_notional, "max_portfolio_notional");
  require_positive_finite(max_daily_drawdown_pct, "max_daily_drawdown_pct");
  require_positive_finite(max_order_size, "max_order_size");
  if (rate_limit_sustained == 0) throw ArgError::config("rate_limit_sustained must be positive");
  if (rate_limit_burst == 0) throw ArgError::config("rate_limit_burst must be positive");
  if (max_position_per_event) require_positive_finite(*max_position_per_event, "max_position_per_event");
  require_positive_finite(price_min, "price_min");
  require_positive_finite(price_max, "price_max");
  if (price_min >= price_max)
    throw ArgError::config("price_min (" + fmt_float(price_min) + ") must be less than price_max (" +
                          fmt_float(price_max) + ")");
  return RiskConfig{max_position_per_market, max_portfolio_notional, max_daily_drawdown_pct, max_order_size,
                    rate_limit_sustained,    rate_limit_burst,       dedup_window_ms,        max_position_per_event,
                    price_min,               price_max};
}

OrderRequest OrderRequest::make(std::string market_id, Side side, OrderSide order_side, double size, double price,
                                OrderType order_type, TimeInForce tif, bool post_only,
                                std::optional<std::string> token_id, bool neg_risk) {
  if (market_id.empty()) throw ArgError::value("market_id must not be empty");
  if (!std::isfinite(price) || price < 0.0)
    throw ArgError::value("invalid price: " + fmt_float(price) + " (must be finite and >= 0)");
  if (!positive_finite(size)) throw ArgError::value("invalid size: " + fmt_float(size) + " (must be finite and > 0)");
  return OrderRequest{std::move(market_id), side,      order_side,          size,    price,
                      order_type,           tif,       post_only,           std::move(token_id), neg_risk};
}

Fill Fill::make(std::string fill_id, std::string order_id, std::string market_id, Side side, OrderSide order_side,
                double price, double size, double fee, double timestamp, std::optional<std::string> token_id,
                std::string exchange, bool is_maker, double multiplier) {
  if (!std::isfinite(price) || price < 0.0)
    throw ArgError::value("invalid fill price: " + fmt_float(price) + " (must be finite and >= 0)");
  if (!positive_finite(size))
    throw ArgError::value("invalid fill size: " + fmt_float(size) + " (must be finite and > 0)");
  if (!std::isfinite(fee)) throw ArgError::value("invalid fill fee: " + fmt_float(fee) + " (must be finite)");
  if (!positive_finite(multiplier))
    throw ArgError::value("invalid fill multiplier: " + fmt_float(multiplier) + " (must be finite and > 0)");
  return Fill{std::move(fill_id), std::move(order_id), std::move(market_id), side,     order_side,
              price,              size,                fee,                  timestamp, std::move(token_id),
              std::move(exchange), is_maker,           multiplier};
}

Order order_from_request(const OrderRequest& r) {
  Order o;
  assign_from_request(o, r);
  return o;
}

void assign_from_request(Order& o, const OrderRequest& r) {
  o.market_id = r.market_id;
  o.side = r.side;
  o.order_side = r.order_side;
  o.price = r.price;
  o.size = r.size;
  o.filled_size = 0.0;
  o.remaining_size = r.size;
  o.order_type = r.order_type;
  o.time_in_force = r.time_in_force;
  o.token_id = r.token_id;
  o.neg_risk = r.neg_risk;
}

std::optional<std::string> Market::token_id(Side side) const {
  switch (side) {
    case Side::Yes: return yes_token_id;
    case Side::No: return no_token_id;
    case Side::Long: return std::nullopt;
  }
  return std::nullopt;
}

Outcome Outcome::make(std::string name, std::string market_id, std::optional<std::string> yes_token_id,
                      std::optional<std::string> no_token_id, double yes_price) {
  double p = std::isfinite(yes_price) ? std::min(std::max(yes_price, 0.0), 1.0) : 0.0;
  return Outcome{std::move(name), std::move(market_id), std::move(yes_token_id), std::move(no_token_id), p};
}

void Outcome::set_yes_price(double p) {
  if (!(std::isfinite(p) && p >= 0.0 && p <= 1.0))
    throw ArgError::value("yes_price must be a finite number in [0, 1]");
  yes_price = p;
}

std::optional<std::string> Outcome::token_id(Side side) const {
  switch (side) {
    case Side::Yes: return yes_token_id;
    case Side::No: return no_token_id;
    case Side::Long: return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string> Event::outcome_names() const {
  std::vector<std::string> out;
  out.reserve(outcomes.size());
  for (const auto& o : outcomes) out.push_back(o.name);
  return out;
}

std::optional<Outcome> Event::outcome_by_name(const std::string& wanted) const {
  for (const auto& o : outcomes)
    if (o.name == wanted) return o;
  return std::nullopt;
}

std::vector<Market> Event::to_markets() const {
  std::vector<Market> out;
  out.reserve(outcomes.size());
  for (const auto& o : outcomes) {
    Market m;
    m.id = o.market_id;
    m.name = name + " - " + o.name;
    m.slug = o.market_id;
    m.exchange = exchange;
    m.expiry = expiry;
    m.active = true;
    m.yes_token_id = o.yes_token_id;
    m.no_token_id = o.no_token_id;
    m.condition_id = condition_id;
    m.neg_risk = neg_risk;
    m.event_id = id;
    m.outcome_name = o.name;
    out.push_back(std::move(m));
  }
  return out;
}

Quote Quote::make(double bid, double ask, double size) {
  if (!std::isfinite(bid) || !std::isfinite(ask) || !std::isfinite(size))
    throw ArgError::value("Quote values must be finite");
  if (bid < 0.0 || ask < 0.0) throw ArgError::value("Quote bid and ask must be non-negative");
  if (size <= 0.0) throw ArgError::value("Quote size must be positive");
  if (bid > ask)
    throw ArgError::value("Quote bid (" + fmt_float(bid) + ") must not exceed ask (" + fmt_float(ask) + ")");
  return Quote{bid, ask, size};
}

std::string repr(const OrderRequest& r) {
  return "OrderRequest(" + nm(r.side) + " " + nm(r.order_side) + " " + r.market_id + " x " + fmt_fixed(r.size, 1) +
         " @ " + fmt_fixed(r.price, 4) + ")";
}

std::string repr(const Order& o) {
  return "Order(id='" + o.id + "', " + nm(o.side) + " " + nm(o.order_side) + " " + fmt_fixed(o.size, 1) + " @ " +
         fmt_fixed(o.price, 4) + ", type=" + nm(o.order_type) + ", tif=" + nm(o.time_in_force) +
         ", status=" + nm(o.status) + ")";
}

std::string repr(const Fill& f) {
  return "Fill(" + nm(f.side) + " " + nm(f.order_side) + " " + f.market_id + " " + fmt_fixed(f.size, 1) + " @ " +
         fmt_fixed(f.price, 4) + ")";
}

std::string repr(const Position& p) {
  return "Position(" + p.market_id + " " + nm(p.side) + " " + fmt_fixed(p.size, 1) + " @ " +
         fmt_fixed(p.avg_entry_price, 4) + ", pnl=" + fmt_fixed(p.realized_pnl + p.unrealized_pnl, 2) + ")";
}

std::string repr(const ContingentOrder& c) {
  return "ContingentOrder(id='" + c.id + "', " + nm(c.trigger_type) + " " + c.market_id + " " + nm(c.order_side) +
         " " + fmt_fixed(c.size, 1) + " @ trigger=" + fmt_fixed(c.trigger_price, 4) + ")";
}

std::string repr(const EngineStatus& s) {
  return std::string("EngineStatus(running=") + (s.running ? "true" : "false") +
         ", orders=" + std::to_string(s.open_orders) + ", positions=" + std::to_string(s.active_positions) +
         ", pnl=" + fmt_fixed(s.total_realized_pnl + s.total_unrealized_pnl, 2) + ")";
}

std::string repr(const Market& m) {
  return "Market(id='" + m.id + "', name='" + m.name + "', exchange='" + m.exchange + "')";
}

std::string repr(const Outcome& o) {
  return "Outcome(name='" + o.name + "', market_id='" + o.market_id + "', yes_price=" + fmt_fixed(o.yes_price, 4) +
         ")";
}

std::string repr(const Event& e) {
  return "Event(id='" + e.id + "', name='" + e.name + "', outcomes=" + std::to_string(e.outcomes.size()) +
         ", exchange='" + e.exchange + "')";
}

std::string repr(const Quote& q) {
  return "Quote(bid=" + fmt_fixed(q.bid, 4) + ", ask=" + fmt_fixed(q.ask, 4) + ", size=" + fmt_fixed(q.size, 1) +
         ")";
}

}  // namespace zv
