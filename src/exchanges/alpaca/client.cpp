// Construction, environments, credentials and the request frame of the
// Alpaca client.
#include "exchanges/alpaca/client.hpp"

#include <cmath>
#include <unordered_set>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "exchanges/live/brokerage.hpp"
#include "exchanges/live/brokerage_orders.hpp"
#include "exchanges/live/credentials.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

constexpr const char* kUserAgent = "zorvane-sdk/0.8.8";

}  // namespace

std::string AlpacaClient::live_base() { return net::endpoint("alpaca_live"); }
std::string AlpacaClient::paper_base() { return net::endpoint("alpaca_paper"); }

bool AlpacaClient::is_paper(const std::optional<std::string>& api_url) {
  if (!api_url) return true;
  const std::string paper = paper_base();
  return *api_url == paper || (api_url->size() > paper.size() && api_url->compare(0, paper.size(), paper) == 0 &&
                               (*api_url)[paper.size()] == '/');
}

AlpacaClient::AlpacaClient(std::string key_id, std::string secret_key, std::optional<std::string> base, bool paper,
                           std::shared_ptr<net::Runtime> runtime, double start_time)
    : base_url_(base ? *base : (paper ? paper_base() : live_base())),
      key_id_(live::take_secret(std::move(key_id))),
      secret_key_(live::take_secret(std::move(secret_key))),
      http_(std::move(runtime), brokerage::http_options()),
      last_fill_time_(start_time),
      open_size_(),
      start_time_(start_time),
      paper_(paper) {
  net::check_credential_url(base_url_, "alpaca api_url");
  // Read whatever the credentials: a switch that cannot be read is refused now.
  const bool switched_on = live::stream_switched_on(kUserStreamVariable);
  if (!key_id_.view().empty() && !secret_key_.view().empty() && switched_on) start_trade_stream();
}

net::Request AlpacaClient::make(net::Method method, const std::string& path, std::string body) const {
  net::Request r;
  r.method = method;
  r.url = net::join_url(base_url_, path);
  r.headers = {{"APCA-API-KEY-ID", key_id_.str()}, {"APCA-API-SECRET-KEY", secret_key_.str()},
               {"User-Agent", kUserAgent}};
  if (!body.empty()) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
  }
  return r;
}

}  // namespace zv

namespace zv {

std::optional<std::vector<VenueOpenOrder>> AlpacaClient::list_open_orders() {
  std::vector<VenueOpenOrder> out;
  std::unordered_set<std::string> listed;
  std::string after;
  // Oldest first, each page after the last one's submission time (less a
  // millisecond, so orders sharing that time are not skipped; repeats are
  // dropped by id).
  for (int page = 0; page < kMaxOpenOrderPages; ++page) {
    std::string path = "/v2/orders?status=open&direction=asc&limit=" + std::to_string(kOpenOrderPage);
    if (!after.empty()) path += "&after=" + net::percent_encode(after);
    const auto res = http_.send(make(net::Method::Get, path));
    const auto& r = brokerage::success_or_throw(res, "alpaca open orders failed", "alpaca open orders failed");
    const auto doc = brokerage::json_or_throw(r.body, "alpaca open orders parse error: ");
    if (!doc.is_array()) throw SdkError::exchange("alpaca open orders: the reply is not a list");
    const auto& arr = doc.get_array();
    std::size_t fresh = 0;
    for (const auto& el : arr) {
      const std::string id = live::text_or_empty(live::member(el, "id"));
      if (id.empty() || !listed.insert(id).second) continue;
      ++fresh;
      VenueOpenOrder o;
      o.order_id = id;
      o.market_id = live::text_or_empty(live::member(el, "symbol"));
      o.side = Side::Long;
      const auto side = live::as_text(live::member(el, "side"));
      o.order_side = side && ascii_iequals(*side, "sell") ? OrderSide::Sell : OrderSide::Buy;
      o.price = live::number_or_zero(live::member(el, "limit_price"));
      o.size = live::number_or_zero(live::member(el, "qty"));
      o.filled_size = live::number_or_zero(live::member(el, "filled_qty"));
      o.created_at = brokerage::parse_iso_time(live::member(el, "submitted_at"));
      if (!(o.created_at > 0)) o.created_at = brokerage::parse_iso_time(live::member(el, "created_at"));
      for (double* v : {&o.price, &o.size, &o.filled_size, &o.created_at})
        if (!std::isfinite(*v)) *v = 0.0;
      out.push_back(std::move(o));
    }
    if (arr.size() < static_cast<std::size_t>(kOpenOrderPage) || fresh == 0) break;
    const double last = brokerage::parse_iso_time(live::member(arr.back(), "submitted_at"));
    if (!(last > 0)) break;
    after = brokerage::format_iso_millis(last - 0.001);
  }
  return out;
}

}  // namespace zv
