// National Weather Service: the first forecast period of one gridpoint, or
// the active alerts of one state, retried within a poll on transient errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "feeds/config.hpp"
#include "feeds/records.hpp"
#include "feeds/task.hpp"
#include "net/http.hpp"

namespace zv::feeds::polling {

inline constexpr const char* kNwsDefaultUserAgent = "Zorvane-SDK/0.5.0";

// Exactly `length` letters A to Z (office 3, state 2).
bool nws_code_ok(std::string_view text, std::size_t length);

// 1 minor, 2 moderate, 3 severe, 4 extreme (any letter case), else 0.
std::uint8_t nws_severity_code(std::string_view severity);

// The label of the highest level: "None" without alerts, "Unknown" when no
// alert names a known severity.
std::string nws_severity_label(std::uint8_t level, bool any_alert);

// The number in a wind text such as "10 to 15 mph": the first run of digits
// and dots from the first digit on; 0.0 when there is none or it does not
// read as a number.
double nws_wind_speed(std::string_view text);

// False for a User-Agent that is no valid header value (a control byte other
// than tab).
bool nws_user_agent_ok(std::string_view ua);

// "/gridpoints/OKX/33,37/forecast" or "/alerts/active?area=CA".
std::string nws_request_path(const feedcfg::NWS& cfg);
bool nws_alerts_mode(const feedcfg::NWS& cfg);

// Snapshots (timestamp left 0), or empty when the body does not map.
std::optional<FeedSnapshot> map_nws_forecast(std::string_view body, const feedcfg::NWS& cfg);
std::optional<FeedSnapshot> map_nws_alerts(std::string_view body, const std::string& state);

// The feed's client: 15 s per request, 5 s to connect, the User-Agent on
// every request (the default one when empty). A User-Agent that is no valid
// header value is left out; the time-outs are kept whatever happens.
net::HttpClient make_nws_client(const std::string& user_agent);

// One poll of `url` with its retries, written into the maps.
boost::asio::awaitable<void> nws_poll(FeedTaskContext& ctx, const net::HttpClient& client, const std::string& url,
                                      const feedcfg::NWS& cfg,
                                      std::chrono::milliseconds backoff_base = std::chrono::seconds(1));

}  // namespace zv::feeds::polling
