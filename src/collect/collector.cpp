#include "collect/collector.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>

#include "core/clock.hpp"
#include "core/errors.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "exchanges/live/json.hpp"

namespace zv::collect {

namespace json = boost::json;
using live::member;

namespace {

constexpr const char* kTarget = "_zorvane::collector";

// The collectors alive, for the stop at process exit. Leaked on purpose: a
// collector may be dropped while the statics go.
std::mutex& live_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::set<Collector*>& live_collectors() {
  static auto* s = new std::set<Collector*>;
  return *s;
}

void append_string(std::string& out, std::string_view s) { out += json::serialize(json::string(s)); }

// Compact JSON with the module's number rule (json_double).
void write_json(std::string& out, const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case json::kind::double_:
      out += json_double(v.get_double());
      break;
    case json::kind::string:
      append_string(out, v.get_string());
      break;
    case json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write_json(out, e);
      }
      out += ']';
      break;
    }
    case json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        append_string(out, kv.key());
        out += ':';
        write_json(out, kv.value());
      }
      out += '}';
      break;
    }
  }
}

std::int64_t array_len(const std::string& text) {
  auto doc = live::parse_json(text);
  if (doc && doc->is_array()) return static_cast<std::int64_t>(doc->get_array().size());
  return 0;
}

std::string text_member(const json::value& rec, const char* key) {
  const json::value* v = member(rec, key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// The record must be the asked market's: an empty answer or another market's
// record would overwrite a good row with blanks.
bool record_matches(const json::value& rec, const std::string& market_id, bool kalshi) {
  if (!rec.is_object()) return false;
  return text_member(rec, kalshi ? "ticker" : "condition_id") == market_id;
}

MarketMetadata metadata_from_record(const json::value& rec, const std::string& market_id,
                                    const std::string& exchange) {
  MarketMetadata m;
  m.market_id = market_id;
  m.exchange = exchange;
  const json::value* name = member(rec, "question");
  if (!name) name = member(rec, "title");
  m.name = name && name->is_string() ? std::string(name->get_string()) : std::string();
  m.question = text_member(rec, "question");
  m.description = text_member(rec, "description");
  m.slug = text_member(rec, "slug");
  if (const json::value* tokens = member(rec, "tokens"); tokens && tokens->is_array()) {
    for (const auto& t : tokens->get_array()) {
      const std::string outcome = text_member(t, "outcome");
      if (outcome == "Yes") m.yes_token_id = text_member(t, "token_id");
      if (outcome == "No") m.no_token_id = text_member(t, "token_id");
    }
  }
  m.condition_id = text_member(rec, "condition_id");
  const json::value* nr = member(rec, "neg_risk");
  m.neg_risk = nr && nr->is_bool() && nr->get_bool();
  const json::value* st = member(rec, "status");
  if (!st) st = member(rec, "active");
  m.status = st && st->is_string() ? std::string(st->get_string()) : std::string();
  auto number = [](const json::value* v) {
    if (!v) return 0.0;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    if (v->is_string()) return live::parse_decimal(std::string_view(v->get_string())).value_or(0.0);
    return 0.0;
  };
  m.volume = number(member(rec, "volume"));
  m.liquidity = number(member(rec, "liquidity"));
  const json::value* ex = member(rec, "end_date_iso");
  if (!ex) ex = member(rec, "expiration_time");
  m.expiry = ex && ex->is_string() ? std::string(ex->get_string()) : std::string();
  if (const json::value* r = member(rec, "rewards")) {
    std::string s;
    write_json(s, *r);
    m.rewards_json = std::move(s);
  }
  m.created_at = text_member(rec, "created_at");
  return m;
}

const char* db_error_text(const std::exception& e) {
  if (const auto* se = dynamic_cast<const SdkError*>(&e)) return se->detail().c_str();
  return e.what();
}

// Marks the end of one pass of a loop; `failed`: it recorded an error.
void pass_done(LoopStats& loop, bool failed) {
  loop.passes.fetch_add(1);
  std::lock_guard<std::mutex> lk(loop.mu);
  loop.last_pass_at = now_unix();
  loop.last_pass_failed = failed;
}

void orderbook_pass(CollectorShared& sh, LoopStats& loop, const StopSignal& stop, const std::string& market,
                    const std::string& exchange, std::uint64_t max_levels) {
  const bool kalshi = exchange == "kalshi";
  // The rows hold YES books: Kalshi's NO bids come as YES asks.
  std::optional<feeds::MarketEvent> rules;
  auto book = kalshi ? get_kalshi_yes_book(market, &stop) : get_polymarket_book(market, &stop, &rules);
  if (rules) sh.events.rules(std::move(*rules));
  if (!book.ok()) {
    if (stop.stopped()) return;
    ZV_LOG(log::Level::Warn, kTarget, "orderbook fetch failed", log::text("market", market),
           log::text("error", book.error()));
    sh.record_error(loop, "ob fetch " + market + ": " + book.error());
    return;
  }
  OrderbookSnapshot& s = book.value();
  // Best first before taking the best prices and before truncating: the venue
  // lists Polymarket bids ascending and asks descending.
  sort_book(s);
  if (max_levels > 0) {
    if (s.bids.size() > max_levels) s.bids.resize(max_levels);
    if (s.asks.size() > max_levels) s.asks.resize(max_levels);
  }
  const double best_bid = s.bids.empty() ? 0.0 : s.bids.front().first;
  const double best_ask = s.asks.empty() ? 0.0 : s.asks.front().first;
  const std::string bids = levels_json(s.bids);
  const std::string asks = levels_json(s.asks);
  const double mid = (best_bid > 0.0 && best_ask > 0.0) ? (best_bid + best_ask) * 0.5 : 0.0;
  const double spread = best_bid < best_ask ? best_ask - best_bid : 0.0;
  std::lock_guard<std::mutex> lk(sh.db_mu);
  try {
    if (sh.hold)
      sh.hold->add_book(market, exchange, bids, asks, static_cast<std::int64_t>(s.bids.size()),
                        static_cast<std::int64_t>(s.asks.size()), best_bid, best_ask, mid, spread, s.timestamp,
                        now_unix());
    else
      sh.db->insert_orderbook_snapshot(market, exchange, bids, asks, static_cast<std::int64_t>(s.bids.size()),
                                       static_cast<std::int64_t>(s.asks.size()), best_bid, best_ask, mid, spread,
                                       s.timestamp);
    sh.stats.ob_snapshots_total.fetch_add(1);
    loop.rows.fetch_add(1);
    ZV_LOG(log::Level::Debug, kTarget, "OB snapshot recorded", log::text("market", market));
  } catch (const std::exception& e) {
    const std::string err = db_error_text(e);
    ZV_LOG(log::Level::Warn, kTarget, "failed to insert OB snapshot", log::text("market", market),
           log::text("error", err));
    sh.record_error(loop, "ob insert: " + err);
  }
}

void trades_pass(CollectorShared& sh, LoopStats& loop, const StopSignal& stop, const std::string& market,
                 const std::string& exchange) {
  if (exchange == "kalshi") {
    ZV_LOG(log::Level::Debug, kTarget, "Kalshi trade collection not yet supported", log::text("market", market));
    return;
  }
  auto trades = get_polymarket_trades(market, 100, &stop);
  if (!trades.ok()) {
    if (stop.stopped()) return;
    ZV_LOG(log::Level::Warn, kTarget, "trade fetch failed", log::text("market", market),
           log::text("error", trades.error()));
    sh.record_error(loop, "trade fetch " + market + ": " + trades.error());
    return;
  }
  std::uint64_t count = 0;
  {
    std::lock_guard<std::mutex> lk(sh.db_mu);
    for (const auto& t : trades.value()) {
      // The venue's id tells apart fills that agree in second, price and size.
      const std::string id = t.trade_id.empty() ? synthetic_trade_id(t.timestamp, t.price, t.size) : t.trade_id;
      try {
        if (sh.hold) {
          if (!sh.hold->add_trade(id, market, exchange, t.price, t.size, t.side, t.timestamp, now_unix())) continue;
        } else {
          sh.db->insert_market_trade(id, market, exchange, t.price, t.size, t.side, t.timestamp);
        }
        ++count;
      } catch (const std::exception& e) {
        const std::string err = db_error_text(e);
        ZV_LOG(log::Level::Warn, kTarget, "failed to insert trade", log::text("error", err));
        sh.record_error(loop, "trade insert: " + err);
      }
    }
  }
  sh.stats.trades_total.fetch_add(count);
  loop.rows.fetch_add(count);
  ZV_LOG(log::Level::Debug, kTarget, "trades recorded", log::text("market", market), log::num("count", count));
}

void metadata_pass(CollectorShared& sh, LoopStats& loop, const StopSignal& stop,
                   const std::vector<std::string>& markets, const std::string& exchange) {
  const bool kalshi = exchange == "kalshi";
  for (const auto& market : markets) {
    if (stop.stopped()) return;
    auto rec = kalshi ? get_kalshi_market(market, &stop) : get_polymarket_market(market, &stop);
    std::string error;
    if (!rec.ok())
      error = rec.error();
    else if (!record_matches(rec.value(), market, kalshi))
      error = "no market record for " + market + " in response";
    if (!error.empty()) {
      if (stop.stopped()) return;
      ZV_LOG(log::Level::Debug, kTarget, "metadata fetch failed", log::text("market", market),
             log::text("error", error));
      sh.record_error(loop, "metadata " + market + ": " + error);
      continue;
    }
    if (!kalshi) {
      for (feeds::MarketEvent& e : feeds::polymarket_market_resolutions(rec.value())) {
        e.ts_recv = now_unix();
        sh.events.resolution(std::move(e));
      }
    } else {
      const double now = now_unix();
      if (auto rules = feeds::kalshi_market_rules(rec.value(), market)) {
        rules->ts_recv = now;
        sh.events.rules(std::move(*rules));
      }
      if (auto result = feeds::kalshi_market_resolution(rec.value(), market)) {
        result->ts_recv = now;
        sh.events.resolution(std::move(*result));
      }
    }
    MarketMetadata m = metadata_from_record(rec.value(), market, exchange);
    std::lock_guard<std::mutex> lk(sh.db_mu);
    try {
      if (sh.hold)
        sh.hold->add_metadata(m, now_unix());
      else
        sh.db->upsert_market_metadata(m);
      sh.stats.metadata_updates_total.fetch_add(1);
      loop.rows.fetch_add(1);
    } catch (const std::exception& e) {
      const std::string err = db_error_text(e);
      ZV_LOG(log::Level::Warn, kTarget, "metadata upsert failed", log::text("market", market),
             log::text("error", err));
      sh.record_error(loop, "metadata upsert: " + err);
    }
  }
}

// A loop body must never let an exception end the thread (std::terminate).
template <class Pass>
void run_loop(const std::shared_ptr<CollectorShared>& sh, LoopStats& loop, const std::shared_ptr<StopSignal>& stop,
              double interval, Pass pass) {
  const double wait = effective_interval(interval);
  while (!stop->wait_for(wait)) {
    const std::uint64_t errors_before = loop.errors.load();
    try {
      pass();
    } catch (const std::exception& e) {
      sh->record_error(loop, e.what());
    } catch (...) {
      sh->record_error(loop, "unknown failure");
    }
    if (stop->stopped()) break;  // a pass cut short by stop is no pass
    pass_done(loop, loop.errors.load() > errors_before);
  }
}

std::string config_json(const CollectorConfig& c) {
  std::string out = "{\"market_ids\":[";
  for (std::size_t i = 0; i < c.market_ids.size(); ++i) {
    if (i) out += ',';
    append_string(out, c.market_ids[i]);
  }
  out += "],\"exchange\":";
  append_string(out, c.exchange);
  out += ",\"ob_interval\":" + json_double(c.orderbook_interval_secs);
  out += ",\"trade_interval\":" + json_double(c.trade_poll_interval_secs);
  out += ",\"metadata_interval\":" + json_double(c.metadata_interval_secs);
  out += '}';
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string checked_exchange(std::string exchange) {
  for (std::string_view known : kCollectorExchanges)
    if (exchange == known) return exchange;
  std::string names;
  for (std::string_view known : kCollectorExchanges) names += (names.empty() ? "" : ", ") + std::string(known);
  throw ArgError::config("exchange must be one of " + names + ", not '" + exchange + "'");
}

std::string repr(const CollectorConfig& c) {
  return "CollectorConfig(markets=" + std::to_string(c.market_ids.size()) + ", exchange='" + c.exchange +
         "', ob_interval=" + fmt_fixed(c.orderbook_interval_secs, 1) + "s)";
}

std::string repr(const CollectorStatus& s) {
  return std::string("CollectorStatus(running=") + (s.is_running ? "true" : "false") +
         ", uptime=" + fmt_fixed(s.uptime_secs, 0) + "s, obs=" + std::to_string(s.ob_snapshots_total) +
         ", trades=" + std::to_string(s.trades_total) + ", errors=" + std::to_string(s.errors_total) + ")";
}

void CollectorShared::record_error(const std::string& text) {
  stats.errors_total.fetch_add(1);
  std::lock_guard<std::mutex> lk(stats.mu);
  stats.last_error = text;
}

void CollectorShared::record_error(LoopStats& loop, const std::string& text) {
  record_error(text);
  loop.errors.fetch_add(1);
  std::lock_guard<std::mutex> lk(loop.mu);
  loop.last_error = text;
  loop.last_error_at = now_unix();
}

double effective_interval(double x) {
  if (std::isfinite(x) && x > 0.0) return std::max(x, 1.0);
  return 5.0;
}

std::string synthetic_trade_id(double timestamp, double price, double size) {
  return fmt_fixed(timestamp, 0) + "_" + fmt_fixed(price, 4) + "_" + fmt_fixed(size, 1);
}

std::string json_double(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string levels_json(const std::vector<Level>& levels) {
  std::string out = "[";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i) out += ',';
    out += '[' + json_double(levels[i].first) + ',' + json_double(levels[i].second) + ']';
  }
  out += ']';
  return out;
}

// ---------------------------------------------------------------------------

Collector::Collector(CollectorConfig config) : config_(std::move(config)) {
  shared_ = std::make_shared<CollectorShared>();
  try {
    shared_->db = Database::open(config_.db_path);
  } catch (const std::exception& e) {
    throw ArgError::runtime(std::string("failed to open database: ") + db_error_text(e));
  }
  run_id_ = uuid_v4();
  for (const auto& id : config_.market_ids) {
    shared_->loops.push_back(std::make_unique<LoopStats>("orderbook", id));
    shared_->loops.push_back(std::make_unique<LoopStats>("trades", id));
  }
  shared_->loops.push_back(std::make_unique<LoopStats>("metadata", ""));
  std::lock_guard<std::mutex> g(live_mu());
  live_collectors().insert(this);
}

Collector::~Collector() {
  {
    std::lock_guard<std::mutex> g(live_mu());
    live_collectors().erase(this);
  }
  stop();
}

void Collector::stop_all() {
  std::vector<Collector*> all;
  {
    std::lock_guard<std::mutex> g(live_mu());
    all.assign(live_collectors().begin(), live_collectors().end());
    // Stopped under the registry lock so none can be destroyed meanwhile.
    for (Collector* c : all) c->stop();
  }
}

void Collector::start() {
  std::lock_guard<std::mutex> life(life_mu_);
  if (running_) throw ArgError::runtime("collector is already running");
  if (config_.market_ids.empty()) throw ArgError::config("market_ids must not be empty");
  auto stop = std::make_shared<StopSignal>();
  started_at_ = now_unix();
  running_ = true;
  {
    std::lock_guard<std::mutex> lk(shared_->db_mu);
    try {
      shared_->db->start_collector_run(run_id_, config_json(config_));
    } catch (const std::exception&) {
      // A restart of the same collector keeps the first run row.
    }
  }
  std::vector<std::thread> loops;
  try {
    const auto& ex = config_.exchange;
    std::size_t k = 0;
    for (const auto& id : config_.market_ids) {
      LoopStats* book_stats = shared_->loops[k++].get();
      LoopStats* trade_stats = shared_->loops[k++].get();
      loops.emplace_back([sh = shared_, ls = book_stats, stop, id, ex, iv = config_.orderbook_interval_secs,
                          lv = config_.max_book_levels] {
        run_loop(sh, *ls, stop, iv, [&] { orderbook_pass(*sh, *ls, *stop, id, ex, lv); });
      });
      loops.emplace_back([sh = shared_, ls = trade_stats, stop, id, ex, iv = config_.trade_poll_interval_secs] {
        run_loop(sh, *ls, stop, iv, [&] { trades_pass(*sh, *ls, *stop, id, ex); });
      });
    }
    loops.emplace_back([sh = shared_, ls = shared_->loops[k].get(), stop, ids = config_.market_ids, ex,
                        iv = config_.metadata_interval_secs] {
      run_loop(sh, *ls, stop, iv, [&] { metadata_pass(*sh, *ls, *stop, ids, ex); });
    });
  } catch (const std::exception& e) {
    stop->stop();
    for (auto& t : loops) t.join();
    running_ = false;
    throw ArgError::runtime(std::string("runtime creation failed: ") + e.what());
  }
  stop_ = std::move(stop);
  loops_ = std::move(loops);
  ZV_LOG(log::Level::Info, kTarget, "collector started", log::text("run_id", run_id_),
         log::num("markets", static_cast<std::uint64_t>(config_.market_ids.size())));
}

void Collector::stop() {
  std::lock_guard<std::mutex> life(life_mu_);
  if (!running_) return;
  stop_->stop();
  running_ = false;
  // In-flight requests are abandoned at once; a database step already begun
  // completes, so every row written is whole.
  for (auto& t : loops_) t.join();
  loops_.clear();
  stop_.reset();
  {
    std::lock_guard<std::mutex> lk(shared_->db_mu);
    try {
      shared_->db->end_collector_run(static_cast<std::int64_t>(config_.market_ids.size()),
                                     static_cast<std::int64_t>(shared_->stats.ob_snapshots_total.load()),
                                     static_cast<std::int64_t>(shared_->stats.trades_total.load()), run_id_);
    } catch (const std::exception&) {
    }
  }
  ZV_LOG(log::Level::Info, kTarget, "collector stopped", log::text("run_id", run_id_));
}

CollectorStatus Collector::status() const {
  CollectorStatus s;
  s.is_running = running_;
  s.uptime_secs = started_at_ > 0.0 ? now_unix() - started_at_ : 0.0;
  s.ob_snapshots_total = shared_->stats.ob_snapshots_total.load();
  s.trades_total = shared_->stats.trades_total.load();
  s.metadata_updates_total = shared_->stats.metadata_updates_total.load();
  s.errors_total = shared_->stats.errors_total.load();
  {
    std::lock_guard<std::mutex> lk(shared_->stats.mu);
    s.last_error = shared_->stats.last_error;
  }
  s.markets_active = config_.market_ids.size();
  if (config_.db_path != ":memory:") {
    std::error_code ec;
    const auto n = std::filesystem::file_size(config_.db_path, ec);
    s.db_size_bytes = ec ? 0 : static_cast<std::uint64_t>(n);
  }
  return s;
}

std::uint64_t Collector::purge(double max_age_secs) {
  std::lock_guard<std::mutex> lk(shared_->db_mu);
  std::uint64_t total = 0;
  try {
    total += shared_->db->purge_orderbook_snapshots(now_unix() - max_age_secs);
  } catch (const std::exception&) {
  }
  try {
    total += shared_->db->purge_market_trades(now_unix() - max_age_secs);
  } catch (const std::exception&) {
  }
  return total;
}

void Collector::record_orderbook(const std::string& market_id, const std::string& exchange,
                                 const std::string& bids_json, const std::string& asks_json, double best_bid,
                                 double best_ask, double mid_price, double spread, double timestamp) {
  const std::int64_t bid_count = array_len(bids_json);
  const std::int64_t ask_count = array_len(asks_json);
  std::lock_guard<std::mutex> lk(shared_->db_mu);
  try {
    if (shared_->hold)
      shared_->hold->add_book(market_id, exchange, bids_json, asks_json, bid_count, ask_count, best_bid, best_ask,
                              mid_price, spread, timestamp, now_unix());
    else
      shared_->db->insert_orderbook_snapshot(market_id, exchange, bids_json, asks_json, bid_count, ask_count,
                                             best_bid, best_ask, mid_price, spread, timestamp);
  } catch (const std::exception& e) {
    throw ArgError::runtime(std::string("insert failed: ") + db_error_text(e));
  }
  shared_->stats.ob_snapshots_total.fetch_add(1);
}

std::uint64_t Collector::record_trades(const std::string& trades_json, const std::string& market_id,
                                       const std::string& exchange) {
  std::string err;
  auto doc = live::parse_json(trades_json, &err);
  if (!doc) throw ArgError::value("invalid JSON: " + err);
  if (!doc->is_array()) throw ArgError::value("invalid JSON: expected an array of trades");
  auto num = [](const json::value* v) {
    if (!v) return 0.0;
    if (v->is_double()) return v->get_double();
    if (v->is_int64()) return static_cast<double>(v->get_int64());
    if (v->is_uint64()) return static_cast<double>(v->get_uint64());
    return 0.0;
  };
  std::lock_guard<std::mutex> lk(shared_->db_mu);
  std::uint64_t count = 0;
  for (const auto& el : doc->get_array()) {
    try {
      if (shared_->hold) {
        const std::string id = text_member(el, "trade_id");
        const double price = num(member(el, "price")), size = num(member(el, "size")), ts = num(member(el, "timestamp"));
        // As the database does: an id seen before (for the market) adds nothing; no id, no check.
        if (!shared_->hold->add_trade(id, market_id, exchange, price, size, text_member(el, "side"), ts, now_unix()))
          continue;
      } else {
        shared_->db->insert_market_trade(text_member(el, "trade_id"), market_id, exchange, num(member(el, "price")),
                                         num(member(el, "size")), text_member(el, "side"),
                                         num(member(el, "timestamp")));
      }
      ++count;
    } catch (const std::exception&) {
    }
  }
  shared_->stats.trades_total.fetch_add(count);
  return count;
}

std::string Collector::query_trades(const std::string& market_id, double start_ts, double end_ts,
                                    std::uint32_t limit) {
  std::lock_guard<std::mutex> lk(shared_->db_mu);
  std::vector<MarketTradeRow> rows;
  try {
    rows = shared_->db->query_market_trades(market_id, start_ts, end_ts, limit);
  } catch (const std::exception& e) {
    throw ArgError::runtime(std::string("query failed: ") + db_error_text(e));
  }
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (i) out += ',';
    out += "{\"trade_id\":";
    append_string(out, r.trade_id);
    out += ",\"market_id\":";
    append_string(out, r.market_id);
    out += ",\"price\":" + json_double(r.price) + ",\"size\":" + json_double(r.size) + ",\"side\":";
    append_string(out, r.side);
    out += ",\"timestamp\":" + json_double(r.timestamp) + "}";
  }
  out += ']';
  return out;
}

std::string Collector::query_orderbooks(const std::string& market_id, double start_ts, double end_ts,
                                        std::uint32_t limit) {
  std::lock_guard<std::mutex> lk(shared_->db_mu);
  std::vector<OrderbookSnapshotRow> rows;
  try {
    rows = shared_->db->query_orderbook_snapshots(market_id, start_ts, end_ts, limit);
  } catch (const std::exception& e) {
    throw ArgError::runtime(std::string("query failed: ") + db_error_text(e));
  }
  auto embed = [](std::string& out, const std::string& text) {
    auto doc = live::parse_json(text);
    if (doc)
      write_json(out, *doc);
    else
      out += "null";
  };
  std::string out = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    if (i) out += ',';
    out += "{\"market_id\":";
    append_string(out, r.market_id);
    out += ",\"bids\":";
    embed(out, r.bids_json);
    out += ",\"asks\":";
    embed(out, r.asks_json);
    out += ",\"best_bid\":" + json_double(r.best_bid) + ",\"best_ask\":" + json_double(r.best_ask) +
           ",\"mid_price\":" + json_double(r.mid_price) + ",\"spread\":" + json_double(r.spread) +
           ",\"timestamp\":" + json_double(r.timestamp) + "}";
  }
  out += ']';
  return out;
}

