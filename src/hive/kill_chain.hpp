// The hive's incident response: each trigger carries one new incident through
// Detect, Contain, Preserve, Diagnose, Remediate (the two most severe levels
// only) and Learn inside the one call, invoking the phase's callback, and
// keeps a bounded history of resolved incidents, a genome blacklist and the
// incidents currently in flight.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "hive/types.hpp"

namespace zv::hive {

class KillChain {
 public:
  // A phase callback gets a copy of the incident in its current state. What it
  // throws is logged and dropped; its what() text is the logged reason.
  using Callback = std::function<void(const Incident&)>;
  // Slots hold shared handles: a run copies them under the mutex and calls
  // them after releasing it, so a callback may re-enter the chain, and a
  // handle replaced meanwhile is only destroyed once the run drops its copy.
  using CallbackRef = std::shared_ptr<const Callback>;

  enum class Phase : std::uint8_t { Contain, Preserve, Diagnose, Remediate, Learn };
  static constexpr std::size_t kPhases = 5;
  static constexpr std::size_t kHistoryCapacity = 500;
  static constexpr const char* kLogTarget = "_zorvane::hive::kill_chain";

  struct Status {
    std::uint64_t active_count = 0;
    std::uint64_t resolved_count = 0;
    std::uint64_t blacklisted_count = 0;
    std::uint64_t callbacks_registered = 0;
  };

  KillChain() = default;
  KillChain(const KillChain&) = delete;
  KillChain& operator=(const KillChain&) = delete;

  // Puts `cb` into the phase's slot and returns the handle it replaced (empty
  // when the slot was free). The caller drops that handle after this returns,
  // never under the chain's mutex: releasing it may run arbitrary code.
  [[nodiscard]] CallbackRef set_callback(Phase phase, CallbackRef cb);

  // Runs the six phases for a new incident and returns it resolved.
  Incident trigger(Severity severity, std::string trigger, std::vector<std::string> affected_agents,
                   double pnl_impact);

  void blacklist_genome(const std::string& genome_id);
  bool is_blacklisted(const std::string& genome_id) const;

  // Incidents whose trigger call has not reached its Learn phase yet.
  std::vector<Incident> active_incidents() const;
  // Newest first, at most `limit`.
  std::vector<Incident> incident_history(std::uint64_t limit) const;
  // Sev1/Sev2 history entries created within the last `days` days.
  std::uint64_t critical_count(std::uint32_t days) const;
  Status status() const;

 private:
  void run_phase(const CallbackRef& cb, const Incident& incident) const;
  void set_active(std::uint64_t run, const Incident& incident);
  void drop_active(std::uint64_t run);

  mutable std::mutex mu_;
  std::deque<Incident> history_;
  // Keyed by the run that carries the incident rather than its id, so two
  // runs can never overwrite each other's entry.
  std::map<std::uint64_t, Incident> active_;
  std::uint64_t next_run_ = 0;
  std::unordered_set<std::string> blacklist_;
  std::array<CallbackRef, kPhases> slots_{};
};

}  // namespace zv::hive
