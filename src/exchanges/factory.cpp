#include "exchanges/factory.hpp"

#include "core/numfmt.hpp"
#include "exchanges/polymarket/polymarket.hpp"
#include "exchanges/sim/book_sim.hpp"
#include "exchanges/sim/paper.hpp"

namespace zv {

namespace {

// The simulated venues' refusals reach Python as ValueError with their text.
template <class F>
std::unique_ptr<Exchange> refusals_as_value_errors(F&& build) {
  try {
    return build();
  } catch (const SdkError& e) {
    throw ArgError::value(e.message());
  }
}

void paper_precheck(const VenueSettings& s) { check_partial_fill_ratio(s.paper_partial_fill_ratio); }

std::unique_ptr<Exchange> build_paper(const VenueSettings& s, const VenueContext&) {
  return refusals_as_value_errors(
      [&] { return std::make_unique<PaperExchange>(s.maker_fee(), s.taker_fee(), s.paper_partial_fill_ratio); });
}

std::unique_ptr<Exchange> build_book_sim(const VenueSettings& s, const VenueContext&) {
  const FillModel model = FillModel::from_name(
      s.fill_model ? std::optional<std::string_view>(*s.fill_model) : std::nullopt, s.fill_lambda,
      s.fill_queue_position, s.fill_intensity, s.fill_kappa);
  return refusals_as_value_errors([&] {
    return std::make_unique<BookSim>(s.maker_fee(), s.taker_fee(), model, s.impact_temporary_bps,
                                     s.impact_permanent_fraction, s.latency_ticks,
                                     s.rng_seed.value_or(BookSim::kDefaultSeed));
  });
}

std::unique_ptr<Exchange> build_polymarket(const VenueSettings& s, const VenueContext& ctx) {
  // The runtime comes first: without it no live client is built.
  auto runtime = ctx.venue_runtime();
  return std::make_unique<PolymarketClient>(s.exchange_key.value_or(""), s.exchange_secret.value_or(""),
                                            s.exchange_passphrase.value_or(""), s.private_key, s.clob_url,
                                            std::move(runtime), s.funder, s.signature_type);
}

constexpr VenueKind kKinds[] = {
    {"paper", false, true, "paper_maker_fee_rate|paper_fee_rate, paper_taker_fee_rate|paper_fee_rate, "
                           "paper_partial_fill_ratio",
     paper_precheck, build_paper},
    {"polymarket", true, true, "exchange_key, exchange_secret, exchange_passphrase, private_key, clob_url, funder, "
                               "signature_type",
     nullptr, build_polymarket},
    {"kalshi", true, true, "email, password, exchange_key, api_url", nullptr, nullptr},
    {"book_sim", false, false, "fee rates, fill_model, fill_lambda, fill_queue_position, fill_intensity, fill_kappa, "
                               "impact_temporary_bps, impact_permanent_fraction, latency_ticks, rng_seed",
     nullptr, build_book_sim},
    {"alpaca", true, true, "exchange_key, exchange_secret, api_url", nullptr, nullptr},
    {"coinbase", true, true, "exchange_key, exchange_secret, api_url", nullptr, nullptr},
    {"robinhood", true, true, "exchange_key, api_url", nullptr, nullptr},
    {"hyperliquid", true, true, "private_key, api_url, exchange_passphrase", nullptr, nullptr},
    {"ibkr", true, true, "exchange_key, exchange_secret, api_url", nullptr, nullptr},
    {"limitless", true, true, "exchange_key, exchange_passphrase, private_key, api_url", nullptr, nullptr},
};

}  // namespace

void check_partial_fill_ratio(double ratio) {
  if (!(ratio > 0.0 && ratio <= 1.0))
    throw ArgError::value("paper_partial_fill_ratio must be in (0.0, 1.0], got " + fmt_float(ratio));
}

std::span<const VenueKind> venue_kinds() { return kKinds; }

const VenueKind* find_venue_kind(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return &k;
  return nullptr;
}

std::shared_ptr<net::Runtime> VenueContext::venue_runtime() const {
  if (!source_) throw SdkError::internal("no venue runtime available to build a live venue");
  return source_();
}

std::unique_ptr<Exchange> build_venue(const VenueKind& kind, const VenueSettings& settings,
                                      const VenueContext& context) {
  if (!kind.build) throw ArgError::value("exchange type not available in this build: " + std::string(kind.name));
  return kind.build(settings, context);
}

}  // namespace zv
