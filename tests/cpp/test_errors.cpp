#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "core/siphash.hpp"

namespace {

using zv::RiskError;
using zv::SdkError;

TEST(Errors, RiskTexts) {
  struct Case {
    RiskError e;
    const char* text;
  } cases[] = {
      {RiskError::kill_switch_active("manual"), "kill switch active: manual"},
      {RiskError::position_limit_exceeded("m1", 120.04, 100.0),
       "position limit exceeded: market m1 projected 120.0 (max 100.0)"},
      {RiskError::portfolio_notional_exceeded(1000.005, 1000.0),
       "portfolio notional exceeded: projected 1000.00 (max 1000.00)"},
      {RiskError::daily_drawdown_exceeded(5.25, 5.0), "daily drawdown exceeded: 5.2% (max 5.0%)"},
      {RiskError{RiskError::Kind::DailyDrawdownExceeded, {}, 6.0, 5.0, 1000.0},
       "daily drawdown exceeded: 6.0% (max 5.0%) of the capital 1000.00 (RiskConfig max_daily_drawdown_pct, "
       "set_daily_baseline)"},
      {RiskError::rate_limit_exceeded(), "rate limit exceeded"},
      {RiskError{RiskError::Kind::RateLimitExceeded, {}, 50.0, 300.0},
       "rate limit exceeded: at most 50 per minute after a burst of 300 orders (RiskConfig rate_limit_sustained, "
       "rate_limit_burst)"},
      {RiskError::invalid_price(1.5, 0.01, 0.99), "invalid price: 1.5 (must be 0.01-0.99)"},
      {RiskError::invalid_size(0.0, 50.0), "invalid size: 0 (must be > 0 and <= 50)"},
      {RiskError::duplicate_order(), "duplicate order detected within dedup window"},
      {RiskError{RiskError::Kind::DuplicateOrder, {}, 500.0},
       "duplicate order detected within dedup window: the same market, side, size and price again within 500 ms "
       "(RiskConfig dedup_window_ms)"},
      {RiskError::event_position_limit_exceeded(10.0, 5.0),
       "event position limit exceeded: projected 10.0 (max 5.0)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.text);
    SdkError s(c.e);
    EXPECT_EQ(s.message(), std::string("risk violation: ") + c.text);
    ASSERT_NE(s.risk(), nullptr);
    EXPECT_EQ(s.risk()->kind, c.e.kind);
  }
}

TEST(Errors, KindPrefixes) {
  struct Case {
    SdkError e;
    const char* text;
  } cases[] = {
      {SdkError::exchange("boom"), "exchange error: boom"},
      {SdkError::order("order not found: x"), "order error: order not found: x"},
      {SdkError::market_not_found("m"), "market not found: m"},
      {SdkError::internal("bad"), "internal error: bad"},
      {SdkError::auth("no key"), "auth error: no key"},
      {SdkError::validation("v"), "validation error: v"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.e.what(), c.text);
    EXPECT_EQ(c.e.risk(), nullptr);
  }
}

TEST(SipHash13, StreamingMatchesOneShot) {
  const std::string msg = "the quick brown fox jumps over the lazy dog 0123456789";
  for (std::size_t split = 0; split <= msg.size(); ++split) {
    zv::SipHasher13 h;
    h.write(msg.data(), split);
    h.write(msg.data() + split, msg.size() - split);
    EXPECT_EQ(h.finish(), zv::siphash13(msg.data(), msg.size()));
  }
  zv::SipHasher13 a;
  a.write_u64(0x0102030405060708ULL);
  const unsigned char le[8] = {8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(a.finish(), zv::siphash13(le, 8));
  // Different keys give different hashes.
  EXPECT_NE(zv::siphash13(le, 8, 1, 0), zv::siphash13(le, 8));
}

}  // namespace
