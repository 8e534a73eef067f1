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
#include <limits>
#include <mutex>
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
  // The latest time (unix seconds) a fill can credibly be stamped with, asked
  // after each page; empty: any. A fill stamped later (a venue clock's glitch)
  // does not move where the walks end, so it cannot hide the fills below it.
  std::function<double()> latest_credible = {};
  // This host's time (unix seconds); empty: its clock.
  std::function<double()> now = {};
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

// What one listed fill is to a walk through a listing sorted newest first.
enum class Listed : std::uint8_t {
  New,    // met for the first time: handed out, or refused and noted as read
  Known,  // read before (handed out, or refused)
  Past,   // from before the history's start, or of no readable time: nothing older is news
};
// Reads one listed fill (appending it to `out` when it is news) and sets
// `ts` to its time (unix seconds; NaN or 0 when it has none).
using ListedReader = std::function<Listed(const json::value& fill, std::vector<Fill>& out, double& ts)>;

// The walks of one client through its venue's fill listing (the "fills"
// arrays of documents sorted newest first, paged by "cursor"), poll after
// poll. A walk starts at the newest page and ends after the page where it
// meets a fill from before the history's start, or a fill it read before
// that was made more than `late_secs` before the newest fill of the last
// walk: what was listed late, below fills already read, is still met, while
// a fill read before (the account's other fills among them) ends the walk
// within a page or two. That margin holds while the newest fill is fresh
// (first met less than `late_secs` ago): later, a fill read before ends the
// walk however near the newest it was made, so a burst of fills is not read
// again at every poll (one listed later than that is found by its order's
// own check). Only fills stamped no later than the paging's
// latest credible time count as the newest. A walk cut short (a page that failed, the page
// limit) leaves its place: the next poll, after the newest pages, goes on
// from there down to where the cut walk would have ended, so a gap between
// two polls is never skipped.
class FillWalks {
 public:
  explicit FillWalks(double late_secs) : late_secs_(late_secs) {}

  struct Poll {
    std::vector<Fill> fills;  // new, oldest first
    bool read_through = false;  // nothing was left unread down to where the walks end
  };
  // One poll within `paging.max_pages` pages. `reach_back`: known fills end
  // no walk (the history's start moved back): only its start does. A failed
  // or unreadable first page is an exchange error; a later one ends the poll
  // with a WARN, keeping what was read; a non-2xx answer ends it quietly.
  Poll poll(const FillPaging& paging, const FillPageFetch& fetch, const ListedReader& read, bool reach_back = false);

 private:
  struct State {
    double newest = -std::numeric_limits<double>::infinity();  // the newest fill time met by a walk from the top
    double newest_met_at = 0.0;  // when (this host's time) a walk first met it
    std::string resume;  // where a walk cut short stopped (empty: none)
    double resume_floor = -std::numeric_limits<double>::infinity();
  };
  double late_secs_;
  // Walks are taken one at a time: each starts from what the last one left.
  std::mutex walking_;
  State state_;
};

// The id of a fill the venue sent without one, named by its content so a
// later poll that meets it again recognises it: prefix + 32 hex digits.
std::string hashed_fill_id(std::string_view prefix, const json::value& fill);

}  // namespace zv::live
