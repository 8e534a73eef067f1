#include "exchanges/polymarket/signing.hpp"

#include <array>
#include <chrono>
#include <cmath>

#include "core/errors.hpp"
#include "crypto/hmac.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/polymarket/client.hpp"

namespace zv::polymarket {

namespace {

constexpr crypto::Address kZeroAddress{};

// 2^128 as a double, exactly.
const double kTwo128 = std::ldexp(1.0, 128);

crypto::uint128 rounded_amount(double product) {
  const double r = std::round(product);
  if (r >= kTwo128) return ~crypto::uint128{0};
  return static_cast<crypto::uint128>(r);
}

std::string decimal(crypto::uint128 v) { return crypto::uint256_to_decimal(crypto::word_from_u128(v)); }

std::uint64_t unix_millis_now() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  const auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

net::Headers l2_headers(std::string_view api_key, std::string_view api_secret, std::string_view passphrase,
                        const crypto::Address* signer, std::string_view method, std::string_view path,
                        std::string_view body, std::int64_t unix_seconds) {
  const std::optional<crypto::SecretBytes> key = crypto::decode_base64_secret(api_secret);
  if (!key) throw SdkError::exchange("polymarket: invalid api_secret (not valid base64 or URL-safe base64)");
  const std::string timestamp = std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
  // The venue signs the path alone; the query still goes out with the request.
  const std::string_view signed_path = path.substr(0, path.find('?'));
  std::string message;
  message.reserve(timestamp.size() + method.size() + signed_path.size() + body.size());
  message.append(timestamp).append(method).append(signed_path).append(body);
  const crypto::Bytes32 mac = crypto::hmac_sha256(key->span(), message);

  net::Headers h;
  h.reserve(5);
  h.emplace_back(kApiKeyHeader, std::string(api_key));
  h.emplace_back(kSignatureHeader, crypto::base64_encode(mac, crypto::Base64Alphabet::UrlSafe));
  h.emplace_back(kTimestampHeader, timestamp);
  h.emplace_back(kPassphraseHeader, std::string(passphrase));
  if (signer) h.emplace_back(kAddressHeader, crypto::address_hex(*signer));
  return h;
}

Amounts order_amounts(double price, double size, OrderSide side) {
  double collateral = price * size;
  collateral = collateral * 1'000'000.0;
  if (!std::isfinite(collateral) || collateral > kTwo128) throw SdkError::validation("Order price*size amount overflow");
  const double tokens = size * 1'000'000.0;
  if (!std::isfinite(tokens) || tokens > kTwo128) throw SdkError::validation("Order size amount overflow");
  const crypto::uint128 c = rounded_amount(collateral);
  const crypto::uint128 t = rounded_amount(tokens);
  return side == OrderSide::Buy ? Amounts{c, t} : Amounts{t, c};
}

std::uint64_t fresh_salt() {
  std::array<std::uint8_t, 8> b{};
  crypto::random_bytes(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // the UUID version nibble
  std::uint64_t v = 0;
  for (std::uint8_t x : b) v = v << 8 | x;
  return v & ((std::uint64_t{1} << 53) - 1);
}

const char* order_type_text(const OrderRequest& r) {
  if (r.order_type == OrderType::Market) return "FOK";
  switch (r.time_in_force) {
    case TimeInForce::GTC: return "GTC";
    case TimeInForce::GTD: return "GTD";
    case TimeInForce::FOK: return "FOK";
    case TimeInForce::FAK: return "FAK";
    case TimeInForce::Day: return "GTC";
  }
  return "GTC";
}

std::string order_hash(const SignedOrder& o) { return crypto::hex_encode(o.digest, true); }

std::vector<crypto::Eip712Value> order_values(const SignedOrder& o) {
  using V = crypto::Eip712Value;
  const std::uint64_t side = o.side == OrderSide::Buy ? 0 : 1;
  if (o.format == PolymarketOrderFormat::V1) {
    return {V::uint(o.salt),
            V::address(o.maker),
            V::address(o.signer),
            V::address(kZeroAddress),
            V::word(o.token_id),
            V::word(crypto::word_from_u128(o.amounts.maker)),
            V::word(crypto::word_from_u128(o.amounts.taker)),
            V::uint(0),
            V::uint(0),
            V::uint(0),
            V::uint(side),
            V::uint(o.signature_type)};
  }
  return {V::uint(o.salt),
          V::address(o.maker),
          V::address(o.signer),
          V::word(o.token_id),
          V::word(crypto::word_from_u128(o.amounts.maker)),
          V::word(crypto::word_from_u128(o.amounts.taker)),
          V::uint(side),
          V::uint(o.signature_type),
          V::uint(o.timestamp_ms),
          V::word(crypto::Word256{}),
          V::word(crypto::Word256{})};
}

std::string order_body(const SignedOrder& o, std::string_view owner, const OrderRequest& request) {
  namespace json = boost::json;
  const std::string zero_word = "0x" + std::string(64, '0');
  json::object order;
  order["salt"] = o.salt;
  order["maker"] = crypto::address_hex(o.maker);
  order["signer"] = crypto::address_hex(o.signer);
  if (o.format == PolymarketOrderFormat::V1) order["taker"] = crypto::address_hex(kZeroAddress);
  order["tokenId"] = crypto::uint256_to_decimal(o.token_id);
  order["makerAmount"] = decimal(o.amounts.maker);
  order["takerAmount"] = decimal(o.amounts.taker);
  if (o.format == PolymarketOrderFormat::V1) {
    order["expiration"] = "0";
    order["nonce"] = "0";
    order["feeRateBps"] = "0";
    order["side"] = o.side == OrderSide::Buy ? "BUY" : "SELL";
    order["signatureType"] = o.signature_type;
  } else {
    order["side"] = o.side == OrderSide::Buy ? "BUY" : "SELL";
    order["expiration"] = "0";
    order["signatureType"] = o.signature_type;
    order["timestamp"] = std::to_string(o.timestamp_ms);
    order["metadata"] = zero_word;
    order["builder"] = zero_word;
  }
  order["signature"] = crypto::hex_encode(o.signature, true);

  json::object body;
  body["order"] = std::move(order);
  body["owner"] = json::string(owner);
  body["orderType"] = order_type_text(request);
  if (o.format == PolymarketOrderFormat::V2) body["deferExec"] = false;
  body["postOnly"] = request.post_only;
  return live::compact(body);
}

bool is_version_mismatch(std::string_view body) {
  const auto doc = live::parse_json(body);
  if (!doc) return false;
  const auto text = live::as_text(live::member(*doc, "error"));
  return text && *text == "order_version_mismatch";
}

}  // namespace zv::polymarket

namespace zv {

// The client's signing path: checks the request, computes the amounts and
// signs the order under the domain its neg_risk flag names.
polymarket::SignedOrder PolymarketClient::sign_order(const OrderRequest& r, crypto::PolymarketOrderFormat format) const {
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
  if (format == crypto::PolymarketOrderFormat::V2) o.timestamp_ms = polymarket::unix_millis_now();
  const auto values = polymarket::order_values(o);
  o.digest = crypto::typed_data_digest(domain(format, r.neg_risk),
                                       crypto::hash_struct(crypto::polymarket_order_schema(format), values));
  o.signature = crypto::sign_digest_recoverable(*key_, o.digest);
  return o;
}

}  // namespace zv
