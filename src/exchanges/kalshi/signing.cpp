// The Kalshi request signature: RSA-PSS over timestamp, method and path.
#include "exchanges/kalshi/signing.hpp"

#include "core/errors.hpp"
#include "crypto/hmac.hpp"
#include "exchanges/kalshi/client.hpp"

namespace zv {

namespace {

constexpr const char* kNoKeyId = "kalshi: api_key (key_id) required for authenticated requests";
constexpr const char* kNoKey =
    "kalshi: RSA private key required. Pass the PEM-encoded private key as the `password` parameter (Kalshi "
    "switched to RSA-PSS API keys in 2024 \xE2\x80\x94 the old email/password login no longer exists).";

}  // namespace

namespace kalshi {

std::string signing_message(std::string_view timestamp_ms, std::string_view method, std::string_view path) {
  const std::string_view signed_path = path.substr(0, path.find('?'));
  std::string message;
  message.reserve(timestamp_ms.size() + method.size() + signed_path.size());
  message.append(timestamp_ms).append(method).append(signed_path);
  return message;
}

net::Headers access_headers(const crypto::RsaPrivateKey& key, std::string_view key_id, std::string_view method,
                            std::string_view path) {
  const std::string ts = std::to_string(unix_millis_now());
  const std::vector<std::uint8_t> sig = key.sign_pss_sha256(signing_message(ts, method, path));
  return {{"KALSHI-ACCESS-KEY", std::string(key_id)},
          {"KALSHI-ACCESS-TIMESTAMP", ts},
          {"KALSHI-ACCESS-SIGNATURE", crypto::base64_encode(sig)}};
}

}  // namespace kalshi

net::Headers KalshiClient::sign_request(std::string_view method, std::string_view path) const {
  if (!api_key_id_) throw SdkError::exchange(kNoKeyId);
  if (!key_) throw SdkError::exchange(kNoKey);
  net::Headers headers;
  try {
    headers = kalshi::access_headers(*key_, api_key_id_->str(), method, path);
  } catch (const SdkError& e) {
    throw SdkError::exchange("kalshi: request signing failed: " + e.detail());
  }
  // Content-Type once: a request body never sets its own.
  headers.emplace_back("Content-Type", "application/json");
  return headers;
}

}  // namespace zv
