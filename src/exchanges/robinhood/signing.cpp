#include "exchanges/robinhood/signing.hpp"

#include "core/errors.hpp"
#include "crypto/hmac.hpp"

namespace zv::robinhood {

std::unique_ptr<crypto::Ed25519Key> load_key(std::string text) {
  auto bytes = crypto::decode_base64_secret(text);
  crypto::wipe_string(text);
  if (!bytes || (bytes->size() != 32 && bytes->size() != 64))
    throw SdkError::validation(
        "robinhood: exchange_secret must be the base64 Ed25519 private key (32-byte seed, or 64 bytes)");
  return std::make_unique<crypto::Ed25519Key>(std::span<const std::uint8_t>(bytes->data(), 32));
}

std::string request_signature(const crypto::Ed25519Key& key, std::string_view api_key, std::string_view timestamp,
                              std::string_view path, std::string_view method, std::string_view body) {
  std::string message;
  message.reserve(api_key.size() + timestamp.size() + path.size() + method.size() + body.size());
  message.append(api_key).append(timestamp).append(path).append(method).append(body);
  const auto sig = key.sign(message);
  return crypto::base64_encode(sig);
}

}  // namespace zv::robinhood