std::optional<std::string> Collector::query_metadata(const std::string& market_id) {
  std::lock_guard<std::mutex> lk(shared_->db_mu);
  std::optional<MarketMetadataRow> row;
  try {
    row = shared_->db->get_market_metadata(market_id);
  } catch (const std::exception& e) {
    throw ArgError::runtime(std::string("query failed: ") + db_error_text(e));
  }
  if (!row) return std::nullopt;
  const auto& m = *row;
  std::string out = "{";
  auto text = [&](const char* key, const std::string& v, bool first = false) {
    if (!first) out += ',';
    append_string(out, key);
    out += ':';
    append_string(out, v);
  };
  text("market_id", m.market_id, true);
  text("exchange", m.exchange);
  text("name", m.name);
  text("question", m.question);
  text("description", m.description);
  text("slug", m.slug);
  text("yes_token_id", m.yes_token_id);
  text("no_token_id", m.no_token_id);
  text("condition_id", m.condition_id);
  out += std::string(",\"neg_risk\":") + (m.neg_risk ? "true" : "false");
  text("status", m.status);
  out += ",\"volume\":" + json_double(m.volume) + ",\"liquidity\":" + json_double(m.liquidity);
  text("expiry", m.expiry);
  text("rewards_json", m.rewards_json);
  text("created_at", m.created_at);
  out += ",\"updated_at\":" + json_double(m.updated_at) + "}";
  return out;
}

