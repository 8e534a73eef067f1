/*
 * Supplies the steps of an evolutionary search as separate functions: choosing parents, varying
 * genomes, measuring a population, ranking by several objectives and moving genomes between
 * islands. The caller owns the loop and carries populations, fitness values and counters from one
 * call to the next, as nothing is stored here. Functions that need randomness build a fresh Gen
 * from the seed argument, so equal inputs repeat the same result, and reusing a seed repeats the
 * same draws. Higher fitness and higher objective values are better throughout. Many of the longer
 * loops call between_steps, and an exception from it passes straight to the caller.
 */
#include "quant/simulation/evolution.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <numeric>
#include <stdexcept>

#include "core/numfmt.hpp"
#include "core/random.hpp"
#include "quant/common/window_kernels.hpp"

namespace zv {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The module's one order on fitness values: NaN ranks below every number,
// so a sort never meets an inconsistent comparison and NaN is never preferred.
bool fit_less(double a, double b) { return std::isnan(a) ? !std::isnan(b) : (!std::isnan(b) && a < b); }

// The sequence of draws is part of each function's result: adding, dropping or reordering a draw
// changes every later value for the same seed.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : g_(seed + 1) {}  // wraps at the top of the range
  double uniform() { return u64_to_unit(g_.next_u64()); }
  // n must not be zero; the selectors return early on an empty population for this reason.
  std::uint64_t index(std::uint64_t n) { return g_.next_u64() % n; }
  double normal() {
    // Box-Muller transform, always using two draws, taken in separate statements so their order is
    // fixed. The floor of 1e-15 keeps log away from 0 and limits the result to about 8.3 in
    // magnitude.
    const double ua = uniform();
    const double ub = uniform();
    return std::cos(kTwoPi * ub) * std::sqrt(-2.0 * std::log(std::max(ua, 1e-15)));
  }

 private:
  Lcg64 g_;
};

// Returns an empty vector with room for count items. A count beyond the vector's limit is reported
// as bad_alloc, so callers meet one exception type for every request that is too large.
template <class T>
std::vector<T> sized(std::uint64_t count) {
  std::vector<T> v;
  try {
    v.reserve(static_cast<std::size_t>(count));
  } catch (const std::length_error&) {
    throw std::bad_alloc();
  }
  return v;
}

// True when a is nowhere worse than b and better at least once, over their common length. {2, 3}
// dominates {2, 1}, while {3, 1} and {2, 2} do not dominate each other, nor do equal rows.
bool dominates(const std::vector<double>& a, const std::vector<double>& b) {
  const std::size_t m = std::min(a.size(), b.size());
  bool better = false;
  for (std::size_t k = 0; k < m; ++k) {
    if (b[k] > a[k]) return false;
    if (a[k] > b[k]) better = true;
  }
  return better;
}

}  // namespace

// --- reprs -----------------------------------------------------------------------------

