// Order audits of the Coinbase client: the venue's filled size of each order
// of this client's, live or lately finished, held against what was booked of
// it. The fill list is walked newest first and a walk ends at fills read
// before, so a fill the venue lists long after it was made, below those, is
// never met by a walk; its order then shows filled beyond what was booked,
// and that order's own fills (the fill list asked for that order alone) make
// up the difference, each fill id booked once whichever road met it first.
#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "exchanges/coinbase/client.hpp"
#include "exchanges/live/json_fetch.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::coinbase";
// Quantities closer than this, relative, are the same (sizes carry at most 8 decimals).
constexpr double kQuantityTolerance = 1e-9;

namespace json = live::json;

double tolerance(double size) { return kQuantityTolerance * std::max(1.0, size); }

// The venue's statuses of an order it no longer works.
bool finished_status(std::string_view status) {
  return status == "FILLED" || status == "CANCELLED" || status == "EXPIRED" || status == "FAILED";
}

// Unix seconds of an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"); 0 when it
// does not read. libcurl's reader takes the English day and month names
// whatever the process's locale.
double http_date(std::string_view text) {
  const std::string s(text);
  const time_t t = curl_getdate(s.c_str(), nullptr);
  return t > 0 ? static_cast<double>(t) : 0.0;
}

}  // namespace

void CoinbaseClient::note_venue_time(const net::HttpResult& res) {
  if (!res.ok()) return;
  if (const auto date = res.response().header("Date"))
    if (const double t = http_date(*date); t > 0.0) venue_time_.store(t, std::memory_order_relaxed);
}

double CoinbaseClient::latest_credible() const {
  return std::max(now_unix(), venue_time_.load(std::memory_order_relaxed)) + kClockSkewSecs;
}

void CoinbaseClient::watch(const std::string& order_id, const std::string& market, std::optional<OrderSide> side,
                           double size, double booked) {
  if (order_id.empty()) return;
  watched_.with([&](live::BoundedMap<std::string, Watched>& m) {
    if (m.contains(order_id)) return;
    Watched w;
    w.market = market;
    w.side = side;
    w.size = std::isfinite(size) && size > 0.0 ? size : 0.0;
    w.booked = std::isfinite(booked) && booked > 0.0 ? booked : 0.0;
    m.put(order_id, std::move(w));
  });
  const double at = now_unix() + kAuditFirstSecs;
  audit_clock_.with([&](AuditClock& c) {
    c.wait = kAuditFirstSecs;
    if (c.due == 0.0 || at < c.due) c.due = at;
  });
}

void CoinbaseClient::note_venue_order(const std::string& order_id, double filled, bool finished,
                                      std::string_view product) {
  watched_.with([&](live::BoundedMap<std::string, Watched>& m) {
    Watched* w = m.find(order_id);
    if (!w) return;
    if (!product.empty() && !w->market.empty() && product != w->market) {
      ZV_LOG(log::Level::Warn, kTarget, "coinbase: order listed on another product than it was placed on; ignored",
             log::text("order_id", order_id), log::text("product_id", product), log::text("placed_on", w->market));
      return;
    }
    // An older reading never lowers what the venue said before.
    if (std::isfinite(filled) && filled >= 0.0) {
      if (w->size > 0.0 && filled > w->size + tolerance(w->size) && !(w->venue_filled > w->size))
        ZV_LOG(log::Level::Warn, kTarget, "coinbase: the venue counts more filled than the order's size; held to its size",
               log::text("order_id", order_id), log::num("filled_size", filled), log::num("size", w->size));
      w->venue_filled = std::max(w->venue_filled, filled);
      w->reported = true;
      if (finished) w->settled = true;
    }
    if (finished && w->finished_at == 0.0) w->finished_at = now_unix();
  });
}

std::optional<OrderSide> CoinbaseClient::watched_side(const std::string& order_id) const {
  return watched_.with([&](const live::BoundedMap<std::string, Watched>& m) -> std::optional<OrderSide> {
    const Watched* w = m.find(order_id);
    return w ? w->side : std::nullopt;
  });
}

