#include "exchanges/factory.hpp"

#include "core/numfmt.hpp"
#include "core/clock.hpp"
#include "exchanges/alpaca/client.hpp"
#include "exchanges/coinbase/client.hpp"
#include "exchanges/hyperliquid/client.hpp"
#include "exchanges/ibkr/client.hpp"
#include "exchanges/kalshi/client.hpp"
#include "exchanges/live/credentials.hpp"
#include "exchanges/limitless/client.hpp"
#include "exchanges/polymarket/client.hpp"
#include "exchanges/robinhood/client.hpp"
#include "exchanges/sim/book_sim.hpp"
#include "exchanges/sim/paper.hpp"
#include "net/endpoints.hpp"

namespace zv {

namespace {

// The simulated venues' refusals reach Python as ValueError with their text.
template <class F>
std::unique_ptr<Exchange> refusals_as_value_errors(F&& build) {
  try {
    return build();
  } catch (const SdkError& e) {
    throw ArgError::config(e.message());
  }
}

void paper_precheck(const VenueSettings& s) { check_partial_fill_ratio(s.paper_partial_fill_ratio); }

std::unique_ptr<Exchange> build_paper(const VenueSettings& s, const VenueContext&) {
  return refusals_as_value_errors(
      [&] { return std::make_unique<PaperExchange>(s.maker_fee(), s.taker_fee(), s.paper_partial_fill_ratio,
                                                   s.lot_size.value_or(0.0)); });
}

// An unknown fill_model text is refused (ValueError naming the valid ones)
// rather than silently trading under another model.
std::unique_ptr<Exchange> build_book_sim(const VenueSettings& s, const VenueContext&) {
  const FillModel model = FillModel::from_name(
      s.fill_model ? std::optional<std::string_view>(*s.fill_model) : std::nullopt, s.fill_lambda,
      s.fill_queue_position, s.fill_intensity, s.fill_kappa,
      s.fill_queue_func ? std::optional<std::string_view>(*s.fill_queue_func) : std::nullopt);
  return refusals_as_value_errors([&] {
    BookSimSettings extra;
    extra.lot_size = s.lot_size.value_or(1.0);
    extra.entry_latency = s.entry_latency;
    extra.cancel_latency = s.cancel_latency;
    extra.response_latency = s.response_latency;
    return std::make_unique<BookSim>(s.maker_fee(), s.taker_fee(), model, s.impact_temporary_bps,
                                     s.impact_permanent_fraction, s.latency_ticks,
                                     s.rng_seed.value_or(BookSim::kDefaultSeed), std::move(extra));
  });
}

std::unique_ptr<Exchange> build_polymarket(const VenueSettings& s, const VenueContext& ctx) {
  // The runtime comes first: without it no live client is built.
  auto runtime = ctx.venue_runtime();
  return std::make_unique<PolymarketClient>(s.exchange_key.value_or(""), s.exchange_secret.value_or(""),
                                            s.exchange_passphrase.value_or(""), s.private_key, s.clob_url,
                                            std::move(runtime), s.funder, s.signature_type, ctx.fills_since());
}

// The brokerages' settings refusals (missing base, unusable key, plain-http
// host) reach Python as ValueError.
template <class F>
std::unique_ptr<Exchange> brokerage_refusals(F&& build) {
  try {
    return build();
  } catch (const SdkError& e) {
    if (e.kind() != SdkError::Kind::ValidationError) throw;
    throw ArgError::config(e.detail());
  }
}

std::unique_ptr<Exchange> build_alpaca(const VenueSettings& s, const VenueContext& ctx) {
  auto runtime = ctx.venue_runtime();
  // Paper unless a base other than the paper one is given: a live account is
  // reached only by naming it.
  const bool paper = AlpacaClient::is_paper(s.api_url);
  return brokerage_refusals([&] {
    return std::make_unique<AlpacaClient>(s.exchange_key.value_or(""), s.exchange_secret.value_or(""), s.api_url,
                                          paper, std::move(runtime), ctx.fills_since().value_or(now_unix()));
  });
}

// Interactive Brokers' paper and live accounts share the gateway's form of
// host; which one is reached depends only on the base, so none is assumed.
constexpr const char* kIbkrPaperOrigin = "https://localhost:5000";

std::unique_ptr<Exchange> build_ibkr(const VenueSettings& s, const VenueContext& ctx) {
  if (!s.api_url)
    throw ArgError::config(
        "ibkr: api_url is required (the Client Portal gateway's base URL, e.g. https://localhost:5000/v1/api); "
        "no default host is assumed, so a paper engine never reaches a live account");
  auto runtime = ctx.venue_runtime();
  const std::string paper_prefix = std::string(kIbkrPaperOrigin) + "/";
  const bool paper = s.api_url->starts_with(paper_prefix);
  return brokerage_refusals([&] {
    // exchange_key is the account id, exchange_secret the access token.
    return std::make_unique<IbkrClient>(s.exchange_key.value_or(""), s.exchange_secret.value_or(""), *s.api_url,
                                        paper, std::move(runtime), ctx.fills_since().value_or(now_unix()),
                                        /*account_stream=*/true);
  });
}

std::unique_ptr<Exchange> build_robinhood(const VenueSettings& s, const VenueContext& ctx) {
  auto runtime = ctx.venue_runtime();
  return brokerage_refusals([&] {
    return std::make_unique<RobinhoodClient>(s.exchange_key.value_or(""), s.exchange_secret.value_or(""), s.api_url,
                                             std::move(runtime), ctx.fills_since().value_or(now_unix()));
  });
}

std::unique_ptr<Exchange> build_hyperliquid(const VenueSettings& s, const VenueContext& ctx) {
  auto runtime = ctx.venue_runtime();
  if (!s.private_key) throw ArgError::config("hyperliquid requires private_key");
  const bool testnet = s.api_url && s.api_url->find("testnet") != std::string::npos;
  try {
    HyperliquidOptions options;
    options.account_stream = true;
    return std::make_unique<HyperliquidClient>(*s.private_key, testnet, s.api_url, s.exchange_passphrase,
                                               std::move(runtime), options, ctx.fills_since());
  } catch (const SdkError& e) {
    throw ArgError::config("hyperliquid init failed: " + e.message());
  }
}

std::unique_ptr<Exchange> build_kalshi(const VenueSettings& s, const VenueContext& ctx) {
  auto runtime = ctx.venue_runtime();
  return std::make_unique<KalshiClient>(s.email, s.password, s.exchange_key, s.api_url, std::move(runtime),
                                        KalshiOptions{}, ctx.fills_since());
}

std::unique_ptr<Exchange> build_coinbase(const VenueSettings& s, const VenueContext& ctx) {
  auto runtime = ctx.venue_runtime();
  CoinbaseOptions options;
  options.fills_since = ctx.fills_since();
  return std::make_unique<CoinbaseClient>(s.exchange_key.value_or(""), s.exchange_secret.value_or(""), s.api_url,
                                          std::move(runtime), std::move(options));
}

std::unique_ptr<Exchange> build_limitless(const VenueSettings& s, const VenueContext& ctx) {
  auto runtime = ctx.venue_runtime();
  return std::make_unique<LimitlessClient>(s.exchange_key.value_or(""), s.exchange_passphrase.value_or(""),
                                           s.private_key, s.api_url, std::move(runtime), ctx.fills_since(),
                                           LimitlessOptions{}, s.exchange_secret);
}

constexpr std::uint8_t kKeyAndSecret = kExchangeKey | kExchangeSecret;

// ---- what each kind reads and checks, as the venue tables show it

constexpr VenueArgument kPaperArguments[] = {
    {"paper_fee_rate", "fee rate on each fill's notional (default 0.001)"},
    {"paper_maker_fee_rate", "fee rate of maker fills (default: paper_fee_rate)"},
    {"paper_taker_fee_rate", "fee rate of taker fills (default: paper_fee_rate)"},
    {"paper_partial_fill_ratio", "share of an order filled per crossing tick, in (0, 1] (default 1.0)"},
    {"lot_size", "when given, every fill a whole number of lots, rounded down (default: any size)"},
};
// The holding rule of both simulated venues (SimulatedExchange::sell_refused).
constexpr std::string_view kHoldingRule =
    "a sell is no larger than the holding of that market and side (bought here, or given with deposit) less "
    "the sells already open there (\"<venue>: sell of ... exceeds the holding of ...\")";
constexpr std::string_view kPaperRules[] = {
    "size finite and above 0 (\"paper: invalid order size ...\")",
    "price finite (\"paper: invalid order price ...\")",
    kHoldingRule,
    "a limit order fills at its price when the mid given to Engine.tick reaches it: as a taker at its first "
    "tick, as a maker once it has sat through one tick of its market; prints are ignored",
    "starts empty at every run; not reconciled at restart",
};

constexpr VenueArgument kBookSimArguments[] = {
    {"paper_fee_rate", "fee rate on each fill's notional (default 0.001)"},
    {"paper_maker_fee_rate", "fee rate of maker fills (default: paper_fee_rate)"},
    {"paper_taker_fee_rate", "fee rate of taker fills (default: paper_fee_rate)"},
    {"fill_model", "how resting orders fill: deterministic (default), probabilistic, glft or queue (see the fill "
                   "models)"},
    {"fill_queue_func", "queue model's function: power (x^fill_lambda, default), log, risk_averse or optimistic"},
    {"fill_lambda", "probabilistic: decay with distance from the order's price; queue: the power (default 1.0)"},
    {"fill_queue_position", "probabilistic model: place in the level's queue (default 0.5)"},
    {"fill_intensity", "glft model: intensity (default 1.0)"},
    {"fill_kappa", "glft model: kappa (default 1.5)"},
    {"impact_temporary_bps", "temporary price step inside one walk of the book (default 0.0)"},
    {"impact_permanent_fraction", "permanent offset growing with traded notional (default 0.0)"},
    {"latency_ticks", "ticks of its market an order or cancel waits before it acts (default 0)"},
    {"entry_latency", "seconds an order waits from the run's time it is sent: a constant or (time, latency) rows"},
    {"cancel_latency", "seconds a cancel waits from the run's time it is sent: a constant or (time, latency) rows"},
    {"response_latency", "seconds a fill or close takes to reach the engine from when the venue made it: a "
                         "constant or (time, latency) rows"},
    {"lot_size", "every fill a whole number of lots, rounded down (default 1; per market: set_lot_size)"},
    {"rng_seed", "seed of the fill model's generator (default 12345)"},
};
constexpr std::string_view kBookSimRules[] = {
    "price finite, size finite and above 0 (\"book_sim: invalid order price=... size=...\")",
    kHoldingRule,
    "under a venue's rules (backtest venue=...) the positions are that venue's: under kalshi's each market is "
    "one netted position, with cash as collateral (as kalshi above: a sell beyond the holding opens the other "
    "side); under polymarket's a sell beyond the tokens held is refused with the venue's text (\"not enough "
    "balance / allowance\")",
    "an order crossing on arrival walks the book as far as its limit price and size allow; what it takes is "
    "used up until the level changes",
    "resting orders queue at their level: prints at their price (update_trades) reach them from the front; "
    "without prints they fill only when the book crosses them, a lower bound",
    "as the primary venue (exchange_type=\"book_sim\") it takes every setting above; added with add_exchange "
    "it matches deterministically with only the fee rates (no impact or latency, seed 12345)",
    "starts empty at every run; not reconciled at restart",
};

constexpr VenueArgument kPolymarketArguments[] = {
    {"exchange_key", "CLOB API key (POLY_* headers)", true, true},
    {"exchange_secret", "CLOB API secret, base64", true, true},
    {"exchange_passphrase", "CLOB API passphrase", true, true},
    {"private_key", "hex wallet key that signs orders (EIP-712); without it positions can be read but no order is "
                    "signed", false, true},
    {"funder", "contract wallet that holds the funds (the order's maker; with signature_type 3, the deposit wallet)"},
    {"signature_type", "0 EOA (default), 1 POLY_PROXY, 2 POLY_GNOSIS_SAFE, 3 POLY_1271 (a deposit wallet, new API "
                       "users); 1, 2 and 3 need funder"},
};
constexpr std::string_view kPolymarketEndpoints[] = {"polymarket_clob", "polymarket_data"};
constexpr std::string_view kPolymarketRules[] = {
    "price on the market's tick and within [tick, 1 - tick] (a price off the kept tick is checked again "
    "against a fresh tick first)",
    "resting orders (GTC, Day): at least the market's minimum size, at most 2 decimals",
    "market-style orders (Market, FOK, FAK): a buy spends at least $1; a buy's collateral has at most 2 "
    "decimals and its size at most 4; a sell's size at most 2 and its collateral at most 4",
    "the order's neg_risk matches the market's",
    "GTD is refused (an OrderRequest carries no expiry; use GTC)",
    "rules that cannot be fetched: the order goes out unchecked (WARN)",
    "market orders: FOK at the request's price, the worst price accepted",
    "positions: one per outcome token, YES and NO apart; a sell needs the tokens held (the venue refuses it "
    "as it refuses a buy the collateral lacks)",
};

constexpr VenueArgument kKalshiArguments[] = {
    {"exchange_key", "API key id (KALSHI-ACCESS-KEY)", true},
    {"password", "RSA private key in PEM (PKCS#8 or PKCS#1) that signs every request", true, true},
    {"email", "accepted and unused (the venue has no e-mail login)"},
};
constexpr std::string_view kKalshiEndpoints[] = {"kalshi"};
constexpr std::string_view kKalshiRules[] = {
    "a limit price lies on a step of one of its market's price ranges (linear_cent, deci_cent, "
    "tapered_deci_cent; read once per market, again after a refusal), strictly between 0 and 1, in whole "
    "ten-thousandths",
    "sizes are whole contracts, or hundredths of a contract where the market enables fractional trading",
    "nothing is rounded to fit: a refusal is a ValueError naming the rule, also for an amendment (before the "
    "original is cancelled)",
    "market orders: fill-or-kill at $0.99 to buy / $0.01 to sell",
    "positions: one netted position per market, with cash as collateral: a NO buy at p is a YES sell at "
    "1 - p, and an order first closes the other side held, then opens its own (a YES sell with nothing held "
    "opens NO, paying 1 - p a contract); such a fill is booked as a sale of the side held and a buy of the "
    "other, the second part's fill id the venue's with \":open\", the fee on the first",
};

constexpr VenueArgument kAlpacaArguments[] = {
    {"exchange_key", "API key id (APCA-API-KEY-ID)", true},
    {"exchange_secret", "secret key (APCA-API-SECRET-KEY)", true, true},
};
constexpr std::string_view kAlpacaEndpoints[] = {"alpaca_paper", "alpaca_live"};
constexpr std::string_view kAlpacaRules[] = {
    "size above 0 and finite; a limit price above 0 and finite; at most 9 decimals are sent",
    "FAK goes as ioc; GTD as gtc with a WARN",
    "market orders: the venue's market order, no slippage bound of the client's own",
};

constexpr VenueArgument kCoinbaseArguments[] = {
    {"exchange_key", "API key name (organizations/.../apiKeys/...)", true},
    {"exchange_secret", "the key's private part: an Ed25519 key in base64 (the default CDP key; signs EdDSA) or an "
                        "EC P-256 key in PEM (PKCS#8 or SEC1, \"\\n\" escapes accepted; signs ES256); a fresh token "
                        "per request", true, true},
};
constexpr std::string_view kCoinbaseEndpoints[] = {"coinbase"};
constexpr std::string_view kCoinbaseRules[] = {
    "size above 0 and finite; a limit price above 0 and finite",
    "limit orders go GTC (GTC, GTD, FAK, Day) or FOK",
    "market orders: immediate-or-cancel by base size, no slippage bound of the client's own",
};

constexpr VenueArgument kRobinhoodArguments[] = {
    {"exchange_key", "crypto trading API key (x-api-key)", true},
    {"exchange_secret", "base64 Ed25519 private key (32-byte seed, or seed and public key) that signs every "
                        "request; an unreadable key is refused at construction", true, true},
};
constexpr std::string_view kRobinhoodEndpoints[] = {"robinhood"};
constexpr std::string_view kRobinhoodRules[] = {
    "size above 0 and finite; a limit price above 0 and finite (sent with 8 decimals)",
    "limit orders good-till-cancelled only; market orders GTC or FAK; any other time in force refused",
    "market orders: the venue's market order, no slippage bound of the client's own",
};

constexpr VenueArgument kHyperliquidArguments[] = {
    {"private_key", "hex secp256k1 key that signs every action (an API wallet's key works)", true, true},
    {"exchange_passphrase", "vault or sub-account address the key trades for (optional)"},
};
constexpr std::string_view kHyperliquidEndpoints[] = {"hyperliquid", "hyperliquid_testnet"};
constexpr std::string_view kHyperliquidRules[] = {
    "size has at most the asset's szDecimals decimals",
    "a non-whole price has at most 5 significant figures and at most (6 perpetuals, 8 spot) - szDecimals "
    "decimals",
    "price x size at least $10",
    "market orders: from the current mid with a 5% slippage bound, sent immediate-or-cancel; the request's own "
    "price is ignored",
};

constexpr VenueArgument kIbkrArguments[] = {
    {"exchange_key", "account id (U1234567, paper DU1234567, advisor F1234567)", true},
    {"exchange_secret", "Client Portal access token (Authorization header only)", true, true},
};
constexpr std::string_view kIbkrRules[] = {
    "the market id is the contract's integer conid",
    "size above 0 and finite; a limit price above 0 and finite",
    "FAK goes as IOC; FOK as IOC and GTD as GTC, each with a WARN",
    "of the gateway's confirmation prompts only o354 (no market-data subscription) is confirmed automatically; "
    "any other prompt refuses the order",
    "market orders go as MKT",
};

constexpr VenueArgument kLimitlessArguments[] = {
    {"exchange_key", "API key (X-API-Key), or a scoped API token's id when exchange_secret is given", true, true},
    {"exchange_secret", "a scoped API token's secret (base64): every request is then signed with it (HMAC-SHA256, "
                        "the lmts-* headers) instead of carrying X-API-Key", false, true},
    {"exchange_passphrase", "owner id: the numeric profile id, sent as ownerId", true},
    {"private_key", "hex key that signs orders (EIP-712)", true, true},
};
constexpr std::string_view kLimitlessEndpoints[] = {"limitless"};
constexpr std::string_view kLimitlessRules[] = {
    "a signing key is present",
    "price above 0",
    "the market's exchange contract is registered: engine.register_limitless_exchange_address(slug, address), "
    "before recover_state",
    "the signed amounts fit the order schema",
    "the venue documents no tick, minimum-size or decimal rules; its own refusals come back as errors",
};

constexpr VenueKind kKinds[] = {
    {"paper", false, true, "paper_maker_fee_rate|paper_fee_rate, paper_taker_fee_rate|paper_fee_rate, "
                           "paper_partial_fill_ratio, lot_size",
     0, paper_precheck, build_paper,
     "any market id, filled in-process against the mid price given to Engine.tick", kPaperArguments,
     std::nullopt, {}, kPaperRules},
    {"polymarket", true, true, "exchange_key, exchange_secret, exchange_passphrase, private_key, clob_url, funder, "
                               "signature_type",
     kKeyAndSecret | kExchangePassphrase | kPrivateKey | kFunder, nullptr, build_polymarket,
     "Polymarket prediction markets (CLOB); market_id is the token id", kPolymarketArguments,
     VenueArgument{"clob_url", "CLOB base URL (default: the polymarket_clob endpoint)"}, kPolymarketEndpoints,
     kPolymarketRules},
    {"kalshi", true, true, "email, password, exchange_key, api_url", kEmail | kPassword | kExchangeKey, nullptr,
     build_kalshi, "Kalshi event contracts; market_id is the market ticker", kKalshiArguments,
     VenueArgument{"api_url", "trade API base (default: the kalshi endpoint)"}, kKalshiEndpoints, kKalshiRules},
    // add_exchange passes only the fee rates: a secondary book simulator
    // matches deterministically, without impact or latency, seed 12345.
    {"book_sim", false, true, "paper_maker_fee_rate|paper_fee_rate, paper_taker_fee_rate|paper_fee_rate, "
                              "fill_model, fill_lambda, fill_queue_position, fill_intensity, fill_kappa, "
                              "impact_temporary_bps, impact_permanent_fraction, latency_ticks, rng_seed, "
                              "fill_queue_func, lot_size, entry_latency, cancel_latency, response_latency",
     0, nullptr, build_book_sim,
     "any market id, filled in-process against the level-2 books given to Engine.update_book", kBookSimArguments,
     std::nullopt, {}, kBookSimRules},
    {"alpaca", true, true, "exchange_key, exchange_secret, api_url", kKeyAndSecret, nullptr, build_alpaca,
     "Alpaca equities and crypto", kAlpacaArguments,
     VenueArgument{"api_url", "trading API base; without it paper trading, any other base trades live"},
     kAlpacaEndpoints, kAlpacaRules},
    {"coinbase", true, true, "exchange_key, exchange_secret, api_url", kKeyAndSecret, nullptr, build_coinbase,
     "Coinbase Advanced Trade (crypto); market_id is the product id", kCoinbaseArguments,
     VenueArgument{"api_url", "brokerage API base (default: the coinbase endpoint)"}, kCoinbaseEndpoints,
     kCoinbaseRules},
    {"robinhood", true, true, "exchange_key, exchange_secret, api_url", kKeyAndSecret, nullptr, build_robinhood,
     "Robinhood crypto trading", kRobinhoodArguments,
     VenueArgument{"api_url", "API base (default: the robinhood endpoint)"}, kRobinhoodEndpoints, kRobinhoodRules},
    {"hyperliquid", true, true, "private_key, api_url, exchange_passphrase", kPrivateKey | kExchangePassphrase,
     nullptr, build_hyperliquid, "Hyperliquid perpetuals and spot", kHyperliquidArguments,
     VenueArgument{"api_url", "API base (default: the hyperliquid endpoint); one containing \"testnet\" selects "
                              "the test network"},
     kHyperliquidEndpoints, kHyperliquidRules},
    {"ibkr", true, true, "exchange_key, exchange_secret, api_url", kKeyAndSecret, nullptr, build_ibkr,
     "Interactive Brokers through the Client Portal gateway; market_id is the contract's conid", kIbkrArguments,
     VenueArgument{"api_url", "the gateway's base, e.g. https://localhost:5000/v1/api (no fixed host)", true},
     {}, kIbkrRules},
    {"limitless", true, true, "exchange_key, exchange_secret, exchange_passphrase, private_key, api_url",
     kExchangeKey | kExchangePassphrase | kPrivateKey, nullptr, build_limitless,
     "Limitless prediction markets on Base; market_id is the market slug", kLimitlessArguments,
     VenueArgument{"api_url", "API base (default: the limitless endpoint)"}, kLimitlessEndpoints,
     kLimitlessRules},
};

// Every endpoint a kind names is a known fixed host.
consteval bool kinds_name_known_endpoints() {
  for (const auto& k : kKinds)
    for (std::string_view e : k.endpoints) (void)net::endpoint_default(e);
  return true;
}
static_assert(kinds_name_known_endpoints());

constexpr FillModelInfo kFillModels[] = {
    {"deterministic", "",
     "the default: resting orders keep the risk-averse queue (only prints move it); a book crossing them fills "
     "them by a walk of the displayed size up to their price"},
    {"probabilistic", "fill_lambda, fill_queue_position",
     "level-walking as deterministic, with fills drawn by distance from the order's price (fill_lambda) and "
     "place in the level's queue (fill_queue_position)"},
    {"glft", "fill_intensity, fill_kappa", "level-walking as deterministic, with fill intensity and kappa"},
    {"queue", "fill_lambda, fill_queue_func",
     "a level's decrease net of the prints moves the queue: a share f(back) / (f(back) + f(front)) is taken "
     "from behind the order; f is fill_queue_func (power: x^fill_lambda, log: ln(1 + x), risk_averse: only "
     "prints move it, optimistic: all of it from the front); a print through the order's price passes its "
     "queue as one at its price does"},
};

// The table's names are the ones FillModel::from_name takes, in its order.
consteval bool fill_models_match_names() {
  std::string_view names = FillModel::kNames;
  for (const auto& m : kFillModels) {
    if (names.substr(0, m.name.size()) != m.name) return false;
    names.remove_prefix(m.name.size());
    if (names.starts_with(", ")) names.remove_prefix(2);
  }
  return names.empty();
}
static_assert(fill_models_match_names());

// Every credential setting, in the order the refusals test them.
struct CredentialSetting {
  VenueCredential bit;
  std::string_view argument;
  std::optional<std::string> VenueSettings::*field;
};
constexpr CredentialSetting kCredentialSettings[] = {
    {kExchangeKey, "exchange_key", &VenueSettings::exchange_key},
    {kExchangeSecret, "exchange_secret", &VenueSettings::exchange_secret},
    {kExchangePassphrase, "exchange_passphrase", &VenueSettings::exchange_passphrase},
    {kEmail, "email", &VenueSettings::email},
    {kPassword, "password", &VenueSettings::password},
    {kPrivateKey, "private_key", &VenueSettings::private_key},
    {kFunder, "funder", &VenueSettings::funder},
};

}  // namespace

void check_partial_fill_ratio(double ratio) {
  if (!(ratio > 0.0 && ratio <= 1.0))
    throw ArgError::config("paper_partial_fill_ratio must be in (0.0, 1.0], got " + fmt_float(ratio));
}

std::span<const VenueKind> venue_kinds() { return kKinds; }

std::span<const FillModelInfo> fill_model_infos() { return kFillModels; }

const VenueKind* find_venue_kind(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return &k;
  return nullptr;
}

std::string unknown_venue_kind_text(std::string_view name, bool addable_only) {
  std::string valid;
  for (const auto& k : kKinds) {
    if (addable_only && !k.addable) continue;
    if (!valid.empty()) valid += ", ";
    valid += k.name;
  }
  return "unknown exchange type: " + std::string(name) + " (valid exchange types: " + valid + ")";
}

std::shared_ptr<net::Runtime> VenueContext::venue_runtime() const {
  if (!source_) throw SdkError::internal("no venue runtime available to build a live venue");
  return source_();
}

std::unique_ptr<Exchange> build_venue(const VenueKind& kind, const VenueSettings& settings,
                                      const VenueContext& context) {
  if (!kind.build) throw ArgError::config("exchange type not available in this build: " + std::string(kind.name));
  // Before anything is built (the venue runtime included): the clients take
  // an empty text as no credential at all.
  for (const auto& c : kCredentialSettings)
    if (kind.credentials & c.bit) live::refuse_empty_credential(c.argument, settings.*c.field);
  return kind.build(settings, context);
}

}  // namespace zv
