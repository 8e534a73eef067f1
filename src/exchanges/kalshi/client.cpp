// Construction, request plumbing and the account reads (positions) of the
// Kalshi client. Orders are in orders.cpp, fills in fills.cpp, the request
// signature in signing.cpp.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/log.hpp"
#include "exchanges/kalshi/client.hpp"
#include "exchanges/live/credentials.hpp"
#include "exchanges/live/json_fetch.hpp"
#include "net/endpoints.hpp"
#include "net/text.hpp"

namespace zv {

namespace kalshi {

std::uint64_t unix_millis_now() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace kalshi

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::kalshi";

namespace json = live::json;

std::optional<crypto::SecretString> take_optional(std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return live::take_secret(std::move(*text));
}

// Where the fill history starts: the given time, else now (seconds).
double start_of_history(const std::optional<double>& fills_since) {
  if (fills_since && std::isfinite(*fills_since)) return std::max(0.0, *fills_since);
  return static_cast<double>(kalshi::unix_millis_now()) / 1000.0;
}

// A count under its fixed-point name, else under its older integer name.
double count_of(const json::value& o, std::string_view fixed_point, std::string_view integer) {
  if (const json::value* v = live::member(o, fixed_point)) return live::number_or_zero(v);
  return live::number_or_zero(live::member(o, integer));
}

// ten-thousandths of a dollar, as the venue prices
double four_decimals(double price) { return std::round(price * 10'000.0) / 10'000.0; }

}  // namespace


KalshiClient::KalshiClient(std::optional<std::string> email, std::optional<std::string> password,
                           std::optional<std::string> api_key_id, std::optional<std::string> base,
                           std::shared_ptr<net::Runtime> runtime, KalshiOptions options,
                           std::optional<double> fills_since)
    : options_(std::move(options)),
      base_(base ? *base : net::endpoint(kEndpoint)),
      api_key_id_(take_optional(api_key_id)),
      email_(take_optional(email)),
      password_(take_optional(password)) {
  net::check_credential_url(base_, "kalshi api_url");
  if (password_) {
    const std::string_view pem = password_->view();
    if (pem.find("BEGIN") != std::string_view::npos && pem.find("PRIVATE KEY") != std::string_view::npos) {
      try {
        key_ = crypto::RsaPrivateKey::from_pem(pem);
        ZV_LOG(log::Level::Info, kTarget, "kalshi: loaded RSA private key for API key auth");
      } catch (const SdkError& e) {
        ZV_LOG(log::Level::Warn, kTarget, "kalshi: failed to parse private_key as PEM, RSA auth disabled",
               log::text("error", e.detail()));
      }
    }
  }
  http_ = live::make_venue_http(std::move(runtime), options_.request_timeout, options_.connect_timeout);
  history_start_ = start_of_history(fills_since);
  if (options_.user_stream && api_key_id_ && key_ && kalshi::user_stream_enabled()) start_user_stream();
}


net::Request KalshiClient::signed_request(net::Method method, const std::string& url_path, std::string_view sign_path,
                                          std::string body) const {
  net::Request req;
  req.method = method;
  req.url = net::join_url(base_, url_path);
  req.headers = sign_request(net::method_name(method), sign_path);
  req.body = std::move(body);
  return req;
}


std::vector<Position> KalshiClient::fetch_positions() {
  if (!api_key_id_ || !key_) {
    ZV_LOG(log::Level::Debug, kTarget, "kalshi: skipping position fetch (no auth configured)");
    return {};
  }
  const auto doc = live::fetch_document(
      http_->send(signed_request(net::Method::Get, "/portfolio/positions", "/trade-api/v2/portfolio/positions", {})),
      "kalshi", "position", kTarget);
  if (!doc) return {};
  const json::value* list = live::first_member(*doc, {"market_positions", "positions"});
  std::vector<Position> out;
  if (!list || !list->is_array()) return out;
  for (const auto& e : list->get_array()) {
    std::string ticker = live::text_or_empty(live::member(e, "ticker"));
    if (ticker.empty()) continue;
    double q = 0.0;
    const json::value* fp = live::member(e, "position_fp");
    const double fpv = live::number_or_zero(fp);
    if (std::isnan(fpv)) continue;
    if (fpv != 0.0) {
      q = fpv;
    } else {
      q = live::number_or_zero(live::member(e, "position"));
      if (q == 0.0 || std::isnan(q)) continue;
    }
    Position p;
    p.market_id = std::move(ticker);
    p.side = q < 0.0 ? Side::No : Side::Yes;
    p.size = std::fabs(q);
    const double traded = live::number_or_zero(live::member(e, "total_traded_dollars"));
    p.avg_entry_price = traded > 0.0 ? traded / p.size : 0.0;
    p.realized_pnl = live::number_or_zero(live::member(e, "realized_pnl_dollars"));
    p.unrealized_pnl = live::number_or_zero(live::member(e, "market_exposure_dollars")) - p.size * p.avg_entry_price;
    p.exchange = "kalshi";
    p.multiplier = 1.0;
    out.push_back(std::move(p));
  }
  live::log_positions_fetched("kalshi", kTarget, out.size());
  return out;
}

// ---------------------------------------------------------------------------
// Orders the venue holds

std::vector<json::value> KalshiClient::list_orders(const std::vector<std::pair<std::string, std::string>>& query) const {
  std::vector<json::value> out;
  std::string cursor;
  for (std::uint32_t page = 0; page < options_.max_order_pages; ++page) {
    std::string q;
    for (const auto& [name, value] : query) q += (q.empty() ? "" : "&") + name + "=" + live::form_encode(value);
    if (!cursor.empty()) q += (q.empty() ? "cursor=" : "&cursor=") + live::form_encode(cursor);
    const std::string path = "/portfolio/orders" + (q.empty() ? std::string() : "?" + q);
    const net::HttpResult res =
        http_->send(signed_request(net::Method::Get, path, std::string(kSignedRoot) + "/portfolio/orders", {}));
    if (!res.ok()) throw SdkError::exchange("kalshi: order listing failed: " + live::http_error_text(res.error()));
    const net::Response& resp = res.response();
    if (!resp.success())
      throw SdkError::refused(resp.status, "kalshi: order listing failed (" + net::status_line(resp.status) +
                               "): " + net::reply_excerpt(resp.body, net::kLongExcerpt));
    std::string err;
    const auto doc = live::parse_json(resp.body, &err);
    if (!doc) throw SdkError::exchange("kalshi: order listing parse error: " + err);
    const json::value* orders = live::member(*doc, "orders");
    if (!orders || !orders->is_array())
      throw SdkError::exchange("kalshi: order listing without an orders list: " +
                               net::reply_excerpt(resp.body, net::kLongExcerpt));
    for (const auto& o : orders->get_array()) out.push_back(o);
    cursor = live::text_or_empty(live::member(*doc, "cursor"));
    if (cursor.empty() || orders->get_array().empty()) return out;
  }
  throw SdkError::exchange("kalshi: order listing runs past " + std::to_string(options_.max_order_pages) + " pages");
}

std::optional<std::vector<VenueOpenOrder>> KalshiClient::list_open_orders() {
  std::vector<VenueOpenOrder> out;
  for (const auto& o : list_orders({{"status", "resting"}})) {
    VenueOpenOrder v;
    v.order_id = live::text_or_empty(live::member(o, "order_id"));
    if (v.order_id.empty()) continue;
    v.market_id = live::text_or_empty(live::member(o, "ticker"));
    // When the venue took it (Order.created_time, docs.kalshi.com
    // api-reference/orders/get-orders); 0 when it gives none.
    v.created_at = kalshi::fill_time(live::member(o, "created_time"));
    // Its direction as the order states it (kalshi::read_direction), never
    // assumed: one that does not say it is left out and told.
    std::string why;
    const auto direction = kalshi::read_direction(o, &why);
    if (direction) v.price = kalshi::price_on(o, direction->side, &why);
    if (!direction || !std::isfinite(v.price)) {
      ZV_LOG(log::Level::Warn, kTarget, "kalshi: a resting order's direction or price does not read; left out",
             log::text("order_id", v.order_id), log::text("market", v.market_id), log::text("reason", why));
      continue;
    }
    v.side = direction->side;
    v.order_side = direction->order_side;
    const double filled = count_of(o, "fill_count_fp", "fill_count");
    const double initial = count_of(o, "initial_count_fp", "initial_count");
    v.filled_size = std::isfinite(filled) && filled > 0.0 ? filled : 0.0;
    v.size = std::isfinite(initial) && initial > 0.0
                 ? initial
                 : v.filled_size + std::max(0.0, count_of(o, "remaining_count_fp", "remaining_count"));
    // A NO order this client placed as its YES mirror, in its own terms again.
    const bool mirrored = no_orders_.with([&](const auto& m) { return m.contains(v.order_id); });
    if (mirrored && v.side == Side::Yes) {
      v.side = Side::No;
      v.order_side = v.order_side == OrderSide::Buy ? OrderSide::Sell : OrderSide::Buy;
      v.price = four_decimals(1.0 - v.price);
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<std::string> KalshiClient::venue_resting_ids(const std::optional<std::string>& market,
                                                         const char* failed_message,
                                                         std::unordered_map<std::string, std::string>* markets) const {
  std::vector<std::pair<std::string, std::string>> query{{"status", "resting"}};
  if (market) query.emplace_back("ticker", *market);
  std::vector<std::string> ids;
  try {
    for (const auto& o : list_orders(query)) {
      std::string id = live::text_or_empty(live::member(o, "order_id"));
      // Another market's order in a scoped listing is not this call's to cancel.
      std::string ticker = live::text_or_empty(live::member(o, "ticker"));
      if (market && ticker != *market) continue;
      if (id.empty()) continue;
      if (markets) (*markets)[id] = std::move(ticker);
      ids.push_back(std::move(id));
    }
  } catch (const SdkError& e) {
    // The orders the client tracks are still cancelled.
    ZV_LOG(log::Level::Warn, kTarget, failed_message, log::text("error", e.message()));
  }
  return ids;
}

// ---------------------------------------------------------------------------
// Market rules

std::optional<kalshi::MarketRules> KalshiClient::market_rules(const std::string& ticker) {
  if (auto known = rules_.with([&](const auto& m) -> std::optional<kalshi::MarketRules> {
        auto it = m.find(ticker);
        return it == m.end() ? std::nullopt : std::optional<kalshi::MarketRules>(it->second);
      }))
    return known;
  const std::string path = "/markets/" + live::form_encode(ticker);
  std::optional<json::value> doc;
  std::string problem;
  try {
    const net::HttpResult res = http_->send(signed_request(net::Method::Get, path, std::string(kSignedRoot) + path, {}));
    if (!res.ok()) {
      problem = live::http_error_text(res.error());
    } else if (!res.response().success()) {
      problem = net::status_line(res.response().status);
    } else {
      doc = live::parse_json(res.response().body, &problem);
    }
  } catch (const SdkError& e) {
    problem = e.message();
  }
  std::optional<kalshi::MarketRules> rules = doc ? kalshi::read_market_rules(*doc) : std::nullopt;
  if (!rules) {
    // The venue still checks the order; the rules are asked for again next time.
    ZV_LOG(log::Level::Debug, kTarget, "kalshi: market rules not available", log::text("ticker", ticker),
           log::text("error", problem.empty() ? "no price grid in the reply" : problem));
    return std::nullopt;
  }
  rules_.with([&](auto& m) {
    if (m.size() >= live::kTrackedOrders) m.clear();
    m[ticker] = *rules;
  });
  return rules;
}

}  // namespace zv
