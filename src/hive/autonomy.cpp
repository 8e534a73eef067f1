/*
 * Holds the permission state of the hive behind one mutex: the mode, the queue of decisions
 * waiting for a human, and two logs. A proposed decision goes through check_permission; one that
 * needs a human can be parked with request_approval and leaves the queue through approve, reject
 * or expire_stale. Approvals and rejections feed one log, suggestions and their verdicts the
 * other. evaluate_graduation reads recent rates from these logs and proposes the next mode, which
 * the caller has to apply with set_mode.
 */
#include "hive/autonomy.hpp"

#include "core/numfmt.hpp"

namespace zv::hive {

AutonomyController::AutonomyController(AutonomyMode initial_mode) : mode_(initial_mode), mode_time_(unix_now()) {}

bool AutonomyController::is_routine(DecisionType t) {
  // Every other decision type is one the Supervised mode refers to a human.
  return t == DecisionType::PauseAgent || t == DecisionType::ResumeAgent || t == DecisionType::ScaleAgent;
}

// The pair's second part is a reason text for both outcomes. capital_pct is a fraction despite its
// name: 0.25 means a quarter of the capital and is multiplied by 100 just for the message. It
// matters in Supervised mode alone; the other modes answer without looking at it.
std::pair<bool, std::string> AutonomyController::check_permission(DecisionType decision_type,
                                                                  double capital_pct) const {
  std::lock_guard lock(mu_);
  switch (mode_) {
    case AutonomyMode::Observe:
      return {false, "Observe mode: all actions denied"};
    case AutonomyMode::Suggest:
      return {false, "Suggest mode: suggestions only, no execution"};
    case AutonomyMode::Supervised:
      // Written so that a NaN share fails the limit: an unknown exposure must
      // never be auto-approved.
      if (!(capital_pct <= 0.1))
        return {false, "Supervised mode: capital_pct " + fmt_fixed(capital_pct * 100.0, 1) + "% exceeds 10% limit"};
      // The capital limit has already been tested here, so a routine type touching 0.15 of the
      // capital is refused before its type counts, while the same type at exactly 0.1 passes.
      if (is_routine(decision_type)) return {true, "Supervised mode: routine type auto-approved"};
      return {false, "Supervised mode: " + std::string(member_name(decision_type)) + " requires human approval"};
    case AutonomyMode::Autonomous:
      return {true, "Autonomous mode: allowed"};
    case AutonomyMode::Skynet:
      return {true, "Skynet mode: full autonomy"};
  }
  // Reached when mode_ holds a value outside the enumerators; the answer is then the strictest
  // one.
  return {false, "Observe mode: all actions denied"};
}

std::string AutonomyController::request_approval(HiveDecision decision) {
  // The id is copied first because the decision is moved into the map below and the id is still
  // needed as key and return value.
  std::string id = decision.decision_id;
  std::lock_guard lock(mu_);
  // A second request with the same id replaces the waiting decision, so one approval answers the
  // latest version.
  pending_.insert_or_assign(id, std::move(decision));
  return id;
}

std::optional<HiveDecision> AutonomyController::approve(const std::string& decision_id) {
  std::lock_guard lock(mu_);
  // Taking the entry out of the map makes the verdict final: a second approve or reject of the
  // same id finds nothing, returns nullopt and adds no log entry.
  auto node = pending_.extract(decision_id);
  if (node.empty()) return std::nullopt;
  approvals_.push_back(Approval{decision_id, unix_now(), true});
  return std::move(node.mapped());
}

std::optional<HiveDecision> AutonomyController::reject(const std::string& decision_id, const std::string& reason) {
  std::lock_guard lock(mu_);
  auto node = pending_.extract(decision_id);
  if (node.empty()) return std::nullopt;
  HiveDecision d = std::move(node.mapped());
  d.outcome = "rejected: " + reason;
  // Both verdicts are logged, since approval_window needs the rejections in its denominator.
  approvals_.push_back(Approval{decision_id, unix_now(), false});
  return d;
}

std::vector<HiveDecision> AutonomyController::pending() const {
  std::lock_guard lock(mu_);
  std::vector<HiveDecision> out;
  out.reserve(pending_.size());
  for (const auto& [id, d] : pending_) out.push_back(d);
  return out;
}

// Age is measured from the decision's own timestamp, not from when it was queued. With now at
// 10000 and a maximum age of 3600 the cutoff is 6400: 6399 is dropped, 6400 stays. Expired
// decisions leave no entry in approvals_, so they do not move the approval rate.
std::uint64_t AutonomyController::expire_stale(double max_age_seconds) {
  std::lock_guard lock(mu_);
  const double cutoff = unix_now() - max_age_seconds;
  return static_cast<std::uint64_t>(std::erase_if(pending_, [&](const auto& kv) { return kv.second.timestamp < cutoff; }));
}

// Counts by the time a suggestion was recorded, not when it was answered, and skips those without
// a verdict. Twelve recent suggestions with two open and eight accepted give n = 10 and rate 0.8.
// With nothing to count the rate stays 0.0.
AutonomyController::Window AutonomyController::suggestion_window(double now) const {
  const double since = now - kSuggestionWindow;
  Window w;
  std::uint64_t accepted = 0;
  for (const auto& s : suggestions_) {
    if (!(s.timestamp >= since) || !s.accepted) continue;
    ++w.n;
    if (*s.accepted) ++accepted;
  }
  if (w.n > 0) w.rate = static_cast<double>(accepted) / static_cast<double>(w.n);
  return w;
}

AutonomyController::Window AutonomyController::approval_window(double now) const {
  const double since = now - kApprovalWindow;
  Window w;
  std::uint64_t approved = 0;
  for (const auto& a : approvals_) {
    if (!(a.timestamp >= since)) continue;
    ++w.n;
    if (a.approved) ++approved;
  }
  if (w.n > 0) w.rate = static_cast<double>(approved) / static_cast<double>(w.n);
  return w;
}

// Proposes at most the next mode up and changes nothing itself. nullopt means stay, whether the
// conditions are unmet or the mode is already the highest.
std::optional<AutonomyMode> AutonomyController::evaluate_graduation(std::uint64_t imprint_actions, double hive_sharpe,
                                                                    double user_sharpe,
                                                                    std::uint64_t critical_count_90d,
                                                                    std::uint64_t months_profitable) const {
  std::lock_guard lock(mu_);
  switch (mode_) {
    case AutonomyMode::Observe:
      if (imprint_actions >= 100) return AutonomyMode::Suggest;
      return std::nullopt;
    case AutonomyMode::Suggest: {
      const Window w = suggestion_window(unix_now());
      // At least ten resolved suggestions are needed, so a few early acceptances cannot carry the
      // step; 8 of 10 is just enough.
      if (w.n > 9 && w.rate >= 0.8) return AutonomyMode::Supervised;
      return std::nullopt;
    }
    case AutonomyMode::Supervised: {
      // The negated test also turns away a NaN Sharpe value.
      if (!(hive_sharpe > 0.0)) return std::nullopt;
      const Window w = approval_window(unix_now());
      // With exactly ten verdicts one rejection blocks the step (0.9); with twenty, one is allowed
      // (0.95).
      if (w.n > 9 && w.rate >= 0.95) return AutonomyMode::Autonomous;
      return std::nullopt;
    }
    case AutonomyMode::Autonomous:
      if (critical_count_90d == 0 && months_profitable > 5 && hive_sharpe > user_sharpe) return AutonomyMode::Skynet;
      return std::nullopt;
    case AutonomyMode::Skynet:
      return std::nullopt;
  }
  return std::nullopt;
}

void AutonomyController::set_mode(AutonomyMode mode) {
  std::lock_guard lock(mu_);
  mode_ = mode;
  // The clock restarts even when the same mode is set again.
  mode_time_ = unix_now();
}

void AutonomyController::record_suggestion(const std::string& suggestion_id) {
  std::lock_guard lock(mu_);
  suggestions_.push_back(Suggestion{suggestion_id, unix_now(), std::nullopt});
}

// The caller must hold mu_; locking it again here would be wrong because std::mutex is not
// recursive. The search runs from the newest entry, so a reused id resolves its latest recording.
// A later verdict overwrites an earlier one, and an unknown id is ignored.
void AutonomyController::resolve_suggestion(const std::string& suggestion_id, bool accepted) {
  for (auto it = suggestions_.rbegin(); it != suggestions_.rend(); ++it) {
    if (it->suggestion_id == suggestion_id) {
      it->accepted = accepted;
      return;
    }
  }
}

void AutonomyController::record_suggestion_accepted(const std::string& suggestion_id) {
  std::lock_guard lock(mu_);
  resolve_suggestion(suggestion_id, true);
}

void AutonomyController::record_suggestion_rejected(const std::string& suggestion_id) {
  std::lock_guard lock(mu_);
  resolve_suggestion(suggestion_id, false);
}

AutonomyController::Status AutonomyController::status() const {
  std::lock_guard lock(mu_);
  // One reading of the clock serves both windows and the time in mode, so the figures describe the
  // same instant.
  const double now = unix_now();
  Status s;
  s.mode = mode_;
  s.time_in_mode = now - mode_time_;
  s.pending_count = pending_.size();
  s.total_suggestions = suggestions_.size();
  s.total_approvals = approvals_.size();
  const Window sw = suggestion_window(now);
  s.acceptance_rate_14d = sw.rate;
  s.resolved_14d = sw.n;
  const Window aw = approval_window(now);
  s.approval_rate_28d = aw.rate;
  s.decisions_28d = aw.n;
  return s;
}

}  // namespace zv::hive
