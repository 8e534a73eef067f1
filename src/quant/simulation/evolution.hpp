// Evolutionary-optimisation toolkit: records, selection operators, variation,
// diversity and convergence, NSGA-II multi-objective selection and the island
// model. Every operator is a stateless function; the seeded ones own a fresh
// 64-bit LCG (state seed + 1, stepped before each read) for one call.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/enums.hpp"

namespace zv {

// The enumerators carry no explicit values, so they run from 0 in the order written, and the name
// table in EnumTraits below lists its strings in that same order. Insert or reorder a value in
// both places together.
enum class SelectionMethod : std::uint8_t { Tournament, Uniform, RouletteWheel, Rank, Ucb1, EpsilonGreedy };
enum class MigrationTopology : std::uint8_t { Ring, FullyConnected };
enum class ObjectiveDirection : std::uint8_t { Maximize, Minimize };

// names[i] belongs to the enumerator whose underlying value is i: Rank is 3 and names[3] is
// "Rank". The array length is written out by hand, so raising it without adding a string still
// compiles and leaves an empty name at the end.
template <>
struct EnumTraits<SelectionMethod> {
  static constexpr std::string_view class_name = "SelectionMethod";
  static constexpr std::array<std::string_view, 6> names{"Tournament", "Uniform", "RouletteWheel",
                                                         "Rank",       "Ucb1",    "EpsilonGreedy"};
  static constexpr std::array<std::string_view, 6> str = names;
  static constexpr std::array<std::string_view, 0> stored{};
};
template <>
struct EnumTraits<MigrationTopology> {
  static constexpr std::string_view class_name = "MigrationTopology";
  static constexpr std::array<std::string_view, 2> names{"Ring", "FullyConnected"};
  static constexpr std::array<std::string_view, 2> str = names;
  static constexpr std::array<std::string_view, 0> stored{};
};
template <>
struct EnumTraits<ObjectiveDirection> {
  static constexpr std::string_view class_name = "ObjectiveDirection";
  static constexpr std::array<std::string_view, 2> names{"Maximize", "Minimize"};
  static constexpr std::array<std::string_view, 2> str = names;
  static constexpr std::array<std::string_view, 0> stored{};
};

struct Individual {
  std::vector<double> genome;
  // Negative infinity ranks an unscored individual below any finite fitness in a greater-than
  // comparison. A default of 0.0 would let it beat individuals with negative scores.
  double fitness = -std::numeric_limits<double>::infinity();
};
// The default range is the single point 0.0, so both ends must be set before the bound describes a
// usable interval. The struct itself does not check that min_val is at most max_val.
struct ParamBound {
  std::string name;
  double min_val = 0.0;
  double max_val = 0.0;
  bool is_discrete = false;
};
struct EvolutionConfig {
  std::uint32_t pop_size = 50;
  std::uint32_t generations = 100;
  double mutation_rate = 0.1;
  double crossover_rate = 0.7;
  std::uint32_t tournament_size = 3;
  std::uint32_t elite_count = 2;
  double sigma = 0.1;
};
// A default-constructed result has best_fitness 0.0, unlike Individual, which starts at negative
// infinity. The empty best_genome and zero generations_run tell such a result from a real score of
// zero.
struct EvolutionResult {
  std::vector<double> best_genome;
  double best_fitness = 0.0;
  std::uint32_t generations_run = 0;
  std::vector<double> fitness_history;
};
struct GenerationStats {
  std::uint32_t generation = 0;
  std::uint32_t population_size = 0;
  double best_fitness = 0.0;
  double median_fitness = 0.0;
  double mean_fitness = 0.0;
  double worst_fitness = 0.0;
  double std_fitness = 0.0;
  // compute_generation_stats is given fitness values but no genomes, so a genome-based spread
  // cannot come from its arguments. population_diversity is the function here that takes the
  // genomes.
  double diversity = 0.0;
};
// Nothing is remembered between calls: check_convergence takes the previous best and the stall
// count by value. The caller carries both from one generation to the next.
struct ConvergenceState {
  bool converged = false;
  std::string reason;
  std::uint32_t generations_without_improvement = 0;
  double best_fitness = 0.0;
};
struct AdaptiveMutationState {
  double sigma = 0.0;
  std::uint32_t success_count = 0;
  std::uint32_t total_count = 0;
  double success_rate = 0.0;
};
// island_migrate receives this config but no generation number, so it cannot tell from its
// arguments whether migration_interval has elapsed. Deciding when to call it rests with the
// caller.
struct IslandConfig {
  std::uint32_t n_islands = 4;
  std::uint32_t migration_interval = 5;
  std::uint32_t migration_count = 2;
  MigrationTopology topology = MigrationTopology::Ring;
};
struct NsgaIndividual {
  std::uint32_t index = 0;
  std::vector<double> objectives;
  std::uint32_t rank = 0;
  double crowding_distance = 0.0;
};
// The members are indices, not copies of objective rows, so a result means something only beside
// the objectives it was computed from. Reordering those rows makes it stale.
struct NsgaResult {
  std::vector<std::uint32_t> selected_indices;
  std::vector<std::uint32_t> pareto_front_indices;
  std::vector<std::vector<std::uint32_t>> fronts;
};

std::string repr(const Individual& v);
std::string repr(const ParamBound& v);
std::string repr(const EvolutionConfig& v);
std::string repr(const EvolutionResult& v);
std::string repr(const GenerationStats& v);
std::string repr(const ConvergenceState& v);
std::string repr(const AdaptiveMutationState& v);
std::string repr(const IslandConfig& v);
std::string repr(const NsgaIndividual& v);
std::string repr(const NsgaResult& v);

// The functions below that can run long call between_steps (when given)
// between steps of their work, and build their result in their own storage.
using Indices = std::vector<std::uint64_t>;
using Genome = std::vector<double>;
using Population = std::vector<Genome>;

// The generator restarts on each call, so the same inputs and seed give the same picks. Pass a
// different seed per generation, and different seeds to operators used together: seed 7 starts
// each of them at state 8, and they would then read the same random stream.
Indices tournament_select(const std::vector<double>& f, std::uint32_t tournament_size, std::uint32_t count,
                          std::uint64_t seed, const std::function<void()>& between_steps = {});
Indices uniform_select(const std::vector<double>& f, std::uint32_t count, std::uint64_t seed,
                       const std::function<void()>& between_steps = {});
Indices roulette_select(const std::vector<double>& f, std::uint32_t count, std::uint64_t seed,
                        const std::function<void()>& between_steps = {});
Indices rank_select(const std::vector<double>& f, std::uint32_t count, std::uint64_t seed,
                    const std::function<void()>& between_steps = {});
// There is no seed, so nothing here is drawn from the seeded generator. selection_counts is const
// and total_selections is passed by value, so the caller must update both after using the picks,
// or the next call sees the same history.
Indices ucb1_select(const std::vector<double>& f, const std::vector<std::uint64_t>& selection_counts,
                    std::uint64_t total_selections, std::uint32_t count,
                    const std::function<void()>& between_steps = {});
// epsilon comes before count, and double and integer convert into each other silently, so swapped
// arguments still compile.
Indices epsilon_greedy_select(const std::vector<double>& f, double epsilon, std::uint32_t count, std::uint64_t seed,
                              const std::function<void()>& between_steps = {});

// Bounds arrive as three parallel vectors rather than as ParamBound records, so position i must
// describe the same gene in genome and in each of them. sigma precedes rate here, the reverse of
// their order in EvolutionConfig, and both are doubles.
Genome gaussian_mutate(const Genome& genome, const std::vector<double>& bounds_min,
                       const std::vector<double>& bounds_max, const std::vector<bool>& is_discrete, double sigma,
                       double rate, std::uint64_t seed);
// One child is returned per call and the parents are left untouched, so a pair of children takes
// two calls.
Genome uniform_crossover(const Genome& a, const Genome& b, double rate, std::uint64_t seed);
Population init_population(const std::vector<double>& bounds_min, const std::vector<double>& bounds_max,
                           const std::vector<bool>& is_discrete, std::uint32_t pop_size, std::uint64_t seed,
                           const std::function<void()>& between_steps = {});
double population_diversity(const Population& population, const std::function<void()>& between_steps = {});
GenerationStats compute_generation_stats(std::uint32_t generation, const std::vector<double>& fitnesses);
// diversity sits between the two fitness values and all three are doubles, so a wrong order
// compiles without complaint.
ConvergenceState check_convergence(double best_fitness, double diversity, double prev_best_fitness,
                                   std::uint32_t gens_without_improvement, std::uint32_t patience,
                                   double min_improvement, double diversity_threshold);
AdaptiveMutationState adapt_mutation_sigma(double current_sigma, std::uint32_t success_count,
                                           std::uint32_t total_count, double target_success_rate,
                                           double adaptation_factor, double sigma_min, double sigma_max);

// No ObjectiveDirection is accepted, so the rows must already share one sense. Negate an objective
// that runs the other way before calling.
std::vector<std::vector<std::uint32_t>> non_dominated_sort(const std::vector<std::vector<double>>& objectives,
                                                           const std::function<void()>& between_steps = {});
// Takes one front at a time, as indices into objectives, which is the form of the inner vectors
// from non_dominated_sort. Crowding distances are meant for comparing members of the same front.
std::vector<double> crowding_distance_assign(const std::vector<std::vector<double>>& objectives,
                                             const std::vector<std::uint32_t>& front,
                                             const std::function<void()>& between_steps = {});
// NSGA-II takes whole fronts in rank order and uses crowding distance to split the front that no
// longer fits. With fronts of 3 and 4 members and n_select 5, that means all 3 of the first and 2
// of the second.
NsgaResult nsga2_select(const std::vector<std::vector<double>>& objectives, std::uint32_t n_select,
                        const std::function<void()>& between_steps = {});
std::vector<std::uint32_t> pareto_front(const std::vector<std::vector<double>>& objectives,
                                        const std::function<void()>& between_steps = {});

// Only populations come back, while the input islands and fitnesses stay as they were. Once
// genomes have moved, the old fitness rows no longer line up with them, so score the new
// populations before selecting again.
std::vector<Population> island_migrate(const std::vector<Population>& islands,
                                       const std::vector<std::vector<double>>& fitnesses, const IslandConfig& config);
std::vector<SelectionMethod> island_selection_methods(std::uint32_t n_islands);

}  // namespace zv
