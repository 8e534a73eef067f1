// Construction, credentials, the request frame and the brokerage session of
// the IBKR client, and the readers of the venue's records that orders and
// fills share.
#include "exchanges/ibkr/client.hpp"

#include <cmath>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "exchanges/live/brokerage.hpp"
#include "exchanges/live/credentials.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

using log::Level;
constexpr const char* T = IbkrClient::kTarget;
constexpr const char* kUserAgent = "zorvane-sdk/0.8.8";
namespace json = live::json;

double option_multiplier(const json::value& row, std::initializer_list<std::string_view> keys) {
  const auto* cls = live::first_member(row, keys);
  const auto t = live::as_text(cls);
  return t && (ascii_iequals(*t, "OPT") || ascii_iequals(*t, "FOP")) ? 100.0 : 1.0;
}

}  // namespace

namespace ibkr {

// A string id unchanged, an integer in decimal; nothing else (empty included).
std::optional<std::string> id_text(const json::value* v) {
  if (!v) return std::nullopt;
  if (auto t = live::as_text(v)) {
    if (t->empty()) return std::nullopt;
    return std::string(*t);
  }
  return brokerage::integer_text(v);
}

// The first key present that yields an id; a present but null or empty value
// falls through to the next key.
std::optional<std::string> first_id(const json::value& v, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (auto id = id_text(live::member(v, k))) return id;
  return std::nullopt;
}

std::string conid_text(const json::value* v) {
  if (!v) return {};
  if (auto t = live::as_text(v)) return std::string(*t);
  if (v->is_uint64()) return std::to_string(v->get_uint64());
  if (v->is_int64() && v->get_int64() >= 0) return std::to_string(v->get_int64());
  return {};
}

double multiplier_of(const json::value& row, std::initializer_list<std::string_view> class_keys) {
  const auto m = brokerage::read_number(live::member(row, "multiplier"));
  if (m && std::isfinite(*m) && *m > 0) return *m;
  return option_multiplier(row, class_keys);
}

bool other_account(const json::value& v, std::initializer_list<std::string_view> keys, const std::string& account) {
  const auto t = live::as_text(live::first_member(v, keys));
  return t && *t != account;
}

bool order_done(const json::value& order) {
  const auto t = live::as_text(live::member(order, "status"));
  return t && (ascii_iequals(*t, "Filled") || ascii_iequals(*t, "Cancelled") || ascii_iequals(*t, "ApiCancelled") ||
               ascii_iequals(*t, "Inactive"));
}

const json::value* listed_orders(const json::value& doc) {
  return doc.is_object() && doc.get_object().contains("orders") ? live::member(doc, "orders") : &doc;
}

std::string trades_path(const std::string& account) {
  return "/iserver/account/trades?days=7&accountId=" + net::percent_encode(account);
}

}  // namespace ibkr

bool IbkrClient::benign_message_id(std::string_view id) {
  // o354: the order goes out without a market data subscription (a notice,
  // not a limit on price, size or permissions).
  return id == "o354";
}

IbkrClient::IbkrClient(std::string account_id, std::string access_token, std::string base, bool paper,
                       std::shared_ptr<net::Runtime> runtime, double start_time, bool account_stream)
    : base_url_(std::move(base)),
      access_token_(live::take_secret(std::move(access_token))),
      account_id_(std::move(account_id)),
      http_(std::move(runtime), brokerage::http_options()),
      start_time_(start_time),
      paper_(paper) {
  net::check_credential_url(base_url_, "ibkr api_url");
  // The stream carries the token too: only for an account the requests
  // would reach (a client built with its arguments the wrong way round
  // sends nothing anywhere).
  // Read whatever else holds: a switch that cannot be read is refused now.
  const bool switched_on = live::stream_switched_on(kUserStreamVariable);
  bool account_ok = true;
  try {
    check_account();
  } catch (const SdkError&) {
    account_ok = false;
  }
  stream_wanted_ = account_stream && account_ok && switched_on;
}

IbkrClient::~IbkrClient() {
  // Its thread calls into this client: it ends first.
  stream_.reset();
}

