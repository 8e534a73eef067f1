// A tap on a feed: the feed task hands it every message it
// decoded, normalised (a book snapshot or delta, each level a price and a
// size; a trade with its price, size and aggressor), and the tap appends the
// rows to a bounded columnar buffer that a writer drains whole. Nothing runs
// per message but these appends; a feed without a tap pays one branch.
//
// The buffer is bounded in rows: a message that does not fit is dropped
// whole and counted (its sequence number stays unused, so the gap shows in
// the data too), never silently.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "feeds/market_events.hpp"

namespace zv::feeds {

enum class BookKind : std::uint8_t { Snapshot = 0, Delta = 1 };
enum class BookSide : std::uint8_t { None = 0, Bid = 1, Ask = 2 };
enum class Aggressor : std::uint8_t { Unknown = 0, Buy = 1, Sell = 2 };

using TapLevel = std::pair<double, double>;  // price, size

// One decoded message, as the tap takes it. Times are Unix seconds; a venue
// time that is NaN means the venue gave none.
struct TapMessage {
  std::string_view market;
  double ts_venue = std::numeric_limits<double>::quiet_NaN();
  double ts_recv = 0.0;
  // Book part: a snapshot (every level of the book; none at all still makes
  // one row, an emptied book) or a delta (the changed levels; size 0 removes).
  bool has_book = false;
  BookKind kind = BookKind::Snapshot;
  std::span<const TapLevel> bids, asks;
  // Trade part.
  bool has_trade = false;
  double price = 0.0;
  double size = std::numeric_limits<double>::quiet_NaN();  // NaN: not given
  Aggressor aggressor = Aggressor::Unknown;
  std::string_view trade_id;
};

// The book rows (one per level), column by column.
struct BookRows {
  std::vector<std::int64_t> seq;
  std::vector<std::int32_t> market;  // index into the tap's market names
  std::vector<std::uint8_t> kind, side;
  std::vector<double> price, size, ts_venue, ts_recv;
  std::size_t rows() const { return seq.size(); }
  void clear();
  void reserve(std::size_t n);
};

// The trade rows, column by column; trade ids as Arrow's string layout.
struct TradeRows {
  std::vector<std::int64_t> seq;
  std::vector<std::int32_t> market;
  std::vector<std::uint8_t> aggressor;
  std::vector<double> price, size, ts_venue, ts_recv;
  std::vector<std::int32_t> id_offsets{0};
  std::vector<std::uint8_t> id_chars;
  std::size_t rows() const { return seq.size(); }
  void clear();
};

// A market event as buffered: its message number and the event.
struct EventRow {
  std::int64_t seq = 0;
  MarketEvent event;
};

struct TapCounts {
  std::int64_t next_seq = 0;       // the number the next message gets (of any feed of the recorder)
  std::uint64_t messages = 0;      // messages taken into the buffer
  std::uint64_t dropped = 0;       // messages refused for want of room
  std::uint64_t book_rows = 0;     // rows ever buffered
  std::uint64_t trade_rows = 0;
  std::uint64_t events = 0;        // market events ever buffered (not counted in `messages`)
  std::size_t pending_rows = 0;    // rows waiting for the writer
};

class RecordTap {
 public:
  // Message numbers come from a counter the taps of one recorder share, so
  // a number names one message across all its feeds (a restarted recorder
  // starts the counter where its last run's files end).
  using SeqCounter = std::shared_ptr<std::atomic<std::int64_t>>;

  // `capacity_rows`: rows the buffer holds before messages are dropped.
  RecordTap(std::size_t capacity_rows, SeqCounter seq);

  // Takes one message (feed task side). False when it was dropped.
  bool take(const TapMessage& m);
  // Takes a market event (its own message number, one row of the buffer).
  // False when it was dropped.
  bool take_event(const MarketEvent& e);

  // Moves the buffered rows numbered below `before` out (writer side);
  // `markets` gets the names every market index refers to. Returns how many
  // messages the rows hold. A writer that drains every tap of a recorder
  // below one number read from the shared counter first holds every message
  // below it: a number is given out and its rows buffered under the tap's
  // lock, so nothing below the cut can still be on its way.
  static constexpr std::int64_t kAll = std::numeric_limits<std::int64_t>::max();
  std::uint64_t drain(BookRows& book, TradeRows& trades, std::vector<std::string>& markets,
                      std::int64_t before = kAll);
  // Moves the buffered market events numbered below `before` out (a reader
  // that does not want them may leave them: they are rare, and count
  // against the capacity).
  void drain_events(std::vector<EventRow>& out, std::int64_t before = kAll);

  TapCounts counts() const;
  std::size_t capacity() const { return capacity_; }
  const SeqCounter& seq_counter() const { return seq_; }

 private:
  std::int32_t market_index(std::string_view market);
  void grow_book(std::size_t rows);

  mutable std::mutex mu_;
  std::size_t capacity_;
  SeqCounter seq_;
  BookRows book_;
  TradeRows trades_;
  std::vector<EventRow> events_;
  TapCounts counts_;
  std::uint64_t drained_messages_ = 0;
  std::vector<std::string> markets_;
  std::unordered_map<std::string, std::int32_t> market_ids_;
  std::int32_t last_market_ = -1;  // most feeds write one market: looked up once
};

// Every tap on one feed: the feed task hands each message to the hub, the
// hub to each tap (a recorder's and a live run's, each with its own buffer
// and drop count). A task holds its feed's hub from its start, so a tap
// attached while the feed runs sees the messages from then on.
class TapHub {
 public:
  // One branch for the decoders: false while no tap is attached.
  bool active() const { return count_.load(std::memory_order_relaxed) != 0; }
  // Gives the message to every tap; false when some tap dropped it.
  bool take(const TapMessage& m);
  bool take_event(const MarketEvent& e);
  void attach(std::shared_ptr<RecordTap> tap);
  // Detaches `tap` (null: every tap).
  void detach(const RecordTap* tap);

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<RecordTap>> taps_;
  std::atomic<std::size_t> count_{0};
};

// The tap hubs of a feed manager, by feed name; a hub lives as long as the
// manager, so a later start of a name hands its messages to the same taps.
class RecordTaps {
 public:
  void attach(const std::string& feed, std::shared_ptr<RecordTap> tap);
  // Detaches `tap` from the feed (null: every tap of the feed).
  void detach(const std::string& feed, const RecordTap* tap = nullptr);
  // The feed's hub, made on first use.
  std::shared_ptr<TapHub> hub(const std::string& feed);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<TapHub>> hubs_;
};

// The receive time stamp: the wall clock in Unix seconds.
double tap_now();

// An RFC 3339 time ("2024-01-02T03:04:05.123456789Z", or with "+hh:mm" /
// "-hh:mm") in Unix seconds; NaN when the text is not one.
double tap_rfc3339_seconds(std::string_view text);

}  // namespace zv::feeds
