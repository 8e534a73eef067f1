// Private helpers behind zorvane.collect and zorvane.data: a collector's rows
// read through its own connection (so an in-memory collector can be drained
// too), rows forgotten once they are stored elsewhere, and per-loop figures.
// The database work runs with the interpreter lock released; Python objects
// are built afterwards.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "collect/collector.hpp"
#include "bindings/feeds/market_events.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

namespace {

namespace pb = kit::pb;

collect::Collector& collector_of(const pb::object& o) { return kit::Arg<collect::Collector>::load(o.ptr(), "collector").get(); }

pb::str text(const std::string& s) {
  return pb::reinterpret_steal<pb::str>(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

pb::object cell(const collect::Cell& c) {
  switch (c.index()) {
    case 1: return pb::int_(std::get<std::int64_t>(c));
    case 2: return pb::float_(std::get<double>(c));
    case 3: return text(std::get<std::string>(c));
    default: return pb::none();
  }
}

}  // namespace

void register_collect_private(kit::Registry& reg) {
  pb::module_& m = reg.module();
  m.def(
      "_collector_exchanges",
      [] {
        pb::list out;
        for (std::string_view e : collect::kCollectorExchanges) out.append(pb::str(std::string(e)));
        return out;
      },
      "The venues a collector fetches from, the first its default: CollectorConfig refuses any other.");
  m.def(
      "_collector_take_events",
      [](const pb::object& collector) {
        const std::vector<feeds::MarketEvent> events = collector_of(collector).take_events();
        pb::list out(events.size());
        for (std::size_t i = 0; i < events.size(); ++i) out[i] = market_event_tuple(0, events[i]);
        return out;
      },
      "Takes the market events a collector saw since the last call: (0, market_id, kind, timestamp, recorded_at, "
      "tick_size, min_size, payout, outcome, fee_rate) each, as the recorder's taps give them (seq 0).");
  m.def(
      "_collector_rows",
      [](const pb::object& collector, const std::string& table, std::int64_t after, std::uint32_t limit) {
        collect::Collector& c = collector_of(collector);
        collect::RowBatch batch;
        {
          pb::gil_scoped_release release;
          batch = c.rows_after(table, after, limit);
        }
        pb::list columns(batch.columns.size());
        for (std::size_t i = 0; i < batch.columns.size(); ++i) columns[i] = text(batch.columns[i]);
        pb::list rows(batch.rows.size());
        for (std::size_t r = 0; r < batch.rows.size(); ++r) {
          const auto& src = batch.rows[r];
          pb::tuple row(src.size());
          for (std::size_t i = 0; i < src.size(); ++i) row[i] = cell(src[i]);
          rows[r] = std::move(row);
        }
        pb::list rowids(batch.rowids.size());
        for (std::size_t r = 0; r < batch.rowids.size(); ++r) rowids[r] = pb::int_(batch.rowids[r]);
        return pb::make_tuple(columns, rowids, rows);
      },
      pb::arg("collector"), pb::arg("table"), pb::arg("after"), pb::arg("limit"),
      "Rows of a collector table with rowid above `after`, by rowid: (columns, rowids, rows).");
  m.def(
      "_collector_forget_rows",
      [](const pb::object& collector, const std::string& table, std::int64_t up_to, double recorded_before) {
        collect::Collector& c = collector_of(collector);
        if (std::isnan(recorded_before)) throw pb::value_error("recorded_before must not be NaN");
        pb::gil_scoped_release release;
        return c.forget_rows(table, up_to, recorded_before);
      },
      pb::arg("collector"), pb::arg("table"), pb::arg("up_to"), pb::arg("recorded_before"),
      "Deletes book or trade rows with rowid <= up_to recorded before the given time; returns how many.");
  m.def(
      "_collector_hold_rows", [](const pb::object& collector) { collector_of(collector).hold_rows(); },
      pb::arg("collector"),
      "Makes a collector without a database file hold its rows in memory for _collector_take_rows (before start).");
  m.def(
      "_collector_take_rows",
      [](const pb::object& collector) {
        collect::Collector& c = collector_of(collector);
        std::vector<collect::HeldGroup> groups;
        {
          pb::gil_scoped_release release;
          groups = c.take_rows();
        }
        // The column buffers are handed over, not copied: pyarrow wraps them as they are.
        pb::list out(groups.size());
        for (std::size_t i = 0; i < groups.size(); ++i) {
          auto& g = groups[i];
          pb::list columns(g.columns.size());
          for (std::size_t k = 0; k < g.columns.size(); ++k) {
            auto& col = g.columns[k];
            using Kind = collect::HeldColumn::Kind;
            if (col.kind == Kind::Int)
              columns[k] = pb::make_tuple(text(col.name), "int64", kit::array_of(std::move(col.ints)));
            else if (col.kind == Kind::Real)
              columns[k] = pb::make_tuple(text(col.name), "float64", kit::array_of(std::move(col.reals)));
            else
              columns[k] = pb::make_tuple(text(col.name), "text", kit::array_of(std::move(col.offsets)),
                                          kit::array_of(std::move(col.bytes)));
          }
          out[i] = pb::make_tuple(text(g.table), text(g.market), pb::int_(g.rows),
                                  kit::array_of(std::move(g.seqs)), columns);
        }
        return out;
      },
      pb::arg("collector"),
      "Takes the rows a collector holds: [(table, market, rows, seqs, [(name, kind, *buffers)])].");
  m.def(
      "_collector_run_id", [](const pb::object& collector) { return collector_of(collector).run_id(); },
      pb::arg("collector"), "The id of a collector's run (its collector_runs row).");
  m.def(
      "_collector_held_rows", [](const pb::object& collector) { return collector_of(collector).held_rows(); },
      pb::arg("collector"), "How many rows a collector holds.");
  m.def(
      "_collector_seed_trades",
      [](const pb::object& collector, const std::string& market, const pb::list& trade_ids,
         const pb::list& timestamps) {
        collect::Collector& c = collector_of(collector);
        std::vector<std::string> ids;
        std::vector<double> times;
        ids.reserve(trade_ids.size());
        times.reserve(timestamps.size());
        for (const auto& id : trade_ids) ids.push_back(pb::cast<std::string>(id));
        for (const auto& t : timestamps) times.push_back(pb::cast<double>(t));
        c.seed_trades(market, ids, times);
      },
      pb::arg("collector"), pb::arg("market"), pb::arg("trade_ids"), pb::arg("timestamps"),
      "Trades of a market already stored, so a collector holding its rows does not write them again.");
  m.def(
      "_collector_loops",
      [](const pb::object& collector) {
        const auto reports = collector_of(collector).loop_reports();
        pb::list out(reports.size());
        for (std::size_t i = 0; i < reports.size(); ++i) {
          const auto& r = reports[i];
          pb::dict d;
          d["kind"] = text(r.kind);
          d["market"] = text(r.market);
          d["passes"] = pb::int_(r.passes);
          d["rows"] = pb::int_(r.rows);
          d["errors"] = pb::int_(r.errors);
          d["last_error"] = text(r.last_error);
          d["last_pass_at"] = pb::float_(r.last_pass_at);
          d["last_error_at"] = pb::float_(r.last_error_at);
          d["last_pass_failed"] = pb::bool_(r.last_pass_failed);
          out[i] = std::move(d);
        }
        return out;
      },
      pb::arg("collector"), "Per-loop figures of a collector, in loop order, as dicts.");
}

}  // namespace zv::bind
