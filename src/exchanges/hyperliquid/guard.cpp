// The Hyperliquid client's guard against a lost client: the venue's
// scheduleCancel action, armed (and refreshed) with a time, removed without.
#include "core/log.hpp"
#include "exchanges/hyperliquid/client.hpp"
#include "exchanges/hyperliquid/signing.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::hyperliquid";

namespace json = live::json;

// Only the venue's "ok" means the schedule changed; anything else is thrown
// with the venue's own words.
void expect_ok(const json::value& reply, const char* what) {
  const auto status = live::as_text(live::member(reply, "status"));
  if (status && *status == "ok") return;
  const auto text = live::as_text(live::member(reply, "response"));
  throw SdkError::exchange(std::string("hyperliquid: ") + what + " refused: " +
                           (text ? std::string(*text) : live::compact(reply)));
}

}  // namespace

std::optional<std::uint64_t> HyperliquidClient::arm_guard(std::uint64_t window_ms) {
  // The venue refuses a time closer than its minimum; saying so here names
  // the window rather than the venue's refusal.
  if (window_ms < kMinGuardMs)
    throw SdkError::exchange("hyperliquid: the guard's window must be at least " + std::to_string(kMinGuardMs / 1000) +
                             " s, got " + std::to_string(window_ms) + " ms");
  const std::uint64_t at = hyperliquid::unix_millis_now() + window_ms;
  const std::uint64_t nonce = next_nonce();
  expect_ok(sign_and_post(hyperliquid::ScheduleCancelAction{at}, nonce), "scheduleCancel");
  ZV_LOG(log::Level::Debug, kTarget, "hyperliquid: guard armed", log::num("cancel_at_ms", at));
  return window_ms;
}

bool HyperliquidClient::disarm_guard() {
  const std::uint64_t nonce = next_nonce();
  expect_ok(sign_and_post(hyperliquid::ScheduleCancelAction{std::nullopt}, nonce), "scheduleCancel removal");
  ZV_LOG(log::Level::Info, kTarget, "hyperliquid: guard removed");
  return true;
}

}  // namespace zv
