// Faults that a single changed operation plants in the variogram routines
// and that the other variogram tests let through (found by scripts/mutate):
// the correlogram's guard read as st*sh <= 1e-5 instead of < 1e-5, the
// direction angle rounded as (90 - azimuth) * (pi/180) instead of
// ((90 - azimuth) * pi) / 180, the general relative and logarithmic guards
// at exactly 1e-5, the lower trimming limit of a second orientation, and
// the sign of the offset across a direction (binned and cloud).
#include <gtest/gtest.h>

#include <cmath>

#include "tesk.h"
#include "variogram_fixture.h"

namespace {

using namespace vgtest;

// Two points 10 apart, so that the zero lag holds only their self-pairs;
// tail variable at data 1..2, head variable at 3..4, correlogram.
Request self_pairs(float tail, float head) {
  Request s;
  s.x = {0, 10};
  s.y = {0, 0};
  s.data = {tail, -tail, head, -head};
  s.nlags = 0;
  s.lagsize = 1;
  s.direction(0, 45, 1);
  s.variogram(1, 3, 4);
  return s;
}

// Values k * 2^-19 make every product exact: with tails +-a and heads +-b
// the means are 0, st = a and sh = b exactly, and the 4-byte 1e-5 is
// 2748779 * 2^-38 = (883 * 2^-19) * (3113 * 2^-19). At the guard the
// correlation is computed, (a*b) / (a*b) = 1; below it the result is 0.
TEST(MutationGaps, CorrelogramGuardIsStrict) {
  const double unit = std::ldexp(1.0, -19);
  ASSERT_EQ(double(1e-5f), 2748779 * unit * unit);
  struct Case {
    int tail, head;  // multiples of 2^-19
    double vgvalue;
  };
  const Case cases[] = {
      {883, 3113, 1.0},  // st * sh == 1e-5: not guarded
      {882, 3113, 0.0},  // st * sh just below
      {884, 3113, 1.0},  // just above
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.tail << " x " << c.head);
    const double a = c.tail * unit, b = c.head * unit;
    const Outcome o = run(self_pairs(float(a), float(b)));
    ASSERT_TRUE(o.stayed_in_block());
    EXPECT_EQ(o.at(kNpairs, 1, 1, 1), 2.0);
    EXPECT_EQ(o.at(kMeandist, 1, 1, 1), 0.0);
    EXPECT_EQ(o.at(kTailmean, 1, 1, 1), 0.0);
    EXPECT_EQ(o.at(kHeadmean, 1, 1, 1), 0.0);
    EXPECT_EQ(o.at(kVgvalue, 1, 1, 1), c.vgvalue);
    EXPECT_EQ(o.at(kTailvar, 1, 1, 1), a * a);
    EXPECT_EQ(o.at(kHeadvar, 1, 1, 1), b * b);
  }
}

// Azimuth 10 (and a tolerance of 80 degrees, the same product): 80 * pi in
// 4-byte arithmetic is 0x1.f6a7a4p+7, and divided by 180 it rounds to
// 0x1.657186p+0; multiplying 80 by the rounded pi/180 (0x1.1df46ap-6)
// gives 0x1.657184p+0 instead, two units lower. Worked out in exact
// rational arithmetic, not with the routine's expression.
TEST(MutationGaps, DirectionAngleRoundsProductThenQuotient) {
  const float angle = 0x1.657186p+0f;
  const float reordered = 0x1.657184p+0f;
  ASSERT_NE(std::cos(angle), std::cos(reordered));
  ASSERT_NE(std::sin(angle), std::sin(reordered));

  Request s;
  s.x = {0, 1, 3};
  s.y = {0, 2, 1};
  s.data = {1, 2, 4};
  s.direction(10, 80, 5);
  s.variogram(1, 1, 1);
  const Outcome o = run(s);
  ASSERT_TRUE(o.stayed_in_block());
  EXPECT_EQ(o.dircos(1), std::cos(angle));
  EXPECT_EQ(o.dirsin(1), std::sin(angle));
  EXPECT_EQ(o.tolcos(1), std::cos(angle));
}

// Self-pairs of two points 10 apart, tail variable at data 1..2, head
// variable at 3..4, of the given type, in the zero lag.
Request cross_self_pairs(float tail1, float tail2, float head1, float head2, int type) {
  Request s;
  s.x = {0, 10};
  s.y = {0, 0};
  s.data = {tail1, tail2, head1, head2};
  s.nlags = 0;
  s.lagsize = 1;
  s.direction(0, 45, 1);
  s.variogram(1, 3, type);
  return s;
}

