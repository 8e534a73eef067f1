// Private helper behind zorvane.backtest: recorded book rows turned into the
// simulator's replay events natively (no Python per row). The builder's state
// (each market's book) lives in a capsule the backtest keeps for its run.
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "collect/book_events.hpp"
#include "collect/parquet_read.hpp"
#include "engine/engine.hpp"
#include "bindings/engine/book_view.hpp"
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

namespace {

namespace pb = kit::pb;

constexpr const char* kCapsule = "zorvane.book_events";
constexpr const char* kFeedCapsule = "zorvane.book_feed";

collect::BookFeed& feed_of(const pb::object& o) {
  if (!PyCapsule_IsValid(o.ptr(), kFeedCapsule)) throw pb::type_error("feed must come from _book_feed_new()");
  return *static_cast<collect::BookFeed*>(PyCapsule_GetPointer(o.ptr(), kFeedCapsule));
}

// The lane checked against the feed's lanes.
std::size_t lane_of(const collect::BookFeed& f, std::size_t lane) {
  if (lane >= f.lanes())
    throw pb::value_error("lane " + std::to_string(lane) + " is not one of the feed's " + std::to_string(f.lanes()) +
                          " lanes");
  return lane;
}

// Lanes a feed may have: each holds its own cursor and marks, nothing more.
constexpr std::size_t kMaxLanes = 1024;

collect::BookEventBuilder& builder_of(const pb::object& o) {
  if (!PyCapsule_IsValid(o.ptr(), kCapsule)) throw pb::type_error("state must come from _book_events_new()");
  return *static_cast<collect::BookEventBuilder*>(PyCapsule_GetPointer(o.ptr(), kCapsule));
}

// A C-contiguous rows x cols float64 buffer taking the vector over.
pb::object matrix(std::vector<double>&& v, std::size_t rows, std::size_t cols) {
  auto s = std::make_unique<kit::VectorStorage<double>>();
  s->items = std::move(v);
  s->data = s->items.data();
  s->format = "d";
  s->itemsize = sizeof(double);
  s->ndim = 2;
  s->shape[0] = static_cast<Py_ssize_t>(rows);
  s->shape[1] = static_cast<Py_ssize_t>(cols);
  s->strides[0] = static_cast<Py_ssize_t>(cols * sizeof(double));
  s->strides[1] = sizeof(double);
  return kit::array_result(std::move(s));
}

// An integer column read in place when it is a contiguous native array of
// exactly T (what the backtest passes), converted once otherwise.
template <class T>
std::span<const T> int_column(const pb::object& h, const char* arg, kit::NumericInput& in, std::vector<T>& own) {
  pb::object seq;
  if (!PyList_CheckExact(h.ptr()) && !PyTuple_CheckExact(h.ptr()) && kit::numeric_input(h.ptr(), arg, in, seq)) {
    kit::check_ndim(in, 1, arg);
    const Py_buffer& v = in.buffer.view();
    if (in.type.kind == kit::ElementType::Kind::Signed && in.type.size == sizeof(T) && !in.type.swapped &&
        (v.strides[0] == static_cast<Py_ssize_t>(sizeof(T)) || v.shape[0] <= 1) &&
        reinterpret_cast<std::uintptr_t>(v.buf) % alignof(T) == 0)
      return {static_cast<const T*>(v.buf), static_cast<std::size_t>(v.shape[0])};
  }
  own = kit::Arg<std::vector<T>>::load(h.ptr(), arg);
  return own;
}

// The row columns of a call, read in place where they allow; `own` keeps
// what had to be converted.
struct RowsIn {
  kit::F64Span t, p, s;
  kit::NumericInput mk_in, kd_in, sd_in, mg_in;
  std::vector<std::int32_t> mk_own;
  std::vector<std::int8_t> kd_own, sd_own;
  std::vector<std::int64_t> mg_own;
  collect::BookRows rows;
};

void load_rows(RowsIn& in, const pb::object& ts, const pb::object& market, const pb::object& kind,
               const pb::object& side, const pb::object& price, const pb::object& size, const pb::object& msg) {
  in.t = kit::Arg<std::span<const double>>::load(ts.ptr(), "ts");
  in.p = kit::Arg<std::span<const double>>::load(price.ptr(), "price");
  in.s = kit::Arg<std::span<const double>>::load(size.ptr(), "size");
  const auto mk = int_column(market, "market", in.mk_in, in.mk_own);
  const auto kd = int_column(kind, "kind", in.kd_in, in.kd_own);
  const auto sd = int_column(side, "side", in.sd_in, in.sd_own);
  const auto mg = int_column(msg, "msg", in.mg_in, in.mg_own);
  in.rows = collect::BookRows{in.t.span(), in.p.span(), in.s.span(), mk, kd, sd, mg};
}

// Row columns the feed reads in place while it holds them: their buffers
// go back under the interpreter lock, wherever the last holder lets go.
std::shared_ptr<RowsIn> kept_rows() {
  return std::shared_ptr<RowsIn>(new RowsIn, [](RowsIn* r) {
    if (PyGILState_Check() != 0) {
      delete r;
    } else {
      const PyGILState_STATE g = PyGILState_Ensure();
      delete r;
      PyGILState_Release(g);
    }
  });
}

// A part of rows for the feed: added (after the batch being built ahead) or
// offered (queued for the merge, while that batch builds).
void take_part(const pb::object& feed, const pb::object& ts, const pb::object& market, const pb::object& kind,
               const pb::object& side, const pb::object& price, const pb::object& size, const pb::object& msg,
               std::int64_t stream, const pb::object& names, bool offered) {
  collect::BookFeed& f = feed_of(feed);
  if (!offered) f.release_kept();
  std::shared_ptr<RowsIn> in = kept_rows();
  load_rows(*in, ts, market, kind, side, price, size, msg);
  std::vector<std::string> ids;
  if (!names.is_none()) ids = kit::Arg<std::vector<std::string>>::load(names.ptr(), "names");
  try {
    if (offered) {
      f.offer(in->rows, stream, in, std::move(ids));
    } else {
      if (!names.is_none()) f.set_names(std::move(ids));
      f.add(in->rows, stream, in);
    }
  } catch (const std::invalid_argument& e) {
    throw pb::value_error(e.what());
  }
}

pb::object events_tuple(collect::BookEvents&& ev) {
  const std::size_t n = ev.times.size();
  const std::size_t np = ev.prints.size() / 5;
  return pb::make_tuple(ev.rows_used, kit::array_of(std::move(ev.times)), kit::array_of(std::move(ev.markets)),
                        kit::array_of(std::move(ev.mids)), matrix(std::move(ev.bids), n, 2 * ev.bid_width),
                        matrix(std::move(ev.asks), n, 2 * ev.ask_width), matrix(std::move(ev.prints), np, 5),
                        kit::array_of(std::move(ev.has_book)));
}


constexpr const char* kParquetCapsule = "zorvane.parquet_file";

// A Parquet file's footer with the path it was read from.
struct ParquetFile {
  std::string path;
  collect::ParquetMeta meta;
  // The file's columns (and the rows kept of them) come from here: shared with the other handles
  // alive, reused from row group to row group and file to file while one lives.
  std::shared_ptr<collect::ColumnPool> pool = collect::shared_column_pool();
};

// A caller's 1-D C-contiguous buffer, held for the call.
struct CallerBuffer {
  Py_buffer view{};
  bool held = false;
  CallerBuffer(PyObject* o, const char* what) {
    if (PyObject_GetBuffer(o, &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) throw pb::error_already_set();
    held = true;
    if (view.ndim != 1) throw pb::type_error(std::string(what) + " must be 1-dimensional");
  }
  CallerBuffer(const CallerBuffer&) = delete;
  CallerBuffer& operator=(const CallerBuffer&) = delete;
  ~CallerBuffer() {
    if (held) PyBuffer_Release(&view);
  }
  std::size_t size() const { return static_cast<std::size_t>(view.shape[0]); }
};

// A column the reader gave, as an array owning its buffer.
template <class T>
pb::object column_array(collect::ColumnVec<T>&& v) {
  struct Storage final : kit::ArrayStorage {
    collect::ColumnVec<T> items;
  };
  auto s = std::make_unique<Storage>();
  s->items = std::move(v);
  s->data = s->items.data();
  s->format = kit::buffer_format<T>();
  s->itemsize = sizeof(T);
  s->ndim = 1;
  s->shape[0] = static_cast<Py_ssize_t>(s->items.size());
  s->strides[0] = sizeof(T);
  return kit::array_result(std::move(s));
}

// The reader's refusals as ValueError, the system's as OSError.
template <class F>
auto parquet_call(F&& f) {
  try {
    return f();
  } catch (const collect::ParquetUnread& e) {
    throw pb::value_error(e.what());
  } catch (const std::bad_alloc&) {
    throw pb::value_error("a file whose sizes do not fit in memory");  // the general reader says more
  } catch (const std::system_error& e) {
    PyErr_SetString(PyExc_OSError, e.what());
    throw pb::error_already_set();
  }
}

}  // namespace

void register_book_events_private(kit::Registry& reg) {
  pb::module_& m = reg.module();
  m.def(
      "_book_events_new",
      [] {
        auto* b = new collect::BookEventBuilder();
        return kit::owning_capsule<collect::BookEventBuilder, kCapsule>(b);
      },
      "A fresh book-event builder (no market has a book yet).");
  m.def(
      "_book_events_build",
      [](const pb::object& state, const pb::object& ts, const pb::object& market, const pb::object& kind,
         const pb::object& side, const pb::object& price, const pb::object& size, const pb::object& msg, double start,
         std::size_t max_cells) {
        collect::BookEventBuilder& b = builder_of(state);
        if (std::isnan(start)) throw pb::value_error("start must not be NaN");
        RowsIn in;
        load_rows(in, ts, market, kind, side, price, size, msg);
        collect::BookEvents ev;
        try {
          ev = b.build(in.rows, start, max_cells);
        } catch (const std::invalid_argument& e) {
          throw pb::value_error(e.what());
        }
        return events_tuple(std::move(ev));
      },
      pb::arg("state"), pb::arg("ts"), pb::arg("market"), pb::arg("kind"), pb::arg("side"), pb::arg("price"),
      pb::arg("size"), pb::arg("msg"), pb::arg("start"), pb::arg("max_cells"),
      "Applies book rows to the builder's books: (rows used, times, market indexes, mids, bids (n, 2k), "
      "asks (n, 2k), prints (m, 5): event index, price, size, aggressor 0/1/-1 unknown, time; has_book (n): "
      "1 for a book message, 0 for a trade message's prints alone).");
  m.def(
      "_build_ahead", [] { return build_ahead(); },
      "Whether a replay prepares its next input on a thread of its own: as ZORVANE_BUILD_AHEAD says, else "
      "when the process may run on a second core (its CPU affinity). ValueError for a setting that says "
      "neither.");
  m.def(
      "_book_feed_new",
      [](double start, std::size_t stage_rows, std::size_t batch_cells, std::size_t lanes,
         const pb::object& ahead) {
        if (std::isnan(start)) throw pb::value_error("start must not be NaN");
        if (lanes < 1 || lanes > kMaxLanes)
          throw pb::value_error("lanes must be from 1 to " + std::to_string(kMaxLanes) + ", not " +
                                std::to_string(lanes));
        if (!ahead.is_none() && !PyBool_Check(ahead.ptr())) throw pb::type_error("ahead must be a bool or None");
        const bool build = ahead.is_none() ? build_ahead() : ahead.ptr() == Py_True;
        auto* f = new collect::BookFeed(start, stage_rows, batch_cells, lanes, build);
        return kit::owning_capsule<collect::BookFeed, kFeedCapsule>(f);
      },
      pb::arg("start"), pb::arg("stage_rows") = 1 << 14, pb::arg("batch_cells") = 1 << 15, pb::arg("lanes") = 1,
      pb::arg("ahead") = pb::none(),
      "A book feed: parts of book rows merged in (ts, msg) order (stage_rows at a time), books rebuilt from "
      "them; events before `start` build the books only; replayed in batches of about batch_cells level "
      "values, by each of `lanes` lanes (an engine each): a batch is kept until every lane has replayed it, "
      "and a lane that finished it sees no next event (NaN) until the others have. `ahead`: the next batch "
      "is built on a thread of the feed's own while the lanes replay one (the same events either way); None: "
      "as ZORVANE_BUILD_AHEAD says (1 when unset).");
  struct PartCall {
    const char* name;
    bool offered;
    const char* doc;
  };
  for (const PartCall& c :
       {PartCall{"_book_feed_add", false,
                 "Adds the next part of a stream of rows to the feed (read in place while the feed needs them, so "
                 "they must not change meanwhile; copied and sorted by (ts, msg) when they are not in that "
                 "order); `names`: the market ids of the market indexes, when they grew."},
        PartCall{"_book_feed_offer", true,
                 "As _book_feed_add (and refused as it is), without waiting for the batch being built ahead: the "
                 "part is queued and taken in when the merge next needs rows. A replay returns at the end of a "
                 "batch when a part was used up since it began (or _book_feed_call_back asked), so that the next "
                 "can be offered in time."}})
    m.def(
        c.name,
        [offered = c.offered](const pb::object& feed, const pb::object& ts, const pb::object& market,
                              const pb::object& kind, const pb::object& side, const pb::object& price,
                              const pb::object& size, const pb::object& msg, std::int64_t stream,
                              const pb::object& names) {
          take_part(feed, ts, market, kind, side, price, size, msg, stream, names, offered);
        },
        pb::arg("feed"), pb::arg("ts"), pb::arg("market"), pb::arg("kind"), pb::arg("side"), pb::arg("price"),
        pb::arg("size"), pb::arg("msg"), pb::arg("stream") = 0, pb::arg("names") = pb::none(), c.doc);
  m.def(
      "_book_feed_offer_end", [](const pb::object& feed, std::int64_t stream) { feed_of(feed).offer_end(stream); },
      pb::arg("feed"), pb::arg("stream"), "As _book_feed_end, queued as _book_feed_offer queues a part.");
  m.def(
      "_book_feed_call_back", [](const pb::object& feed) { feed_of(feed).call_back(); }, pb::arg("feed"),
      "Asks a replay under way (from any thread) to return at the end of its batch: a part was read.");
  m.def(
      "_book_feed_held", [](const pb::object& feed, std::int64_t stream) { return feed_of(feed).held(stream); },
      pb::arg("feed"), pb::arg("stream"), "Parts of the stream added or offered whose rows are not all merged yet.");
  m.def(
      "_book_feed_end", [](const pb::object& feed, std::int64_t stream) { feed_of(feed).end(stream); },
      pb::arg("feed"), pb::arg("stream"), "No more parts of the stream will come.");
  m.def(
      "_book_feed_starved", [](const pb::object& feed) { return feed_of(feed).starved(); }, pb::arg("feed"),
      "A stream whose next part the feed waits for, or -1.");
  m.def(
      "_book_feed_replay",
      [](const pb::object& feed, const pb::object& engine, double stop_before, std::size_t lane) {
        collect::BookFeed& f = feed_of(feed);
        lane_of(f, lane);
        Engine& e = kit::Arg<Engine>::load(engine.ptr(), "engine").get();
        std::vector<Fill> fills;
        double last = std::nan("");
        std::size_t ran = 0;
        {
          kit::detail::BorrowGuard guard(kit::detail::borrow_flag_of(e), kit::Borrow::Shared);
          try {
            // Without the interpreter lock: the feed's next parts can be read meanwhile.
            ran = kit::nogil(
                [&](const kit::Steps& between) { return f.replay(e, stop_before, fills, last, between, lane); });
          } catch (const std::invalid_argument& ex) {
            throw pb::value_error(ex.what());
          }
        }
        f.release_kept();
        const double next = f.peek(lane);
        pb::list marks;
        for (const auto& [market, mark] : f.take_marks(lane)) marks.append(pb::make_tuple(market, mark));
        return pb::make_tuple(ran, last, kit::to_py(std::move(fills)), marks, next);
      },
      pb::arg("feed"), pb::arg("engine"), pb::arg("stop_before"), pb::arg("lane") = 0,
      "Replays the lane's events of the feed on the engine's BookSim venue until an event gives fills (or "
      "closes orders), the next is at or after stop_before, or the rows run out (or the batch, while another "
      "lane has not finished it): (events run, last event's time, fills, [(market index, mark)], next "
      "event's time or NaN).");
  m.def(
      "_book_feed_run",
      [](const pb::object& feed, const pb::object& engine, double stop_before, std::size_t lane,
         const pb::object& marks, double last_realized, bool cash) {
        collect::BookFeed& f = feed_of(feed);
        lane_of(f, lane);
        Engine& e = kit::Arg<Engine>::load(engine.ptr(), "engine").get();
        collect::RunLedger ledger;
        ledger.last_realized = last_realized;
        ledger.cash = cash;
        for (const auto& item : marks) {
          const auto pair = item.cast<pb::tuple>();
          const auto code = pair[0].cast<std::int64_t>();
          if (code < 0) throw pb::value_error("a market index is negative");
          const auto m = static_cast<std::size_t>(code);
          if (m >= ledger.marks.size()) ledger.marks.resize(m + 1, std::nan(""));
          ledger.marks[m] = pair[1].cast<double>();
        }
        std::vector<Fill> fills;
        double last = std::nan("");
        std::size_t ran = 0;
        {
          kit::detail::BorrowGuard guard(kit::detail::borrow_flag_of(e), kit::Borrow::Shared);
          try {
            ran = kit::nogil([&](const kit::Steps& between) {
              return f.replay(e, stop_before, fills, last, between, lane, ledger);
            });
          } catch (const std::invalid_argument& ex) {
            throw pb::value_error(ex.what());
          }
        }
        f.release_kept();
        const double next = f.peek(lane);
        pb::list taken;
        for (const auto& [market, mark] : f.take_marks(lane)) taken.append(pb::make_tuple(market, mark));
        pb::list shares;
        for (const double v : ledger.shares) shares.append(v);
        pb::list equity;
        for (const auto& r : ledger.equity) equity.append(pb::make_tuple(r[0], r[1], r[2], r[3]));
        pb::list cash_rows;
        for (const auto& r : ledger.cash_rows) cash_rows.append(pb::make_tuple(r[0], r[1], r[2]));
        return pb::make_tuple(ran, last, kit::to_py(std::move(fills)), taken, next, shares, equity, cash_rows,
                              ledger.last_realized);
      },
      pb::arg("feed"), pb::arg("engine"), pb::arg("stop_before"), pb::arg("lane"), pb::arg("marks"),
      pb::arg("last_realized"), pb::arg("cash"),
      "As _book_feed_replay, but an event with fills does not stop the run: each is kept as the runner keeps "
      "it (marks: [(market index, mark)] the positions are marked at; last_realized: the realized P&L the "
      "shares count from; cash: take cash rows), and the engine's quoter has its turn after it: (events run, "
      "last event's time, fills, [(market index, mark)], next event's time or NaN, each fill's share of the "
      "realized P&L, [(time, realized, unrealized, total)], [(time, balance, reserved)], realized P&L).");
  m.def(
      "_book_feed_step",
      [](const pb::object& feed, const pb::object& engine, double stop_before, bool book, bool prints,
         std::size_t lane) {
        collect::BookFeed& f = feed_of(feed);
        lane_of(f, lane);
        Engine& e = kit::Arg<Engine>::load(engine.ptr(), "engine").get();
        std::vector<Fill> fills;
        std::size_t i = collect::BookFeed::kNone;
        OrderbookSnapshot s;
        {
          kit::detail::BorrowGuard guard(kit::detail::borrow_flag_of(e), kit::Borrow::Shared);
          i = f.step(e, stop_before, fills, lane);
          // The events carry what changed: the book after the event is the simulator's.
          if (i != collect::BookFeed::kNone && book && f.batch().has_book[i] != 0)
            f.sim_book(e, f.batch().markets[i], s.bids, s.asks);
        }
        if (i == collect::BookFeed::kNone) return kit::to_py(f.peek(lane));
        const collect::BookEvents& b = f.batch();
        const double t = b.times[i];
        const std::int32_t market = b.markets[i];
        // The book as the native loop gives it (the same object and reads on both roads).
        pb::object snap = pb::none();
        if (book && b.has_book[i] != 0) {
          const pb::str source(f.name_of(market));
          PyObject* view = book_view_new(t, source.ptr(), s.bids.data(), s.bids.size(), s.asks.data(), s.asks.size());
          if (view == nullptr) throw pb::error_already_set();
          snap = pb::reinterpret_steal<pb::object>(view);
        }
        pb::object trades = pb::none();
        if (prints) {
          const std::span<const double> rows = f.prints_of(i);
          if (!rows.empty()) {
            pb::list out;
            for (std::size_t k = 0; k < rows.size(); k += 5)
              out.append(pb::make_tuple(rows[k + 4], rows[k + 1], rows[k + 2], static_cast<int>(rows[k + 3])));
            trades = std::move(out);
          }
        }
        return pb::object(pb::make_tuple(t, market, b.mids[i], snap, trades, kit::to_py(std::move(fills))));
      },
      pb::arg("feed"), pb::arg("engine"), pb::arg("stop_before"), pb::arg("book"), pb::arg("prints"),
      pb::arg("lane") = 0,
      "Replays the lane's next event of the feed alone when it is before stop_before: (time, market index, "
      "mid, the book after it as on_book gets it or None (not asked for, or prints alone), its prints [(time, price, "
      "size, aggressor 0/1/-1 unknown)] or None, fills); else the next event's time (NaN: the rows ran out, "
      "or the lane waits for the others to finish the batch).");
  m.def(
      "_screen_rows",
      [](const pb::object& ts, const pb::object& kind, const pb::object& side, const pb::object& price,
         const pb::object& size, const pb::object& considered, double not_seconds) -> pb::object {
        const kit::F64Span t = kit::Arg<std::span<const double>>::load(ts.ptr(), "ts");
        const kit::F64Span p = kit::Arg<std::span<const double>>::load(price.ptr(), "price");
        const kit::F64Span s = kit::Arg<std::span<const double>>::load(size.ptr(), "size");
        kit::NumericInput kd_in, sd_in, c_in;
        std::vector<std::int8_t> kd_own, sd_own, c_own;
        const auto kd = int_column(kind, "kind", kd_in, kd_own);
        const auto sd = int_column(side, "side", sd_in, sd_own);
        std::span<const std::int8_t> c;
        if (!considered.is_none()) c = int_column(considered, "considered", c_in, c_own);
        collect::RowScreen out;
        bool decided = false;
        try {
          decided = collect::screen_rows(
              t.span(), kd, sd, p.span(), s.span(),
              {reinterpret_cast<const std::uint8_t*>(c.data()), c.size()}, not_seconds, out);
        } catch (const std::invalid_argument& e) {
          throw pb::value_error(e.what());
        }
        if (!decided) return pb::none();
        pb::tuple counts(out.dropped.size());
        for (std::size_t i = 0; i < out.dropped.size(); ++i) counts[i] = pb::int_(out.dropped[i]);
        return pb::make_tuple(kit::array_of(std::move(out.keep)), counts);
      },
      pb::arg("ts"), pb::arg("kind"), pb::arg("side"), pb::arg("price"), pb::arg("size"), pb::arg("considered"),
      pb::arg("not_seconds"),
      "The rows a replay keeps, in one pass: (keep (uint8 per row), rows left out by reason: no time, book "
      "levels priced at or below 0 or not finite, sized below 0 or not finite, prints priced at or below 0 or "
      "not finite, sized below 0 or infinite, of size 0 or NaN); None when a considered row (considered: int8 "
      "per row, or None for all) is to be refused instead (a time at or beyond not_seconds, a kind below 0, "
      "a book level without a side).");
  m.def(
      "_parquet_meta",
      [](const std::string& path) {
        auto file = std::make_unique<ParquetFile>();
        file->path = path;
        {
          pb::gil_scoped_release nogil;
          file->meta = parquet_call([&] { return collect::read_parquet_meta(path); });
        }
        const collect::ParquetMeta& m = file->meta;
        pb::list groups;
        for (const auto& g : m.groups) {
          pb::list stats;
          for (const auto& c : g.chunks)
            stats.append(c.has_min_max ? pb::object(pb::make_tuple(c.min, c.max)) : pb::object(pb::none()));
          groups.append(pb::make_tuple(g.rows, stats));
        }
        pb::list names, types;
        for (std::size_t i = 0; i < m.names.size(); ++i) {
          names.append(pb::str(m.names[i]));
          types.append(static_cast<int>(m.types[i]));
        }
        const std::int64_t rows = m.rows;
        return pb::make_tuple(kit::owning_capsule<ParquetFile, kParquetCapsule>(file.release()), rows, names, types,
                              groups);
      },
      pb::arg("path"),
      "A flat Parquet file's footer read natively: (handle, rows, column names, physical types (1 int32, 2 "
      "int64, 5 double, 6 text, -1 another), row groups [(rows, [(min, max) or None per column])]). ValueError "
      "for a file this reader does not read (nested columns, not Parquet, cut short), OSError when it cannot "
      "be opened.");
  m.def(
      "_parquet_group",
      [](const pb::object& handle, std::size_t group, const pb::object& wanted) {
        if (!PyCapsule_IsValid(handle.ptr(), kParquetCapsule))
          throw pb::type_error("handle must come from _parquet_meta()");
        const auto& file = *static_cast<const ParquetFile*>(PyCapsule_GetPointer(handle.ptr(), kParquetCapsule));
        if (group >= file.meta.groups.size())
          throw pb::value_error("group " + std::to_string(group) + " is not one of the file's " +
                                std::to_string(file.meta.groups.size()));
        std::vector<std::size_t> columns;
        for (const pb::handle item : wanted) {
          const Py_ssize_t c = PyLong_AsSsize_t(item.ptr());
          if (c == -1 && PyErr_Occurred()) throw pb::error_already_set();
          if (c < 0 || static_cast<std::size_t>(c) >= file.meta.names.size())
            throw pb::value_error("column " + std::to_string(c) + " is not one of the file's " +
                                  std::to_string(file.meta.names.size()));
          columns.push_back(static_cast<std::size_t>(c));
        }
        std::vector<collect::ParquetColumn> cols;
        {
          pb::gil_scoped_release nogil;
          cols = parquet_call(
              [&] { return collect::read_parquet_group(file.path, file.meta, group, columns, file.pool); });
        }
        pb::list out;
        for (auto& c : cols) {
          switch (c.type) {
            case collect::ParquetType::Double:
              out.append(column_array(std::move(c.f64)));
              break;
            case collect::ParquetType::Int64:
              out.append(column_array(std::move(c.i64)));
              break;
            case collect::ParquetType::Int32:
              out.append(column_array(std::move(c.i32)));
              break;
            default: {
              pb::list values;
              for (const auto& v : c.values) {
                PyObject* s = PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), nullptr);
                if (s == nullptr) {  // not UTF-8: left to the general reader
                  PyErr_Clear();
                  throw pb::value_error("a text column that is not UTF-8");
                }
                values.append(pb::reinterpret_steal<pb::object>(s));
              }
              out.append(pb::make_tuple(values, column_array(std::move(c.codes))));
            }
          }
        }
        return out;
      },
      pb::arg("handle"), pb::arg("group"), pb::arg("columns"),
      "A row group's columns (indexes into the file's names) read natively: numbers as arrays, text as "
      "(distinct values, int32 index of each row's). ValueError for a layout this reader does not read "
      "(nulls, an encoding or compression other than plain, dictionary and Snappy), OSError when the file "
      "cannot be read.");
  m.def(
      "_parquet_keep",
      [](const pb::object& handle, const pb::object& keep, const pb::sequence& columns) {
        if (!PyCapsule_IsValid(handle.ptr(), kParquetCapsule))
          throw pb::type_error("handle must come from _parquet_meta()");
        const auto& file = *static_cast<const ParquetFile*>(PyCapsule_GetPointer(handle.ptr(), kParquetCapsule));
        const CallerBuffer k(keep.ptr(), "keep");
        if (k.view.itemsize != 1) throw pb::type_error("keep must hold one byte a row (bool or uint8)");
        const auto* kp = static_cast<const std::uint8_t*>(k.view.buf);
        std::size_t kept = 0;
        for (std::size_t i = 0; i < k.size(); ++i) kept += kp[i] != 0;
        pb::list out;
        for (const pb::handle c : columns) {
          const CallerBuffer in(c.ptr(), "a column");
          const auto width = static_cast<std::size_t>(in.view.itemsize);
          if (in.size() != k.size()) throw pb::value_error("a column's rows are not keep's");
          if (width != 1 && width != 2 && width != 4 && width != 8)
            throw pb::type_error("a column of items of 1, 2, 4 or 8 bytes");
          struct Storage final : kit::ArrayStorage {
            collect::ColumnVec<std::uint8_t> bytes;
            std::string fmt;
          };
          auto st = std::make_unique<Storage>();
          st->fmt = in.view.format != nullptr ? in.view.format : "B";
          st->bytes = collect::ColumnVec<std::uint8_t>(collect::ColumnAllocator<std::uint8_t>(file.pool));
          st->bytes.resize(kept * width);
          collect::keep_rows(in.view.buf, in.size(), width, kp, st->bytes.data());
          st->data = st->bytes.data();
          st->format = st->fmt.c_str();
          st->itemsize = static_cast<Py_ssize_t>(width);
          st->ndim = 1;
          st->shape[0] = static_cast<Py_ssize_t>(kept);
          st->strides[0] = static_cast<Py_ssize_t>(width);
          out.append(kit::array_result(std::move(st)));
        }
        return out;
      },
      pb::arg("handle"), pb::arg("keep"), pb::arg("columns"),
      "The rows of each column (1-D contiguous buffers, as long as keep) whose keep (a byte a row) is not 0, "
      "as new arrays of the same item type in the file handles' buffers (reused once let go, while a handle "
      "lives).");
  m.def(
      "_parquet_lut",
      [](const pb::object& handle, const pb::object& codes, const pb::object& lut) {
        if (!PyCapsule_IsValid(handle.ptr(), kParquetCapsule))
          throw pb::type_error("handle must come from _parquet_meta()");
        const auto& file = *static_cast<const ParquetFile*>(PyCapsule_GetPointer(handle.ptr(), kParquetCapsule));
        const CallerBuffer c(codes.ptr(), "codes");
        if (c.view.itemsize != 4 || c.view.format == nullptr ||
            (std::string_view(c.view.format) != "i" && std::string_view(c.view.format) != "=i" &&
             std::string_view(c.view.format) != "<i"))
          throw pb::type_error("codes must hold int32 items");
        const CallerBuffer t(lut.ptr(), "lut");
        const auto width = static_cast<std::size_t>(t.view.itemsize);
        if (width != 1 && width != 2 && width != 4 && width != 8)
          throw pb::type_error("lut must hold items of 1, 2, 4 or 8 bytes");
        struct Storage final : kit::ArrayStorage {
          collect::ColumnVec<std::uint8_t> bytes;
          std::string fmt;
        };
        auto st = std::make_unique<Storage>();
        st->fmt = t.view.format != nullptr ? t.view.format : "B";
        st->bytes = collect::ColumnVec<std::uint8_t>(collect::ColumnAllocator<std::uint8_t>(file.pool));
        st->bytes.resize(c.size() * width);
        if (!collect::codes_through(static_cast<const std::int32_t*>(c.view.buf), c.size(), t.view.buf, t.size(),
                                    width, st->bytes.data()))
          throw pb::value_error("a code is not an index into lut (of " + std::to_string(t.size()) + " items)");
        st->data = st->bytes.data();
        st->format = st->fmt.c_str();
        st->itemsize = static_cast<Py_ssize_t>(width);
        st->ndim = 1;
        st->shape[0] = static_cast<Py_ssize_t>(c.size());
        st->strides[0] = static_cast<Py_ssize_t>(width);
        return kit::array_result(std::move(st));
      },
      pb::arg("handle"), pb::arg("codes"), pb::arg("lut"),
      "Each code's item of lut (a 1-D contiguous buffer of items of 1, 2, 4 or 8 bytes), codes being int32 "
      "indexes into it, as a new array of lut's item type in the file handles' buffers (reused once let go, "
      "while a handle lives). ValueError for a code that is not an index into lut.");
  m.def(
      "_book_feed_peek",
      [](const pb::object& feed, std::size_t lane) {
        collect::BookFeed& f = feed_of(feed);
        return f.peek(lane_of(f, lane));
      },
      pb::arg("feed"), pb::arg("lane") = 0,
      "The time of the lane's next event of the feed, or NaN when its rows ran out (or the lane waits for "
      "the others to finish the batch).");
  m.def(
      "_book_feed_leave",
      [](const pb::object& feed, std::size_t lane) {
        collect::BookFeed& f = feed_of(feed);
        f.leave(lane_of(f, lane));
      },
      pb::arg("feed"), pb::arg("lane"),
      "The lane replays nothing more: the feed no longer keeps batches for it.");
}

}  // namespace zv::bind
