// Recorded book rows (snapshots, deltas, trade prints) turned into replayable
// events: each market's book rebuilt message by message, every book message
// one event holding the market's whole book after it (or, for the
// simulator's replay, the levels it changed), and every trade message one
// event of its prints at their own time.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/background.hpp"
#include "exchanges/sim/simulated.hpp"

namespace zv {
class Engine;
class BookSim;
struct Fill;
}  // namespace zv

namespace zv::collect {

// One row per book level or trade print, in replay order. Consecutive rows
// of one market, kind and msg are one message.
struct BookRows {
  std::span<const double> ts, price, size;
  std::span<const std::int32_t> market;  // index into the caller's market list
  std::span<const std::int8_t> kind;     // kSnapshot, kTrade, anything else a delta
  std::span<const std::int8_t> side;     // book rows: 0 bid, 1 ask; prints: 0 buy, 1 sell; < 0 unknown
  std::span<const std::int64_t> msg;
};

// How a build lays out each book event's levels.
//  - Padded: bids is events x 2*bid_width (price, size pairs of the market's
//    whole book, best first, NaN padded), asks likewise.
//  - Compact: each event's whole book, levels one after the other, event i's
//    ending at bid_ends[i] (and ask_ends[i]).
//  - Changes: only the levels the message changed (side, price, new size; 0:
//    gone), event i's ending at change_ends[i]; a snapshot is diffed against
//    the book before it. A market's first event of the builder carries its
//    whole book (resets[i] 1): the book a consumer applies the changes to
//    starts there. Bids and asks stay empty.
enum class Layout : std::uint8_t { Padded, Compact, Changes };

// Events of one build, in row order: one per book message (has_book 1: the
// market's book after it, laid out as the build's Layout says) and one per
// trade message (has_book 0: its prints at their own time, no levels, mid
// NaN; the book stands as it was). mids: the mid of the book after the
// event. prints is m x 5: (event index, price, size, aggressor 0 buy / 1 sell
// / -1 not known, print time).
struct BookEvents {
  std::size_t rows_used = 0;
  std::vector<double> times, mids;
  std::vector<std::int32_t> markets;
  std::vector<std::uint8_t> has_book;
  std::size_t bid_width = 0, ask_width = 0;
  std::vector<double> bids, asks, prints;
  std::vector<std::size_t> bid_ends, ask_ends;
  std::vector<LevelChange> changes;
  std::vector<std::size_t> change_ends;
  std::vector<std::uint8_t> resets;
};

// Which rows a replay keeps, by the rules the live path drops rows by, in
// one pass: keep[i] for row i (of those `considered`, all when empty), and
// how many rows each reason left out, in this order: no time (NaN or
// infinite); a book level priced at or below 0 or not finite; a book level
// sized below 0 or not finite; a print priced at or below 0 or not finite; a
// print sized below 0 or infinite; a print of size 0 or NaN. Returns false,
// deciding nothing, when a considered row is to be refused instead (a time
// not in seconds, a kind below 0, a book level without a side): the caller
// names it.
struct RowScreen {
  std::vector<std::uint8_t> keep;
  std::array<std::size_t, 6> dropped{};
};
bool screen_rows(std::span<const double> ts, std::span<const std::int8_t> kind, std::span<const std::int8_t> side,
                 std::span<const double> price, std::span<const double> size,
                 std::span<const std::uint8_t> considered, double not_seconds, RowScreen& out);

class BookEventBuilder {
 public:
  static constexpr std::int8_t kSnapshot = 0;
  static constexpr std::int8_t kTrade = 2;

  // Applies rows from the first on; events before `start` build the books
  // without being emitted (and prints before it are dropped). Stops at the
  // first message boundary after the output holds `max_cells` level values.
  // Books carry over to the next build. A print before its market's first
  // book is given too (nothing to apply it to, but it happened); without an
  // aggressor it has none (no mid to tell it by).
  // A build counts a Changes event's cells as its changes' prices and sizes
  // plus one for the event.
  BookEvents build(const BookRows& rows, double start, std::size_t max_cells, bool padded = true);
  // The same into `out` (emptied first; its storage is kept).
  void build_into(const BookRows& rows, double start, std::size_t max_cells, bool padded, BookEvents& out) {
    build_into(rows, start, max_cells, padded ? Layout::Padded : Layout::Compact, out);
  }
  void build_into(const BookRows& rows, double start, std::size_t max_cells, Layout layout, BookEvents& out);

