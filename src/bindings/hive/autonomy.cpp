// AutonomyController: the controller's results are C++ values; their Python
// objects are built after its lock is released.
#include <memory>
#include <string>
#include <utility>

#include "hive/autonomy.hpp"
#include "bindings/hive/bind.hpp"
#include "bindings/hive/records.hpp"

namespace zv::bind::hive {

namespace pb = pybind11;
using zv::hive::AutonomyController;
using zv::hive::AutonomyMode;
using zv::hive::DecisionType;
using zv::hive::HiveDecision;

void bind_AutonomyController(kit::Registry& reg) {
  reg.add_class<AutonomyController>("AutonomyController", [](kit::ClassBuilder<AutonomyController>& b) {
    b.init([](AutonomyMode initial_mode) { return std::make_unique<AutonomyController>(initial_mode); });
    b.method("check_permission", "($self, decision_type, capital_pct)",
             "Check whether the current mode allows a decision of the given type\n"
             "that may affect `capital_pct` of total capital.\n"
             "\n"
             "Returns `(allowed, reason)`.",
             [](AutonomyController& c, DecisionType decision_type, double capital_pct) {
               return c.check_permission(decision_type, capital_pct);
             });
    b.method("request_approval", "($self, decision)",
             "Store a decision in the pending queue for human review.\n"
             "Returns the decision_id.",
             [](AutonomyController& c, const HiveDecision& decision) { return c.request_approval(decision); });
    b.method("approve", "($self, decision_id)", "Approve a pending decision, returning it if found.",
             [](AutonomyController& c, std::string decision_id) { return c.approve(decision_id); });
    b.method("reject", "($self, decision_id, reason)", "Reject a pending decision, returning it if found.",
             [](AutonomyController& c, std::string decision_id, std::string reason) {
               return c.reject(decision_id, reason);
             });
    b.method("pending", "($self)", "All currently pending decisions.",
             [](AutonomyController& c) { return c.pending(); });
    b.method("expire_stale", "($self, max_age_seconds)",
             "Remove pending decisions older than `max_age_seconds`.\n"
             "Returns the number removed.",
             [](AutonomyController& c, double max_age_seconds) { return c.expire_stale(max_age_seconds); });
    b.method("evaluate_graduation",
             "($self, imprint_actions, hive_sharpe, user_sharpe, critical_count_90d, months_profitable)",
             "Evaluate whether graduation to the next autonomy mode is warranted.\n"
             "Returns the next mode if the criteria are met, None otherwise.",
             [](AutonomyController& c, std::uint64_t imprint_actions, double hive_sharpe, double user_sharpe,
                std::uint64_t critical_count_90d, std::uint64_t months_profitable) {
               return c.evaluate_graduation(imprint_actions, hive_sharpe, user_sharpe, critical_count_90d,
                                            months_profitable);
             });
    b.method("set_mode", "($self, mode)", "Set the autonomy mode (with timestamp update).",
             [](AutonomyController& c, AutonomyMode mode) { c.set_mode(mode); });
    b.method("record_suggestion", "($self, suggestion_id)", "Record that a suggestion was generated.",
             [](AutonomyController& c, std::string suggestion_id) { c.record_suggestion(suggestion_id); });
    b.method("record_suggestion_accepted", "($self, suggestion_id)",
             "Record that a suggestion was accepted by the user.",
             [](AutonomyController& c, std::string suggestion_id) { c.record_suggestion_accepted(suggestion_id); });
    b.method("record_suggestion_rejected", "($self, suggestion_id)",
             "Record that a suggestion was rejected by the user.",
             [](AutonomyController& c, std::string suggestion_id) { c.record_suggestion_rejected(suggestion_id); });
    b.method("status", "($self)", "Status snapshot.", [](AutonomyController& c) -> kit::Typed<"dict[str, Any]"> {
      const AutonomyController::Status s = c.status();
      pb::dict d;
      d["mode"] = kit::to_py(zv::hive::value_text(s.mode));
      d["time_in_mode"] = kit::to_py(s.time_in_mode);
      d["pending_count"] = kit::to_py(s.pending_count);
      d["total_suggestions"] = kit::to_py(s.total_suggestions);
      d["total_approvals"] = kit::to_py(s.total_approvals);
      d["acceptance_rate_14d"] = kit::to_py(s.acceptance_rate_14d);
      d["resolved_14d"] = kit::to_py(s.resolved_14d);
      d["approval_rate_28d"] = kit::to_py(s.approval_rate_28d);
      d["decisions_28d"] = kit::to_py(s.decisions_28d);
      return pb::object(std::move(d));
    });
  });
}

}  // namespace zv::bind::hive
