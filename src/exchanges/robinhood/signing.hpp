// The request signature the Robinhood crypto API requires: Ed25519 (base64)
// over api key + timestamp + path (with query) + method + body.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "crypto/ed25519.hpp"

namespace zv::robinhood {

// The base64 Ed25519 private key (32-byte seed, or seed and public key, 64
// bytes); SdkError validation when it cannot be read. The text is wiped.
std::unique_ptr<crypto::Ed25519Key> load_key(std::string text);

// The x-signature value of one request (`path` from the host root).
std::string request_signature(const crypto::Ed25519Key& key, std::string_view api_key, std::string_view timestamp,
                              std::string_view path, std::string_view method, std::string_view body);

}  // namespace zv::robinhood
