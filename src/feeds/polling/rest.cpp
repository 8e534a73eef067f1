// The two user-URL JSON feeds: generic REST (top-level "price", "bid",
// "ask", "volume") and REST with JSON paths.
#include "feeds/polling/rest.hpp"

#include <cmath>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "feeds/polling/frame.hpp"
#include "feeds/polling/json_path.hpp"
#include "feeds/polling/tasks.hpp"
#include "feeds/url_guard.hpp"

namespace zv::feeds {

namespace json = boost::json;
using namespace polling;

namespace polling {

namespace {

constexpr const char* kRestTarget = "_zorvane::feeds";
constexpr const char* kPathTarget = "_zorvane::feeds::rest_json_path";

// A top-level member holding a JSON number (text does not count).
std::optional<double> number_member(const json::value& doc, std::string_view key) {
  const auto* obj = doc.if_object();
  if (!obj) return std::nullopt;
  const json::value* v = obj->if_contains(key);
  if (!v || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

double finite_or_zero(std::optional<double> v) { return v && std::isfinite(*v) ? *v : 0.0; }

// The body limit goes on the request, so an oversized answer is cut off at
// the wire instead of being held whole.
net::Request user_get(const std::string& url) {
  net::Request req;
  req.url = url;
  req.max_body_bytes = kMaxUserBody;
  return req;
}

// The text of a value a path did not yield. JSONPath habits ($, [0]) get
// a word on the syntax used here.
std::string path_error(const char* name, const std::optional<std::string>& path, const PathValue& v) {
  constexpr std::size_t kShown = 128;
  std::string out;
  if (!path)
    out = std::string(name) + " (no " + name + "_path given)";
  else if (path->size() <= kShown)
    out = std::string(name) + "_path " + debug_text(*path);
  else
    out = std::string(name) + "_path " + debug_text(path->substr(0, kShown)) + "...";
  out += " " + v.problem;
  if (path && path->find_first_of("$[]") != std::string::npos)
    out += " (a path is member names and array indexes joined by dots, e.g. data.0.last; no $ or [])";
  return out;
}

}  // namespace

PathValues read_path_values(const json::value& doc, const feedcfg::RESTJsonPath& cfg) {
  PathValues out;
  auto path_of = [](const std::optional<std::string>& p) -> std::optional<std::string_view> {
    if (!p) return std::nullopt;
    return std::string_view(*p);
  };
  // The price must be there; a value whose path the user gave must be there
  // too; an unconfigured bid, ask or volume missing from the answer is 0.0.
  const PathValue price = json_path_value(doc, path_of(cfg.price_path), "price");
  if (!price.number) {
    out.error = path_error("price", cfg.price_path, price);
    return out;
  }
  out.price = *price.number;
  struct Optional {
    const char* name;
    const std::optional<std::string>& path;
    double& into;
  };
  const Optional others[] = {{"bid", cfg.bid_path, out.bid}, {"ask", cfg.ask_path, out.ask},
                             {"volume", cfg.volume_path, out.volume}};
  for (const Optional& o : others) {
    const PathValue v = json_path_value(doc, path_of(o.path), o.name);
    if (!v.number && o.path) {
      out.error = path_error(o.name, o.path, v);
      return out;
    }
    o.into = v.number.value_or(0.0);
  }
  return out;
}

}  // namespace polling

boost::asio::awaitable<void> run_rest_feed(FeedTaskContext ctx, FeedConfig config) {
  const feedcfg::REST* cfg = config.get<feedcfg::REST>();
  if (!cfg) co_return;
  const std::string& feed = ctx.name();
  // A stop during the check ends the task at its first wait, as any stop does.
  const UrlCheck check = co_await recheck_url(ctx, cfg->url);
  if (const auto& refusal = check.refusal) {
    ZV_LOG(log::Level::Warn, kRestTarget, "REST feed URL validation failed", log::text("feed", feed),
           log::text("error", *refusal));
    co_return;
  }
  const net::HttpClient client = make_poll_client(std::chrono::seconds(10));
  if (!interval_usable(cfg->interval_secs))
    ZV_LOG(log::Level::Warn, kRestTarget, "invalid REST feed interval, defaulting to 5s", log::text("feed", feed),
           log::num("interval", cfg->interval_secs));
  const auto interval = kind_interval(FeedKind::REST, cfg->interval_secs);
  const PollTexts texts{kRestTarget, {log::text("feed", feed)}, "REST feed poll failed", nullptr, nullptr, false,
                        "REST feed response exceeds 10MB limit, skipping"};

  for (;;) {
    bool stopped = co_await ctx.sleep(interval);
    if (stopped) break;

    net::HttpResult r;
    // Any status is read; a body cut short is dropped without a count.
    const net::Response* answer = co_await guarded_answer(ctx, client, user_get(cfg->url), texts, r);
    if (!answer) continue;
    const auto doc = parsed_body(ctx, *answer, kRestTarget, texts.tags, "REST feed: JSON parse failure");
    if (!doc) continue;
    const auto price = number_member(*doc, "price");
    if (!price) {
      ZV_LOG(log::Level::Debug, kRestTarget, "REST feed: JSON missing 'price' field", log::text("feed", feed));
      continue;
    }
    if (!std::isfinite(*price) || !(*price > 0.0)) {
      ZV_LOG(log::Level::Debug, kRestTarget, "REST feed: skipping invalid price", log::text("feed", feed),
             log::num("price", *price));
      continue;
    }
    FeedSnapshot s;
    s.price = *price;
    s.source = feed;
    s.bid = finite_or_zero(number_member(*doc, "bid"));
    s.ask = finite_or_zero(number_member(*doc, "ask"));
    s.volume_24h = finite_or_zero(number_member(*doc, "volume"));
    s.timestamp = now_unix();
    if (ctx.put_snapshot(s)) ctx.record_update(s.timestamp);
  }
  ctx.set_connected(false);
}

boost::asio::awaitable<void> run_rest_json_path_feed(FeedTaskContext ctx, FeedConfig config) {
  const feedcfg::RESTJsonPath* cfg = config.get<feedcfg::RESTJsonPath>();
  if (!cfg) co_return;
  const std::string& feed = ctx.name();
  // A stop during the check ends the task at its first wait, as any stop does.
  const UrlCheck check = co_await recheck_url(ctx, cfg->url);
  if (const auto& refusal = check.refusal) {
    ZV_LOG(log::Level::Warn, kPathTarget, "REST+JsonPath feed URL validation failed", log::text("feed", feed),
           log::text("error", *refusal));
    co_return;
  }
  const net::HttpClient client = make_poll_client(std::chrono::seconds(10));
  const auto interval = kind_interval(FeedKind::RESTJsonPath, cfg->interval_secs);
  const PollTexts texts{kPathTarget,
                        {log::text("feed", feed)},
                        "REST+JsonPath request failed",
                        "REST+JsonPath HTTP error",
                        "REST+JsonPath body read failed",
                        false,
                        "REST+JsonPath response exceeds 10MB limit, skipping"};

  for (;;) {
    bool stopped = co_await ctx.sleep(interval);
    if (stopped) break;

    net::HttpResult r;
    const net::Response* answer = co_await guarded_answer(ctx, client, user_get(cfg->url), texts, r);
    if (!answer) continue;
    const auto found = parsed_body(ctx, *answer, kPathTarget, texts.tags, "REST+JsonPath parse error");
    if (!found) continue;
    const PathValues v = read_path_values(*found, *cfg);
    if (!v.error.empty()) {
      // A wrong path is the user's to fix: said, counted, and never written
      // as a price of 0.
      ZV_LOG(log::Level::Warn, kPathTarget, "REST+JsonPath value not found", log::text("feed", feed),
             log::text("error", v.error));
      ctx.record_error(v.error);
      continue;
    }
    FeedSnapshot s;
    s.price = v.price;
    s.bid = v.bid;
    s.ask = v.ask;
    s.volume_24h = v.volume;
    s.source = feed;
    s.timestamp = now_unix();
    if (ctx.put_snapshot(s)) ctx.record_update(now_unix());
  }
  ctx.set_connected(false);
}

}  // namespace zv::feeds
