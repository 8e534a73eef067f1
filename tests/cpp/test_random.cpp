#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/random.hpp"

namespace {

using zv::Lcg64;
using zv::Xoshiro256pp;

// Reference values computed independently from the published definitions of
// SplitMix64 and xoshiro256++ (big-integer arithmetic, not this code).
TEST(Xoshiro256pp, SeedThroughSplitMix64) {
  EXPECT_EQ(zv::SplitMix64(0).next_u64(), 0xe220a8397b1dcdafULL);

  const Xoshiro256pp g(12345);
  const Xoshiro256pp::State want{0x22118258a9d111a0ULL, 0x346edce5f713f8edULL, 0x1e9a57bc80e6721dULL,
                                 0x2d160e7e5c3f42caULL};
  EXPECT_EQ(g.state(), want);
}

TEST(Xoshiro256pp, FirstOutputsPinned) {
  struct Case {
    std::uint64_t seed;
    std::uint64_t out[3];
    double uniform[3];  // of the three outputs after those
  } cases[] = {
      {12345,
       {0x8d948a82def8a568ULL, 0x3477f953796702a0ULL, 0x15caa2fce6db8d69ULL},
       {0.17552997631905642, 0.2656135558172664, 0.7256094986680182}},
      {0,
       {0x53175d61490b23dfULL, 0x61da6f3dc380d507ULL, 0x5c0fdf91ec9a7bfcULL},
       {0.011455508934653635, 0.49527006868383106, 0.020565239559745874}},
  };
  for (const auto& c : cases) {
    Xoshiro256pp g(c.seed);
    for (auto want : c.out) EXPECT_EQ(g.next_u64(), want) << "seed " << c.seed;
    for (double want : c.uniform) EXPECT_EQ(g.uniform(), want) << "seed " << c.seed;
  }
}

TEST(Xoshiro256pp, UniformsOfSeed12345) {
  // The stream BookSim draws from by default.
  const double want[] = {0.5530478066930038,  0.20495565689034478, 0.08512324022636453, 0.17552997631905642,
                         0.2656135558172664,  0.7256094986680182,  0.23430448170746765, 0.8009474908164238,
                         0.3929506731982927,  0.7659045150597438,  0.2617919447304331,  0.18869982573910205};
  Xoshiro256pp g(12345);
  for (double w : want) EXPECT_EQ(g.uniform(), w);
}

TEST(Xoshiro256pp, Normals) {
  {
    Xoshiro256pp g(12345);
    EXPECT_NEAR(g.normal(), 0.3039460241121157, 1e-14);
  }
  {
    Xoshiro256pp g(12345);
    auto [z1, z2] = g.normal_pair();
    EXPECT_NEAR(z1, 0.3039460241121157, 1e-14);
    EXPECT_NEAR(z2, 1.045102137299012, 1e-14);
  }
  {
    // u1 of the first seven pairs is at most 0.6: all seven are discarded
    // whole, and the eighth pair gives the normal.
    Xoshiro256pp g(12345);
    EXPECT_NEAR(g.normal(0.6), 0.6082153547361894, 1e-14);
  }
  // A floor that could never be passed counts as 0 instead of looping.
  for (double bad : {1.0, 2.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
    Xoshiro256pp g(12345);
    EXPECT_NEAR(g.normal(bad), 0.3039460241121157, 1e-14) << bad;
  }
}

TEST(Xoshiro256pp, ResumesFromSavedState) {
  Xoshiro256pp a(777);
  for (int i = 0; i < 5; ++i) a.next_u64();
  Xoshiro256pp b = Xoshiro256pp::from_state(a.state());
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.next_u64(), b.next_u64());

  // An all-zero state is stuck at zero forever; it is replaced.
  Xoshiro256pp z = Xoshiro256pp::from_state({});
  Xoshiro256pp s0(0);
  EXPECT_EQ(z.next_u64(), s0.next_u64());
}

TEST(Lcg64, StepsBeforeReading) {
  // Increment 1 from state 42: the first state is 0x7d720f6e9086dd63.
  EXPECT_EQ(Lcg64(42, 1).next_u64(), 0x7d720f6e9086dd63ULL);

  // Default increment from state 43.
  Lcg64 g(43);
  EXPECT_EQ(g.next_u64(), 0xe9c97f1ad483dddeULL);
  Lcg64 h(43);
  EXPECT_EQ(h.uniform(), 0.913230842638327);
  Lcg64 k(43);
  EXPECT_EQ(k.below(7), 5u);
  EXPECT_EQ(k.below(0), 0u);
}

TEST(Lcg64, NormalFloorsTheFirstUniform) {
  // This state steps to exactly 0, so u1 = 0: the floor 1e-15 keeps the
  // logarithm finite. The second step reads state 1, u2 = 0.
  Lcg64 g(0x3f681078cd61d75bULL, 1);
  const double z = g.normal();
  EXPECT_TRUE(std::isfinite(z));
  EXPECT_NEAR(z, 8.31129068134555, 1e-12);
}

}  // namespace
