// Construction, credentials, the authenticated request frame and the list of
// open orders of the Coinbase client.
#include "exchanges/coinbase/client.hpp"

#include "core/log.hpp"
#include "exchanges/live/credentials.hpp"
#include "exchanges/live/json_fetch.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::coinbase";

namespace json = live::json;

}  // namespace

CoinbaseClient::CoinbaseClient(std::string api_key_name, std::string private_key_pem,
                               std::optional<std::string> base, std::shared_ptr<net::Runtime> runtime,
                               CoinbaseOptions options)
    : options_(std::move(options)),
      base_(base ? *base : net::endpoint(kEndpoint, kDefaultBase)),
      api_key_name_(live::take_secret(std::move(api_key_name))),
      private_key_pem_(live::take_secret(std::move(private_key_pem))) {
  net::check_credential_url(base_, "coinbase api_url");
  http_ = live::make_venue_http(std::move(runtime), options_.request_timeout, options_.connect_timeout);
}

net::Request CoinbaseClient::authed(net::Method method, const std::string& url_path, std::string body) const {
  net::Request req;
  req.method = method;
  req.url = net::join_url(base_, url_path);
  req.headers = {{"Authorization", "Bearer " + make_token(net::method_name(method), std::string(kRoot) + url_path)},
                 {"Content-Type", "application/json"}};
  req.body = std::move(body);
  return req;
}

std::vector<std::string> CoinbaseClient::list_open_orders() const {
  std::vector<std::string> ids;
  std::string cursor;
  for (std::uint32_t page = 1;; ++page) {
    if (page > options_.max_pages) {
      ZV_LOG(log::Level::Warn, kTarget, "coinbase: cancel-all stopped listing open orders at the page limit",
             log::num("pages", options_.max_pages));
      break;
    }
    std::string path = "/orders/historical/batch?order_status=OPEN&limit=100";
    if (!cursor.empty()) path += "&cursor=" + net::percent_encode(cursor);
    net::HttpResult res = http_->send(authed(net::Method::Get, path, {}));
    if (!res.ok()) throw SdkError::exchange("coinbase cancel-all list failed: " + live::http_error_text(res.error()));
    const net::Response& resp = res.response();
    if (!resp.success())
      throw SdkError::exchange("coinbase cancel-all list failed (" + net::status_line(resp.status) + "): " + resp.body);
    std::string err;
    const auto doc = live::parse_json(resp.body, &err);
    // Without the list nothing can be said about what is open: not "none".
    if (!doc) throw SdkError::exchange("coinbase cancel-all list parse error: " + err);
    const json::value* orders = live::member(*doc, "orders");
    std::size_t listed = 0;
    if (orders && orders->is_array())
      for (const auto& o : orders->get_array()) {
        ++listed;
        std::string id = live::text_or_empty(live::member(o, "order_id"));
        if (!id.empty()) ids.push_back(std::move(id));
      }
    cursor = live::text_or_empty(live::member(*doc, "cursor"));
    const auto has_next = live::as_bool(live::member(*doc, "has_next"));
    if (listed == 0 || cursor.empty() || (has_next && !*has_next)) break;
  }
  return ids;
}

}  // namespace zv
