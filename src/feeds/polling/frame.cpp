#include "feeds/polling/frame.hpp"

#include <cmath>

#include <boost/asio/use_awaitable.hpp>

#include "core/errors.hpp"
#include "feeds/url_guard.hpp"
#include "net/http_async.hpp"

namespace zv::feeds::polling {

bool interval_usable(double secs) { return std::isfinite(secs) && secs > 0.0; }

std::chrono::nanoseconds poll_interval(double secs, double default_secs, double floor_secs) {
  // About 292 years of nanoseconds fit an int64; far beyond that a timer
  // would overflow, so such a value is treated like any other unusable one.
  constexpr double kMaxSecs = 9.0e9;
  double s = (interval_usable(secs) && secs <= kMaxSecs) ? secs : default_secs;
  if (s < floor_secs) s = floor_secs;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(s * 1e9)));
}

net::HttpClient make_poll_client(std::chrono::milliseconds request_timeout) {
  net::ClientOptions o;
  o.timeout = request_timeout;
  o.connect_timeout = std::chrono::seconds(5);
  o.follow_redirects = false;  // a redirect target has not passed the URL guard
  return net::HttpClient(o);
}

std::string http_status_text(long status) { return "HTTP " + net::status_line(status); }

boost::asio::awaitable<net::HttpResult> send(const FeedTaskContext& ctx, const net::HttpClient& client,
                                             net::Request req) {
  co_return co_await net::async_send(client, std::move(req), ctx.executor(), boost::asio::use_awaitable);
}

std::optional<std::string> recheck_url(const std::string& url) {
  try {
    validate_feed_url(url);
    return std::nullopt;
  } catch (const SdkError& e) {
    return e.detail();
  }
}

std::optional<boost::json::value> json_body(const net::HttpResult& r, std::string& error) {
  if (!r.ok()) {
    error = r.error().message;
    return std::nullopt;
  }
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(r.response().body, ec);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  return doc;
}

}  // namespace zv::feeds::polling
