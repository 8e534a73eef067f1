// The request side every live venue client shares: one HTTP client with the
// venue's time limits, the shared venue runtime, and the blocking bridge
// that runs an exchange (or a retried sequence of them) on that runtime
// while the calling thread waits. Callers are ordinary threads (the engine's
// methods, with the interpreter lock released), never the runtime's own
// workers; no client lock may be held across these calls.
//
//   live::VenueHttp http(runtime, {.timeout = 30s, .connect_timeout = 10s});
//   net::HttpResult r = http.send(std::move(req));
//   live::RetryLog log{"_zorvane::exchanges::kalshi", "kalshi: rate limited, retrying"};
//   auto out = http.send_with_retry(make_request, net::RetryPolicy::rate_limited(), &log);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/http.hpp"
#include "net/retry.hpp"

namespace zv::net {
class Runtime;
}

namespace zv::live {

// The WARN line a retried status produces: fields status, attempt (1-based
// number of the attempt that got it) and backoff_ms.
struct RetryLog {
  const char* target;
  std::string message;
};

class VenueHttp {
 public:
  // Refuses a null runtime (SdkError internal). Redirects are never followed:
  // authenticated requests would carry their credentials to another host.
  VenueHttp(std::shared_ptr<net::Runtime> runtime, net::ClientOptions options);

  // One exchange, run on the venue runtime; the caller blocks until it ends.
  net::HttpResult send(net::Request request) const;

  // Attempts by the policy (net/retry.hpp): make_request builds each attempt
  // afresh (new timestamps and signatures) and may throw, which ends the
  // sequence with that exception. The waits are timers of the runtime.
  net::RetryOutcome send_with_retry(const std::function<net::Request(int attempt)>& make_request,
                                    const net::RetryPolicy& policy, const RetryLog* log = nullptr) const;

  const std::shared_ptr<net::Runtime>& runtime() const { return runtime_; }
  const net::HttpClient& client() const { return http_; }

 private:
  std::shared_ptr<net::Runtime> runtime_;
  net::HttpClient http_;
};

// Text of a failed exchange for error messages and logs (names no URL path
// or query, so no credential in a query can leak through it).
std::string http_error_text(const net::HttpError& e);

// Whether a response head had arrived when the exchange failed: the failure
// was in reading the body (too large, cut short), not in sending.
inline bool failed_reading_body(const net::HttpError& e) { return e.status != 0; }

// application/x-www-form-urlencoded pairs: ASCII letters, digits and "*-._"
// kept, a space as "+", every other byte as "%XX" (upper-case digits).
std::string form_encode(std::string_view text);
std::string form_query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

}  // namespace zv::live
