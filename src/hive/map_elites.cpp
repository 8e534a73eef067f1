/*
 * Keeps one genome per behaviour cell in an ordered map and answers best-of queries by scanning
 * it. A genome's cell comes from its own behaviour values, so add needs no coordinates from the
 * caller. Snapshot writes cells out under text keys, and restore parses those keys, rebuilds the
 * genomes and makes sure each one still falls in the cell its key names. One mutex guards the map,
 * and queries hand out copies, so results stay valid after later changes.
 */
#include "hive/map_elites.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "core/errors.hpp"

namespace zv::hive {

namespace {

constexpr double kWeekSeconds = 7.0 * 24.0 * 3600.0;
// Indexed by the af coordinate, so the order must match the numbers asset_bin returns.
constexpr std::array<const char*, 4> kAssetNames{"pm", "crypto", "equity", "cross"};

// Any unrecognised name falls into column 3 together with "cross", whereas get_best_for_asset
// returns nothing for such a name.
std::uint8_t asset_bin(const std::string& name) {
  if (name == "pm") return 0;
  if (name == "crypto") return 1;
  if (name == "equity") return 2;
  return 3;
}

// Saturating conversion for the unsigned counters; NaN gives 0.
std::uint32_t to_u32(double v) {
  // The range is checked before the cast because converting an out-of-range double to an integer
  // is undefined. Fractions are cut off, so 3.9 gives 3.
  if (!(v > 0.0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

// One decimal field of a cell key: digits with an optional leading '+',
// value 0-255.
std::optional<std::uint8_t> parse_coord(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checking after each digit keeps v at 2559 or less (255 * 10 + 9), so a long run of digits
    // cannot overflow. Leading zeros are accepted: "007" gives 7.
    if (v > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(v);
}

// Being noreturn, it lets restore dereference an optional right after the failed-check branch.
[[noreturn]] void bad_data(const std::string& reason) { throw ArgError::type("argument 'data': " + reason); }

bool is_text_field(const std::string& k) {
  return k == "genome_id" || k == "asset_focus" || k == "archetype" || k == "source";
}

}  // namespace

EliteCell elite_cell(const StrategyGenome& g) {
  const BehaviorCell c = g.behavior_cell();
  return {static_cast<std::uint8_t>(c[0]), static_cast<std::uint8_t>(c[1]), static_cast<std::uint8_t>(c[2]),
          static_cast<std::uint8_t>(c[3])};
}

// Splits the key at underscores into exactly four fields. "4_0_2_3" gives {4, 0, 2, 3}, while
// "4_0_2" and "4_0_2_3_1" are both rejected.
std::optional<EliteCell> MAPElitesArchive::parse_key(const std::string& key) {
  EliteCell cell{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t end = key.find('_', start);
    const bool last = i == 3;
    // The first three fields must be followed by an underscore and the fourth must not be, which
    // rejects both missing and extra fields.
    if (last != (end == std::string::npos)) return std::nullopt;
    auto v = parse_coord(std::string_view(key).substr(start, last ? std::string::npos : end - start));
    if (!v) return std::nullopt;
    cell[i] = *v;
    start = end + 1;
  }
  // These limits span 5 * 5 * 3 * 4 = 300 cells, the figure coverage divides by.
  if (cell[0] > 4 || cell[1] > 4 || cell[2] > 2 || cell[3] > 3) return std::nullopt;
  return cell;
}

bool MAPElitesArchive::add(const StrategyGenome& genome) {
  const EliteCell cell = elite_cell(genome);
  std::lock_guard lock(mu_);
  auto it = grid_.find(cell);
  // A tie keeps the genome already stored. Comparisons with NaN are false, so a NaN fitness on
  // either side lets the newcomer in.
  if (it != grid_.end() && it->second.fitness >= genome.fitness) return false;
  grid_.insert_or_assign(cell, genome);
  return true;
}

std::optional<StrategyGenome> MAPElitesArchive::get(std::uint8_t hp, std::uint8_t db, std::uint8_t vp,
                                                    std::uint8_t af) const {
  std::lock_guard lock(mu_);
  auto it = grid_.find(EliteCell{hp, db, vp, af});
  if (it == grid_.end()) return std::nullopt;
  return it->second;
}

// Accept sees only the cell and runs under mu_, so it must not call back into the archive. Cells
// are visited in ascending coordinate order, which means that among equally fit genomes the one
// with the highest cell is returned.
template <class Accept>
std::optional<StrategyGenome> MAPElitesArchive::best_where(Accept accept) const {
  std::lock_guard lock(mu_);
  const StrategyGenome* best = nullptr;
  for (const auto& [cell, g] : grid_) {
    if (!accept(cell)) continue;
    // The later candidate wins unless the current best is strictly fitter,
    // so NaN on either side hands the place on.
    if (!best || !(best->fitness > g.fitness)) best = &g;
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<StrategyGenome> MAPElitesArchive::get_best_for_regime(const std::string& regime) const {
  // Regimes select on one axis: the upper or lower two db bins, or the top or bottom vp bin. The
  // middle bins, db 2 and vp 1, belong to no regime, and an unknown regime name gives no result.
  if (regime == "trending") return best_where([](const EliteCell& c) { return c[1] == 3 || c[1] == 4; });
  if (regime == "mean_reverting") return best_where([](const EliteCell& c) { return c[1] == 0 || c[1] == 1; });
  if (regime == "volatile") return best_where([](const EliteCell& c) { return c[2] == 2; });
  if (regime == "quiet") return best_where([](const EliteCell& c) { return c[2] == 0; });
  return std::nullopt;
}

std::optional<StrategyGenome> MAPElitesArchive::get_best_for_asset(const std::string& asset_class) const {
  std::uint8_t af;
  if (asset_class == "pm")
    af = 0;
  else if (asset_class == "crypto")
    af = 1;
  else if (asset_class == "equity")
    af = 2;
  else if (asset_class == "cross")
    af = 3;
  else
    return std::nullopt;
  return best_where([af](const EliteCell& c) { return c[3] == af; });
}

std::vector<StrategyGenome> MAPElitesArchive::get_all() const {
  std::lock_guard lock(mu_);
  std::vector<StrategyGenome> out;
  out.reserve(grid_.size());
  for (const auto& [cell, g] : grid_) out.push_back(g);
  return out;
}

// Sorts a private copy after get_all has released the lock, so writers do not wait for the sort.
// Equal fitness keeps ascending cell order because the sort is stable.
std::vector<StrategyGenome> MAPElitesArchive::best_n(std::uint64_t n) const {
  std::vector<StrategyGenome> all = get_all();
  std::stable_sort(all.begin(), all.end(),
                   [](const StrategyGenome& a, const StrategyGenome& b) { return a.fitness > b.fitness; });
  if (n < all.size()) all.resize(static_cast<std::size_t>(n));
  return all;
}

// With 75 cells filled this gives 0.25. The lock is taken inside cells_filled.
double MAPElitesArchive::coverage() const { return static_cast<double>(cells_filled()) / 300.0; }

std::size_t MAPElitesArchive::cells_filled() const {
  std::lock_guard lock(mu_);
  return grid_.size();
}

MAPElitesArchive::Snapshot MAPElitesArchive::snapshot() const {
  std::lock_guard lock(mu_);
  Snapshot out;
  for (const auto& [c, g] : grid_) {
    // The coordinates are written in the order and with the separator that parse_key expects.
    std::string key = std::to_string(c[0]) + "_" + std::to_string(c[1]) + "_" + std::to_string(c[2]) + "_" +
                      std::to_string(c[3]);
    auto& m = out[key];
    m.emplace_back("genome_id", g.genome_id);
    m.emplace_back("fitness", g.fitness);
    m.emplace_back("sharpe", g.sharpe);
    m.emplace_back("max_drawdown", g.max_drawdown);
    m.emplace_back("holding_period", g.holding_period);
    m.emplace_back("directional_bias", g.directional_bias);
    m.emplace_back("volatility_pref", g.volatility_pref);
    m.emplace_back("asset_focus", g.asset_focus);
    m.emplace_back("generation", static_cast<std::int64_t>(g.generation));
    m.emplace_back("num_trades", static_cast<std::int64_t>(g.num_trades));
    m.emplace_back("complexity", static_cast<std::int64_t>(g.complexity));
    // The archetype is optional, so its field is left out when the genome has none.
    if (g.archetype) m.emplace_back("archetype", std::string(value_text(*g.archetype)));
    m.emplace_back("source", std::string(value_text(g.source)));
  }
  return out;
}

void MAPElitesArchive::restore(const RestoreData& data) {
  // Everything is built first so that bad input leaves the archive untouched.
  std::vector<std::pair<EliteCell, StrategyGenome>> built;
  built.reserve(data.size());
  for (const auto& [key, fields] : data) {
    const auto cell = parse_key(key);
    if (!cell) bad_data("'" + key + "' is not a cell key hp_db_vp_af within the grid");
    const auto [hp, db, vp, af] = *cell;
    const std::string label = std::to_string(hp) + "_" + std::to_string(db) + "_" + std::to_string(vp) + "_" +
                              std::to_string(af);

    StrategyGenome g;
    g.genome_id = "restored_" + label;
    g.source = SpawnSource::Template;
    g.asset_focus = kAssetNames[af];
    // Fallbacks for absent fields sit on the lower edge of each bin. Cell 2_2_1 gives 0.4 of a
    // week (241920 seconds), a bias of -0.2 and a volatility preference of about 0.333.
    g.holding_period = hp / 5.0 * kWeekSeconds;
    g.directional_bias = db / 5.0 * 2.0 - 1.0;
    g.volatility_pref = vp / 3.0;

    for (const auto& [name, value] : fields) {
      if (const auto* text = std::get_if<std::string>(&value)) {
        // The identity fields are written as texts; a number there is ignored.
        if (name == "genome_id") {
          g.genome_id = *text;
        } else if (name == "asset_focus") {
          // A text of another column would move the genome out of its cell.
          if (asset_bin(*text) == af) g.asset_focus = *text;
        } else if (name == "archetype") {
          auto a = from_value_text<StrategyArchetype>(*text);
          if (!a) bad_data("cell " + key + ": unknown archetype '" + *text + "'");
          g.archetype = *a;
        } else if (name == "source") {
          auto s = from_value_text<SpawnSource>(*text);
          if (!s) bad_data("cell " + key + ": unknown source '" + *text + "'");
          g.source = *s;
        } else {
          // An unknown field holding text is an error, whereas an unknown field holding a number
          // matches no branch below and is skipped.
          bad_data("cell " + key + ": '" + name + "' must be a number, not a str");
        }
        continue;
      }
      if (is_text_field(name)) continue;
      const double v = std::get<double>(value);
      if (name == "holding_period")
        g.holding_period = v;
      else if (name == "directional_bias")
        g.directional_bias = v;
      else if (name == "volatility_pref")
        g.volatility_pref = v;
      else if (name == "fitness")
        g.fitness = v;
      else if (name == "sharpe")
        g.sharpe = v;
      else if (name == "max_drawdown")
        g.max_drawdown = v;
      else if (name == "generation")
        g.generation = to_u32(v);
      else if (name == "num_trades")
        g.num_trades = to_u32(v);
      else if (name == "complexity")
        g.complexity = to_u32(v);
    }

    // Stored values, or edge values after rounding, may bin differently from the key. The three
    // numeric axes then move to their bin centres: cell 2_2_1 becomes half a week (302400
    // seconds), bias 0.0 and preference 0.5. The asset needs no such step because its text was
    // already held to column af.
    if (elite_cell(g) != *cell) {
      g.holding_period = (hp + 0.5) / 5.0 * kWeekSeconds;
      g.directional_bias = (db + 0.5) / 5.0 * 2.0 - 1.0;
      g.volatility_pref = (vp + 0.5) / 3.0;
    }
    built.emplace_back(*cell, std::move(g));
  }

  // The lock is taken only for the replacement, so other threads see either the old contents or
  // the new ones, never a mixture.
  std::lock_guard lock(mu_);
  grid_.clear();
  // Two spellings of one cell, such as "01_0_0_0" and "1_0_0_0", both parse; the one later in key
  // order wins, here "1_0_0_0".
  for (auto& [cell, g] : built) grid_.insert_or_assign(cell, std::move(g));
}

void MAPElitesArchive::clear() {
  std::lock_guard lock(mu_);
  grid_.clear();
}

}  // namespace zv::hive
