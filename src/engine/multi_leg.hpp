// Value types for an order made of several legs and the outcome of running
// it, with three pure helpers: a pre-execution check, aggregate risk figures
// and a made-up result for tests and paper runs. Nothing here submits orders;
// the fill policy is carried along and printed, never acted on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/enums.hpp"

namespace zv {

enum class FillPolicy : std::uint8_t { AllOrNone, BestEffort, DeltaNeutral };

enum class LegStatus : std::uint8_t { Pending, Submitted, Filled, PartiallyFilled, Canceled, Failed };

template <>
struct EnumTraits<FillPolicy> {
  static constexpr std::string_view class_name = "FillPolicy";
  static constexpr std::array<std::string_view, 3> names{"AllOrNone", "BestEffort", "DeltaNeutral"};
  static constexpr std::array<std::string_view, 0> str{};
  static constexpr std::array<std::string_view, 0> stored{};
};

template <>
struct EnumTraits<LegStatus> {
  static constexpr std::string_view class_name = "LegStatus";
  static constexpr std::array<std::string_view, 6> names{"Pending",         "Submitted", "Filled",
                                                         "PartiallyFilled", "Canceled",  "Failed"};
  static constexpr std::array<std::string_view, 0> str{};
  static constexpr std::array<std::string_view, 0> stored{};
};

struct Leg {
  std::string market_id;
  std::string side;  // free text chosen by the caller
  double size = 0.0;
  double price = 0.0;
  std::string exchange = "paper";

  double notional() const { return size * price; }
};

struct LegResult {
  std::uint64_t leg_index = 0;
  std::string market_id;
  LegStatus status = LegStatus::Pending;
  std::string order_id;
  double filled_size = 0.0;
  double filled_price = 0.0;
  std::string error;
};

struct MultiLegResult {
  FillPolicy policy = FillPolicy::AllOrNone;
  std::vector<LegResult> legs;
  std::uint64_t total_filled = 0;
  std::uint64_t total_legs = 0;
  double total_notional = 0.0;
  bool success = false;
  std::string error;

  // Filled legs over all legs; 0.0 for an order without legs.
  double fill_rate() const {
    return total_legs == 0 ? 0.0 : static_cast<double>(total_filled) / static_cast<double>(total_legs);
  }
};

std::string repr(const Leg& l);
std::string repr(const LegResult& r);
std::string repr(const MultiLegResult& r);

// The first problem found, walking the legs in order (size, then price in
// (0, 1), then market id), or "" when every leg passes.
std::string validate_legs(const std::vector<Leg>& legs);

struct LegRisk {
  double total_notional = 0.0;
  double max_single_leg = 0.0;
  std::size_t num_exchanges = 0;  // distinct exchange texts, case-sensitive
};
LegRisk aggregate_leg_risk(const std::vector<Leg>& legs);

// Every leg Filled at its own size and price when `success`, else Failed with
// nothing filled; order ids "mock_<index>". Legs are not validated.
MultiLegResult build_mock_result(const std::vector<Leg>& legs, FillPolicy policy, bool success);

}  // namespace zv
