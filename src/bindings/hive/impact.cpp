// SelfImpactModel: plain numbers and texts in and out.
#include <string>
#include <tuple>
#include <vector>

#include "hive/impact.hpp"
#include "bindings/hive/bind.hpp"
#include "bindings/hive/records.hpp"

namespace zv::bind::hive {

// Gives Python one model with two jobs: estimating how far the hive's own orders move a price, and
// crossing opposite orders internally before they reach a venue. For the first, record_fill
// supplies observations, calibrate fits the coefficients, and predict_impact and gate_order put
// the estimate to use. For the second, submit_for_crossing matches and queues orders,
// take_crossings reports later matches of queued orders, and flush_stale drops old ones. The calls
// pass straight through, except that crossings are repacked as tuples.
void bind_SelfImpactModel(kit::Registry& reg) {
  using M = zv::hive::SelfImpactModel;
  reg.add_class<M>("SelfImpactModel", [](kit::ClassBuilder<M>& b) {
    const kit::Opts shared{kit::Borrow::Shared, false};
    b.init([](double impact_gate_margin, bool internal_crossing) {
      return std::make_unique<M>(impact_gate_margin, internal_crossing);
    });
    b.method("record_fill", "($self, market_id, size, expected_price, actual_price, adv, volatility)",
             "Record a fill observation for calibration.",
             [](M& m, std::string market_id, double size, double expected_price, double actual_price, double adv,
                double volatility) { m.record_fill(market_id, size, expected_price, actual_price, adv, volatility); },
             shared);
    // In the fitted formula an order of 25 against an ADV of 100 has a size term of beta *
    // sqrt(0.25) = 0.5 * beta; at 100 the term is beta, so four times the size doubles it. Until
    // enough fills are recorded, a call has nothing it can fit.
    b.method("calibrate", "($self)",
             "Fit impact = alpha + beta * sqrt(size / ADV) + gamma * sigma to the recorded fills.\n\n"
             "Least squares over all stored fills (at least 4): the 3x3 normal equations\n"
             "are solved by Cramer's rule. Nothing changes when the determinant is below\n"
             "1e-30; a non-finite solution keeps the coefficients; beta and gamma are\n"
             "floored at 0.",
             [](M& m) { m.calibrate(); }, shared);
    b.method("predict_impact", "($self, market_id, size)", "Predict market impact (cost fraction) for a given order.",
             [](M& m, std::string market_id, double size) { return m.predict_impact(market_id, size); }, shared);
    b.method("gate_order", "($self, market_id, size, alpha_estimate)",
             "Gate an order: reject if predicted impact > margin * alpha_estimate.",
             [](M& m, std::string market_id, double size, double alpha_estimate) {
               return m.gate_order(market_id, size, alpha_estimate);
             },
             shared);
    // An example of the contract: an order of 10 meets 4 waiting on the other side, so the call
    // returns 4 and the caller routes 6. Those 6 also wait here. If an opposite order of 5 arrives
    // later, take_crossings reports 5 for the waiting order, and its venue order must come down
    // from 6 to 1.
    b.method("submit_for_crossing", "($self, market_id, side, size)",
             "Submit an order for internal crossing.\n\n"
             "Returns the amount crossed against waiting opposite orders; the caller\n"
             "routes the rest to a venue. That rest also waits in the queue for later\n"
             "opposite orders, so when one crosses it the model reports the match\n"
             "through take_crossings(), and the caller must reduce that venue order by\n"
             "the amount: otherwise the residual could fill twice.",
             [](M& m, std::string market_id, std::string side, double size) {
               return m.submit_for_crossing(market_id, side, size);
             },
             shared);
    b.method("take_crossings", "($self)",
             "Crossings of waiting orders since the last call, oldest first.\n\n"
             "Each item is (market_id, side, amount, submitted_at): the waiting order of\n"
             "that market and side, submitted at that time, was crossed by amount, so\n"
             "its venue order must be reduced by amount. The list is emptied.\n\n"
             "At most 10000 crossings wait here: while that many are waiting,\n"
             "submit_for_crossing crosses nothing more (the caller routes the rest of\n"
             "each order as usual) and logs a warning once; no crossing is ever dropped.",
             [](M& m) {
               // Plain tuples of two texts and two floats, so no separate Python class is needed
               // for a crossing.
               std::vector<std::tuple<std::string, std::string, double, double>> out;
               // The loop variable is a non-const reference so that the texts can be moved out of
               // the list just taken. That list is finished with after the loop, and appending in
               // sequence keeps the oldest crossing first.
               for (auto& c : m.take_crossings())
                 out.emplace_back(std::move(c.market_id), std::move(c.side), c.amount, c.submitted_at);
               return out;
             },
             shared);
    b.method("flush_stale", "($self, max_age_seconds=300.0)",
             "Remove stale pending orders older than max_age_seconds.",
             [](M& m, double max_age_seconds) { m.flush_stale(max_age_seconds); }, shared);
    b.method("status", "($self)", "Return model status: coefficients, fill count, crossing stats.",
             [](M& m) { return m.status(); }, shared);
  });
}

}  // namespace zv::bind::hive
