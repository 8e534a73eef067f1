#include "collect/fetch.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>

#include "core/clock.hpp"
#include "core/numfmt.hpp"
#include "exchanges/live/json.hpp"
#include "net/endpoints.hpp"

namespace zv::collect {

namespace json = boost::json;
using live::member;

std::string kalshi_base() { return net::endpoint(kKalshiDataName); }
std::string clob_base() { return net::endpoint(kClobName); }
std::string gamma_base() { return net::endpoint(kGammaName); }

// ---------------------------------------------------------------------------
// Records

std::string repr(const OHLCBar& b) {
  return "OHLCBar(ts=" + fmt_fixed(b.timestamp, 0) + ", o=" + fmt_fixed(b.open, 4) + ", h=" + fmt_fixed(b.high, 4) +
         ", l=" + fmt_fixed(b.low, 4) + ", c=" + fmt_fixed(b.close, 4) + ", v=" + fmt_fixed(b.volume, 0) + ")";
}

std::string repr(const HistoricalTrade& t) {
  return "HistoricalTrade(ts=" + fmt_fixed(t.timestamp, 0) + ", price=" + fmt_fixed(t.price, 4) +
         ", size=" + fmt_fixed(t.size, 1) + ", side='" + t.side + "')";
}

std::string repr(const RewardConfig& c) {
  return "RewardConfig(max_spread=" + fmt_fixed(c.max_spread, 4) + ", min_size=" + fmt_fixed(c.min_size, 1) + ")";
}

std::string repr(const RewardMarket& m) {
  std::string q = m.question;
  if (q.size() > 60) {
    // Cut at 57 bytes, moved back to a character boundary so the text stays UTF-8.
    std::size_t cut = 57;
    while (cut > 0 && (static_cast<unsigned char>(q[cut]) & 0xC0) == 0x80) --cut;
    q = q.substr(0, cut) + "...";
  }
  return "RewardMarket(market_id='" + m.market_id + "', question='" + q + "')";
}

// ---------------------------------------------------------------------------
// Stop signal

void StopSignal::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

bool StopSignal::stopped() const {
  std::lock_guard<std::mutex> lk(mu_);
  return stopped_;
}

bool StopSignal::wait_for(double secs) const {
  std::unique_lock<std::mutex> lk(mu_);
  // Waits longer than a year are capped: the loop then simply waits again.
  const double capped = std::min(secs, 365.0 * 86400.0);
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(capped));
  return cv_.wait_for(lk, span, [this] { return stopped_; });
}

// ---------------------------------------------------------------------------
// Shared steps

std::optional<std::string> validate_identifier(const std::string& value, const std::string& name) {
  if (value.empty()) return name + " must not be empty";
  const std::string bad = name + " contains invalid characters (only alphanumeric, -, _, . allowed)";
  for (char c : value) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return bad;
  }
  // The value lands in a URL path: a dot segment would change which resource is asked for.
  if (value == "." || value == "..") return name + " must not be '.' or '..'";
  return std::nullopt;
}

Fetched<net::HttpClient> build_http_client() {
  try {
    net::ClientOptions o;
    o.timeout = std::chrono::seconds(30);
    return net::HttpClient(o);
  } catch (const std::exception& e) {
    return Fetched<net::HttpClient>::fail(std::string("failed to build HTTP client: ") + e.what());
  }
}

std::optional<double> read_number_or_text(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_string()) return live::parse_decimal(std::string_view(v->get_string()));
  return std::nullopt;
}

namespace {

std::optional<double> json_number(const json::value& v) {
  if (v.is_double()) return v.get_double();
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  return std::nullopt;
}

std::string string_or(const json::value* v, std::string fallback) {
  if (v && v->is_string()) return std::string(v->get_string());
  return fallback;
}

// One request, abandoned when `stop` is signalled.
net::HttpResult send_once(const net::HttpClient& client, net::Request req, const StopSignal* stop) {
  if (!stop) return client.send(std::move(req));
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<net::HttpResult> result;
  };
  auto slot = std::make_shared<Slot>();
  const auto id = client.next_transfer_id();
  client.start(id, std::move(req), [slot](net::HttpResult r) {
    {
      std::lock_guard<std::mutex> lk(slot->mu);
      slot->result = std::move(r);
    }
    slot->cv.notify_all();
  });
  std::unique_lock<std::mutex> lk(slot->mu);
  while (!slot->result) {
    if (stop->stopped()) {
      lk.unlock();
      client.cancel(id);
      return net::HttpError{net::ErrorKind::Cancelled, "collector stopped", 0, false, false, 0, 0};
    }
    slot->cv.wait_for(lk, std::chrono::milliseconds(50));
  }
  return std::move(*slot->result);
}

