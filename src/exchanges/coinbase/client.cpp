// Construction, credentials, the authenticated request frame and the list of
// open orders of the Coinbase client.
#include "exchanges/coinbase/client.hpp"

#include <cmath>
#include <unordered_set>

#include "core/clock.hpp"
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
      fills_since_(options_.fills_since.value_or(now_unix())),
      base_(base ? *base : net::endpoint(kEndpoint)),
      api_key_name_(live::take_secret(std::move(api_key_name))),
      private_key_pem_(live::take_secret(std::move(private_key_pem))) {
  net::check_credential_url(base_, "coinbase api_url");
  http_ = live::make_venue_http(std::move(runtime), options_.request_timeout, options_.connect_timeout);
  // Read whatever the credentials: a switch that cannot be read is refused now.
  const bool switched_on = live::stream_switched_on(kUserStreamVariable);
  if (!api_key_name_.view().empty() && !private_key_pem_.view().empty() && switched_on) start_user_stream();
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

std::vector<VenueOpenOrder> CoinbaseClient::open_orders(std::string_view what) const {
  const std::string failed = "coinbase " + std::string(what);
  std::vector<VenueOpenOrder> out;
  std::unordered_set<std::string> listed;
  // Every state the venue holds an order live in: OPEN (a partly filled
  // order among them) and the states of an order not yet, or not only, on
  // the book. OPEN is asked for on its own: the venue does not pair it.
  for (const std::string_view query : kLiveStatusQueries) {
    std::string cursor;
    for (std::uint32_t page = 1;; ++page) {
      if (page > options_.max_pages) {
        ZV_LOG(log::Level::Warn, kTarget, "coinbase: open-order listing stopped at the page limit",
               log::text("for", std::string(what)), log::num("pages", options_.max_pages));
        break;
      }
      std::string path = "/orders/historical/batch?" + std::string(query) + "&limit=100";
      if (!cursor.empty()) path += "&cursor=" + net::percent_encode(cursor);
      net::HttpResult res = http_->send(authed(net::Method::Get, path, {}));
      if (!res.ok()) throw SdkError::exchange(failed + " failed: " + live::http_error_text(res.error()));
      const net::Response& resp = res.response();
      if (!resp.success())
        throw SdkError::refused(resp.status, failed + " failed (" + net::status_line(resp.status) + "): " + resp.body);
      std::string err;
      const auto doc = live::parse_json(resp.body, &err);
      // Without the list nothing can be said about what is open: not "none".
      if (!doc) throw SdkError::exchange(failed + " parse error: " + err);
      const json::value* orders = live::member(*doc, "orders");
      std::size_t count = 0;
      if (orders && orders->is_array())
        for (const auto& o : orders->get_array()) {
          ++count;
          VenueOpenOrder v;
          v.order_id = live::text_or_empty(live::member(o, "order_id"));
          if (v.order_id.empty() || !listed.insert(v.order_id).second) continue;
          v.market_id = live::text_or_empty(live::member(o, "product_id"));
          v.side = Side::Long;
          const auto side = live::as_text(live::member(o, "side"));
          v.order_side = side && *side == "SELL" ? OrderSide::Sell : OrderSide::Buy;
          // The one configuration the order was placed under holds its size
          // and limit price.
          if (const json::value* conf = live::member(o, "order_configuration"); conf && conf->is_object())
            for (const auto& kv : conf->get_object()) {
              if (!kv.value().is_object()) continue;
              v.size = live::number_or_zero(live::member(kv.value(), "base_size"));
              v.price = live::number_or_zero(live::member(kv.value(), "limit_price"));
              break;
            }
          v.filled_size = live::number_or_zero(live::member(o, "filled_size"));
          if (const auto created = live::as_text(live::member(o, "created_time")))
            v.created_at = coinbase::parse_trade_time(*created);
          for (double* x : {&v.price, &v.size, &v.filled_size, &v.created_at})
            if (!std::isfinite(*x)) *x = 0.0;
          out.push_back(std::move(v));
        }
      cursor = live::text_or_empty(live::member(*doc, "cursor"));
      const auto has_next = live::as_bool(live::member(*doc, "has_next"));
      if (count == 0 || cursor.empty() || (has_next && !*has_next)) break;
    }
  }
  return out;
}

std::optional<std::vector<VenueOpenOrder>> CoinbaseClient::list_open_orders() {
  std::vector<VenueOpenOrder> listed = open_orders("open orders");
  for (const VenueOpenOrder& v : listed) note_venue_order(v.order_id, v.filled_size, false, v.market_id);
  return listed;
}

}  // namespace zv
