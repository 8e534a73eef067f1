// Account reads: positions from the data API, order scoring and balance
// allowance from the CLOB.
#include <cmath>

#include "core/log.hpp"
#include "exchanges/live/json.hpp"
#include "exchanges/polymarket/polymarket.hpp"
#include "net/endpoints.hpp"
#include "net/text.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::exchanges::polymarket";

namespace json = live::json;

bool all_zero(const crypto::Address& a) {
  for (auto b : a)
    if (b != 0) return false;
  return true;
}

// One authenticated GET whose failures carry the query's name; returns the
// parsed reply.
json::value account_query(const live::VenueHttp& http, net::Request request, const std::string& what) {
  net::HttpResult r = http.send(std::move(request));
  if (!r.ok()) {
    const net::HttpError& e = r.error();
    if (live::failed_reading_body(e))
      throw SdkError::exchange("polymarket: " + what + " JSON parse failed: " + live::http_error_text(e));
    throw SdkError::exchange("polymarket: " + what + " request failed: " + live::http_error_text(e));
  }
  const net::Response& resp = r.response();
  if (!resp.success())
    throw SdkError::exchange("polymarket: " + what + " HTTP " + net::status_line(resp.status) + ": " +
                             net::reply_excerpt(resp.body, net::kLongExcerpt));
  std::string error;
  auto doc = live::parse_json(resp.body, &error);
  if (!doc) throw SdkError::exchange("polymarket: " + what + " JSON parse failed: " + error);
  return std::move(*doc);
}

// An object reply that carries "error" and none of the keys the query reads
// is the venue saying no, not an answer of false or zero.
void refuse_error_reply(const json::value& doc, std::initializer_list<std::string_view> keys, const std::string& what) {
  if (!doc.is_object() || live::first_member(doc, keys)) return;
  const json::value* err = live::member(doc, "error");
  if (!err) return;
  const auto text = live::as_text(err);
  throw SdkError::exchange("polymarket: " + what + " error reply: " +
                           net::cap_utf8(text ? std::string(*text) : live::compact(*err), net::kLongExcerpt));
}

Side position_side(const json::value* outcome) {
  const auto text = live::as_text(outcome);
  if (!text || text->empty()) return Side::Yes;
  if (ascii_iequals(*text, "yes")) return Side::Yes;
  if (ascii_iequals(*text, "no")) return Side::No;
  ZV_LOG(log::Level::Warn, kTarget, "polymarket: unknown position outcome, defaulting to YES",
         log::text("outcome", *text));
  return Side::Yes;
}

}  // namespace

std::vector<Position> PolymarketClient::fetch_positions() {
  const crypto::Address& wallet = funder_ ? *funder_ : signer_;
  if (all_zero(wallet)) {
    ZV_LOG(log::Level::Debug, kTarget, "polymarket: no wallet address available, skipping position fetch");
    return {};
  }
  const std::string user = crypto::address_hex(wallet);
  net::Request req;
  req.method = net::Method::Get;
  req.url = net::join_url(data_url_, "/positions?user=" + user + "&sizeThreshold=0");
  net::HttpResult r = http_->send(req);
  if (!r.ok()) {
    const net::HttpError& e = r.error();
    if (live::failed_reading_body(e))
      throw SdkError::exchange("polymarket: position parse error: " + live::http_error_text(e));
    throw SdkError::exchange("polymarket: position fetch failed: " + live::http_error_text(e));
  }
  const net::Response& resp = r.response();
  if (!resp.success()) {
    ZV_LOG(log::Level::Debug, kTarget, "polymarket: position fetch returned non-200",
           log::display("status", net::status_line(resp.status)), log::text("url", req.url));
    return {};
  }
  std::string error;
  const auto doc = live::parse_json(resp.body, &error);
  if (!doc) throw SdkError::exchange("polymarket: position parse error: " + error);

  const json::array* list = nullptr;
  if (doc->is_array())
    list = &doc->get_array();
  else if (const json::value* p = live::member(*doc, "positions"); p && p->is_array())
    list = &p->get_array();
  if (!list) return {};

  std::vector<Position> out;
  for (const json::value& e : *list) {
    const std::string token(live::as_text(live::first_member(e, {"asset", "asset_id"})).value_or(""));
    const double size = live::number_or_zero(live::member(e, "size"));
    const double avg = live::number_or_zero(live::first_member(e, {"avgPrice", "avg_price"}));
    const double realized = live::number_or_zero(live::first_member(e, {"realizedPnl", "realized_pnl"}));
    const double unrealized = live::number_or_zero(live::first_member(e, {"cashPnl", "unrealized_pnl"}));
    if (size == 0.0 || std::isnan(size) || token.empty()) continue;
    // A non-finite figure would poison the engine's totals on reconciliation.
    if (!std::isfinite(size) || !std::isfinite(avg) || !std::isfinite(realized) || !std::isfinite(unrealized)) {
      ZV_LOG(log::Level::Warn, kTarget, "polymarket: skipping position with non-finite value",
             log::text("asset", token), log::num("size", size), log::num("avg_price", avg),
             log::num("realized_pnl", realized), log::num("unrealized_pnl", unrealized));
      continue;
    }
    Position p;
    p.market_id = token;
    p.side = position_side(live::member(e, "outcome"));
    p.size = size;
    p.avg_entry_price = avg;
    p.realized_pnl = realized;
    p.unrealized_pnl = unrealized;
    p.token_id = token;
    p.exchange = "polymarket";
    p.multiplier = 1.0;
    out.push_back(std::move(p));
  }
  if (!out.empty())
    ZV_LOG(log::Level::Info, kTarget, "polymarket: fetched positions for reconciliation",
           log::num("count", static_cast<std::uint64_t>(out.size())), log::text("user", user));
  return out;
}

bool PolymarketClient::order_scoring(const std::string& order_id) {
  const std::string what = "order-scoring";
  const json::value doc = account_query(
      *http_, authed(net::Method::Get, "/order-scoring?" + live::form_query({{"order_id", order_id}}), "", false),
      what);
  refuse_error_reply(doc, {"scoring", "is_scoring"}, what);
  if (const auto b = live::as_bool(live::member(doc, "scoring"))) return *b;
  if (const auto b = live::as_bool(live::member(doc, "is_scoring"))) return *b;
  return false;
}

std::pair<double, double> PolymarketClient::balance_allowance(const std::optional<std::string>& token_id) {
  const std::string what = "balance-allowance";
  const std::string sig = std::to_string(unsigned{signature_type_});
  const std::string query =
      token_id ? live::form_query({{"asset_type", "CONDITIONAL"}, {"signature_type", sig}, {"token_id", *token_id}})
               : live::form_query({{"asset_type", "COLLATERAL"}, {"signature_type", sig}});
  const json::value doc = account_query(*http_, authed(net::Method::Get, "/balance-allowance?" + query, "", false), what);
  refuse_error_reply(doc, {"balance", "allowance"}, what);
  return {live::number_or_zero(live::member(doc, "balance")) / 1'000'000.0,
          live::number_or_zero(live::member(doc, "allowance")) / 1'000'000.0};
}

}  // namespace zv
