#include "exchanges/live/fill_ids.hpp"

#include <span>

#include "core/numfmt.hpp"
#include "crypto/uint256.hpp"
#include "crypto/keccak.hpp"

namespace zv::live {

std::string content_fill_id(std::string_view prefix, std::string_view order_id, double time, double price,
                            double size, bool buy, std::uint32_t occurrence) {
  std::string key;
  key.append(order_id).append("|").append(fmt_float(time)).append("|").append(fmt_float(price));
  key.append("|").append(fmt_float(size)).append(buy ? "|B" : "|S");
  const crypto::Bytes32 h = crypto::keccak256(key);
  std::string id(prefix);
  id += crypto::hex_encode(std::span<const std::uint8_t>(h.data(), 8));
  // Trades alike in every field within one reply stay apart by their rank.
  if (occurrence > 0) id.append("_").append(std::to_string(occurrence));
  return id;
}

std::string ContentFillIds::next(std::string_view order_id, double time, double price, double size, bool buy) {
  const std::string base = content_fill_id(prefix_, order_id, time, price, size, buy, 0);
  const std::uint32_t n = alike_[base]++;
  return n == 0 ? base : content_fill_id(prefix_, order_id, time, price, size, buy, n);
}

}  // namespace zv::live
