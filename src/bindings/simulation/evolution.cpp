// Evolutionary-optimisation toolkit: records, selection, variation,
// NSGA-II and the island model.
#include "bindings/simulation/enums.hpp"
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"

#include <limits>

namespace zv::bind {

// Exposes the evolutionary-optimisation records and operators to Python, registering enumerations
// first, then record classes, then functions. Each function receives its lists as C++ vectors held
// by value, forwards them to the routine of the same name, and returns a fresh result. Nothing is
// remembered between calls, so the evolutionary loop belongs to the caller: it creates a
// population, scores it, selects, crosses and mutates, and passes counters, sigma and seeds back
// in. Routines whose cost can grow large are wrapped in `nogil` with a work estimate, while the
// remaining ones are called directly.
void register_evolution(kit::Registry& r) {
  r.add_enum<SelectionMethod>();
  // Keep this registration ahead of the classes: the IslandConfig constructor further down
  // converts MigrationTopology::Ring to a Python object for its default argument, and that
  // conversion relies on the enumeration.
  r.add_enum<MigrationTopology>();
  r.add_enum<ObjectiveDirection>();
  r.add_class<EvolutionConfig>("EvolutionConfig", [](kit::ClassBuilder<EvolutionConfig>& b) {
    b.init([](std::uint32_t pop_size, std::uint32_t generations, double mutation_rate, double crossover_rate,
              std::uint32_t tournament_size, std::uint32_t elite_count, double sigma) {
      // The values are matched to the fields by position. Neighbours such as pop_size and
      // generations, or tournament_size and elite_count, share a type, so swapping two of them
      // would still compile and quietly give a wrong configuration. Nothing is range-checked here.
      // The functions registered below take plain numbers rather than this record, so the caller
      // passes on the values it wants, such as tournament_size or sigma.
      return EvolutionConfig{pop_size, generations, mutation_rate, crossover_rate, tournament_size, elite_count, sigma};
    });
    b.readonly("pop_size", &EvolutionConfig::pop_size, "Number of individuals per generation (0 to 2**32 - 1).");
    b.readonly("generations", &EvolutionConfig::generations, "Number of generations to run (0 to 2**32 - 1).");
    b.readonly("mutation_rate", &EvolutionConfig::mutation_rate, "Probability, per gene, of a mutation.");
    b.readonly("crossover_rate", &EvolutionConfig::crossover_rate, "Probability that two parents are crossed over.");
    b.readonly("tournament_size", &EvolutionConfig::tournament_size, "Number of individuals drawn for each tournament selection.");
    b.readonly("elite_count", &EvolutionConfig::elite_count, "Number of best individuals carried unchanged into the next generation.");
    b.readonly("sigma", &EvolutionConfig::sigma, "Step size of the Gaussian mutation, relative to each gene's range.");
    b.special("__repr__", [](const EvolutionConfig& v) { return repr(v); });
  });
  r.add_class<Individual>("Individual", [](kit::ClassBuilder<Individual>& b) {
    // The genome arrives by value and is moved into the record, so the Individual owns its genes
    // and a long genome is not copied a second time at this step.
    b.init([](std::vector<double> genome, double fitness) { return Individual{std::move(genome), fitness}; });
    b.readonly("genome", &Individual::genome, "Gene values of the candidate solution.");
    b.readonly("fitness", &Individual::fitness, "Fitness of the candidate; negative infinity until evaluated.");
    b.special("__repr__", [](const Individual& v) { return repr(v); });
  });
  r.add_class<ParamBound>("ParamBound", [](kit::ClassBuilder<ParamBound>& b) {
    // Bounds are stored as given: a range with min_val above max_val is accepted here.
    // `init_population` and `gaussian_mutate` do not take ParamBound objects but three parallel
    // lists, so a caller holding these records has to unpack them in gene order.
    b.init([](std::string name, double min_val, double max_val, bool is_discrete) {
      return ParamBound{std::move(name), min_val, max_val, is_discrete};
    });
    b.readonly("name", &ParamBound::name, "Name of the parameter.");
    b.readonly("min_val", &ParamBound::min_val, "Lowest value of the parameter's range (not checked against `max_val`).");
    b.readonly("max_val", &ParamBound::max_val, "Highest value of the parameter's range.");
    b.readonly("is_discrete", &ParamBound::is_discrete, "True when the parameter takes whole numbers only.");
    b.special("__repr__", [](const ParamBound& v) { return repr(v); });
  });
  r.add_class<EvolutionResult>("EvolutionResult", [](kit::ClassBuilder<EvolutionResult>& b) {
    b.readonly("best_genome", &EvolutionResult::best_genome, "Gene values of the best individual found.");
    b.readonly("best_fitness", &EvolutionResult::best_fitness, "Fitness of the best individual found.");
    b.readonly("generations_run", &EvolutionResult::generations_run, "Number of generations the run completed.");
    b.readonly("fitness_history", &EvolutionResult::fitness_history, "Best fitness of each generation, in order.");
    b.special("__repr__", [](const EvolutionResult& v) { return repr(v); });
  });
  r.add_class<GenerationStats>("GenerationStats", [](kit::ClassBuilder<GenerationStats>& b) {
    b.readonly("generation", &GenerationStats::generation, "The generation number the caller passed to `compute_generation_stats`.");
    b.readonly("population_size", &GenerationStats::population_size, "Number of fitness values summarised.");
    // The 0.0 used for a value that is not finite looks the same as a real fitness of zero. Code
    // that reads best, mean or worst therefore can't tell the two cases apart from the record
    // alone.
    b.readonly("best_fitness", &GenerationStats::best_fitness, "Largest fitness value of the generation (0.0 if not finite).");
    // For the four fitnesses 1, 2, 3 and 4 the position is 4 // 2 = 2, counted from 0, so the
    // median reported is 3 and not the averaged 2.5.
    b.readonly("median_fitness", &GenerationStats::median_fitness, "Fitness at sorted position n // 2 (for an even count the upper of the two middle values).");
    b.readonly("mean_fitness", &GenerationStats::mean_fitness, "Mean of the fitness values (0.0 if not finite).");
    b.readonly("worst_fitness", &GenerationStats::worst_fitness, "Smallest fitness value of the generation (0.0 if not finite).");
    b.readonly("std_fitness", &GenerationStats::std_fitness, "Population standard deviation (divisor n) of the fitness values.");
    // Fitnesses 1, 2, 3 and 4 have mean 2.5 and standard deviation about 1.118, giving about
    // 0.447. Fitnesses -1 and 1 have mean 0 and so give 0.0 although they differ; a zero here does
    // not prove that the values are equal. This measures spread in fitness, whereas
    // `population_diversity` measures distance between genomes, so the two are not on the same
    // scale.
    b.readonly("diversity", &GenerationStats::diversity, "Coefficient of variation of the fitness values, std / |mean|; 0.0 when |mean| is at most 1e-12.");
    b.special("__repr__", [](const GenerationStats& v) { return repr(v); });
  });
  r.add_class<ConvergenceState>("ConvergenceState", [](kit::ClassBuilder<ConvergenceState>& b) {
    b.readonly("converged", &ConvergenceState::converged, "True when the patience or the diversity-collapse test says the run has converged.");
    b.readonly("reason", &ConvergenceState::reason, "Why it converged (\"No improvement for N generations (patience=P)\" or \"Diversity collapsed to ...\"); empty when not converged.");
    // This is the value to hand back as gens_without_improvement on the next `check_convergence`
    // call. If 4 was passed in and this generation brings no sufficient improvement, the field
    // reads 5.
    b.readonly("generations_without_improvement", &ConvergenceState::generations_without_improvement, "Generations in a row without an improvement of at least `min_improvement`, this one included.");
    b.readonly("best_fitness", &ConvergenceState::best_fitness, "The best fitness so far, as the check took it.");
    b.special("__repr__", [](const ConvergenceState& v) { return repr(v); });
  });
  r.add_class<AdaptiveMutationState>("AdaptiveMutationState", [](kit::ClassBuilder<AdaptiveMutationState>& b) {
    b.readonly("sigma", &AdaptiveMutationState::sigma, "The new mutation step size: raised (up to sigma_max) above the target success rate, lowered (down to sigma_min) below it.");
    b.readonly("success_count", &AdaptiveMutationState::success_count, "Mutations that improved fitness, as passed in.");
    b.readonly("total_count", &AdaptiveMutationState::total_count, "Mutations tried, as passed in.");
    // Example: 3 successes in 10 trials give 0.3, which is above the default target of 0.2, so
    // sigma is raised. The zero case is fixed at 0.0 because 0 / 0 has no usable value.
    b.readonly("success_rate", &AdaptiveMutationState::success_rate, "success_count / total_count; 0.0 when total_count is 0.");
    b.special("__repr__", [](const AdaptiveMutationState& v) { return repr(v); });
  });
  r.add_class<IslandConfig>("IslandConfig", [](kit::ClassBuilder<IslandConfig>& b) {
    // Only topology has a default, so the three counts must be supplied. Those counts share one
    // type and are matched by position, so their order in the parameter list and in the braces has
    // to stay the same.
    b.init(
        [](std::uint32_t n_islands, std::uint32_t migration_interval, std::uint32_t migration_count,
           MigrationTopology topology) { return IslandConfig{n_islands, migration_interval, migration_count, topology}; },
        {{"topology", kit::to_py(MigrationTopology::Ring)}});
    b.readonly("n_islands", &IslandConfig::n_islands, "Number of islands the caller keeps.");
    b.readonly("migration_interval", &IslandConfig::migration_interval, "Generations between migrations, for the caller's loop.");
    b.readonly("migration_count", &IslandConfig::migration_count, "Genomes each island sends per migration.");
    b.readonly("topology", &IslandConfig::topology, "Where the migrants go.");
    b.special("__repr__", [](const IslandConfig& v) { return repr(v); });
  });
  r.add_class<NsgaIndividual>("NsgaIndividual", [](kit::ClassBuilder<NsgaIndividual>& b) {
    b.init([](std::uint32_t index, std::vector<double> objectives) {
      // Rank and crowding distance are not constructor arguments; they start at zero and are bound
      // read-only. A rank of 0 on an object built in Python therefore does not show that the row
      // is in the first front, only that no sort has filled it in.
      return NsgaIndividual{index, std::move(objectives), 0, 0.0};
    });
    b.readonly("index", &NsgaIndividual::index, "The row of the objectives matrix it stands for.");
    b.readonly("objectives", &NsgaIndividual::objectives, "Its objective values, one per objective.");
    b.readonly("rank", &NsgaIndividual::rank, "Its Pareto front, 0 for the first (non-dominated); 0 at construction.");
    b.readonly("crowding_distance", &NsgaIndividual::crowding_distance, "Its crowding distance within its front (larger is more isolated); 0.0 at construction.");
    b.special("__repr__", [](const NsgaIndividual& v) { return repr(v); });
  });
  r.add_class<NsgaResult>("NsgaResult", [](kit::ClassBuilder<NsgaResult>& b) {
    b.readonly("selected_indices", &NsgaResult::selected_indices, "Row indices chosen by `nsga2_select`, front by front.");
    b.readonly("pareto_front_indices", &NsgaResult::pareto_front_indices, "Row indices of the first (non-dominated) front.");
    b.readonly("fronts", &NsgaResult::fronts, "Every front of the sort, each a list of row indices.");
    b.special("__repr__", [](const NsgaResult& v) { return repr(v); });
  });

  using Seq = std::vector<double>;
  using Rows = std::vector<std::vector<double>>;
  // Selection, initialisation, diversity and the NSGA-II sorts run without the
  // interpreter lock when their work is large, and stop at Ctrl-C.
  using kit::long_work;
  using kit::nogil;
  using kit::Steps;
  // Gives the work estimates a per-row cost. The empty check must come first, because front() on
  // an empty vector is undefined behaviour. Only the first row is measured, and the added 1 keeps
  // rows without objectives from counting as free: three objectives give 4, an empty row gives 1,
  // no rows give 0. The functions below capture this lambda by copy, since they are called after
  // register_evolution has returned and a reference to the local would dangle.
  auto width = [](const Rows& rows) -> std::uint64_t { return rows.empty() ? 0 : rows.front().size() + 1; };
  r.add_function("tournament_select", "(fitnesses, tournament_size=3, count=1, seed=42)",
                 "Tournament selection: select `count` individuals from population.\n"
                 "\n"
                 "Each pick is the fittest of tournament_size contenders drawn with replacement.",
                 [](Seq f, std::uint32_t ts, std::uint32_t count, std::uint64_t seed) {
                   // The inner lambda captures the parameters by reference, which works because
                   // they are locals of the outer lambda and live until `nogil` hands back its
                   // result. The minimum limits the estimate only: with ts = 5 and three
                   // fitnesses, `long_work` sees 3 while `tournament_select` still receives 5. The
                   // explicit 64-bit type is needed because ts and f.size() may differ in type and
                   // std::min takes two of the same.
                   return nogil([&](const Steps& s) { return tournament_select(f, ts, count, seed, s); },
                                long_work(count, std::min<std::uint64_t>(ts, f.size())));
                 });
  // The seed is the only random input passed down. A loop that leaves it at the default hands over
  // 42 on every call, so a caller wanting different draws per generation must vary the seed
  // itself.
  r.add_function("uniform_select", "(fitnesses, count=1, seed=42)",
                 "Uniform selection: random with equal probability.",
                 [](Seq f, std::uint32_t count, std::uint64_t seed) {
                   // The estimate uses count alone, so a large population does not raise it; the
                   // roulette and rank variants below also pass the population size.
                   return nogil([&](const Steps& s) { return uniform_select(f, count, seed, s); }, long_work(count));
                 });
  r.add_function("roulette_select", "(fitnesses, count=1, seed=42)",
                 "Roulette wheel selection: probability proportional to fitness.\n"
                 "\n"
                 "Fitnesses are shifted so the minimum becomes a small positive value,\n"
                 "ensuring valid probabilities even with negative fitnesses.",
                 [](Seq f, std::uint32_t count, std::uint64_t seed) {
                   return nogil([&](const Steps& s) { return roulette_select(f, count, seed, s); },
                                long_work(count, f.size()));
                 });
  r.add_function("rank_select", "(fitnesses, count=1, seed=42)",
                 "Rank-based selection: probability proportional to rank position.\n"
                 "\n"
                 "Individuals are sorted by fitness. Rank 1 (worst) gets weight 1,\n"
                 "rank N (best) gets weight N. Higher-ranked individuals are more\n"
                 "likely to be selected.",
                 [](Seq f, std::uint32_t count, std::uint64_t seed) {
                   return nogil([&](const Steps& s) { return rank_select(f, count, seed, s); },
                                long_work(count, f.size()));
                 });
  r.add_function("ucb1_select", "(fitnesses, selection_counts, total_selections, count=1)",
                 "UCB1 selection: Upper Confidence Bound 1.\n"
                 "\n"
                 "Balances exploitation (high fitness) with exploration (rarely selected).\n"
                 "score_i = normalized_fitness_i + sqrt(2 ln T / n_i)\n"
                 "From the multi-armed bandit literature (finite-time analysis of UCB1).",
                 [](Seq f, std::vector<std::uint64_t> counts, std::uint64_t total, std::uint32_t count) {
                   // The entries of counts belong to the fitnesses at the same positions. The
                   // binding neither updates counts nor total, so the caller must add the new
                   // picks to both before the next call. There is no seed among the arguments,
                   // unlike the other selection functions.
                   return nogil([&](const Steps& s) { return ucb1_select(f, counts, total, count, s); },
                                long_work(count, f.size()));
                 });
  r.add_function("epsilon_greedy_select", "(fitnesses, epsilon=0.1, count=1, seed=42)",
                 "Epsilon-greedy selection: with probability epsilon pick random, else pick best.",
                 [](Seq f, double epsilon, std::uint32_t count, std::uint64_t seed) {
                   return nogil([&](const Steps& s) { return epsilon_greedy_select(f, epsilon, count, seed, s); },
                                long_work(count));
                 });
  // The genome, both bounds and the discrete flags are parallel lists with one entry per gene.
  // With bounds 0 and 10 and sigma 0.1, the step scale is 0.1 * 10 = 1.0; a gene pushed to 10.3 is
  // clamped to 10. The result is returned as a new genome, because the routine works on the call's
  // own copy of the input.
  r.add_function("gaussian_mutate", "(genome, bounds_min, bounds_max, is_discrete, sigma=0.1, rate=0.1, seed=42)",
                 "Gaussian mutation: mutate genome values with Gaussian noise.\n"
                 "\n"
                 "Each gene mutates with probability rate by sigma times its range width,\n"
                 "is clamped into its bounds and rounded when discrete.",
                 [](Seq genome, Seq lo, Seq hi, std::vector<bool> disc, double sigma, double rate,
                    std::uint64_t seed) { return gaussian_mutate(genome, lo, hi, disc, sigma, rate, seed); });
  r.add_function("uniform_crossover", "(parent_a, parent_b, rate=0.5, seed=42)",
                 "Uniform crossover: combine two parent genomes.\n"
                 "\n"
                 "Each gene comes from parent_b with probability rate, else from parent_a.",
                 [](Seq a, Seq b, double rate, std::uint64_t seed) { return uniform_crossover(a, b, rate, seed); });
  r.add_function("init_population", "(bounds_min, bounds_max, is_discrete, pop_size=50, seed=42)",
                 "Initialize a random population within bounds.",
                 [](Seq lo, Seq hi, std::vector<bool> disc, std::uint32_t pop_size, std::uint64_t seed) {
                   // The number of genes is taken from the lower bounds for the estimate: 50
                   // individuals with 8 bounds pass 50 and 8.
                   return nogil([&](const Steps& s) { return init_population(lo, hi, disc, pop_size, seed, s); },
                                long_work(pop_size, lo.size()));
                 });
  r.add_function("non_dominated_sort", "(objectives)",
                 "Fast non-dominated sorting (NSGA-II).\n"
                 "\n"
                 "Returns fronts where fronts[0] is the Pareto front (non-dominated set),\n"
                 "fronts[1] is dominated only by front 0, etc.\n"
                 "\n"
                 "After \"A Fast and Elitist Multiobjective Genetic Algorithm: NSGA-II\" (2002).",
                 [width](Rows obj) {
                   // The row count goes in twice because dominance is a relation between pairs of
                   // rows, and the width stands for comparing their objectives. For 1,000 rows of
                   // three objectives the estimate receives 1,000, 1,000 and 4.
                   return nogil([&](const Steps& s) { return non_dominated_sort(obj, s); },
                                long_work(obj.size(), obj.size(), width(obj)));
                 });
  r.add_function("crowding_distance_assign", "(objectives, front_indices)",
                 "Compute crowding distance for individuals in a front.\n"
                 "\n"
                 "Returns crowding distances for each individual in the front.\n"
                 "Boundary individuals get infinite distance. Interior individuals get\n"
                 "distance proportional to the objective space around them.",
                 [width](Rows obj, std::vector<std::uint32_t> front) {
                   // Here the estimate follows the size of the front, not the whole matrix, so a
                   // small front taken from many rows counts as small work. The indices in front
                   // refer to rows of obj. Boundary members yield infinity, which callers must
                   // allow for when they sum or average the distances.
                   return nogil([&](const Steps& s) { return crowding_distance_assign(obj, front, s); },
                                long_work(front.size(), width(obj), 16));
                 });
  r.add_function("nsga2_select", "(objectives, n_select)",
                 "NSGA-II selection: select N individuals using front rank + crowding distance.\n"
                 "\n"
                 "Multi-objective evolutionary optimization. Individuals are sorted by\n"
                 "Pareto dominance rank (lower is better). Within the same rank,\n"
                 "individuals with higher crowding distance are preferred to maintain diversity.",
                 [width](Rows obj, std::uint32_t n_select) {
                   // n_select is left out of the estimate on purpose of cost: ranking looks at all
                   // rows first, so picking 1 of 1,000 rows is rated the same as picking 500.
                   return nogil([&](const Steps& s) { return nsga2_select(obj, n_select, s); },
                                long_work(obj.size(), obj.size(), width(obj)));
                 });
  r.add_function("pareto_front", "(objectives)", "Extract the Pareto front (non-dominated set) indices.",
                 [width](Rows obj) {
                   return nogil([&](const Steps& s) { return pareto_front(obj, s); },
                                long_work(obj.size(), obj.size(), width(obj)));
                 });
  r.add_function("island_migrate", "(islands, fitnesses, config)",
                 "Perform island migration: move top genomes between islands.\n"
                 "\n"
                 "Migration copies the top-K genomes from source islands to destination\n"
                 "islands based on the topology.",
                 [](std::vector<Population> islands, Rows fitnesses, const IslandConfig& config) {
                   // The islands are held by value, so the caller's own populations stay as they
                   // were and the returned ones must be used. Entry j of fitnesses[i] scores
                   // genome j of islands[i]. No generation number is passed, so this call can't
                   // judge whether a migration is due; the caller applies migration_interval
                   // before calling.
                   return island_migrate(islands, fitnesses, config);
                 });
  // The cycle restarts after four islands. Six islands get RouletteWheel, Rank, UCB1,
  // EpsilonGreedy, RouletteWheel and Rank, in that order.
  r.add_function("island_selection_methods", "(n_islands)",
                 "Get the default selection method for each island.\n"
                 "\n"
                 "Assigns different selection methods to each island for diversity.\n"
                 "Methods cycle through: RouletteWheel, Rank, UCB1, EpsilonGreedy.",
                 [](std::uint32_t n) { return island_selection_methods(n); });
  r.add_function("check_convergence",
                 "(best_fitness, diversity, prev_best_fitness, gens_without_improvement, patience=20, "
                 "min_improvement=1e-4, diversity_threshold=0.01)",
                 "Check if evolution has converged.\n"
                 "\n"
                 "Returns convergence state based on:\n"
                 "1. Patience: no improvement for `patience` generations\n"
                 "2. Diversity collapse: population diversity below threshold",
                 [](double best, double diversity, double prev, std::uint32_t stale, std::uint32_t patience,
                    double min_improvement, double threshold) {
                   // The history comes entirely from the caller through prev and stale. With the
                   // default min_improvement of 1e-4, going from 1.0 to 1.00005 does not count as
                   // an improvement, while going to 1.0002 does. The threshold must suit whichever
                   // diversity measure is passed in.
                   return check_convergence(best, diversity, prev, stale, patience, min_improvement, threshold);
                 });
  // No sigma is kept between calls: the returned sigma has to be passed as current_sigma next
  // time, with counts gathered since. The last four arguments are all doubles matched by position,
  // so a changed order would compile unnoticed.
  r.add_function("adapt_mutation_sigma",
                 "(current_sigma, success_count, total_count, target_success_rate=0.2, adaptation_factor=1.5, "
                 "sigma_min=0.001, sigma_max=2.0)",
                 "Adapt mutation sigma using the 1/5 success rule.\n"
                 "\n"
                 "If the success rate is above the target (default 0.2), increase sigma\n"
                 "to explore more broadly. If below, decrease sigma to fine-tune.\n"
                 "The rule comes from the evolution-strategies literature.",
                 [](double sigma, std::uint32_t ok, std::uint32_t total, double target, double factor, double lo,
                    double hi) { return adapt_mutation_sigma(sigma, ok, total, target, factor, lo, hi); });
  r.add_function("population_diversity", "(population)",
                 "Compute population diversity as the mean pairwise distance between genomes.\n"
                 "\n"
                 "Uses normalized L2 distance. Returns 0.0 for populations with fewer than\n"
                 "2 individuals. Higher values indicate more diverse populations.",
                 [width](Population pop) {
                   // The mean runs over pairs, so cost grows with the square of the population:
                   // 100 genomes make 4,950 distinct pairs. Population has the same shape as Rows,
                   // which lets `width` measure the genome length.
                   return nogil([&](const Steps& s) { return population_diversity(pop, s); },
                                long_work(pop.size(), pop.size(), width(pop)));
                 });
  r.add_function("compute_generation_stats", "(generation, fitnesses)",
                 "Compute per-generation statistics from fitness values.",
                 [](std::uint32_t generation, Seq f) { return compute_generation_stats(generation, f); });
}

}  // namespace zv::bind
