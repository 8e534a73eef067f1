#include "exchanges/live/fill_paging.hpp"

#include <algorithm>
#include <cmath>
#include <span>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "crypto/hmac.hpp"
#include "crypto/uint256.hpp"
#include "exchanges/live/venue_http.hpp"
#include "net/endpoints.hpp"

namespace zv::live {

namespace {

// How one walk ended.
struct WalkEnd {
  bool done = false;    // it reached where it ends (or the listing's end)
  std::string cursor;   // not done: where it stopped
  std::uint32_t pages = 0;
};

// Walks from `cursor` (empty: the newest page) until a page holds a fill
// from before the history's start or a known fill made before `floor`.
WalkEnd walk(const FillPaging& paging, const FillPageFetch& fetch, const ListedReader& read, std::string cursor,
             double floor, std::uint32_t& pages_left, bool first_of_poll, double& newest, std::vector<Fill>& out) {
  const std::string venue(paging.venue);
  const std::string polling_error = venue + ": fill polling error";
  WalkEnd end;
  while (pages_left > 0) {
    --pages_left;
    const bool first_page = first_of_poll && end.pages == 0;
    net::HttpResult res = fetch(cursor);
    if (!res.ok()) {
      const std::string text = venue + ": fill poll failed: " + http_error_text(res.error());
      if (first_page) throw SdkError::exchange(text);
      ZV_LOG(log::Level::Warn, paging.target, polling_error, log::text("error", text));
      end.cursor = std::move(cursor);
      return end;
    }
    const net::Response& resp = res.response();
    if (!resp.success()) {
      ZV_LOG(log::Level::Debug, paging.target, venue + ": fill poll returned non-200",
             log::text("status", net::status_line(resp.status)));
      end.cursor = std::move(cursor);
      return end;
    }
    std::string err;
    const auto doc = parse_json(resp.body, &err);
    if (!doc) {
      const std::string text = venue + ": fill parse error: " + err;
      if (first_page) throw SdkError::exchange(text);
      ZV_LOG(log::Level::Warn, paging.target, polling_error, log::text("error", text));
      end.cursor = std::move(cursor);
      return end;
    }
    ++end.pages;
    const json::value* fills = member(*doc, "fills");
    if (!fills || !fills->is_array() || fills->get_array().empty()) {
      end.done = true;
      return end;
    }
    bool ends = false;
    const double credible =
        paging.latest_credible ? paging.latest_credible() : std::numeric_limits<double>::infinity();
    for (const auto& f : fills->get_array()) {
      double ts = std::numeric_limits<double>::quiet_NaN();
      const Listed met = read(f, out, ts);
      if (std::isfinite(ts) && ts <= credible) {
        newest = std::max(newest, ts);
      } else if (std::isfinite(ts) && met == Listed::New) {
        // Taken as the newest, it would end later walks above the fills
        // listed late below it.
        ZV_LOG(log::Level::Warn, paging.target,
               venue + ": fill stamped later than the venue's time, not taken as the newest",
               log::num("trade_time", ts), log::num("latest_credible", credible));
      }
      if (met == Listed::Past || (met == Listed::Known && !(ts >= floor))) ends = true;
    }
    std::string next = text_or_empty(member(*doc, "cursor"));
    if (ends || next.empty()) {
      end.done = true;
      return end;
    }
    cursor = std::move(next);
  }
  ZV_LOG(log::Level::Debug, paging.target, venue + ": fill poll stopped at the page limit",
         log::num("pages", paging.max_pages));
  end.cursor = std::move(cursor);
  return end;
}

// Read newest first, page after page: handed over in the order they happened,
// so a walk's fills reach the strategy level by level.
void hand_over(const FillPaging& paging, std::vector<Fill>& fills) {
  if (!fills.empty())
    ZV_LOG(log::Level::Info, paging.target, std::string(paging.venue) + ": polled new fills",
           log::num("count", static_cast<std::uint64_t>(fills.size())));
  std::reverse(fills.begin(), fills.end());
}

}  // namespace

std::vector<Fill> poll_fill_pages(const FillPaging& paging, const FillPageFetch& fetch, const FillReader& read) {
  // One walk from the top that any fill handed out before ends.
  std::vector<Fill> out;
  std::uint32_t pages_left = paging.max_pages;
  double newest = -std::numeric_limits<double>::infinity();
  walk(
      paging, fetch,
      [&](const json::value& f, std::vector<Fill>& into, double&) { return read(f, into) ? Listed::New : Listed::Known; },
      {}, std::numeric_limits<double>::infinity(), pages_left, true, newest, out);
  hand_over(paging, out);
  return out;
}

FillWalks::Poll FillWalks::poll(const FillPaging& paging, const FillPageFetch& fetch, const ListedReader& read,
                                bool reach_back) {
  constexpr double kNone = -std::numeric_limits<double>::infinity();
  std::lock_guard lk(walking_);
  Poll out;
  std::uint32_t pages_left = paging.max_pages;
  // From the top, down to the fills made a little before the newest one the
  // last walk met: those listed since sit above them, or among them when late.
  // Reaching back to an earlier start, the walk from the top goes down to it;
  // once one was cut short, the walk that goes on from its place does.
  // Past the margin's time, what was listed late there has been listed, and
  // met by the walks meanwhile: fills read before end the walk.
  const double now = paging.now ? paging.now() : now_unix();
  const bool fresh = now - state_.newest_met_at < late_secs_;
  const double floor = (reach_back && state_.resume.empty()) || !std::isfinite(state_.newest) ? kNone
                       : fresh                                                                ? state_.newest - late_secs_
                                                                                              : state_.newest;
  double newest = kNone;
  WalkEnd top = walk(paging, fetch, read, {}, floor, pages_left, true, newest, out.fills);
  if (top.pages > 0 && newest > state_.newest) {
    state_.newest = newest;
    state_.newest_met_at = now;
  }
  if (!top.done && top.pages > 0) {
    // Below where it stopped, down to where it would have ended, is unread;
    // a gap left before lies further down, where the lower floor reaches.
    state_.resume_floor = state_.resume.empty() ? floor : std::min(state_.resume_floor, floor);
    state_.resume = std::move(top.cursor);
  } else if (top.done && !state_.resume.empty() && pages_left > 0) {
    double unused = kNone;
    WalkEnd rest = walk(paging, fetch, read, state_.resume, reach_back ? kNone : state_.resume_floor, pages_left,
                        false, unused, out.fills);
    if (rest.done)
      state_.resume.clear();
    else if (rest.pages > 0)
      state_.resume = std::move(rest.cursor);
  }
  out.read_through = top.done && state_.resume.empty();
  hand_over(paging, out.fills);
  return out;
}

std::string hashed_fill_id(std::string_view prefix, const json::value& fill) {
  const crypto::Bytes32 h = crypto::sha256(compact(fill));
  return std::string(prefix) + crypto::hex_encode(std::span<const std::uint8_t>(h.data(), 16));
}

}  // namespace zv::live
