// Construction, credentials and the signed request frame of the Robinhood
// client.
#include "exchanges/robinhood/client.hpp"

#include <cmath>

#include "core/clock.hpp"
#include "exchanges/live/brokerage.hpp"
#include "exchanges/live/credentials.hpp"
#include "exchanges/robinhood/signing.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

// The path part of an absolute URL ("" for a bare origin).
std::string path_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const auto slash = url.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string() : std::string(url.substr(slash));
}

}  // namespace

std::string RobinhoodClient::default_base() {
  return net::endpoint("robinhood", "https://trading.robinhood.com/api/v1");
}

RobinhoodClient::RobinhoodClient(std::string api_key, std::string private_key_b64, std::optional<std::string> base,
                                 std::shared_ptr<net::Runtime> runtime, double start_time)
    : base_url_(base ? *base : default_base()),
      base_path_(path_of(base_url_)),
      api_key_(live::take_secret(std::move(api_key))),
      signing_key_(robinhood::load_key(std::move(private_key_b64))),
      http_(std::move(runtime), brokerage::http_options()),
      last_fill_time_(start_time),
      start_time_(start_time) {
  net::check_credential_url(base_url_, "robinhood api_url");
}

net::Request RobinhoodClient::make(net::Method method, const std::string& path, std::string body) const {
  net::Request r;
  r.method = method;
  r.url = net::join_url(base_url_, path);
  const std::string ts = std::to_string(static_cast<std::int64_t>(std::floor(now_unix())));
  r.headers = {{"x-api-key", api_key_.str()},
               {"x-timestamp", ts},
               {"x-signature", robinhood::request_signature(*signing_key_, api_key_.view(), ts, base_path_ + path,
                                                             net::method_name(method), body)},
               {"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

}  // namespace zv
