// Plain value records shared by the engine, the venues and Python.
// Constructors that validate (`make`) throw ArgError::value with the exact
// message Python shows; everything else is an aggregate.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/enums.hpp"

namespace zv {

// At or below this (2^-52, a double's machine epsilon) nothing is left of an
// order to fill.
inline constexpr double kFillEpsilon = std::numeric_limits<double>::epsilon();

struct RiskConfig {
  double max_position_per_market = 100.0;
  double max_portfolio_notional = 1000.0;
  double max_daily_drawdown_pct = 5.0;
  double max_order_size = 50.0;
  std::uint32_t rate_limit_sustained = 50;  // orders per minute
  std::uint32_t rate_limit_burst = 300;
  std::uint64_t dedup_window_ms = 1000;
  std::optional<double> max_position_per_event;
  double price_min = 0.01;
  double price_max = 0.99;

  // Validates in the documented order; the first failure is reported.
  static RiskConfig make(double max_position_per_market, double max_portfolio_notional,
                         double max_daily_drawdown_pct, double max_order_size, std::uint32_t rate_limit_sustained,
                         std::uint32_t rate_limit_burst, std::uint64_t dedup_window_ms,
                         std::optional<double> max_position_per_event, double price_min, double price_max);
};

struct OrderRequest {
  std::string market_id;
  Side side = Side::Yes;
  OrderSide order_side = OrderSide::Buy;
  double size = 0.0;
  double price = 0.0;
  OrderType order_type = OrderType::Limit;
  TimeInForce time_in_force = TimeInForce::GTC;
  bool post_only = true;
  std::optional<std::string> token_id;
  bool neg_risk = false;

  static OrderRequest make(std::string market_id, Side side, OrderSide order_side, double size, double price,
                           OrderType order_type = OrderType::Limit, TimeInForce tif = TimeInForce::GTC,
                           bool post_only = true, std::optional<std::string> token_id = std::nullopt,
                           bool neg_risk = false);
};

struct Order {
  std::string id;
  std::string market_id;
  Side side = Side::Yes;
  OrderSide order_side = OrderSide::Buy;
  double price = 0.0;
  double size = 0.0;
  double filled_size = 0.0;
  double remaining_size = 0.0;
  OrderType order_type = OrderType::Limit;
  TimeInForce time_in_force = TimeInForce::GTC;
  OrderStatus status = OrderStatus::New;
  double created_at = 0.0;
  std::optional<std::string> status_reason;
  std::string exchange;
  std::uint32_t amendment_count = 0;
  std::optional<std::string> token_id;
  bool neg_risk = false;

  bool is_open() const { return zv::is_open(status); }
};

// A new order record for a request: nothing filled, the request's size left.
Order order_from_request(const OrderRequest& request);
// The same into an existing record, which is left with its id, status,
// creation time and venue as they were (its strings' buffers reused).
void assign_from_request(Order& order, const OrderRequest& request);

struct Fill {
  std::string fill_id;
  std::string order_id;
  std::string market_id;
  Side side = Side::Yes;
  OrderSide order_side = OrderSide::Buy;
  double price = 0.0;
  double size = 0.0;
  double fee = 0.0;
  double timestamp = 0.0;
  std::optional<std::string> token_id;
  std::string exchange;
  bool is_maker = false;
  double multiplier = 1.0;

  static Fill make(std::string fill_id, std::string order_id, std::string market_id, Side side, OrderSide order_side,
                   double price, double size, double fee = 0.0, double timestamp = 0.0,
                   std::optional<std::string> token_id = std::nullopt, std::string exchange = {},
                   bool is_maker = false, double multiplier = 1.0);
};

struct Position {
  std::string market_id;
  Side side = Side::Yes;
  double size = 0.0;
  double avg_entry_price = 0.0;
  double realized_pnl = 0.0;
  double unrealized_pnl = 0.0;
  std::optional<std::string> token_id;
  std::string exchange;
  double multiplier = 1.0;

  double total_pnl() const { return realized_pnl + unrealized_pnl; }
  double notional() const { return size * avg_entry_price * multiplier; }
};

struct ContingentOrder {
  std::string id;
  TriggerType trigger_type = TriggerType::StopLoss;
  std::string market_id;
  Side side = Side::Yes;
  OrderSide order_side = OrderSide::Sell;
  double size = 0.0;
  double trigger_price = 0.0;
  std::optional<double> trigger_pnl;
  std::optional<std::string> linked_order_id;
  std::string exchange;
  bool triggered = false;
  std::optional<std::string> child_order_id;
  std::optional<std::string> token_id;
  bool neg_risk = false;
};

struct EngineStatus {
  bool running = true;
  bool kill_switch_active = false;
  std::optional<std::string> kill_switch_reason;
  std::uint32_t open_orders = 0;
  std::uint32_t active_positions = 0;
  double total_realized_pnl = 0.0;
  double total_unrealized_pnl = 0.0;
  double daily_pnl = 0.0;
  std::uint64_t uptime_secs = 0;

  double total_pnl() const { return total_realized_pnl + total_unrealized_pnl; }
};

struct Market {
  std::string id;
  std::string name;
  std::string slug;
  std::string exchange = "paper";
  std::optional<std::string> expiry;
  bool active = true;
  std::optional<std::string> yes_token_id;
  std::optional<std::string> no_token_id;
  std::optional<std::string> condition_id;
  bool neg_risk = false;
  std::optional<std::string> ticker;
  std::optional<std::string> event_id;
  std::optional<std::string> outcome_name;
  std::optional<std::string> asset_class;
  std::optional<std::string> underlying;
  std::optional<double> strike_price;
  std::optional<std::string> option_type;
  std::optional<double> multiplier;

  // Yes and No give their token ids; Long has none.
  std::optional<std::string> token_id(Side side) const;
};

struct Outcome {
  std::string name;
  std::string market_id;
  std::optional<std::string> yes_token_id;
  std::optional<std::string> no_token_id;
  double yes_price = 0.0;

  // Clamps the Yes price into [0, 1] (non-finite becomes 0).
  static Outcome make(std::string name, std::string market_id, std::optional<std::string> yes_token_id,
                      std::optional<std::string> no_token_id, double yes_price);
  // An assignment stores a price the constructor keeps as given; anything
  // else (not finite, outside [0, 1]) throws ArgError(Value) and leaves the
  // price as it was, so an outcome never holds one and a copy rebuilt
  // through the constructor holds the same price.
  void set_yes_price(double yes_price);
  std::optional<std::string> token_id(Side side) const;
};

struct Event {
  std::string id;
  std::string name;
  std::optional<std::string> condition_id;
  bool neg_risk = false;
  std::string exchange = "polymarket";
  std::vector<Outcome> outcomes;
  std::optional<std::string> expiry;

  std::vector<std::string> outcome_names() const;
  // First outcome whose name matches exactly.
  std::optional<Outcome> outcome_by_name(const std::string& name) const;
  std::vector<Market> to_markets() const;
};

struct Quote {
  double bid = 0.0;
  double ask = 0.0;
  double size = 0.0;

  static Quote make(double bid, double ask, double size);
  double mid() const { return (bid + ask) * 0.5; }
  double spread() const { return ask - bid; }
};

// Representations shown by Python's repr (and str).
std::string repr(const OrderRequest& r);
std::string repr(const Order& o);
std::string repr(const Fill& f);
std::string repr(const Position& p);
std::string repr(const ContingentOrder& c);
std::string repr(const EngineStatus& s);
std::string repr(const Market& m);
std::string repr(const Outcome& o);
std::string repr(const Event& e);
std::string repr(const Quote& q);

}  // namespace zv