std::string repr(const Individual& v) {
  return "Individual(dim=" + std::to_string(v.genome.size()) + ", fitness=" + fmt_fixed(v.fitness, 6) + ")";
}
std::string repr(const ParamBound& v) {
  return "ParamBound('" + v.name + "', [" + fmt_fixed(v.min_val, 2) + ", " + fmt_fixed(v.max_val, 2) +
         "], discrete=" + (v.is_discrete ? "true" : "false") + ")";
}
std::string repr(const EvolutionConfig& v) {
  return "EvolutionConfig(pop=" + std::to_string(v.pop_size) + ", gen=" + std::to_string(v.generations) +
         ", mut_rate=" + fmt_fixed(v.mutation_rate, 2) + ", cx_rate=" + fmt_fixed(v.crossover_rate, 2) + ")";
}
std::string repr(const EvolutionResult& v) {
  return "EvolutionResult(fitness=" + fmt_fixed(v.best_fitness, 6) + ", gens=" + std::to_string(v.generations_run) +
         ")";
}
std::string repr(const GenerationStats& v) {
  return "GenerationStats(gen=" + std::to_string(v.generation) + ", best=" + fmt_fixed(v.best_fitness, 4) +
         ", median=" + fmt_fixed(v.median_fitness, 4) + ", diversity=" + fmt_fixed(v.diversity, 4) + ")";
}
std::string repr(const ConvergenceState& v) {
  if (v.converged) return "ConvergenceState(converged=True, reason='" + v.reason + "')";
  return "ConvergenceState(converged=False, stale_gens=" + std::to_string(v.generations_without_improvement) + ")";
}
std::string repr(const AdaptiveMutationState& v) {
  return "AdaptiveMutationState(sigma=" + fmt_fixed(v.sigma, 4) + ", success_rate=" + fmt_fixed(v.success_rate, 2) +
         ")";
}
std::string repr(const IslandConfig& v) {
  return "IslandConfig(islands=" + std::to_string(v.n_islands) + ", interval=" + std::to_string(v.migration_interval) +
         ", topology=" + std::string(EnumTraits<MigrationTopology>::names[static_cast<std::size_t>(v.topology)]) + ")";
}
std::string repr(const NsgaIndividual& v) {
  return "NsgaIndividual(idx=" + std::to_string(v.index) + ", rank=" + std::to_string(v.rank) +
         ", crowd=" + fmt_fixed(v.crowding_distance, 4) + ")";
}
std::string repr(const NsgaResult& v) {
  return "NsgaResult(selected=" + std::to_string(v.selected_indices.size()) +
         ", pareto_size=" + std::to_string(v.pareto_front_indices.size()) + ")";
}

// --- selection -------------------------------------------------------------------------

Indices tournament_select(const std::vector<double>& f, std::uint32_t tournament_size, std::uint32_t count,
                          std::uint64_t seed, const std::function<void()>& between_steps) {
  const std::size_t n = f.size();
  if (n == 0) return {};
  Indices out = sized<std::uint64_t>(count);
  Gen g(seed);
  // Capped at the population size, although entrants are drawn with replacement and may repeat. A
  // size of 0 or 1 leaves a single draw, which makes the pick uniform.
  const std::uint64_t k = std::min<std::uint64_t>(tournament_size, n);
  for (std::uint32_t p = 0; p < count; ++p) {
    std::uint64_t win = g.index(n);
    double v = f[win];
    for (std::uint64_t t = 1; t < k; ++t) {
      const std::uint64_t c = g.index(n);
      // With fitness {1, 5, 2} and draws 2, 1, 2 the winner moves from 2 to 1 and stays there; an
      // equal fitness does not displace the earlier entrant.
      if (f[c] > v) {
        win = c;
        v = f[c];
      }
    }
    out.push_back(win);
    if (between_steps) between_steps();
  }
  return out;
}

Indices uniform_select(const std::vector<double>& f, std::uint32_t count, std::uint64_t seed,
                       const std::function<void()>& between_steps) {
  const std::size_t n = f.size();
  if (n == 0) return {};
  Indices out = sized<std::uint64_t>(count);
  Gen g(seed);
  for (std::uint32_t p = 0; p < count; ++p) {
    // Only the length of f matters here, and the same index can be chosen more than once.
    out.push_back(g.index(n));
    if (between_steps) between_steps();
  }
  return out;
}

Indices roulette_select(const std::vector<double>& f, std::uint32_t count, std::uint64_t seed,
                        const std::function<void()>& between_steps) {
  const std::size_t n = f.size();
  if (n == 0) return {};
  double m = kInf;
  for (double v : f)
    if (v < m) m = v;
  std::vector<double> w(n);
  double total = -0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // Shifting by the minimum makes negative fitness usable, and the small constant leaves the
    // worst entry a slight chance and keeps the total above zero when all are equal. Fitness {1,
    // 3} gives weights 0.000001 and 2.000001.
    w[i] = (f[i] - m) + 1e-6;
    total += w[i];
  }
  Indices out = sized<std::uint64_t>(count);
  Gen g(seed);
  for (std::uint32_t p = 0; p < count; ++p) {
    double r = g.uniform() * total;
    // The fallback when rounding leaves r just above zero after the last weight, or when NaN makes
    // every r <= 0 test false.
    std::uint64_t pick = n - 1;
    for (std::size_t i = 0; i < n; ++i) {
      r -= w[i];
      if (r <= 0.0) {
        pick = i;
        break;
      }
    }
    out.push_back(pick);
    if (between_steps) between_steps();
  }
  return out;
}

