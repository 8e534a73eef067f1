#include "feeds/polling/frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/errors.hpp"
#include "feeds/url_guard.hpp"
#include "net/http_async.hpp"

namespace zv::feeds::polling {

bool interval_usable(double secs) { return std::isfinite(secs) && secs > 0.0; }

std::chrono::nanoseconds poll_interval(double secs, double default_secs, double floor_secs) {
  // About 292 years of nanoseconds fit an int64; far beyond that a timer
  // would overflow, so such a value is treated like any other unusable one.
  double s = (interval_usable(secs) && secs <= kMaxIntervalSecs) ? secs : default_secs;
  if (s < floor_secs) s = floor_secs;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(s * 1e9)));
}

std::chrono::nanoseconds kind_interval(FeedKind kind, double secs) {
  const FeedKindInfo& info = feed_kind_info(kind);
  return poll_interval(secs, info.interval_fallback, info.interval_floor);
}

net::HttpClient make_poll_client(std::chrono::milliseconds request_timeout) {
  net::ClientOptions o;
  o.timeout = request_timeout;
  o.connect_timeout = std::chrono::seconds(5);
  o.follow_redirects = false;  // a redirect target has not passed the URL guard
  return net::HttpClient(o);
}

std::string http_status_text(long status) { return "HTTP " + net::status_line(status); }

boost::asio::awaitable<net::HttpResult> send(FeedTaskContext& ctx, const net::HttpClient& client,
                                             net::Request req) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto stopped = [] {
    return net::HttpResult(net::HttpError{net::ErrorKind::Cancelled, "feed stopped", 0, false, false, 0, 0});
  };
  if (ctx.stopping()) co_return stopped();
  // A stop abandons the exchange in flight (the transfer is aborted), so a
  // silent server cannot hold a stopped or replaced task.
  auto raced = co_await (net::async_send(client, std::move(req), ctx.executor(), boost::asio::use_awaitable) ||
                         ctx.wait_stop());
  if (raced.index() == 1) co_return stopped();
  net::HttpResult r = std::get<0>(std::move(raced));
  ctx.set_connected(answer_status(r) != 0);
  co_return r;
}

bool stopped_exchange(const FeedTaskContext& ctx, const net::HttpResult& r) {
  return !r.ok() && r.error().kind == net::ErrorKind::Cancelled && ctx.stopping();
}

std::optional<std::string> recheck_url(const std::string& url, const UrlGuardPolicy* policy) {
  try {
    policy ? validate_feed_url(url, *policy) : validate_feed_url(url);
    return std::nullopt;
  } catch (const SdkError& e) {
    return e.detail();
  }
}

namespace {

// The address a request is pinned to: the first IPv4 one the check
// admitted, else its first; empty when it named none.
std::string pinned_address(const CheckedUrl& checked) {
  for (const IpAddress& a : checked.addresses)
    if (!a.v6) return a.text();
  return checked.addresses.empty() ? std::string() : checked.addresses.front().text();
}

// A guard verdict: the refusal, or the address to pin.
struct Verdict {
  std::optional<std::string> refusal;
  std::string address;
};

Verdict guard_verdict(const std::string& url, const UrlGuardPolicy* policy) {
  try {
    return {std::nullopt, pinned_address(policy ? validate_feed_url(url, *policy) : validate_feed_url(url))};
  } catch (const SdkError& e) {
    return {e.detail(), {}};
  }
}

// fn off the task's worker (inline when the task has no pool), raced by
// the feed's stop: nothing when the feed stopped first.
template <class R>
boost::asio::awaitable<std::optional<R>> off_worker(FeedTaskContext& ctx, std::function<R()> fn) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (ctx.stopping()) co_return std::nullopt;
  BlockingPool* pool = ctx.blocking();
  if (!pool) co_return fn();
  auto call = pool->run<R>(ctx.executor(), std::move(fn));
  auto raced = co_await (std::move(call) || ctx.wait_stop());
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::get<0>(std::move(raced));
}

}  // namespace

std::optional<std::string> guard_request(net::Request& req, const UrlGuardPolicy* policy) {
  Verdict v = guard_verdict(req.url, policy);
  if (!v.refusal) req.connect_address = std::move(v.address);
  return v.refusal;
}

boost::asio::awaitable<UrlCheck> recheck_url(FeedTaskContext& ctx, const std::string& url) {
  // The call owns what it reads: it may outlive the task.
  // Named, not a temporary of the co_await expression: GCC 12 destroys such
  // temporaries twice.
  std::function<std::optional<std::string>()> check = [url, policy = ctx.url_policy()] {
    return recheck_url(url, policy.get());
  };
  auto verdict = co_await off_worker<std::optional<std::string>>(ctx, std::move(check));
  if (!verdict) co_return UrlCheck{true, std::nullopt};
  co_return UrlCheck{false, std::move(*verdict)};
}

boost::asio::awaitable<UrlCheck> guard_request(FeedTaskContext& ctx, net::Request& req) {
  std::function<Verdict()> check = [url = req.url, policy = ctx.url_policy()] { return guard_verdict(url, policy.get()); };
  auto verdict = co_await off_worker<Verdict>(ctx, std::move(check));
  if (!verdict) co_return UrlCheck{true, std::nullopt};
  if (!verdict->refusal) req.connect_address = std::move(verdict->address);
  co_return UrlCheck{false, std::move(verdict->refusal)};
}

long answer_status(const net::HttpResult& r) { return r.ok() ? r.response().status : r.error().status; }

