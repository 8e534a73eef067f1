// Limitless order signing: the EIP-712 order, its amounts and salt, and the
// client's signing path under the registered exchange contract's domain.
#include <cmath>

#include "core/ascii.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/numfmt.hpp"
#include "crypto/eip712.hpp"
#include "exchanges/limitless/client.hpp"
#include "exchanges/limitless/signing.hpp"

namespace zv {

namespace limitless {

crypto::Bytes32 order_digest(const Order& o, const crypto::Bytes32& domain_separator) {
  const crypto::Eip712Value values[] = {
      crypto::Eip712Value::uint(o.salt),         crypto::Eip712Value::address(o.maker),
      crypto::Eip712Value::address(o.signer),    crypto::Eip712Value::address(o.taker),
      crypto::Eip712Value::word(o.token_id),     crypto::Eip712Value::word(o.maker_amount),
      crypto::Eip712Value::word(o.taker_amount), crypto::Eip712Value::uint(o.expiration),
      crypto::Eip712Value::uint(o.nonce),        crypto::Eip712Value::uint(o.fee_rate_bps),
      crypto::Eip712Value::uint(o.side),         crypto::Eip712Value::uint(o.signature_type)};
  const auto& schema = crypto::polymarket_order_schema(crypto::PolymarketOrderFormat::V1);
  return crypto::typed_data_digest(domain_separator, crypto::hash_struct(schema, values));
}

std::pair<crypto::uint128, crypto::uint128> order_amounts(double price, double size, OrderSide side) {
  constexpr double kTwo128 = 340282366920938463463374607431768211456.0;
  const double notional = price * size * 1'000'000.0;
  if (!std::isfinite(notional) || notional > kTwo128) throw SdkError::validation("Order price*size amount overflow");
  const double quantity = size * 1'000'000.0;
  if (!std::isfinite(quantity) || quantity > kTwo128) throw SdkError::validation("Order size amount overflow");
  auto to_u128 = [](double v) -> crypto::uint128 {
    const double r = std::round(v);
    if (!(r > 0.0)) return 0;
    if (r >= kTwo128) return ~crypto::uint128{0};
    return static_cast<crypto::uint128>(r);
  };
  const crypto::uint128 n = to_u128(notional), q = to_u128(quantity);
  return side == OrderSide::Buy ? std::pair{n, q} : std::pair{q, n};
}

std::string address_key(const crypto::Address& a) { return std::string(a.begin(), a.end()); }

std::uint64_t fresh_salt() {
  std::uint64_t v = 0;
  random_bytes(&v, sizeof v);
  return v & ((std::uint64_t{1} << 53) - 1);
}

}  // namespace limitless

// ---------------------------------------------------------------------------
// The client's signing path

crypto::Address LimitlessClient::check_signable(const OrderRequest& r) const {
  if (!key_) throw SdkError::exchange("limitless: cannot submit signed orders without a private key");
  if (!std::isfinite(r.price) || r.price <= 0.0) throw SdkError::exchange("limitless: invalid price: " + fmt_float(r.price));
  if (!std::isfinite(r.size) || r.size <= 0.0) throw SdkError::exchange("limitless: invalid size: " + fmt_float(r.size));
  const auto contract = exchange_address(r.market_id);
  if (!contract)
    throw SdkError::exchange("limitless: no exchange address registered for slug '" + r.market_id +
                             "'. Call register_limitless_exchange_address() first.");
  // A token id of 2^256 or more would wrap onto another token: refused.
  crypto::parse_uint256_decimal_strict(r.token_id ? *r.token_id : r.market_id);
  return *contract;
}

LimitlessClient::SignedOrder LimitlessClient::sign_order(const OrderRequest& r, std::uint64_t fee_rate_bps) const {
  const crypto::Address contract = check_signable(r);
  const auto separator = domain_separators_.with([&](const auto& m) -> std::optional<crypto::Bytes32> {
    auto it = m.find(limitless::address_key(contract));
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (!separator)
    throw SdkError::exchange("limitless: domain separator not cached for address 0x" +
                             crypto::hex_encode(contract));

  SignedOrder s;
  limitless::Order& o = s.order;
  o.salt = limitless::fresh_salt();
  o.token_id = crypto::parse_uint256_decimal_strict(r.token_id ? *r.token_id : r.market_id);
  s.token_text = crypto::uint256_to_decimal(o.token_id);
  const auto [maker_amount, taker_amount] = limitless::order_amounts(r.price, r.size, r.order_side);
  o.maker = address_;
  o.signer = address_;
  o.maker_amount = crypto::word_from_u128(maker_amount);
  o.taker_amount = crypto::word_from_u128(taker_amount);
  o.side = r.order_side == OrderSide::Buy ? 0 : 1;
  o.fee_rate_bps = fee_rate_bps;
  s.signature = crypto::sign_digest_recoverable(*key_, limitless::order_digest(o, *separator));
  s.client_order_id = "zv-" + random_hex(16);
  return s;
}

}  // namespace zv