Indices rank_select(const std::vector<double>& f, std::uint32_t count, std::uint64_t seed,
                    const std::function<void()>& between_steps) {
  const std::size_t n = f.size();
  if (n == 0) return {};
  std::vector<std::uint64_t> order(n);
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) { return fit_less(f[a], f[b]); });
  // n (n + 1) / 2 exactly: halve whichever factor is even first.
  const std::uint64_t nn = n;
  const std::uint64_t t = nn % 2 == 0 ? (nn / 2) * (nn + 1) : nn * ((nn + 1) / 2);
  const double total = static_cast<double>(t);
  Indices out = sized<std::uint64_t>(count);
  Gen g(seed);
  for (std::uint32_t p = 0; p < count; ++p) {
    // The weight is the rank, 1 for the worst up to n for the best. With n = 4 the total is 10; a
    // draw of 0.5 gives r = 5, which falls to 4, 2 and then -1, so the third worst is picked.
    double r = g.uniform() * total;
    std::uint64_t pick = order[n - 1];
    for (std::size_t k = 0; k < n; ++k) {
      r -= static_cast<double>(k + 1);
      if (r <= 0.0) {
        pick = order[k];
        break;
      }
    }
    out.push_back(pick);
    if (between_steps) between_steps();
  }
  return out;
}

Indices ucb1_select(const std::vector<double>& f, const std::vector<std::uint64_t>& selection_counts,
                    std::uint64_t total_selections, std::uint32_t count, const std::function<void()>& between_steps) {
  const std::size_t n = f.size();
  if (n == 0) return {};
  double m = kInf, mx = -kInf;
  for (double v : f) {
    if (v < m) m = v;
    if (v > mx) mx = v;
  }
  // The floor avoids dividing by zero when all fitness values are equal; the fitness term is then
  // 0 and the counts decide.
  const double range = std::max(mx - m, 1e-12);
  // Plain unsigned arithmetic: the largest count wraps to 0, and ln(0) makes
  // the bonus non-finite, which the score guard turns into 0.0.
  const double bonus = 2.0 * std::log(static_cast<double>(total_selections + 1));
  std::vector<double> score(n);
  for (std::size_t i = 0; i < n; ++i) {
    // A missing or zero count is treated as 1. With total_selections 99 the bonus is about 9.21,
    // so a count of 1 adds 3.03 and a count of 4 adds 1.52: the rarely chosen entry wins even if
    // the other has the best fitness.
    const double c =
        i < selection_counts.size() ? static_cast<double>(std::max<std::uint64_t>(selection_counts[i], 1)) : 1.0;
    const double s = std::sqrt(bonus / c) + (f[i] - m) / range;
    score[i] = std::isfinite(s) ? s : 0.0;
  }
  Indices out = sized<std::uint64_t>(count);
  for (std::uint32_t p = 0; p < count; ++p) {
    std::size_t b = 0;
    double v = score[0];
    // Equal scores go to the later index, because only a strictly greater v blocks the
    // replacement.
    for (std::size_t i = 0; i < n; ++i)
      if (!(v > score[i])) {
        b = i;
        v = score[i];
      }
    out.push_back(b);
    // Removes the entry from later picks, so the first n picks are distinct. Once every score is
    // -infinity the tie rule returns n - 1 each time: n = 3 and count = 5 end with index 2 twice.
    score[b] = -kInf;
    if (between_steps) between_steps();
  }
  return out;
}

Indices epsilon_greedy_select(const std::vector<double>& f, double epsilon, std::uint32_t count, std::uint64_t seed,
                              const std::function<void()>& between_steps) {
  const std::size_t n = f.size();
  if (n == 0) return {};
  std::size_t best = 0;
  double v = f[0];
  for (std::size_t i = 0; i < n; ++i)
    if (!(v > f[i])) {
      best = i;
      v = f[i];
    }
  Indices out = sized<std::uint64_t>(count);
  Gen g(seed);
  for (std::uint32_t p = 0; p < count; ++p) {
    // A random pick uses two draws and a greedy pick one. The random pick covers the whole
    // population, so it can also land on the best entry.
    if (g.uniform() < epsilon)
      out.push_back(g.index(n));
    else
      out.push_back(best);
    if (between_steps) between_steps();
  }
  return out;
}

