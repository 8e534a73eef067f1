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
    b.readwrite("id", &Market::id);
    b.readwrite("name", &Market::name);
    b.readwrite("slug", &Market::slug);
    b.readwrite("exchange", &Market::exchange);
    b.readwrite("expiry", &Market::expiry);
    b.readwrite("active", &Market::active);
    b.readwrite("yes_token_id", &Market::yes_token_id);
    b.readwrite("no_token_id", &Market::no_token_id);
    b.readwrite("condition_id", &Market::condition_id);
    b.readwrite("neg_risk", &Market::neg_risk);
    b.readwrite("ticker", &Market::ticker);
    b.readwrite("event_id", &Market::event_id, "Event ID if this market is an outcome in a multi-outcome event.");
    b.readwrite("outcome_name", &Market::outcome_name, "Outcome name within the event (e.g., \"Velloran\").");
    b.readwrite("asset_class", &Market::asset_class);
    b.readwrite("underlying", &Market::underlying);
    b.readwrite("strike_price", &Market::strike_price);
    b.readwrite("option_type", &Market::option_type);
    b.readwrite("multiplier", &Market::multiplier);
    b.method("token_id", "($self, side)", "", [](const Market& m, Side side) { return m.token_id(side); });
    b.special("__repr__", [](const Market& m) { return repr(m); });
  });
}

void register_outcome(kit::Registry& r) {
  r.add_class<Outcome>("Outcome", [](kit::ClassBuilder<Outcome>& b) {
    b.init(&Outcome::make);
    b.readwrite("name", &Outcome::name);
    b.readwrite("market_id", &Outcome::market_id);
    b.readwrite("yes_token_id", &Outcome::yes_token_id);
    b.readwrite("no_token_id", &Outcome::no_token_id);
    b.readwrite("yes_price", &Outcome::yes_price, [](Outcome& o, double p) { o.set_yes_price(p); });
    b.method("token_id", "($self, side)", "", [](const Outcome& o, Side side) { return o.token_id(side); });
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
    b.readwrite("id", &Event::id);
    b.readwrite("name", &Event::name);
    b.readwrite("condition_id", &Event::condition_id);
    b.readwrite("neg_risk", &Event::neg_risk);
    b.readwrite("exchange", &Event::exchange);
    b.readwrite("outcomes", &Event::outcomes);
    b.readwrite("expiry", &Event::expiry);
    b.method("outcome_count", "($self)", "", [](const Event& e) { return e.outcomes.size(); });
    b.method("outcome_names", "($self)", "", [](const Event& e) { return e.outcome_names(); });
    b.method("outcome_by_name", "($self, name)", "",
             [](const Event& e, std::string name) { return e.outcome_by_name(name); });
    b.method("to_markets", "($self)", "Convert each outcome into a standard Market with event_id and outcome_name set.",
             [](const Event& e) { return e.to_markets(); });
    b.special("__repr__", [](const Event& e) { return repr(e); });
  });
}

}  // namespace zv::bind
