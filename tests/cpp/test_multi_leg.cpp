/*
 * Runs validation, risk totals, mock results and text forms over small hand-built leg lists. The
 * leg() helper fills in the side and a default exchange, so a case spells out just the values it
 * is about. Tests share no mutable state and can run in any order. Sums of decimal prices are
 * compared within 1e-12, because 0.4 and 0.6 have no exact binary form.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/multi_leg.hpp"

namespace {

using zv::FillPolicy;
using zv::Leg;
using zv::LegStatus;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Side is fixed to "yes"; exchange defaults to "paper", so legs count as one exchange unless a
// case names another.
Leg leg(std::string market, double size, double price, std::string exchange = "paper") {
  return Leg{std::move(market), "yes", size, price, std::move(exchange)};
}

TEST(ValidateLegs, FirstProblemWins) {
  struct Case {
    std::vector<Leg> legs;
    const char* message;
  };
  // Rows with several faults pin the order of checks: size before price and price before market_id
  // within a leg. An empty message means the legs are valid.
  const Case cases[] = {
      {{}, "no legs provided"},
      {{leg("m1", 0, 0.5)}, "leg 0 has invalid size: 0"},
      {{leg("m1", -1, 2)}, "leg 0 has invalid size: -1"},  // size before price
      {{leg("m1", 10, 0.5), leg("m2", 5, 1.0)}, "leg 1 has invalid price: 1"},
      {{leg("m1", 10, 0.5), leg("m2", 5, 0.0)}, "leg 1 has invalid price: 0"},
      {{leg("m1", 10, 0.5), leg("m2", 5, 0.5), leg("", 10, 0.5)}, "leg 2 has empty market_id"},
      {{leg("", 0, 5)}, "leg 0 has invalid size: 0"},
      {{leg("m1", 10, 0.5), leg("m2", 1, 0.999)}, ""},
      // Values that are no number at all never pass as ready to execute.
      {{leg("m1", kNaN, 0.5)}, "leg 0 has invalid size: NaN"},
      {{leg("m1", kInf, 0.5)}, "leg 0 has invalid size: inf"},
      {{leg("m1", 1, kNaN)}, "leg 0 has invalid price: NaN"},
      {{leg("m1", 1, kInf)}, "leg 0 has invalid price: inf"},
      {{leg("m1", 0.25, 0.0001)}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zv::validate_legs(c.legs), c.message);
}

TEST(AggregateLegRisk, Figures) {
  // Notionals are 4, 3 and 1: they sum to 8, the largest is 4, and "paper" and "kalshi" make two
  // exchanges.
  auto r = zv::aggregate_leg_risk({leg("a", 10, 0.4), leg("b", 5, 0.6), leg("c", 2, 0.5, "kalshi")});
  EXPECT_NEAR(r.total_notional, 8.0, 1e-12);
  EXPECT_NEAR(r.max_single_leg, 4.0, 1e-12);
  EXPECT_EQ(r.num_exchanges, 2u);

  r = zv::aggregate_leg_risk({leg("a", 1, 0.5, "Paper"), leg("b", 1, 0.5, "paper")});
  EXPECT_EQ(r.num_exchanges, 2u);  // case-sensitive

  r = zv::aggregate_leg_risk({});
  EXPECT_EQ(r.total_notional, 0.0);
  EXPECT_EQ(r.max_single_leg, 0.0);
  EXPECT_EQ(r.num_exchanges, 0u);

  // Negative notionals -0.5 and -1 still add up to -1.5, but the maximum starts from 0 and neither
  // exceeds it.
  r = zv::aggregate_leg_risk({leg("a", -1, 0.5), leg("b", -2, 0.5)});
  EXPECT_EQ(r.total_notional, -1.5);
  EXPECT_EQ(r.max_single_leg, 0.0);

  // One NaN leg spoils the sum yet is skipped by the maximum, which keeps the 1.0 of the first
  // leg.
  r = zv::aggregate_leg_risk({leg("a", 2, 0.5), leg("b", kNaN, 0.5), leg("c", 1, 0.5)});
  EXPECT_TRUE(std::isnan(r.total_notional));
  EXPECT_EQ(r.max_single_leg, 1.0);
}

TEST(BuildMockResult, SuccessAndFailure) {
  std::vector<Leg> legs{leg("m1", 10, 0.4), leg("m2", 5, 0.6, "kalshi")};
  for (bool success : {true, false}) {
    auto m = zv::build_mock_result(legs, FillPolicy::AllOrNone, success);
    ASSERT_EQ(m.legs.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& r = m.legs[i];
      EXPECT_EQ(r.leg_index, i);
      EXPECT_EQ(r.market_id, legs[i].market_id);
      EXPECT_EQ(r.status, success ? LegStatus::Filled : LegStatus::Failed);
      EXPECT_EQ(r.order_id, "mock_" + std::to_string(i));
      EXPECT_EQ(r.filled_size, success ? legs[i].size : 0.0);
      EXPECT_EQ(r.filled_price, success ? legs[i].price : 0.0);
      EXPECT_EQ(r.error, "");
    }
    EXPECT_EQ(m.total_filled, success ? 2u : 0u);
    EXPECT_EQ(m.total_legs, 2u);
    // Holds for the failed run too: the notional comes from the requested legs (4 + 3), not from
    // what was filled.
    EXPECT_NEAR(m.total_notional, 7.0, 1e-12);
    EXPECT_EQ(m.success, success);
    EXPECT_EQ(m.fill_rate(), success ? 1.0 : 0.0);
  }
  auto m = zv::build_mock_result(legs, FillPolicy::AllOrNone, false);
  EXPECT_EQ(zv::repr(m), "MultiLegResult(policy=AllOrNone, filled=0/2, success=false)");
  m = zv::build_mock_result(legs, FillPolicy::BestEffort, true);
  EXPECT_EQ(zv::repr(m.legs[0]), "LegResult(idx=0, market='m1', status=Filled, filled=10.00)");

  // With no legs the success flag is still passed through, and the fill rate is 0 instead of the
  // NaN that 0/0 would give.
  m = zv::build_mock_result({}, FillPolicy::DeltaNeutral, true);
  EXPECT_EQ(m.total_legs, 0u);
  EXPECT_TRUE(m.success);
  EXPECT_EQ(m.fill_rate(), 0.0);
  EXPECT_EQ(zv::repr(m), "MultiLegResult(policy=DeltaNeutral, filled=0/0, success=true)");
}

TEST(LegTexts, ReprAndNotional) {
  Leg l = leg("m1", 10, 0.4);
  EXPECT_EQ(zv::repr(l), "Leg(market='m1', side='yes', size=10.00, price=0.4000)");
  EXPECT_NEAR(l.notional(), 4.0, 1e-12);
  EXPECT_EQ(Leg{}.exchange, "paper");
}

}  // namespace
