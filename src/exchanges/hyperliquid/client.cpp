// The Hyperliquid client: construction, the two endpoints, asset metadata
// and positions. Orders and cancels are in orders.cpp, fills in fills.cpp.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/log.hpp"
#include "crypto/hmac.hpp"
#include "crypto/uint256.hpp"
#include "exchanges/hyperliquid/client.hpp"
#include "exchanges/hyperliquid/signing.hpp"
#include "net/endpoints.hpp"
#include "net/text.hpp"

namespace zv {

namespace hyperliquid {

namespace json = live::json;

std::uint64_t unix_millis_now() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A JSON integer that is not negative (written without fraction or exponent).
std::optional<std::uint64_t> non_negative_integer(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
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

}  // namespace hyperliquid

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::hyperliquid";

namespace json = live::json;
using hyperliquid::non_negative_integer;
using hyperliquid::text_number;
using hyperliquid::unix_millis_now;

crypto::EthSigningKey take_key(std::string& text) {
  struct Wipe {
    std::string& s;
    ~Wipe() { crypto::wipe_string(s); }
  } wipe{text};
  return crypto::parse_signing_key(text);
}

// The reply's document of one POST to either endpoint. Failures are
// exchange errors "{what} request failed..." / "{what} parse error".
json::value reply_document(const net::HttpResult& res, const std::string& what) {
  if (!res.ok()) throw SdkError::exchange(what + " request failed: " + live::http_error_text(res.error()));
  const net::Response& resp = res.response();
  if (!resp.success())
    throw SdkError::refused(resp.status, what + " request failed (" + net::status_line(resp.status) +
                             "): " + net::reply_excerpt(resp.body, net::kLongExcerpt));
  std::string err;
  auto v = live::parse_json(resp.body, &err);
  if (!v) throw SdkError::exchange(what + " parse error: " + err);
  return std::move(*v);
}

// Where the fill history starts: the given time, else now (milliseconds).
double history_start(const std::optional<double>& fills_since) {
  if (fills_since && !std::isnan(*fills_since)) {
    const double ms = std::floor(std::max(0.0, *fills_since) * 1000.0);
    if (std::isfinite(ms)) return ms;
  }
  return static_cast<double>(unix_millis_now());
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction

HyperliquidClient::HyperliquidClient(std::string private_key, bool testnet, std::optional<std::string> api_url,
                                     std::optional<std::string> vault_address, std::shared_ptr<net::Runtime> runtime,
                                     HyperliquidOptions options, std::optional<double> fills_since)
    : options_(options), key_(take_key(private_key)), mainnet_(!testnet), history_start_ms_(history_start(fills_since)) {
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
                      : net::endpoint(testnet ? kTestnetEndpoint : kMainnetEndpoint);
  // Signed actions are bearer instruments until their nonce is used.
  net::check_credential_url(base_url_, "hyperliquid api_url");
  ZV_LOG(log::Level::Info, kTarget, "hyperliquid: loaded signing key", log::text("address", key_.address_hex()),
         log::flag("mainnet", mainnet_), log::text("url", base_url_));

  net::ClientOptions http;
  http.timeout = options_.request_timeout;
  http.connect_timeout = options_.connect_timeout;
  http.follow_redirects = false;
  http_ = std::make_unique<live::VenueHttp>(std::move(runtime), http);
  // Read even for a client that polls: a switch that cannot be read is refused now.
  const bool switched_on = live::stream_switched_on(kUserStreamVariable);
  stream_wanted_ = options_.account_stream && switched_on;
}

HyperliquidClient::~HyperliquidClient() {
  // Its thread calls into this client: it ends first.
  stream_.reset();
}

void HyperliquidClient::start_stream() {
  const auto subscription = [](const char* type, const std::string& user) {
    json::object sub;
    sub["type"] = type;
    sub["user"] = user;
    json::object msg;
    msg["method"] = "subscribe";
    msg["subscription"] = std::move(sub);
    return live::compact(msg);
  };
  live::AccountStream::Settings s;
  s.name = "hyperliquid_user";
  s.venue = "hyperliquid user";
  s.log_target = kTarget;
  // The venue serves its WebSocket beside its API: https://host -> wss://host/ws.
  s.url = net::join_url(base_url_, "/ws");
  // The orders live on the account (the vault when one is set); the fills
  // are read for the signer, as the REST listing reads them.
  s.opening = [this, subscription] {
    return std::vector<std::string>{subscription("orderUpdates", account_hex()), subscription("userFills", user_hex())};
  };
  s.confirm = [](const json::value& m) {
    const std::string channel = live::text_or_empty(live::member(m, "channel"));
    if (channel == "subscriptionResponse") return live::AccountStream::Step::Ready;
    if (channel == "error") return live::AccountStream::Step::Refused;
    return live::AccountStream::Step::Wait;
  };
  s.confirmations = 2;
  // The venue drops a connection that sends nothing for a minute.
  s.keepalive_text = R"({"method":"ping"})";
  s.keepalive_interval = std::chrono::milliseconds(30'000);
  s.idle_timeout = std::chrono::milliseconds(75'000);
  s.on_message = [this](const json::value& m) { on_stream_message(m); };
  // A frame that could not be read may have carried fills: the listing tells.
  s.on_unread = [this] {
    reconcile_due_.store(true);
    pushed_.wake();
  };
  s.on_subscribed = [this] {
    // Whatever happened while it was down is read over REST once.
    reconcile_due_.store(true);
    pushed_.wake();
  };
  stream_ = std::make_unique<live::AccountStream>(std::move(s));
}

void HyperliquidClient::ensure_stream() {
  if (!stream_wanted_) return;
  std::call_once(stream_once_, [this] {
    start_stream();
    stream_live_.store(stream_.get());
  });
}

std::optional<FeedMetrics> HyperliquidClient::stream_metrics() const {
  const live::AccountStream* s = stream_live_.load();
  if (!s) return std::nullopt;
  return s->metrics();
}

bool HyperliquidClient::streaming() const {
  const live::AccountStream* s = stream_live_.load();
  return s && s->connected();
}

std::string HyperliquidClient::user_hex() const { return crypto::address_hex(key_.address()); }

std::string HyperliquidClient::account_hex() const {
  return vault_ ? crypto::address_hex(*vault_) : user_hex();
}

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
    if (auto it = ix.unknown_by_cloid.find(order_id); it != ix.unknown_by_cloid.end()) return it->second;
    return std::nullopt;
  });
}

double HyperliquidClient::fill_watermark() const {
  return last_fill_time_ms_.with([](const double& v) { return v; });
}

// ---------------------------------------------------------------------------
// The two endpoints

std::string HyperliquidClient::signed_body(const hyperliquid::L1Action& action, std::uint64_t nonce) const {
  return hyperliquid::signed_exchange_body(action, nonce, key_, mainnet_, vault_);
}

net::HttpResult HyperliquidClient::post_raw(std::string_view path, std::string body) const {
  net::Request r;
  r.method = net::Method::Post;
  r.url = net::join_url(base_url_, path);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return http_->send(std::move(r));
}

json::value HyperliquidClient::sign_and_post(const hyperliquid::L1Action& action, std::uint64_t nonce) const {
  return reply_document(post_raw("/exchange", signed_body(action, nonce)), "hyperliquid exchange");
}

json::value HyperliquidClient::post_info(const json::value& query) const {
  return reply_document(post_raw("/info", live::compact(query)), "hyperliquid info");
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
    // Token names, for the token a fill's fee is paid in.
    std::unordered_map<std::uint64_t, std::string> token_names;
    if (const json::value* tokens = live::member(spot, "tokens"); tokens && tokens->is_array()) {
      for (const auto& t : tokens->get_array()) {
        auto idx = non_negative_integer(live::member(t, "index"));
        auto d = non_negative_integer(live::member(t, "szDecimals"));
        if (idx && d && *d <= 16) token_decimals[*idx] = static_cast<unsigned>(*d);
        if (auto name = live::as_text(live::member(t, "name")); idx && name) token_names[*idx] = std::string(*name);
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
            if (auto it = token_names.find(*base); it != token_names.end()) info.base_token = it->second;
          }
          if (pair->get_array().size() > 1)
            if (auto quote = non_negative_integer(&pair->get_array()[1]))
              if (auto it = token_names.find(*quote); it != token_names.end()) info.quote_token = it->second;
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

void HyperliquidClient::mark_metadata_stale() {
  metadata_loaded_.with([](bool& b) { b = false; });
}

std::uint32_t HyperliquidClient::asset_for_coin(const std::string& coin) const {
  auto info = asset_info(coin);
  if (!info) throw SdkError::exchange("hyperliquid: unknown coin '" + coin + "'. Call load_metadata or check symbol.");
  return info->asset;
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

// ---------------------------------------------------------------------------
// Open orders

json::value HyperliquidClient::query_open_orders() const {
  json::object q;
  q["type"] = "openOrders";
  q["user"] = account_hex();
  json::value reply = post_info(q);
  if (!reply.is_array())
    throw SdkError::exchange("hyperliquid: open orders reply is not a list: " +
                             net::reply_excerpt(live::compact(reply), net::kLongExcerpt));
  return reply;
}

std::optional<std::vector<VenueOpenOrder>> HyperliquidClient::list_open_orders() {
  const json::value reply = query_open_orders();
  std::vector<VenueOpenOrder> out;
  for (const auto& e : reply.get_array()) {
    const auto oid = non_negative_integer(live::member(e, "oid"));
    if (!oid) continue;
    VenueOpenOrder o;
    o.order_id = std::to_string(*oid);
    if (auto c = live::as_text(live::member(e, "coin"))) o.market_id = std::string(*c);
    o.side = Side::Long;
    const auto side = live::as_text(live::member(e, "side"));
    o.order_side = !side || *side == "B" ? OrderSide::Buy : OrderSide::Sell;
    o.price = text_number(live::member(e, "limitPx"));
    // "sz" is what is left; "origSz" what was placed.
    const double left = text_number(live::member(e, "sz"));
    const double placed = text_number(live::member(e, "origSz"));
    o.size = placed > 0.0 ? placed : left;
    o.filled_size = placed > left ? placed - left : 0.0;
    // Milliseconds.
    if (const auto placed_ms = non_negative_integer(live::member(e, "timestamp")))
      o.created_at = static_cast<double>(*placed_ms) / 1000.0;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace zv
