#include "exchanges/coinbase/signing.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/errors.hpp"
#include "crypto/hmac.hpp"
#include "crypto/jwt.hpp"
#include "exchanges/coinbase/client.hpp"
#include "exchanges/live/json.hpp"

namespace zv {

namespace {

constexpr std::int64_t kTokenLifetimeSecs = 120;

namespace json = live::json;

std::int64_t unix_seconds_now() {
  using namespace std::chrono;
  const auto s = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : static_cast<std::int64_t>(s);
}

std::string nonce_hex() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint8_t bytes[16];
  crypto::random_bytes(bytes);
  std::string out;
  for (std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

}  // namespace

namespace coinbase {

namespace {

// A token whose claims carry `uri` when it is not empty. The key is an
// Ed25519 key (CDP's default since keys became Ed25519: its base64, signed
// EdDSA) or an EC P-256 PEM (signed ES256), read as coinbase-advanced-py
// 1.8.4 reads it (coinbase/jwt_generator.py, _load_private_key).
std::string make_jwt(std::string_view key_name, std::string_view private_key, const std::string& uri) {
  std::optional<crypto::JwtKey> key;
  try {
    key.emplace(private_key);
  } catch (const SdkError& e) {
    // The detail never quotes the key.
    throw SdkError::exchange(std::string("coinbase: exchange_secret is not a readable Coinbase API key (the "
                                         "base64 of an Ed25519 key, or an EC P-256 key in PEM, from ") +
                             CoinbaseClient::kKeyPage + "): " + e.detail());
  }
  const std::int64_t now = unix_seconds_now();
  json::object header;
  header["typ"] = "JWT";
  header["alg"] = key->algorithm();
  header["kid"] = key_name;
  header["nonce"] = nonce_hex();
  json::object claims;
  claims["sub"] = key_name;
  claims["iss"] = "cdp";
  claims["nbf"] = now;
  claims["exp"] = now + kTokenLifetimeSecs;
  if (!uri.empty()) claims["uri"] = uri;
  return key->sign_token(live::compact(header), live::compact(claims));
}

}  // namespace

std::string request_token(std::string_view key_name, std::string_view private_key, std::string_view method,
                          std::string_view path) {
  // The venue signs the path only: a query here gets the request refused.
  std::string uri(method);
  uri.push_back(' ');
  uri += CoinbaseClient::kApiHost;
  uri += path.substr(0, path.find('?'));
  return make_jwt(key_name, private_key, uri);
}

std::string stream_token(std::string_view key_name, std::string_view private_key) {
  return make_jwt(key_name, private_key, {});
}

}  // namespace coinbase

std::string CoinbaseClient::make_token(std::string_view method, std::string_view path) const {
  return coinbase::request_token(api_key_name_.view(), private_key_pem_.view(), method, path);
}

}  // namespace zv
