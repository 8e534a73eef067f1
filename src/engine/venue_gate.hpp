// Orders one venue's order placements against its bulk cancels.
//
// A placement is the venue call that places (or replaces) an order together
// with the order table's update that follows the venue's answer. Placements
// run side by side; a bulk cancel (cancel-all, cancel-market) runs alone, so
// when it asks the venue no order of that venue sits between the venue's
// answer and its entry in the table, and the open orders the table lists for
// the venue afterwards are exactly the ones the venue cancelled.
//
// Callers are served strictly in arrival order between the two kinds, so a
// stream of placements cannot starve a kill switch's cancel, nor a loop of
// cancels the placements.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <algorithm>
#include <atomic>
#include <vector>

namespace zv {

class VenueGate {
 public:
  class Placement {
   public:
    explicit Placement(VenueGate& gate) : gate_(gate), ticket_(gate.enter_placement()) {}
    ~Placement() { gate_.leave_placement(ticket_); }
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;

   private:
    VenueGate& gate_;
    std::uint64_t ticket_;
  };

  class BulkCancel {
   public:
    explicit BulkCancel(VenueGate& gate) : gate_(gate), ticket_(gate.enter_bulk_cancel()) {}
    ~BulkCancel() { gate_.leave_bulk_cancel(ticket_); }
    BulkCancel(const BulkCancel&) = delete;
    BulkCancel& operator=(const BulkCancel&) = delete;

   private:
    VenueGate& gate_;
    std::uint64_t ticket_;
  };

  // Callers waiting or inside, by kind (for tests and diagnostics).
  std::size_t placements_queued() const {
    std::lock_guard lk(mu_);
    return placing_.size() + static_cast<std::size_t>(direct_.load() & ~kCancelling);
  }
  std::size_t bulk_cancels_queued() const {
    std::lock_guard lk(mu_);
    return cancelling_.size();
  }

 private:
  // With no bulk cancel waiting or inside, a placement only counts itself in
  // direct_ (no lock, no ticket): it came before any cancel that arrives
  // later, which waits for the count to drop to zero. A cancel sets
  // kCancelling (under mu_) until the last one leaves; placements arriving
  // meanwhile take tickets and wait as below.
  static constexpr std::uint64_t kCancelling = std::uint64_t{1} << 63;
  static constexpr std::uint64_t kDirect = ~std::uint64_t{0};  // the ticket of a counted placement

  std::uint64_t enter_placement() {
    std::uint64_t seen = direct_.load();
    while ((seen & kCancelling) == 0)
      if (direct_.compare_exchange_weak(seen, seen + 1)) return kDirect;
    std::unique_lock lk(mu_);
    const std::uint64_t t = next_ticket_++;
    placing_.push_back(t);
    // Wait only for bulk cancels that arrived earlier.
    cv_.wait(lk, [&] { return cancelling_.empty() || cancelling_.front() > t; });
    return t;
  }

  void leave_placement(std::uint64_t t) {
    if (t == kDirect) {
      // The last counted placement out lets a waiting cancel in.
      if (direct_.fetch_sub(1) == (kCancelling | 1)) {
        std::lock_guard lk(mu_);
        cv_.notify_all();
      }
      return;
    }
    std::lock_guard lk(mu_);
    drop(placing_, t);
    if (!cancelling_.empty()) cv_.notify_all();
  }

  std::uint64_t enter_bulk_cancel() {
    std::unique_lock lk(mu_);
    const std::uint64_t t = next_ticket_++;
    cancelling_.push_back(t);
    direct_.fetch_or(kCancelling);  // later placements queue with tickets
    // Every earlier caller, placement or cancel, is done first.
    cv_.wait(lk, [&] {
      return cancelling_.front() == t && (placing_.empty() || placing_.front() > t) &&
             (direct_.load() & ~kCancelling) == 0;
    });
    return t;
  }

  void leave_bulk_cancel(std::uint64_t t) {
    std::lock_guard lk(mu_);
    drop(cancelling_, t);
    if (cancelling_.empty()) direct_.fetch_and(~kCancelling);
    cv_.notify_all();
  }

  static void drop(std::vector<std::uint64_t>& tickets, std::uint64_t t) {
    tickets.erase(std::find(tickets.begin(), tickets.end(), t));
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_ticket_ = 0;
  // Placements counted without a ticket (low bits) and kCancelling.
  std::atomic<std::uint64_t> direct_{0};
  // Tickets of the callers waiting or inside, by kind, ascending (tickets are
  // handed out in order under mu_, so appending keeps them sorted). Vectors
  // keep their storage, so a placement allocates nothing.
  std::vector<std::uint64_t> placing_;
  std::vector<std::uint64_t> cancelling_;
};

}  // namespace zv