// --- variation, diversity, statistics ----------------------------------------------------

Genome gaussian_mutate(const Genome& genome, const std::vector<double>& bounds_min,
                       const std::vector<double>& bounds_max, const std::vector<bool>& is_discrete, double sigma,
                       double rate, std::uint64_t seed) {
  Genome out(genome);
  // Genes past the shorter bounds list have no range and are returned unchanged.
  const std::size_t L = std::min({genome.size(), bounds_min.size(), bounds_max.size()});
  Gen g(seed);
  for (std::size_t i = 0; i < L; ++i) {
    // A skipped gene uses one draw and a mutated one three. A NaN rate fails the comparison and
    // mutates nothing.
    if (!(g.uniform() < rate)) continue;
    double lo = bounds_min[i], hi = bounds_max[i];
    const double z = g.normal();
    // The step scales with the width of the bounds: in 0 to 10 with sigma 0.1 and z = 1.5, a gene
    // of 4 moves to 5.5. Crossed bounds make the width negative, which only flips the step's sign.
    double v = (hi - lo) * (z * sigma) + genome[i];
    // Crossed bounds still describe a range: clamp into it. A NaN bound
    // clamps nothing on its side (its comparisons are false).
    if (lo > hi) std::swap(lo, hi);
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    // Rounding comes after the clamp so that the stored value is whole; with whole-number bounds
    // it also stays in range.
    if (i < is_discrete.size() && is_discrete[i]) v = std::round(v);
    out[i] = v;
  }
  return out;
}

Genome uniform_crossover(const Genome& a, const Genome& b, double rate, std::uint64_t seed) {
  const std::size_t n = std::min(a.size(), b.size());
  Genome child(n);
  Gen g(seed);
  // rate is the chance of taking a gene from b, so 0.25 takes about a quarter of the child from b.
  // Genes past the shorter parent are dropped.
  for (std::size_t i = 0; i < n; ++i) child[i] = g.uniform() < rate ? b[i] : a[i];
  return child;
}

Population init_population(const std::vector<double>& bounds_min, const std::vector<double>& bounds_max,
                           const std::vector<bool>& is_discrete, std::uint32_t pop_size, std::uint64_t seed,
                           const std::function<void()>& between_steps) {
  const std::size_t d = std::min(bounds_min.size(), bounds_max.size());
  // Checks that the genomes' total bytes, at 8 per gene, fit in size_t. Dividing avoids
  // overflowing the product under test, and the d != 0 test avoids dividing by zero.
  if (d != 0 && pop_size > std::numeric_limits<std::size_t>::max() / 8 / d) throw std::bad_alloc();
  Population pop = sized<Genome>(pop_size);
  Gen g(seed);
  for (std::uint32_t p = 0; p < pop_size; ++p) {
    Genome x(d);
    for (std::size_t i = 0; i < d; ++i) {
      double v = g.uniform() * (bounds_max[i] - bounds_min[i]) + bounds_min[i];
      if (i < is_discrete.size() && is_discrete[i]) v = std::round(v);
      x[i] = v;
    }
    pop.push_back(std::move(x));
    if (between_steps) between_steps();
  }
  return pop;
}

// Mean Euclidean distance over all pairs, divided by the length of the first genome. {0, 0} and
// {3, 4} are 5 apart, giving 2.5. The work grows with the square of the population.
double population_diversity(const Population& pop, const std::function<void()>& between_steps) {
  const std::size_t n = pop.size();
  if (n < 2) return 0.0;
  const double d = static_cast<double>(pop[0].size());
  if (d == 0.0) return 0.0;
  double sum = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = j + 1; k < n; ++k) {
      const std::size_t m = std::min(pop[j].size(), pop[k].size());
      double ss = 0.0;
      for (std::size_t l = 0; l < m; ++l) ss += (pop[j][l] - pop[k][l]) * (pop[j][l] - pop[k][l]);
      sum += std::sqrt(ss) / d;
    }
    if (between_steps) between_steps();
  }
  const double nf = static_cast<double>(n);
  const double r = sum / (nf * (nf - 1.0) / 2.0);
  return std::isfinite(r) ? r : 0.0;
}