 private:
  using Level = std::pair<double, double>;
  // One side of a book, best first (bids high to low). Its levels are
  // followed by one at a NaN price, which no price is better than or equal
  // to: a search for a price's place stops there without a test for the end.
  template <bool Bids>
  class Side {
   public:
    Side() : levels_(1, Level{std::numeric_limits<double>::quiet_NaN(), 0.0}) {}
    std::span<const Level> levels() const { return {levels_.data(), levels_.size() - 1}; }
    std::size_t size() const { return levels_.size() - 1; }
    bool empty() const { return levels_.size() == 1; }
    double best() const { return levels_.front().first; }  // NaN when empty
    void clear() { levels_.erase(levels_.begin(), levels_.end() - 1); }
    void swap(Side& other) noexcept { levels_.swap(other.levels_); }
    // Sets (size > 0) or removes (anything else, NaN included) the level at
    // `price`, not NaN. Returns whether the side changed; `place` is the
    // level's index, where it is or would go, before the change.
    [[gnu::always_inline]] bool apply(double price, double size, std::size_t& place);

   private:
    std::vector<Level> levels_;
  };
  struct Book {
    Side<true> bids;
    Side<false> asks;
    bool live = false;     // a snapshot has been seen
    bool emitted = false;  // a Changes event of it went out: the next ones are relative to it
  };
  std::vector<Book> books_;
  // build_into in one layout (the rows' columns checked already).
  template <Layout L>
  void build_layout(const BookRows& rows, double start, std::size_t max_cells, BookEvents& out);
  // Applies rows [from, to) of one message (their price, size and side
  // columns) to the book; with Record, each
  // row that changes it written as a change from `out` on (room made for
  // one a row). Returns the end of what it wrote.
  template <bool Record>
  [[gnu::always_inline]] static LevelChange* apply_rows(Book& book, const double* price, const double* size,
                                                       const std::int8_t* sides, std::size_t from, std::size_t to,
                                                       LevelChange* out);
  // The sides a snapshot replaced, to diff against (their storage kept).
  Side<true> before_bids_;
  Side<false> before_asks_;
};

// What a run kept of each event with fills, as the runner does when no
// strategy callback wants the fills one at a time: the share of the realized
// P&L each fill made (the change since the event before, split by size),
// the positions marked at their markets' latest mids, and a row of equity
// (and of cash, when the venue keeps it) at the event's time.
struct RunLedger {
  double last_realized = 0.0;  // in and out: the realized P&L the shares are counted from
  std::vector<double> marks;   // in and out: by market index, NaN for none
  bool cash = false;           // take a cash row too
  std::vector<double> shares;  // one per fill appended, in order
  std::vector<std::array<double, 4>> equity;     // (time, realized, unrealized, total)
  std::vector<std::array<double, 3>> cash_rows;  // (time, balance, reserved)
  // The held positions' keys at the last call: storage kept from call to call.
  std::vector<std::pair<std::string, Side>> held;
};

// Keeps the event's fills (fills[from..]) in the ledger at time t, the
// positions marked at mark_of(market) (NaN or not above 0: left as they
// are).
void keep_fills(Engine& engine, const std::vector<Fill>& fills, std::size_t from, double t, RunLedger& ledger,
                const std::function<double(const std::string&)>& mark_of);

// Streams of rows (a file each, say), each given a part (a row group, say)
// at a time, merged into one stream in (ts, msg) order; equal keys in the
// order of the streams' numbers, then of the parts within a stream: the
// order a stable sort of all the parts one after the other would give,
// without holding or sorting them all. A part out of (ts, msg) order is
// sorted when added; a stream's parts must follow each other in that order.
// While a stream that is not ended has no rows left, merging waits for its
// next part (starved() names it). The merged rows go through one
// BookEventBuilder, whose books carry from part to part.
class BookFeed {
 public:
  // Rows are merged stage_rows at a time (about: to a message's end) and
  // replayed in batches of at most about batch_cells level values. Each of
  // `lanes` (at least 1) replays every event on an engine of its own: a
  // batch is kept until every lane has replayed it (or left), so the rows
  // are read and the books built once for all of them.
  // With `ahead`, the next batch is built on a thread of the feed's own
  // while the lanes replay the current one (the same events either way).
  BookFeed(double start, std::size_t stage_rows, std::size_t batch_cells, std::size_t lanes = 1, bool ahead = true)
      : start_(start),
        stage_rows_(stage_rows),
        batch_cells_(batch_cells),
        lanes_(std::max<std::size_t>(lanes, 1)),
        ahead_on_(ahead) {}

