#include "feeds/streaming/polymarket_book.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "feeds/streaming/binance.hpp"
#include "feeds/streaming/json_fields.hpp"
#include "feeds/streaming/ws_loop.hpp"

namespace zv::feeds::streaming {

namespace json = boost::json;
using detail::JsonDoc;
using detail::JsonType;
using Levels = std::vector<std::pair<double, double>>;

namespace {

constexpr const char* kTarget = "_zorvane::feeds::polymarket_book";

// Every message is read as a generic JSON value: of repeated members the
// last one counts, as it would in a parsed tree.
template <class Node, std::size_t N>
void last_members(Node v, const std::array<std::string_view, N>& names, std::array<std::optional<Node>, N>& out) {
  const detail::NameFilter filter(names);
  v.members([&](std::string_view key, Node value) {
    if (!filter.may_match(key)) return true;
    for (std::size_t i = 0; i < N; ++i) {
      if (detail::same_name(key, names[i])) {
        out[i] = value;
        break;
      }
    }
    return true;
  });
}

// A JSON number or a decimal string, else nothing.
template <class Node>
std::optional<double> number_of(const Node& v) {
  switch (v.type()) {
    case JsonType::String: return parse_decimal(*v.text());
    case JsonType::Number: return v.number();
    default: return std::nullopt;
  }
}
template <class Node>
std::optional<double> number_of(const std::optional<Node>& v) {
  return v ? number_of(*v) : std::nullopt;
}

// A JSON number or a decimal string into `out`; false for anything else.
// Inlined: a book reads two per level.
template <class Node>
[[gnu::always_inline]] inline bool read_number(const Node& v, double& out) {
  switch (v.type()) {
    case JsonType::String: {
      // The common short decimal read here; anything else the whole way.
      const std::string_view text = *v.text();
      return detail::short_decimal(text, out) || read_decimal(text, out);
    }
    case JsonType::Number: out = *v.number(); return true;
    default: return false;
  }
}

// The price and size of one level, each with whether it was read.
struct LevelFields {
  double price = 0.0, size = 0.0;
  bool has_price = false, has_size = false;
};

// The price and size of one level: members of an object, or the first two
// elements of an array.
template <class Node>
void level_fields(Node level, LevelFields& out) {
  switch (level.type()) {
    case JsonType::Object:
      // Two names, told apart by length first, their numbers read as they
      // are met (the last of repeated members counts): a book carries
      // dozens of levels per message.
      level.members([&](std::string_view key, Node value) {
        // Compared as whole words of fixed length, not byte by byte.
        if (key.size() == 5 && std::memcmp(key.data(), "price", 5) == 0) {
          out.has_price = read_number(value, out.price);
        } else if (key.size() == 4 && std::memcmp(key.data(), "size", 4) == 0) {
          out.has_size = read_number(value, out.size);
        }
        return true;
      });
      break;
    case JsonType::Array: {
      std::size_t i = 0;
      level.each([&](Node e) {
        if (i == 0) {
          out.has_price = read_number(e, out.price);
        } else {
          out.has_size = read_number(e, out.size);
        }
        return ++i < 2;
      });
      break;
    }
    default:
      break;
  }
}

double finite_or_zero(std::optional<double> x) { return x && std::isfinite(*x) ? *x : 0.0; }

// A stable sort; a book side of a few dozen levels is sorted in place by
// insertion, without the scratch buffer a merge sort allocates.
template <class Less>
void stable_sort_levels(Levels& v, Less less) {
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

// The kept levels of one side's array (absent or not an array: none) into
// `out`, highest first for bids, else lowest first.
template <class Node>
void read_side(const std::optional<Node>& arr, bool bids, Levels& out) {
  out.clear();
  if (!arr || !arr->is_array()) return;
  out.reserve(arr->size());
  arr->each([&](Node level) {
    LevelFields f;
    level_fields(level, f);
    if (!f.has_price || !(f.price > 0.0)) return true;
    const double sz = f.has_size ? f.size : 0.0;
    // A size that is not a finite count of shares would poison every depth
    // figure computed from the book.
    if (!std::isfinite(sz) || sz < 0.0) return true;
    out.emplace_back(f.price, sz);
    return true;
  });
  if (bids) {
    stable_sort_levels(out, [](const auto& a, const auto& b) { return a.first > b.first; });
  } else {
    stable_sort_levels(out, [](const auto& a, const auto& b) { return a.first < b.first; });
  }
}
template <class Node>
Levels read_side(const std::optional<Node>& arr, bool bids) {
  Levels out;
  read_side(arr, bids, out);
  return out;
}

}  // namespace

std::string polymarket_subscription(const std::string& asset_id, bool custom_features) {
  return "{\"assets_ids\":[" + json::serialize(json::string(asset_id)) + "],\"type\":\"market\"" +
         (custom_features ? ",\"custom_feature_enabled\":true}" : "}");
}

std::vector<std::pair<double, double>> read_book_side(const json::value& message, const char* side) {
  if (!message.is_object()) return {};
  const JsonDoc doc(detail::boost_text(message));
  if (!doc.ok()) return {};
  return doc.visit([&](auto root) { return read_side(root.find(side), std::string_view(side) == "bids"); });
}

namespace {

// "BUY" / "SELL" (any case) as a side; anything else is unknown.
template <class Node>
Aggressor side_of(const std::optional<Node>& v) {
  const auto t = detail::json_text(v);
  if (!t) return Aggressor::Unknown;
  if (detail::same_name(*t, "BUY") || detail::same_name(*t, "buy")) return Aggressor::Buy;
  if (detail::same_name(*t, "SELL") || detail::same_name(*t, "sell")) return Aggressor::Sell;
  return Aggressor::Unknown;
}

// Fills `u` (its level buffers reused); false when the message gives nothing.
template <class Node>
bool decode_root(Node v, const std::string& asset, BookSkip& why, BookUpdate& u) {
  u.price = u.bid = u.ask = 0.0;
  u.bids.clear();
  u.asks.clear();
  u.bid_changes.clear();
  u.ask_changes.clear();
  u.trade = false;
  u.trade_size = 0.0;
  u.trade_is_buy = false;
  double B = 0.0, A = 0.0;
  // The top-level members this message may use, in one pass.
  enum { kPriceChanges, kBids, kAsks, kPrice, kLastTradePrice, kEventType, kSize, kSide };
  static constexpr std::array<std::string_view, 8> kTop{"price_changes", "bids", "asks", "price", "last_trade_price",
                                                        "event_type", "size", "side"};
  std::array<std::optional<Node>, 8> top;
  const bool is_object = v.is_object();
  if (is_object) last_members(v, kTop, top);
  if (v.is_array()) {
    static constexpr std::array<std::string_view, 3> kElement{"asset_id", "bids", "asks"};
    v.each([&](Node el) {
      std::array<std::optional<Node>, 3> f;
      last_members(el, kElement, f);
      // Elements of another asset are passed over; one without an asset id
      // string concerns every asset.
      const auto id = detail::json_text(f[0]);
      if (el.is_object() && id && !same_bytes(*id, asset)) return true;
      read_side(f[1], true, u.bids);
      read_side(f[2], false, u.asks);
      return u.bids.empty() && u.asks.empty();
    });
  } else if (top[kPriceChanges] && top[kPriceChanges]->is_array()) {
    static constexpr std::array<std::string_view, 6> kChange{"asset_id", "best_bid", "best_ask",
                                                             "price",    "size",     "side"};
    bool chosen = false;
    top[kPriceChanges]->each([&](Node el) {
      std::array<std::optional<Node>, 6> f;
      last_members(el, kChange, f);
      const auto id = detail::json_text(f[0]);
      if (!id || !same_bytes(*id, asset)) return true;
      if (!chosen) {
        const double bb = finite_or_zero(number_of(f[1]));
        const double ba = finite_or_zero(number_of(f[2]));
        if (bb > 0.0 || ba > 0.0) {
          B = bb;
          A = ba;
          chosen = true;
        }
      }
      // The changed level itself, under a book's rules: a positive price,
      // a finite size of at least 0 (0 removes it).
      double price = 0.0, size = 0.0;
      if (!f[3] || !read_number(*f[3], price) || !f[4] || !read_number(*f[4], size)) return true;
      if (!std::isfinite(price) || !(price > 0.0) || !std::isfinite(size) || size < 0.0) return true;
      const Aggressor side = side_of(f[5]);
      if (side == Aggressor::Buy) u.bid_changes.emplace_back(price, size);
      if (side == Aggressor::Sell) u.ask_changes.emplace_back(price, size);
      return true;
    });
  } else {
    read_side(top[kBids], true, u.bids);
    read_side(top[kAsks], false, u.asks);
  }
  if (!u.bids.empty()) B = u.bids.front().first;
  if (!u.asks.empty()) A = u.asks.front().first;

  bool has_d = false;
  double d = 0.0;
  if (is_object) {
    const auto got = number_of(top[kPrice] ? top[kPrice] : top[kLastTradePrice]);
    has_d = got.has_value();
    d = got.value_or(0.0);
    // A trade event: its size and side go into the snapshot (the price is the snapshot's).
    const auto event = detail::json_text(top[kEventType]);
    if (!(top[kPriceChanges] && top[kPriceChanges]->is_array()) &&
        ((event && *event == "last_trade_price") || (!event && !top[kBids] && !top[kAsks] && top[kPrice]))) {
      const double size = finite_or_zero(number_of(top[kSize]));
      u.trade = true;
      u.trade_size = size > 0.0 ? size : 0.0;
      u.trade_is_buy = side_of(top[kSide]) == Aggressor::Buy;
    }
  }
  if (!std::isfinite(B) || !std::isfinite(A)) {
    why = BookSkip::BadBidAsk;
    return false;
  }
  if (has_d && !std::isfinite(d)) {
    why = BookSkip::BadDirectPrice;
    return false;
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
    return false;
  }
  u.bid = B > 0.0 ? B : d;
  u.ask = A > 0.0 ? A : d;
  why = BookSkip::None;
  return true;
}

bool decode_doc(const JsonDoc& doc, const std::string& asset, BookSkip& why, BookUpdate& u) {
  why = BookSkip::Dropped;
  if (!doc.ok()) return false;
  return doc.visit([&](auto root) { return decode_root(root, asset, why, u); });
}

// ---- the recorder's view of a message: the whole of it, normalised

// The venue's time of a message: "timestamp" in milliseconds (text or
// number); NaN when absent or unreadable.
template <class Node>
double venue_seconds(const std::optional<Node>& v) {
  double ms = 0.0;
  if (!v || !read_number(*v, ms) || !std::isfinite(ms) || !(ms > 0.0)) return std::nan("");
  return ms / 1000.0;
}

// One message the feed applied, as the tap takes it: a book (or the array
// form's chosen book) is a snapshot, "price_changes" the asset's changed
// levels (a delta; BUY changes bids, SELL asks), a "last_trade_price" event
// a trade.
template <class Node>
void record_root(TapHub& tap, Node v, const std::string& asset, const BookUpdate& u, double recv) {
  TapMessage m;
  m.market = asset;
  m.ts_recv = recv;
  enum { kEventType, kTimestamp, kPriceChanges, kPrice, kSize, kSide, kBids, kAsks };
  static constexpr std::array<std::string_view, 8> kNames{"event_type", "timestamp", "price_changes", "price",
                                                          "size",       "side",      "bids",          "asks"};
  std::array<std::optional<Node>, 8> top;
  if (v.is_object()) {
    last_members(v, kNames, top);
    m.ts_venue = venue_seconds(top[kTimestamp]);
  }
  const auto event = detail::json_text(top[kEventType]);
  if (!v.is_array() && top[kPriceChanges] && top[kPriceChanges]->is_array()) {
    // The asset's changed levels, as the decoder read them for the feed's book.
    m.has_book = true;
    m.kind = BookKind::Delta;
    m.bids = u.bid_changes;
    m.asks = u.ask_changes;
  } else if (!v.is_array() && ((event && *event == "last_trade_price") ||
                               (!event && !top[kBids] && !top[kAsks] && top[kPrice]))) {
    m.has_trade = true;
    m.price = u.price;
    if (top[kPrice]) read_number(*top[kPrice], m.price);
    if (top[kSize]) read_number(*top[kSize], m.size);
    m.aggressor = side_of(top[kSide]);
  } else {
    m.has_book = true;
    m.kind = BookKind::Snapshot;
    m.bids = u.bids;
    m.asks = u.asks;
  }
  tap.take(m);
}

void record_message(TapHub& tap, const JsonDoc& doc, const std::string& asset, const BookUpdate& u,
                    double recv) {
  doc.visit([&](auto root) { record_root(tap, root, asset, u, recv); });
}

// A book message the feed could not apply because no side has a level left
// (the venue emptied the book): an object whose "bids" or "asks" is an
// array, not a price change nor a trade, or an array holding such an
// element for the asset. The recorder takes it as a snapshot without levels,
// so a replay drops the liquidity that was gone. Nothing else is one.
template <class Node>
void record_emptied_root(TapHub& tap, Node v, const std::string& asset) {
  enum { kEventType, kTimestamp, kPriceChanges, kPrice, kBids, kAsks, kAssetId };
  static constexpr std::array<std::string_view, 7> kNames{"event_type", "timestamp", "price_changes", "price",
                                                          "bids",       "asks",      "asset_id"};
  const auto is_book = [](const std::array<std::optional<Node>, 7>& f) {
    const bool sides = (f[kBids] && f[kBids]->is_array()) || (f[kAsks] && f[kAsks]->is_array());
    const auto event = detail::json_text(f[kEventType]);
    return sides && !f[kPriceChanges] && !f[kPrice] && (!event || *event == "book");
  };
  std::array<std::optional<Node>, 7> top;
  bool emptied = false;
  if (v.is_object()) {
    last_members(v, kNames, top);
    emptied = is_book(top);
  } else if (v.is_array()) {
    v.each([&](Node el) {
      std::array<std::optional<Node>, 7> f;
      if (el.is_object()) last_members(el, kNames, f);
      const auto id = detail::json_text(f[kAssetId]);
      if (!el.is_object() || (id && !same_bytes(*id, asset)) || !is_book(f)) return true;
      top = f;
      emptied = true;
      return false;
    });
  }
  if (!emptied) return;
  TapMessage m;
  m.market = asset;
  m.ts_recv = std::max(0.0, now_unix());
  m.ts_venue = venue_seconds(top[kTimestamp]);
  m.has_book = true;
  m.kind = BookKind::Snapshot;
  tap.take(m);
}

// A change of the asset's tick size or the resolution of its market, as the
// tap takes it: "tick_size_change" gives the asset's new tick
// ("new_tick_size"); "market_resolved" the winning asset ("winning_asset_id":
// it pays 1, every other asset the message lists 0). A message of another
// asset, or without the value, is no event.
template <class Node>
void record_market_event_root(TapHub& tap, Node v, const std::string& asset) {
  if (!v.is_object()) return;
  enum { kEventType, kTimestamp, kAssetId, kNewTick, kWinner, kAssets, kOutcome };
  static constexpr std::array<std::string_view, 7> kNames{"event_type",       "timestamp",  "asset_id",
                                                          "new_tick_size",    "winning_asset_id",
                                                          "assets_ids",       "winning_outcome"};
  std::array<std::optional<Node>, 7> f;
  last_members(v, kNames, f);
  const auto event = detail::json_text(f[kEventType]);
  if (!event) return;
  MarketEvent e;
  e.market = asset;
  e.ts_recv = std::max(0.0, now_unix());
  e.ts_venue = venue_seconds(f[kTimestamp]);
  if (*event == "tick_size_change") {
    const auto id = detail::json_text(f[kAssetId]);
    if (id && !same_bytes(*id, asset)) return;
    double tick = 0.0;
    if (!f[kNewTick] || !read_number(*f[kNewTick], tick) || !std::isfinite(tick) || !(tick > 0.0)) return;
    e.kind = MarketEventKind::TickSize;
    e.tick_size = tick;
  } else if (*event == "market_resolved") {
    const auto winner = detail::json_text(f[kWinner]);
    if (!winner) return;
    const bool won = same_bytes(*winner, asset);
    bool listed = won;
    if (!won && f[kAssets] && f[kAssets]->is_array()) {
      f[kAssets]->each([&](Node id) {
        const auto t = detail::json_text(std::optional<Node>(id));
        listed = t && same_bytes(*t, asset);
        return !listed;
      });
    }
    if (!listed) return;
    e.kind = MarketEventKind::Resolution;
    e.payout = won ? 1.0 : 0.0;
    if (const auto outcome = detail::json_text(f[kOutcome])) e.outcome = std::string(*outcome);
  } else {
    return;
  }
  tap.take_event(e);
}

// The same for a message as it came: an object, or an array of them.
template <class Node>
void record_market_events(TapHub& tap, Node v, const std::string& asset) {
  if (v.is_array()) {
    v.each([&](Node el) {
      record_market_event_root(tap, el, asset);
      return true;
    });
  } else {
    record_market_event_root(tap, v, asset);
  }
}

bool all_finite(const Levels& side) {
  return std::all_of(side.begin(), side.end(),
                     [](const auto& l) { return std::isfinite(l.first) && std::isfinite(l.second); });
}

// One side's level changes applied in place (best first: bids high to low,
// asks low to high); size 0 removes the level.
void apply_changes(Levels& side, const Levels& changes, bool bids) {
  for (const auto& [price, size] : changes) {
    auto at = std::find_if(side.begin(), side.end(),
                           [&](const auto& l) { return bids ? !(l.first > price) : !(l.first < price); });
    const bool same = at != side.end() && at->first == price;
    if (size == 0.0) {
      if (same) side.erase(at);
    } else if (same) {
      at->second = size;
    } else {
      side.insert(at, {price, size});
    }
  }
}

bool handle_doc(FeedTaskContext& ctx, const std::string& asset_id, const JsonDoc& doc, const std::string& source,
                PolymarketBook* held) {
  // The thread's decode buffers: a book's levels go into room kept from the
  // messages before.
  static thread_local BookUpdate u;
  BookSkip why = BookSkip::None;
  if (!decode_doc(doc, asset_id, why, u)) {
    if (why == BookSkip::Dropped && doc.ok() && !ctx.stopping()) {
      if (TapHub* tap = ctx.tap()) [[unlikely]]
        doc.visit([&](auto root) {
          record_emptied_root(*tap, root, asset_id);
          record_market_events(*tap, root, asset_id);
        });
    }
    if (why == BookSkip::BadBidAsk)
      ZV_LOG(log::Level::Warn, kTarget, "polymarket feed: skipping update with NaN/Inf bid/ask",
             log::text("feed", ctx.name()));
    else if (why == BookSkip::BadDirectPrice)
      ZV_LOG(log::Level::Warn, kTarget, "polymarket feed: skipping update with NaN/Inf direct price",
             log::text("feed", ctx.name()));
    return false;
  }
  const double now = std::max(0.0, now_unix());
  // Only finite snapshots are stored (a mid of two huge prices can overflow).
  if (!std::isfinite(u.price) || !std::isfinite(u.bid) || !std::isfinite(u.ask) || !std::isfinite(now)) return false;
  // The whole snapshot replaced in place: its source keeps its buffer.
  const bool stored = ctx.change_own_snapshot_counted(
      [&](FeedSnapshot& s) {
        s.price = u.price;
        s.timestamp = now;
        set_source(s.source, source);
        s.bid = u.bid;
        s.ask = u.ask;
        s.volume_24h = 0.0;
        s.last_trade_size = u.trade ? u.trade_size : 0.0;
        s.last_trade_is_buy = u.trade && u.trade_is_buy;
      },
      now);
  if (!stored) return false;
  // The recorded receive time is the book's time: a replay sees the book as the feed stored it.
  if (TapHub* tap = ctx.tap()) [[unlikely]]
    record_message(*tap, doc, asset_id, u, now);
  if (!u.bids.empty() || !u.asks.empty()) {
    if (held) {
      // The decoded sides become the held book; its old buffers are the
      // next message's room (decoding clears them first).
      held->bids.swap(u.bids);
      held->asks.swap(u.asks);
      held->live = true;
      // Read in order; a book with a level that is not finite is held but not stored.
      held->finite = all_finite(held->bids) && all_finite(held->asks);
      if (held->finite) ctx.put_orderbook_levels_kept(now, source, held->bids, held->asks);
    } else {
      ctx.put_orderbook_levels(now, source, u.bids, u.asks);
    }
  } else if (held && held->live && (!u.bid_changes.empty() || !u.ask_changes.empty())) {
    // Price changes move the held book; before a whole book there is nothing to move.
    apply_changes(held->bids, u.bid_changes, true);
    apply_changes(held->asks, u.ask_changes, false);
    if (held->finite) ctx.put_orderbook_levels_kept(now, source, held->bids, held->asks);
  }
  return true;
}

}  // namespace

std::optional<BookUpdate> decode_book_message(const std::string& text, const std::string& asset, BookSkip& why) {
  BookUpdate u;
  if (!decode_doc(JsonDoc(text), asset, why, u)) return std::nullopt;
  return u;
}

bool handle_polymarket_text(FeedTaskContext& ctx, const std::string& asset_id, const std::string& text) {
  return handle_doc(ctx, asset_id, JsonDoc(text), "polymarket:" + asset_id, nullptr);
}

bool handle_polymarket_text(FeedTaskContext& ctx, const std::string& asset_id, const std::string& text,
                            const std::string& source) {
  return handle_doc(ctx, asset_id, JsonDoc(text), source, nullptr);
}

bool handle_polymarket_text(FeedTaskContext& ctx, const std::string& asset_id, const std::string& text,
                            const std::string& source, PolymarketBook& book) {
  return handle_doc(ctx, asset_id, JsonDoc(text), source, &book);
}

bool handle_polymarket_frame(FeedTaskContext& ctx, const std::string& asset_id, std::string_view text,
                             const std::string& source, PolymarketBook* book) {
  return handle_doc(ctx, asset_id, JsonDoc(text, true), source, book);
}

boost::asio::awaitable<void> run_polymarket_book_feed(FeedTaskContext ctx, FeedConfig config) {
  const auto* cfg = config.get<feedcfg::PolymarketBook>();
  const std::string asset = cfg ? cfg->market_slug : std::string();
  StreamSpec spec;
  try {
    spec.url = stream_base(kPolymarketWsEndpointName) + "/ws/market";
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
  spec.still_failing_text = "polymarket feed: still failing";
  // Always with the optional events: a tap (run_live's, a recorder's) may be
  // attached after the connection opened, and the market's resolution is
  // sent only to a subscription that asked for it. The other optional events
  // (best_bid_ask, new_market) change nothing the feed holds.
  const std::string subscription = polymarket_subscription(asset, true);
  PolymarketBook held;
  spec.handshake = [&ctx, &asset, &subscription, &held](WsChannel& ch) -> boost::asio::awaitable<Handshake> {
    held.live = false;  // a new subscription starts from the book it sends
    std::string error;
    const bool sent = co_await ch.send_text(subscription, error);
    if (!sent) {
      // Told by the loop with the stream's other failures, bounded.
      ch.failed("polymarket feed: subscribe failed for " + asset + ": " + error);
      ctx.record_error(error);
      co_return Handshake::Retry;
    }
    ZV_LOG(log::Level::Debug, kTarget, "polymarket feed: subscribed", log::text("market", asset));
    co_return Handshake::Done;
  };
  // Asset ids are long: the source text is made once, not per message.
  const std::string source = "polymarket:" + asset;
  spec.on_text = [&ctx, &asset, &source, &held](std::string_view text) {
    handle_polymarket_frame(ctx, asset, text, source, &held);
    return false;  // the back-off was reset when the connection opened
  };
  spec.text_parsed_first = true;  // the handler acts on parsed texts only
  co_await run_stream(ctx, spec);
}

}  // namespace zv::feeds::streaming