GenerationStats compute_generation_stats(std::uint32_t generation, const std::vector<double>& f) {
  GenerationStats s;
  s.generation = generation;
  const std::size_t n = f.size();
  if (n == 0) return s;
  auto fin = [](double v) { return std::isfinite(v) ? v : 0.0; };
  double sum = 0.0;
  for (double v : f) sum += v;
  const double nf = static_cast<double>(n);
  const double mean = sum / nf;
  double ss = 0.0;
  for (double v : f) ss += (v - mean) * (v - mean);
  // Divides by n, treating the fitness list as the whole population rather than a sample.
  const double sd = std::sqrt(ss / nf);
  std::vector<double> sorted(f);
  std::sort(sorted.begin(), sorted.end(), fit_less);
  s.best_fitness = fin(sorted.back());
  s.worst_fitness = fin(sorted.front());
  // For an even count this is the upper of the two middle values, not their average.
  s.median_fitness = fin(sorted[n / 2]);
  s.mean_fitness = fin(mean);
  s.std_fitness = fin(sd);
  // Spread of fitness relative to its mean, unrelated to the genome distances of
  // population_diversity: {1, 3} has mean 2 and deviation 1, so 0.5. A mean near zero gives 0.
  s.diversity = fin(std::fabs(mean) > 1e-12 ? sd / std::fabs(mean) : 0.0);
  // A population beyond 2^32 - 1 saturates rather than wrapping to a small count.
  s.population_size = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(n);
  return s;
}

ConvergenceState check_convergence(double best_fitness, double diversity, double prev_best_fitness,
                                   std::uint32_t gens_without_improvement, std::uint32_t patience,
                                   double min_improvement, double diversity_threshold) {
  ConvergenceState c;
  const double improvement = best_fitness - prev_best_fitness;
  if (improvement > min_improvement) {
    c.generations_without_improvement = 0;
    c.best_fitness = best_fitness;
  } else {
    c.generations_without_improvement = gens_without_improvement + 1u;  // 32-bit wrap as specified
    // Keeping the old best lets small gains add up. With min_improvement 0.01 and a best of 1.0,
    // reaching 1.005 counts as stale, but 1.012 next is measured against 1.0 and resets the
    // counter.
    c.best_fitness = prev_best_fitness;
  }
  const std::uint32_t stale = c.generations_without_improvement;
  // Tested before diversity, so its reason is the one reported when both hold. A patience of 0
  // converges at once, even right after an improvement.
  if (stale >= patience) {
    c.converged = true;
    c.reason = "No improvement for " + std::to_string(stale) + " generations (patience=" + std::to_string(patience) +
               ")";
  } else if (diversity >= 0.0 && diversity < diversity_threshold) {
    // A negative or NaN diversity skips this check, which lets a caller turn it off.
    c.converged = true;
    c.reason = "Diversity collapsed to " + fmt_fixed(diversity, 6) + " (threshold=" + fmt_fixed(diversity_threshold, 6) +
               ")";
  }
  return c;
}

AdaptiveMutationState adapt_mutation_sigma(double current_sigma, std::uint32_t success_count,
                                           std::uint32_t total_count, double target_success_rate,
                                           double adaptation_factor, double sigma_min, double sigma_max) {
  AdaptiveMutationState s;
  s.success_count = success_count;
  s.total_count = total_count;
  s.sigma = current_sigma;
  if (total_count == 0) return s;
  const double rate = static_cast<double>(success_count) / static_cast<double>(total_count);
  s.success_rate = rate;
  // More successes than the target widen the steps and fewer narrow them. With 3 of 10 against a
  // target of 0.2 and a factor of 1.5, sigma goes from 0.1 to 0.15. An exact match leaves sigma as
  // given, without clamping.
  if (rate > target_success_rate) {
    const double up = current_sigma * adaptation_factor;
    // std::min returns its first argument when that is NaN, so NaN needs its own test.
    s.sigma = std::isnan(up) ? sigma_max : std::min(up, sigma_max);
  } else if (rate < target_success_rate) {
    const double down = current_sigma / adaptation_factor;
    s.sigma = std::isnan(down) ? sigma_min : std::max(down, sigma_min);
  }
  return s;
}