// ---------------------------------------------------------------------------
// Per-loop figures and row readers for the Python front end

std::vector<LoopReport> Collector::loop_reports() const {
  std::vector<LoopReport> out;
  out.reserve(shared_->loops.size());
  for (const auto& l : shared_->loops) {
    LoopReport r;
    r.kind = l->kind;
    r.market = l->market;
    r.passes = l->passes.load();
    r.rows = l->rows.load();
    r.errors = l->errors.load();
    std::lock_guard<std::mutex> lk(l->mu);
    r.last_error = l->last_error;
    r.last_pass_at = l->last_pass_at;
    r.last_error_at = l->last_error_at;
    r.last_pass_failed = l->last_pass_failed;
    out.push_back(std::move(r));
  }
  return out;
}

namespace {

// The table names the row readers accept; the SQL is built only from these.
bool readable_table(const std::string& t) {
  return t == "orderbook_snapshots" || t == "market_trades" || t == "market_metadata" || t == "collector_runs";
}

struct StmtGuard {
  sqlite3_stmt* st = nullptr;
  ~StmtGuard() { sqlite3_finalize(st); }
};

[[noreturn]] void sqlite_fail(sqlite3* db, const char* what) {
  throw ArgError::runtime(std::string(what) + sqlite3_errmsg(db));
}

}  // namespace

