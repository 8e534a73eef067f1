// The one HTTP layer of the library, over libcurl, for every venue client,
// polled feed and fetch function.
//
//   zv::net::ClientOptions opts;
//   opts.timeout = 30s;
//   opts.connect_timeout = 10s;
//   zv::net::HttpClient http(opts);
//   zv::net::Request req;
//   req.method = zv::net::Method::Post;
//   req.url = zv::net::join_url(base, "/order");
//   req.headers = {{"Content-Type", "application/json"}};
//   req.body = json;
//   zv::net::HttpResult r = http.send(std::move(req));  // blocks the calling thread
//   if (!r) { if (r.error().outcome_unknown()) ...possible phantom order... }
//   else if (r.response().status == 200) ...
//
// The asynchronous face (for tasks that must not block a runtime worker) is
// in net/http_async.hpp.
//
// How it works: every HttpClient hands its transfers to one process-wide
// libcurl multi handle driven by a dedicated I/O thread, started with the
// first client and stopped when the last one goes. All transfers therefore
// share one connection cache (keep-alive reuse), one DNS cache and one TLS
// session cache, and no curl handle is ever touched by two threads. A blocking
// send() waits on its own thread; nothing else waits.
//
// Fixed settings: TLS 1.2 or newer with peer and host verification always on;
// only http and https; proxies from the environment (http_proxy, https_proxy,
// no_proxy, as libcurl reads them); no signals; redirects off unless asked,
// and never from https down to http. Authenticated requests must never turn
// follow_redirects on: their credential headers would travel with them.
// A POST or PATCH is never sent twice: where libcurl would quietly resend it
// because a reused connection died after taking it, the exchange ends as
// ErrorKind::UnknownOutcome instead (idempotent methods are resent).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zv::net {

using Duration = std::chrono::milliseconds;
// Header lines in the order they are sent or were received.
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{16} * 1024 * 1024;
inline constexpr long kDefaultMaxRedirects = 10;

enum class Method : std::uint8_t { Get, Post, Put, Patch, Delete, Head };
const char* method_name(Method m);  // "GET", "POST", ...

// First header of that name (ASCII case-insensitive), if any.
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

// "429 Too Many Requests"; a code without a standard phrase gives its number
// and "<unknown status code>".
std::string status_line(long status);
// The phrase alone ("Too Many Requests"), empty when there is none.
std::string_view reason_phrase(long status);

// A client's defaults; a Request may override each.
struct ClientOptions {
  Duration timeout{0};          // whole exchange; 0: none
  Duration connect_timeout{0};  // connect + TLS handshake; 0: libcurl's (300 s)
  bool follow_redirects = false;
  long max_redirects = kDefaultMaxRedirects;
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  std::string user_agent;  // empty: no User-Agent header
};

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;  // sent in this order after libcurl's own (Host, Accept)
  std::string body;  // sent as is; Content-Length set from it
  std::optional<Duration> timeout;
  std::optional<Duration> connect_timeout;
  std::optional<bool> follow_redirects;
  std::optional<std::size_t> max_body_bytes;
  // Connects to this address (IPv4 dotted or IPv6 text, no brackets) instead
  // of resolving the URL's host, with no proxy; TLS still verifies the URL's
  // host name. For a host already checked against a list of refused
  // addresses: a later DNS answer cannot move the connection. Empty: the
  // host is resolved as usual.
  std::string connect_address;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final response
  std::string body;
  // For a 3xx that was not followed: the absolute target of its Location.
  std::string redirect_url;

  bool success() const { return status >= 200 && status <= 299; }
  std::optional<std::string_view> header(std::string_view name) const { return find_header(headers, name); }
};

enum class ErrorKind : std::uint8_t {
  InvalidRequest,  // refused before anything went out (bad URL, scheme, header, setting)
  Connect,         // name resolution or TCP connection failed; nothing sent
  Tls,             // TLS handshake or certificate verification failed; nothing sent
  Timeout,         // time limit reached before the request was sent
  UnknownOutcome,  // the request was (or may have been) sent, then the exchange
                   // failed or timed out: the server may have acted on it
  BodyTooLarge,    // the response body exceeds the cap (the request was sent)
  Cancelled,       // abandoned by its caller or by the client's shutdown
  Internal,        // the HTTP machinery itself failed
};
const char* error_kind_name(ErrorKind kind);  // "connect", "tls", "unknown outcome", ...

struct HttpError {
  ErrorKind kind = ErrorKind::Internal;
  std::string message;  // names no URL path or query, safe to log
  // Status of a response whose head had arrived when the exchange failed
  // (a body cut short, a body too large); 0 when none had.
  long status = 0;
  bool request_sent = false;  // the request had been handed to the connection
  bool timed_out = false;     // the failure was a time limit
  // BodyTooLarge: the cap and the bytes known at the abort (the declared
  // Content-Length, or what had arrived; at least cap + 1).
  std::size_t body_cap = 0;
  std::size_t body_bytes = 0;

  // The server may have received and acted on the request: a venue must not
  // resend it and must treat an order as possibly placed.
  bool outcome_unknown() const { return request_sent && kind != ErrorKind::Cancelled; }
};

// Either a response (any status) or an error.
class HttpResult {
 public:
  HttpResult() : v_(HttpError{ErrorKind::Internal, "no result", 0, false, false, 0, 0}) {}
  HttpResult(Response r) : v_(std::move(r)) {}   // NOLINT(google-explicit-constructor)
  HttpResult(HttpError e) : v_(std::move(e)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // Throws SdkError internal when the other alternative is held.
  const Response& response() const;
  Response& response();
  const HttpError& error() const;
  HttpError& error();

 private:
  std::variant<Response, HttpError> v_;
};

namespace detail {
class Engine;
}

// A cheap, copyable handle: copies share the process-wide I/O engine and
// carry their own defaults. Thread-safe.
class HttpClient {
 public:
  // Throws SdkError internal when libcurl or the I/O thread cannot start.
  explicit HttpClient(ClientOptions options = {});

  const ClientOptions& options() const { return options_; }

  // Performs the exchange and blocks the calling thread until it ends.
  // Never throws for network trouble: that comes back as an HttpError.
  HttpResult send(Request req) const;

  // Low level, used by the asynchronous face. `done` runs once, on the HTTP
  // I/O thread, and must only hand the result on (fulfil a promise, post to
  // an executor). A cancel for an id that already finished does nothing.
  using TransferId = std::uint64_t;
  TransferId next_transfer_id() const;
  void start(TransferId id, Request req, std::function<void(HttpResult)> done) const;
  void cancel(TransferId id) const;

 private:
  ClientOptions options_;
  std::shared_ptr<detail::Engine> engine_;
};

}  // namespace zv::net
