// The request token of Coinbase Advanced Trade: a JSON Web Token (issuer
// "cdp", 120 s lifetime; EdDSA under an Ed25519 key, ES256 under an EC P-256
// key) made for one request alone, with method, API host and path (without
// the query) in its "uri" claim.
#pragma once

#include <string>
#include <string_view>

namespace zv::coinbase {

// A token for one request (`path` from the host root). Exchange error when
// the key does not parse.
std::string request_token(std::string_view key_name, std::string_view private_key, std::string_view method,
                          std::string_view path);
// A token for a subscription of the WebSocket API: the same without "uri"
// (a stream message names no method nor path).
std::string stream_token(std::string_view key_name, std::string_view private_key);

}  // namespace zv::coinbase
