// The fill poll every cursor-paged venue runs: start from the newest page and
// page back until a fill already handed out shows up (a stored cursor would
// point into history and hide every later fill), then report what is new,
// oldest first (the order the fills happened in).
//
//   auto fills = live::poll_fill_pages({"kalshi", kTarget, max_pages},
//       [&](const std::string& cursor) { return http_->send(...); },
//       [&](const live::json::value& f, std::vector<Fill>& out) { return read_fill(f, out); });
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"
#include "exchanges/live/json.hpp"
#include "net/http.hpp"

namespace zv::live {

struct FillPaging {
  std::string_view venue;   // leads every message ("kalshi: fill poll failed: ...")
  std::string_view target;  // log target
  std::uint32_t max_pages;  // pages one poll may read while it meets no known fill
};

// One page: the cursor is empty for the newest page.
using FillPageFetch = std::function<net::HttpResult(const std::string& cursor)>;
// Appends the fill when new; false when it was handed out before.
using FillReader = std::function<bool(const json::value& fill, std::vector<Fill>& out)>;

// Reads the documents' "fills" arrays (newest first) and follows their
// "cursor"; returns the new fills oldest first. A failed or
// unreadable first page is an exchange error; a later one ends the poll with
// a WARN keeping what was read; a non-2xx answer ends it quietly.
std::vector<Fill> poll_fill_pages(const FillPaging& paging, const FillPageFetch& fetch, const FillReader& read);

// The id of a fill the venue sent without one, named by its content so a
// later poll that meets it again recognises it: prefix + 32 hex digits.
std::string hashed_fill_id(std::string_view prefix, const json::value& fill);

}  // namespace zv::live
