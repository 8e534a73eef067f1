// The closed enumerations shared by records and the engine. Each is one byte
// in a record; EnumTraits gives the texts the Python layer and the database use.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zv {

enum class Side : std::uint8_t { Yes, No, Long };
enum class OrderSide : std::uint8_t { Buy, Sell };
enum class OrderType : std::uint8_t { Limit, Market };
enum class TimeInForce : std::uint8_t { GTC, GTD, FOK, FAK, Day };
// Ordered: an order is open while its status is below Filled.
enum class OrderStatus : std::uint8_t { New, Submitted, Accepted, PartiallyFilled, Filled, Canceled, Rejected };
enum class TriggerType : std::uint8_t { StopLoss, TakeProfit };
enum class AlertLevel : std::uint8_t { Info, Warning, Critical };
enum class AssetClass : std::uint8_t { PredictionMarket, Equity, Option, Crypto, Future };
enum class OptionType : std::uint8_t { Call, Put };

inline bool is_open(OrderStatus s) { return s < OrderStatus::Filled; }

// Per enumeration: Python class name, member names in declared order, the
// str() texts where the class has its own (empty: str is the repr), and the
// stored (database) texts where rows keep it (empty: never stored).
template <class E>
struct EnumTraits;

template <>
struct EnumTraits<Side> {
  static constexpr std::string_view class_name = "Side";
  static constexpr std::array<std::string_view, 3> names{"Yes", "No", "Long"};
  static constexpr std::array<std::string_view, 3> str{"YES", "NO", "LONG"};
  static constexpr std::array<std::string_view, 3> stored{"yes", "no", "long"};
};
template <>
struct EnumTraits<OrderSide> {
  static constexpr std::string_view class_name = "OrderSide";
  static constexpr std::array<std::string_view, 2> names{"Buy", "Sell"};
  static constexpr std::array<std::string_view, 0> str{};
  static constexpr std::array<std::string_view, 2> stored{"buy", "sell"};
};
template <>
struct EnumTraits<OrderType> {
  static constexpr std::string_view class_name = "OrderType";
  static constexpr std::array<std::string_view, 2> names{"Limit", "Market"};
  static constexpr std::array<std::string_view, 0> str{};
  static constexpr std::array<std::string_view, 2> stored{"limit", "market"};
};
template <>
struct EnumTraits<TimeInForce> {
  static constexpr std::string_view class_name = "TimeInForce";
  static constexpr std::array<std::string_view, 5> names{"GTC", "GTD", "FOK", "FAK", "Day"};
  static constexpr std::array<std::string_view, 0> str{};
  static constexpr std::array<std::string_view, 5> stored{"gtc", "gtd", "fok", "fak", "day"};
};
template <>
struct EnumTraits<OrderStatus> {
  static constexpr std::string_view class_name = "OrderStatus";
  static constexpr std::array<std::string_view, 7> names{"New",    "Submitted", "Accepted", "PartiallyFilled",
                                                         "Filled", "Canceled",  "Rejected"};
  static constexpr std::array<std::string_view, 0> str{};
  static constexpr std::array<std::string_view, 7> stored{"new",    "submitted", "accepted", "partially_filled",
                                                          "filled", "canceled",  "rejected"};
};
template <>
struct EnumTraits<TriggerType> {
  static constexpr std::string_view class_name = "TriggerType";
  static constexpr std::array<std::string_view, 2> names{"StopLoss", "TakeProfit"};
  static constexpr std::array<std::string_view, 0> str{};
  static constexpr std::array<std::string_view, 0> stored{};
};
template <>
struct EnumTraits<AlertLevel> {
  static constexpr std::string_view class_name = "AlertLevel";
  static constexpr std::array<std::string_view, 3> names{"Info", "Warning", "Critical"};
  static constexpr std::array<std::string_view, 0> str{};
  static constexpr std::array<std::string_view, 0> stored{};
};
template <>
struct EnumTraits<AssetClass> {
  static constexpr std::string_view class_name = "AssetClass";
  static constexpr std::array<std::string_view, 5> names{"PredictionMarket", "Equity", "Option", "Crypto", "Future"};
  static constexpr std::array<std::string_view, 5> str{"prediction_market", "equity", "option", "crypto", "future"};
  static constexpr std::array<std::string_view, 0> stored{};
};
template <>
struct EnumTraits<OptionType> {
  static constexpr std::string_view class_name = "OptionType";
  static constexpr std::array<std::string_view, 2> names{"Call", "Put"};
  static constexpr std::array<std::string_view, 2> str{"call", "put"};
  static constexpr std::array<std::string_view, 0> stored{};
};

// The member's bare name ("PartiallyFilled"), as record reprs show it.
template <class E>
constexpr std::string_view enum_name(E e) {
  return EnumTraits<E>::names[static_cast<std::size_t>(e)];
}

// The stored form ("partially_filled"); only for enumerations rows keep.
template <class E>
constexpr std::string_view enum_stored(E e) {
  return EnumTraits<E>::stored[static_cast<std::size_t>(e)];
}

}  // namespace zv
