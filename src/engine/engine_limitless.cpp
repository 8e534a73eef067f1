// The engine's one Limitless set-up step: registering a market's exchange
// contract with the Limitless client.
#include "crypto/uint256.hpp"
#include "engine/engine.hpp"
#include "exchanges/limitless/client.hpp"

namespace zv {

void Engine::register_limitless_exchange_address(const std::string& slug, const std::string& address_hex,
                                                 const std::optional<std::string>& exchange) {
  const std::string name = exchange ? *exchange : "limitless";
  auto it = exchanges_.find(name);
  if (it == exchanges_.end()) throw ArgError::value("exchange '" + name + "' not registered");
  auto* client = it->second->kind() == ExchangeKind::Limitless ? dynamic_cast<LimitlessClient*>(it->second.get())
                                                                  : nullptr;
  if (!client) throw ArgError::value("exchange '" + name + "' is not a Limitless exchange");

  const std::string_view digits = crypto::strip_0x(address_hex);
  const std::string problem = crypto::hex_problem(digits);
  std::string failure;
  if (!problem.empty())
    failure = "limitless: invalid exchange address hex '" + std::string(digits) + "': " + problem;
  else if (digits.size() != 40)
    failure = "limitless: exchange address must be 20 bytes, got " + std::to_string(digits.size() / 2);
  if (!failure.empty())
    throw ArgError::value("failed to register exchange address: " + SdkError::exchange(failure).message());
  crypto::Address address{};
  crypto::hex_decode_to(digits, address);
  client->register_exchange_address(slug, address);
}

}  // namespace zv
