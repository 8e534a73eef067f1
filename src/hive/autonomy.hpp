// How much the hive may do on its own: the current autonomy mode, the
// permission answer for a proposed decision, the queue of decisions awaiting
// a human, the logs of approvals and suggestions, and the graduation advice
// built from them. The mode changes only through set_mode.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hive/types.hpp"

namespace zv::hive {

class AutonomyController {
 public:
  struct Status {
    AutonomyMode mode = AutonomyMode::Observe;
    double time_in_mode = 0.0;
    std::uint64_t pending_count = 0;
    std::uint64_t total_suggestions = 0;
    std::uint64_t total_approvals = 0;
    double acceptance_rate_14d = 0.0;
    std::uint64_t resolved_14d = 0;
    double approval_rate_28d = 0.0;
    std::uint64_t decisions_28d = 0;
  };

  static constexpr double kSuggestionWindow = 1209600.0;  // 14 days
  static constexpr double kApprovalWindow = 2419200.0;    // 28 days

  explicit AutonomyController(AutonomyMode initial_mode);
  AutonomyController(const AutonomyController&) = delete;
  AutonomyController& operator=(const AutonomyController&) = delete;

  // (allowed, reason) for a decision of this type touching `capital_pct` of
  // the total capital.
  std::pair<bool, std::string> check_permission(DecisionType decision_type, double capital_pct) const;

  std::string request_approval(HiveDecision decision);
  std::optional<HiveDecision> approve(const std::string& decision_id);
  std::optional<HiveDecision> reject(const std::string& decision_id, const std::string& reason);
  std::vector<HiveDecision> pending() const;
  std::uint64_t expire_stale(double max_age_seconds);

  std::optional<AutonomyMode> evaluate_graduation(std::uint64_t imprint_actions, double hive_sharpe,
                                                  double user_sharpe, std::uint64_t critical_count_90d,
                                                  std::uint64_t months_profitable) const;
  void set_mode(AutonomyMode mode);

  void record_suggestion(const std::string& suggestion_id);
  void record_suggestion_accepted(const std::string& suggestion_id);
  void record_suggestion_rejected(const std::string& suggestion_id);

  Status status() const;

  static bool is_routine(DecisionType t);

 private:
  struct Suggestion {
    std::string suggestion_id;
    double timestamp = 0.0;
    std::optional<bool> accepted;
  };
  struct Approval {
    std::string decision_id;
    double timestamp = 0.0;
    bool approved = false;
  };
  struct Window {
    std::uint64_t n = 0;
    double rate = 0.0;
  };

  // Both need the mutex held.
  Window suggestion_window(double now) const;
  Window approval_window(double now) const;
  void resolve_suggestion(const std::string& suggestion_id, bool accepted);

  mutable std::mutex mu_;
  AutonomyMode mode_;
  double mode_time_;
  std::unordered_map<std::string, HiveDecision> pending_;
  std::vector<Suggestion> suggestions_;
  std::vector<Approval> approvals_;
};

}  // namespace zv::hive
