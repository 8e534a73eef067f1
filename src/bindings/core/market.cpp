// Market descriptions: markets, outcomes and multi-outcome events. Read-write
// values owned by Python; the engine never takes or returns them.
#include "core/records.hpp"
#include "bindings/registration.hpp"

namespace zv::bind {

void register_market(kit::Registry& r) {
  r.add_class<Market>("Market", [](kit::ClassBuilder<Market>& b) {
    b.init([](std::string id, std::string name, std::string slug, std::string exchange,
              std::optional<std::string> expiry, bool active, std::optional<std::string> yes_token_id,
              std::optional<std::string> no_token_id, std::optional<std::string> condition_id, bool neg_risk,
              std::optional<std::string> ticker, std::optional<std::string> event_id,
              std::optional<std::string> outcome_name, std::optional<std::string> asset_class,
              std::optional<std::string> underlying, std::optional<double> strike_price,
              std::optional<std::string> option_type, std::optional<double> multiplier) {
      return Market{std::move(id),           std::move(name),         std::move(slug),         std::move(exchange),
                    std::move(expiry),       active,                  std::move(yes_token_id), std::move(no_token_id),
                    std::move(condition_id), neg_risk,                std::move(ticker),       std::move(event_id),
                    std::move(outcome_name), std::move(asset_class),  std::move(underlying),   strike_price,
                    std::move(option_type),  multiplier};
    });
    b.readwrite("id", &Market::id, "The market's identifier.");
    b.readwrite("name", &Market::name, "Display name of the market; empty by default.");
    b.readwrite("slug", &Market::slug, "URL slug of the market on its venue; empty by default.");
    b.readwrite("exchange", &Market::exchange, "The venue's name.");
    b.readwrite("expiry", &Market::expiry, "Expiry as the venue writes it (text, not a number), or None.");
    b.readwrite("active", &Market::active, "Whether the market is open for trading; True by default.");
    b.readwrite("yes_token_id", &Market::yes_token_id, "Token id of the Yes contract; read by `token_id`.");
    b.readwrite("no_token_id", &Market::no_token_id, "Token id of the No contract; read by `token_id`.");
    b.readwrite("condition_id", &Market::condition_id, "The venue's condition id (Polymarket), or None.");
    b.readwrite("neg_risk", &Market::neg_risk, "Whether the market belongs to a negative-risk event (Polymarket); False by default.");
    b.readwrite("ticker", &Market::ticker, "The venue's ticker (Kalshi, equities, crypto), or None.");
    b.readwrite("event_id", &Market::event_id, "Event ID if this market is an outcome in a multi-outcome event.");
    b.readwrite("outcome_name", &Market::outcome_name, "Outcome name within the event (e.g., \"Velloran\").");
    b.readwrite("asset_class", &Market::asset_class, "Asset class as free text (not checked against `AssetClass`), or None.");
    b.readwrite("underlying", &Market::underlying, "Underlying instrument of a derivative, or None.");
    b.readwrite("strike_price", &Market::strike_price, "Strike price of an option, or None.");
    b.readwrite("option_type", &Market::option_type, "Option type as free text (not checked against `OptionType`), or None.");
    b.readwrite("multiplier", &Market::multiplier, "Contract multiplier, or None.");
    b.method("token_id", "($self, side)", "The token id of the given side (`yes_token_id` for Yes, `no_token_id` for No), or None.", [](const Market& m, Side side) { return m.token_id(side); });
    b.special("__repr__", [](const Market& m) { return repr(m); });
  });
}

void register_outcome(kit::Registry& r) {
  r.add_class<Outcome>("Outcome", [](kit::ClassBuilder<Outcome>& b) {
    b.init(&Outcome::make);
    b.readwrite("name", &Outcome::name, "Name of the outcome within its event.");
    b.readwrite("market_id", &Outcome::market_id, "Id of the market that trades this outcome.");
    b.readwrite("yes_token_id", &Outcome::yes_token_id, "Token id of the Yes contract; read by `token_id`.");
    b.readwrite("no_token_id", &Outcome::no_token_id, "Token id of the No contract; read by `token_id`.");
    b.readwrite("yes_price", &Outcome::yes_price, [](Outcome& o, double p) { o.set_yes_price(p); }, "Price of the Yes contract, clamped into [0, 1].");
    b.method("token_id", "($self, side)", "The token id of the given side (`yes_token_id` for Yes, `no_token_id` for No), or None.", [](const Outcome& o, Side side) { return o.token_id(side); });
    b.special("__repr__", [](const Outcome& o) { return repr(o); });
  });
}

void register_event_record(kit::Registry& r) {
  r.add_class<Event>("Event", [](kit::ClassBuilder<Event>& b) {
    b.init([](std::string id, std::string name, std::vector<Outcome> outcomes, bool neg_risk, std::string exchange,
              std::optional<std::string> condition_id, std::optional<std::string> expiry) {
      return Event{std::move(id),       std::move(name),     std::move(condition_id), neg_risk,
                   std::move(exchange), std::move(outcomes), std::move(expiry)};
    });
    b.readwrite("id", &Event::id, "The event's identifier.");
    b.readwrite("name", &Event::name, "Display name of the event.");
    b.readwrite("condition_id", &Event::condition_id, "The venue's condition id (Polymarket), or None.");
    b.readwrite("neg_risk", &Event::neg_risk, "Whether the event's outcomes are negative-risk markets (Polymarket).");
    b.readwrite("exchange", &Event::exchange, "The venue's name.");
    b.readwrite("outcomes", &Event::outcomes, "Kept in the order given; may be empty.");
    b.readwrite("expiry", &Event::expiry, "Expiry as the venue writes it (text), or None.");
    b.method("outcome_count", "($self)", "Number of outcomes.", [](const Event& e) { return e.outcomes.size(); });
    b.method("outcome_names", "($self)", "The outcomes' names, in order.", [](const Event& e) { return e.outcome_names(); });
    b.method("outcome_by_name", "($self, name)", "The outcome with that name, or None.",
             [](const Event& e, std::string name) { return e.outcome_by_name(name); });
    b.method("to_markets", "($self)", "Convert each outcome into a standard Market with event_id and outcome_name set.",
             [](const Event& e) { return e.to_markets(); });
    b.special("__repr__", [](const Event& e) { return repr(e); });
  });
}

}  // namespace zv::bind
