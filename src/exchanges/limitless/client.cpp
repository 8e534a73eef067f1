// The Limitless client: construction, order signing and submission, cancels,
// fills and positions.
#include <cmath>

#include "core/ascii.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "crypto/eip712.hpp"
#include "exchanges/live/credentials.hpp"
#include "exchanges/live/fill_ids.hpp"
#include "exchanges/live/fill_polling.hpp"
#include "exchanges/limitless/limitless.hpp"
#include "net/endpoints.hpp"
#include "net/text.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::limitless";
constexpr std::size_t kOrderSidesCap = 10'000;

namespace json = live::json;

std::string address_key(const crypto::Address& a) { return std::string(a.begin(), a.end()); }

std::string excerpt(const net::Response& r) { return net::reply_excerpt(r.body, net::kLongExcerpt); }

// A portfolio list: the reply when it is an array, else its `key` member when
// that is one, else empty. A failed or refused request and an unreadable reply
// are exchange errors "limitless: {action} failed..." / "limitless: {noun}
// parse error: ...", never an empty list.
json::array fetch_list(const live::VenueHttp& http, net::Request req, const std::string& action,
                       const std::string& noun, std::string_view key) {
  const net::HttpResult res = http.send(std::move(req));
  if (!res.ok()) throw SdkError::exchange("limitless: " + action + " failed: " + live::http_error_text(res.error()));
  const net::Response& resp = res.response();
  if (!resp.success()) {
    ZV_LOG(log::Level::Debug, kTarget, "limitless: " + action + " returned non-200", log::num("status", resp.status));
    throw SdkError::exchange("limitless: " + action + " failed (" + net::status_line(resp.status) +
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

// A string member's text, also when empty; nothing for other values.
std::optional<std::string> text_member(const json::value* v) {
  if (v && v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Signing helpers

namespace limitless {

crypto::Bytes32 order_digest(const Order& o, const crypto::Bytes32& domain_separator) {
  const crypto::Eip712Value values[] = {
      crypto::Eip712Value::uint(o.salt),         crypto::Eip712Value::address(o.maker),
      crypto::Eip712Value::address(o.signer),    crypto::Eip712Value::address(o.taker),
      crypto::Eip712Value::word(o.token_id),     crypto::Eip712Value::word(o.maker_amount),
      crypto::Eip712Value::word(o.taker_amount), crypto::Eip712Value::uint(o.expiration),
      crypto::Eip712Value::uint(o.nonce),        crypto::Eip712Value::uint(o.fee_rate_bps),
      crypto::Eip712Value::uint(o.side),         crypto::Eip712Value::uint(o.signature_type)};
  const auto& schema = crypto::polymarket_order_schema(crypto::PolymarketOrderFormat::V1);
  return crypto::typed_data_digest(domain_separator, crypto::hash_struct(schema, values));
}

std::pair<crypto::uint128, crypto::uint128> order_amounts(double price, double size, OrderSide side) {
  constexpr double kTwo128 = 340282366920938463463374607431768211456.0;
  const double notional = price * size * 1'000'000.0;
  if (!std::isfinite(notional) || notional > kTwo128) throw SdkError::validation("Order price*size amount overflow");
  const double quantity = size * 1'000'000.0;
  if (!std::isfinite(quantity) || quantity > kTwo128) throw SdkError::validation("Order size amount overflow");
  auto to_u128 = [](double v) -> crypto::uint128 {
    const double r = std::round(v);
    if (!(r > 0.0)) return 0;
    if (r >= kTwo128) return ~crypto::uint128{0};
    return static_cast<crypto::uint128>(r);
  };
  const crypto::uint128 n = to_u128(notional), q = to_u128(quantity);
  return side == OrderSide::Buy ? std::pair{n, q} : std::pair{q, n};
}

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

std::uint64_t fresh_salt() {
  std::uint64_t v = 0;
  random_bytes(&v, sizeof v);
  return v & ((std::uint64_t{1} << 53) - 1);
}

}  // namespace limitless

// ---------------------------------------------------------------------------
// Construction and bookkeeping

LimitlessClient::LimitlessClient(std::string api_key, std::string owner_id, std::optional<std::string> private_key,
                                 std::optional<std::string> api_url, std::shared_ptr<net::Runtime> runtime,
                                 LimitlessOptions options)
    : options_(std::move(options)),
      api_key_(live::take_secret(std::move(api_key))),
      owner_id_(live::take_secret(std::move(owner_id))) {
  struct WipeOnExit {
    std::optional<std::string>& text;
    ~WipeOnExit() {
      if (text) crypto::wipe_string(*text);
    }
  } wipe_key{private_key};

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
  base_url_ = api_url ? *api_url : net::endpoint(kEndpoint, kDefaultUrl);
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
  r.headers.emplace_back("X-API-Key", api_key_.str());
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  r.follow_redirects = false;
  return r;
}

void LimitlessClient::register_exchange_address(const std::string& slug, const crypto::Address& address) {
  const std::string hex = crypto::address_hex(address);
  domain_separators_.with([&](auto& m) {
    if (m.count(address_key(address))) return;
    m[address_key(address)] = crypto::eip712_domain_separator(limitless::kDomainName, limitless::kChainId, address);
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
  return order_sides_.with([&](const auto& m) -> std::optional<Side> {
    auto it = m.find(order_id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

double LimitlessClient::fill_watermark() const {
  return last_fill_time_.with([](const double& v) { return v; });
}

// ---------------------------------------------------------------------------
// Orders

LimitlessClient::SignedOrder LimitlessClient::sign_order(const OrderRequest& r) const {
  if (!key_) throw SdkError::exchange("limitless: cannot submit signed orders without a private key");
  if (!std::isfinite(r.price) || r.price <= 0.0) throw SdkError::exchange("limitless: invalid price: " + fmt_float(r.price));
  if (!std::isfinite(r.size) || r.size <= 0.0) throw SdkError::exchange("limitless: invalid size: " + fmt_float(r.size));
  const auto contract = exchange_address(r.market_id);
  if (!contract)
    throw SdkError::exchange("limitless: no exchange address registered for slug '" + r.market_id +
                             "'. Call register_limitless_exchange_address() first.");
  const auto separator = domain_separators_.with([&](const auto& m) -> std::optional<crypto::Bytes32> {
    auto it = m.find(address_key(*contract));
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (!separator)
    throw SdkError::exchange("limitless: domain separator not cached for address 0x" +
                             crypto::hex_encode(*contract));

  SignedOrder s;
  limitless::Order& o = s.order;
  o.salt = limitless::fresh_salt();
  // A token id of 2^256 or more would wrap onto another token: refused.
  o.token_id = crypto::parse_uint256_decimal_strict(r.token_id ? *r.token_id : r.market_id);
  s.token_text = crypto::uint256_to_decimal(o.token_id);
  const auto [maker_amount, taker_amount] = limitless::order_amounts(r.price, r.size, r.order_side);
  o.maker = address_;
  o.signer = address_;
  o.maker_amount = crypto::word_from_u128(maker_amount);
  o.taker_amount = crypto::word_from_u128(taker_amount);
  o.side = r.order_side == OrderSide::Buy ? 0 : 1;
  s.signature = crypto::sign_digest_recoverable(*key_, limitless::order_digest(o, *separator));
  return s;
}

std::string LimitlessClient::order_body(const SignedOrder& s, const OrderRequest& r) const {
  const limitless::Order& o = s.order;
  json::object order;
  order["salt"] = o.salt;
  // The venue asks for checksummed addresses.
  order["maker"] = crypto::checksum_address(o.maker);
  order["signer"] = crypto::checksum_address(o.signer);
  order["taker"] = "0x0000000000000000000000000000000000000000";
  order["tokenId"] = s.token_text;
  order["makerAmount"] = crypto::uint256_to_decimal(o.maker_amount);
  order["takerAmount"] = crypto::uint256_to_decimal(o.taker_amount);
  order["expiration"] = "0";
  order["nonce"] = "0";
  order["feeRateBps"] = "0";
  order["side"] = o.side == 0 ? "BUY" : "SELL";
  order["signatureType"] = 0;
  order["signature"] = crypto::hex_encode(s.signature, true);

  json::object body;
  body["order"] = std::move(order);
  // The owner is the venue's numeric profile id; a text that is not one is
  // sent as given.
  const std::string_view owner = owner_id_.view();
  const bool numeric = !owner.empty() && owner.size() <= 15 &&
                       owner.find_first_not_of("0123456789") == std::string_view::npos &&
                       (owner.size() == 1 || owner[0] != '0');
  if (numeric)
    body["ownerId"] = std::stoull(std::string(owner));
  else
    body["ownerId"] = owner;
  const char* type = "GTC";
  if (r.order_type == OrderType::Market) {
    type = "FOK";
  } else {
    switch (r.time_in_force) {
      case TimeInForce::GTC: type = "GTC"; break;
      case TimeInForce::GTD: type = "GTD"; break;
      case TimeInForce::FOK: type = "FOK"; break;
      case TimeInForce::FAK: type = "FAK"; break;
      case TimeInForce::Day: type = "GTC"; break;
    }
  }
  body["orderType"] = type;
  body["marketSlug"] = r.market_id;
  return live::compact(body);
}

std::string LimitlessClient::post_order(const OrderRequest& r) {
  const SignedOrder signed_order = sign_order(r);
  const std::string body = order_body(signed_order, r);
  ZV_LOG(log::Level::Debug, kTarget, "limitless: submitting order", log::text("market", r.market_id),
         log::display("side", r.order_side == OrderSide::Buy ? "Buy" : "Sell"), log::num("price", r.price),
         log::num("size", r.size), log::flag("signed", true));

  const live::RetryLog retry_log{kTarget, "limitless: rate limited (429), retrying"};
  const net::RetryOutcome out =
      http_->send_with_retry([&](int) { return request(net::Method::Post, "/orders", body); }, options_.submit_retry,
                             &retry_log);
  if (!out.result.ok())
    throw SdkError::exchange("limitless request failed for market " + r.market_id + ": " +
                             live::http_error_text(out.result.error()));
  const net::Response& resp = out.result.response();
  if (resp.status == 401 || resp.status == 403)
    throw SdkError::exchange("limitless: forbidden (" + std::to_string(resp.status) +
                             ") -- check API key: " + excerpt(resp));
  if (!resp.success()) {
    const std::string text = excerpt(resp);
    ZV_LOG(log::Level::Error, kTarget, "limitless: order rejected", log::num("status", resp.status),
           log::text("body", text));
    throw SdkError::exchange("limitless order rejected (" + net::status_line(resp.status) + "): " + text);
  }
  std::string err;
  const auto reply = live::parse_json(resp.body, &err);
  if (!reply) throw SdkError::exchange("limitless parse error: " + err);
  const json::value* id = live::first_member(*reply, {"orderId", "orderID", "id"});
  if (!id) {
    // The venue's current reply nests the order: {"order": {"id": ...}}.
    const json::value* order = live::member(*reply, "order");
    if (order) id = live::member(*order, "id");
  }
  const auto text = live::as_text(id);
  if (!text || text->empty())
    throw SdkError::exchange("limitless: response missing order ID: " + live::compact(*reply));
  const std::string order_id(*text);
  if (out.attempts <= 1)
    ZV_LOG(log::Level::Info, kTarget, "limitless: order accepted", log::text("order_id", order_id));
  else
    ZV_LOG(log::Level::Info, kTarget, "limitless: order accepted (after retry)", log::text("order_id", order_id),
           log::num("attempts", out.attempts));
  return order_id;
}

std::string LimitlessClient::submit_order(const OrderRequest& request) {
  const OrderRequest r = request;
  const std::string id = post_order(r);
  tracked_.with([&](Tracked& t) {
    t.tracker.track(r.market_id, id);
    t.markets.insert(r.market_id);
  });
  order_sides_.with([&](auto& m) {
    m[id] = r.side;
    if (m.size() > kOrderSidesCap) {
      ZV_LOG(log::Level::Warn, kTarget, "limitless: order_sides tracking exceeds 10k, clearing stale entries");
      m.clear();
      m[id] = r.side;
    }
  });
  return id;
}

// ---------------------------------------------------------------------------
// Cancels

void LimitlessClient::cancel_by_id(const std::string& order_id) {
  limitless::check_identifier(order_id, "order_id");
  const net::HttpResult res = http_->send(request(net::Method::Delete, "/orders/" + order_id));
  if (!res.ok())
    throw SdkError::exchange("limitless cancel failed for order " + order_id + ": " +
                             live::http_error_text(res.error()));
  const net::Response& resp = res.response();
  if (resp.status == 404) {
    ZV_LOG(log::Level::Debug, kTarget, "limitless: order not found (may be filled)", log::text("order_id", order_id));
    return;
  }
  if (resp.success()) {
    ZV_LOG(log::Level::Debug, kTarget, "limitless: order canceled", log::text("order_id", order_id));
    return;
  }
  ZV_LOG(log::Level::Warn, kTarget, "limitless: cancel failed", log::text("order_id", order_id),
         log::num("status", resp.status));
  throw SdkError::exchange("limitless cancel rejected (" + net::status_line(resp.status) + "): " + excerpt(resp));
}

std::uint64_t LimitlessClient::cancel_orders_for_slug(const std::string& slug) {
  limitless::check_identifier(slug, "slug");
  const net::HttpResult res = http_->send(request(net::Method::Delete, "/orders/all/" + slug));
  if (!res.ok()) throw SdkError::exchange("limitless cancel-all failed: " + live::http_error_text(res.error()));
  const net::Response& resp = res.response();
  if (!resp.success())
    throw SdkError::exchange("limitless cancel-all failed (" + net::status_line(resp.status) + "): " + excerpt(resp));
  std::string err;
  auto reply = live::parse_json(resp.body, &err);
  if (!reply) {
    ZV_LOG(log::Level::Warn, kTarget, "limitless: cancel-all response parse failed", log::display("error", err));
    reply = json::value(nullptr);
  }
  std::uint64_t count = 0;
  if (const json::value* c = live::member(*reply, "canceled")) {
    if (c->is_uint64()) count = c->get_uint64();
    else if (c->is_int64() && c->get_int64() >= 0) count = static_cast<std::uint64_t>(c->get_int64());
  }
  ZV_LOG(log::Level::Info, kTarget, "limitless: canceled all orders for slug", log::text("slug", slug),
         log::num("count", count));
  return count;
}

void LimitlessClient::cancel_order(const std::string& order_id) {
  const std::string id = order_id;
  cancel_by_id(id);
  tracked_.with([&](Tracked& t) { t.tracker.untrack(id); });
  order_sides_.with([&](auto& m) { m.erase(id); });
}

std::uint64_t LimitlessClient::cancel_all() {
  const auto slugs = tracked_.with([](const Tracked& t) {
    return std::vector<std::string>(t.markets.begin(), t.markets.end());
  });
  std::uint64_t total = 0;
  for (const auto& slug : slugs) {
    try {
      total += cancel_orders_for_slug(slug);
    } catch (const SdkError& e) {
      ZV_LOG(log::Level::Debug, kTarget, "limitless: cancel-all for slug failed", log::text("slug", slug),
             log::display("error", e.message()));
    }
  }
  ZV_LOG(log::Level::Info, kTarget, "limitless: canceled all orders", log::num("count", total));
  tracked_.with([](Tracked& t) {
    t.tracker.clear();
    t.markets.clear();
  });
  order_sides_.with([](auto& m) { m.clear(); });
  return total;
}

std::uint64_t LimitlessClient::cancel_for_market(const std::string& market_id) {
  std::uint64_t bulk = 0;
  bool bulk_ok = false;
  try {
    bulk = cancel_orders_for_slug(market_id);
    bulk_ok = true;
  } catch (const SdkError&) {
    // Falls back to one cancel per tracked order below.
  }
  const auto ids = tracked_orders(market_id);
  if (bulk_ok) {
    tracked_.with([&](Tracked& t) {
      t.tracker.remove_for_market(market_id, ids);
      if (t.tracker.orders_for_market(market_id).empty()) t.markets.erase(market_id);
    });
    order_sides_.with([&](auto& m) {
      for (const auto& id : ids) m.erase(id);
    });
    return bulk;
  }
  if (ids.empty()) return 0;
  std::vector<std::string> canceled;
  for (const auto& id : ids) {
    try {
      cancel_by_id(id);
      canceled.push_back(id);
    } catch (const SdkError& e) {
      ZV_LOG(log::Level::Debug, kTarget, "limitless: cancel_for_market: order cancel failed (may already be filled)",
             log::text("order_id", id), log::display("error", e.message()));
    }
  }
  tracked_.with([&](Tracked& t) {
    t.tracker.remove_for_market(market_id, canceled);
    if (t.tracker.orders_for_market(market_id).empty()) t.markets.erase(market_id);
  });
  ZV_LOG(log::Level::Info, kTarget, "limitless: canceled orders for market", log::text("market_id", market_id),
         log::num("canceled", static_cast<std::uint64_t>(canceled.size())),
         log::num("total", static_cast<std::uint64_t>(ids.size())));
  return canceled.size();
}

// ---------------------------------------------------------------------------
// Fills

std::vector<Fill> LimitlessClient::query_trades() {
  // A refused poll (bad key, venue failure) must not read as "no trades".
  const json::array trades =
      fetch_list(*http_, request(net::Method::Get, "/portfolio/trades"), "fill poll", "fill", "trades");

  const double watermark = fill_watermark();
  double newest = watermark;
  std::vector<Fill> fills;
  live::ContentFillIds content_ids("limitless_fill_");
  for (const auto& tr : trades) {
    const double t = live::number_or_zero(live::first_member(tr, {"matchTime", "timestamp"}));
    if (watermark > t) continue;
    const std::string order_id = text_member(live::first_member(tr, {"orderId", "orderID"})).value_or("");
    const double price = live::number_or_zero(live::member(tr, "price"));
    const double size = live::number_or_zero(live::member(tr, "size"));
    const auto side_text = live::as_text(live::member(tr, "side"));
    const bool buy = !side_text || ascii_iequals(*side_text, "buy");

    const auto trade_id = live::as_text(live::first_member(tr, {"tradeId", "tradeID", "id"}));
    // Made from the trade itself when it has no id, so the next poll names it the same.
    std::string fill_id = trade_id && !trade_id->empty() ? std::string(*trade_id)
                                                         : content_ids.next(order_id, t, price, size, buy);
    if (!seen_fills_.with([&](live::SeenIdSet& s) { return s.insert(fill_id); })) continue;
    if (t > newest) newest = t;
    if (!(std::isfinite(size) && size > 0.0 && std::isfinite(price) && price > 0.0)) continue;

    Fill f;
    f.fill_id = std::move(fill_id);
    f.order_id = order_id;
    f.market_id = text_member(live::first_member(tr, {"slug", "asset_id", "tokenID"})).value_or("");
    f.order_side = buy ? OrderSide::Buy : OrderSide::Sell;
    f.price = price;
    f.size = size;
    f.fee = live::number_or_zero(live::member(tr, "fee"));
    f.timestamp = t;
    f.token_id = text_member(live::first_member(tr, {"asset_id", "tokenID"}));
    f.exchange = "limitless";
    f.is_maker = live::as_bool(live::first_member(tr, {"isMaker", "is_maker"})).value_or(false);
    f.multiplier = 1.0;
    f.side = order_sides_.with([&](const auto& m) {
      auto it = m.find(f.order_id);
      return it == m.end() ? Side::Yes : it->second;
    });
    fills.push_back(std::move(f));
  }
  if (newest > watermark) last_fill_time_.with([&](double& w) { w = std::max(w, newest); });
  if (!fills.empty())
    ZV_LOG(log::Level::Info, kTarget, "limitless: polled new fills",
           log::num("count", static_cast<std::uint64_t>(fills.size())));
  return fills;
}

std::vector<Fill> LimitlessClient::poll_fills() {
  return live::drain_polled_fills(
      pending_fills_, kTarget, "limitless: fill polling error", [&] { return query_trades(); },
      [&](const std::vector<std::string>& ids) {
        tracked_.with([&](Tracked& t) {
          t.tracker.untrack_filled(ids);
          std::erase_if(t.markets, [&](const std::string& m) { return t.tracker.orders_for_market(m).empty(); });
        });
        order_sides_.with([&](auto& m) {
          for (const auto& id : ids) m.erase(id);
        });
      });
}

// ---------------------------------------------------------------------------
// Positions

std::vector<Position> LimitlessClient::fetch_positions() {
  // Reconciling against an empty list after a refusal would be wrong.
  const json::array entries =
      fetch_list(*http_, request(net::Method::Get, "/portfolio/positions"), "position fetch", "position", "positions");
  std::vector<Position> out;
  for (const auto& e : entries) {
    const double size = live::number_or_zero(live::member(e, "size"));
    if (!std::isfinite(size) || size == 0.0) continue;
    Position p;
    p.market_id = text_member(live::first_member(e, {"slug", "asset_id"})).value_or("");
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
    p.token_id = text_member(live::first_member(e, {"tokenId", "asset_id"}));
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
