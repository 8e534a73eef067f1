// What each enumeration member means, read as the member's own docstring
// (OrderStatus.Filled.__doc__) and shown beside it in the reference. The class
// docstrings (catalogue.cpp) stay as published; these texts only add to them.
#include <string>
#include <unordered_map>

#include "bindings/kit.hpp"

namespace zv::kit {

namespace {

struct MemberDoc {
  const char* cls;
  const char* member;
  const char* doc;
};

// clang-format off
constexpr MemberDoc kMemberDocs[] = {
  {"Side", "Yes", "The YES outcome of a binary market: pays 1 if the event happens."},
  {"Side", "No", "The NO outcome of a binary market: pays 1 if the event does not happen."},
  {"Side", "Long", "A plain long holding of an asset (equities, crypto, futures), not a market outcome."},

  {"OrderSide", "Buy", "The order buys: it adds to the position in its side."},
  {"OrderSide", "Sell", "The order sells: it takes from the position in its side."},

  {"OrderType", "Limit", "Trades only at the order's price or better; the rest can rest in the book."},
  {"OrderType", "Market", "Trades at once against the book at whatever prices it offers."},

  {"TimeInForce", "GTC", "Good till cancelled: the order rests until it fills or is cancelled."},
  {"TimeInForce", "GTD", "Good till a date: the venue withdraws the order at its expiry time."},
  {"TimeInForce", "FOK", "Fill or kill: the whole size fills at once, or nothing does."},
  {"TimeInForce", "FAK", "Fill and kill: what can fill at once fills; the rest is cancelled."},
  {"TimeInForce", "Day", "The venue withdraws the order at the end of its trading day."},

  {"OrderStatus", "New", "Open. In the engine's table; the venue has not answered yet."},
  {"OrderStatus", "Submitted", "Open. The venue took the order."},
  {"OrderStatus", "Accepted", "Open. Resting in the book, where a venue reports it so."},
  {"OrderStatus", "PartiallyFilled", "Open. Some of the size filled; the rest still works."},
  {"OrderStatus", "Filled", "Final. The whole size filled."},
  {"OrderStatus", "Canceled", "Final. Withdrawn by the caller, the kill switch, a time in force or the venue. "
                              "What filled before stays filled."},
  {"OrderStatus", "Rejected", "Final. The venue refused the order; status_reason says why."},

  {"AlertLevel", "Info", "For the record: nothing needs doing."},
  {"AlertLevel", "Warning", "A limit is near or something degraded: worth a look."},
  {"AlertLevel", "Critical", "A limit is breached or trading stopped: act now."},

  {"AssetClass", "PredictionMarket", "A binary contract on an event, priced between 0 and 1."},
  {"AssetClass", "Equity", "A share of a listed company."},
  {"AssetClass", "Option", "An option contract on an underlying, with a strike and an expiry."},
  {"AssetClass", "Crypto", "A crypto asset traded spot."},
  {"AssetClass", "Future", "A futures contract or perpetual on an underlying."},

  {"OptionType", "Call", "The right to buy the underlying at the strike."},
  {"OptionType", "Put", "The right to sell the underlying at the strike."},

  {"TriggerType", "StopLoss", "Fires when the price moves against the position to the trigger level."},
  {"TriggerType", "TakeProfit", "Fires when the price moves in the position's favour to the trigger level."},

  {"CopulaFamily", "Gaussian", "Normal dependence: no extra weight on joint extremes."},
  {"CopulaFamily", "StudentT", "Like the Gaussian, with joint extremes in both tails more likely."},
  {"CopulaFamily", "Clayton", "Strong dependence in the lower tail: joint falls."},
  {"CopulaFamily", "Gumbel", "Strong dependence in the upper tail: joint rises."},
  {"CopulaFamily", "Frank", "Symmetric dependence with no tail dependence."},

  {"VineType", "CVine", "Canonical vine: each tree has one central variable linked to all others."},
  {"VineType", "DVine", "Drawable vine: each tree links the variables in a path."},

  {"PricingModel", "Heston", "Stochastic volatility that reverts to a long-run mean."},
  {"PricingModel", "MertonJump", "Diffusion with normally distributed jumps at random times."},
  {"PricingModel", "VarianceGamma", "A pure-jump process: Brownian motion run on a gamma clock."},

  {"WeightingMethod", "Equal", "Every component gets the same weight."},
  {"WeightingMethod", "InverseVol", "Weights fall as a component's volatility rises."},
  {"WeightingMethod", "Liquidity", "Weights follow each component's liquidity."},
  {"WeightingMethod", "Custom", "Weights given by the caller."},

  {"TriggerCondition", "Above", "Fires while the value is above the threshold."},
  {"TriggerCondition", "Below", "Fires while the value is below the threshold."},
  {"TriggerCondition", "CrossAbove", "Fires when the value moves from at or below the threshold to above it."},
  {"TriggerCondition", "CrossBelow", "Fires when the value moves from at or above the threshold to below it."},
  {"TriggerCondition", "PercentChange", "Fires when the relative change since the last value exceeds the threshold "
                                        "(0.05 = 5 %)."},
  {"TriggerCondition", "AbsoluteChange", "Fires when the size of the change since the last value exceeds the "
                                         "threshold."},
  {"TriggerCondition", "Between", "Fires while the value lies within the threshold and the upper bound."},
  {"TriggerCondition", "Outside", "Fires while the value lies below the threshold or above the upper bound."},

  {"TriggerActionType", "Alert", "When the rule fires, the caller raises an alert."},
  {"TriggerActionType", "Webhook", "When the rule fires, the caller calls a web hook."},
  {"TriggerActionType", "Order", "When the rule fires, the caller sends an order."},
  {"TriggerActionType", "Hedge", "When the rule fires, the caller hedges the position."},
  {"TriggerActionType", "KillSwitch", "When the rule fires, the caller trips the engine's kill switch."},

  {"SpreadStrategy", "Butterfly", "Long the outer strikes and short twice the middle one."},
  {"SpreadStrategy", "Straddle", "A call and a put at the same strike: a bet on a large move."},
  {"SpreadStrategy", "CalendarSpread", "The same strike at two expiries: a bet on how time value decays."},

  {"FillPolicy", "AllOrNone", "Every leg should fill, or none. The result carries it as a label; nothing here enforces it."},
  {"FillPolicy", "BestEffort", "Each leg fills as far as it can. The result carries it as a label; nothing here enforces "
                                 "it."},
  {"FillPolicy", "DeltaNeutral", "The legs should keep the net exposure near zero. The result carries it as a label; "
                                   "nothing here enforces it."},

  {"LegStatus", "Pending", "The leg has not been sent yet."},
  {"LegStatus", "Submitted", "The leg was sent and waits for fills."},
  {"LegStatus", "Filled", "The leg's whole size filled."},
  {"LegStatus", "PartiallyFilled", "Some of the leg's size filled."},
  {"LegStatus", "Canceled", "The leg was withdrawn before it filled in full."},
  {"LegStatus", "Failed", "The leg did not go through."},

  {"SelectionMethod", "Tournament", "The fittest of a small random group becomes a parent."},
  {"SelectionMethod", "Uniform", "Every individual is equally likely to become a parent."},
  {"SelectionMethod", "RouletteWheel", "The chance to become a parent grows with fitness."},
  {"SelectionMethod", "Rank", "The chance to become a parent follows the fitness rank, not its size."},
  {"SelectionMethod", "Ucb1", "Upper confidence bound: favours good and little-tried individuals."},
  {"SelectionMethod", "EpsilonGreedy", "Mostly the fittest; now and then a random one."},

  {"MigrationTopology", "Ring", "Each island sends migrants to the next one in a ring."},
  {"MigrationTopology", "FullyConnected", "Every island sends migrants to every other island."},

  {"ObjectiveDirection", "Maximize", "Higher values of the objective are better."},
  {"ObjectiveDirection", "Minimize", "Lower values of the objective are better."},

  {"AdversaryType", "Whale", "Trades one large order that moves the price."},
  {"AdversaryType", "FrontRunner", "Sees flow coming and trades ahead of it on the same side."},
  {"AdversaryType", "Spoofing", "Places large orders it means to cancel, to mislead the book."},
  {"AdversaryType", "LiquidityDrainer", "Takes all resting size on both sides of the book."},

  {"AutonomyMode", "Observe", "The hive only watches: every action is denied."},
  {"AutonomyMode", "Suggest", "The hive proposes actions; none is carried out."},
  {"AutonomyMode", "Supervised", "Pausing, resuming and scaling agents within 10 % of capital run on their own. "
                                    "Every other decision waits for a person's approval."},
  {"AutonomyMode", "Autonomous", "Every decision is allowed."},
  {"AutonomyMode", "Skynet", "The last level, full autonomy: every decision is allowed."},

  {"AgentLifecycle", "Spawned", "Just created; not yet set up."},
  {"AgentLifecycle", "Initializing", "Setting up its state before it trades."},
  {"AgentLifecycle", "Paper", "Trading on paper: simulated fills, no money at stake."},
  {"AgentLifecycle", "Shadow", "Following live markets and logging its orders without sending them."},
  {"AgentLifecycle", "Live", "Trading real money with its allocated capital."},
  {"AgentLifecycle", "Paused", "Stopped for now; it keeps its state and can resume."},
  {"AgentLifecycle", "Dying", "Being wound down before it is terminated."},
  {"AgentLifecycle", "Mutating", "Its genome is being changed into a new variant."},
  {"AgentLifecycle", "Terminated", "Gone for good; it takes no further part."},

  {"SpawnSource", "Evolution", "Bred by the evolutionary search."},
  {"SpawnSource", "Template", "Built from one of the built-in archetype templates."},
  {"SpawnSource", "Clone", "Copied from an existing agent."},
  {"SpawnSource", "User", "Defined by a person."},
  {"SpawnSource", "Imprint", "Learned from a person's own trading actions."},
  {"SpawnSource", "Opportunistic", "Made on the spot for an opportunity the hive found."},

  {"PheromoneChannel", "Bullish", "Agents signal they expect prices to rise."},
  {"PheromoneChannel", "Bearish", "Agents signal they expect prices to fall."},
  {"PheromoneChannel", "Volatility", "Agents signal large or rising price swings."},
  {"PheromoneChannel", "Crowding", "Agents signal that many of them hold the same trade."},
  {"PheromoneChannel", "Opportunity", "Agents signal a trade worth a look."},
  {"PheromoneChannel", "Toxicity", "Agents signal informed flow that hurts whoever provides liquidity."},
  {"PheromoneChannel", "Liquidity", "Agents signal how much size the book holds."},
  {"PheromoneChannel", "RegimeTrend", "Agents signal that the market trends."},
  {"PheromoneChannel", "RegimeMR", "Agents signal that the market reverts to its mean."},

  {"Severity", "Sev1Critical", "Level 1, the most severe: act at once."},
  {"Severity", "Sev2High", "Level 2: a serious fault that needs prompt action."},
  {"Severity", "Sev3Medium", "Level 3: a fault with limited effect."},
  {"Severity", "Sev4Low", "Level 4, the mildest: a minor issue."},

  {"StrategyArchetype", "Momentum", "Trades in the direction prices already move."},
  {"StrategyArchetype", "MeanReversion", "Bets that prices return toward their average."},
  {"StrategyArchetype", "MarketMaker", "Quotes both sides and earns the spread."},
  {"StrategyArchetype", "Arbitrage", "Trades price gaps between related markets."},
  {"StrategyArchetype", "Volatility", "Trades the size of price swings rather than their direction."},
  {"StrategyArchetype", "EventDriven", "Trades around news and scheduled events."},
  {"StrategyArchetype", "Macro", "Trades on broad economic views."},
  {"StrategyArchetype", "Copy", "Follows the trades of chosen traders."},
  {"StrategyArchetype", "Liquidation", "Trades against forced selling or buying."},

  {"DecisionType", "SpawnAgent", "Create a new agent."},
  {"DecisionType", "KillAgent", "End an agent for good."},
  {"DecisionType", "PauseAgent", "Stop an agent for now."},
  {"DecisionType", "ResumeAgent", "Let a paused agent trade again."},
  {"DecisionType", "ScaleAgent", "Change how much capital an agent trades."},
  {"DecisionType", "PromoteAgent", "Move an agent to its next lifecycle stage (paper, shadow, live)."},
  {"DecisionType", "MutateAgent", "Change an agent's genome."},
  {"DecisionType", "AllocateCapital", "Share the capital out among the agents."},
  {"DecisionType", "RegimePosture", "Change how the hive trades for a new market regime."},
  {"DecisionType", "EvolveGeneration", "Run one generation of the evolutionary search."},
  {"DecisionType", "DreamCycle", "Run an offline search on simulated data."},
  {"DecisionType", "RiskOff", "Cut exposure across the hive."},
  {"DecisionType", "RiskOn", "Raise exposure again after a risk-off."},
  {"DecisionType", "Graduation", "Move the hive to its next autonomy mode."},
  {"DecisionType", "InternalCross", "Match two agents' opposite orders inside the hive."},

  {"HiveEventType", "AgentSpawned", "An agent was created."},
  {"HiveEventType", "AgentTerminated", "An agent was ended."},
  {"HiveEventType", "AgentPromoted", "An agent moved to its next lifecycle stage."},
  {"HiveEventType", "AgentPaused", "An agent was stopped for now."},
  {"HiveEventType", "AgentMutated", "An agent's genome was changed."},
  {"HiveEventType", "AgentScaled", "An agent's capital was changed."},
  {"HiveEventType", "TradeSubmitted", "An agent sent an order."},
  {"HiveEventType", "TradeFilled", "An agent's order filled."},
  {"HiveEventType", "TradeCanceled", "An agent's order was cancelled."},
  {"HiveEventType", "InternalCross", "Two agents' opposite orders were matched inside the hive."},
  {"HiveEventType", "RegimeChanged", "The market regime changed."},
  {"HiveEventType", "RegimeApproaching", "Signs point to a coming regime change."},
  {"HiveEventType", "DrawdownBreach", "A loss went past its drawdown limit."},
  {"HiveEventType", "KillSwitch", "The kill switch tripped: no new orders go out."},
  {"HiveEventType", "VvarExceeded", "A value-at-risk limit was exceeded."},
  {"HiveEventType", "CriticalityWarning", "The market looks close to a sudden large move."},
  {"HiveEventType", "AvalancheDeploy", "Reserve capital was sent in after a large move."},
  {"HiveEventType", "FactAdded", "A new fact entered the hive's shared knowledge."},
  {"HiveEventType", "OpportunitySurfaced", "An opportunity was shown to the user."},
  {"HiveEventType", "CausalBreak", "A cause-and-effect link between markets stopped holding."},
  {"HiveEventType", "CrowdingAlert", "Too many agents hold the same trade."},
  {"HiveEventType", "OpportunityDetected", "An agent found a possible trade."},
  {"HiveEventType", "GenerationComplete", "A generation of the evolutionary search ended."},
  {"HiveEventType", "NewSpecies", "The search found a new kind of strategy."},
  {"HiveEventType", "DreamComplete", "An offline search on simulated data ended."},
  {"HiveEventType", "Suggestion", "The hive proposed an action to the user."},
  {"HiveEventType", "ModelUpdated", "A model was trained anew."},
  {"HiveEventType", "GraduationProposed", "The hive asked to move to its next autonomy mode."},
  {"HiveEventType", "MarketResolved", "A market settled on its outcome."},
  {"HiveEventType", "ViewShift", "The hive's shared view of a market changed."},
  {"HiveEventType", "ModeChanged", "The autonomy mode changed."},
  {"HiveEventType", "GraduationApproved", "A move to the next autonomy mode was approved."},
  {"HiveEventType", "IncidentDetected", "A fault was found and opened as an incident."},
  {"HiveEventType", "IncidentContained", "An incident's damage was stopped from spreading."},
  {"HiveEventType", "IncidentResolved", "An incident was fixed and closed."},
};
// clang-format on

}  // namespace

const char* member_doc(std::string_view cls, std::string_view member) {
  static const std::unordered_map<std::string, const char*> index = [] {
    std::unordered_map<std::string, const char*> m;
    for (const auto& d : kMemberDocs) m.emplace(std::string(d.cls) + "." + d.member, d.doc);
    return m;
  }();
  auto it = index.find(std::string(cls) + "." + std::string(member));
  return it == index.end() ? nullptr : it->second;
}

}  // namespace zv::kit