namespace {

template <class... F>
std::vector<log::Field> fields_of(const std::vector<log::Field>& tags, F&&... more) {
  std::vector<log::Field> out = tags;
  (out.push_back(std::forward<F>(more)), ...);
  return out;
}

void warn(const char* target, const char* message, std::vector<log::Field> fields) {
  if (log::enabled(log::Level::Warn, target)) log::emit(log::Level::Warn, target, message, std::move(fields));
}

log::Field status_field(long status, bool as_text) {
  return as_text ? log::text("status", net::status_line(status)) : log::num("status", static_cast<std::int64_t>(status));
}

}  // namespace

const net::Response* usable_answer(FeedTaskContext& ctx, const net::HttpResult& r, const PollTexts& t) {
  // A stopped feed's abandoned exchange is no failure of its source.
  if (stopped_exchange(ctx, r)) return nullptr;
  const long status = answer_status(r);
  if (status == 0) {
    // The client's texts hold no URL path, query or user information, so a
    // key in a URL never reaches the log or last_error.
    warn(t.target, t.request_failed, fields_of(t.tags, log::text("error", r.error().message)));
    ctx.record_error(r.error().message);
    return nullptr;
  }
  if (t.http_error && (status < 200 || status > 299)) {
    warn(t.target, t.http_error, fields_of(t.tags, status_field(status, t.status_as_text)));
    ctx.record_error(http_status_text(status));
    return nullptr;
  }
  if (t.oversize) {
    std::optional<std::uint64_t> size;
    if (r.ok() && r.response().body.size() > kMaxUserBody) size = r.response().body.size();
    if (!r.ok() && r.error().kind == net::ErrorKind::BodyTooLarge) size = r.error().body_bytes;
    if (size) {
      warn(t.target, t.oversize, fields_of(t.tags, log::num("size", *size)));
      return nullptr;
    }
  }
  if (!r.ok()) {
    if (t.body_failed) {
      warn(t.target, t.body_failed, fields_of(t.tags, log::text("error", r.error().message)));
      ctx.record_error(r.error().message);
    }
    return nullptr;
  }
  return &r.response();
}

boost::asio::awaitable<const net::Response*> guarded_answer(FeedTaskContext& ctx, const net::HttpClient& client,
                                                            net::Request req, const PollTexts& t,
                                                            net::HttpResult& r) {
  const UrlCheck check = co_await guard_request(ctx, req);
  if (check.stopped) co_return nullptr;  // as an exchange the stop abandoned
  if (check.refusal) {
    warn(t.target, t.request_failed, fields_of(t.tags, log::text("error", *check.refusal)));
    ctx.record_error(*check.refusal);
    ctx.set_connected(false);  // nothing was asked, so nothing answered
    co_return nullptr;
  }
  r = co_await send(ctx, client, std::move(req));
  co_return usable_answer(ctx, r, t);
}

std::chrono::milliseconds retry_backoff(int k, std::chrono::milliseconds base) {
  return base * (std::int64_t{1} << std::clamp(k - 1, 0, 30));
}

boost::asio::awaitable<std::optional<std::string>> get_with_retries(FeedTaskContext& ctx,
                                                                    const net::HttpClient& client,
                                                                    const std::string& url, const RetryTexts& t,
                                                                    std::chrono::milliseconds backoff_base) {
  const std::string& feed = ctx.name();
  std::string pending;  // the latest transient failure
  for (int attempt = 0; attempt <= kPollRetries; ++attempt) {
    if (attempt > 0) {
      const auto wait = retry_backoff(attempt, backoff_base);
      ZV_LOG(log::Level::Info, t.target, t.retrying, log::text("feed", feed), log::num("attempt", attempt),
             log::num("backoff_ms", static_cast<std::int64_t>(wait.count())));
      if (co_await ctx.sleep(wait)) co_return std::nullopt;
    }
    net::Request req;
    req.url = url;
    net::HttpResult r = co_await send(ctx, client, std::move(req));
    if (stopped_exchange(ctx, r)) co_return std::nullopt;
    const long status = answer_status(r);
    if (status == 0) {
      ZV_LOG(log::Level::Warn, t.target, t.request_failed, log::text("feed", feed),
             log::text("error", r.error().message), log::num("attempt", attempt));
      pending = r.error().message;
      continue;
    }
    if (status == 429 || (status >= 500 && status <= 599)) {
      ZV_LOG(log::Level::Warn, t.target, t.transient, log::text("feed", feed),
             log::text("status", net::status_line(status)), log::num("attempt", attempt));
      pending = http_status_text(status);
      continue;
    }
    const PollTexts once{t.target, {log::text("feed", feed)}, t.request_failed, t.http_error, t.body_failed, true};
    const net::Response* answer = usable_answer(ctx, r, once);
    if (!answer) co_return std::nullopt;
    co_return std::move(r.response().body);
  }
  ZV_LOG(log::Level::Warn, t.target, t.gave_up, log::text("feed", feed));
  ctx.record_error(pending);
  co_return std::nullopt;
}

std::optional<boost::json::value> parsed_body(FeedTaskContext& ctx, const net::Response& answer, const char* target,
                                              const std::vector<log::Field>& tags, const char* message) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(answer.body, ec);
  if (!ec) return doc;
  warn(target, message, fields_of(tags, log::text("error", ec.message())));
  ctx.record_error(ec.message());
  return std::nullopt;
}

}  // namespace zv::feeds::polling