// General relative semivariogram: with m = 0x1.9e7c6ep-9, m * m rounds to
// the 4-byte 1e-5 exactly, which is not below the guard: the mean squared
// difference (2a)^2 = 2^-22 is divided by it. Tails m + a, m - a and heads
// m - a, m + a with a = 2^-12 (all exact) have both means m.
TEST(MutationGaps, GeneralRelativeGuardIsStrict) {
  const float m = 0x1.9e7c6ep-9f, a = 0x1p-12f;
  ASSERT_EQ(m * m, 1e-5f);
  const Outcome o = run(cross_self_pairs(m + a, m - a, m - a, m + a, 5));
  ASSERT_TRUE(o.stayed_in_block());
  EXPECT_EQ(o.at(kNpairs, 1, 1, 1), 2.0);
  EXPECT_EQ(o.at(kTailmean, 1, 1, 1), double(m));
  EXPECT_EQ(o.at(kVgvalue, 1, 1, 1), std::ldexp(1.0, -22) / double(1e-5f));
}

// Semivariogram of logarithms: a value of exactly 1e-5 is not above the
// guard, so that orientation is not counted at all.
TEST(MutationGaps, LogarithmicGuardIsStrict) {
  const Outcome o = run(cross_self_pairs(1e-5f, 2, 2, 4, 7));
  ASSERT_TRUE(o.stayed_in_block());
  EXPECT_EQ(o.at(kNpairs, 1, 1, 1), 1.0);  // point 2's self-pair only
  const float logratio = std::log(4.0f) - std::log(2.0f);
  EXPECT_EQ(o.at(kVgvalue, 1, 1, 1), 0.5 * double(logratio * logratio));
}

// A two-way direction uses a pair a second time when its exchanged values
// lie in [trimlow, trimhigh): a value equal to trimlow is inside.
TEST(MutationGaps, SecondOrientationTakesAValueAtTheLowerTrimmingLimit) {
  Request s;
  s.x = {0, 1};
  s.y = {0, 0};
  s.data = {5, 2};
  s.trimlow = 2;
  s.trimhigh = 10;
  s.nlags = 1;
  s.lagsize = 1;
  s.direction(90, 180, 1);
  s.variogram(1, 1, 1);
  const Outcome o = run(s);
  ASSERT_TRUE(o.stayed_in_block());
  EXPECT_EQ(o.at(kNpairs, 1, 1, 1), 4.0);  // two self-pairs, twice each
  EXPECT_EQ(o.at(kNpairs, 1, 1, 3), 2.0);  // the pair, both ways
  EXPECT_EQ(o.at(kVgvalue, 1, 1, 3), 4.5);  // (5 - 2)^2 / 2
}

// The bandwidth limits the offset across the direction: a pair along
// azimuth 45 has almost none, and passes a bandwidth of 0.5 (its offset
// with the sign of one term turned would be 3 * sqrt(2)).
TEST(MutationGaps, BandwidthIsTheOffsetAcrossTheDirection) {
  Request s;
  s.x = {0, 3};
  s.y = {0, 3};
  s.data = {1, 2};
  s.nlags = 5;
  s.lagsize = 1;
  s.direction(45, 10, 0.5f);
  s.variogram(1, 1, 1);
  const Outcome o = run(s);
  ASSERT_TRUE(o.stayed_in_block());
  EXPECT_EQ(o.at(kNpairs, 1, 1, 6), 1.0);  // distance 4.24: lag 4, class 6
  EXPECT_EQ(o.at(kVgvalue, 1, 1, 6), 0.5);
}

// The same for the cloud.
TEST(MutationGaps, CloudBandwidthIsTheOffsetAcrossTheDirection) {
  const double x[] = {0, 3}, y[] = {0, 3};
  const int n = 2, store = 1;
  const double azimuth = 45, angtol = 10, maxdist = 10, bandwidth = 0.5;
  double dist[1] = {0};
  int ipair[1] = {0}, jpair[1] = {0}, npairs = -1;
  kvvgcloud_(x, y, &n, &azimuth, &angtol, &maxdist, &bandwidth, dist, ipair, jpair,
             &npairs, &store);
  EXPECT_EQ(npairs, 1);
  EXPECT_EQ(ipair[0], 1);
  EXPECT_EQ(jpair[0], 2);
  EXPECT_EQ(dist[0], std::sqrt(18.0));
}

}  // namespace
