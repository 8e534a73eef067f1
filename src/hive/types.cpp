/*
 * Implements the identifier maker, the behaviour binning, the channel lookup and the warning count
 * declared in the header, plus the helpers that stamp new records. An id hashes a clock reading
 * together with the calling thread's number; the thread-local last reading and a process-wide
 * register of shortened ids keep results distinct. The record helpers build on make_id and
 * unix_now, moving their by-value arguments into the result.
 */
#include "hive/types.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/clock.hpp"
#include "core/siphash.hpp"

namespace zv::hive {

namespace {

// Writes the low byte first by shifting, so hashes do not depend on the host's byte order.
void put_le(unsigned char* out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::atomic<std::uint64_t> g_next_thread_number{1};

// The last reading each thread turned into an id; ids stay distinct because a
// reading that does not move past it is pushed one representable step on.
thread_local double t_last_id_time = -std::numeric_limits<double>::infinity();

// Truncates toward zero after clamping from above, then below. std::min with
// the bound first returns the bound for NaN, which puts NaN in the top bin.
std::uint32_t bin_of(double x, double top) {
  // The argument order matters here: swapping top and x would let a NaN through to the integer
  // cast.
  double v = std::min(top, x);
  v = std::max(v, 0.0);
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::int64_t enum_hash(std::int64_t value) {
  unsigned char b[8];
  put_le(b, static_cast<std::uint64_t>(value));
  auto h = static_cast<std::int64_t>(zv::siphash13(b, 8));
  // CPython reserves -1 as the error result of a hash function, so a real -1 becomes -2.
  return h == -1 ? -2 : h;
}

double unix_now() { return zv::now_unix(); }

std::uint64_t thread_number() {
  // Runs once per thread, on its first call. Only uniqueness is needed, so relaxed ordering is
  // enough.
  thread_local const std::uint64_t mine = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

namespace {

// Hashes the bit pattern of the reading, so two adjacent doubles give different messages.
std::uint64_t id_hash(double t, std::uint64_t k) {
  unsigned char msg[16];
  put_le(msg, std::bit_cast<std::uint64_t>(t));
  put_le(msg + 8, k);
  return zv::siphash13(msg, sizeof msg);
}

std::string hex16(std::uint64_t h) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out(16, '0');
  // Fills from the right, lowest four bits last, which keeps leading zeros.
  for (int i = 15; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = hex[h & 0xf];
    h >>= 4;
  }
  return out;
}

// Identifiers shorter than the full hash can repeat by chance (8 digits are
// 32 bits: a repeat is likely within ~10^5 ids), and records keyed by them
// would replace each other. Every id of such a form handed out in this
// process is remembered, and a repeat is re-drawn from the next reading.
class IssuedIds {
 public:
  // Returns true only the first time these digits appear for this prefix and length. The length is
  // part of the key because the same number at another length is a different id.
  bool claim(std::string_view prefix, unsigned n, std::uint64_t digits) {
    std::string form(prefix);
    form += '\0';
    form += static_cast<char>(n);
    std::lock_guard<std::mutex> lock(mu_);
    return by_form_[form].insert(digits).second;
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unordered_set<std::uint64_t>> by_form_;
};

IssuedIds& issued_ids() {
  // Function-local static initialisation runs once even when several threads arrive together.
  static IssuedIds* ids = new IssuedIds;  // outlives every thread that makes ids
  return *ids;
}

}  // namespace

std::string id_digits(double t, std::uint64_t k) { return hex16(id_hash(t, k)); }

// Loops until a reading yields an unused id. The thread number separates threads that read the
// same clock value.
std::string make_id(std::string_view prefix, unsigned n) {
  n = std::clamp(n, 1u, 16u);
  const std::uint64_t k = thread_number();
  double t = unix_now();
  for (;;) {
    // The negated comparison also catches a NaN, a clock that stepped back and a retry, where t
    // equals the last reading; each moves on by one representable step.
    if (!(t > t_last_id_time)) t = std::nextafter(t_last_id_time, std::numeric_limits<double>::infinity());
    t_last_id_time = t;
    // The shift in the claim keeps the top 4 x n bits, the same digits that the first n characters
    // of hex16 show. For n = 8 it shifts by 32.
    const std::uint64_t h = id_hash(t, k);
    // The full 64-bit form differs whenever the message does.
    if (n == 16 || issued_ids().claim(prefix, n, h >> (64 - 4 * n))) {
      std::string out(prefix);
      out.append(hex16(h), 0, n);
      return out;
    }
  }
}

BehaviorCell StrategyGenome::behavior_cell() const {
  // Any focus other than the three named below lands in bin 3, including the default "cross".
  std::uint32_t asset = 3;
  if (asset_focus == "pm")
    asset = 0;
  else if (asset_focus == "crypto")
    asset = 1;
  else if (asset_focus == "equity")
    asset = 2;
  // Holding time is measured against a week of 604800 seconds: three days give 2.14, bin 2. A bias
  // of 0 gives 2.5, bin 2, and a volatility preference of 0.5 gives 1.5, bin 1. Longer holdings
  // share the top bin.
  return {bin_of(holding_period / 604800.0 * 5.0, 4.0), bin_of((directional_bias + 1.0) * 0.5 * 5.0, 4.0),
          bin_of(volatility_pref * 3.0, 2.0), asset};
}

// Uses the wall clock, so the age can jump when the system time is changed.
double HiveAgent::age_seconds() const { return unix_now() - birth_time; }
double HiveAgent::age_days() const { return age_seconds() / 86400.0; }

double MarketPheromones::get_channel(PheromoneChannel c) const {
  // Reuses the one switch below. Casting const away is allowed because the field is only read
  // here.
  return const_cast<MarketPheromones*>(this)->channel(c);
}

double& MarketPheromones::channel(PheromoneChannel c) {
  switch (c) {
    case PheromoneChannel::Bullish:
      return bullish;
    case PheromoneChannel::Bearish:
      return bearish;
    case PheromoneChannel::Volatility:
      return volatility;
    case PheromoneChannel::Crowding:
      return crowding;
    case PheromoneChannel::Opportunity:
      return opportunity;
    case PheromoneChannel::Toxicity:
      return toxicity;
    case PheromoneChannel::Liquidity:
      return liquidity;
    case PheromoneChannel::RegimeTrend:
      return regime_trend;
    case PheromoneChannel::RegimeMR:
      return regime_mr;
  }
  return regime_mr;  // every member is handled above
}

std::uint32_t CriticalityReport::warning_count() const {
  // Strict comparisons: a NaN indicator never warns.
  const bool warns[] = {
      correlation_convergence > 0.7, contagion_score > 0.7,    regime_shift_detected,
      hurst_exponent > 0.7,          vol_signature_noise > 0.5, two_scale_vol_ratio > 2.0,
      market_entropy < 0.3,          transfer_entropy_surge > 0.7, vpin_aggregate > 0.7,
      liquidity_score < 0.3,         spread_widening > 0.5,     amihud_ratio > 0.7,
      bocpd_probability > 0.7,       cusum_trigger_count > 5,   vine_tail_risk > 0.1,
  };
  // A default report counts 0, since each default sits on the quiet side of its limit.
  return static_cast<std::uint32_t>(std::count(std::begin(warns), std::end(warns), true));
}

// A threshold of 0 makes any report critical.
bool CriticalityReport::is_critical(std::uint32_t threshold) const { return warning_count() >= threshold; }

std::size_t ExecutionPlan::n_slices() const {
  return static_cast<std::size_t>(
      std::count_if(slices.begin(), slices.end(), [](const ExecutionSlice& s) { return !s.is_decoy; }));
}

StrategyGenome new_strategy_genome() {
  StrategyGenome g;
  g.genome_id = make_id("", 12);
  return g;
}

// The id and the birth time come from separate clock readings, so the stamp cannot be used to
// rebuild the id.
HiveAgent new_hive_agent(StrategyGenome genome) {
  HiveAgent a;
  a.genome = std::move(genome);
  a.agent_id = make_id("hv-", 8);
  a.birth_time = unix_now();
  return a;
}

HiveDecision new_hive_decision(DecisionType decision_type, std::string action_taken, std::string reasoning,
                               double confidence, AutonomyMode autonomy_mode) {
  HiveDecision d;
  d.decision_type = decision_type;
  d.action_taken = std::move(action_taken);
  d.reasoning = std::move(reasoning);
  d.confidence = confidence;
  d.autonomy_mode = autonomy_mode;
  // Sixteen digits are the full hash, so these ids skip the register that shorter ones are checked
  // against.
  d.decision_id = make_id("", 16);
  d.timestamp = unix_now();
  return d;
}

Incident new_incident(Severity severity, std::string trigger, std::vector<std::string> affected_agents,
                      double pnl_impact) {
  Incident i;
  i.severity = severity;
  i.trigger = std::move(trigger);
  i.affected_agents = std::move(affected_agents);
  i.pnl_impact = pnl_impact;
  i.incident_id = make_id("", 12);
  i.created_at = unix_now();
  return i;
}

InternalMarket new_internal_market(std::string question, double deadline) {
  InternalMarket m;
  m.question = std::move(question);
  m.deadline = deadline;
  m.market_id = make_id("", 12);
  m.created_at = unix_now();
  return m;
}

// A graph has no id; only its build time is stamped.
CausalGraph new_causal_graph(std::vector<CausalEdge> edges, std::vector<std::string> markets) {
  CausalGraph g;
  g.edges = std::move(edges);
  g.markets = std::move(markets);
  g.built_at = unix_now();
  return g;
}

CriticalityReport new_criticality_report() {
  CriticalityReport r;
  r.timestamp = unix_now();
  return r;
}

ExecutionSlice new_execution_slice(double size, double delay_seconds, double aggression, std::string venue,
                                   double price_offset, bool is_decoy) {
  ExecutionSlice s;
  s.slice_id = make_id("sl-", 8);
  s.size = size;
  s.delay_seconds = delay_seconds;
  s.aggression = aggression;
  s.venue = std::move(venue);
  s.price_offset = price_offset;
  s.is_decoy = is_decoy;
  return s;
}

// Stores total_size as passed and does not compare it with the sum of the slices.
ExecutionPlan new_execution_plan(std::string market_id, std::string side, double total_size, double urgency,
                                 std::vector<ExecutionSlice> slices) {
  ExecutionPlan p;
  p.plan_id = make_id("ep-", 8);
  p.market_id = std::move(market_id);
  p.side = std::move(side);
  p.total_size = total_size;
  p.urgency = urgency;
  p.slices = std::move(slices);
  return p;
}

}  // namespace zv::hive
