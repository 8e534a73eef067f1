// Private helpers behind zorvane.record and zorvane.run_live: taps on an
// engine's feeds, drained as whole column buffers (handed over to pyarrow without a
// copy) and their counts. Taps are kept here by number so that Python holds
// plain integers.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "feeds/dispatch.hpp"
#include "feeds/manager.hpp"
#include "collect/fetch.hpp"
#include "feeds/market_events.hpp"
#include "feeds/record_tap.hpp"
#include "bindings/feeds/market_events.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

namespace {

namespace pb = kit::pb;

// A drain's cut: none, every row; else the message number rows stay below.
std::int64_t cut_of(const pb::object& before) {
  return before.is_none() ? feeds::RecordTap::kAll : before.cast<std::int64_t>();
}

struct TapSlot {
  std::shared_ptr<feeds::RecordTap> tap;
  std::size_t last_book = 0, last_trades = 0;  // the last drain's rows: the next buffers' sizes
};

std::mutex g_taps_mu;
std::unordered_map<std::int64_t, TapSlot> g_taps;
std::int64_t g_next_tap = 1;

TapSlot& slot_of(std::int64_t handle) {
  const auto it = g_taps.find(handle);
  if (it == g_taps.end()) throw pb::value_error("unknown recorder tap " + std::to_string(handle));
  return it->second;
}

FeedManager& feeds_of(Engine& e) {
  try {
    return e.ensure_feed_manager();
  } catch (const std::exception& ex) {
    throw pb::value_error(ex.what());
  }
}

pb::str text(const std::string& s) {
  return pb::reinterpret_steal<pb::str>(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

}  // namespace

void register_record_private(kit::Registry& reg) {
  pb::module_& m = reg.module();
  m.def(
      "_record_attach",
      [](const pb::object& engine, const std::string& feed, std::uint64_t capacity, std::int64_t first_seq,
         std::int64_t seq_of) {
        if (capacity == 0 || capacity > (std::uint64_t{1} << 32))
          throw pb::value_error("capacity must be between 1 and 2**32 rows");
        if (first_seq < 0) throw pb::value_error("first_seq must not be negative");
        Engine& e = kit::Arg<Engine>::load(engine.ptr(), "engine").get();
        kit::detail::BorrowGuard guard(kit::detail::borrow_flag_of(e), kit::Borrow::Exclusive);
        feeds::RecordTap::SeqCounter counter;
        {
          std::lock_guard<std::mutex> lock(g_taps_mu);
          if (seq_of != 0) counter = slot_of(seq_of).tap->seq_counter();
        }
        if (!counter) counter = std::make_shared<std::atomic<std::int64_t>>(first_seq);
        auto tap = std::make_shared<feeds::RecordTap>(static_cast<std::size_t>(capacity), std::move(counter));
        feeds_of(e).attach_record_tap(feed, tap);
        std::lock_guard<std::mutex> lock(g_taps_mu);
        const std::int64_t handle = g_next_tap++;
        g_taps[handle] = TapSlot{std::move(tap)};
        return handle;
      },
      pb::arg("engine"), pb::arg("feed"), pb::arg("capacity"), pb::arg("first_seq"), pb::arg("seq_of") = 0,
      "Attaches a recorder tap to the engine's feed `feed` (before its start); returns the tap's number. Its "
      "messages are numbered from first_seq, or by the counter of tap `seq_of` when that is not 0.");
  m.def(
      "_record_detach",
      [](const pb::object& engine, const std::string& feed, std::int64_t tap) {
        std::shared_ptr<feeds::RecordTap> one;
        if (tap != 0) {
          std::lock_guard<std::mutex> lock(g_taps_mu);
          one = slot_of(tap).tap;
        }
        Engine& e = kit::Arg<Engine>::load(engine.ptr(), "engine").get();
        kit::detail::BorrowGuard guard(kit::detail::borrow_flag_of(e), kit::Borrow::Exclusive);
        if (FeedManager* fm = e.feed_manager()) fm->detach_record_tap(feed, one.get());
      },
      pb::arg("engine"), pb::arg("feed"), pb::arg("tap") = 0,
      "Detaches tap `tap` (0: every tap) from a feed: it takes no message from then on.");
  m.def(
      "_feed_taps",
      [](const pb::object& engine, const std::string& feed) -> pb::object {
        Engine& e = kit::Arg<Engine>::load(engine.ptr(), "engine").get();
        kit::detail::BorrowGuard guard(kit::detail::borrow_flag_of(e), kit::Borrow::Shared);
        const FeedManager* fm = e.feed_manager();
        const auto config = fm ? fm->config(feed) : std::nullopt;
        if (!config) return pb::none();
        const auto kind = static_cast<std::size_t>(config->kind());
        return pb::bool_(kind < kFeedKindCount && feeds::dispatch_table()[kind].taps);
      },
      pb::arg("engine"), pb::arg("feed"),
      "Whether the engine's feed `feed` hands every message it decodes to taps (None: no such feed).");
  m.def(
      "_record_release",
      [](std::int64_t handle) {
        std::lock_guard<std::mutex> lock(g_taps_mu);
        g_taps.erase(handle);
      },
      pb::arg("tap"), "Forgets a tap number (a running task keeps its tap until it ends).");
  m.def(
      "_record_drain",
      [](std::int64_t handle, const pb::object& before) {
        std::shared_ptr<feeds::RecordTap> tap;
        feeds::BookRows book;
        feeds::TradeRows trades;
        std::vector<std::string> markets;
        std::size_t last_book = 0, last_trades = 0;
        std::uint64_t messages = 0;
        const std::int64_t cut = cut_of(before);  // read with the interpreter's lock held
        {
          std::lock_guard<std::mutex> lock(g_taps_mu);
          TapSlot& s = slot_of(handle);
          tap = s.tap;
          last_book = s.last_book;
          last_trades = s.last_trades;
        }
        {
          pb::gil_scoped_release release;
          // The buffers handed in become the tap's next ones: sized as the
          // last drain's, they rarely grow.
          book.reserve(last_book + last_book / 4);
          messages = tap->drain(book, trades, markets, cut);
        }
        {
          std::lock_guard<std::mutex> lock(g_taps_mu);
          if (auto it = g_taps.find(handle); it != g_taps.end()) {
            it->second.last_book = book.rows();
            it->second.last_trades = trades.rows();
          }
        }
        (void)last_trades;
        pb::list names(markets.size());
        for (std::size_t i = 0; i < markets.size(); ++i) names[i] = text(markets[i]);
        pb::dict b;
        b["rows"] = pb::int_(book.rows());
        b["seq"] = kit::array_of(std::move(book.seq));
        b["market"] = kit::array_of(std::move(book.market));
        b["kind"] = kit::array_of(std::move(book.kind));
        b["side"] = kit::array_of(std::move(book.side));
        b["price"] = kit::array_of(std::move(book.price));
        b["size"] = kit::array_of(std::move(book.size));
        b["ts_venue"] = kit::array_of(std::move(book.ts_venue));
        b["ts_recv"] = kit::array_of(std::move(book.ts_recv));
        pb::dict t;
        t["rows"] = pb::int_(trades.rows());
        t["seq"] = kit::array_of(std::move(trades.seq));
        t["market"] = kit::array_of(std::move(trades.market));
        t["aggressor"] = kit::array_of(std::move(trades.aggressor));
        t["price"] = kit::array_of(std::move(trades.price));
        t["size"] = kit::array_of(std::move(trades.size));
        t["ts_venue"] = kit::array_of(std::move(trades.ts_venue));
        t["ts_recv"] = kit::array_of(std::move(trades.ts_recv));
        t["id_offsets"] = kit::array_of(std::move(trades.id_offsets));
        t["id_chars"] = kit::array_of(std::move(trades.id_chars));
        return pb::make_tuple(names, b, t, pb::int_(messages));
      },
      pb::arg("tap"), pb::arg("before") = pb::none(),
      "Takes a tap's buffered rows (those numbered below `before`, when given): (market names, book columns, "
      "trade columns, messages), each column a buffer.");
  m.def(
      "_record_counts",
      [](std::int64_t handle) {
        std::shared_ptr<feeds::RecordTap> tap;
        {
          std::lock_guard<std::mutex> lock(g_taps_mu);
          tap = slot_of(handle).tap;
        }
        const feeds::TapCounts c = tap->counts();
        pb::dict d;
        d["next_seq"] = pb::int_(c.next_seq);
        d["messages"] = pb::int_(c.messages);
        d["dropped"] = pb::int_(c.dropped);
        d["book_rows"] = pb::int_(c.book_rows);
        d["trade_rows"] = pb::int_(c.trade_rows);
        d["events"] = pb::int_(c.events);
        d["pending_rows"] = pb::int_(c.pending_rows);
        d["capacity"] = pb::int_(tap->capacity());
        return d;
      },
      pb::arg("tap"),
      "A tap's counts: next_seq, messages, dropped, book_rows, trade_rows, events, pending_rows, capacity.");
  m.def(
      "_record_drain_events",
      [](std::int64_t handle, const pb::object& before) {
        std::shared_ptr<feeds::RecordTap> tap;
        {
          std::lock_guard<std::mutex> lock(g_taps_mu);
          tap = slot_of(handle).tap;
        }
        std::vector<feeds::EventRow> rows;
        tap->drain_events(rows, cut_of(before));
        pb::list out(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) out[i] = market_event_tuple(rows[i].seq, rows[i].event);
        return out;
      },
      pb::arg("tap"), pb::arg("before") = pb::none(),
      "Takes a tap's buffered market events (those numbered below `before`, when given): a list of (seq, "
      "market_id, kind, timestamp, recorded_at, tick_size, min_size, payout, outcome, fee_rate); kind \"rules\", \"tick_size\" or \"resolution\", NaN or \"\" where "
      "the venue gave nothing.");
  m.def(
      "_record_put_event",
      [](std::int64_t handle, const std::string& market, const std::string& kind, double timestamp, double tick_size,
         double min_size, double payout, const std::string& outcome, double fee_rate, double fee_exponent) {
        feeds::MarketEvent e;
        bool known = false;
        for (int k = 0; k < 3; ++k) {
          if (kind == feeds::kMarketEventKinds[k]) {
            e.kind = static_cast<feeds::MarketEventKind>(k);
            known = true;
          }
        }
        if (!known) throw pb::value_error("kind must be \"rules\", \"tick_size\" or \"resolution\", not " + kind);
        std::shared_ptr<feeds::RecordTap> tap;
        {
          std::lock_guard<std::mutex> lock(g_taps_mu);
          tap = slot_of(handle).tap;
        }
        e.market = market;
        e.ts_venue = timestamp;
        e.ts_recv = feeds::tap_now();
        e.tick_size = tick_size;
        e.min_size = min_size;
        e.payout = payout;
        e.outcome = outcome;
        e.fee_rate = fee_rate;
        e.fee_exponent = fee_exponent;
        return tap->take_event(e);
      },
      pb::arg("tap"), pb::arg("market_id"), pb::arg("kind"), pb::arg("timestamp"), pb::arg("tick_size"),
      pb::arg("min_size"), pb::arg("payout"), pb::arg("outcome"), pb::arg("fee_rate"),
      pb::arg("fee_exponent") = std::numeric_limits<double>::quiet_NaN(),
      "Buffers one market event in a tap (numbered like its messages, received now); False when the buffer "
      "was full and it was dropped.");
  m.def(
      "_polymarket_book_rules",
      [](const std::string& token_id) -> pb::object {
        collect::Fetched<std::optional<feeds::MarketEvent>> got = std::optional<feeds::MarketEvent>();
        {
          pb::gil_scoped_release release;
          got = collect::get_polymarket_book_rules(token_id);
        }
        if (!got.ok()) throw pb::value_error(got.error());
        if (!got.value()) return pb::none();
        return pb::make_tuple(got.value()->tick_size, got.value()->min_size, got.value()->fee_rate,
                              got.value()->fee_exponent);
      },
      pb::arg("token_id"),
      "The market's terms from the Polymarket CLOB: (tick_size, min_order_size) from GET /book and the taker "
      "fee rate and its curve's exponent from GET /clob-markets/{condition_id}, NaN where the answers give "
      "none; None when they give none of them. ValueError with the failure's text (of the book's request).");
}

}  // namespace zv::bind
