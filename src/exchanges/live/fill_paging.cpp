#include "exchanges/live/fill_paging.hpp"

#include <algorithm>
#include <span>

#include "core/errors.hpp"
#include "core/log.hpp"
#include "crypto/hmac.hpp"
#include "crypto/uint256.hpp"
#include "exchanges/live/venue_http.hpp"
#include "net/endpoints.hpp"

namespace zv::live {

std::vector<Fill> poll_fill_pages(const FillPaging& paging, const FillPageFetch& fetch, const FillReader& read) {
  const std::string venue(paging.venue);
  const std::string polling_error = venue + ": fill polling error";
  std::vector<Fill> out;
  std::string cursor;
  for (std::uint32_t page = 1; page <= paging.max_pages; ++page) {
    net::HttpResult res = fetch(cursor);
    if (!res.ok()) {
      const std::string text = venue + ": fill poll failed: " + http_error_text(res.error());
      if (page == 1) throw SdkError::exchange(text);
      ZV_LOG(log::Level::Warn, paging.target, polling_error, log::text("error", text));
      break;
    }
    const net::Response& resp = res.response();
    if (!resp.success()) {
      ZV_LOG(log::Level::Debug, paging.target, venue + ": fill poll returned non-200",
             log::text("status", net::status_line(resp.status)));
      break;
    }
    std::string err;
    const auto doc = parse_json(resp.body, &err);
    if (!doc) {
      const std::string text = venue + ": fill parse error: " + err;
      if (page == 1) throw SdkError::exchange(text);
      ZV_LOG(log::Level::Warn, paging.target, polling_error, log::text("error", text));
      break;
    }
    const json::value* fills = member(*doc, "fills");
    if (!fills || !fills->is_array() || fills->get_array().empty()) break;
    bool met_known = false;
    for (const auto& f : fills->get_array())
      if (!read(f, out)) met_known = true;
    cursor = text_or_empty(member(*doc, "cursor"));
    if (met_known || cursor.empty()) break;
  }
  if (!out.empty())
    ZV_LOG(log::Level::Info, paging.target, venue + ": polled new fills",
           log::num("count", static_cast<std::uint64_t>(out.size())));
  // Read newest first, page after page: handed over in the order they
  // happened, so a walk's fills reach the strategy level by level.
  std::reverse(out.begin(), out.end());
  return out;
}

std::string hashed_fill_id(std::string_view prefix, const json::value& fill) {
  const crypto::Bytes32 h = crypto::sha256(compact(fill));
  return std::string(prefix) + crypto::hex_encode(std::span<const std::uint8_t>(h.data(), 16));
}

}  // namespace zv::live
