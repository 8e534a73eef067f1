#include "feeds/polling/ibkr.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <variant>

#include <boost/json/parse.hpp>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "feeds/polling/frame.hpp"
#include "feeds/polling/tasks.hpp"
#include "net/endpoints.hpp"

namespace zv::feeds {

namespace json = boost::json;

namespace polling {

bool ibkr_conid_ok(std::string_view conid) {
  return !conid.empty() && std::all_of(conid.begin(), conid.end(), [](char c) { return c >= '0' && c <= '9'; });
}

double ibkr_field_number(const json::value& element, std::string_view key) {
  const auto* o = element.if_object();
  const json::value* v = o ? o->if_contains(key) : nullptr;
  if (!v) return 0.0;
  double out = 0.0;
  if (v->is_number()) {
    out = v->to_number<double>();
  } else if (v->is_string()) {
    std::string_view t(v->get_string().data(), v->get_string().size());
    for (char marker : {'C', 'H', 'c', 'h'})
      while (!t.empty() && t.front() == marker) t.remove_prefix(1);
    if (!t.empty() && t.front() == '+' && (t.size() < 2 || (t[1] != '-' && t[1] != '+'))) t.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) out = 0.0;
  }
  return std::isfinite(out) ? out : 0.0;
}

}  // namespace polling

using namespace polling;

namespace {
constexpr const char* kTarget = "_zorvane::feeds::ibkr";

std::optional<std::string> conid_text(const json::value& element) {
  const auto* o = element.if_object();
  const json::value* c = o ? o->if_contains("conid") : nullptr;
  if (!c) return std::nullopt;
  if (c->is_uint64()) return std::to_string(c->get_uint64());
  if (c->is_int64() && c->get_int64() >= 0) return std::to_string(c->get_int64());
  if (c->is_string() && !c->get_string().empty()) return std::string(c->get_string());
  return std::nullopt;
}
}  // namespace

boost::asio::awaitable<void> run_ibkr_feed(FeedTaskContext ctx, FeedConfig config) {
  const feedcfg::IBKR* cfg = config.get<feedcfg::IBKR>();
  if (!cfg) co_return;
  const std::string& feed = ctx.name();
  std::string joined;
  for (const auto& c : cfg->conids) {
    if (!ibkr_conid_ok(c)) {
      ZV_LOG(log::Level::Warn, kTarget, "IBKR feed: invalid conid, must be numeric digits only",
             log::text("feed", feed), log::text("conid", c));
      co_return;
    }
    joined += (joined.empty() ? "" : ",") + c;
  }
  // The bearer token must not travel in clear to a remote host.
  try {
    net::check_credential_url(cfg->api_url, "ibkr api_url");
  } catch (const SdkError& e) {
    ZV_LOG(log::Level::Warn, kTarget, "ibkr feed: api_url refused", log::text("feed", feed),
           log::text("error", e.detail()));
    co_return;
  }
  const net::HttpClient client = make_poll_client(std::chrono::seconds(10));
  const auto interval = kind_interval(FeedKind::IBKR, cfg->interval_secs);
  ZV_LOG(log::Level::Info, kTarget, "ibkr feed: starting", log::text("feed", feed), log::text("conids", joined),
         log::num("interval_secs", std::chrono::duration<double>(interval).count()));
  const PollTexts texts{kTarget,
                        {log::text("feed", feed)},
                        "ibkr feed: request failed",
                        "ibkr feed: non-success response",
                        "ibkr feed: JSON parse error",
                        true};

  for (;;) {
    net::Request req;
    req.url = cfg->api_url + "/iserver/marketdata/snapshot?conids=" + joined + "&fields=31,84,85,86,88";
    req.headers = {{"Authorization", "Bearer " + cfg->access_token}};
    // Raced against the stop signals, so a silent gateway cannot hold a stop.
    const net::HttpResult r = co_await send(ctx, client, std::move(req));
    if (stopped_exchange(ctx, r)) {
      ZV_LOG(log::Level::Debug, kTarget, "ibkr feed: feed shutdown", log::text("feed", feed));
      break;
    }
    std::optional<json::value> doc;
    if (const net::Response* answer = usable_answer(ctx, r, texts))
      doc = parsed_body(ctx, *answer, kTarget, texts.tags, texts.body_failed);
    if (doc) {
      if (const auto* arr = doc->if_array()) {
        const double now = now_unix();
        for (const json::value& el : *arr) {
          const auto conid = conid_text(el);
          if (!conid) continue;
          const double last = ibkr_field_number(el, "31");
          const double bid = ibkr_field_number(el, "84");
          const double ask = ibkr_field_number(el, "86");
          if (!(last > 0.0)) {
            ZV_LOG(log::Level::Debug, kTarget, "ibkr feed: invalid last price, skipping", log::text("feed", feed),
                   log::text("conid", *conid));
            continue;
          }
          const double b = bid > 0.0 ? bid : 0.0;
          const double a = ask > 0.0 ? ask : 0.0;
          // update_snapshot starts from a zeroed entry when there is none,
          // which is the new snapshot's shape.
          ctx.update_snapshot(ctx.instrument_key(*conid), [&](FeedSnapshot& s) {
            s.price = last;
            s.timestamp = now;
            s.source = "ibkr:" + *conid;
            if (b > 0.0) s.bid = b;
            if (a > 0.0) s.ask = a;
          });
          ctx.update_snapshot(feed, [&](FeedSnapshot& s) {
            s.price = last;
            s.timestamp = now;
            if (b > 0.0) s.bid = b;
            if (a > 0.0) s.ask = a;
          });
        }
        ctx.record_update(now);
      }
    }
    bool stopped = co_await ctx.sleep(interval);
    if (stopped) break;
  }
  ctx.set_connected(false);
}

}  // namespace zv::feeds
