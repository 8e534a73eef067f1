// MAPElitesArchive: genomes cross as copies; snapshot values become Python
// objects after the archive's lock is released.
#include <cstdint>
#include <string>

#include "hive/map_elites.hpp"
#include "bindings/hive/bind.hpp"
#include "bindings/hive/records.hpp"

namespace zv::bind::hive {

namespace {

using A = zv::hive::MAPElitesArchive;
using zv::hive::StrategyGenome;
namespace pb = kit::pb;

// A grid coordinate: any integer outside 0-255 is an overflow.
std::uint8_t coord(std::int64_t v) {
  // The parameter is 64 bits wide so that a bad value is still intact when tested. Narrowed first,
  // 256 would turn into 0 and -1 into 255, and the lookup would quietly use another cell.
  if (v < 0 || v > 255) throw ArgError::overflow("out of range integral type conversion attempted");
  // Lossless, since the value is now known to lie in 0 to 255.
  return static_cast<std::uint8_t>(v);
}

// Builds a dict of dicts, one inner dict for each key of the snapshot. It works on a finished
// snapshot value and never touches the archive.
pb::object snapshot_dict(const A::Snapshot& snap) {
  pb::dict out;
  for (const auto& [key, fields] : snap) {
    pb::dict inner;
    for (const auto& [name, value] : fields) {
      pb::object v;
      // The branch follows the stored alternative, so a whole number stays a Python int and is not
      // turned into a float. The last branch expects a text; std::get would throw on any other
      // alternative.
      if (const auto* d = std::get_if<double>(&value))
        v = pb::float_(*d);
      else if (const auto* i = std::get_if<std::int64_t>(&value))
        v = pb::int_(*i);
      else
        v = pb::str(std::get<std::string>(value));
      inner[pb::str(name)] = v;
    }
    out[pb::str(key)] = inner;
  }
  return out;
}

// dict[str, dict[str, str | float]]: texts stay texts (the identity fields
// of a snapshot), everything else converts as a float.
A::RestoreData restore_data(const pb::object& data) {
  // Everything is collected in this local value, so an exception halfway through simply discards
  // it and no partial result reaches the caller.
  A::RestoreData out;
  // The loop runs over a list of the items and not over the live dict, so a change to the dict
  // during conversion cannot disturb the iteration. A value that is not a dict raises TypeError
  // here.
  pb::object outer = kit::dict_items_snapshot(data.ptr(), "data");
  const Py_ssize_t n = PyList_GET_SIZE(outer.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    // PyList_GET_ITEM and PyTuple_GET_ITEM return borrowed references. They stay valid because
    // outer, and fields in the inner loop, own the lists until the work on them is done.
    PyObject* kv = PyList_GET_ITEM(outer.ptr(), i);
    std::string key = kit::load_str(PyTuple_GET_ITEM(kv, 0), "data");
    pb::object fields = kit::dict_items_snapshot(PyTuple_GET_ITEM(kv, 1), "data");
    // Creates the entry before any field is read, so a cell with an empty dict still appears in
    // the result, with no fields. The reference is used only until the next outer key is inserted.
    auto& dst = out[key];
    const Py_ssize_t m = PyList_GET_SIZE(fields.ptr());
    for (Py_ssize_t j = 0; j < m; ++j) {
      PyObject* fv = PyList_GET_ITEM(fields.ptr(), j);
      std::string name = kit::load_str(PyTuple_GET_ITEM(fv, 0), "data");
      PyObject* value = PyTuple_GET_ITEM(fv, 1);
      // Texts must be tested first, because everything that falls through is loaded as a float. So
      // "crypto" stays a text, while a Python int such as 3 is stored as 3.0.
      if (PyUnicode_Check(value))
        dst.insert_or_assign(std::move(name), A::RestoreValue(kit::load_str(value, "data")));
      else
        dst.insert_or_assign(std::move(name), A::RestoreValue(kit::load_f64(value, "data")));
    }
  }
  return out;
}

}  // namespace

void bind_MAPElitesArchive(kit::Registry& reg) {
  reg.add_class<A>("MAPElitesArchive", [](kit::ClassBuilder<A>& b) {
    const kit::Opts shared{kit::Borrow::Shared, false};
    b.init([]() { return std::make_unique<A>(); });
    b.method("add", "($self, genome)",
             "Insert a genome into the archive if the cell is empty or if the\n"
             "genome's fitness exceeds the existing occupant. Returns true if inserted.",
             [](A& a, const StrategyGenome& genome) { return a.add(genome); }, shared);
    b.method("get", "($self, hp, db, vp, af)", "Retrieve the genome occupying a specific cell, if any.",
             [](A& a, std::int64_t hp, std::int64_t db, std::int64_t vp, std::int64_t af) {
               // The four coordinates are checked before get is entered, so an out-of-range value
               // raises instead of looking like an empty cell.
               return a.get(coord(hp), coord(db), coord(vp), coord(af));
             },
             shared);
    b.method("get_best_for_regime", "($self, regime)", "Get the highest-fitness genome suitable for a given regime.",
             [](A& a, std::string regime) { return a.get_best_for_regime(regime); }, shared);
    b.method("get_best_for_asset", "($self, asset_class)", "Get the highest-fitness genome for a given asset class.",
             [](A& a, std::string asset_class) { return a.get_best_for_asset(asset_class); }, shared);
    b.method("get_all", "($self)", "Return all genomes currently in the archive.", [](A& a) { return a.get_all(); },
             shared);
    b.method("best_n", "($self, n)", "Return the top N genomes by fitness, descending.",
             [](A& a, std::uint64_t n) { return a.best_n(n); }, shared);
    // With 75 occupied cells the result is 75 / 300 = 0.25.
    b.method("coverage", "($self)", "Fraction of cells occupied: cells_filled / 300.",
             [](A& a) { return a.coverage(); }, shared);
    // The cast gives the count a fixed 64-bit type, whatever integer type the archive uses.
    b.method("cells_filled", "($self)", "Number of occupied cells.",
             [](A& a) { return static_cast<std::uint64_t>(a.cells_filled()); }, shared);
    b.method("snapshot", "($self)", "Serialize the archive to a nested dict for persistence.",
             [](A& a) -> kit::Typed<"dict[str, dict[str, str | float]]"> { return snapshot_dict(a.snapshot()); }, shared);
    // restore_data runs to its end before a.restore is called, so a wrong type anywhere in the
    // dict raises while the archive still holds its old genomes.
    b.method("restore", "($self, data)",
             "Restore archive from a serialized dict (e.g., loaded from disk).\n\n"
             "Takes what snapshot() writes, identity texts included. The whole dict is\n"
             "checked first: a malformed cell key or value raises TypeError and leaves\n"
             "the archive unchanged.",
             [](A& a, kit::Typed<"dict[str, dict[str, str | float]]"> data) { a.restore(restore_data(data)); }, shared);
    b.method("clear", "($self)", "Clear all genomes from the archive.", [](A& a) { a.clear(); }, shared);
  });
}

}  // namespace zv::bind::hive
