/*
 * Repeats an exchange while the policy lists its status and attempts remain. send_with_retry wraps
 * the client in a callback for run_with_retry, whose loop passes one zero-based index to
 * should_retry and then backoff_for_retry. No state outlives a call.
 */
#include "net/retry.hpp"

#include <algorithm>
#include <thread>

namespace zv::net {

RetryPolicy RetryPolicy::rate_limited() {
  RetryPolicy p;
  p.retry_statuses = {429};
  return p;
}

RetryPolicy RetryPolicy::rate_limited_or_gateway() {
  RetryPolicy p;
  p.retry_statuses = {429, 502, 503, 504};
  return p;
}

RetryPolicy RetryPolicy::none() {
  RetryPolicy p;
  p.max_attempts = 1;
  return p;
}

bool RetryPolicy::retries_status(long status) const {
  return std::find(retry_statuses.begin(), retry_statuses.end(), status) != retry_statuses.end();
}

Duration backoff_for_retry(const RetryPolicy& policy, int retry) {
  // A negative cap becomes 0, since std::clamp needs its low bound not above its high one.
  const Duration cap = std::max(policy.max_backoff, Duration{0});
  Duration wait = std::clamp(policy.first_backoff, Duration{0}, cap);
  // Doubling stops at the cap, so no step can overflow.
  for (int i = 0; i < retry && wait < cap; ++i) {
    // With the defaults, retry 4 waits 16000 ms; for retry 5, 16000 exceeds 15000, so the wait
    // becomes 30000.
    wait = wait > cap / 2 ? cap : wait * 2;
  }
  return wait;
}

std::vector<Duration> backoff_schedule(const RetryPolicy& policy) {
  std::vector<Duration> out;
  for (int i = 0; i + 1 < policy.max_attempts; ++i) out.push_back(backoff_for_retry(policy, i));
  return out;
}

bool should_retry(const RetryPolicy& policy, const HttpResult& result, int attempt) {
  // ok() must come first, because response() throws when an error is held.
  return result.ok() && attempt + 1 < policy.max_attempts && policy.retries_status(result.response().status);
}

RetryOutcome run_with_retry(const RetryPolicy& policy, const std::function<HttpResult(int attempt)>& attempt,
                            const RetryHooks& hooks) {
  RetryOutcome out;
  for (int i = 0;; ++i) {
    // Runs before any limit is checked, so even max_attempts of 0 makes one attempt.
    out.result = attempt(i);
    out.attempts = i + 1;
    if (!should_retry(policy, out.result, i)) return out;
    const Duration wait = backoff_for_retry(policy, i);
    if (hooks.on_retry) hooks.on_retry(out.result.response().status, i + 1, wait);
    if (hooks.sleep) hooks.sleep(wait);
    else std::this_thread::sleep_for(wait);
  }
}

RetryOutcome send_with_retry(const HttpClient& client, const std::function<Request(int attempt)>& make_request,
                             const RetryPolicy& policy, const RetryHooks& hooks) {
  return run_with_retry(policy, [&](int i) { return client.send(make_request(i)); }, hooks);
}

}  // namespace zv::net
