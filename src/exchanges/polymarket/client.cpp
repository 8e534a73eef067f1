// The Polymarket client: construction, credentials, the request plumbing
// (L2 headers), account reads (positions from the data API, order scoring
// and balance allowance from the CLOB) and the read-only state views.
#include <cmath>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "crypto/eip712.hpp"
#include "crypto/hmac.hpp"
#include "exchanges/live/credentials.hpp"
#include "exchanges/live/fill_history.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/polymarket/client.hpp"
#include "net/endpoints.hpp"
#include "net/text.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::polymarket";
// How long after a (re)subscription the venue is listed once more: ample for
// the venue to have taken the subscription.
constexpr double kFollowupReconcileSecs = 2.0;

using crypto::PolymarketOrderFormat;

std::size_t format_index(PolymarketOrderFormat f) { return static_cast<std::size_t>(f); }

namespace json = live::json;

bool all_zero(const crypto::Address& a) {
  for (auto b : a)
    if (b != 0) return false;
  return true;
}

// One authenticated GET whose failures carry the query's name; returns the
// parsed reply.
json::value account_query(const live::VenueHttp& http, net::Request request, const std::string& what) {
  net::HttpResult r = http.send(std::move(request));
  if (!r.ok()) {
    const net::HttpError& e = r.error();
    if (live::failed_reading_body(e))
      throw SdkError::exchange("polymarket: " + what + " JSON parse failed: " + live::http_error_text(e));
    throw SdkError::exchange("polymarket: " + what + " request failed: " + live::http_error_text(e));
  }
  const net::Response& resp = r.response();
  if (!resp.success())
    throw SdkError::refused(resp.status, "polymarket: " + what + " HTTP " + net::status_line(resp.status) + ": " +
                             net::reply_excerpt(resp.body, net::kLongExcerpt));
  std::string error;
  auto doc = live::parse_json(resp.body, &error);
  if (!doc) throw SdkError::exchange("polymarket: " + what + " JSON parse failed: " + error);
  return std::move(*doc);
}

// An object reply that carries "error" and none of the keys the query reads
// is the venue saying no, not an answer of false or zero.
void refuse_error_reply(const json::value& doc, std::initializer_list<std::string_view> keys, const std::string& what) {
  if (!doc.is_object() || live::first_member(doc, keys)) return;
  const json::value* err = live::member(doc, "error");
  if (!err) return;
  const auto text = live::as_text(err);
  throw SdkError::exchange("polymarket: " + what + " error reply: " +
                           net::cap_utf8(text ? std::string(*text) : live::compact(*err), net::kLongExcerpt));
}

Side position_side(const json::value* outcome) {
  const auto text = live::as_text(outcome);
  if (!text || text->empty()) return Side::Yes;
  if (ascii_iequals(*text, "yes")) return Side::Yes;
  if (ascii_iequals(*text, "no")) return Side::No;
  ZV_LOG(log::Level::Warn, kTarget, "polymarket: unknown position outcome, defaulting to YES",
         log::text("outcome", *text));
  return Side::Yes;
}

}  // namespace