  // Copies the rows in (the caller's buffers may go) as the next part of
  // stream `stream`; throws std::invalid_argument for a part that begins
  // before the end of the stream's part before it, or for an ended stream.
  void add(const BookRows& rows, std::int64_t stream) { add(rows, stream, nullptr); }
  // The same, the rows read where they are while `keep` is held (they must
  // not change meanwhile) when they are in (ts, msg) order; copied (and
  // sorted) when they are not. A part used up gives its `keep` to
  // release_kept(), never drops it itself: the feed may run where the
  // owner's release is not allowed (a thread without the interpreter lock).
  void add(const BookRows& rows, std::int64_t stream, std::shared_ptr<const void> keep);
  // Drops what used-up parts kept.
  void release_kept() {
    settle();
    released_.clear();
  }
  // No more parts of the stream will come.
  void end(std::int64_t stream);
  // As add (with `keep`) and end, but callable while the next batch is
  // being built on the feed's thread (add and end wait for that build):
  // the part is queued, and the merge takes it in when it next needs rows.
  // Throws as add does. `names`: the market ids of the market indexes, when
  // they grew (they take effect with the events of the rows offered with
  // them).
  void offer(const BookRows& rows, std::int64_t stream, std::shared_ptr<const void> keep,
             std::vector<std::string> names = {});
  void offer_end(std::int64_t stream);
  // Parts of the stream added or offered whose rows are not all merged yet
  // (callable as offer is).
  std::size_t held(std::int64_t stream) const;
  // Asks a replay under way to return at the end of its batch (from any
  // thread: a part was read and may be offered). A part used up asks it too.
  void call_back() { call_back_.store(true, std::memory_order_relaxed); }
  // A stream the merge waits for (not ended, no rows left), or -1.
  std::int64_t starved();
  // The market ids of the row's market indexes (for replay).
  void set_names(std::vector<std::string> names) {
    names_ = std::move(names);
    index_of_.clear();
    for (std::size_t i = 0; i < names_.size(); ++i) index_of_.emplace(names_[i], static_cast<std::int32_t>(i));
  }
  const std::string& name_of(std::int32_t market) const { return names_.at(static_cast<std::size_t>(market)); }
  // The next events of the stream into `out` (its storage kept); none when
  // every row added has been used. Not for a feed that replays.
  void next_into(std::size_t max_cells, bool padded, BookEvents& out) {
    next_into(max_cells, padded ? Layout::Padded : Layout::Compact, out);
  }
  void next_into(std::size_t max_cells, Layout layout, BookEvents& out);

  // Lanes: every call below names one (std::out_of_range for a lane the
  // feed does not have). A lane at the end of the batch waits there while
  // another lane has not finished it: its next event is NaN, as when the
  // rows run out, and is there again once every lane has caught up.
  std::size_t lanes() const { return lanes_.size(); }
  // The lane replays nothing more and no longer holds batches back.
  void leave(std::size_t lane);

