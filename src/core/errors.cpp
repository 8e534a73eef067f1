#include "core/errors.hpp"

#include "core/numfmt.hpp"

namespace zv {

RiskError RiskError::kill_switch_active(std::string reason) {
  return {Kind::KillSwitchActive, std::move(reason)};
}
RiskError RiskError::position_limit_exceeded(std::string market, double projected, double max) {
  return {Kind::PositionLimitExceeded, std::move(market), projected, max};
}
RiskError RiskError::portfolio_notional_exceeded(double projected, double max) {
  return {Kind::PortfolioNotionalExceeded, {}, projected, max};
}
RiskError RiskError::daily_drawdown_exceeded(double pct, double max) {
  return {Kind::DailyDrawdownExceeded, {}, pct, max};
}
RiskError RiskError::rate_limit_exceeded() { return {Kind::RateLimitExceeded, {}}; }
RiskError RiskError::invalid_price(double price, double min, double max) {
  return {Kind::InvalidPrice, {}, price, min, max};
}
RiskError RiskError::invalid_size(double size, double max) { return {Kind::InvalidSize, {}, size, max}; }
RiskError RiskError::duplicate_order() { return {Kind::DuplicateOrder, {}}; }
RiskError RiskError::event_position_limit_exceeded(double projected, double max) {
  return {Kind::EventPositionLimitExceeded, {}, projected, max};
}

std::string RiskError::message() const {
  switch (kind) {
    case Kind::KillSwitchActive:
      return "kill switch active: " + text_arg;
    case Kind::PositionLimitExceeded:
      return "position limit exceeded: market " + text_arg + " projected " + fmt_fixed(a, 1) + " (max " +
             fmt_fixed(b, 1) + ")";
    case Kind::PortfolioNotionalExceeded:
      return "portfolio notional exceeded: projected " + fmt_fixed(a, 2) + " (max " + fmt_fixed(b, 2) + ")";
    case Kind::DailyDrawdownExceeded: {
      std::string text = "daily drawdown exceeded: " + fmt_fixed(a, 1) + "% (max " + fmt_fixed(b, 1) + "%)";
      if (!(c > 0.0)) return text;  // no capital given: the bare text
      return text + " of the capital " + fmt_fixed(c, 2) + " (RiskConfig max_daily_drawdown_pct, set_daily_baseline)";
    }
    case Kind::RateLimitExceeded:
      if (!(a > 0.0)) return "rate limit exceeded";  // no limits given: the bare text
      return "rate limit exceeded: at most " + fmt_fixed(a, 0) + " per minute after a burst of " + fmt_fixed(b, 0) +
             " orders (RiskConfig rate_limit_sustained, rate_limit_burst)";
    case Kind::InvalidPrice:
      return "invalid price: " + fmt_float(a) + " (must be " + fmt_float(b) + "-" + fmt_float(c) + ")";
    case Kind::InvalidSize:
      return "invalid size: " + fmt_float(a) + " (must be > 0 and <= " + fmt_float(b) + ")";
    case Kind::DuplicateOrder:
      if (!(a > 0.0)) return "duplicate order detected within dedup window";  // no window given: the bare text
      return "duplicate order detected within dedup window: the same market, side, size and price again within " +
             fmt_fixed(a, 0) + " ms (RiskConfig dedup_window_ms)";
    case Kind::EventPositionLimitExceeded:
      return "event position limit exceeded: projected " + fmt_fixed(a, 1) + " (max " + fmt_fixed(b, 1) + ")";
  }
  return {};
}

const char* sdk_error_prefix(SdkError::Kind kind) {
  switch (kind) {
    case SdkError::Kind::RiskViolation: return "risk violation: ";
    case SdkError::Kind::ExchangeError: return "exchange error: ";
    case SdkError::Kind::OrderError: return "order error: ";
    case SdkError::Kind::MarketNotFound: return "market not found: ";
    case SdkError::Kind::InternalError: return "internal error: ";
    case SdkError::Kind::AuthError: return "auth error: ";
    case SdkError::Kind::ValidationError: return "validation error: ";
  }
  return "";
}

SdkError::SdkError(RiskError risk)
    : kind_(Kind::RiskViolation), risk_(std::move(risk)), detail_(risk_.message()) {
  message_ = sdk_error_prefix(kind_) + detail_;
}

SdkError::SdkError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {
  message_ = sdk_error_prefix(kind_) + detail_;
}

}  // namespace zv
