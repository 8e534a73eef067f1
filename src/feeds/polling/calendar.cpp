#include "feeds/polling/calendar.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/parse.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "feeds/polling/frame.hpp"
#include "feeds/polling/tasks.hpp"

namespace zv::feeds {

namespace json = boost::json;

namespace polling {

std::vector<CalendarEvent> parse_calendar_events(std::string_view text) {
  std::vector<CalendarEvent> out;
  boost::system::error_code ec;
  const json::value doc = json::parse(text, ec);
  if (ec || !doc.is_array()) return out;
  for (const json::value& el : doc.get_array()) {
    const auto* o = el.if_object();
    if (!o) continue;
    const json::value* name = o->if_contains("name");
    const json::value* ts = o->if_contains("timestamp");
    if (!name || !name->is_string() || !ts || !ts->is_number()) continue;
    CalendarEvent e;
    e.name = std::string(name->get_string());
    if (const json::value* t = o->if_contains("type"); t && t->is_string()) e.type = std::string(t->get_string());
    e.timestamp = ts->to_number<double>();
    out.push_back(std::move(e));
  }
  return out;
}

int calendar_type_code(std::string_view type) {
  std::string t(type);
  for (char& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "fomc") return 1;
  if (t == "cpi") return 2;
  if (t == "nfp" || t == "jobs") return 3;
  if (t == "gdp") return 4;
  if (t == "earnings") return 5;
  if (t == "ppi") return 6;
  if (t == "pce") return 7;
  return 99;
}

std::optional<FeedSnapshot> next_calendar_snapshot(const std::vector<CalendarEvent>& events, double now) {
  const CalendarEvent* next = nullptr;
  for (const auto& e : events)
    if (e.timestamp > now && (!next || e.timestamp < next->timestamp)) next = &e;
  if (!next) return std::nullopt;
  const double seconds = next->timestamp - now;
  const double days = seconds / 86400.0;
  FeedSnapshot s;
  s.price = std::max(0.0, 1.0 - std::min(days / 30.0, 1.0));
  s.timestamp = now;
  s.source = "calendar:" + next->name;
  s.bid = seconds;
  s.ask = static_cast<double>(calendar_type_code(next->type));
  s.volume_24h = days;
  return s;
}

}  // namespace polling

using namespace polling;

namespace {
constexpr const char* kTarget = "_zorvane::feeds::calendar";
}

boost::asio::awaitable<void> run_calendar_feed(FeedTaskContext ctx, FeedConfig config) {
  const feedcfg::Calendar* cfg = config.get<feedcfg::Calendar>();
  if (!cfg) co_return;
  const std::string& feed = ctx.name();
  if (!cfg->api_url.empty()) {
    // A stop during the check ends the task at its first wait, as any stop does.
    const UrlCheck check = co_await recheck_url(ctx, cfg->api_url);
    if (const auto& refusal = check.refusal) {
      ZV_LOG(log::Level::Warn, kTarget, "Calendar API URL validation failed", log::text("feed", feed),
             log::text("error", *refusal));
      co_return;
    }
  }
  const net::HttpClient client = make_poll_client(std::chrono::seconds(10));
  const auto interval = kind_interval(FeedKind::Calendar, cfg->interval_secs);
  std::vector<CalendarEvent> cache = parse_calendar_events(cfg->events_json);
  // Inline events need no source to reach; a fetched list is connected when
  // its last fetch was answered.
  if (cfg->api_url.empty()) ctx.set_connected(true);

  for (;;) {
    bool stopped = co_await ctx.sleep(interval);
    if (stopped) break;
    // A failed fetch keeps the last good list; the URL is checked again
    // before every fetch.
    net::Request req;
    req.url = cfg->api_url;
    if (!cfg->api_url.empty()) {
      const UrlCheck check = co_await guard_request(ctx, req);
      if (check.stopped) {
        // As a fetch the stop abandoned: the loop ends at its next wait.
      } else if (check.refusal) {
        ctx.set_connected(false);  // refused: nothing was asked
      } else {
        net::HttpResult r = co_await send(ctx, client, std::move(req));
        if (r.ok() && r.response().success()) {
          auto fetched = parse_calendar_events(r.response().body);
          if (!fetched.empty()) cache = std::move(fetched);
        }
      }
    }
    const double now = now_unix();
    auto snap = next_calendar_snapshot(cache, now);
    if (!snap) continue;
    if (ctx.put_snapshot(*snap)) ctx.record_update(now);
  }
  ctx.set_connected(false);
}

}  // namespace zv::feeds