void CoinbaseClient::note_booked(const std::vector<Fill>& fills) {
  if (fills.empty()) return;
  bool any = false;
  watched_.with([&](live::BoundedMap<std::string, Watched>& m) {
    for (const Fill& f : fills) {
      Watched* w = m.find(f.order_id);
      if (!w) continue;
      any = true;
      w->booked += f.size;
      // All of it booked: nothing of it can be missing.
      if (w->size > 0.0 && w->booked >= w->size - tolerance(w->size)) m.erase(f.order_id);
    }
  });
  if (!any) return;
  // Trading: the next check comes soon.
  const double at = now_unix() + kAuditFirstSecs;
  audit_clock_.with([&](AuditClock& c) {
    c.wait = kAuditFirstSecs;
    if (c.due == 0.0 || at < c.due) c.due = at;
  });
}

std::vector<Fill> CoinbaseClient::audit_orders() {
  std::unique_lock lk(auditing_, std::try_to_lock);
  if (!lk.owns_lock()) return {};
  const double now = now_unix();
  if (!audit_clock_.with([&](const AuditClock& c) { return c.due != 0.0 && now >= c.due; })) return {};

  // The orders watched; those finished long since leave, told when the venue
  // still counts more of them than was booked.
  std::vector<std::string> ids;
  std::vector<std::string> unsettled;  // finished, with no figure given at its end
  watched_.with([&](live::BoundedMap<std::string, Watched>& m) {
    std::vector<std::string> gone;
    for (const std::string& id : m.keys()) {
      const Watched& w = *m.find(id);
      if (w.finished_at > 0.0 && now - w.finished_at > kFinishedWatchSecs) {
        if (!w.settled)
          // Every read of it failed, or none listed it finished: unknown, not complete.
          ZV_LOG(log::Level::Error, kTarget,
                 "coinbase: the venue's filled size of a finished order was never read; whether fills of it are "
                 "missing is unknown (positions synced from the venue show them)",
                 log::text("order_id", id), log::text("product_id", w.market), log::num("booked", w.booked),
                 log::num("last_venue_filled", w.venue_filled), log::flag("venue_reported", w.reported));
        else if (w.venue_filled > w.booked + tolerance(w.venue_filled))
          ZV_LOG(log::Level::Error, kTarget,
                 "coinbase: the venue counts fills of a finished order that its fill list never gave; left unbooked "
                 "(positions synced from the venue show them)",
                 log::text("order_id", id), log::text("product_id", w.market), log::num("venue_filled", w.venue_filled),
                 log::num("booked", w.booked));
        gone.push_back(id);
      } else {
        ids.push_back(id);
        if (w.finished_at > 0.0 && !w.settled) unsettled.push_back(id);
      }
    }
    for (const std::string& id : gone) m.erase(id);
  });
  if (ids.empty()) {
    audit_clock_.with([](AuditClock& c) { c = AuditClock{}; });
    return {};
  }

  bool rate_limited = false;
  bool read = true;
  // With the user channel up, its updates carry each order's filled size:
  // only an order seen finished without the figure at its end (its last
  // update missed) is read. Many orders are read a few batches a check, in turn.
  const std::vector<std::string>& reading = streaming() ? unsettled : ids;
  if (!reading.empty()) {
    const std::size_t most = kAuditBatch * kStatusReadsPerAudit;
    std::vector<std::string> turn = reading;
    if (reading.size() > most) {
      const std::size_t from = audit_clock_.with([&](AuditClock& c) {
        const std::size_t at = c.turn % reading.size();
        c.turn = at + most;
        return at;
      });
      turn.clear();
      for (std::size_t i = 0; i < most; ++i) turn.push_back(reading[(from + i) % reading.size()]);
    }
    for (std::size_t at = 0; at < turn.size() && read && !rate_limited; at += kAuditBatch) {
      const std::vector<std::string> batch(
          turn.begin() + static_cast<std::ptrdiff_t>(at),
          turn.begin() + static_cast<std::ptrdiff_t>(std::min(turn.size(), at + kAuditBatch)));
      read = read_order_statuses(batch, rate_limited);
    }
  }

  // Orders the venue reports filled beyond what was booked: their own fills.
  struct Short {
    std::string id;
    double lacking;
  };
  std::vector<Short> lacking;
  watched_.with([&](live::BoundedMap<std::string, Watched>& m) {
    std::vector<std::string> done;
    for (const std::string& id : ids) {
      const Watched* w = m.find(id);
      if (!w) continue;
      const double filled = w->size > 0.0 ? std::min(w->venue_filled, w->size) : w->venue_filled;
      if (filled > w->booked + tolerance(filled)) {
        lacking.push_back({id, filled - w->booked});
      } else if (w->finished_at > 0.0 && w->settled) {
        // Finished, and all the venue counts of it at its end is booked; a
        // figure from while it was live says nothing of its last fills.
        done.push_back(id);
      }
    }
    for (const std::string& id : done) m.erase(id);
  });
  // A few orders' fills a check, in turn: one whose fills never list does
  // not keep the others' from being read.
  if (lacking.size() > kShortReadsPerPoll) {
    const std::size_t from = audit_clock_.with([&](AuditClock& c) {
      const std::size_t at = c.short_turn % lacking.size();
      c.short_turn = at + kShortReadsPerPoll;
      return at;
    });
    std::vector<Short> turn;
    for (std::size_t i = 0; i < kShortReadsPerPoll; ++i) turn.push_back(lacking[(from + i) % lacking.size()]);
    lacking = std::move(turn);
  }
  std::vector<Fill> out;
  for (const Short& s : lacking) {
    if (rate_limited) break;
    ZV_LOG(log::Level::Info, kTarget, "coinbase: order filled beyond its booked fills at the venue, reading its fills",
           log::text("order_id", s.id), log::num("lacking", s.lacking));
    for (Fill& f : read_order_fills(s.id, s.lacking, rate_limited)) out.push_back(std::move(f));
  }

  audit_clock_.with([&](AuditClock& c) {
    if (!out.empty())
      c.wait = kAuditFirstSecs;
    else
      c.wait = std::min(std::max(c.wait * 2.0, kAuditFirstSecs), kAuditLongestSecs);
    c.due = now_unix() + c.wait;
  });
  if (rate_limited)
    ZV_LOG(log::Level::Warn, kTarget, "coinbase: rate limited (429) reading orders; next read after a wait",
           log::num("wait_secs", audit_clock_.with([](const AuditClock& c) { return c.wait; })));
  return out;
}

