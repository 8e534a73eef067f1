// The Polymarket client's guard against a lost client: the venue's
// heartbeats, each naming the id the venue gave the one before.
#include "core/log.hpp"
#include "exchanges/polymarket/client.hpp"
#include "net/text.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::polymarket";

namespace json = live::json;

}  // namespace

std::optional<std::uint64_t> PolymarketClient::arm_guard(std::uint64_t /*window_ms*/) {
  // The venue keeps one chain of heartbeats per key and refuses a stale id
  // with the current one (another session of the key, a restart): that id
  // is taken and the heartbeat sent again, once.
  for (int attempt = 0;; ++attempt) {
    const std::string id = heartbeat_id_.with([](const std::string& s) { return s; });
    json::object body;
    body["heartbeat_id"] = id.empty() ? json::value(nullptr) : json::value(id);
    net::HttpResult r = http_->send(authed(net::Method::Post, "/heartbeats", live::compact(body), true));
    if (!r.ok()) throw SdkError::exchange("polymarket heartbeat failed: " + live::http_error_text(r.error()));
    const net::Response& resp = r.response();
    std::string error;
    const auto doc = live::parse_json(resp.body, &error);
    const auto next = doc ? live::as_text(live::member(*doc, "heartbeat_id")) : std::nullopt;
    if (resp.success()) {
      if (next && !next->empty()) heartbeat_id_.with([&](std::string& s) { s.assign(next->data(), next->size()); });
      ZV_LOG(log::Level::Debug, kTarget, "polymarket: heartbeat sent");
      return kHeartbeatWindowMs;
    }
    if (resp.status == 400 && next && !next->empty() && *next != id && attempt == 0) {
      heartbeat_id_.with([&](std::string& s) { s.assign(next->data(), next->size()); });
      continue;
    }
    throw SdkError::refused(resp.status, "polymarket heartbeat failed (" + net::status_line(resp.status) +
                                             "): " + net::reply_excerpt(resp.body, net::kLongExcerpt));
  }
}

bool PolymarketClient::disarm_guard() {
  ZV_LOG(log::Level::Info, kTarget,
         "polymarket: heartbeats stopped; the venue cancels the account's open orders when its window runs out");
  return false;
}

}  // namespace zv
