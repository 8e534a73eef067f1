// What every polled feed shares: the interval rules, its own HTTP client
// with time-outs, one request raced by the feed's stop signals, and the
// texts of failures.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include "core/log.hpp"
#include "feeds/task.hpp"
#include "feeds/url_guard.hpp"
#include "net/http.hpp"

namespace zv::feeds::polling {

// Bodies the user-URL feeds will parse.
inline constexpr std::size_t kMaxUserBody = 10'000'000;

// True for a usable configured interval: finite and above 0.
bool interval_usable(double secs);
// The wait between polls: `secs` when usable (raised to `floor_secs`), else
// `default_secs`. An interval too long to be held as a duration counts as
// unusable.
std::chrono::nanoseconds poll_interval(double secs, double default_secs, double floor_secs = 0.0);

// The wait of a polled kind with an interval: the stored interval, within
// the kind's floor and fallback (feed_kind_info). start_feed refuses every
// interval this would change; a configuration built in code is still held
// to the same rules.
std::chrono::nanoseconds kind_interval(FeedKind kind, double secs);

// A client of the feed's own: the given request time-out, 5 s to connect,
// no redirects followed. Every client keeps its time-outs, so a silent
// server can never hold a task past its stop signal for long.
net::HttpClient make_poll_client(std::chrono::milliseconds request_timeout);

// "HTTP 503 Service Unavailable".
std::string http_status_text(long status);

// One exchange on the feed runtime without blocking a worker. A shutdown
// signal (raised before or during it) abandons the exchange: the result is
// then an ErrorKind::Cancelled error that stopped_exchange() recognises.
//
// Every exchange that ends on its own sets the feed's is_connected: true
// when an answer came back (whatever its status, even if its body then
// failed), false when none did (refused connection, DNS or TLS failure,
// time-out before the status). A polled feed is thus connected exactly when
// its last request was answered, and not before its first answer.
boost::asio::awaitable<net::HttpResult> send(FeedTaskContext& ctx, const net::HttpClient& client,
                                             net::Request req);
// True for an exchange that the feed's stop abandoned; not a failure of the
// source, so it is neither logged nor counted.
bool stopped_exchange(const FeedTaskContext& ctx, const net::HttpResult& r);

// Checks a user URL again just before it is contacted (a name may resolve
// differently since start_feed), under `policy` (null: the environment's).
// Empty when admitted, else the refusal.
std::optional<std::string> recheck_url(const std::string& url, const UrlGuardPolicy* policy = nullptr);

// The same check for a request about to go out, which is then pinned to an
// address the check admitted (IPv4 first), so no later DNS answer can steer
// the connection elsewhere. Empty when admitted, else the refusal.
std::optional<std::string> guard_request(net::Request& req, const UrlGuardPolicy* policy = nullptr);

// How a check made from a task ended.
struct UrlCheck {
  bool stopped = false;                // the feed stopped first: no verdict, nothing to report
  std::optional<std::string> refusal;  // the refusal when refused
};

// The two checks as a task makes them: under the task's policy, on its
// blocking pool (the host look-up never holds the worker the task shares
// with other feeds), raced by the feed's stop, which ends the wait at once.
boost::asio::awaitable<UrlCheck> recheck_url(FeedTaskContext& ctx, const std::string& url);
boost::asio::awaitable<UrlCheck> guard_request(FeedTaskContext& ctx, net::Request& req);

// The status of an exchange; 0 when no answer arrived.
long answer_status(const net::HttpResult& r);

// How a feed reports the usual failures of one exchange. Each event carries
// `tags` first (the feed name, mostly), then its own field.
struct PollTexts {
  const char* target;
  std::vector<log::Field> tags;
  const char* request_failed;  // no answer: WARN with `error`, counted
  // A status outside 2xx: WARN with `status`, counted as "HTTP nnn Reason".
  // Null: the status is not looked at.
  const char* http_error;
  // An answer whose body did not arrive whole: WARN with `error`, counted.
  // Null: dropped without a message or a count.
  const char* body_failed;
  bool status_as_text = false;  // `status` as "503 Service Unavailable"
  // An answer over kMaxUserBody: WARN with `size`, skipped without a count.
  // Null: no limit of the feed's own.
  const char* oversize = nullptr;
};

// The shared reading of one exchange: reports and counts its failure as
// `t` says and returns nothing, or returns the answer whose body can be used.
// An exchange abandoned by a stop gives nothing and reports nothing.
const net::Response* usable_answer(FeedTaskContext& ctx, const net::HttpResult& r, const PollTexts& t);

// One exchange of a user-URL feed: the request is guard-checked and pinned
// (a refusal is reported as `request_failed`, counted, and leaves the feed
// not connected), sent, and read as usable_answer reads it. `r` holds the exchange the answer points into.
boost::asio::awaitable<const net::Response*> guarded_answer(FeedTaskContext& ctx, const net::HttpClient& client,
                                                            net::Request req, const PollTexts& t,
                                                            net::HttpResult& r);

// Texts of a feed that retries transient failures within one poll.
struct RetryTexts {
  const char* target;
  const char* retrying;        // INFO before a retry: attempt, backoff_ms
  const char* request_failed;  // WARN, one attempt got no answer: error, attempt
  const char* transient;       // WARN, one attempt got 429 or 5xx: status, attempt
  const char* gave_up;         // WARN, the last attempt failed too; counted once
  const char* http_error;      // WARN, another status outside 2xx; counted
  const char* body_failed;     // WARN, the body did not arrive whole; counted
};

inline constexpr int kPollRetries = 3;
// The wait before retry k (1 to kPollRetries): base, 2 x base, 4 x base.
std::chrono::milliseconds retry_backoff(int k, std::chrono::milliseconds base = std::chrono::seconds(1));

// One GET retried after no answer, 429 and 5xx (up to kPollRetries times,
// after retry_backoff). A stop ends the poll at once, in a request or in a
// wait between attempts, with nothing counted. At most one error is
// counted, the last failure's text when every attempt failed. Returns the
// body of a 2xx answer, else nothing.
boost::asio::awaitable<std::optional<std::string>> get_with_retries(
    FeedTaskContext& ctx, const net::HttpClient& client, const std::string& url, const RetryTexts& t,
    std::chrono::milliseconds backoff_base = std::chrono::seconds(1));

// The answer's body as JSON. A parse failure logs `message` (WARN, `tags`
// then `error`), counts the parser's text and gives nothing.
std::optional<boost::json::value> parsed_body(FeedTaskContext& ctx, const net::Response& answer, const char* target,
                                              const std::vector<log::Field>& tags, const char* message);

}  // namespace zv::feeds::polling
