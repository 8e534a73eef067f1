// Fill ids for venues whose trades may arrive without one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace zv::live {

// A fill id for a trade without one, made from what identifies the trade, so
// the same trade gets the same id on every poll: the prefix, then 16 hex
// digits of keccak256("order|time|price|size|B or S"), then "_n" for the
// n-th (n > 0) trade alike in all of these within one reply.
std::string content_fill_id(std::string_view prefix, std::string_view order_id, double time, double price,
                            double size, bool buy, std::uint32_t occurrence);

// Content ids for one reply: trades alike in every field get their rank as
// the occurrence, in the order they are met.
class ContentFillIds {
 public:
  explicit ContentFillIds(std::string prefix) : prefix_(std::move(prefix)) {}

  // The content id of the next trade met.
  std::string next(std::string_view order_id, double time, double price, double size, bool buy);

 private:
  std::string prefix_;
  std::unordered_map<std::string, std::uint32_t> alike_;
};

}  // namespace zv::live
