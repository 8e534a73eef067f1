// What a Kalshi request signs: the millisecond timestamp, the method and the
// path under the API root without its query (RSA-PSS with SHA-256, done by
// KalshiClient::sign_request).
#pragma once

#include <string>
#include <string_view>

#include "crypto/rsa.hpp"
#include "net/http.hpp"

namespace zv::kalshi {

std::string signing_message(std::string_view timestamp_ms, std::string_view method, std::string_view path);

// The three KALSHI-ACCESS-* headers (key, timestamp, signature) for a request
// signed now; the REST client and the WebSocket handshake both sign this way.
// Throws SdkError validation when the key cannot sign.
net::Headers access_headers(const crypto::RsaPrivateKey& key, std::string_view key_id, std::string_view method,
                            std::string_view path);

}  // namespace zv::kalshi