RowBatch Collector::rows_after(const std::string& table, std::int64_t after, std::uint32_t limit) const {
  if (!readable_table(table)) throw ArgError::value("no such collector table: " + table);
  const std::string sql = "SELECT rowid AS _rowid, * FROM " + table + " WHERE rowid > ?1 ORDER BY rowid LIMIT ?2";
  std::lock_guard<std::mutex> lk(shared_->db_mu);
  sqlite3* db = shared_->db->handle();
  StmtGuard g;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &g.st, nullptr) != SQLITE_OK) sqlite_fail(db, "query failed: ");
  sqlite3_bind_int64(g.st, 1, after);
  sqlite3_bind_int64(g.st, 2, static_cast<sqlite3_int64>(limit));
  RowBatch out;
  const int n = sqlite3_column_count(g.st);
  for (int i = 1; i < n; ++i) out.columns.emplace_back(sqlite3_column_name(g.st, i));
  for (;;) {
    const int rc = sqlite3_step(g.st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) sqlite_fail(db, "query failed: ");
    out.rowids.push_back(sqlite3_column_int64(g.st, 0));
    std::vector<Cell> row;
    row.reserve(static_cast<std::size_t>(n - 1));
    for (int i = 1; i < n; ++i) {
      switch (sqlite3_column_type(g.st, i)) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(g.st, i)));
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite3_column_double(g.st, i));
          break;
        case SQLITE_NULL:
          row.emplace_back(std::monostate{});
          break;
        default: {  // text (and, never written here, blobs) as text
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(g.st, i));
          const int len = sqlite3_column_bytes(g.st, i);
          row.emplace_back(p ? std::string(p, static_cast<std::size_t>(len)) : std::string());
        }
      }
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::uint64_t Collector::forget_rows(const std::string& table, std::int64_t up_to, double recorded_before) {
  if (table != "orderbook_snapshots" && table != "market_trades")
    throw ArgError::value("rows of " + table + " are never forgotten");
  const std::string sql = "DELETE FROM " + table + " WHERE rowid <= ?1 AND recorded_at < ?2";
  std::lock_guard<std::mutex> lk(shared_->db_mu);
  sqlite3* db = shared_->db->handle();
  StmtGuard g;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &g.st, nullptr) != SQLITE_OK) sqlite_fail(db, "delete failed: ");
  sqlite3_bind_int64(g.st, 1, up_to);
  sqlite3_bind_double(g.st, 2, recorded_before);
  if (sqlite3_step(g.st) != SQLITE_DONE) sqlite_fail(db, "delete failed: ");
  return static_cast<std::uint64_t>(sqlite3_changes(db));
}

