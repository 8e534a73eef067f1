// The report's replay of a journal (a private helper of zorvane.reports): the
// engine's own position accounting over the journal's fills, marks and
// snapshots, handed back as columns of raw native numbers (numpy.frombuffer
// reads them without a copy).
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "engine/journal_replay.hpp"
#include "bindings/registration.hpp"
#include "store/db.hpp"

namespace zv::bind {

namespace {

namespace pb = kit::pb;

template <class T>
pb::bytes column(const std::vector<T>& v) {
  return pb::bytes(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(T));
}

pb::list texts(const std::vector<std::string>& v) {
  pb::list out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i)
    out[i] = pb::reinterpret_steal<pb::object>(PyUnicode_DecodeUTF8(v[i].data(), static_cast<Py_ssize_t>(v[i].size()),
                                                                    "replace"));
  return out;
}

}  // namespace

void register_journal_replay(kit::Registry& reg) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  reg.module().def(
      "_replay_journal",
      [](const std::string& path, const pb::object& run_id, double since, double until) {
        if (std::isnan(since) || std::isnan(until)) throw pb::value_error("since and until must be numbers");
        JournalSelection sel{std::nullopt, since, until};
        if (!run_id.is_none()) {
          if (!pb::isinstance<pb::str>(run_id)) throw pb::type_error("run_id must be a str or None");
          sel.run_id = run_id.cast<std::string>();
        }
        JournalReplay r;
        {
          pb::gil_scoped_release release;
          try {
            r = replay_journal(path, sel);
          } catch (const DbError& e) {
            pb::gil_scoped_acquire acquire;
            throw pb::value_error(e.detail());
          }
        }
        pb::dict out;
        out["time"] = column(r.time);
        out["kind"] = column(r.kind);
        out["market"] = column(r.market);
        out["realized"] = column(r.realized);
        out["unrealized"] = column(r.unrealized);
        out["fees"] = column(r.fees);
        out["price"] = column(r.price);
        out["size"] = column(r.size);
        out["fee"] = column(r.fee);
        out["closed"] = column(r.closed);
        out["realized_change"] = column(r.realized_change);
        out["buy"] = column(r.buy);
        out["settlement"] = column(r.settlement);
        out["side"] = column(r.side);
        out["held"] = column(r.held);
        out["undone"] = column(r.undone);
        out["markets"] = texts(r.markets);
        out["market_realized"] = column(r.market_realized);
        out["market_unrealized"] = column(r.market_unrealized);
        out["market_fees"] = column(r.market_fees);
        out["market_bought"] = column(r.market_bought);
        out["market_sold"] = column(r.market_sold);
        out["market_fills"] = column(r.market_fills);
        out["runs"] = texts(r.runs);
        out["skipped"] = r.skipped;
        return out;
      },
      pb::arg("path"), pb::arg("run_id") = pb::none(), pb::arg("since") = kInf, pb::arg("until") = kInf,
      "Replays a journal's fills, mark prices and position snapshots through the engine's position accounting; "
      "returns a dict of columns (bytes of native float64/int8/int32/int64) and names. With run_id, that run "
      "(and rows without a run id journalled in [since, until)); without, every run, each from what it started "
      "with. ValueError when the file cannot be read as SQLite.");
}

}  // namespace zv::bind
