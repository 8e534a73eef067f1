// A market settled again: the venue changed its result after the engine
// settled it (Kalshi determines a result, may hear a dispute and amend it,
// and pays only at settlement). Each settlement fill at the old payout is
// undone and booked again at the new one, journalled so that a recovery and
// a report read the same account.
#include <cmath>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/enums.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "engine/engine.hpp"

namespace zv {

namespace {

constexpr const char* kTarget = "_zorvane::engine";
constexpr double kSamePayout = 1e-12;

bool is_settlement_of(const Fill& f, const std::string& market_id) {
  static constexpr std::string_view kPrefix = "settlement:";
  return f.market_id == market_id && std::string_view(f.fill_id).starts_with(kPrefix);
}

}  // namespace

void Engine::note_settlement(const Fill& fill, double avg_before) {
  std::lock_guard lk(settled_mu_);
  settled_[fill.market_id].push_back(Settled{fill, avg_before, false});
}

std::vector<Engine::Settled> Engine::standing_settlements(const std::string& market_id) {
  {
    std::lock_guard lk(settled_mu_);
    if (auto it = settled_.find(market_id); it != settled_.end()) {
      std::vector<Settled> out;
      for (const Settled& s : it->second)
        if (!s.undone) out.push_back(s);
      return out;
    }
  }
  // Settled before a restart: the journal keeps the fills (the entry price
  // they closed is not needed: undone and booked again at once, only the
  // payout's difference stays).
  std::vector<Settled> out;
  if (!db_) return out;
  std::vector<Fill> fills;
  std::unordered_set<std::string> undone;
  {
    std::lock_guard lk(db_mu_);
    run_database_locked("settlement_fills", [&](Database& db) {
      fills = db.fills_after(PositionSnapshot{});
      undone = db.reversed_fill_ids();
    });
  }
  // Those undone stay listed (undone), so that a new result's fills get ids
  // none of them had.
  std::vector<Settled> all;
  for (Fill& f : fills)
    if (is_settlement_of(f, market_id)) {
      const double avg = f.price;
      const bool gone = undone.contains(f.fill_id);
      all.push_back(Settled{std::move(f), avg, gone});
      if (!gone) out.push_back(all.back());
    }
  std::lock_guard lk(settled_mu_);
  auto& kept = settled_[market_id];
  if (kept.empty()) kept = std::move(all);
  return out;
}

std::pair<std::vector<Fill>, std::vector<Fill>> Engine::resettle_market(const std::string& market_id, double payout,
                                                                        double timestamp,
                                                                        const std::optional<std::string>& exchange) {
  if (!(payout >= 0.0 && payout <= 1.0))
    throw ArgError::value("_resettle_market: payout must be between 0 and 1 per YES contract, got " +
                          fmt_float(payout));
  if (!std::isfinite(timestamp))
    throw ArgError::value("_resettle_market: timestamp must be finite, got " + fmt_float(timestamp));
  std::optional<std::string> only;
  if (exchange) only = resolve_exchange(exchange).first;  // ValueError for a name not registered

  // Every side's (and venue's) settlement at the old payout and its new one.
  struct Step {
    Settled was;
    Fill again;
  };
  std::vector<Step> steps;
  for (const Settled& s : standing_settlements(market_id)) {
    const Fill& old = s.fill;
    if (only && old.exchange != *only) continue;
    const double price = old.side == Side::No ? 1.0 - payout : payout;
    if (std::fabs(old.price - price) <= kSamePayout) continue;
    // A new id for each time the result changes (yes, no, then yes again).
    std::size_t round = 1;
    {
      std::lock_guard lk(settled_mu_);
      for (const Settled& k : settled_[market_id])
        if (k.fill.side == old.side && k.fill.exchange == old.exchange) ++round;
    }
    Fill again = old;
    again.fill_id = old.fill_id.substr(0, old.fill_id.rfind(":amended")) + ":amended" + std::to_string(round - 1);
    again.price = price;
    again.fee = 0.0;
    again.timestamp = timestamp;
    std::vector<Fill> fresh = dedup({again}, false);
    if (fresh.empty()) continue;
    steps.push_back(Step{s, std::move(fresh.front())});
  }

  std::pair<std::vector<Fill>, std::vector<Fill>> out;
  if (steps.empty()) return out;
  {
    // The whole re-settlement, every side's undoing and new settlement, in
    // one transaction: a process killed on the way leaves a journal with all
    // of it or none, never one side at the new result and the other at the
    // old. Each reversal keeps what its settlement closed and at which entry
    // price, so a recovery or a report undoes it as done here. A snapshot of
    // what it leaves follows at once.
    std::unique_lock<FairMutex> lk;
    if (db_) lk = std::unique_lock<FairMutex>(db_mu_);
    for (const Step& st : steps) {
      positions_.reverse_fill(st.was.fill, st.was.fill.size, st.was.avg_before);
      positions_.apply_fill(st.again);
    }
    if (db_)
      run_database_locked("resettle_market", [&](Database& db) {
        db.transaction([&] {
          for (const Step& st : steps) {
            db.insert_fill_reversal(st.was.fill, "result amended", timestamp, st.was.fill.size, st.was.avg_before);
            db.insert_fill(st.again);
          }
        });
        std::vector<Position> rows;
        write_snapshot_locked(db, rows, false);
      });
    for (const Step& st : steps) remember_fill(st.again);
  }
  {
    std::lock_guard lk(settled_mu_);
    for (const Step& st : steps) {
      for (Settled& k : settled_[market_id])
        if (k.fill.fill_id == st.was.fill.fill_id) k.undone = true;
      settled_[market_id].push_back(Settled{st.again, st.was.avg_before, false});
    }
  }
  refresh_daily_pnl();
  for (const Step& st : steps) {
    const Fill& old = st.was.fill;
    const Fill& again = st.again;
    // The venue pays the new result: an in-process venue's cash follows.
    if (auto it = exchanges_.find(old.exchange); it != exchanges_.end())
      it->second->resettle_position(market_id, old.side, old.size, old.price, again.price);
    ZV_LOG(log::Level::Warn, kTarget, "market result amended: settlement booked again at the new payout",
           log::text("market", market_id), log::text("exchange", old.exchange),
           log::display("side", enum_name(old.side)), log::num("size", old.size), log::num("old_payout", old.price),
           log::num("payout", again.price), log::text("undone", old.fill_id), log::text("fill_id", again.fill_id));
    Fill undone = old;
    undone.size = -old.size;
    undone.fee = -old.fee;
    undone.timestamp = timestamp;
    out.first.push_back(std::move(undone));
    out.second.push_back(again);
  }
  return out;
}

}  // namespace zv