// ---------------------------------------------------------------------------
// Rows held for a Parquet-only run

namespace {

using Kind = HeldColumn::Kind;
struct ColumnSpec {
  const char* name;
  Kind kind;
};
// The SQLite tables' columns, in their order, so both kinds of run write the same files.
const std::vector<ColumnSpec>& held_columns(const std::string& table) {
  static const std::vector<ColumnSpec> books{
      {"id", Kind::Int},        {"market_id", Kind::Text}, {"exchange", Kind::Text},  {"bids_json", Kind::Text},
      {"asks_json", Kind::Text}, {"bid_count", Kind::Int},  {"ask_count", Kind::Int},  {"best_bid", Kind::Real},
      {"best_ask", Kind::Real}, {"mid_price", Kind::Real}, {"spread", Kind::Real},    {"timestamp", Kind::Real},
      {"recorded_at", Kind::Real}};
  static const std::vector<ColumnSpec> trades{
      {"id", Kind::Int},     {"trade_id", Kind::Text}, {"market_id", Kind::Text}, {"exchange", Kind::Text},
      {"price", Kind::Real}, {"size", Kind::Real},     {"side", Kind::Text},      {"maker", Kind::Text},
      {"taker", Kind::Text}, {"timestamp", Kind::Real}, {"recorded_at", Kind::Real}};
  static const std::vector<ColumnSpec> metadata{
      {"market_id", Kind::Text},    {"exchange", Kind::Text},     {"name", Kind::Text},
      {"question", Kind::Text},     {"description", Kind::Text},  {"slug", Kind::Text},
      {"yes_token_id", Kind::Text}, {"no_token_id", Kind::Text},  {"condition_id", Kind::Text},
      {"neg_risk", Kind::Int},      {"status", Kind::Text},       {"volume", Kind::Real},
      {"liquidity", Kind::Real},    {"expiry", Kind::Text},       {"rewards_json", Kind::Text},
      {"created_at", Kind::Text},   {"updated_at", Kind::Real}};
  if (table == "orderbook_snapshots") return books;
  if (table == "market_trades") return trades;
  return metadata;
}

void put(HeldColumn& c, std::int64_t v) { c.ints.push_back(v); }
void put(HeldColumn& c, double v) { c.reals.push_back(v); }
void put(HeldColumn& c, const std::string& v) {
  c.bytes.insert(c.bytes.end(), v.begin(), v.end());
  c.offsets.push_back(static_cast<std::int64_t>(c.bytes.size()));
}

template <class... V>
void put_row(HeldGroup& g, std::int64_t seq, const V&... values) {
  std::size_t i = 0;
  (put(g.columns[i++], values), ...);
  if (g.rows == 0) g.first = seq;
  g.last = seq;
  g.seqs.push_back(seq);
  ++g.rows;
}

}  // namespace

