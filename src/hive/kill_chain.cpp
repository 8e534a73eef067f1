/*
 * Runs each incident start to finish on the thread that calls trigger, while a table of in-flight
 * runs lets other threads watch its progress. The callbacks, both tables and the blacklist share
 * one non-recursive mutex. It is held only for short copies and updates and is released before a
 * callback runs, so callbacks can call back into the object.
 */
#include "hive/kill_chain.hpp"

#include <exception>
#include <utility>

#include "core/log.hpp"

namespace zv::hive {

// The phase value is used directly as the slot index, so the enum order and kPhases must stay in
// step. An empty handle frees the slot.
KillChain::CallbackRef KillChain::set_callback(Phase phase, CallbackRef cb) {
  std::lock_guard lock(mu_);
  return std::exchange(slots_[static_cast<std::size_t>(phase)], std::move(cb));
}

// Must be called without mu_ held, because the callback may take it. A handle to an empty
// std::function throws std::bad_function_call, which ends up in the log like any other callback
// error.
void KillChain::run_phase(const CallbackRef& cb, const Incident& incident) const {
  if (!cb) return;
  std::string reason;
  try {
    (*cb)(incident);
    return;
  } catch (const std::exception& e) {
    reason = e.what();
  } catch (...) {
    reason = "unknown error";
  }
  ZV_LOG(log::Level::Warn, kLogTarget, "KillChain callback error: " + reason);
}

void KillChain::set_active(std::uint64_t run, const Incident& incident) {
  std::lock_guard lock(mu_);
  active_.insert_or_assign(run, incident);
}

void KillChain::drop_active(std::uint64_t run) {
  std::lock_guard lock(mu_);
  active_.erase(run);
}

Incident KillChain::trigger(Severity severity, std::string trigger, std::vector<std::string> affected_agents,
                            double pnl_impact) {
  // Detect.
  Incident inc = new_incident(severity, std::move(trigger), std::move(affected_agents), pnl_impact);
  inc.state = "detected";

  // The run works with the callbacks registered at this moment; later
  // registrations only affect later triggers.
  std::array<CallbackRef, kPhases> cbs;
  std::uint64_t run = 0;
  {
    // Callbacks, run number and table entry are taken in one locked step, so two concurrent
    // triggers get different numbers.
    std::lock_guard lock(mu_);
    cbs = slots_;
    run = next_run_++;
    active_.insert_or_assign(run, inc);
  }
  // Whatever happens below, the incident does not stay listed as active.
  struct ActiveGuard {
    KillChain* chain;
    std::uint64_t run;
    bool armed = true;
    // Covers exits by exception, such as a failed allocation while the incident is copied.
    ~ActiveGuard() {
      if (armed) chain->drop_active(run);
    }
  } guard{this, run};

  // The new state is stored in the table before the callback runs, so active_incidents called from
  // inside it already shows that state.
  auto phase = [&](const char* state, Phase p) {
    inc.state = state;
    set_active(run, inc);
    run_phase(cbs[static_cast<std::size_t>(p)], inc);
  };
  phase("contained", Phase::Contain);
  phase("preserved", Phase::Preserve);
  phase("diagnosed", Phase::Diagnose);
  if (static_cast<int>(severity) <= 2) phase("remediated", Phase::Remediate);

  // Learn: the incident is resolved, so it leaves the active table before its
  // callback sees it.
  inc.state = "resolved";
  inc.resolved_at = unix_now();
  drop_active(run);
  guard.armed = false;
  // The history entry is added after this callback, so during it the incident is in neither the
  // active table nor the history.
  run_phase(cbs[static_cast<std::size_t>(Phase::Learn)], inc);

  {
    std::lock_guard lock(mu_);
    if (history_.size() >= kHistoryCapacity) history_.pop_front();
    history_.push_back(inc);
  }
  return inc;
}

void KillChain::blacklist_genome(const std::string& genome_id) {
  std::lock_guard lock(mu_);
  blacklist_.insert(genome_id);
}

bool KillChain::is_blacklisted(const std::string& genome_id) const {
  std::lock_guard lock(mu_);
  return blacklist_.contains(genome_id);
}

std::vector<Incident> KillChain::active_incidents() const {
  std::lock_guard lock(mu_);
  std::vector<Incident> out;
  out.reserve(active_.size());
  for (const auto& [run, inc] : active_) out.push_back(inc);
  return out;
}

std::vector<Incident> KillChain::incident_history(std::uint64_t limit) const {
  std::lock_guard lock(mu_);
  const std::size_t n = limit < history_.size() ? static_cast<std::size_t>(limit) : history_.size();
  std::vector<Incident> out;
  out.reserve(n);
  for (auto it = history_.rbegin(); out.size() < n; ++it) out.push_back(*it);
  return out;
}

std::uint64_t KillChain::critical_count(std::uint32_t days) const {
  // Converting days to double first avoids unsigned wraparound; days = 2 puts the cutoff 172800
  // seconds back.
  const double cutoff = unix_now() + static_cast<double>(days) * -86400.0;
  std::lock_guard lock(mu_);
  std::uint64_t n = 0;
  for (const auto& inc : history_)
    if (static_cast<int>(inc.severity) < 3 && inc.created_at >= cutoff) ++n;
  return n;
}

KillChain::Status KillChain::status() const {
  std::lock_guard lock(mu_);
  Status s;
  s.active_count = active_.size();
  // This is the history length, so it stops growing at kHistoryCapacity.
  s.resolved_count = history_.size();
  s.blacklisted_count = blacklist_.size();
  for (const auto& cb : slots_)
    if (cb) ++s.callbacks_registered;
  return s;
}

}  // namespace zv::hive
