// The in-process venue's terms from Python: the order rules of the venue it
// stands in for, market terms, fee schedules and cash (Engine methods), and
// the venues' default fee schedules (_fee_models).
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "bindings/kit.hpp"
#include "core/numfmt.hpp"
#include "engine/engine.hpp"
#include "exchanges/sim/fees.hpp"
#include "exchanges/sim/simulated.hpp"
#include "exchanges/kalshi/client.hpp"
#include "exchanges/polymarket/client.hpp"
#include "exchanges/venue_rules.hpp"
#include "feeds/config.hpp"
#include "feeds/manager.hpp"

namespace zv::bind {

namespace {

// The finest price step a market's grid may have (the venues' finest is 0.0001).
constexpr double kFinestTick = 1e-9;

using kit::Borrow;
using kit::Opts;
namespace pb = kit::pb;
using OptStr = std::optional<std::string>;
using OptF64 = std::optional<double>;

// The GIL is held throughout the methods bound here. Where a live client is asked for a market's
// rules, terms_dict and quote_min_size release it around that one call.
constexpr Opts kShared{Borrow::Shared, false};

// The engine's in-process venue: the one named, else the primary when it is
// one, else the first registered.
SimulatedExchange& sim_venue(Engine& e, const OptStr& exchange, const char* method) {
  // A named venue is taken literally. If it is live the call fails instead of falling back to
  // another one, so rules, fees or cash do not land on a venue the caller did not mean.
  if (exchange) {
    auto [name, venue] = e.resolve_exchange(exchange);
    if (SimulatedExchange* sim = venue->simulated()) return *sim;
    throw ArgError::value(std::string(method) + ": \"" + name +
                          "\" is a live venue; only the in-process venues (book_sim, paper) take it");
  }
  // Without a name the primary venue comes first, then the others in exchange_names() order. With
  // a live primary and one paper venue beside it, the paper venue is the one chosen.
  if (SimulatedExchange* sim = e.resolve_exchange(std::nullopt).second->simulated()) return *sim;
  for (const std::string& name : e.exchange_names())
    if (SimulatedExchange* sim = e.resolve_exchange(name).second->simulated()) return *sim;
  // A runtime error and not a value error, because no argument is at fault: the engine simply has
  // nothing to apply the call to.
  throw ArgError::runtime(std::string(method) + ": the engine has no in-process venue (book_sim or paper)");
}

// Hands its argument back so that the check can sit inside a comparison, as in _set_market_rules.
// Once past it, NaN and the infinities are ruled out and a range test means what it says.
double finite(const char* what, double v) {
  if (!std::isfinite(v)) throw ArgError::value(std::string(what) + " must be finite, got " + fmt_float(v));
  return v;
}

// bool is a subclass of int in Python, so without the first test True would pass as the rate 1.0.
// Floats, ints and their subclasses are taken; a numeric string or an object that merely converts
// to float is a TypeError.
double number_of(pb::handle v, const std::string& what) {
  if (PyBool_Check(v.ptr()) || !(PyFloat_Check(v.ptr()) || PyLong_Check(v.ptr())))
    throw ArgError::type(what + " must be a number, got " + std::string(Py_TYPE(v.ptr())->tp_name));
  return finite(what.c_str(), pb::cast<double>(v));
}

// The check comes first because pybind11's string cast also accepts bytes, which would then pass
// for a key or a name.
std::string text_of(pb::handle v, const std::string& what) {
  if (!PyUnicode_Check(v.ptr()))
    throw ArgError::type(what + " must be a str, got " + std::string(Py_TYPE(v.ptr())->tp_name));
  return pb::cast<std::string>(v);
}

// reinterpret_borrow does not look at the type, so the check has to come before it. Dict
// subclasses pass; other mappings do not.
pb::dict dict_of(pb::handle v, const std::string& what) {
  if (!PyDict_Check(v.ptr()))
    throw ArgError::type(what + " must be a dict, got " + std::string(Py_TYPE(v.ptr())->tp_name));
  return pb::reinterpret_borrow<pb::dict>(v);
}

// A fee model from its dict; fields left out keep `base`'s.
FeeModel model_of(pb::handle v, const std::string& what, FeeModel base) {
  // Starts as a copy of `base` and is overwritten key by key, so {"taker": 0.05} changes one rate
  // and leaves six fields alone. An unknown key is an error, since a misspelt "takers" would
  // otherwise leave the old rate in force unnoticed.
  FeeModel m = base;
  for (auto [key, value] : dict_of(v, what)) {
    const std::string k = text_of(key, what + " key");
    // The path to the field as the caller would write it, such as schedule["model"]["taker"], so
    // that an error in a nested dict can be located.
    const std::string field = what + "[\"" + k + "\"]";
    if (k == "kind")
      m.kind = fee_kind_named(text_of(value, field));
    else if (k == "taker")
      m.taker = number_of(value, field);
    else if (k == "maker")
      m.maker = number_of(value, field);
    else if (k == "exponent")
      m.exponent = number_of(value, field);
    else if (k == "round")
      m.round = number_of(value, field);
    else if (k == "rounding")
      m.rounding = fee_rounding_named(text_of(value, field));
    else if (k == "per")
      m.per = fee_per_named(text_of(value, field));
    else
      throw ArgError::value("unknown key in " + what + ": \"" + k +
                            "\" (valid: kind, taker, maker, exponent, round, rounding, per)");
  }
  // Checked once all keys are in, so the model is judged as a whole and the order of the dict's
  // keys has no influence.
  m.check();
  return m;
}

// Builds the schedule completely before anything is applied; `sim` is only read, for its flat
// rates.
FeeSchedule schedule_of(pb::handle v, const SimulatedExchange& sim) {
  FeeSchedule s;
  const auto [maker, taker] = sim.flat_fee_rates();
  // The schedule's own model starts from the rates the venue was built with. With a taker rate of
  // 0.02 there, {"model": {"maker": 0.01}} keeps 0.02 for takers, and a schedule without "model"
  // keeps both rates.
  s.model.maker = maker;
  s.model.taker = taker;
  const pb::dict d = dict_of(v, "schedule");
  for (auto [key, value] : d) {
    const std::string k = text_of(key, "schedule key");
    if (k == "model") {
      s.model = model_of(value, "schedule[\"model\"]", s.model);
    } else if (k == "markets") {
      // Each market has a list of models with starting times. A list or a tuple is accepted; the
      // explicit test keeps out a str, which is a sequence too, and a lone dict given without its
      // list.
      for (auto [market, list] : dict_of(value, "schedule[\"markets\"]")) {
        const std::string id = text_of(market, "a market id of schedule[\"markets\"]");
        const std::string where = "schedule[\"markets\"][\"" + id + "\"]";
        if (!PyList_Check(list.ptr()) && !PyTuple_Check(list.ptr()))
          throw ArgError::type(where + " must be a list of {\"from\": time or None, \"model\": model}");
        // Creates the market's entry even when its list is empty.
        auto& out = s.markets[id];
        std::size_t i = 0;
        for (pb::handle entry : pb::reinterpret_borrow<pb::sequence>(list)) {
          const std::string at = where + "[" + std::to_string(i++) + "]";
          // Negative infinity means from the start, and stays when "from" is left out or None. The
          // schedule's model is only a filler here, because an entry without its own "model" is
          // refused below.
          FeeSchedule::From f{-std::numeric_limits<double>::infinity(), s.model};
          bool has_model = false;
          for (auto [ek, ev] : dict_of(entry, at)) {
            const std::string name = text_of(ek, at + " key");
            if (name == "from") {
              if (!ev.is_none()) f.from = number_of(ev, at + "[\"from\"]");
            } else if (name == "model") {
              has_model = true;
              // The base is a default FeeModel, not the schedule's model: fields left out of a
              // market's entry do not inherit the schedule's rates. This also makes it irrelevant
              // whether "markets" or "model" comes first in the dict.
              f.model = model_of(ev, at + "[\"model\"]", FeeModel{});
            } else {
              throw ArgError::value("unknown key in " + at + ": \"" + name + "\" (valid: from, model)");
            }
          }
          // "model" is required because an entry carrying only a time would say when something
          // changes but not to what.
          if (!has_model) throw ArgError::value(at + " has no \"model\"");
          out.push_back(f);
        }
      }
    } else if (k != "source" && k != "as_of" && k != "note") {
      // The documentation keys of _fee_models() entries are passed through.
      throw ArgError::value("unknown key in schedule: \"" + k + "\" (valid: model, markets)");
    }
  }
  return s;
}

// The counterpart of model_of: the same seven keys, with the enums written as names, so a model
// read from _market_terms can be given back to _set_fee_schedule. A new field has to be added in
// both.
pb::dict model_dict(const FeeModel& m) {
  pb::dict d;
  d["kind"] = fee_kind_name(m.kind);
  d["taker"] = m.taker;
  d["maker"] = m.maker;
  d["exponent"] = m.exponent;
  d["round"] = m.round;
  d["rounding"] = fee_rounding_name(m.rounding);
  d["per"] = fee_per_name(m.per);
  return d;
}

// The default model of the venue's fee schedule, or None.
pb::object venue_default_model(std::string_view venue) {
  // A linear search by venue name. The dict is made anew on each call, so a caller may edit what
  // it gets.
  for (const VenueFeeModel& v : venue_fee_models())
    if (venue == v.venue) return model_dict(v.model);
  return pb::none();
}

// The tuples have the (start, end, step) order that _set_market_rules takes, so the list can be
// passed back as it is.
pb::object ranges_list(const std::vector<std::array<double, 3>>& ranges) {
  pb::list out;
  for (const auto& [start, end, step] : ranges) out.append(pb::make_tuple(start, end, step));
  return out;
}

// What the engine knows of a market's terms on one venue, as _market_terms tells it.
pb::dict terms_dict(Engine& e, const std::string& name, Exchange& venue, const std::string& market_id) {
  // All keys are filled with their "not known" values first and then overwritten where something
  // is known. Whichever branch runs, the caller finds the same set of keys.
  pb::dict d;
  // Read once, so that the fee model, the terms and the reported "time" belong to the same moment
  // even if the clock moves on.
  const double t = e.run_now();
  d["exchange"] = name;
  d["venue"] = pb::none();
  d["known"] = false;
  d["tick_size"] = pb::none();
  d["min_size"] = pb::none();
  d["fractional"] = pb::none();
  d["price_ranges"] = pb::list();
  d["fee_model"] = pb::none();
  d["resolved"] = e.market_resolved(name, market_id);
  d["time"] = t;
  if (SimulatedExchange* sim = venue.simulated()) {
    const VenueRules rules = sim->venue_rules();
    // With no venue's rules applied "venue" stays None, but the fee model and any terms set for
    // the market are still told.
    if (rules != VenueRules::None) d["venue"] = venue_rules_name(rules);
    d["fee_model"] = model_dict(sim->fee_model(market_id, t));
    if (std::optional<MarketTerms> terms = sim->market_terms(market_id, t)) {
      // Only a price grid makes the terms known. Terms with min_size 5, tick_size 0 and no ranges
      // are reported with known False and min_size 5.
      d["known"] = terms->tick_size > 0.0 || !terms->price_ranges.empty();
      // A tick of 0 stands for none set and is told as None, not as a number to divide by.
      if (terms->tick_size > 0.0) d["tick_size"] = terms->tick_size;
      d["min_size"] = terms->min_size;
      d["fractional"] = terms->fractional;
      d["price_ranges"] = ranges_list(terms->price_ranges);
    }
    return d;
  }
  const std::string_view venue_name = venue.name();
  d["venue"] = venue_name;
  // A live venue's account-specific rates are not consulted: this is the default schedule listed
  // under the venue's name, or None if there is none.
  d["fee_model"] = venue_default_model(venue_name);
  if (auto* pm = dynamic_cast<PolymarketClient*>(&venue)) {
    // What the client read of the market (its book, or a tick size change);
    // nothing is fetched here.
    std::optional<polymarket::MarketRules> rules;
    {
      // Only C++ values are used in this scope. `rules` is declared outside so that it outlives
      // the scope, and the GIL is back before the dict is written.
      pb::gil_scoped_release unlocked;
      rules = pm->market_rules(market_id);
    }
    if (rules) {
      d["known"] = true;
      d["tick_size"] = rules->tick_size;
      d["min_size"] = rules->min_order_size;
      d["fractional"] = true;
    }
  } else if (auto* kalshi_client = dynamic_cast<KalshiClient*>(&venue)) {
    // The market's grid as the client keeps it (read from the venue once).
    std::optional<kalshi::MarketRules> rules;
    {
      // The first request for a market may go out to the venue, so other Python threads are let
      // run while it waits.
      pb::gil_scoped_release unlocked;
      rules = kalshi_client->market_rules(market_id);
    }
    if (rules) {
      d["known"] = true;
      pb::list ranges;
      double tick = 0.0;
      // Prices come as integers of which 10,000 make a dollar, so a step of 100 is 0.01. The
      // single tick reported is the finest step: ranges with steps 100 and 10 give tick_size
      // 0.001, while price_ranges keeps both.
      for (const kalshi::PriceRange& r : rules->ranges) {
        const double step = static_cast<double>(r.step) / 10'000.0;
        ranges.append(pb::make_tuple(static_cast<double>(r.start) / 10'000.0, static_cast<double>(r.end) / 10'000.0,
                                     step));
        // 0.0 means no range seen yet; without that case the minimum would stay at 0.
        tick = tick == 0.0 ? step : std::min(tick, step);
      }
      // With no ranges the tick stays None, although "known" is already True.
      if (tick > 0.0) d["tick_size"] = tick;
      d["price_ranges"] = ranges;
      // The smallest order is a hundredth of a contract where fractions trade, else one whole
      // contract. quote_min_size repeats these two numbers, so they have to be changed together.
      d["min_size"] = rules->fractional ? 0.01 : 1.0;
      d["fractional"] = rules->fractional;
    }
  }
  return d;
}

}  // namespace

// The venue's minimum order size for a market as a quoter applies it, from what terms_dict tells:
// 0 without a venue's rules (`venue` None), without the market's own terms known, or with none set.
double quote_min_size(Engine& e, Exchange& venue, const std::string& market_id) {
  // Follows the same branches as terms_dict without building a dict, so a change to how either
  // finds the minimum belongs in both.
  if (SimulatedExchange* sim = venue.simulated()) {
    // Without a venue's rules the answer is 0 even if a min_size was set for the market, which
    // terms_dict would still show.
    if (sim->venue_rules() == VenueRules::None) return 0.0;
    const std::optional<MarketTerms> terms = sim->market_terms(market_id, e.run_now());
    // The same test as "known" in terms_dict: a min_size without a price grid does not count here.
    if (!terms || !(terms->tick_size > 0.0 || !terms->price_ranges.empty())) return 0.0;
    return terms->min_size;
  }
  if (auto* pm = dynamic_cast<PolymarketClient*>(&venue)) {
    std::optional<polymarket::MarketRules> rules;
    {
      // Releasing requires that the calling thread holds the GIL, so a caller from C++ must have
      // it when the venue is live. The in-process branch above does not touch it.
      pb::gil_scoped_release unlocked;
      rules = pm->market_rules(market_id);
    }
    return rules ? rules->min_order_size : 0.0;
  }
  if (auto* kalshi_client = dynamic_cast<KalshiClient*>(&venue)) {
    std::optional<kalshi::MarketRules> rules;
    {
      pb::gil_scoped_release unlocked;
      rules = kalshi_client->market_rules(market_id);
    }
    // Not knowing the market's rules gives 0, which imposes no minimum.
    return rules ? (rules->fractional ? 0.01 : 1.0) : 0.0;
  }
  // Reached by a live venue that is neither of the two clients above.
  return 0.0;
}

// The setters and _cash go through sim_venue and so refuse a live venue, while _market_terms and
// _quote_min_size resolve the venue directly because they answer for live ones too.
void bind_engine_sim_terms(kit::ClassBuilder<Engine>& b) {
  b.method("_feed_market", "($self, name)",
           "The market a running feed streams: (feed_type, the market's id on its venue: a Polymarket token id,\n"
           "a Kalshi ticker; \"\" for the other types), or None when the engine has no such feed.",
           [](Engine& e, std::string name) -> kit::Typed<"tuple[str, str] | None"> {
             const FeedManager* fm = e.feed_manager();
             // A local copy of the feed's configuration, into which the pointers taken below
             // refer. An engine without a feed manager and a name no feed has both end as None.
             const std::optional<FeedConfig> config = fm ? fm->config(name) : std::nullopt;
             if (!config) return pb::none();
             std::string market;
             if (const auto* pm = config->get<feedcfg::PolymarketBook>())
               market = pm->market_slug;
             else if (const auto* kb = config->get<feedcfg::KalshiBook>())
               market = kb->ticker;
             else if (const auto* kw = config->get<feedcfg::KalshiWS>())
               market = kw->ticker;
             // The type's text is a view without a promised terminating null, so it is passed on
             // with its length.
             const std::string_view type = feed_type_text(config->kind());
             return pb::make_tuple(pb::str(type.data(), type.size()), market);
           },
           kShared);
  b.method("_market_terms", "($self, market_id, exchange=None)",
           "The terms in force for a market on a venue (None: the primary), as the engine knows them now (the run's\n"
           "clock): {\"exchange\": the venue's registered name, \"venue\": the venue whose rules apply (None: none),\n"
           "\"known\": whether the market's own terms are known, \"tick_size\", \"min_size\", \"fractional\"\n"
           "(None when not known), \"price_ranges\": [(start, end, step), ...], \"fee_model\": the fee model\n"
           "charged (a MODEL of _set_fee_schedule; live: the venue's default schedule; None: not known),\n"
           "\"resolved\": whether the market was settled on the venue, \"time\": the time they hold at}. An\n"
           "in-process venue gives the terms it applies; Polymarket's client the rules it read of the market, and\n"
           "Kalshi's the market's grid (read from the venue once). ValueError for an unknown exchange.",
           [](Engine& e, std::string market_id, OptStr exchange) -> kit::Typed<"dict[str, Any]"> {
             auto [name, venue] = e.resolve_exchange(exchange);
             return terms_dict(e, name, *venue, market_id);
           },
           kShared);
  b.method("_quote_min_size", "($self, market_id)",
           "The primary venue's minimum order size for a market as its terms (_market_terms) give it now: its\n"
           "\"min_size\" when the venue's rules apply and the market's terms are known, else 0.0.",
           [](Engine& e, std::string market_id) {
             return quote_min_size(e, *e.resolve_exchange(std::nullopt).second, market_id);
           },
           kShared);
  // The simulator is handed a view into `venue`, which lives only as long as this call.
  b.method("_set_venue_rules", "($self, venue, exchange=None)",
           "Apply a venue's order rules in the engine's in-process venue.\n"
           "\n"
           "`venue`: \"polymarket\" or \"kalshi\": every order meets that venue's live client's checks (tick\n"
           "grid, minimum size, whole contracts, price range) before it reaches matching, with the same error\n"
           "and text, on the terms set with _set_market_rules; its cash refusals read as that venue's. None:\n"
           "no venue's rules. `exchange`: the in-process venue (None: the engine's).",
           [](Engine& e, OptStr venue, OptStr exchange) {
             sim_venue(e, exchange, "_set_venue_rules")
                 .set_venue_rules(venue ? std::optional<std::string_view>(*venue) : std::nullopt);
           },
           kShared);
  b.method("_set_market_rules",
           "($self, market_id, tick_size=None, min_size=None, fractional=None, price_ranges=None, "
           "from_time=None, exchange=None)",
           "Set a market's terms in the engine's in-process venue from `from_time` on.\n"
           "\n"
           "`tick_size` (1e-09 to 1), `min_size` (>= 0), `fractional` (fractions of a contract traded),\n"
           "`price_ranges` ((start, end, step) in dollars, the grid in pieces); None keeps what was in force\n"
           "at `from_time`. `from_time`: Unix seconds (None: from the start); a later time records a change\n"
           "such as a new tick size. The terms in force are those at the venue's time for the market.",
           [](Engine& e, std::string market_id, OptF64 tick_size, OptF64 min_size, std::optional<bool> fractional,
              kit::Typed<"Sequence[tuple[float, float, float]] | None"> price_ranges, OptF64 from_time,
              OptStr exchange) {
             SimulatedExchange& sim = sim_venue(e, exchange, "_set_market_rules");
             // NaN has no place in an order of times. Infinity is not refused here, and negative
             // infinity equals the "from the start" used when no time is given.
             if (from_time && std::isnan(*from_time)) throw ArgError::value("from_time must be a number, got nan");
             const double at = from_time.value_or(-std::numeric_limits<double>::infinity());
             // Reads the terms in force at that time and changes only what was given. With
             // tick_size 0.01 set from the start, a call with min_size=5 and from_time=1000 stores
             // 0.01 and 5 together from 1000 on. The copy is written back only at the end, so a
             // failing argument leaves the venue as it was.
             MarketTerms t = sim.market_terms(market_id, at).value_or(MarketTerms{});
             if (tick_size) {
               // No venue's grid is finer than kFinestTick: a price over a finer one is no number of steps.
               if (!(finite("tick_size", *tick_size) >= kFinestTick && *tick_size <= 1.0))
                 throw ArgError::value("tick_size must be from " + fmt_float(kFinestTick) + " to 1, got " +
                                       fmt_float(*tick_size));
               t.tick_size = *tick_size;
             }
             if (min_size) {
               if (finite("min_size", *min_size) < 0.0)
                 throw ArgError::value("min_size must not be negative, got " + fmt_float(*min_size));
               t.min_size = *min_size;
             }
             if (fractional) t.fractional = *fractional;
             if (!price_ranges.is_none()) {
               // Given ranges replace the former ones entirely. An empty sequence therefore
               // removes them, whereas None keeps them.
               t.price_ranges.clear();
               for (pb::handle r : pb::reinterpret_borrow<pb::sequence>(price_ranges)) {
                 const auto row = pb::reinterpret_borrow<pb::sequence>(r);
                 if (pb::len(row) != 3)
                   throw ArgError::value("price_ranges: each range is (start, end, step) in dollars");
                 const double start = number_of(row[0], "price range start");
                 const double end = number_of(row[1], "price range end");
                 const double step = number_of(row[2], "price range step");
                 // A range of a single price (start equal to end) is allowed. (0.0, 0.1, 0.001)
                 // passes; (0.1, 0.0, 0.001) and a step of 0 are refused with all three numbers in
                 // the message.
                 if (!(0.0 <= start && start <= end && end <= 1.0 && step >= kFinestTick && step <= 1.0))
                   throw ArgError::value("price_ranges: a range needs 0 <= start <= end <= 1 and a step from " +
                                         fmt_float(kFinestTick) + " to 1, got (" +
                                         fmt_float(start) + ", " + fmt_float(end) + ", " + fmt_float(step) + ")");
                 t.price_ranges.push_back({start, end, step});
               }
             }
             // Takes the optional time as given, not `at`, which served only to look up the terms
             // to start from.
             sim.set_market_terms(market_id, std::move(t), from_time);
           },
           kShared);
  // At rate 0.05, 100 contracts at 0.50 cost 2.50 flat and, with exponent 1, 1.25 on the curve.
  // Rounding up to 0.01, two fills of one order with raw fees of 0.004 each pay 0.01 and then 0.00
  // per order, as the total 0.008 still rounds to 0.01, but 0.01 each per fill.
  b.method("_set_fee_schedule", "($self, schedule, exchange=None)",
           "Charge fills of the engine's in-process venue by a fee schedule.\n"
           "\n"
           "`schedule`: {\"model\": MODEL, \"markets\": {market_id: [{\"from\": time or None, \"model\": MODEL},\n"
           "...]}}, MODEL = {\"kind\": \"flat\" | \"curve\", \"taker\": rate, \"maker\": rate, \"exponent\": 1.0,\n"
           "\"round\": increment (0: none), \"rounding\": \"up\" | \"down\" | \"nearest\", \"per\": \"order\" | \"fill\"}.\n"
           "flat: rate * price * size; curve: rate * size * (p (1 - p))^exponent. Per order, a fill's fee is\n"
           "the rise of its order's rounded total; per fill, each fee is rounded. A market's model applies from\n"
           "its \"from\" time on. None: the flat rates the venue was built with.",
           [](Engine& e, kit::Typed<"dict[str, Any] | None"> schedule, OptStr exchange) {
             SimulatedExchange& sim = sim_venue(e, exchange, "_set_fee_schedule");
             if (schedule.is_none()) {
               sim.set_fee_schedule(std::nullopt);
               return;
             }
             // The whole dict is parsed and checked before the venue sees it, so an error in any
             // entry leaves the schedule in force unchanged.
             sim.set_fee_schedule(schedule_of(schedule, sim));
           },
           kShared);
  // None lifts the limit and is not the same as 0, which is an actual amount of cash.
  b.method("_set_cash", "($self, amount, exchange=None)",
           "Set the account's cash in the engine's in-process venue.\n"
           "\n"
           "Open buys reserve their cost and the most fee they can still be charged; fills settle from the\n"
           "cash and settlement pays into it. An order the free cash cannot cover is refused as the venue set\n"
           "with _set_venue_rules refuses it. None: no limit (the balance is still kept).",
           [](Engine& e, OptF64 amount, OptStr exchange) { sim_venue(e, exchange, "_set_cash").set_cash(amount); },
           kShared);
  b.method("_cash", "($self, exchange=None)",
           "The in-process venue's cash as (balance, reserved by open buys).",
           [](Engine& e, OptStr exchange) {
             const auto [balance, reserved] = sim_venue(e, exchange, "_cash").cash();
             return kit::Typed<"tuple[float, float]">(pb::make_tuple(balance, reserved));
           },
           kShared);
}

// A function of the module, not of Engine, since the default schedules depend on no engine. An
// entry can be given whole to _set_fee_schedule: schedule_of reads its "model" and passes over
// "source", "as_of" and "note".
void register_sim_terms_private(kit::Registry& reg) {
  reg.module().def("_fee_models", [] {
    pb::dict out;
    for (const VenueFeeModel& v : venue_fee_models()) {
      pb::dict entry;
      entry["model"] = model_dict(v.model);
      entry["source"] = v.source;
      entry["as_of"] = v.as_of;
      entry["note"] = v.note;
      out[v.venue] = entry;
    }
    return out;
  }, "The venues' default fee schedules: {venue: {\"model\", \"source\", \"as_of\", \"note\"}}.\n"
     "\n"
     "Each model is a MODEL of Engine._set_fee_schedule; source is the venue's public page it follows and\n"
     "as_of the date it was read.");
}

}  // namespace zv::bind