HeldGroup& RowHold::group(const char* table, const std::string& market) {
  std::string key = std::string(table) + '\0' + market;
  auto it = groups_.find(key);
  if (it != groups_.end()) return it->second;
  HeldGroup g;
  g.table = table;
  g.market = market;
  for (const auto& spec : held_columns(g.table)) {
    HeldColumn c;
    c.name = spec.name;
    c.kind = spec.kind;
    if (c.kind == Kind::Text) c.offsets.push_back(0);
    g.columns.push_back(std::move(c));
  }
  return groups_.emplace(std::move(key), std::move(g)).first->second;
}

void RowHold::add_book(const std::string& market, const std::string& exchange, const std::string& bids,
                       const std::string& asks, std::int64_t bid_count, std::int64_t ask_count, double best_bid,
                       double best_ask, double mid, double spread, double timestamp, double recorded_at) {
  const std::int64_t id = ++seq_["orderbook_snapshots"];
  put_row(group("orderbook_snapshots", market), id, id, market, exchange, bids, asks, bid_count, ask_count, best_bid,
          best_ask, mid, spread, timestamp, recorded_at);
  ++held_;
}

bool RowHold::first_sight(const std::string& market, const std::string& id, double ts) {
  auto& seen = seen_[market];
  if (!seen.emplace(id, ts).second) return false;
  if (seen.size() > 2 * kTradesKept) {
    // Keep the newest kTradesKept by venue time (ties kept): older ones fell off the venue's list long ago.
    std::vector<double> times;
    times.reserve(seen.size());
    for (const auto& kv : seen) times.push_back(std::isnan(kv.second) ? -HUGE_VAL : kv.second);
    std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(kTradesKept - 1), times.end(),
                     std::greater<double>());
    const double keep_from = times[kTradesKept - 1];
    std::erase_if(seen, [&](const auto& kv) { return !(kv.second >= keep_from); });
  }
  return true;
}

