// The one retry rule for venue requests: at most 5 attempts, a wait of 1 s
// before the first retry, doubling up to 30 s, and a retry only for a
// response whose status is in the caller's set (429 for every venue; 429 and
// 502-504 for Polymarket; none for Hyperliquid). An HttpError is never
// retried: a request that failed before sending is reported at once, and one
// whose outcome is unknown must not be sent twice.
//
//   auto out = zv::net::send_with_retry(http, [&](int attempt) { return make_request(); },
//                                       zv::net::RetryPolicy::rate_limited_or_gateway(),
//                                       {.on_retry = log_retry});
//   // out.result: the last attempt's result; out.attempts: how many were made
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "net/http.hpp"

namespace zv::net {

struct RetryPolicy {
  int max_attempts = 5;
  Duration first_backoff{1000};
  Duration max_backoff{30000};
  std::vector<long> retry_statuses;

  static RetryPolicy rate_limited();             // 429
  static RetryPolicy rate_limited_or_gateway();  // 429, 502, 503, 504
  static RetryPolicy none();                     // never retries

  bool retries_status(long status) const;
};

// The waits before each retry, in order (max_attempts - 1 of them):
// 1 s, 2 s, 4 s, 8 s, ... each at most max_backoff. Empty for one attempt.
std::vector<Duration> backoff_schedule(const RetryPolicy& policy);
// The wait before retry number `retry` (0: the first retry).
Duration backoff_for_retry(const RetryPolicy& policy, int retry);
// Whether attempt `attempt` (0-based) that produced `result` is followed by
// another one.
bool should_retry(const RetryPolicy& policy, const HttpResult& result, int attempt);

struct RetryHooks {
  // Waits between attempts; the default sleeps the calling thread.
  std::function<void(Duration)> sleep;
  // Called before each wait: the retried status, the number of the attempt
  // that got it (1-based) and the wait about to begin.
  std::function<void(long status, int attempt, Duration backoff)> on_retry;
};

struct RetryOutcome {
  HttpResult result;  // of the last attempt
  int attempts = 0;
};

// Runs attempt(0), attempt(1), ... by the policy. Exceptions from attempt or
// the hooks propagate unchanged.
RetryOutcome run_with_retry(const RetryPolicy& policy, const std::function<HttpResult(int attempt)>& attempt,
                            const RetryHooks& hooks = {});

// The same over HttpClient::send; make_request builds each attempt's request
// afresh (new timestamps and signatures).
RetryOutcome send_with_retry(const HttpClient& client, const std::function<Request(int attempt)>& make_request,
                             const RetryPolicy& policy, const RetryHooks& hooks = {});

}  // namespace zv::net
