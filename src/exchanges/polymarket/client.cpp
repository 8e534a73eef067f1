// Construction, order signing and order submission of the Polymarket client.
#include <chrono>
#include <cmath>

#include "core/log.hpp"
#include "crypto/eip712.hpp"
#include "crypto/hmac.hpp"
#include "exchanges/live/credentials.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/polymarket/polymarket.hpp"
#include "net/endpoints.hpp"
#include "net/text.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::polymarket";

using crypto::PolymarketOrderFormat;

std::size_t format_index(PolymarketOrderFormat f) { return f == PolymarketOrderFormat::V1 ? 0 : 1; }

std::uint64_t unix_millis_now() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A response header's value fit for a log field, else "(missing)".
std::string content_type_of(const net::Response& r) {
  const auto v = r.header("Content-Type");
  if (!v) return "(missing)";
  for (char c : *v) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return "(missing)";
  }
  return std::string(*v);
}

}  // namespace

PolymarketClient::PolymarketClient(std::string api_key, std::string api_secret, std::string api_passphrase,
                                   std::optional<std::string> private_key, std::optional<std::string> clob_url,
                                   std::shared_ptr<net::Runtime> runtime, std::optional<std::string> funder,
                                   std::uint8_t signature_type, PolymarketOptions options)
    : options_(std::move(options)),
      api_key_(live::take_secret(std::move(api_key))),
      api_secret_(live::take_secret(std::move(api_secret))),
      api_passphrase_(live::take_secret(std::move(api_passphrase))),
      signature_type_(signature_type),
      format_(options_.first_format) {
  // The key text is ours now: whatever happens, it leaves no copy behind.
  struct WipeOnExit {
    std::optional<std::string>& text;
    ~WipeOnExit() {
      if (text) crypto::wipe_string(*text);
    }
  } wipe_key{private_key};

  if (signature_type >= 3)
    throw SdkError::exchange("polymarket: invalid signature_type " + std::to_string(signature_type) +
                             ". Must be 0 (EOA), 1 (POLY_PROXY), or 2 (POLY_GNOSIS_SAFE)");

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
  } else if (signature_type != 0) {
    throw SdkError::exchange("polymarket: signature_type=" + std::to_string(signature_type) +
                             " requires a funder address (the contract wallet that holds funds)");
  }

  for (auto f : {PolymarketOrderFormat::V1, PolymarketOrderFormat::V2})
    for (bool neg : {false, true})
      domains_[format_index(f)][neg ? 1 : 0] = crypto::domain_separator(crypto::polymarket_exchange_domain(f, neg));

  base_url_ = clob_url ? *clob_url : net::endpoint(kClobEndpoint, kDefaultClobUrl);
  // Every CLOB request carries the API credentials.
  net::check_credential_url(base_url_, "polymarket clob_url");
  data_url_ = net::endpoint(kDataEndpoint, kDefaultDataUrl);

  net::ClientOptions http;
  http.timeout = options_.request_timeout;
  http.connect_timeout = options_.connect_timeout;
  http.follow_redirects = false;
  http_ = std::make_unique<live::VenueHttp>(std::move(runtime), http);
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
// Signing

polymarket::SignedOrder PolymarketClient::sign_order(const OrderRequest& r, PolymarketOrderFormat format) const {
  if (!key_) throw SdkError::exchange("polymarket: cannot submit signed orders without a private key");
  if (!std::isfinite(r.price) || !std::isfinite(r.size))
    throw SdkError::exchange("polymarket: price and size must be finite");
  if (r.price <= 0.0 || r.size <= 0.0) throw SdkError::order("polymarket: price and size must be positive");

  polymarket::SignedOrder o;
  o.format = format;
  o.salt = polymarket::fresh_salt();
  // A token id of 2^256 or more would wrap onto another token: refused.
  o.token_id = crypto::parse_uint256_decimal_strict(r.token_id ? *r.token_id : r.market_id);
  o.amounts = polymarket::order_amounts(r.price, r.size, r.order_side);
  o.maker = funder_ ? *funder_ : signer_;
  o.signer = signer_;
  o.side = r.order_side;
  o.signature_type = signature_type_;
  if (format == PolymarketOrderFormat::V2) o.timestamp_ms = unix_millis_now();
  const auto values = polymarket::order_values(o);
  o.digest = crypto::typed_data_digest(domain(format, r.neg_risk),
                                       crypto::hash_struct(crypto::polymarket_order_schema(format), values));
  o.signature = crypto::sign_digest_recoverable(*key_, o.digest);
  return o;
}

std::string PolymarketClient::order_body(const polymarket::SignedOrder& order, const OrderRequest& request) const {
  return polymarket::order_body(order, api_key_.view(), request);
}

// ---------------------------------------------------------------------------
// Submission

std::string PolymarketClient::submit_order(const OrderRequest& request) {
  const std::string order_id = post_order(request);
  // Bookkeeping never fails the accepted order: the venue holds it now.
  try {
    tracker_.with([&](live::OrderTracker& t) { t.track(request.market_id, order_id); });
    order_sides_.with([&](auto& m) { m.put(order_id, PlacedOrder{request.side, request.size, 0.0}); });
    if (request.token_id) {
      // Keyed as the venue writes token ids in its trades.
      const std::string token = crypto::uint256_to_decimal(crypto::parse_uint256_decimal_strict(*request.token_id));
      token_sides_.with([&](auto& m) { m.put(token, request.side); });
    }
  } catch (const std::exception& e) {
    ZV_LOG(log::Level::Warn, kTarget, "polymarket: order bookkeeping failed", log::text("order_id", order_id),
           log::display("error", e.what()));
  }
  return order_id;
}