PolymarketClient::PolymarketClient(std::string api_key, std::string api_secret, std::string api_passphrase,
                                   std::optional<std::string> private_key, std::optional<std::string> clob_url,
                                   std::shared_ptr<net::Runtime> runtime, std::optional<std::string> funder,
                                   std::uint8_t signature_type, std::optional<double> fills_since,
                                   PolymarketOptions options)
    : options_(std::move(options)),
      api_key_(live::take_secret(std::move(api_key))),
      api_secret_(live::take_secret(std::move(api_secret))),
      api_passphrase_(live::take_secret(std::move(api_passphrase))),
      signature_type_(signature_type),
      format_(options_.first_format),
      last_fill_ts_(live::fill_history_start(fills_since)) {
  // The key text is ours now: whatever happens, it leaves no copy behind.
  struct WipeOnExit {
    std::optional<std::string>& text;
    ~WipeOnExit() {
      if (text) crypto::wipe_string(*text);
    }
  } wipe_key{private_key};

  if (signature_type > polymarket::kPoly1271)
    throw SdkError::exchange("polymarket: invalid signature_type " + std::to_string(signature_type) +
                             ". Must be 0 (EOA), 1 (POLY_PROXY), 2 (POLY_GNOSIS_SAFE), or 3 (POLY_1271, a deposit "
                             "wallet)");

  if (private_key && !private_key->empty()) {
    try {
      key_.emplace(crypto::parse_signing_key(*private_key));
    } catch (const SdkError& e) {
      throw SdkError::exchange("polymarket: invalid private key: " + e.message());
    }
    signer_ = key_->address();
    ZV_LOG(log::Level::Info, kTarget, "polymarket: loaded signing key", log::text("address", key_->address_hex()));
  } else {
    ZV_LOG(log::Level::Debug, kTarget, "polymarket: no private key provided, order signing disabled");
  }

  if (funder && !funder->empty()) {
    const std::string_view digits = crypto::strip_0x(*funder);
    const std::string problem = crypto::hex_problem(digits);
    if (!problem.empty()) throw SdkError::exchange("polymarket: invalid funder address hex: " + problem);
    if (digits.size() != 40)
      throw SdkError::exchange("polymarket: funder address must be 20 bytes, got " + std::to_string(digits.size() / 2));
    crypto::Address a{};
    crypto::hex_decode_to(digits, a);
    funder_ = a;
    ZV_LOG(log::Level::Info, kTarget, "polymarket: using contract wallet (funder) as maker",
           log::text("funder", crypto::address_hex(a)), log::num("signature_type", unsigned{signature_type}));
  } else if (signature_type == polymarket::kPoly1271) {
    throw SdkError::exchange("polymarket: signature_type=3 requires a funder address (the deposit wallet, maker and "
                             "signer of its orders)");
  } else if (signature_type != 0) {
    throw SdkError::exchange("polymarket: signature_type=" + std::to_string(signature_type) +
                             " requires a funder address (the contract wallet that holds funds)");
  }

  for (auto f : {PolymarketOrderFormat::V1, PolymarketOrderFormat::V2, PolymarketOrderFormat::V3})
    for (bool neg : {false, true})
      domains_[format_index(f)][neg ? 1 : 0] = crypto::domain_separator(crypto::polymarket_exchange_domain(f, neg));

  base_url_ = clob_url ? *clob_url : net::endpoint(kClobEndpoint);
  // Every CLOB request carries the API credentials.
  net::check_credential_url(base_url_, "polymarket clob_url");
  data_url_ = net::endpoint(kDataEndpoint);

  net::ClientOptions http;
  http.timeout = options_.request_timeout;
  http.connect_timeout = options_.connect_timeout;
  http.follow_redirects = false;
  http_ = std::make_unique<live::VenueHttp>(std::move(runtime), http);

  // The account's own channel needs its API credentials.
  if (options_.user_stream && polymarket::user_stream_enabled() && !api_key_.view().empty() && !api_secret_.view().empty() &&
      !api_passphrase_.view().empty()) {
    polymarket::UserStream::Handlers h;
    h.on_event = [this](const json::value& e) { on_user_event(e); };
    // A (re)subscription reconciles over REST what the channel may have
    // missed; the engine is woken to take it now, not at its next fill poll.
    h.on_subscribed = [this] {
      reconcile_due_.store(true);
      // The channel never confirms a subscription: a trade made between the
      // listing and the venue taking it is pushed to no one. A second listing
      // shortly after catches it.
      followup_reconcile_at_.with([](double& at) { at = now_unix() + kFollowupReconcileSecs; });
      notify_push();
    };
    // A frame that could not be read may have been a trade: listed now.
    h.on_unread = [this] {
      reconcile_due_.store(true);
      notify_push();
    };
    std::string url = polymarket::user_stream_url(base_url_);
    if (url != net::endpoint(polymarket::kUserEndpoint) + "/ws/user")
      ZV_LOG(log::Level::Info, kTarget, "polymarket: the user channel follows the CLOB base (clob_url)",
             log::text("url", url));
    user_stream_ = std::make_unique<polymarket::UserStream>(
        std::move(url),
        polymarket::user_subscription(api_key_.view(), api_secret_.view(), api_passphrase_.view()), std::move(h));
  }
}

const crypto::Bytes32& PolymarketClient::domain(PolymarketOrderFormat format, bool neg_risk) const {
  return domains_[format_index(format)][neg_risk ? 1 : 0];
}

net::Headers PolymarketClient::l2_headers(std::string_view method, std::string_view path,
                                          std::string_view body) const {
  return polymarket::l2_headers(api_key_.view(), api_secret_.view(), api_passphrase_.view(),
                                key_ ? &signer_ : nullptr, method, path, body, polymarket::unix_seconds_now());
}

net::Request PolymarketClient::authed(net::Method method, std::string path, std::string body, bool json_body) const {
  net::Request r;
  r.method = method;
  r.url = net::join_url(base_url_, path);
  if (json_body) r.headers.emplace_back("Content-Type", "application/json");
  for (auto& h : l2_headers(net::method_name(method), path, body)) r.headers.push_back(std::move(h));
  r.body = std::move(body);
  r.follow_redirects = false;
  return r;
}