// Steps common to every request: GET with Accept JSON, status, body parse.
// `label` follows "HTTP {} for "; empty for the bare "HTTP {}".
Fetched<json::value> get_json(const net::HttpClient& client, std::string url, const std::string& label,
                              const StopSignal* stop) {
  net::Request req;
  req.method = net::Method::Get;
  req.url = std::move(url);
  req.headers = {{"Accept", "application/json"}};
  net::HttpResult r = send_once(client, std::move(req), stop);
  auto status_text = [&](long status) {
    return "HTTP " + net::status_line(status) + (label.empty() ? std::string() : " for " + label);
  };
  if (!r.ok()) {
    const auto& e = r.error();
    if (e.status == 0) return Fetched<json::value>::fail("request failed: " + e.message);
    if (e.status < 200 || e.status > 299) return Fetched<json::value>::fail(status_text(e.status));
    return Fetched<json::value>::fail("JSON parse failed: " + e.message);
  }
  const auto& resp = r.response();
  if (!resp.success()) return Fetched<json::value>::fail(status_text(resp.status));
  std::string err;
  auto doc = live::parse_json(resp.body, &err);
  if (!doc) return Fetched<json::value>::fail("JSON parse failed: " + err);
  return std::move(*doc);
}

std::uint64_t saturating_u64(double v) {
  if (std::isnan(v) || v <= 0.0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// Kalshi levels [cents, quantity]; `yes_price` turns the cents into the YES price.
std::vector<Level> kalshi_levels(const json::value& orderbook, const char* key, double (*yes_price)(double)) {
  std::vector<Level> out;
  const json::value* side = member(orderbook, key);
  if (!side || !side->is_array()) return out;
  for (const auto& el : side->get_array()) {
    if (!el.is_array() || el.get_array().size() < 2) continue;
    auto p = json_number(el.get_array()[0]);
    auto q = json_number(el.get_array()[1]);
    if (p && q) out.emplace_back(yes_price(*p), *q);
  }
  return out;
}

double cents_to_price(double c) { return c / 100.0; }
double no_cents_to_yes_ask(double c) { return (100.0 - c) / 100.0; }

}  // namespace

void sort_book(OrderbookSnapshot& book) {
  // NaN compares false both ways; put such levels after every real price.
  std::stable_sort(book.bids.begin(), book.bids.end(), [](const Level& a, const Level& b) {
    if (std::isnan(b.first)) return !std::isnan(a.first);
    return !std::isnan(a.first) && a.first > b.first;
  });
  std::stable_sort(book.asks.begin(), book.asks.end(), [](const Level& a, const Level& b) {
    if (std::isnan(b.first)) return !std::isnan(a.first);
    return !std::isnan(a.first) && a.first < b.first;
  });
}

std::vector<Level> read_book_side(const json::value& body, const char* key) {
  std::vector<Level> out;
  const json::value* side = member(body, key);
  if (!side || !side->is_array()) return out;
  out.reserve(4);
  for (const auto& el : side->get_array()) {
    auto price = read_number_or_text(member(el, "price"));
    auto size = read_number_or_text(member(el, "size"));
    if (price && size) out.emplace_back(*price, *size);
  }
  return out;
}

std::vector<Level> kalshi_side_levels(const json::value& orderbook, const char* key) {
  return kalshi_levels(orderbook, key, cents_to_price);
}

std::vector<HistoricalTrade> read_trades(const json::value& items, bool bare_list, const std::string& token_id) {
  std::vector<HistoricalTrade> out;
  if (!items.is_array()) return out;
  out.reserve(items.get_array().size());
  for (const auto& el : items.get_array()) {
    HistoricalTrade t;
    const json::value* mt = member(el, "match_time");
    if (bare_list) {
      if (mt && mt->is_string()) t.timestamp = live::parse_decimal(std::string_view(mt->get_string())).value_or(0.0);
    } else {
      t.timestamp = read_number_or_text(mt).value_or(0.0);
    }
    t.price = read_number_or_text(member(el, "price")).value_or(0.0);
    t.size = read_number_or_text(member(el, "size")).value_or(0.0);
    t.side = string_or(member(el, "side"), "buy");
    t.market_id = token_id;
    t.trade_id = string_or(member(el, "id"), "");
    out.push_back(std::move(t));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Kalshi

namespace {

// The venue's book as documented (NO levels as given) or, for the collector's
// rows, as a YES book: NO bids become YES asks, priced from the cents so that
// no rounding of the divided price creeps in.
Fetched<OrderbookSnapshot> kalshi_book(const std::string& ticker, const StopSignal* stop, bool yes_book) {
  using R = Fetched<OrderbookSnapshot>;
  if (auto bad = validate_identifier(ticker, "ticker")) return R::fail(*bad);
  std::string url;
  try {
    url = net::join_url(kalshi_base(), "/trade-api/v2/markets/" + ticker + "/orderbook");
  } catch (const std::exception& e) {
    return R::fail(std::string("request failed: ") + e.what());
  }
  auto client = build_http_client();
  if (!client.ok()) return R::fail(client.error());
  auto body = get_json(client.value(), url, "orderbook", stop);
  if (!body.ok()) return R::fail(body.error());
  const json::value* ob = member(body.value(), "orderbook");
  if (!ob) return R::fail("missing 'orderbook' in response");
  OrderbookSnapshot s;
  s.bids = kalshi_side_levels(*ob, "yes");
  if (yes_book) {
    s.asks = kalshi_levels(*ob, "no", no_cents_to_yes_ask);
    sort_book(s);
  } else {
    s.asks = kalshi_side_levels(*ob, "no");
    // Only the bids are put best first; the NO levels keep the venue's order.
    OrderbookSnapshot bids_only;
    bids_only.bids = std::move(s.bids);
    sort_book(bids_only);
    s.bids = std::move(bids_only.bids);
  }
  s.source = "kalshi";
  s.timestamp = now_unix();
  return s;
}

}  // namespace

Fetched<OrderbookSnapshot> get_kalshi_orderbook(const std::string& ticker, const StopSignal* stop) {
  return kalshi_book(ticker, stop, false);
}

Fetched<OrderbookSnapshot> get_kalshi_yes_book(const std::string& ticker, const StopSignal* stop) {
  return kalshi_book(ticker, stop, true);
}

Fetched<json::value> get_kalshi_market(const std::string& ticker, const StopSignal* stop) {
  using R = Fetched<json::value>;
  if (auto bad = validate_identifier(ticker, "ticker")) return R::fail(*bad);
  std::string url;
  try {
    url = net::join_url(kalshi_base(), "/trade-api/v2/markets/" + ticker);
  } catch (const std::exception& e) {
    return R::fail(std::string("request failed: ") + e.what());
  }
  auto client = build_http_client();
  if (!client.ok()) return R::fail(client.error());
  auto body = get_json(client.value(), url, "kalshi market", stop);
  if (!body.ok()) return body;
  if (const json::value* m = member(body.value(), "market")) return json::value(*m);
  return body;
}

// ---------------------------------------------------------------------------
// Polymarket

Fetched<OrderbookSnapshot> get_polymarket_book(const std::string& token_id, const StopSignal* stop,
                                               std::optional<feeds::MarketEvent>* rules, std::string* condition_id) {
  using R = Fetched<OrderbookSnapshot>;
  if (auto bad = validate_identifier(token_id, "token_id")) return R::fail(*bad);
  std::string url;
  try {
    url = net::join_url(clob_base(), "/book?token_id=" + token_id);
  } catch (const std::exception& e) {
    return R::fail(std::string("request failed: ") + e.what());
  }
  auto client = build_http_client();
  if (!client.ok()) return R::fail(client.error());
  auto body = get_json(client.value(), url, "polymarket book", stop);
  if (!body.ok()) return R::fail(body.error());
  OrderbookSnapshot s;
  s.bids = read_book_side(body.value(), "bids");
  s.asks = read_book_side(body.value(), "asks");
  s.source = "polymarket";
  s.timestamp = now_unix();
  if (rules) {
    *rules = feeds::polymarket_book_rules(body.value(), token_id);
    if (*rules) (*rules)->ts_recv = s.timestamp;
  }
  if (condition_id) {
    const json::value* market = member(body.value(), "market");
    *condition_id = market != nullptr && market->is_string() ? std::string(market->get_string()) : std::string();
  }
  return s;
}

namespace {

// The market's fee curve from the CLOB's market info, GET
// /clob-markets/{condition_id} (docs.polymarket.com "Get CLOB market info"):
// its fee details "fd" give the taker rate "r" and the curve's exponent "e"
// (a taker pays shares * r * (p (1 - p))^e); a market without "fd" charges
// no fee, as py-clob-client-v2 reads it (client.py get_clob_market_info).
// An "fd" without "e" leaves the exponent NaN (the venue's default); one
// whose "e" does not read is a curve not known. None when the answer cannot
// be had or read: the rate stays unknown.
struct FeeCurveRead {
  double rate = 0.0;
  double exponent = feeds::MarketEvent::kNone;
};

std::optional<FeeCurveRead> polymarket_fee_curve(const std::string& condition_id, const StopSignal* stop) {
  if (validate_identifier(condition_id, "condition_id")) return std::nullopt;
  std::string url;
  try {
    url = net::join_url(clob_base(), "/clob-markets/" + condition_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto client = build_http_client();
  if (!client.ok()) return std::nullopt;
  auto body = get_json(client.value(), url, "polymarket market info", stop);
  if (!body.ok() || !body.value().is_object()) return std::nullopt;
  const json::value* fd = member(body.value(), "fd");
  if (fd == nullptr || fd->is_null()) return FeeCurveRead{};
  const std::optional<double> rate = read_number_or_text(member(*fd, "r"));
  if (!rate || !std::isfinite(*rate) || *rate < 0.0 || *rate >= 1.0) return std::nullopt;
  FeeCurveRead curve{*rate};
  if (const json::value* e = member(*fd, "e"); e != nullptr && !e->is_null()) {
    const std::optional<double> exponent = read_number_or_text(e);
    if (!exponent || !std::isfinite(*exponent) || *exponent < 0.0) return std::nullopt;
    curve.exponent = *exponent;
  }
  return curve;
}

}  // namespace

Fetched<std::optional<feeds::MarketEvent>> get_polymarket_book_rules(const std::string& token_id,
                                                                     const StopSignal* stop) {
  std::optional<feeds::MarketEvent> rules;
  std::string condition_id;
  auto book = get_polymarket_book(token_id, stop, &rules, &condition_id);
  if (!book.ok()) return Fetched<std::optional<feeds::MarketEvent>>::fail(book.error());
  if (condition_id.empty()) return rules;
  if (const std::optional<FeeCurveRead> fee = polymarket_fee_curve(condition_id, stop)) {
    if (!rules) {
      rules.emplace();
      rules->market = token_id;
      rules->kind = feeds::MarketEventKind::Rules;
      rules->ts_recv = now_unix();
    }
    rules->fee_rate = fee->rate;
    rules->fee_exponent = fee->exponent;
  }
  return rules;
}

Fetched<std::vector<OHLCBar>> get_polymarket_prices(const std::string& token_id, double start_ts, double end_ts,
                                                    std::uint64_t fidelity) {
  using R = Fetched<std::vector<OHLCBar>>;
  if (auto bad = validate_identifier(token_id, "token_id")) return R::fail(*bad);
  std::string url;
  try {
    url = net::join_url(clob_base(), "/prices-history?market=" + token_id +
                                         "&startTs=" + std::to_string(saturating_u64(start_ts)) +
                                         "&endTs=" + std::to_string(saturating_u64(end_ts)) +
                                         "&fidelity=" + std::to_string(fidelity));
  } catch (const std::exception& e) {
    return R::fail(std::string("request failed: ") + e.what());
  }
  auto client = build_http_client();
  if (!client.ok()) return R::fail(client.error());
  auto body = get_json(client.value(), url, "prices-history", nullptr);
  if (!body.ok()) return R::fail(body.error());
  const json::value* hist = member(body.value(), "history");
  if (!hist || !hist->is_array()) return R::fail("missing 'history' array in response");
  std::vector<OHLCBar> bars;
  bars.reserve(hist->get_array().size());
  for (const auto& el : hist->get_array()) {
    const json::value* t = member(el, "t");
    const double ts = t ? json_number(*t).value_or(0.0) : 0.0;
    const double p = read_number_or_text(member(el, "p")).value_or(0.0);
    bars.push_back(OHLCBar{ts, p, p, p, p, 0.0});
  }
  return bars;
}

Fetched<std::vector<HistoricalTrade>> get_polymarket_trades(const std::string& token_id, std::uint32_t limit,
                                                            const StopSignal* stop) {
  using R = Fetched<std::vector<HistoricalTrade>>;
  if (auto bad = validate_identifier(token_id, "token_id")) return R::fail(*bad);
  const std::uint32_t page_size = std::min<std::uint32_t>(limit, 500);
  std::string base;
  try {
    base = net::join_url(clob_base(), "/trades?asset_id=" + token_id + "&limit=" + std::to_string(page_size));
  } catch (const std::exception& e) {
    return R::fail(std::string("request failed: ") + e.what());
  }
  auto client = build_http_client();
  if (!client.ok()) return R::fail(client.error());
  const std::uint32_t bound = limit / 500 + (limit % 500 != 0 ? 1 : 0);
  std::vector<HistoricalTrade> trades;
  std::optional<std::string> cursor;
  for (std::uint32_t page = 0; page < bound; ++page) {
    // The cursor is opaque venue text (often base64): encode it, never strip it.
    std::string url = cursor ? base + "&cursor=" + net::percent_encode(*cursor) : base;
    auto body = get_json(client.value(), std::move(url), "", stop);
    if (!body.ok()) return R::fail(body.error());
    const json::value& doc = body.value();
    if (doc.is_array()) {
      auto got = read_trades(doc, true, token_id);
      trades.insert(trades.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
      break;
    }
    const json::value* data = member(doc, "data");
    if (!data || !data->is_array()) break;
    auto got = read_trades(*data, false, token_id);
    trades.insert(trades.end(), std::make_move_iterator(got.begin()), std::make_move_iterator(got.end()));
    const json::value* next = member(doc, "next_cursor");
    if (next && next->is_string())
      cursor = std::string(next->get_string());
    else
      cursor.reset();
    if (!cursor || data->get_array().size() < 500 || trades.size() >= limit) break;
  }
  if (trades.size() > limit) trades.resize(limit);
  return trades;
}

Fetched<json::value> get_polymarket_market(const std::string& condition_id, const StopSignal* stop) {
  using R = Fetched<json::value>;
  if (auto bad = validate_identifier(condition_id, "condition_id")) return R::fail(*bad);
  std::string url;
  try {
    url = net::join_url(gamma_base(), "/markets?condition_id=" + condition_id);
  } catch (const std::exception& e) {
    return R::fail(std::string("request failed: ") + e.what());
  }
  auto client = build_http_client();
  if (!client.ok()) return R::fail(client.error());
  auto body = get_json(client.value(), url, "gamma market", stop);
  if (!body.ok()) return body;
  if (body.value().is_array() && !body.value().get_array().empty()) return json::value(body.value().get_array()[0]);
  return body;
}

// ---------------------------------------------------------------------------
// Reward markets

std::vector<RewardMarket> read_reward_markets(const json::array& items) {
  auto number = [](const json::value* v) -> double {
    if (!v) return 0.0;
    if (auto n = json_number(*v)) return *n;
    if (v->is_string()) return live::parse_decimal(std::string_view(v->get_string())).value_or(0.0);
    return 0.0;
  };
  std::vector<RewardMarket> out;
  out.reserve(items.size());
  for (const auto& el : items) {
    RewardMarket m;
    m.market_id = string_or(member(el, "condition_id"), "");
    m.condition_id = m.market_id;
    m.question = string_or(member(el, "question"), "");
    const json::value* r = member(el, "rewards");
    if (r && !r->is_null()) {
      RewardConfig c;
      c.max_spread = number(member(*r, "max_spread"));
      c.min_size = number(member(*r, "min_size"));
      if (const json::value* rates = member(*r, "rates")) c.rates = live::compact(*rates);
      m.rewards = std::move(c);
    }
    out.push_back(std::move(m));
  }
  return out;
}

Fetched<std::vector<RewardMarket>> get_reward_markets() {
  using R = Fetched<std::vector<RewardMarket>>;
  std::string url;
  try {
    url = net::join_url(clob_base(), "/sampling-simplified-markets");
  } catch (const std::exception& e) {
    return R::fail(std::string("request failed: ") + e.what());
  }
  auto client = build_http_client();
  if (!client.ok()) return R::fail(client.error());
  auto body = get_json(client.value(), url, "sampling-simplified-markets", nullptr);
  if (!body.ok()) return R::fail(body.error());
  if (!body.value().is_array()) return R::fail("expected array response");
  return read_reward_markets(body.value().get_array());
}

}  // namespace zv::collect
