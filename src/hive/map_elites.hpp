// MAP-Elites archive: a 300-cell grid of behavioural niches, each keeping the
// fittest genome seen for it, with a nested-map form for persistence.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "hive/types.hpp"

namespace zv::hive {

// hp (0-4), db (0-4), vp (0-2), af (0-3).
using EliteCell = std::array<std::uint8_t, 4>;

// The niche of a genome; the same bins as StrategyGenome::behavior_cell.
EliteCell elite_cell(const StrategyGenome& g);

class MAPElitesArchive {
 public:
  static constexpr std::size_t kCells = 300;

  // One stored value of a persisted genome: a number or one of its texts.
  using SnapshotValue = std::variant<double, std::int64_t, std::string>;
  // Cell key "hp_db_vp_af" -> (field name, value) in a fixed field order.
  using SnapshotFields = std::vector<std::pair<std::string, SnapshotValue>>;
  using Snapshot = std::unordered_map<std::string, SnapshotFields>;
  // What restore reads: texts for the identity fields, numbers otherwise.
  using RestoreValue = std::variant<double, std::string>;
  using RestoreData = std::map<std::string, std::map<std::string, RestoreValue>>;

  MAPElitesArchive() = default;
  MAPElitesArchive(const MAPElitesArchive&) = delete;
  MAPElitesArchive& operator=(const MAPElitesArchive&) = delete;

  bool add(const StrategyGenome& genome);
  std::optional<StrategyGenome> get(std::uint8_t hp, std::uint8_t db, std::uint8_t vp, std::uint8_t af) const;
  std::optional<StrategyGenome> get_best_for_regime(const std::string& regime) const;
  std::optional<StrategyGenome> get_best_for_asset(const std::string& asset_class) const;
  std::vector<StrategyGenome> get_all() const;
  std::vector<StrategyGenome> best_n(std::uint64_t n) const;
  double coverage() const;
  std::size_t cells_filled() const;
  Snapshot snapshot() const;
  // Checks the whole of `data` first and throws ArgError (type) naming `data`
  // on any bad key or value, leaving the archive as it was; then replaces the
  // contents.
  void restore(const RestoreData& data);
  void clear();

  // Parses "hp_db_vp_af" into an in-range cell.
  static std::optional<EliteCell> parse_key(const std::string& key);

 private:
  template <class Accept>
  std::optional<StrategyGenome> best_where(Accept accept) const;

  mutable std::mutex mu_;
  std::map<EliteCell, StrategyGenome> grid_;
};

}  // namespace zv::hive
