#include "engine/multi_leg.hpp"

#include <cmath>
#include <set>

#include "core/numfmt.hpp"

namespace zv {

std::string repr(const Leg& l) {
  return "Leg(market='" + l.market_id + "', side='" + l.side + "', size=" + fmt_fixed(l.size, 2) +
         ", price=" + fmt_fixed(l.price, 4) + ")";
}

std::string repr(const LegResult& r) {
  return "LegResult(idx=" + std::to_string(r.leg_index) + ", market='" + r.market_id +
         "', status=" + std::string(enum_name(r.status)) + ", filled=" + fmt_fixed(r.filled_size, 2) + ")";
}

std::string repr(const MultiLegResult& r) {
  return "MultiLegResult(policy=" + std::string(enum_name(r.policy)) + ", filled=" + std::to_string(r.total_filled) +
         "/" + std::to_string(r.total_legs) + ", success=" + (r.success ? "true" : "false") + ")";
}

std::string validate_legs(const std::vector<Leg>& legs) {
  if (legs.empty()) return "no legs provided";
  for (std::size_t i = 0; i < legs.size(); ++i) {
    const Leg& l = legs[i];
    const std::string idx = std::to_string(i);
    // Written as "not valid" so that NaN and infinities are refused too: a
    // leg with no real size or price must not pass as ready to execute.
    if (!(std::isfinite(l.size) && l.size > 0.0)) return "leg " + idx + " has invalid size: " + fmt_float(l.size);
    if (!(l.price > 0.0 && l.price < 1.0)) return "leg " + idx + " has invalid price: " + fmt_float(l.price);
    if (l.market_id.empty()) return "leg " + idx + " has empty market_id";
  }
  return "";
}

LegRisk aggregate_leg_risk(const std::vector<Leg>& legs) {
  LegRisk out;
  std::set<std::string> exchanges;
  for (const Leg& l : legs) {
    const double n = l.notional();
    out.total_notional += n;
    if (n > out.max_single_leg) out.max_single_leg = n;
    exchanges.insert(l.exchange);
  }
  out.num_exchanges = exchanges.size();
  return out;
}

MultiLegResult build_mock_result(const std::vector<Leg>& legs, FillPolicy policy, bool success) {
  MultiLegResult out;
  out.policy = policy;
  out.legs.reserve(legs.size());
  for (std::size_t i = 0; i < legs.size(); ++i) {
    const Leg& l = legs[i];
    LegResult r;
    r.leg_index = i;
    r.market_id = l.market_id;
    r.status = success ? LegStatus::Filled : LegStatus::Failed;
    r.order_id = "mock_" + std::to_string(i);
    r.filled_size = success ? l.size : 0.0;
    r.filled_price = success ? l.price : 0.0;
    out.legs.push_back(std::move(r));
    out.total_notional += l.notional();
  }
  out.total_legs = legs.size();
  out.total_filled = success ? legs.size() : 0;
  out.success = success;
  return out;
}

}  // namespace zv
