// Orders whose answer was lost: a request went out and what came back (a
// time-out after sending, a 5xx, an unreadable or id-less 2xx, a resend
// refused as a duplicate) did not say what became of the order. Each venue
// looks the order up its own way and keeps its own texts; the verdict is
// reached the same way for all of them, and the order is never resent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.hpp"
#include "core/records.hpp"
#include "exchanges/live/guarded.hpp"

namespace zv::live {

// What looking an order up at the venue found.
struct OrderLookup {
  enum class Outcome : std::uint8_t { Found, Absent, Unknown };
  Outcome outcome = Outcome::Unknown;
  std::string order_id;  // Found: the venue's id
  std::string status;    // Found: the venue's state of the order, where it names one
  double filled = 0.0;   // Found: how much of it filled, where the venue says
  std::string detail;    // Unknown: why the venue could not tell
  // Found: the venue holds it as finished (cancelled, expired, filled or
  // refused): nothing of it rests on the book.
  bool closed = false;

  static OrderLookup found(std::string id, std::string status = {}, double filled = 0.0) {
    return {Outcome::Found, std::move(id), std::move(status), filled, {}, false};
  }
  static OrderLookup absent() { return {Outcome::Absent, {}, {}, 0.0, {}, false}; }
  static OrderLookup unknown(std::string why) { return {Outcome::Unknown, {}, {}, 0.0, std::move(why), false}; }
};

// How one venue settles an order whose answer was lost.
struct LostOrder {
  // The venue's look-up. An SdkError from it counts as "cannot tell", the
  // detail being `failed_lookup` followed by the error's detail.
  std::function<OrderLookup()> lookup{};
  std::string_view failed_lookup = "look-up failed: ";
  // Found: logs and gives the venue's id; throws for an order the venue
  // holds as refused.
  std::function<std::string(const OrderLookup&)> found{};
  // Whether the venue was done with the request, so that an order it does
  // not know was never placed (`not_placed` logs and gives the error thrown).
  // Otherwise the request may still be in flight: `in_flight` is why the
  // outcome stays unknown.
  bool absent_is_final = false;
  std::function<SdkError()> not_placed{};
  std::string_view in_flight{};
  // Cannot tell: logs and gives the error thrown as OrderOutcomeUnknown.
  std::function<SdkError(const std::string& why)> unknown{};
  // What the venue can look the order up by later (its client order id);
  // carried by the OrderOutcomeUnknown so the order can be settled once the
  // venue answers again. Empty: it cannot.
  std::string reference{};
};

// The venue's id of the order, or the error `how` gives for its outcome.
std::string settle_lost_order(const LostOrder& how);

// ---- orders held with their outcome unknown

// What a client keeps of an order whose outcome stayed unknown, to look it
// up again later by its reference (its client order id at the venue).
struct HeldOrder {
  std::string market_id;
  double size = 0.0;
  Side side = Side::Yes;
  double sent_unix = 0.0;  // when it was sent, for look-ups that list orders by time
  std::chrono::steady_clock::time_point sent{};
  // The venue was done with the request (it answered, if unreadably): an
  // order it does not know was never placed. Otherwise the request may have
  // been still on its way; an absence then counts only after kHeldGrace.
  bool venue_answered = false;
};

// How long after the send an order the venue does not know is taken as never
// placed when the request went unanswered: far past any request's time limit.
inline constexpr std::chrono::seconds kHeldGrace{60};

// The client's held orders by reference, bounded.
class HeldOrders {
 public:
  void hold(const std::string& reference, HeldOrder order);
  std::optional<HeldOrder> get(const std::string& reference) const;
  void release(const std::string& reference);
  // Whether no order is held.
  bool empty() const {
    return held_.with([](const auto& m) { return m.size() == 0; });
  }

 private:
  Guarded<BoundedMap<std::string, HeldOrder>> held_{10'000};
};

// A held order looked up again with `lookup` (the venue's look-up of the
// reference; an SdkError from it counts as "cannot tell"). Found or unknown
// stay as the venue said; an absence is final only as HeldOrder says, else
// unknown. A found or absent order leaves `held`; `found` (when given) runs
// for a found one first, to take it into the client's bookkeeping.
OrderLookup look_up_held(HeldOrders& held, const std::string& reference, const std::function<OrderLookup(const HeldOrder&)>& lookup,
                         const std::function<void(const HeldOrder&, const OrderLookup&)>& found = {});

}  // namespace zv::live