std::string PolymarketClient::post_order(const OrderRequest& request) {
  PolymarketOrderFormat format = format_.load();
  const live::RetryLog retry_log{kTarget, "polymarket: transient error, retrying"};
  for (int round = 0;; ++round) {
    const polymarket::SignedOrder signed_order = sign_order(request, format);
    const std::string body = order_body(signed_order, request);
    ZV_LOG(log::Level::Debug, kTarget, "polymarket: submitting order", log::text("market", request.market_id),
           log::display("side", request.order_side == OrderSide::Buy ? "Buy" : "Sell"),
           log::num("price", request.price), log::num("size", request.size), log::flag("signed", true),
           log::display("order_version", polymarket::format_name(format)));

    net::RetryOutcome out = http_->send_with_retry(
        [&](int) { return authed(net::Method::Post, "/order", body, true); }, options_.submit_retry, &retry_log);

    if (!out.result.ok()) {
      const net::HttpError& e = out.result.error();
      const std::string text = live::http_error_text(e);
      if (e.outcome_unknown()) {
        // The venue may have the order although no reply came back: never resent.
        ZV_LOG(log::Level::Error, kTarget,
               std::string("polymarket: request sent but no complete reply \u2014 POSSIBLE PHANTOM ORDER. The "
                           "server may have accepted our signed order. Manually verify on ") +
                   kWebDomain + " that your order is not on the book before retrying.",
               log::text("market", request.market_id), log::display("error", text));
        throw SdkError::exchange("polymarket request failed for market " + request.market_id + ": " + text +
                                 " (possible phantom order, check " + kWebDomain + " manually)");
      }
      throw SdkError::exchange("polymarket request failed for market " + request.market_id + ": " + text);
    }

    const net::Response& resp = out.result.response();
    if (resp.success()) return read_accepted_order(resp, out.attempts);

    if (resp.status == 400 && round == 0 && polymarket::is_version_mismatch(resp.body)) {
      // A refusal, so nothing is on the book: resend once in the other format.
      const PolymarketOrderFormat other = polymarket::other_format(format);
      PolymarketOrderFormat expected = format;
      if (format_.compare_exchange_strong(expected, other))
        ZV_LOG(log::Level::Warn, kTarget, "polymarket: venue speaks another order version, switching",
               log::display("from", polymarket::format_name(format)),
               log::display("to", polymarket::format_name(other)));
      format = other;
      continue;
    }

    const std::string excerpt = net::reply_excerpt(resp.body, net::kLongExcerpt);
    ZV_LOG(log::Level::Error, kTarget, "polymarket: order rejected", log::num("status", resp.status),
           log::text("body", excerpt));
    throw SdkError::exchange("polymarket order rejected (" + net::status_line(resp.status) + "): " + excerpt);
  }
}

std::string PolymarketClient::read_accepted_order(const net::Response& resp, int attempts) {
  std::string parse_error;
  const auto doc = live::parse_json(resp.body, &parse_error);
  if (!doc) {
    const std::string excerpt = net::reply_excerpt(resp.body, net::kLongExcerpt);
    ZV_LOG(log::Level::Error, kTarget,
           std::string("polymarket: 200 OK but JSON parse failed \u2014 POSSIBLE PHANTOM ORDER. The server may have "
                       "accepted our signed order but returned a non-JSON response. Manually verify on ") +
               kWebDomain + " that your order is not on the book before retrying.",
           log::display("error", parse_error), log::text("content_type", content_type_of(resp)),
           log::text("body", excerpt));
    throw SdkError::exchange(std::string("polymarket: 200 OK but unparseable response (possible phantom order, check ") +
                             kWebDomain + " manually): " + parse_error + ": " + excerpt);
  }

  const live::json::value* success = live::member(*doc, "success");
  const bool refused = success && ((success->is_bool() && !success->get_bool()) ||
                                   (success->is_string() && ascii_iequals(success->get_string(), "false")));
  if (refused) {
    const live::json::value* why = live::first_member(*doc, {"errorMsg", "error"});
    const auto text = live::as_text(why);
    throw SdkError::exchange("polymarket order rejected: " +
                             (text ? net::cap_utf8(*text, net::kLongExcerpt) : std::string("unknown error")));
  }

  const live::json::value* id = live::first_member(*doc, {"orderID", "orderId", "id"});
  const auto id_text = live::as_text(id);
  if (!id_text || id_text->empty())
    throw SdkError::exchange("polymarket: response missing order ID: " +
                             net::cap_utf8(live::compact(*doc), net::kLongExcerpt));
  std::string order_id(*id_text);
  if (attempts <= 1)
    ZV_LOG(log::Level::Info, kTarget, "polymarket: order accepted", log::text("order_id", order_id));
  else
    ZV_LOG(log::Level::Info, kTarget, "polymarket: order accepted (after retry)", log::text("order_id", order_id),
           log::num("attempts", attempts));
  return order_id;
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
