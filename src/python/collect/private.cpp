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
#include "python/registration.hpp"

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
