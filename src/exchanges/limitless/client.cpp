// The Limitless client: construction, credentials, the request plumbing
// (X-API-Key), exchange contracts, positions and the read-only state views.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/ascii.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "crypto/eip712.hpp"
#include "crypto/hmac.hpp"
#include "exchanges/limitless/client.hpp"
#include "exchanges/limitless/signing.hpp"
#include "exchanges/live/credentials.hpp"
#include "exchanges/live/fill_history.hpp"
#include "net/endpoints.hpp"
#include "net/text.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::limitless";

namespace json = live::json;

std::string excerpt(const net::Response& r) { return net::reply_excerpt(r.body, net::kLongExcerpt); }

}  // namespace

namespace limitless {

void check_identifier(std::string_view id, std::string_view what) {
  if (id.empty()) throw SdkError::exchange("limitless: " + std::string(what) + " is empty");
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) throw SdkError::exchange("limitless: invalid characters in " + std::string(what));
  }
  // URL normalisation would turn these into a different path.
  if (id == "." || id == "..")
    throw SdkError::exchange("limitless: " + std::string(what) + " may not be '.' or '..'");
}

std::string iso_millis(double unix_seconds) {
  const auto ms = static_cast<std::int64_t>(std::floor(unix_seconds * 1000.0));
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char out[96];  // room for any int the fields could hold, so nothing is cut
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return out;
}

}  // namespace limitless

// A string member's text, also when empty; nothing for other values.
std::optional<std::string> limitless::text_member(const json::value* v) {
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}


// ---------------------------------------------------------------------------
// Construction and bookkeeping

LimitlessClient::LimitlessClient(std::string api_key, std::string owner_id, std::optional<std::string> private_key,
                                 std::optional<std::string> api_url, std::shared_ptr<net::Runtime> runtime,
                                 std::optional<double> fills_since, LimitlessOptions options,
                                 std::optional<std::string> token_secret)
    : options_(std::move(options)),
      api_key_(live::take_secret(std::move(api_key))),
      owner_id_(live::take_secret(std::move(owner_id))),
      last_fill_time_(live::fill_history_start(fills_since)) {
  struct WipeOnExit {
    std::optional<std::string>& text;
    ~WipeOnExit() {
      if (text) crypto::wipe_string(*text);
    }
  } wipe_key{private_key};
  WipeOnExit wipe_secret{token_secret};
  if (token_secret) {
    std::optional<crypto::SecretBytes> decoded = crypto::decode_base64_secret(*token_secret);
    if (!decoded || decoded->empty())
      throw SdkError::validation("limitless: exchange_secret must be a scoped API token's secret in base64");
    token_secret_ = std::move(*decoded);
  }

  if (private_key && !private_key->empty()) {
    try {
      key_.emplace(crypto::parse_signing_key(*private_key));
      address_ = key_->address();
      ZV_LOG(log::Level::Info, kTarget, "limitless: loaded signing key", log::text("address", key_->address_hex()));
    } catch (const SdkError& e) {
      ZV_LOG(log::Level::Warn, kTarget, "limitless: invalid private key, order signing disabled",
             log::display("error", e.message()));
    }
  } else {
    ZV_LOG(log::Level::Debug, kTarget, "limitless: no private key provided, order signing disabled");
  }
  base_url_ = api_url ? *api_url : net::endpoint(kEndpoint);
  // Every request carries the API key.
  net::check_credential_url(base_url_, "limitless api_url");

  net::ClientOptions http;
  http.timeout = options_.request_timeout;
  http.connect_timeout = options_.connect_timeout;
  http.follow_redirects = false;
  http_ = std::make_unique<live::VenueHttp>(std::move(runtime), http);
}

net::Request LimitlessClient::request(net::Method method, std::string path, std::string body) const {
  net::Request r;
  r.method = method;
  r.url = net::join_url(base_url_, path);
  if (token_secret_.empty()) {
    r.headers.emplace_back("X-API-Key", api_key_.str());
  } else {
    // A scoped token signs "{timestamp}\n{METHOD}\n{path with query}\n{body}"
    // (limitless-sdk 1.3.0 api/hmac.py; the path as below the API base).
    const std::string stamp = limitless::iso_millis(now_unix());
    std::string message = stamp + "\n" + net::method_name(method) + "\n" + path + "\n" + body;
    const crypto::Bytes32 mac = crypto::hmac_sha256(token_secret_.span(), message);
    r.headers.emplace_back("lmts-api-key", api_key_.str());
    r.headers.emplace_back("lmts-timestamp", stamp);
    r.headers.emplace_back("lmts-signature", crypto::base64_encode(mac));
  }
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  r.follow_redirects = false;
  return r;
}