bool CoinbaseClient::read_order_statuses(const std::vector<std::string>& ids, bool& rate_limited) {
  const std::unordered_set<std::string> asked(ids.begin(), ids.end());
  std::string query;
  for (const std::string& id : ids) query += "order_ids=" + net::percent_encode(id) + "&";
  std::string cursor;
  for (std::uint32_t page = 1; page <= options_.max_pages; ++page) {
    std::string path = "/orders/historical/batch?" + query + "limit=100";
    if (!cursor.empty()) path += "&cursor=" + net::percent_encode(cursor);
    const net::HttpResult res = http_->send(authed(net::Method::Get, path, {}));
    note_venue_time(res);
    if (!res.ok()) {
      ZV_LOG(log::Level::Warn, kTarget, "coinbase: order status read failed",
             log::text("error", live::http_error_text(res.error())));
      return false;
    }
    const net::Response& resp = res.response();
    if (resp.status == 429) {
      rate_limited = true;
      return false;
    }
    if (!resp.success()) {
      ZV_LOG(log::Level::Warn, kTarget, "coinbase: order status read refused",
             log::text("status", net::status_line(resp.status)));
      return false;
    }
    std::string err;
    const auto doc = live::parse_json(resp.body, &err);
    const json::value* orders = doc ? live::member(*doc, "orders") : nullptr;
    if (!orders || !orders->is_array()) {
      ZV_LOG(log::Level::Warn, kTarget, "coinbase: order status read unreadable", log::text("error", err));
      return false;
    }
    for (const json::value& o : orders->get_array()) {
      const std::string id = live::text_or_empty(live::member(o, "order_id"));
      if (!asked.count(id)) {
        ZV_LOG(log::Level::Warn, kTarget, "coinbase: order status read lists an order not asked for; ignored",
               log::text("order_id", id));
        continue;
      }
      const std::string product = live::text_or_empty(live::member(o, "product_id"));
      const std::string market =
          watched_.with([&](const live::BoundedMap<std::string, Watched>& m) {
            const Watched* w = m.find(id);
            return w ? w->market : std::string();
          });
      if (!market.empty() && product != market) {
        ZV_LOG(log::Level::Warn, kTarget, "coinbase: order listed on another product than it was placed on; ignored",
               log::text("order_id", id), log::text("product_id", product), log::text("placed_on", market));
        continue;
      }
      const auto filled_text = live::as_text(live::member(o, "filled_size"));
      const auto filled = filled_text ? live::parse_decimal(*filled_text) : std::nullopt;
      const bool usable = filled && std::isfinite(*filled) && *filled >= 0.0;
      if (filled_text && !usable)
        ZV_LOG(log::Level::Warn, kTarget, "coinbase: order's filled size unreadable; ignored",
               log::text("order_id", id), log::text("filled_size", std::string(*filled_text)));
      note_venue_order(id, usable ? *filled : std::numeric_limits<double>::quiet_NaN(),
                       finished_status(live::text_or_empty(live::member(o, "status"))));
    }
    cursor = live::text_or_empty(live::member(*doc, "cursor"));
    const auto has_next = live::as_bool(live::member(*doc, "has_next"));
    if (orders->get_array().empty() || cursor.empty() || (has_next && !*has_next)) return true;
  }
  return true;
}