// --- NSGA-II ---------------------------------------------------------------------------

std::vector<std::vector<std::uint32_t>> non_dominated_sort(const std::vector<std::vector<double>>& obj,
                                                           const std::function<void()>& between_steps) {
  const std::size_t n = obj.size();
  if (n == 0) return {};
  // Rows of one common, non-zero length: compare each pair once, column by
  // column, and keep the dominated sets as bits. Same fronts, same order.
  const std::size_t m = obj[0].size();
  if (m > 0 && std::all_of(obj.begin(), obj.end(), [m](const std::vector<double>& r) { return r.size() == m; })) {
    // One objective after another: with n = 3, objective 1 of row 1 sits at 1 * 3 + 1 = 4.
    std::vector<double> cols(n * m);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t k = 0; k < m; ++k) cols[k * n + i] = obj[i][k];
    return quant::kern::pareto_fronts(cols.data(), n, m, between_steps);
  }
  // Used when rows differ in length or are empty. c[p] counts the rows that dominate p, and s[p]
  // lists the rows that p dominates.
  std::vector<std::uint64_t> c(n, 0);
  std::vector<std::vector<std::uint32_t>> s(n);
  std::vector<std::uint32_t> first;
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t q = 0; q < n; ++q) {
      if (q == p) continue;
      if (dominates(obj[p], obj[q]))
        s[p].push_back(static_cast<std::uint32_t>(q));
      else if (dominates(obj[q], obj[p]))
        ++c[p];
    }
    if (c[p] == 0) first.push_back(static_cast<std::uint32_t>(p));
    if (between_steps) between_steps();
  }
  std::vector<std::vector<std::uint32_t>> fronts{first};
  for (;;) {
    // Peels off one front at a time: a row joins the next front when its last dominator is
    // removed. The new front is built apart because push_back may move the vector that
    // fronts.back() refers to during the walk.
    std::vector<std::uint32_t> next;
    for (std::uint32_t p : fronts.back())
      for (std::uint32_t q : s[p])
        if (--c[q] == 0) next.push_back(q);
    if (next.empty()) break;
    fronts.push_back(std::move(next));
  }
  return fronts;
}

std::vector<double> crowding_distance_assign(const std::vector<std::vector<double>>& obj,
                                             const std::vector<std::uint32_t>& front,
                                             const std::function<void()>& between_steps) {
  const std::size_t k = front.size();
  if (k == 0) return {};
  // With at most two members both are extremes, so neither should be dropped for crowding.
  if (k <= 2) return std::vector<double>(k, kInf);
  std::vector<double> dist(k, 0.0);
  const std::size_t m = front[0] < obj.size() ? obj[front[0]].size() : 0;
  std::vector<double> val(k);
  std::vector<std::size_t> order(k);
  for (std::size_t j = 0; j < m; ++j) {
    for (std::size_t i = 0; i < k; ++i) {
      const std::uint32_t r = front[i];
      // An index outside obj or a row too short for this objective counts as 0.0 instead of
      // reading out of range.
      val[i] = (r < obj.size() && j < obj[r].size()) ? obj[r][j] : 0.0;
    }
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return fit_less(val[a], val[b]); });
    // The extremes of each objective become infinite, so they outrank finite distances in
    // nsga2_select. This precedes the range test, so it also holds for an objective on which all
    // members agree.
    dist[order.front()] = kInf;
    dist[order.back()] = kInf;
    const double range = val[order.back()] - val[order.front()];
    if (std::fabs(range) < 1e-12) continue;  // a NaN range fails this test and adds NaN below
    // Adds the gap between the two neighbours as a share of the range. For values 0, 1, 3, 10 the
    // inner members gain 0.3 and 0.9, so the more isolated one scores higher.
    for (std::size_t t = 1; t + 1 < k; ++t) dist[order[t]] += (val[order[t + 1]] - val[order[t - 1]]) / range;
    if (between_steps) between_steps();
  }
  return dist;
}