void IbkrClient::start_stream() {
  using Step = live::AccountStream::Step;
  live::AccountStream::Settings s;
  s.name = "ibkr_user";
  s.venue = "ibkr user";
  s.log_target = T;
  // The gateway serves its WebSocket under the API base: .../v1/api/ws.
  s.url = net::join_url(base_url_, "/ws");
  s.upgrade_headers = [this] {
    return std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + access_token_.str()},
                                                            {"User-Agent", kUserAgent}};
  };
  // The gateway first tells the session's state ("sts"); it takes topics
  // only from a logged-in session.
  s.greeting = [this](const json::value& m) {
    if (live::text_or_empty(live::member(m, "topic")) != "sts") return Step::Wait;
    const json::value* args = live::member(m, "args");
    const auto authenticated = args ? live::as_bool(live::member(*args, "authenticated")) : std::nullopt;
    if (!authenticated) return Step::Wait;
    stream_unauthenticated_.store(!*authenticated);
    return *authenticated ? Step::Ready : Step::Refused;
  };
  // Live orders, and the trades as they happen (the window's history is
  // the REST reconciliation's).
  s.opening = [] { return std::vector<std::string>{"sor+{}", R"(str+{"realtimeUpdatesOnly":true})"}; };
  // "tic" keeps the session (and the connection) alive.
  s.keepalive_text = "tic";
  s.keepalive_interval = std::chrono::milliseconds(50'000);
  s.idle_timeout = std::chrono::milliseconds(120'000);
  s.on_message = [this](const json::value& m) { on_stream_message(m); };
  s.on_subscribed = [this] {
    // Whatever happened while it was down is read over REST once.
    reconcile_due_.store(true);
    pushed_.wake();
  };
  stream_ = std::make_unique<live::AccountStream>(std::move(s));
}

void IbkrClient::ensure_stream() {
  if (!stream_wanted_) return;
  std::call_once(stream_once_, [this] {
    start_stream();
    stream_live_.store(stream_.get());
  });
}

std::optional<FeedMetrics> IbkrClient::stream_metrics() const {
  const live::AccountStream* s = stream_live_.load();
  if (!s) return std::nullopt;
  return s->metrics();
}

bool IbkrClient::streaming() const {
  const live::AccountStream* s = stream_live_.load();
  return s && s->connected() && !stream_unauthenticated_.load();
}

bool IbkrClient::account_id_form(std::string_view text) {
  std::size_t letters = 0;
  while (letters < text.size() && ascii_lower(text[letters]) >= 'a' && ascii_lower(text[letters]) <= 'z') ++letters;
  const std::size_t digits = text.size() - letters;
  if (letters < 1 || letters > 5 || digits < 1 || digits > 12) return false;
  for (std::size_t i = letters; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

void IbkrClient::check_account() const {
  brokerage::check_path_segment("ibkr", account_id_, "account_id");
  // The value is not quoted: when the arguments were given the other way
  // round it is the access token.
  if (!account_id_form(account_id_))
    throw SdkError::exchange(
        "ibkr: account_id does not have the form of an IBKR account id (exchange_key is the account id, "
        "exchange_secret the access token)");
}

net::Request IbkrClient::make(net::Method method, const std::string& path, std::string body) const {
  net::Request r;
  r.method = method;
  r.url = net::join_url(base_url_, path);
  r.headers = {{"Authorization", "Bearer " + access_token_.str()}, {"User-Agent", kUserAgent}};
  if (!body.empty()) {
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = std::move(body);
  }
  return r;
}

void IbkrClient::reinit_session() const {
  const auto init = http_.send(make(net::Method::Post, "/iserver/auth/ssodh/init", R"({"publish":true,"compete":true})"));
  if (init) {
    const auto& r = init.response();
    if (r.success())
      ZV_LOG(Level::Debug, T, "ibkr: brokerage session initialized via /iserver/auth/ssodh/init");
    else
      ZV_LOG(Level::Warn, T, "ibkr: ssodh/init returned non-200", log::text("status", brokerage::status_text(r.status)),
             log::text("body", brokerage::body_text(r)));
  }
  const auto tickle = http_.send(make(net::Method::Post, "/tickle"));
  if (tickle && !tickle.response().success())
    ZV_LOG(Level::Debug, T, "ibkr: tickle returned non-200",
           log::text("status", brokerage::status_text(tickle.response().status)));
  brokerage::pause_on(*http_.runtime(), std::chrono::milliseconds(500));
}

}  // namespace zv

namespace zv {

json::value IbkrClient::request_order_list() const {
  const auto res = http_.send(make(net::Method::Get, "/iserver/account/orders"));
  const auto& r = brokerage::success_or_throw(res, "ibkr list orders failed", "ibkr list orders failed");
  return brokerage::json_or_throw(r.body, "ibkr list orders failed: unreadable order list: ");
}

std::optional<std::vector<VenueOpenOrder>> IbkrClient::list_open_orders() {
  check_account();
  const json::value doc = request_order_list();
  const json::value* list = ibkr::listed_orders(doc);
  std::vector<VenueOpenOrder> out;
  if (!list || !list->is_array()) return out;
  for (const auto& el : list->get_array()) {
    if (ibkr::other_account(el, {"acctId", "acct"}, account_id_) || ibkr::order_done(el)) continue;
    auto id = ibkr::id_text(live::first_member(el, {"orderId", "order_id"}));
    if (!id) continue;
    VenueOpenOrder o;
    o.order_id = std::move(*id);
    o.market_id = ibkr::conid_text(live::member(el, "conid"));
    o.side = Side::Long;
    const auto side = live::as_text(live::member(el, "side"));
    o.order_side = side && (ascii_iequals(*side, "SELL") || ascii_iequals(*side, "S")) ? OrderSide::Sell : OrderSide::Buy;
    o.price = brokerage::read_number(live::member(el, "price")).value_or(0.0);
    o.filled_size = brokerage::read_number(live::member(el, "filledQuantity")).value_or(0.0);
    const auto total = brokerage::read_number(live::member(el, "totalSize"));
    o.size = total ? *total
                   : o.filled_size + brokerage::read_number(live::member(el, "remainingQuantity")).value_or(0.0);
    for (double* v : {&o.price, &o.filled_size, &o.size})
      if (!std::isfinite(*v)) *v = 0.0;
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace zv