// ---------------------------------------------------------------------------
// Account reads

std::vector<Position> PolymarketClient::fetch_positions() {
  const crypto::Address& wallet = funder_ ? *funder_ : signer_;
  if (all_zero(wallet)) {
    ZV_LOG(log::Level::Debug, kTarget, "polymarket: no wallet address available, skipping position fetch");
    return {};
  }
  const std::string user = crypto::address_hex(wallet);
  net::Request req;
  req.method = net::Method::Get;
  req.url = net::join_url(data_url_, "/positions?user=" + user + "&sizeThreshold=0");
  net::HttpResult r = http_->send(req);
  if (!r.ok()) {
    const net::HttpError& e = r.error();
    if (live::failed_reading_body(e))
      throw SdkError::exchange("polymarket: position parse error: " + live::http_error_text(e));
    throw SdkError::exchange("polymarket: position fetch failed: " + live::http_error_text(e));
  }
  const net::Response& resp = r.response();
  if (!resp.success()) {
    ZV_LOG(log::Level::Debug, kTarget, "polymarket: position fetch returned non-200",
           log::display("status", net::status_line(resp.status)), log::text("url", req.url));
    return {};
  }
  std::string error;
  const auto doc = live::parse_json(resp.body, &error);
  if (!doc) throw SdkError::exchange("polymarket: position parse error: " + error);

  const json::array* list = nullptr;
  if (doc->is_array())
    list = &doc->get_array();
  else if (const json::value* p = live::member(*doc, "positions"); p && p->is_array())
    list = &p->get_array();
  if (!list) return {};

  std::vector<Position> out;
  for (const json::value& e : *list) {
    const std::string token(live::as_text(live::first_member(e, {"asset", "asset_id"})).value_or(""));
    const double size = live::number_or_zero(live::member(e, "size"));
    const double avg = live::number_or_zero(live::first_member(e, {"avgPrice", "avg_price"}));
    const double realized = live::number_or_zero(live::first_member(e, {"realizedPnl", "realized_pnl"}));
    const double unrealized = live::number_or_zero(live::first_member(e, {"cashPnl", "unrealized_pnl"}));
    if (size == 0.0 || std::isnan(size) || token.empty()) continue;
    // A non-finite figure would poison the engine's totals on reconciliation.
    if (!std::isfinite(size) || !std::isfinite(avg) || !std::isfinite(realized) || !std::isfinite(unrealized)) {
      ZV_LOG(log::Level::Warn, kTarget, "polymarket: skipping position with non-finite value",
             log::text("asset", token), log::num("size", size), log::num("avg_price", avg),
             log::num("realized_pnl", realized), log::num("unrealized_pnl", unrealized));
      continue;
    }
    Position p;
    p.market_id = token;
    p.side = position_side(live::member(e, "outcome"));
    p.size = size;
    p.avg_entry_price = avg;
    p.realized_pnl = realized;
    p.unrealized_pnl = unrealized;
    p.token_id = token;
    p.exchange = "polymarket";
    p.multiplier = 1.0;
    out.push_back(std::move(p));
  }
  if (!out.empty())
    ZV_LOG(log::Level::Info, kTarget, "polymarket: fetched positions for reconciliation",
           log::num("count", static_cast<std::uint64_t>(out.size())), log::text("user", user));
  return out;
}

bool PolymarketClient::order_scoring(const std::string& order_id) {
  const std::string what = "order-scoring";
  const json::value doc = account_query(
      *http_, authed(net::Method::Get, "/order-scoring?" + live::form_query({{"order_id", order_id}}), "", false),
      what);
  refuse_error_reply(doc, {"scoring", "is_scoring"}, what);
  if (const auto b = live::as_bool(live::member(doc, "scoring"))) return *b;
  if (const auto b = live::as_bool(live::member(doc, "is_scoring"))) return *b;
  return false;
}

std::pair<double, double> PolymarketClient::balance_allowance(const std::optional<std::string>& token_id) {
  const std::string what = "balance-allowance";
  const std::string sig = std::to_string(unsigned{signature_type_});
  const std::string query =
      token_id ? live::form_query({{"asset_type", "CONDITIONAL"}, {"signature_type", sig}, {"token_id", *token_id}})
               : live::form_query({{"asset_type", "COLLATERAL"}, {"signature_type", sig}});
  const json::value doc = account_query(*http_, authed(net::Method::Get, "/balance-allowance?" + query, "", false), what);
  refuse_error_reply(doc, {"balance", "allowance"}, what);
  return {live::number_or_zero(live::member(doc, "balance")) / 1'000'000.0,
          live::number_or_zero(live::member(doc, "allowance")) / 1'000'000.0};
}

