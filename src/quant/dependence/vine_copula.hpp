// C- and D-vine copulas: trees of bivariate pair copulas fitted by AIC,
// seeded sampling by inverting the pair copulas' h-functions, and the joint
// exceedance probability of all variables above one quantile.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quant/dependence/copula.hpp"

namespace zv {

enum class VineType : std::uint8_t { CVine, DVine };

template <>
struct EnumTraits<VineType> {
  static constexpr std::string_view class_name = "VineType";
  static constexpr std::array<std::string_view, 2> names{"CVine", "DVine"};
  static constexpr std::array<std::string_view, 0> str{};
  static constexpr std::array<std::string_view, 0> stored{};
};

struct PairCopula {
  CopulaFamily family = CopulaFamily::Gaussian;
  double parameter = 0.0;
  std::uint64_t var1 = 0;  // the pair copula's first argument
  std::uint64_t var2 = 0;
  std::vector<std::uint64_t> conditioning;
};

struct VineCopulaResult {
  VineType vine_type = VineType::CVine;
  std::vector<PairCopula> pair_copulas;  // tree by tree, in fitting order
  std::uint64_t n_variables = 0;
  double log_likelihood = 0.0;
};

// Throws ArgError (ValueError) for refused input.
// The fit calls between_steps every few thousand density evaluations (it may
// throw to abandon the fit).
VineCopulaResult fit_vine(const std::vector<std::vector<double>>& data, VineType type,
                          const std::function<void()>& between_steps = {});
std::vector<double> vine_pseudo_observations(std::span<const double> series);

// `between_draws`, when given, is called after every draw and may throw to
// abort the call; nothing outside the call has changed by then.

// d sequences of n values (variable-major). Throws std::bad_alloc when the
// sample set cannot be sized.
std::vector<std::vector<double>> vine_sampler(const VineCopulaResult& vine, std::uint64_t n, std::uint64_t seed,
                                              const std::function<void()>& between_draws = {});
// Share of n_sim draws in which every variable exceeds threshold; throws
// ArgError for a threshold outside (0, 1), and std::bad_alloc, before any
// draw, for an n_sim whose sample set vine_sampler could not allocate.
double vine_tail_risk(const VineCopulaResult& vine, double threshold, std::uint64_t n_sim, std::uint64_t seed,
                      const std::function<void()>& between_draws = {});

std::string repr(const PairCopula& p);
std::string repr(const VineCopulaResult& v);

}  // namespace zv