NsgaResult nsga2_select(const std::vector<std::vector<double>>& obj, std::uint32_t n_select,
                        const std::function<void()>& between_steps) {
  NsgaResult r;
  if (obj.empty()) return r;
  r.fronts = non_dominated_sort(obj, between_steps);
  r.pareto_front_indices = r.fronts[0];
  // Whole fronts are taken while they fit; the first that does not is cut by crowding distance and
  // ends the loop. With n_select 5 and fronts of 3 and 4, all of the first and the two least
  // crowded of the second are chosen.
  for (const auto& front : r.fronts) {
    if (r.selected_indices.size() + front.size() <= n_select) {
      r.selected_indices.insert(r.selected_indices.end(), front.begin(), front.end());
      continue;
    }
    const std::vector<double> d = crowding_distance_assign(obj, front, between_steps);
    std::vector<std::size_t> order(front.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Descending distance; a NaN distance counts as the smallest.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return fit_less(d[b], d[a]); });
    // Smaller than the front's size, since the whole front did not fit, so order[i] stays in
    // range. It is 0 when the earlier fronts filled the quota exactly.
    const std::size_t take = n_select - r.selected_indices.size();
    for (std::size_t i = 0; i < take; ++i) r.selected_indices.push_back(front[order[i]]);
    break;
  }
  return r;
}

std::vector<std::uint32_t> pareto_front(const std::vector<std::vector<double>>& obj,
                                        const std::function<void()>& between_steps) {
  // Must precede the sort, which returns no fronts for empty input and would leave nothing at [0].
  if (obj.empty()) return {};
  return non_dominated_sort(obj, between_steps)[0];
}

// --- islands ---------------------------------------------------------------------------

std::vector<Population> island_migrate(const std::vector<Population>& islands,
                                       const std::vector<std::vector<double>>& fitnesses, const IslandConfig& config) {
  const std::size_t n = islands.size();
  std::vector<Population> out(islands);
  if (n < 2) return out;
  // Surplus fitness lists (beyond the islands) and fitness positions beyond
  // an island's genomes are ignored, so nothing reads outside the islands.
  const std::size_t sources = std::min(n, fitnesses.size());
  // Migrants are copied from the original islands before any are added to out, so a newcomer
  // cannot travel on in the same call. The source keeps its own copy, so populations grow.
  std::vector<Population> migrants(sources);
  for (std::size_t l = 0; l < sources; ++l) {
    const auto& f = fitnesses[l];
    const std::size_t usable = std::min(f.size(), islands[l].size());
    std::vector<std::size_t> order(usable);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return fit_less(f[b], f[a]); });
    // Limits the migrants to the ranked genomes: a migration_count of 5 on an island with 3 usable
    // genomes sends 3.
    const std::size_t k = std::min<std::size_t>(usable, config.migration_count);
    for (std::size_t i = 0; i < k; ++i) migrants[l].push_back(islands[l][order[i]]);
  }
  for (std::size_t l = 0; l < sources; ++l) {
    if (config.topology == MigrationTopology::Ring) {
      // The last island wraps round to the first. With 3 islands and 2 migrants each, this grows
      // every island by 2, while the other branch grows each by 4. Newcomers go at the end, so
      // existing positions stay valid.
      auto& dst = out[(l + 1) % n];
      dst.insert(dst.end(), migrants[l].begin(), migrants[l].end());
    } else {
      for (std::size_t d = 0; d < n; ++d)
        if (d != l) out[d].insert(out[d].end(), migrants[l].begin(), migrants[l].end());
    }
  }
  return out;
}

std::vector<SelectionMethod> island_selection_methods(std::uint32_t n_islands) {
  static constexpr SelectionMethod kCycle[4] = {SelectionMethod::RouletteWheel, SelectionMethod::Rank,
                                                SelectionMethod::Ucb1, SelectionMethod::EpsilonGreedy};
  std::vector<SelectionMethod> out = sized<SelectionMethod>(n_islands);
  // Six islands get the four methods in kCycle order, then the first two again, so reordering
  // kCycle reassigns methods to islands.
  for (std::uint32_t i = 0; i < n_islands; ++i) out.push_back(kCycle[i % 4]);
  return out;
}

}  // namespace zv
