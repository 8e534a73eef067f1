#include "exchanges/live/json_fetch.hpp"

#include <string>
#include <utility>

#include "core/errors.hpp"
#include "core/log.hpp"

namespace zv::live {

std::optional<json::value> fetch_document(net::HttpResult res, std::string_view venue, std::string_view what,
                                          std::string_view target) {
  const std::string lead = std::string(venue) + ": " + std::string(what);
  if (!res.ok()) throw SdkError::exchange(lead + " fetch failed: " + http_error_text(res.error()));
  const net::Response& resp = res.response();
  if (!resp.success()) {
    ZV_LOG(log::Level::Debug, target, lead + " fetch returned non-200", log::text("status", net::status_line(resp.status)));
    return std::nullopt;
  }
  std::string err;
  auto doc = parse_json(resp.body, &err);
  if (!doc) throw SdkError::exchange(lead + " parse error: " + err);
  return doc;
}

void log_positions_fetched(std::string_view venue, std::string_view target, std::size_t count) {
  if (count == 0) return;
  ZV_LOG(log::Level::Info, target, std::string(venue) + ": fetched positions for reconciliation",
         log::num("count", static_cast<std::uint64_t>(count)));
}

std::unique_ptr<VenueHttp> make_venue_http(std::shared_ptr<net::Runtime> runtime, net::Duration request_timeout,
                                           net::Duration connect_timeout) {
  net::ClientOptions options;
  options.timeout = request_timeout;
  options.connect_timeout = connect_timeout;
  return std::make_unique<VenueHttp>(std::move(runtime), options);
}

}  // namespace zv::live
