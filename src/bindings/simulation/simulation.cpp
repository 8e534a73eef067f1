// Monte Carlo simulation of a book of binary positions.
#include "bindings/kit_nogil.hpp"
#include "bindings/registration.hpp"
#include "quant/simulation/simulation.hpp"

namespace zv::bind {

// Lets Python build a book of binary positions, run a Monte Carlo simulation over it and read the
// resulting P&L statistics. Positions are normalised when they are constructed, and `monte_carlo`
// then works on C++ copies of them through `kit::nogil`. The run hands back one SimulationResult
// holding both the summary figures and the sorted scenario values.
void register_simulation(kit::Registry& r) {
  r.add_class<SimPosition>("SimPosition", [](kit::ClassBuilder<SimPosition>& b) {
    b.init([](std::string market_id, std::string side, double size, double entry_price, double current_price) {
      // The lambda does no clamping of its own, so the documented price range depends on going
      // through make_sim_position; a price of 1.0 is stored as 0.999. The side is set afterwards
      // with Python's lower(), which needs the interpreter lock. It is not checked here: "YES"
      // becomes "yes", but "Maybe" is kept as "maybe".
      SimPosition p = make_sim_position(std::move(market_id), std::string(), size, entry_price, current_price);
      // Python's own lower-casing: the full Unicode default mapping.
      p.side = kit::pb::str(side).attr("lower")().cast<std::string>();
      return p;
    });
    b.readonly("market_id", &SimPosition::market_id, "The market's identifier, stored unchanged.");
    b.readonly("side", &SimPosition::side, "Side held: \"yes\" or \"no\".");
    b.readonly("size", &SimPosition::size, "Number of contracts.");
    b.readonly("entry_price", &SimPosition::entry_price, "Price paid per contract.");
    b.readonly("current_price", &SimPosition::current_price,
               "Market-implied probability of YES, clamped to [0.001, 0.999].");
    b.special("__repr__", [](const SimPosition& v) { return repr(v); });
  });
  r.add_class<SimulationResult>("SimulationResult", [](kit::ClassBuilder<SimulationResult>& b) {
    b.readonly("mean_pnl", &SimulationResult::mean_pnl, "(s_0 + … + s_(Q−1)) / Q.");
    b.readonly("median_pnl", &SimulationResult::median_pnl, "Median of the simulated P&L values (for an even count the upper of the two middle values).");
    b.readonly("std_dev", &SimulationResult::std_dev, "Population standard deviation: √(Σ(s_k − mean)² / Q).");
    b.readonly("var_95", &SimulationResult::var_95, "Value at Risk at 95% confidence (5th percentile loss)");
    b.readonly("var_99", &SimulationResult::var_99, "Value at Risk at 99% confidence (1st percentile loss)");
    b.readonly("cvar_95", &SimulationResult::cvar_95, "Conditional VaR (Expected Shortfall) at 95%");
    b.readonly("max_loss", &SimulationResult::max_loss, "S_0, the smallest P&L (negative for a loss).");
    b.readonly("max_gain", &SimulationResult::max_gain, "S_(Q−1), the largest P&L.");
    b.readonly("win_probability", &SimulationResult::win_probability, "Probability of positive PnL");
    // Sorting means that an index is a rank and not the number of the draw. The first entry equals
    // max_loss and the last equals max_gain.
    b.readonly("scenario_pnl", &SimulationResult::scenario_pnl, "All scenario PnLs (sorted ascending)");
    b.readonly("percentiles", &SimulationResult::percentiles,
               "Key percentiles: [(5, val), (10, val), (25, val), (50, val), (75, val), (90, val), (95, val)]");
    b.special("__repr__", [](const SimulationResult& v) { return repr(v); });
  });
  // With current_price 0.6, a draw of z = 0 gives Phi = 0.5 and resolves YES, while z = 1 gives
  // about 0.841 and resolves NO. Leaving the seed out repeats the fixed seed instead of giving a
  // fresh one.
  r.add_function("monte_carlo", "(positions, scenarios=10000, correlation_matrix=None, seed=None)",
                 "Run a Monte Carlo simulation over a portfolio of prediction market positions.\n"
                 "\n"
                 "Each scenario draws one standard normal per position (correlated through\n"
                 "the Cholesky factor of correlation_matrix when given), resolves market j\n"
                 "YES when Phi(z_j) < current_price_j and values the book's P&L. The run\n"
                 "uses between 1 and 1,000,000 scenarios; seed None means 12345.",
                 [](std::vector<SimPosition> positions, std::uint64_t scenarios,
                    std::optional<std::vector<std::vector<double>>> correlation_matrix,
                    std::optional<std::uint64_t> seed) {
                   return kit::nogil(
                       [&](const kit::Steps& steps) {
                         return monte_carlo(positions, scenarios, correlation_matrix, seed, steps);
                       },
                       kit::long_work(positions.size() + 1, scenarios));
                 });
}

}  // namespace zv::bind
