// The engine's live-venue pieces: the shared venue runtime and the account
// queries only the Polymarket venue offers.
#include "engine/engine.hpp"
#include "exchanges/polymarket/client.hpp"
#include "net/runtime.hpp"

namespace zv {

namespace {

PolymarketClient* as_polymarket(Exchange* venue) {
  if (venue->kind() != ExchangeKind::Polymarket) return nullptr;
  return dynamic_cast<PolymarketClient*>(venue);
}

}  // namespace

std::shared_ptr<net::Runtime> Engine::ensure_venue_runtime() {
  if (!venue_runtime_) {
    try {
      venue_runtime_ = net::make_venue_runtime();
    } catch (const SdkError& e) {
      // Its detail already reads "failed to create runtime: <reason>".
      throw ArgError::runtime(e.detail());
    }
  }
  return venue_runtime_;
}

VenueContext Engine::venue_context() {
  return VenueContext([this] { return ensure_venue_runtime(); });
}

bool Engine::check_order_scoring(const std::string& order_id, const std::optional<std::string>& exchange) {
  auto [name, venue] = resolve_exchange(exchange);
  PolymarketClient* pm = as_polymarket(venue);
  if (!pm) return false;
  try {
    return pm->order_scoring(order_id);
  } catch (const SdkError& e) {
    throw ArgError::runtime("order scoring check failed: " + e.message());
  }
}

std::pair<double, double> Engine::get_balance_allowance(const std::optional<std::string>& exchange) {
  auto [name, venue] = resolve_exchange(exchange);
  PolymarketClient* pm = as_polymarket(venue);
  if (!pm) throw ArgError::value("get_balance_allowance is only supported for Polymarket");
  try {
    return pm->balance_allowance(std::nullopt);
  } catch (const SdkError& e) {
    throw ArgError::runtime("balance allowance check failed: " + e.message());
  }
}

std::pair<double, double> Engine::get_token_balance_allowance(const std::string& token_id,
                                                              const std::optional<std::string>& exchange) {
  auto [name, venue] = resolve_exchange(exchange);
  PolymarketClient* pm = as_polymarket(venue);
  if (!pm) throw ArgError::value("get_token_balance_allowance is only supported for Polymarket");
  try {
    return pm->balance_allowance(token_id);
  } catch (const SdkError& e) {
    throw ArgError::runtime("token balance allowance check failed: " + e.message());
  }
}

}  // namespace zv
