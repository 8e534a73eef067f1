// Polymarket's reward-eligible markets: RewardConfig, RewardMarket and
// fetch_reward_markets (one blocking request, RuntimeError on failure).
#include "collect/fetch.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

void register_rewards(kit::Registry& r) {
  using collect::RewardConfig;
  using collect::RewardMarket;
  r.add_class<RewardConfig>("RewardConfig", [](kit::ClassBuilder<RewardConfig>& b) {
    b.readonly("max_spread", &RewardConfig::max_spread, "Maximum allowed spread to qualify for rewards.");
    b.readonly("min_size", &RewardConfig::min_size, "Minimum order size to qualify for rewards.");
    b.readonly("rates", &RewardConfig::rates, "Raw JSON string of rate tiers from the API.");
    b.special("__repr__", [](const RewardConfig& c) { return collect::repr(c); });
  });
  r.add_class<RewardMarket>("RewardMarket", [](kit::ClassBuilder<RewardMarket>& b) {
    b.readonly("market_id", &RewardMarket::market_id, "The element's `condition_id`.");
    b.readonly("condition_id", &RewardMarket::condition_id, "The element's `condition_id` (the same text as `market_id`).");
    b.readonly("question", &RewardMarket::question, "The element's `question`.");
    b.readonly("rewards", &RewardMarket::rewards, "The market's reward terms (`RewardConfig`), or None when the venue gives none.");
    b.special("__repr__", [](const RewardMarket& m) { return collect::repr(m); });
  });
  static const std::string doc = std::string("Fetch Polymarket reward-eligible markets.\n\nGET ") +
                                 collect::kClobDefault + "/sampling-simplified-markets (unauthenticated)";
  r.add_function("fetch_reward_markets", "()", doc.c_str(), [] {
    auto res = [] {
      kit::pb::gil_scoped_release nogil;  // other Python threads run while the host answers
      return collect::get_reward_markets();
    }();
    if (!res.ok()) throw ArgError::runtime(res.error());
    return std::move(res.value());
  });
}

}  // namespace zv::bind
