// The library's error type. Domain code throws these; the Python layer turns
// them into built-in exceptions (see src/bindings/kit.hpp):
//   SdkError  -> ValueError / RuntimeError / KeyError / PermissionError by kind
//   ArgError  -> the Python exception named by its kind, message unchanged
//                (Config: zorvane.ConfigError, a ValueError)
// Any other std::exception escaping a binding is an internal failure and is
// raised as a BaseException subclass, never terminating the interpreter.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace zv {

// A refusal of the pre-trade risk check.
struct RiskError {
  enum class Kind : std::uint8_t {
    KillSwitchActive,
    PositionLimitExceeded,
    PortfolioNotionalExceeded,
    DailyDrawdownExceeded,
    RateLimitExceeded,
    InvalidPrice,
    InvalidSize,
    DuplicateOrder,
    EventPositionLimitExceeded,
  };
  Kind kind;
  std::string text_arg;  // reason (kill switch) or market id (position limit)
  // The figures the text shows. The engine's own refusals also give the
  // setting's value where the factories leave it out (rate limit: a, b;
  // duplicate window: a = the window in ms; drawdown: c = the capital), and
  // the text then names the setting that changes the limit.
  double a = 0.0, b = 0.0, c = 0.0;

  static RiskError kill_switch_active(std::string reason);
  static RiskError position_limit_exceeded(std::string market, double projected, double max);
  static RiskError portfolio_notional_exceeded(double projected, double max);
  static RiskError daily_drawdown_exceeded(double pct, double max);
  static RiskError rate_limit_exceeded();
  static RiskError invalid_price(double price, double min, double max);
  static RiskError invalid_size(double size, double max);
  static RiskError duplicate_order();
  static RiskError event_position_limit_exceeded(double projected, double max);

  std::string message() const;
};

class SdkError : public std::exception {
 public:
  enum class Kind : std::uint8_t {
    RiskViolation,
    ExchangeError,
    OrderError,
    MarketNotFound,
    InternalError,
    AuthError,
    ValidationError,
  };

  explicit SdkError(RiskError risk);
  SdkError(Kind kind, std::string detail);

  static SdkError exchange(std::string d) { return {Kind::ExchangeError, std::move(d)}; }
  static SdkError order(std::string d) { return {Kind::OrderError, std::move(d)}; }
  static SdkError market_not_found(std::string d) { return {Kind::MarketNotFound, std::move(d)}; }
  static SdkError internal(std::string d) { return {Kind::InternalError, std::move(d)}; }
  static SdkError auth(std::string d) { return {Kind::AuthError, std::move(d)}; }
  static SdkError validation(std::string d) { return {Kind::ValidationError, std::move(d)}; }
  // A venue's refusal of a request, answered with HTTP `status`: an
  // ExchangeError (same text) that also says why, so that a refused
  // credential (401, 403) or an unknown market (404 to a request about one
  // market, `about_market`) is told apart from other failures.
  static SdkError refused(long status, std::string d, bool about_market = false) {
    SdkError e{Kind::ExchangeError, std::move(d)};
    e.http_status_ = status;
    e.about_market_ = about_market;
    return e;
  }
  // The venue's HTTP status for a refusal made with refused(); 0 otherwise.
  long http_status() const { return http_status_; }
  bool credentials_refused() const { return http_status_ == 401 || http_status_ == 403; }
  bool market_unknown() const { return about_market_ && http_status_ == 404; }

  Kind kind() const { return kind_; }
  // The payload's own text (for a risk violation, the RiskError's text).
  const std::string& detail() const { return detail_; }
  const RiskError* risk() const { return kind_ == Kind::RiskViolation ? &risk_ : nullptr; }
  // Prefix and detail, e.g. "exchange error: insufficient balance".
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  Kind kind_;
  RiskError risk_{};
  std::string detail_;
  std::string message_;
  long http_status_ = 0;
  bool about_market_ = false;
};

const char* sdk_error_prefix(SdkError::Kind kind);

// A bad argument value found by a constructor or function check; carries the
// exact message and the Python exception type it becomes.
class ArgError : public std::exception {
 public:
  // Config: a refused setting (venue, feed, fill model, risk or collector
  // configuration); raised as ConfigError, which is a ValueError.
  enum class Kind : std::uint8_t { Value, Type, Overflow, Key, Index, Runtime, Config };
  ArgError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static ArgError value(std::string m) { return {Kind::Value, std::move(m)}; }
  static ArgError type(std::string m) { return {Kind::Type, std::move(m)}; }
  static ArgError overflow(std::string m) { return {Kind::Overflow, std::move(m)}; }
  static ArgError runtime(std::string m) { return {Kind::Runtime, std::move(m)}; }
  static ArgError config(std::string m) { return {Kind::Config, std::move(m)}; }
  Kind kind() const { return kind_; }
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  Kind kind_;
  std::string message_;
};
// A result, or the refusal that stands in its place: the caller raises the
// refusal as it would the same SdkError thrown, with no C++ throw on the way
// (a refusal costs a throw's unwinding through every frame otherwise).
template <class T>
struct Refusable {
  std::optional<T> value;
  std::optional<SdkError> refusal;
};

}  // namespace zv
