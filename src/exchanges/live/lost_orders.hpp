// Orders whose answer was lost: a request went out and what came back (a
// time-out after sending, a 5xx, an unreadable or id-less 2xx, a resend
// refused as a duplicate) did not say what became of the order. Each venue
// looks the order up its own way and keeps its own texts; the verdict is
// reached the same way for all of them, and the order is never resent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/errors.hpp"

namespace zv::live {

// What looking an order up at the venue found.
struct OrderLookup {
  enum class Outcome : std::uint8_t { Found, Absent, Unknown };
  Outcome outcome = Outcome::Unknown;
  std::string order_id;  // Found: the venue's id
  std::string status;    // Found: the venue's state of the order, where it names one
  double filled = 0.0;   // Found: how much of it filled, where the venue says
  std::string detail;    // Unknown: why the venue could not tell

  static OrderLookup found(std::string id, std::string status = {}, double filled = 0.0) {
    return {Outcome::Found, std::move(id), std::move(status), filled, {}};
  }
  static OrderLookup absent() { return {Outcome::Absent, {}, {}, 0.0, {}}; }
  static OrderLookup unknown(std::string why) { return {Outcome::Unknown, {}, {}, 0.0, std::move(why)}; }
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
};

// The venue's id of the order, or the error `how` gives for its outcome.
std::string settle_lost_order(const LostOrder& how);

}  // namespace zv::live