bool RowHold::add_trade(const std::string& trade_id, const std::string& market, const std::string& exchange,
                        double price, double size, const std::string& side, double timestamp, double recorded_at) {
  if (!trade_id.empty() && !first_sight(market, trade_id, timestamp)) return false;
  const std::int64_t id = ++seq_["market_trades"];
  const std::string none;
  put_row(group("market_trades", market), id, id, trade_id, market, exchange, price, size, side, none, none,
          timestamp, recorded_at);
  ++held_;
  return true;
}

void RowHold::add_metadata(const MarketMetadata& m, double updated_at) {
  const std::int64_t seq = ++seq_["market_metadata"];
  put_row(group("market_metadata", m.market_id), seq, m.market_id, m.exchange, m.name, m.question, m.description,
          m.slug, m.yes_token_id, m.no_token_id, m.condition_id, static_cast<std::int64_t>(m.neg_risk ? 1 : 0),
          m.status, m.volume, m.liquidity, m.expiry, m.rewards_json, m.created_at, updated_at);
  ++held_;
}

void RowHold::seed_trades(const std::string& market, const std::vector<std::string>& ids,
                          const std::vector<double>& timestamps) {
  if (ids.size() != timestamps.size()) throw ArgError::value("trade ids and timestamps differ in length");
  for (std::size_t i = 0; i < ids.size(); ++i)
    if (!ids[i].empty()) first_sight(market, ids[i], timestamps[i]);
}

