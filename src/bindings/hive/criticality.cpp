// CriticalityMonitor: the swarm's criticality indicators and avalanche reserve.
#include "hive/criticality.hpp"
#include "bindings/hive/bind.hpp"
#include "bindings/hive/records.hpp"

namespace zv::bind::hive {

// Exposes the criticality monitor to Python as thin calls on one native object. A caller builds it
// with the avalanche settings and the total capital, asks compute_report for the indicators, asks
// avalanche_check how much of the reserve to deploy, and tops the reserve up with
// replenish_reserve. The lambdas hold no state of their own, so whatever lasts between calls lives
// in the monitor. The one reshaping of data done here is in compute_report, which turns the feed
// dict into a bare list of spreads.
void bind_CriticalityMonitor(kit::Registry& reg) {
  using M = zv::hive::CriticalityMonitor;
  using Series = std::map<std::string, std::vector<double>>;
  reg.add_class<M>("CriticalityMonitor", [](kit::ClassBuilder<M>& b) {
    const kit::Opts shared{kit::Borrow::Shared, false};
    b.init([](double avalanche_reserve_pct, double avalanche_deploy_threshold, double total_capital) {
      return std::make_unique<M>(avalanche_reserve_pct, avalanche_deploy_threshold, total_capital);
    });
    b.method("compute_report",
             "($self, price_series, volume_series, feed_spreads, vpin_aggregate=0.0, bocpd_probability=0.0, "
             "vine_tail_risk=0.0)",
             "Compute a full 15-indicator criticality report.",
             [](M& m, Series price_series, Series volume_series, std::map<std::string, double> feed_spreads,
                double vpin_aggregate, double bocpd_probability, double vine_tail_risk) {
               // Just the values go on, in key order, since std::map iterates sorted by key: {"b":
               // 0.02, "a": 0.01} becomes [0.01, 0.02]. The monitor therefore cannot tell which
               // feed a spread came from.
               std::vector<double> spreads;
               spreads.reserve(feed_spreads.size());
               for (const auto& [feed, spread] : feed_spreads) spreads.push_back(spread);
               return m.compute_report(price_series, volume_series, spreads, vpin_aggregate, bocpd_probability,
                                       vine_tail_risk);
             },
             shared);
    b.method("avalanche_check", "($self, market_drawdown)",
             "Check if avalanche reserve should be deployed.\nReturns the amount to deploy (0.0 if below threshold).",
             [](M& m, double market_drawdown) { return m.avalanche_check(market_drawdown); }, shared);
    b.method("replenish_reserve", "($self, amount)", "Replenish the avalanche reserve by the given amount.",
             [](M& m, double amount) { m.replenish_reserve(amount); }, shared);
    b.method("reserve_remaining", "($self)", "Return the current avalanche reserve remaining.",
             [](M& m) { return m.reserve_remaining(); }, shared);
  });
}

}  // namespace zv::bind::hive
