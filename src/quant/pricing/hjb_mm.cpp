/*
 * Computes how far from the reference a market maker's bid and ask should sit for each time step
 * and inventory, by stepping a value function back from a terminal penalty. The solver fills three
 * grids indexed by time row and by inventory plus max_inventory, and hjb_quote looks up one cell
 * of each. The lookup relies on the grid sizes matching the config stored in the solution, as the
 * solver leaves them.
 */
#include "quant/pricing/hjb_mm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "core/errors.hpp"
#include "core/numfmt.hpp"

namespace zv::quant {

HJBConfig HJBConfig::make(std::int32_t max_inventory, std::uint64_t n_time_steps, double gamma, double sigma,
                          double kappa, double alpha, double terminal_time) {
  if (max_inventory <= 0) throw ArgError::value("max_inventory must be positive");
  if (n_time_steps == 0) throw ArgError::value("n_time_steps must be positive");
  // NaN is refused too: it would turn every cell of the grid into a fallback value.
  if (!(gamma > 0) || !(sigma > 0) || !(kappa > 0) || !(alpha > 0) || !(terminal_time > 0))
    throw ArgError::value("gamma, sigma, kappa, alpha, terminal_time must be positive");
  return {max_inventory, n_time_steps, gamma, sigma, kappa, alpha, terminal_time};
}

HJBSolution solve_hjb(const HJBConfig& cfg, const std::function<void()>& between_steps) {
  const std::int64_t m = cfg.max_inventory;
  if (m >= (std::int64_t{1} << 30)) throw ArgError::value("max_inventory too large for the inventory grid");
  const std::size_t cols = static_cast<std::size_t>(2 * m + 1);
  const std::uint64_t n = cfg.n_time_steps;
  // Three grids of (n + 1) x cols doubles. Beyond this budget (4 GiB) the
  // allocation would only succeed lazily and end in the kernel's OOM killer
  // while the rows are filled: report it as a memory error up front.
  constexpr std::uint64_t kMaxCells = (std::uint64_t{4} << 30) / (3 * sizeof(double));
  // The first test keeps n + 1 from wrapping to 0, and dividing the budget by cols avoids an
  // overflow in the product of rows and columns.
  if (n >= kMaxCells || (n + 1) > kMaxCells / cols) throw std::bad_alloc();
  const std::size_t rows = static_cast<std::size_t>(n + 1);

  HJBSolution sol;
  sol.config = cfg;
  sol.bid_deltas.assign(rows, std::vector<double>(cols, 0.0));
  sol.ask_deltas.assign(rows, std::vector<double>(cols, 0.0));
  sol.value_function.assign(rows, std::vector<double>(cols, 0.0));

  const double dt = cfg.terminal_time / static_cast<double>(n);
  auto& vf = sol.value_function;
  for (std::size_t i = 0; i < cols; ++i) {
    double q = static_cast<double>(static_cast<std::int64_t>(i) - m);
    // Leftover inventory costs alpha * q^2 at the end: 3 units at alpha 0.5 give -4.5. Only the
    // value grid gets a terminal row; the distances there stay 0.
    vf[rows - 1][i] = (-cfg.alpha * q) * q;
  }
  // The distance on both sides at zero inventory; kappa = gamma = 2 gives 0.5 * ln 2, about 0.347.
  const double base = (1.0 / cfg.kappa) * std::log(cfg.kappa / cfg.gamma + 1.0);
  const double s2 = cfg.sigma * cfg.sigma;
  // Runs from row n - 1 down to 0, because each row is built from the one after it.
  for (std::size_t kk = rows - 1; kk-- > 0;) {
    double tau = static_cast<double>(n - kk) * dt;
    double s = cfg.gamma * s2 * tau;
    const auto& next = vf[kk + 1];
    auto& row = vf[kk];
    for (std::size_t i = 0; i < cols; ++i) {
      double q = static_cast<double>(static_cast<std::int64_t>(i) - m);
      // A long position moves the bid away and the ask closer, more so with more time left. With s
      // = 0.4, kappa = 2 and q = 1 the shift is 0.1 each way. The floor keeps both distances
      // positive.
      double db = std::max(base + s * q / (2.0 * cfg.kappa), 0.0001);
      double da = std::max(base - s * q / (2.0 * cfg.kappa), 0.0001);
      // An infinite distance would make the fill term below 0 times infinity, which is NaN.
      if (std::isinf(db)) db = 0.0;
      if (std::isinf(da)) da = 0.0;
      sol.bid_deltas[kk][i] = db;
      sol.ask_deltas[kk][i] = da;
      double v = next[i];
      // Adds the expected gain from a bid fill over dt: the distance earned plus the change in
      // value from holding one more unit. The top column has no such neighbour, so it gets no bid
      // term; the bottom column likewise gets no ask term.
      if (i + 1 < cols) v += dt * cfg.alpha * std::exp(-cfg.kappa * db) * (db + next[i + 1] - next[i]);
      if (i > 0) v += dt * cfg.alpha * std::exp(-cfg.kappa * da) * (da + next[i - 1] - next[i]);
      v -= dt * (0.5 * cfg.gamma * s2) * (q * q);
      // Replacing a value that is not finite stops it from spreading into the earlier rows.
      row[i] = std::isfinite(v) ? v : 0.0;
    }
    if (between_steps) between_steps();
  }
  return sol;
}

HJBQuote hjb_quote(const HJBSolution& sol, std::int32_t inventory, double time_fraction) {
  const std::int64_t m = sol.config.max_inventory;
  const std::uint64_t n = sol.config.n_time_steps;
  // Inventory beyond the grid gets the quote of the nearest edge.
  std::int64_t inv = std::clamp<std::int64_t>(inventory, -m, m);
  std::size_t i = static_cast<std::size_t>(inv + m);
  double f = std::isnan(time_fraction) ? 0.0 : std::clamp(time_fraction, 0.0, 1.0);
  double rowf = std::floor(f * static_cast<double>(n));
  // Saturating conversion: the product can round to n or beyond.
  std::uint64_t k = rowf >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                  : static_cast<std::uint64_t>(std::max(rowf, 0.0));
  // Row n holds no distances, so the lookup stops one row earlier: with 100 steps, fraction 0.25
  // reads row 25 and 1.0 reads row 99. This needs n of at least 1, or n - 1 would wrap.
  k = std::min(k, n - 1);
  HJBQuote q;
  q.bid_delta = sol.bid_deltas[k][i];
  q.ask_delta = sol.ask_deltas[k][i];
  q.value = sol.value_function[k][i];
  double spread = q.bid_delta + q.ask_delta;
  q.spread = std::isfinite(spread) ? spread : 0.0;
  return q;
}

double hjb_arrival_rate(double delta, double kappa, double alpha) {
  if (!std::isfinite(delta) || !std::isfinite(kappa) || !std::isfinite(alpha) || !(kappa > 0) || !(alpha > 0))
    return 0.0;
  // The rate is alpha at distance 0 and rises above it for negative distances.
  double v = alpha * std::exp(-kappa * delta);
  return std::isfinite(v) ? v : 0.0;
}

std::string repr(const HJBConfig& c) {
  return "HJBConfig(max_inv=" + std::to_string(c.max_inventory) + ", steps=" + std::to_string(c.n_time_steps) +
         ", gamma=" + fmt_fixed(c.gamma, 2) + ", sigma=" + fmt_fixed(c.sigma, 2) + ")";
}
std::string repr(const HJBSolution& s) {
  std::string m = std::to_string(s.config.max_inventory);
  // Prints the row count, which is n_time_steps + 1 because of the terminal row.
  return "HJBSolution(time_steps=" + std::to_string(s.bid_deltas.size()) + ", inventory_range=[-" + m + ", " + m +
         "])";
}
std::string repr(const HJBQuote& q) {
  return "HJBQuote(bid_delta=" + fmt_fixed(q.bid_delta, 4) + ", ask_delta=" + fmt_fixed(q.ask_delta, 4) +
         ", spread=" + fmt_fixed(q.spread, 4) + ")";
}

}  // namespace zv::quant
