// The Hyperliquid client: construction, the two endpoints, asset metadata,
// orders, cancels, fills and positions.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "crypto/hmac.hpp"
#include "crypto/uint256.hpp"
#include "exchanges/hyperliquid/hyperliquid.hpp"
#include "exchanges/live/fill_polling.hpp"
#include "net/endpoints.hpp"
#include "net/text.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::hyperliquid";
constexpr std::size_t kOrderIndexCap = 10'000;

namespace json = live::json;

std::uint64_t unix_millis_now() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

crypto::EthSigningKey take_key(std::string& text) {
  struct Wipe {
    std::string& s;
    ~Wipe() { crypto::wipe_string(s); }
  } wipe{text};
  return crypto::parse_signing_key(text);
}

// A JSON integer that is not negative (written without fraction or exponent).
std::optional<std::uint64_t> non_negative_integer(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

// The element at /response/data/statuses/0, if any.
const json::value* first_status(const json::value& reply) {
  const json::value* data = live::member(reply, "response");
  data = data ? live::member(*data, "data") : nullptr;
  const json::value* statuses = data ? live::member(*data, "statuses") : nullptr;
  if (!statuses || !statuses->is_array() || statuses->get_array().empty()) return nullptr;
  return &statuses->get_array()[0];
}

bool status_ok(const json::value& reply) {
  const auto s = live::as_text(live::member(reply, "status"));
  return s && *s == "ok";
}

// "0x" then 32 hexadecimal digits of either case.
bool is_cloid(std::string_view id) {
  if (id.size() != 34 || id[0] != '0' || id[1] != 'x') return false;
  return std::all_of(id.begin() + 2, id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// An unsigned 64-bit decimal, one optional "+".
std::optional<std::uint64_t> parse_oid(std::string_view id) {
  if (!id.empty() && id[0] == '+') id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A decimal text member as a number; any other value 0.
double text_number(const json::value* v) {
  const auto t = live::as_text(v);
  if (!t) return 0.0;
  return live::parse_decimal(*t).value_or(0.0);
}

// A fill or order id member: a non-negative integer's decimal text, or text.
std::optional<std::string> id_text(const json::value* v) {
  if (!v) return std::nullopt;
  if (auto n = non_negative_integer(v)) return std::to_string(*n);
  if (v->is_string()) return std::string(v->get_string());
  return std::nullopt;
}

// POSTs a JSON body to one of the two endpoints; the reply's document.
// Failures are exchange errors "{what} request failed..." / "{what} parse error".
json::value post_json(const live::VenueHttp& http, const std::string& base_url, std::string_view path, std::string body,
                      const std::string& what) {
  net::Request r;
  r.method = net::Method::Post;
  r.url = net::join_url(base_url, path);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  const net::HttpResult res = http.send(std::move(r));
  if (!res.ok()) throw SdkError::exchange(what + " request failed: " + live::http_error_text(res.error()));
  const net::Response& resp = res.response();
  if (!resp.success())
    throw SdkError::exchange(what + " request failed (" + net::status_line(resp.status) +
                             "): " + net::reply_excerpt(resp.body, net::kLongExcerpt));
  std::string err;
  auto v = live::parse_json(resp.body, &err);
  if (!v) throw SdkError::exchange(what + " parse error: " + err);
  return std::move(*v);
}

std::string new_cloid() {
  std::string u = uuid_v4();
  std::erase(u, '-');
  return "0x" + u;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

HyperliquidClient::HyperliquidClient(std::string private_key, bool testnet, std::optional<std::string> api_url,
                                     std::optional<std::string> vault_address, std::shared_ptr<net::Runtime> runtime,
                                     HyperliquidOptions options)
    : options_(options), key_(take_key(private_key)), mainnet_(!testnet) {
  if (vault_address && !vault_address->empty()) {
    const std::string_view digits = crypto::strip_0x(*vault_address);
    const std::string problem = crypto::hex_problem(digits);
    if (!problem.empty()) throw SdkError::exchange("hyperliquid: invalid vault address hex: " + problem);
    if (digits.size() != 40)
      throw SdkError::exchange("hyperliquid: vault address must be 20 bytes, got " + std::to_string(digits.size() / 2));
    crypto::Address a{};
    crypto::hex_decode_to(digits, a);
    vault_ = a;
  }
  base_url_ = api_url ? *api_url
                      : net::endpoint(testnet ? kTestnetEndpoint : kMainnetEndpoint,
                                      testnet ? kDefaultTestnetUrl : kDefaultMainnetUrl);
  // Signed actions are bearer instruments until their nonce is used.
  net::check_credential_url(base_url_, "hyperliquid api_url");
  ZV_LOG(log::Level::Info, kTarget, "hyperliquid: loaded signing key", log::text("address", key_.address_hex()),
         log::flag("mainnet", mainnet_), log::text("url", base_url_));

  net::ClientOptions http;
  http.timeout = options_.request_timeout;
  http.connect_timeout = options_.connect_timeout;
  http.follow_redirects = false;
  http_ = std::make_unique<live::VenueHttp>(std::move(runtime), http);
}

std::string HyperliquidClient::user_hex() const { return crypto::address_hex(key_.address()); }

std::uint64_t HyperliquidClient::next_nonce() {
  const std::uint64_t now = unix_millis_now();
  return last_nonce_.with([&](std::uint64_t& last) {
    last = std::max(now, last + 1);
    return last;
  });
}

std::vector<std::string> HyperliquidClient::tracked_orders(const std::string& market_id) const {
  return tracker_.with([&](const live::OrderTracker& t) { return t.orders_for_market(market_id); });
}

std::optional<std::string> HyperliquidClient::market_of(const std::string& order_id) const {
  return orders_.with([&](const OrderIndex& ix) -> std::optional<std::string> {
    if (auto it = ix.by_oid.find(order_id); it != ix.by_oid.end()) return it->second.market;
    if (auto it = ix.oid_by_cloid.find(order_id); it != ix.oid_by_cloid.end()) {
      if (auto o = ix.by_oid.find(it->second); o != ix.by_oid.end()) return o->second.market;
    }
    return std::nullopt;
  });
}

double HyperliquidClient::fill_watermark() const {
  return last_fill_time_ms_.with([](const double& v) { return v; });
}

// ---------------------------------------------------------------------------
// The two endpoints

std::string HyperliquidClient::signed_body(const json::value& action, std::uint64_t nonce) const {
  const crypto::Bytes32 connection = hyperliquid::action_connection_id(action, nonce, vault_);
  const crypto::Signature65 sig = crypto::sign_digest_recoverable(key_, hyperliquid::agent_digest(connection, mainnet_));
  json::object signature;
  signature["r"] = crypto::hex_encode(std::span<const std::uint8_t>(sig.data(), 32), true);
  signature["s"] = crypto::hex_encode(std::span<const std::uint8_t>(sig.data() + 32, 32), true);
  signature["v"] = static_cast<std::uint64_t>(sig[64]);
  json::object body;
  body["action"] = action;
  body["nonce"] = nonce;
  body["signature"] = std::move(signature);
  if (vault_) body["vaultAddress"] = crypto::address_hex(*vault_);
  return live::compact(body);
}

json::value HyperliquidClient::sign_and_post(const json::value& action, std::uint64_t nonce) const {
  return post_json(*http_, base_url_, "/exchange", signed_body(action, nonce), "hyperliquid exchange");
}

json::value HyperliquidClient::post_info(const json::value& query) const {
  return post_json(*http_, base_url_, "/info", live::compact(query), "hyperliquid info");
}

// ---------------------------------------------------------------------------
// Asset metadata

void HyperliquidClient::load_metadata() {
  if (metadata_loaded_.with([](bool& b) { return b; })) return;

  const json::value meta = post_info(json::object{{"type", "meta"}});
  if (const json::value* uni = live::member(meta, "universe"); uni && uni->is_array()) {
    const auto& arr = uni->get_array();
    coin_to_asset_.with([&](auto& table) {
      std::uint32_t pos = 0;
      for (const auto& e : arr) {
        if (auto name = live::as_text(live::member(e, "name"))) {
          AssetInfo info;
          info.asset = pos;
          if (auto d = non_negative_integer(live::member(e, "szDecimals")); d && *d <= 16)
            info.sz_decimals = static_cast<unsigned>(*d);
          table[std::string(*name)] = info;
        }
        ++pos;
      }
    });
    ZV_LOG(log::Level::Info, kTarget, "hyperliquid: loaded perp metadata",
           log::num("count", static_cast<std::uint64_t>(arr.size())));
  }

  json::value spot;
  try {
    spot = post_info(json::object{{"type", "spotMeta"}});
  } catch (const SdkError& e) {
    ZV_LOG(log::Level::Debug, kTarget, "hyperliquid: spot metadata not available (perps-only mode)",
           log::display("error", e.message()));
    metadata_loaded_.with([](bool& b) { b = true; });
    return;
  }
  if (const json::value* uni = live::member(spot, "universe"); uni && uni->is_array()) {
    // A pair's size decimals are those of its base token.
    std::unordered_map<std::uint64_t, unsigned> token_decimals;
    if (const json::value* tokens = live::member(spot, "tokens"); tokens && tokens->is_array()) {
      for (const auto& t : tokens->get_array()) {
        auto idx = non_negative_integer(live::member(t, "index"));
        auto d = non_negative_integer(live::member(t, "szDecimals"));
        if (idx && d && *d <= 16) token_decimals[*idx] = static_cast<unsigned>(*d);
      }
    }
    const auto& arr = uni->get_array();
    coin_to_asset_.with([&](auto& table) {
      for (const auto& e : arr) {
        auto name = live::as_text(live::member(e, "name"));
        auto index = non_negative_integer(live::member(e, "index"));
        if (!name || !index) continue;
        AssetInfo info;
        info.asset = static_cast<std::uint32_t>(*index) + 10000u;
        info.spot = true;
        const json::value* pair = live::member(e, "tokens");
        if (pair && pair->is_array() && !pair->get_array().empty()) {
          if (auto base = non_negative_integer(&pair->get_array()[0])) {
            if (auto it = token_decimals.find(*base); it != token_decimals.end()) info.sz_decimals = it->second;
          }
        }
        table[std::string(*name)] = info;
      }
    });
    ZV_LOG(log::Level::Info, kTarget, "hyperliquid: loaded spot metadata",
           log::num("count", static_cast<std::uint64_t>(arr.size())));
  }
  metadata_loaded_.with([](bool& b) { b = true; });
}

std::optional<HyperliquidClient::AssetInfo> HyperliquidClient::asset_info(const std::string& coin) const {
  return coin_to_asset_.with([&](const auto& table) -> std::optional<AssetInfo> {
    auto it = table.find(coin);
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
}

std::uint32_t HyperliquidClient::asset_for_coin(const std::string& coin) const {
  auto info = asset_info(coin);
  if (!info) throw SdkError::exchange("hyperliquid: unknown coin '" + coin + "'. Call load_metadata or check symbol.");
  return info->asset;
}

// ---------------------------------------------------------------------------
// Orders

double HyperliquidClient::market_price(const OrderRequest& request, const AssetInfo& info) {
  const json::value mids = post_info(json::object{{"type", "allMids"}});
  std::optional<double> mid;
  if (const json::value* m = live::member(mids, request.market_id)) {
    if (auto t = live::as_text(m)) {
      auto v = live::parse_decimal(*t);
      if (v && std::isfinite(*v) && *v > 0.0) mid = *v;
    }
  }
  if (!mid) throw SdkError::exchange("hyperliquid: no mid price for '" + request.market_id + "' (market order)");
  const double raw = request.order_side == OrderSide::Buy ? *mid * 1.05 : *mid * 0.95;
  // The venue refuses prices off its grid; without known size decimals the
  // finest grid for the market kind is used.
  auto price = hyperliquid::round_price_to_grid(raw, info.sz_decimals.value_or(0), info.spot);
  if (!price) throw SdkError::exchange("hyperliquid: no mid price for '" + request.market_id + "' (market order)");
  return *price;
}

std::string HyperliquidClient::submit_order(const OrderRequest& request) {
  const OrderRequest r = request;
  load_metadata();
  if (!std::isfinite(r.size) || r.size <= 0.0) throw SdkError::exchange("hyperliquid: invalid size: " + fmt_float(r.size));
  if (!std::isfinite(r.price) || r.price <= 0.0)
    throw SdkError::exchange("hyperliquid: invalid price: " + fmt_float(r.price));
  auto info = asset_info(r.market_id);
  if (!info) throw SdkError::exchange("hyperliquid: unknown coin '" + r.market_id + "'. Call load_metadata or check symbol.");

  double price = r.price;
  std::string tif = "Gtc";
  if (r.order_type == OrderType::Market) {
    price = market_price(r, *info);
    tif = "Ioc";
  } else if (r.time_in_force == TimeInForce::FAK) {
    tif = "Ioc";
  }
  const bool buy = r.order_side == OrderSide::Buy;
  const std::uint64_t nonce = next_nonce();
  const std::string cloid = new_cloid();
  const std::string p = hyperliquid::format_decimal_text(price);
  const std::string s = hyperliquid::format_decimal_text(r.size);

  json::object order;
  order["a"] = static_cast<std::uint64_t>(info->asset);
  order["b"] = buy;
  order["p"] = p;
  order["s"] = s;
  order["r"] = false;
  order["t"] = json::object{{"limit", json::object{{"tif", tif}}}};
  order["c"] = cloid;
  json::object action;
  action["type"] = "order";
  action["orders"] = json::array{std::move(order)};
  action["grouping"] = "na";

  ZV_LOG(log::Level::Debug, kTarget, "hyperliquid: submitting order", log::text("coin", r.market_id),
         log::display("side", buy ? "buy" : "sell"), log::text("price", p), log::text("size", s),
         log::display("tif", tif));
  const json::value reply = sign_and_post(action, nonce);

  if (!status_ok(reply)) {
    const auto resp = live::as_text(live::member(reply, "response"));
    throw SdkError::exchange("hyperliquid: order rejected (top-level): " +
                             (resp ? std::string(*resp) : live::compact(reply)));
  }
  const json::value* st = first_status(reply);
  if (st) {
    if (auto err = live::as_text(live::member(*st, "error")))
      throw SdkError::exchange("hyperliquid: order rejected: " + std::string(*err));
  }
  const json::value* oid_value = nullptr;
  if (st) {
    const json::value* resting = live::member(*st, "resting");
    oid_value = resting ? live::member(*resting, "oid") : nullptr;
    if (!oid_value) {
      const json::value* filled = live::member(*st, "filled");
      oid_value = filled ? live::member(*filled, "oid") : nullptr;
    }
  }
  const auto oid = non_negative_integer(oid_value);
  if (!oid) throw SdkError::exchange("hyperliquid: order accepted but no oid in response: " + live::compact(reply));
  const std::string oid_text = std::to_string(*oid);
  ZV_LOG(log::Level::Info, kTarget, "hyperliquid: order accepted", log::text("order_id", oid_text));
  record_order(oid_text, cloid, r.market_id);
  return oid_text;
}

void HyperliquidClient::record_order(const std::string& oid, const std::string& cloid, const std::string& market) {
  tracker_.with([&](live::OrderTracker& t) { t.track(market, oid); });
  orders_.with([&](OrderIndex& ix) {
    if (ix.by_oid.size() >= kOrderIndexCap && !ix.by_oid.count(oid)) {
      ZV_LOG(log::Level::Warn, kTarget, "hyperliquid: order_market tracking exceeds 10k, clearing stale entries");
      ix.by_oid.clear();
      ix.oid_by_cloid.clear();
    }
    ix.by_oid[oid] = OrderIndex::Entry{market, cloid};
    ix.oid_by_cloid[cloid] = oid;
  });
}

// ---------------------------------------------------------------------------
// Cancels

void HyperliquidClient::cancel_by_id(const std::string& order_id, const std::string& coin) {
  load_metadata();
  const std::uint32_t asset = asset_for_coin(coin);
  const std::uint64_t nonce = next_nonce();
  json::object action;
  if (is_cloid(order_id)) {
    action["type"] = "cancelByCloid";
    action["cancels"] = json::array{json::object{{"asset", static_cast<std::uint64_t>(asset)}, {"cloid", order_id}}};
  } else if (auto oid = parse_oid(order_id)) {
    action["type"] = "cancel";
    action["cancels"] = json::array{json::object{{"a", static_cast<std::uint64_t>(asset)}, {"o", *oid}}};
  } else {
    throw SdkError::exchange("hyperliquid: order_id '" + order_id +
                             "' is neither a valid oid (u64) nor a cloid (0x+32hex)");
  }
  const json::value reply = sign_and_post(action, nonce);
  // Only the venue's own "success" for this order means it is gone.
  if (status_ok(reply)) {
    const json::value* st = first_status(reply);
    if (st && st->is_string() && st->get_string() == "success") {
      ZV_LOG(log::Level::Debug, kTarget, "hyperliquid: order canceled", log::text("order_id", order_id));
      return;
    }
    if (st) {
      if (auto err = live::as_text(live::member(*st, "error")))
        throw SdkError::exchange("hyperliquid: cancel rejected: " + std::string(*err));
    }
  } else if (auto resp = live::as_text(live::member(reply, "response"))) {
    throw SdkError::exchange("hyperliquid: cancel rejected: " + std::string(*resp));
  }
  throw SdkError::exchange("hyperliquid: cancel rejected: " + live::compact(reply));
}

void HyperliquidClient::forget_order(const std::string& id) {
  std::vector<std::string> ids{id};
  orders_.with([&](OrderIndex& ix) {
    std::string oid = id;
    if (auto c = ix.oid_by_cloid.find(id); c != ix.oid_by_cloid.end()) {
      oid = c->second;
      ix.oid_by_cloid.erase(c);
    }
    if (auto o = ix.by_oid.find(oid); o != ix.by_oid.end()) {
      ix.oid_by_cloid.erase(o->second.cloid);
      ids.push_back(o->second.cloid);
      ix.by_oid.erase(o);
    }
    if (oid != id) ids.push_back(oid);
  });
  tracker_.with([&](live::OrderTracker& t) {
    for (const auto& i : ids) t.untrack(i);
  });
}

void HyperliquidClient::cancel_order(const std::string& order_id) {
  const auto market = market_of(order_id);
  if (!market || market->empty())
    throw SdkError::exchange("hyperliquid: unknown order_id '" + order_id + "' (no market mapping)");
  cancel_by_id(order_id, *market);
  forget_order(order_id);
}

std::uint64_t HyperliquidClient::cancel_each(const std::vector<std::pair<std::string, std::string>>& orders,
                                             const char* failed_message) {
  std::uint64_t count = 0;
  for (const auto& [oid, market] : orders) {
    try {
      cancel_by_id(oid, market);
      forget_order(oid);
      ++count;
    } catch (const SdkError& e) {
      ZV_LOG(log::Level::Debug, kTarget, failed_message, log::text("order_id", oid),
             log::display("error", e.message()));
    }
  }
  return count;
}

std::uint64_t HyperliquidClient::cancel_all() {
  // One entry per order (its venue id), so each order is sent one cancel.
  const auto entries = orders_.with([](const OrderIndex& ix) {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(ix.by_oid.size());
    for (const auto& [oid, e] : ix.by_oid) out.emplace_back(oid, e.market);
    return out;
  });
  if (entries.empty()) return 0;
  const std::uint64_t count = cancel_each(entries, "hyperliquid: cancel_all: individual cancel failed");
  ZV_LOG(log::Level::Info, kTarget, "hyperliquid: canceled all orders", log::num("count", count));
  return count;
}

std::uint64_t HyperliquidClient::cancel_for_market(const std::string& market_id) {
  const auto ids = tracked_orders(market_id);
  if (ids.empty()) return 0;
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(ids.size());
  for (const auto& id : ids) entries.emplace_back(id, market_id);
  const std::uint64_t canceled = cancel_each(entries, "hyperliquid: cancel_for_market: order cancel failed");
  ZV_LOG(log::Level::Info, kTarget, "hyperliquid: canceled orders for market", log::text("market_id", market_id),
         log::num("canceled", canceled), log::num("total", static_cast<std::uint64_t>(ids.size())));
  return canceled;
}

// ---------------------------------------------------------------------------
// Fills

std::vector<Fill> HyperliquidClient::query_user_fills() {
  const double watermark = fill_watermark();
  std::uint64_t start = 0;
  if (watermark > 0.0) {
    start = watermark >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                : static_cast<std::uint64_t>(watermark);
  } else {
    const std::uint64_t now = unix_millis_now();
    start = now > 3'600'000 ? now - 3'600'000 : 0;
  }
  json::object q;
  q["type"] = "userFillsByTime";
  q["user"] = user_hex();
  q["startTime"] = start;
  const json::value reply = post_info(q);
  if (!reply.is_array()) return {};

  std::vector<Fill> fills;
  double newest = watermark;
  live::ContentFillIds content_ids("hl_fill_");  // for trades without a tid
  for (const auto& e : reply.get_array()) {
    const json::value* side_v = live::member(e, "side");
    const auto side_text = live::as_text(side_v);
    const bool buy = !side_text || *side_text == "B";
    const double px = text_number(live::member(e, "px"));
    const double sz = text_number(live::member(e, "sz"));
    double time_ms = 0.0;
    if (const json::value* t = live::member(e, "time")) {
      if (auto n = non_negative_integer(t)) {
        time_ms = static_cast<double>(*n);
      } else if (auto tt = live::as_text(t)) {
        const double v = live::parse_decimal(*tt).value_or(0.0);
        time_ms = v > 1e12 ? v : v * 1000.0;
      }
    }
    const std::string oid = id_text(live::member(e, "oid")).value_or("");

    const auto tid = id_text(live::member(e, "tid"));
    std::string fill_id = tid ? *tid : content_ids.next(oid, time_ms, px, sz, buy);
    if (!seen_fills_.with([&](live::SeenIdSet& s) { return s.insert(fill_id); })) continue;
    if (!(std::isfinite(sz) && sz > 0.0 && std::isfinite(px) && px > 0.0)) continue;

    Fill f;
    f.fill_id = std::move(fill_id);
    f.order_id = oid;
    if (auto c = live::as_text(live::member(e, "coin"))) f.market_id = std::string(*c);
    f.side = Side::Long;
    f.order_side = buy ? OrderSide::Buy : OrderSide::Sell;
    f.price = px;
    f.size = sz;
    // A rebate is a negative fee and stays one.
    f.fee = text_number(live::member(e, "fee"));
    f.timestamp = time_ms / 1000.0;
    f.exchange = "hyperliquid";
    const auto crossed = live::as_bool(live::member(e, "crossed"));
    f.is_maker = crossed ? !*crossed : false;
    f.multiplier = 1.0;
    fills.push_back(std::move(f));
    if (time_ms > newest) newest = time_ms;
  }
  if (newest > watermark) last_fill_time_ms_.with([&](double& w) { w = std::max(w, newest); });
  if (!fills.empty())
    ZV_LOG(log::Level::Info, kTarget, "hyperliquid: polled new fills",
           log::num("count", static_cast<std::uint64_t>(fills.size())));
  return fills;
}

std::vector<Fill> HyperliquidClient::poll_fills() {
  return live::drain_polled_fills(
      pending_fills_, kTarget, "hyperliquid: fill polling error", [&] { return query_user_fills(); },
      [&](const std::vector<std::string>& ids) {
        tracker_.with([&](live::OrderTracker& t) { t.untrack_filled(ids); });
      });
}

// ---------------------------------------------------------------------------
// Positions

std::vector<Position> HyperliquidClient::fetch_positions() {
  json::object q;
  q["type"] = "clearinghouseState";
  q["user"] = user_hex();
  const json::value reply = post_info(q);
  const json::value* list = live::member(reply, "assetPositions");
  if (!list || !list->is_array()) return {};
  std::vector<Position> out;
  for (const auto& e : list->get_array()) {
    const json::value* p = live::member(e, "position");
    const json::value& pos = p ? *p : e;
    const double szi = text_number(live::member(pos, "szi"));
    if (!std::isfinite(szi) || std::fabs(szi) <= 1e-10) continue;
    Position r;
    if (auto c = live::as_text(live::member(pos, "coin"))) r.market_id = std::string(*c);
    r.side = Side::Long;
    r.size = szi;
    r.avg_entry_price = text_number(live::member(pos, "entryPx"));
    r.unrealized_pnl = text_number(live::member(pos, "unrealizedPnl"));
    r.exchange = "hyperliquid";
    r.multiplier = 1.0;
    if (szi < 0.0)
      ZV_LOG(log::Level::Warn, kTarget, "hyperliquid: short position represented as negative size on Side::Long",
             log::text("coin", r.market_id), log::num("size", szi));
    out.push_back(std::move(r));
  }
  if (!out.empty())
    ZV_LOG(log::Level::Info, kTarget, "hyperliquid: fetched positions for reconciliation",
           log::num("count", static_cast<std::uint64_t>(out.size())));
  return out;
}

}  // namespace zv
