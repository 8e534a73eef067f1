// What a Kalshi request signs: the millisecond timestamp, the method and the
// path under the API root without its query (RSA-PSS with SHA-256, done by
// KalshiClient::sign_request).
#pragma once

#include <string>
#include <string_view>

namespace zv::kalshi {

std::string signing_message(std::string_view timestamp_ms, std::string_view method, std::string_view path);

}  // namespace zv::kalshi
