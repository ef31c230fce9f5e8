// Two faults that a single changed operation plants in kvvariogrm_ and that
// the other variogram tests let through: the correlogram's guard read as
// st*sh <= 1e-5 instead of < 1e-5, and the direction angle rounded as
// (90 - azimuth) * (pi/180) instead of ((90 - azimuth) * pi) / 180.
#include <gtest/gtest.h>

#include <cmath>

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

}  // namespace