std::vector<Fill> CoinbaseClient::read_order_fills(const std::string& order_id, double lacking, bool& rate_limited) {
  // Every listed fill of the order, page by page (newest first).
  std::vector<json::value> listed;
  std::string cursor;
  for (std::uint32_t page = 1; page <= options_.max_pages; ++page) {
    std::string path = "/orders/historical/fills?order_ids=" + net::percent_encode(order_id) + "&limit=100";
    if (!cursor.empty()) path += "&cursor=" + net::percent_encode(cursor);
    const net::HttpResult res = http_->send(authed(net::Method::Get, path, {}));
    note_venue_time(res);
    if (res.ok() && res.response().status == 429) {
      rate_limited = true;
      return {};
    }
    std::string err;
    const auto doc = res.ok() && res.response().success() ? live::parse_json(res.response().body, &err) : std::nullopt;
    const json::value* fills = doc ? live::member(*doc, "fills") : nullptr;
    if (!fills || !fills->is_array()) {
      // Half a listing may lack the oldest fills: read it whole at the next check.
      ZV_LOG(log::Level::Warn, kTarget, "coinbase: order fill read failed", log::text("order_id", order_id),
             log::text("error", !res.ok()                   ? live::http_error_text(res.error())
                                : !res.response().success() ? net::status_line(res.response().status)
                                                            : err));
      return {};
    }
    for (const json::value& f : fills->get_array()) listed.push_back(f);
    cursor = live::text_or_empty(live::member(*doc, "cursor"));
    if (fills->get_array().empty() || cursor.empty()) break;
  }
  // Oldest first, the order they were made in; each within what the order
  // still lacks, so no more is booked than the venue counts.
  std::vector<Fill> out;
  const double no_reach = -std::numeric_limits<double>::infinity();
  for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
    const json::value& f = *it;
    const std::string named = live::text_or_empty(live::member(f, "order_id"));
    if (named != order_id) {
      ZV_LOG(log::Level::Warn, kTarget, "coinbase: fill listed for another order than asked; ignored",
             log::text("order_id", named), log::text("asked", order_id));
      continue;
    }
    const double size = live::number_or_zero(live::member(f, "size"));
    if (!(std::isfinite(size) && size > 0.0)) continue;
    if (size > lacking + tolerance(lacking)) {
      ZV_LOG(log::Level::Debug, kTarget, "coinbase: order's fill larger than what it lacks, left to the walks",
             log::text("order_id", order_id), log::text("fill_id", live::text_or_empty(live::member(f, "trade_id"))),
             log::num("size", size), log::num("lacking", lacking));
      continue;
    }
    std::vector<Fill> one;
    double ts = 0.0;
    read_fill(f, one, no_reach, ts);
    // What of it the user channel did not hand out already.
    for (Fill& got : beyond_handed(std::move(one))) {
      lacking -= got.size;
      ZV_LOG(log::Level::Warn, kTarget, "coinbase: fill listed late, below fills already read, booked",
             log::text("fill_id", got.fill_id), log::text("order_id", got.order_id), log::num("size", got.size));
      out.push_back(std::move(got));
    }
    if (lacking <= tolerance(lacking)) break;
  }
  return out;
}

}  // namespace zv