  // The time of the lane's next event to replay (NaN: none until more rows
  // are added, or until the other lanes finish the batch).
  double peek(std::size_t lane = 0);
  // Replays the lane's events on the engine's BookSim venue
  // (Engine::replay_markets) until one gives fills or closes orders, the
  // next is at or after `stop_before`, or the rows run out (or the batch,
  // while another lane has not finished it). Fills are appended to `fills`;
  // returns how many events ran and the last one's time in `last`. `check`
  // runs every few thousand events (it may throw to stop).
  std::size_t replay(Engine& engine, double stop_before, std::vector<Fill>& fills, double& last,
                     const std::function<void()>& check, std::size_t lane = 0);
  // As replay, but events with fills do not stop it: each is kept in
  // `ledger` (and the engine's native quoter has its turn after it), so the
  // run goes on to the stop time or the rows' end without a caller per fill.
  std::size_t replay(Engine& engine, double stop_before, std::vector<Fill>& fills, double& last,
                     const std::function<void()>& check, std::size_t lane, RunLedger& ledger);
  // Replays the lane's next event alone, when its time is before
  // `stop_before`: returns its index in batch() (fills appended to
  // `fills`), or kNone.
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t step(Engine& engine, double stop_before, std::vector<Fill>& fills, std::size_t lane = 0);
  // The index in batch() of the lane's next event (its batch made ready), or kNone when peek would
  // give NaN: for a caller that looks over the events ahead before replaying them.
  std::size_t next_index(std::size_t lane = 0) { return batch_ready(lane) ? lanes_[lane].cursor : kNone; }
  // As step, but the lane's events from its next one through `last` (an index in batch(), clamped to
  // it) in one run, stopping early as replay does (after an event with fills or closed orders, before
  // one at or after `stop_before`): returns the index of the last event replayed, or kNone. `tail`
  // as Engine::replay_markets takes it: given that event's book under the venue's lock.
  std::size_t step_through(Engine& engine, double stop_before, std::vector<Fill>& fills, std::size_t last,
                           std::size_t lane = 0, ReplayTail* tail = nullptr);
  // The events being replayed (levels as changes) and the simulator's view
  // of them (prints by event).
  const BookEvents& batch() const { return batch_; }
  const zv::BookEvents& view() const { return view_; }
  // The market's book as the engine's BookSim venue holds it (after the event
  // replayed last), best first; both sides empty on another venue or before
  // the market's first book.
  void sim_book(Engine& engine, std::int32_t market, std::vector<Level>& bids, std::vector<Level>& asks) const;
  // The engine's BookSim venue (whose read_book gives a market's book where it lies), or null on
  // another venue.
  static const BookSim* sim_of(Engine& engine);
  // Event i's prints in batch().prints (rows of 5 values), every one of
  // them (the simulator's view leaves out those without an aggressor).
  std::span<const double> prints_of(std::size_t i) const;
  // Markets whose mark (latest mid of an event the lane replayed, when it
  // had one) changed since the lane's last call, with the mark.
  std::vector<std::pair<std::int32_t, double>> take_marks(std::size_t lane = 0);

 private:
  struct Columns {
    std::vector<double> ts, price, size;
    std::vector<std::int32_t> market;
    std::vector<std::int8_t> kind, side;
    std::vector<std::int64_t> msg;
    std::size_t pos = 0;
    // Rows in use, of the stage's: its columns only grow, so a merge does
    // not zero-fill them again each time.
    std::size_t end = 0;
  };
  // A part's rows: the caller's (held by keep) or its own copy.
  struct Part {
    std::span<const double> ts, price, size;
    std::span<const std::int32_t> market;
    std::span<const std::int8_t> kind, side;
    std::span<const std::int64_t> msg;
    Columns own;
    std::shared_ptr<const void> keep;
    std::size_t pos = 0;
    std::int64_t stream = 0;
    std::uint64_t seq = 0;  // of the part within its stream
  };
  // A part offered, or a stream's end (`end`), not yet taken in.
  struct Offered {
    Part part;
    std::int64_t stream = 0;
    bool end = false;
    std::vector<std::string> names;
  };
  struct Stream {
    bool ended = false;
    std::size_t loaded = 0;   // parts with rows left
    std::uint64_t parts = 0;  // parts added
  };
  // Where a stream's parts, added or offered, have come to.
  struct Tail {
    bool ended = false;
    bool any = false;
    std::uint64_t key = 0;  // of the last row
    std::int64_t msg = 0;
    std::size_t held = 0;  // parts not used up
  };
  // next_into without waiting for a build ahead (it is that build).
  void next_rows(std::size_t max_cells, Layout layout, BookEvents& out);
  // A part of the rows (copied and sorted when they are not in order).
  static Part make_part(const BookRows& rows, std::shared_ptr<const void> keep);
  // Refuses a part that does not come after the stream's parts before (or
  // after its end), else counts it held. With offered_mu_ held.
  void place(const Part& p, std::int64_t stream);
  // The part into the merge as the stream's next (one without rows: the
  // stream is known, waited for until it has some).
  void admit(Part&& p, std::int64_t stream);
  void end_stream(std::int64_t stream);
  // The parts and ends offered, into the merge in the order they came.
  void intake();
  // Market ids taken in with offered parts, for the replay (while no build runs).
  void apply_names();
  bool has_offered() const {
    std::lock_guard lock(offered_mu_);
    return !offered_.empty();
  }
  // Merges up to about max_rows rows (to a message's end) into the stage.
  void stage(std::size_t max_rows);
  // Whether part a's next row comes after part b's (heap order).
  bool later(std::size_t a, std::size_t b) const;
  // The staged rows the builder may take: up to the start of the last
  // message while that message may go on.
  BookRows staged() const;
  // The rows of the one part left, when they can be built from where they
  // lie (no merge to make): all but its last message.
  bool direct_rows(BookRows& rows) const;
  // A part of a stream used up.
  void drained(std::int64_t stream);
  // The current replay batch with events left for the lane; false when the
  // rows ran out, or the lane finished the batch and another has not.
  // Inline: a replay of one event at a time asks at every event, and the
  // batch nearly always has it.
  bool batch_ready(std::size_t lane) {
    if (lane < lanes_.size() && !lanes_[lane].left && lanes_[lane].cursor < batch_.times.size()) [[likely]]
      return true;
    return batch_turn(lane);
  }
  // batch_ready past the batch's end (or for a lane left or unknown).
  bool batch_turn(std::size_t lane);
  // The next replay batch built (every lane has finished the one before);
  // false when the rows ran out.
  bool next_batch();
  struct Lane {
    std::size_t cursor = 0;  // its next event in the batch
    bool left = false;
    std::vector<double> marks;  // by market index, NaN: not changed since take_marks
    std::vector<std::int32_t> touched;
  };
  Lane& lane_at(std::size_t lane);