void LimitlessClient::register_exchange_address(const std::string& slug, const crypto::Address& address) {
  const std::string hex = crypto::address_hex(address);
  domain_separators_.with([&](auto& m) {
    if (m.count(limitless::address_key(address))) return;
    m[limitless::address_key(address)] = crypto::eip712_domain_separator(limitless::kDomainName, limitless::kChainId, address);
    ZV_LOG(log::Level::Debug, kTarget, "limitless: cached domain separator for exchange address",
           log::text("address", hex));
  });
  exchange_addresses_.with([&](auto& m) { m[slug] = address; });
  ZV_LOG(log::Level::Info, kTarget, "limitless: registered exchange address", log::text("slug", slug),
         log::text("address", hex));
}

std::optional<crypto::Address> LimitlessClient::exchange_address(const std::string& slug) const {
  return exchange_addresses_.with([&](const auto& m) -> std::optional<crypto::Address> {
    auto it = m.find(slug);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

std::vector<std::string> LimitlessClient::tracked_orders(const std::string& market_id) const {
  return tracked_.with([&](const Tracked& t) { return t.tracker.orders_for_market(market_id); });
}

std::optional<Side> LimitlessClient::known_order_side(const std::string& order_id) const {
  return placed_.with([&](const auto& m) -> std::optional<Side> {
    const Placed* p = m.find(order_id);
    return p ? std::optional<Side>(p->side) : std::nullopt;
  });
}

double LimitlessClient::fill_watermark() const {
  return last_fill_time_.with([](const double& v) { return v; });
}

// A portfolio list: see client.hpp.
json::array LimitlessClient::fetch_list(net::Request req, const std::string& action, const std::string& noun,
                                        std::string_view key) const {
  const net::HttpResult res = http_->send(std::move(req));
  if (!res.ok()) throw SdkError::exchange("limitless: " + action + " failed: " + live::http_error_text(res.error()));
  const net::Response& resp = res.response();
  if (!resp.success()) {
    ZV_LOG(log::Level::Debug, kTarget, "limitless: " + action + " returned non-200", log::num("status", resp.status));
    throw SdkError::refused(resp.status, "limitless: " + action + " failed (" + net::status_line(resp.status) +
                             "): " + excerpt(resp));
  }
  std::string err;
  auto reply = live::parse_json(resp.body, &err);
  if (!reply) throw SdkError::exchange("limitless: " + noun + " parse error: " + err);
  if (reply->is_array()) return std::move(reply->get_array());
  json::value* list = reply->is_object() ? reply->get_object().if_contains(key) : nullptr;
  if (list && list->is_array()) return std::move(list->get_array());
  return {};
}

json::value LimitlessClient::fetch_document(net::Request req, const std::string& action,
                                           const std::string& noun) const {
  const net::HttpResult res = http_->send(std::move(req));
  if (!res.ok()) throw SdkError::exchange("limitless: " + action + " failed: " + live::http_error_text(res.error()));
  const net::Response& resp = res.response();
  if (!resp.success())
    throw SdkError::refused(resp.status, "limitless: " + action + " failed (" + net::status_line(resp.status) +
                                             "): " + excerpt(resp));
  std::string err;
  auto reply = live::parse_json(resp.body, &err);
  if (!reply) throw SdkError::exchange("limitless: " + noun + " parse error: " + err);
  return std::move(*reply);
}

namespace {

// A fee rate in whole basis points: a JSON integer or its decimal text.
std::optional<std::uint64_t> basis_points(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  if (const auto t = live::as_text(v);
      t && !t->empty() && t->size() <= 9 && t->find_first_not_of("0123456789") == std::string_view::npos)
    return std::stoull(std::string(*t));
  return std::nullopt;
}

// The SDK's fee rate where a profile names none.
constexpr std::uint64_t kDefaultFeeRateBps = 300;

}  // namespace

std::uint64_t LimitlessClient::fee_rate_bps(const std::string& slug) {
  limitless::check_identifier(slug, "slug");
  std::optional<bool> collateral = collateral_fee_.with([&](const auto& m) -> std::optional<bool> {
    auto it = m.find(slug);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (!collateral) {
    const json::value market = fetch_document(request(net::Method::Get, "/markets/" + slug),
                                              "market " + slug + " read (for its fee rate)", "market");
    const json::value* venue = live::member(market, "venue");
    if (!venue || !venue->is_object())
      throw SdkError::exchange("limitless: market " + slug + " names no venue: its fee rate is not known");
    // Legacy venues leave feeModuleType out.
    collateral = live::text_or_empty(live::member(*venue, "feeModuleType")) == "COLLATERAL";
    collateral_fee_.with([&](auto& m) { m[slug] = *collateral; });
  }
  if (*collateral) return 0;
  if (const auto known = profile_fee_bps_.with([](const auto& v) { return v; })) return *known;
  const json::value profile =
      fetch_document(request(net::Method::Get, "/profiles/" + crypto::checksum_address(address_)),
                     "profile read (for the fee rate)", "profile");
  const json::value* rank = live::member(profile, "rank");
  const json::value* rate = rank ? live::member(*rank, "feeRateBps") : nullptr;
  std::uint64_t bps = kDefaultFeeRateBps;
  if (rate && !rate->is_null()) {
    const auto read = basis_points(rate);
    if (!read) throw SdkError::exchange("limitless: the profile's rank.feeRateBps is not a whole number of basis points");
    bps = *read;
  }
  profile_fee_bps_.with([&](auto& v) { v = bps; });
  ZV_LOG(log::Level::Info, kTarget, "limitless: profile fee rate read", log::num("fee_rate_bps", bps));
  return bps;
}

// ---------------------------------------------------------------------------
// Open orders

std::string LimitlessClient::listed_order_id(const json::value& order) {
  const json::value* id = live::first_member(order, {"id", "orderId"});
  return id && id->is_int64() ? std::to_string(id->get_int64()) : live::text_or_empty(id);
}

json::array LimitlessClient::live_orders_of(const std::string& slug) const {
  limitless::check_identifier(slug, "slug");
  return fetch_list(request(net::Method::Get, "/markets/" + slug + "/user-orders?statuses=LIVE&limit=" +
                                                  std::to_string(options_.open_orders_limit)),
                    "open orders of " + slug, "open order", "orders");
}

std::optional<std::vector<VenueOpenOrder>> LimitlessClient::list_open_orders() {
  std::vector<std::string> slugs = exchange_addresses_.with([](const auto& m) {
    std::vector<std::string> out;
    for (const auto& [slug, _] : m) out.push_back(slug);
    return out;
  });
  tracked_.with([&](const Tracked& t) {
    for (const auto& m : t.markets)
      if (std::find(slugs.begin(), slugs.end(), m) == slugs.end()) slugs.push_back(m);
  });
  std::sort(slugs.begin(), slugs.end());

  std::vector<VenueOpenOrder> out;
  const std::string limit = std::to_string(options_.open_orders_limit);
  for (const auto& slug : slugs) {
    const json::array orders = live_orders_of(slug);
    // The listing has no further pages: a full one may hide orders.
    if (orders.size() >= options_.open_orders_limit)
      throw SdkError::exchange("limitless: market " + slug + " lists " + std::to_string(orders.size()) +
                               " open orders, as many as one listing returns; the list would be incomplete");
    for (const auto& o : orders) {
      VenueOpenOrder v;
      v.order_id = listed_order_id(o);
      if (v.order_id.empty()) continue;
      v.market_id = slug;
      const json::value* side = live::member(o, "side");
      const auto side_text = live::as_text(side);
      const bool sell = (side_text && ascii_iequals(*side_text, "sell")) ||
                        (side && side->is_number() && live::number_or_zero(side) == 1.0);
      v.order_side = sell ? OrderSide::Sell : OrderSide::Buy;
      v.side = placed_.with([&](const auto& m) {
        const Placed* p = m.find(v.order_id);
        return p ? p->side : Side::Yes;
      });
      if (const auto outcome = live::as_text(live::member(o, "outcome")); outcome && ascii_iequals(*outcome, "no"))
        v.side = Side::No;
      v.price = live::number_or_zero(live::member(o, "price"));
      v.size = live::number_or_zero(live::first_member(o, {"originalSize", "quantity", "size"}));
      v.filled_size = live::number_or_zero(live::first_member(o, {"filledSize", "sizeMatched", "matchedQuantity"}));
      if (!std::isfinite(v.price)) v.price = 0.0;
      if (!std::isfinite(v.size)) v.size = 0.0;
      if (!std::isfinite(v.filled_size)) v.filled_size = 0.0;
      out.push_back(std::move(v));
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Positions

std::vector<Position> LimitlessClient::fetch_positions() {
  // Reconciling against an empty list after a refusal would be wrong.
  const json::array entries =
      fetch_list(request(net::Method::Get, "/portfolio/positions"), "position fetch", "position", "positions");
  std::vector<Position> out;
  for (const auto& e : entries) {
    const double size = live::number_or_zero(live::member(e, "size"));
    if (!std::isfinite(size) || size == 0.0) continue;
    Position p;
    p.market_id = limitless::text_member(live::first_member(e, {"slug", "asset_id"})).value_or("");
    p.size = size;
    p.avg_entry_price = live::number_or_zero(live::first_member(e, {"avgPrice", "avg_price"}));
    p.side = Side::Yes;
    if (auto outcome = live::as_text(live::first_member(e, {"outcome", "side"})); outcome && !outcome->empty()) {
      if (ascii_iequals(*outcome, "yes")) {
        p.side = Side::Yes;
      } else if (ascii_iequals(*outcome, "no")) {
        p.side = Side::No;
      } else {
        ZV_LOG(log::Level::Warn, kTarget, "limitless: unknown position outcome, defaulting to YES",
               log::text("outcome", *outcome));
      }
    }
    p.token_id = limitless::text_member(live::first_member(e, {"tokenId", "asset_id"}));
    p.exchange = "limitless";
    p.multiplier = 1.0;
    out.push_back(std::move(p));
  }
  if (!out.empty())
    ZV_LOG(log::Level::Info, kTarget, "limitless: fetched positions for reconciliation",
           log::num("count", static_cast<std::uint64_t>(out.size())));
  return out;
}

}  // namespace zv