// ---------------------------------------------------------------------------
// Open orders

std::optional<std::vector<VenueOpenOrder>> PolymarketClient::list_open_orders() { return open_orders(std::nullopt); }

std::vector<VenueOpenOrder> PolymarketClient::open_orders(const std::optional<std::string>& token) {
  // Reconciliation trusts this list: a page that cannot be read fails the
  // whole listing rather than hiding the orders on it.
  std::vector<VenueOpenOrder> out;
  std::string cursor = "MA==";
  for (std::uint32_t page = 1;; ++page) {
    std::string path = "/data/orders?next_cursor=" + net::percent_encode(cursor);
    if (token) path += "&asset_id=" + net::percent_encode(*token);
    net::HttpResult r = http_->send(authed(net::Method::Get, path, "", false));
    if (!r.ok())
      throw SdkError::exchange("polymarket: open orders request failed: " + live::http_error_text(r.error()));
    const net::Response& resp = r.response();
    if (!resp.success())
      throw SdkError::refused(resp.status, "polymarket: open orders HTTP " + net::status_line(resp.status) + ": " +
                               net::reply_excerpt(resp.body, net::kLongExcerpt));
    std::string error;
    const auto doc = live::parse_json(resp.body, &error);
    if (!doc) throw SdkError::exchange("polymarket: open orders JSON parse failed: " + error);
    const json::value* data = doc->is_array() ? &*doc : live::member(*doc, "data");
    if (!data || !data->is_array())
      throw SdkError::exchange("polymarket: open orders reply without a data list: " +
                               net::cap_utf8(live::compact(*doc), net::kLongExcerpt));
    for (const json::value& o : data->get_array()) {
      VenueOpenOrder v;
      v.order_id = live::text_or_empty(live::member(o, "id"));
      if (v.order_id.empty()) continue;
      v.market_id = live::text_or_empty(live::first_member(o, {"asset_id", "asset"}));
      const auto outcome = live::as_text(live::member(o, "outcome"));
      if (outcome && ascii_iequals(*outcome, "no")) {
        v.side = Side::No;
      } else if (outcome && ascii_iequals(*outcome, "yes")) {
        v.side = Side::Yes;
      } else {
        v.side = known_order_side(v.order_id).value_or(known_token_side(v.market_id).value_or(Side::Yes));
      }
      const auto side = live::as_text(live::member(o, "side"));
      v.order_side = side && ascii_iequals(*side, "sell") ? OrderSide::Sell : OrderSide::Buy;
      v.price = live::number_or_zero(live::member(o, "price"));
      v.size = live::number_or_zero(live::member(o, "original_size"));
      v.filled_size = live::number_or_zero(live::member(o, "size_matched"));
      // Unix seconds.
      v.created_at = live::number_or_zero(live::member(o, "created_at"));
      if (!std::isfinite(v.created_at)) v.created_at = 0.0;
      if (!std::isfinite(v.price) || !std::isfinite(v.size) || !std::isfinite(v.filled_size)) {
        ZV_LOG(log::Level::Warn, kTarget, "polymarket: open order with a non-finite figure",
               log::text("order_id", v.order_id));
        v.price = std::isfinite(v.price) ? v.price : 0.0;
        v.size = std::isfinite(v.size) ? v.size : 0.0;
        v.filled_size = std::isfinite(v.filled_size) ? v.filled_size : 0.0;
      }
      out.push_back(std::move(v));
    }
    const std::string next = doc->is_array() ? std::string() : live::text_or_empty(live::member(*doc, "next_cursor"));
    if (next.empty() || next == "LTE=") break;
    if (page >= options_.max_open_order_pages)
      throw SdkError::exchange("polymarket: open orders run past " + std::to_string(options_.max_open_order_pages) +
                               " pages; the list would be incomplete");
    cursor = next;
  }
  return out;
}

// ---------------------------------------------------------------------------
// State views

std::vector<std::string> PolymarketClient::tracked_orders(const std::string& market_id) const {
  return tracker_.with([&](const live::OrderTracker& t) { return t.orders_for_market(market_id); });
}

std::optional<Side> PolymarketClient::known_order_side(const std::string& order_id) const {
  return order_sides_.with([&](const auto& m) -> std::optional<Side> {
    const PlacedOrder* p = m.find(order_id);
    return p ? std::optional<Side>(p->side) : std::nullopt;
  });
}

std::optional<Side> PolymarketClient::known_token_side(const std::string& token_id) const {
  return token_sides_.with([&](const auto& m) { return m.get(token_id); });
}

double PolymarketClient::fill_watermark() const {
  return last_fill_ts_.with([](const double& w) { return w; });
}

}  // namespace zv