  double start_;
  std::size_t stage_rows_, batch_cells_;
  BookEventBuilder builder_;
  std::vector<Part> parts_;
  std::vector<std::size_t> heap_;  // indexes of parts with rows left, by their next row
  std::unordered_map<std::int64_t, Stream> streams_;  // those not ended or with rows left
  std::size_t starving_ = 0;  // streams not ended without rows left
  bool tail_open_ = false;    // the stage's last message may go on in a part still to come
  Columns stage_;
  std::vector<std::shared_ptr<const void>> released_;
  std::vector<std::string> names_;
  std::vector<std::string> names_taken_;  // taken in with a part, not yet in names_
  std::unordered_map<std::string, std::int32_t> index_of_;
  // What offer queues, and each stream's tail, under one lock.
  mutable std::mutex offered_mu_;
  std::vector<Offered> offered_;
  std::unordered_map<std::int64_t, Tail> tails_;
  // A part was read or used up since a replay last looked: it returns at
  // the end of its batch, so that the caller can offer the next part.
  std::atomic<bool> call_back_{false};
  std::size_t replay_lane(Engine& engine, double stop_before, std::vector<Fill>& fills, double& last,
                          const std::function<void()>& check, std::size_t lane, RunLedger* ledger);
  // Builds the next replay batch from the rows into these (their storage kept).
  void build_batch(BookEvents& batch, zv::BookEvents& view, std::vector<std::size_t>& print_ends,
                   std::size_t cells);
  // Waits for the batch being built ahead: the rows, the merge and the
  // builder are the caller's again.
  void settle() const;
  // The replay batch: built events and the simulator's view of them.
  BookEvents batch_;
  zv::BookEvents view_;
  std::vector<std::size_t> print_ends_;  // per event, its prints' end in batch_.prints (rows)
  std::vector<Lane> lanes_;
  // The batch after it, built ahead (from the rows there were then: a
  // stream waited for ends it early, never changes what it holds).
  bool ahead_on_;
  mutable bool ahead_ready_ = false;  // built and not yet taken
  mutable std::exception_ptr ahead_error_;
  std::size_t ahead_cells_ = 0;  // the size of the batch built next
  BookEvents ahead_batch_;
  zv::BookEvents ahead_view_;
  std::vector<std::size_t> ahead_print_ends_;
  // Last: stopped (its build waited for) before anything it uses goes.
  mutable BackgroundJob ahead_{[this] { build_batch(ahead_batch_, ahead_view_, ahead_print_ends_, ahead_cells_); }};
};

}  // namespace zv::collect
