#include "exchanges/live/venue_http.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "net/http_async.hpp"
#include "net/runtime.hpp"

namespace zv::live {

namespace asio = boost::asio;

namespace {

asio::awaitable<net::HttpResult> send_task(net::HttpClient http, net::Request request,
                                           net::Runtime::Executor ex) {
  co_return co_await net::async_send(http, std::move(request), ex, asio::use_awaitable);
}

asio::awaitable<net::RetryOutcome> retry_task(net::HttpClient http,
                                              const std::function<net::Request(int)>& make_request,
                                              const net::RetryPolicy& policy, const RetryLog* retry_log,
                                              net::Runtime::Executor ex) {
  net::RetryOutcome out;
  for (int attempt = 0;; ++attempt) {
    out.result = co_await net::async_send(http, make_request(attempt), ex, asio::use_awaitable);
    out.attempts = attempt + 1;
    if (!net::should_retry(policy, out.result, attempt)) co_return out;
    const net::Duration wait = net::backoff_for_retry(policy, attempt);
    if (retry_log)
      ZV_LOG(log::Level::Warn, retry_log->target, retry_log->message, log::num("status", out.result.response().status),
             log::num("attempt", attempt + 1), log::num("backoff_ms", static_cast<std::int64_t>(wait.count())));
    asio::steady_timer timer(ex, wait);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

net::ClientOptions without_redirects(net::ClientOptions o) {
  o.follow_redirects = false;
  return o;
}

}  // namespace

VenueHttp::VenueHttp(std::shared_ptr<net::Runtime> runtime, net::ClientOptions options)
    : runtime_(std::move(runtime)), http_(without_redirects(std::move(options))) {
  if (!runtime_) throw SdkError::internal("a live venue needs the venue runtime");
}

net::HttpResult VenueHttp::send(net::Request request) const {
  request.follow_redirects = false;
  return runtime_->block_on(send_task(http_, std::move(request), runtime_->executor()));
}

net::RetryOutcome VenueHttp::send_with_retry(const std::function<net::Request(int attempt)>& make_request,
                                             const net::RetryPolicy& policy, const RetryLog* log) const {
  const std::function<net::Request(int)> no_redirects = [&](int attempt) {
    net::Request r = make_request(attempt);
    r.follow_redirects = false;
    return r;
  };
  return runtime_->block_on(retry_task(http_, no_redirects, policy, log, runtime_->executor()));
}

std::string http_error_text(const net::HttpError& e) { return e.message; }

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '*' ||
                      u == '-' || u == '.' || u == '_';
    if (keep) {
      out.push_back(c);
    } else if (u == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0f]);
    }
  }
  return out;
}

std::string form_query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += form_encode(name);
    out.push_back('=');
    out += form_encode(value);
  }
  return out;
}

}  // namespace zv::live