std::vector<HeldGroup> RowHold::take() {
  std::vector<HeldGroup> out;
  out.reserve(groups_.size());
  for (auto& kv : groups_) out.push_back(std::move(kv.second));
  groups_.clear();
  held_ = 0;
  // Tables, then markets, in a fixed order: the writer's files come out the same way every time.
  std::sort(out.begin(), out.end(), [](const HeldGroup& a, const HeldGroup& b) {
    return a.table != b.table ? a.table < b.table : a.market < b.market;
  });
  return out;
}

void Collector::hold_rows() {
  std::lock_guard<std::mutex> life(life_mu_);
  if (running_) throw ArgError::runtime("collector is already running");
  if (config_.db_path != ":memory:") throw ArgError::value("rows are held only by a collector without a database file");
  std::lock_guard<std::mutex> lk(shared_->db_mu);
  if (!shared_->hold) shared_->hold = std::make_unique<RowHold>();
}

void MarketEventLog::rules(feeds::MarketEvent e) {
  std::lock_guard<std::mutex> lk(mu_);
  const auto it = terms_.find(e.market);
  if (it != terms_.end() && feeds::same_terms(it->second, e)) return;
  e.kind = it == terms_.end() ? feeds::MarketEventKind::Rules : feeds::MarketEventKind::TickSize;
  terms_[e.market] = e;
  events_.push_back(std::move(e));
}

void MarketEventLog::resolution(feeds::MarketEvent e) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!resolved_.insert(e.market).second) return;
  events_.push_back(std::move(e));
}

std::vector<feeds::MarketEvent> MarketEventLog::take() {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<feeds::MarketEvent> out;
  out.swap(events_);
  return out;
}

std::vector<feeds::MarketEvent> Collector::take_events() { return shared_->events.take(); }

std::vector<HeldGroup> Collector::take_rows() {
  std::lock_guard<std::mutex> lk(shared_->db_mu);
  if (!shared_->hold) return {};
  return shared_->hold->take();
}

std::size_t Collector::held_rows() const {
  std::lock_guard<std::mutex> lk(shared_->db_mu);
  return shared_->hold ? shared_->hold->held() : 0;
}

void Collector::seed_trades(const std::string& market, const std::vector<std::string>& ids,
                            const std::vector<double>& timestamps) {
  std::lock_guard<std::mutex> lk(shared_->db_mu);
  if (!shared_->hold) throw ArgError::runtime("the collector does not hold its rows");
  shared_->hold->seed_trades(market, ids, timestamps);
}

}  // namespace zv::collect
