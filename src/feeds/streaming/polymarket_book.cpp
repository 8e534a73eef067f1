#include "feeds/streaming/polymarket_book.hpp"

#include <algorithm>
#include <cmath>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "feeds/streaming/binance.hpp"
#include "feeds/streaming/ws_loop.hpp"

namespace zv::feeds::streaming {

namespace json = boost::json;

namespace {

constexpr const char* kTarget = "_zorvane::feeds::polymarket_book";

// A JSON number or a decimal string, else nothing.
std::optional<double> number_of(const json::value* v) {
  if (!v) return std::nullopt;
  if (v->is_double()) return v->get_double();
  if (v->is_int64()) return static_cast<double>(v->get_int64());
  if (v->is_uint64()) return static_cast<double>(v->get_uint64());
  if (v->is_string()) return parse_decimal(std::string_view(v->get_string().data(), v->get_string().size()));
  return std::nullopt;
}

std::optional<double> level_field(const json::value& level, const char* name, std::size_t index) {
  if (level.is_object()) {
    if (auto x = number_of(level.get_object().if_contains(name))) return x;
  }
  if (level.is_array() && level.get_array().size() > index) return number_of(&level.get_array()[index]);
  return std::nullopt;
}

bool concerns(const json::value& v, const std::string& asset) {
  if (!v.is_object()) return true;
  const json::value* id = v.get_object().if_contains("asset_id");
  if (!id || !id->is_string()) return true;
  return std::string_view(id->get_string().data(), id->get_string().size()) == asset;
}

bool is_asset(const json::value& v, const std::string& asset) {
  if (!v.is_object()) return false;
  const json::value* id = v.get_object().if_contains("asset_id");
  return id && id->is_string() && std::string_view(id->get_string().data(), id->get_string().size()) == asset;
}

double finite_or_zero(std::optional<double> x) { return x && std::isfinite(*x) ? *x : 0.0; }

// A stable sort; a book side of a few dozen levels is sorted in place by
// insertion, without the scratch buffer a merge sort allocates.
template <class Less>
void stable_sort_levels(std::vector<std::pair<double, double>>& v, Less less) {
  if (v.size() > 64) {
    std::stable_sort(v.begin(), v.end(), less);
    return;
  }
  for (std::size_t i = 1; i < v.size(); ++i) {
    const auto x = v[i];
    std::size_t j = i;
    for (; j > 0 && less(x, v[j - 1]); --j) v[j] = v[j - 1];
    v[j] = x;
  }
}

}  // namespace

std::string polymarket_subscription(const std::string& asset_id) {
  return "{\"assets_ids\":[" + json::serialize(json::string(asset_id)) + "],\"type\":\"market\"}";
}

std::vector<std::pair<double, double>> read_book_side(const json::value& message, const char* side) {
  std::vector<std::pair<double, double>> out;
  if (!message.is_object()) return out;
  const json::value* arr = message.get_object().if_contains(side);
  if (!arr || !arr->is_array()) return out;
  out.reserve(arr->get_array().size());
  for (const auto& level : arr->get_array()) {
    const auto price = level_field(level, "price", 0);
    if (!price || !(*price > 0.0)) continue;
    const double size = level_field(level, "size", 1).value_or(0.0);
    // A size that is not a finite count of shares would poison every depth
    // figure computed from the book.
    if (!std::isfinite(size) || size < 0.0) continue;
    out.emplace_back(*price, size);
  }
  if (std::string_view(side) == "bids") {
    stable_sort_levels(out, [](const auto& a, const auto& b) { return a.first > b.first; });
  } else {
    stable_sort_levels(out, [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return out;
}

std::optional<BookUpdate> decode_book_message(const std::string& text, const std::string& asset, BookSkip& why) {
  why = BookSkip::Dropped;
  // Parsed into a stack arena: a book message costs no heap allocation.
  unsigned char arena[8192];
  json::monotonic_resource mr(arena, sizeof arena);
  boost::system::error_code ec;
  const json::value v = json::parse(text, ec, &mr);
  if (ec) return std::nullopt;
  BookUpdate u;
  double B = 0.0, A = 0.0;
  if (v.is_array()) {
    for (const auto& el : v.get_array()) {
      if (!concerns(el, asset)) continue;
      auto bids = read_book_side(el, "bids");
      auto asks = read_book_side(el, "asks");
      if (bids.empty() && asks.empty()) continue;
      u.bids = std::move(bids);
      u.asks = std::move(asks);
      break;
    }
  } else if (const json::value* pc = v.is_object() ? v.get_object().if_contains("price_changes") : nullptr;
             pc && pc->is_array()) {
    for (const auto& el : pc->get_array()) {
      if (!is_asset(el, asset)) continue;
      const auto& o = el.get_object();
      const double bb = finite_or_zero(number_of(o.if_contains("best_bid")));
      const double ba = finite_or_zero(number_of(o.if_contains("best_ask")));
      if (bb > 0.0 || ba > 0.0) {
        B = bb;
        A = ba;
        break;
      }
    }
  } else {
    u.bids = read_book_side(v, "bids");
    u.asks = read_book_side(v, "asks");
  }
  if (!u.bids.empty()) B = u.bids.front().first;
  if (!u.asks.empty()) A = u.asks.front().first;

  bool has_d = false;
  double d = 0.0;
  if (v.is_object()) {
    const auto& o = v.get_object();
    const json::value* p = o.if_contains("price");
    const auto got = number_of(p ? p : o.if_contains("last_trade_price"));
    has_d = got.has_value();
    d = got.value_or(0.0);
  }
  if (!std::isfinite(B) || !std::isfinite(A)) {
    why = BookSkip::BadBidAsk;
    return std::nullopt;
  }
  if (has_d && !std::isfinite(d)) {
    why = BookSkip::BadDirectPrice;
    return std::nullopt;
  }
  // A traded price of zero or below is no price: treat it as absent.
  if (has_d && !(d > 0.0)) {
    has_d = false;
    d = 0.0;
  }
  if (B > 0.0 && A > 0.0) {
    u.price = (B + A) * 0.5;
  } else if (has_d) {
    u.price = d;
  } else if (B > 0.0) {
    u.price = B;
  } else if (A > 0.0) {
    u.price = A;
  } else {
    return std::nullopt;
  }
  u.bid = B > 0.0 ? B : d;
  u.ask = A > 0.0 ? A : d;
  why = BookSkip::None;
  return u;
}

bool handle_polymarket_text(FeedTaskContext& ctx, const std::string& asset_id, const std::string& text) {
  return handle_polymarket_text(ctx, asset_id, text, "polymarket:" + asset_id);
}

bool handle_polymarket_text(FeedTaskContext& ctx, const std::string& asset_id, const std::string& text,
                            const std::string& source) {
  BookSkip why = BookSkip::None;
  auto u = decode_book_message(text, asset_id, why);
  if (!u) {
    if (why == BookSkip::BadBidAsk)
      ZV_LOG(log::Level::Warn, kTarget, "polymarket feed: skipping update with NaN/Inf bid/ask",
             log::text("feed", ctx.name()));
    else if (why == BookSkip::BadDirectPrice)
      ZV_LOG(log::Level::Warn, kTarget, "polymarket feed: skipping update with NaN/Inf direct price",
             log::text("feed", ctx.name()));
    return false;
  }
  const double now = std::max(0.0, now_unix());
  FeedSnapshot s;
  s.price = u->price;
  s.timestamp = now;
  s.source = source;
  s.bid = u->bid;
  s.ask = u->ask;
  if (!ctx.put_snapshot(s)) return false;
  ctx.record_update(now);
  if (!u->bids.empty() || !u->asks.empty()) {
    OrderbookSnapshot book;
    book.timestamp = now;
    book.source = source;
    book.bids = std::move(u->bids);
    book.asks = std::move(u->asks);
    ctx.put_orderbook(std::move(book));
  }
  return true;
}

boost::asio::awaitable<void> run_polymarket_book_feed(FeedTaskContext ctx, FeedConfig config) {
  const auto* cfg = config.get<feedcfg::PolymarketBook>();
  const std::string asset = cfg ? cfg->market_slug : std::string();
  StreamSpec spec;
  try {
    spec.url = stream_base(kPolymarketWsEndpointName, kPolymarketWsDefaultBase) + "/ws/market";
  } catch (const std::exception& e) {
    // A malformed ZORVANE_ENDPOINTS: nothing to connect to until it is fixed.
    ZV_LOG(log::Level::Warn, kTarget, "polymarket feed: connection failed", log::text("market", asset),
           log::text("error", e.what()));
    ctx.record_error(e.what());
    co_return;
  }
  spec.idle_timeout = std::chrono::milliseconds(30000);
  spec.backoff_cap_ms = 30000;
  spec.reset_on_open = true;
  spec.log_target = kTarget;
  spec.identity_name = "market";
  spec.identity_value = asset;
  spec.connect_failed_text = "polymarket feed: connection failed";
  spec.read_error_text = "polymarket feed: connection error";
  spec.idle_text = "polymarket feed '" + ctx.name() + "': idle timeout, reconnecting";
  spec.reconnect_text = "polymarket feed: reconnecting";
  const std::string subscription = polymarket_subscription(asset);
  spec.handshake = [&ctx, &asset, &subscription](WsChannel& ch) -> boost::asio::awaitable<Handshake> {
    std::string error;
    const bool sent = co_await ch.send_text(subscription, error);
    if (!sent) {
      ZV_LOG(log::Level::Warn, kTarget, "polymarket feed: subscribe failed", log::text("market", asset),
             log::text("error", error));
      ctx.record_error(error);
      co_return Handshake::Retry;
    }
    ZV_LOG(log::Level::Debug, kTarget, "polymarket feed: subscribed", log::text("market", asset));
    co_return Handshake::Done;
  };
  // Asset ids are long: the source text is made once, not per message.
  const std::string source = "polymarket:" + asset;
  spec.on_text = [&ctx, &asset, &source](const std::string& text) {
    handle_polymarket_text(ctx, asset, text, source);
    return false;  // the back-off was reset when the connection opened
  };
  co_await run_stream(ctx, spec);
}

}  // namespace zv::feeds::streaming
