// Squared anisotropic distance, covariance table lookup and the polynomial
// trend basis: fixed arithmetic, so most expectations are bit-exact.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "deviates.h"
#include "kriging_reference.h"
#include "tesk.h"
#include "tesk_host.h"

namespace {

using tesk_test::Deviates;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

double anis(double x1, double y1, double x2, double y2, double angle,
            double ratio) {
  return kvanisdist2_(&x1, &y1, &x2, &y2, &angle, &ratio);
}

// ---- anisotropic distance ---------------------------------------------

TEST(AnisotropicDistance, WorkedCases) {
  struct Case {
    double x1, y1, x2, y2, angle, ratio, expected;
  } cases[] = {
      {0, 0, 3, 4, 0, 2, 73},  {0, 0, 3, 4, 0, 1, 25},
      {0, 0, 0, 5, 0, 0, 0},   {0, 0, 3, 4, 0, 0, 9},
      {0, 0, 3, 4, 0, -2, 73}, {2.5, -1, 2.5, -1, 0.7, 3.0, 0},
      {-4, 9, -4, 9, -2.0, 0.1, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(anis(c.x1, c.y1, c.x2, c.y2, c.angle, c.ratio), c.expected)
        << c.x1 << "," << c.y1 << " to " << c.x2 << "," << c.y2
        << " angle " << c.angle << " ratio " << c.ratio;
}

// The rotation is done for every call in one fixed order: the result is
// bit-exact, symmetric in the two points and even in the ratio.
TEST(AnisotropicDistance, FixedArithmeticSymmetricAndEvenInRatio) {
  Deviates rng(11);
  for (int k = 0; k < 200; ++k) {
    double x1 = rng.uniform(-50, 50), y1 = rng.uniform(-50, 50);
    double x2 = rng.uniform(-50, 50), y2 = rng.uniform(-50, 50);
    double angle = rng.uniform(-7, 7), ratio = rng.uniform(0, 4);
    double d = anis(x1, y1, x2, y2, angle, ratio);
    ASSERT_TRUE(same_bits(d, tesk_test::anisotropic_distance2(x1, y1, x2, y2, angle, ratio)))
        << "case " << k;
    ASSERT_TRUE(same_bits(d, anis(x2, y2, x1, y1, angle, ratio))) << "case " << k;
    ASSERT_TRUE(same_bits(d, anis(x1, y1, x2, y2, angle, -ratio))) << "case " << k;
    ASSERT_GE(d, 0.0);
  }
}

// Along the direction the distance is kept, across it scaled by the ratio.
TEST(AnisotropicDistance, AlongAndAcrossTheDirection) {
  double angle = 0.6, ratio = 3.0, r = 2.0;
  double ca = std::cos(angle), sa = std::sin(angle);
  EXPECT_NEAR(anis(1, 1, 1 + r * ca, 1 + r * sa, angle, ratio), r * r, 1e-12);
  EXPECT_NEAR(anis(1, 1, 1 - r * sa, 1 + r * ca, angle, ratio),
              ratio * ratio * r * r, 1e-11);
}

TEST(AnisotropicDistance, FarPointsOverflowToInfinity) {
  EXPECT_EQ(anis(-1e300, 0, 1e300, 0, 0, 1),
            std::numeric_limits<double>::infinity());
}

// ---- covariance table lookup ------------------------------------------

const std::vector<double> kTable = {1, 10, 6, 3, 1};

std::vector<double> lookup(std::vector<double> d2, const std::vector<double> &tab,
                           int ntab) {
  int nd = static_cast<int>(d2.size());
  kvinterpcov_(d2.data(), &nd, tab.data(), &ntab);
  return d2;
}

TEST(CovarianceLookup, WorkedTable) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double d2, expected;
  } cases[] = {
      {0.0, 10},        // entry 2 exactly
      {-0.0, 10},       // -0 is not negative
      {0.0625, 9},      // r = 0.25: idx 0, f 0.25
      {0.25, 7.5},      // r = 0.5: idx 1, f -0.5 (not the midpoint 8)
      {0.5625, 6.75},   // r = 0.75
      {1.0, 6},         // r = 1
      {4.0, 3},         // r = 2: idx 2 = ntab - 3 is still used
      {5.0625, 2.5},    // r = 2.25
      {6.25, 0},        // r = 2.5: beyond the reach
      {9.0, 0},         // r = 3: the last entry is never returned
      {inf, 0},         {nan, 0},
      {-1.0, 0},        // negative: no real root
      {-inf, 0},        {1e300, 0},
      {4.6e18, 0},      // t about 2.14e9: a 4-byte idx, far beyond
      {0x1p62, 0},      // t + 0.5 just above the 4-byte range
      {1.6e19, 0},      // t about 4e9: beyond even an unsigned idx
      {std::numeric_limits<double>::max(), 0},
  };
  std::vector<double> d2, expected;
  for (const Case &c : cases) {
    d2.push_back(c.d2);
    expected.push_back(c.expected);
  }
  std::vector<double> got = lookup(d2, kTable, 5);
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(same_bits(got[i], expected[i]))
        << "squared distance " << d2[i] << ": got " << got[i] << ", expected "
        << expected[i];
}

TEST(CovarianceLookup, WholeStepsGiveTableEntries) {
  std::vector<double> tab = tesk_test::exponential_table(0.5, 40, 2.0, 3.0, 0.25);
  std::vector<double> d2;
  for (int k = 0; k <= 37; ++k) d2.push_back((k * 0.5) * (k * 0.5));
  std::vector<double> got = lookup(d2, tab, 40);
  for (int k = 0; k <= 37; ++k) EXPECT_EQ(got[k], tab[k + 1]) << "step " << k;
}

// Random squared distances over and past the reach, against the table
// definition; the last interval reads the last entry of an exactly sized
// table and nothing past it.
TEST(CovarianceLookup, AgreesWithTheTableDefinition) {
  Deviates rng(5);
  for (int ntab : {3, 4, 7, 60}) {
    std::vector<double> tab = tesk_test::exponential_table(0.3, ntab, 1.5, 2.0, 0.0);
    std::vector<double> d2;
    double reach = (ntab - 2.5) * 0.3;
    for (int k = 0; k < 300; ++k) {
      double r = rng.uniform(0, reach * 1.2);
      d2.push_back(r * r);
    }
    d2.push_back(std::nextafter(reach, 0.0) * std::nextafter(reach, 0.0));
    std::vector<double> got = lookup(d2, tab, ntab);
    for (size_t i = 0; i < d2.size(); ++i)
      ASSERT_TRUE(same_bits(got[i], tesk_test::table_covariance(d2[i], tab)))
          << "ntab " << ntab << " squared distance " << d2[i] << ": got " << got[i];
  }
}

TEST(CovarianceLookup, ThreeEntriesFollowOneLineForHalfAStep) {
  std::vector<double> tab = {2.0, 5.0, 1.0};
  // r = 0.5 (t 0.25) and r = 0.9 (t 0.45) on the line; r = 1 (t = 0.5) and
  // more are beyond.
  std::vector<double> got = lookup({0.0, 0.25, 0.81, 1.0, 4.0}, tab, 3);
  EXPECT_EQ(got[0], 5.0);
  EXPECT_EQ(got[1], 0.75 * 5.0 + 0.25 * 1.0);
  EXPECT_EQ(got[2], (1.0 - 0.45) * 5.0 + 0.45 * 1.0);
  EXPECT_EQ(got[3], 0.0);
  EXPECT_EQ(got[4], 0.0);
}

// Two entries or fewer leave no usable interval: everything becomes 0,
// distance 0 included, and no bound computation overflows.
TEST(CovarianceLookup, ShortTablesGiveZero) {
  std::vector<double> tab = {1.0, 10.0};
  for (int ntab : {2, 1, 0, -5, INT_MIN}) {
    std::vector<double> got = lookup({0.0, 0.25, 1.0, 1e6}, tab, ntab);
    for (double c : got) EXPECT_TRUE(same_bits(c, 0.0)) << "ntab " << ntab;
  }
}

TEST(CovarianceLookup, NoCountLeavesTheValues) {
  std::vector<double> d2 = {4.0, 0.0, -1.0};
  for (int nd : {0, -1, INT_MIN}) {
    std::vector<double> v = d2;
    int ntab = 5;
    kvinterpcov_(v.data(), &nd, kTable.data(), &ntab);
    EXPECT_EQ(v, d2) << "ndist " << nd;
  }
}

// A step of 0 makes every t infinite or not a number: all become 0.
TEST(CovarianceLookup, StepZeroGivesZero) {
  std::vector<double> tab = {0.0, 10, 6, 3, 1};
  for (double c : lookup({0.0, 1.0, 100.0}, tab, 5)) EXPECT_TRUE(same_bits(c, 0.0));
}

// ---- trend basis ---------------------------------------------------------

TEST(TrendBasis, ScalingCases) {
  struct Case {
    double range0, range1, p, expected;
  } cases[] = {
      {0, 10, 0, -1},   {0, 10, 10, 1},  {0, 10, 5, 0},  {0, 10, 2.5, -0.5},
      {0, 10, 15, 2},   {0, 10, -5, -2}, {10, 0, 10, -1}, {10, 0, 0, 1},
  };
  for (const Case &c : cases) {
    double xr[2] = {c.range0, c.range1}, yr[2] = {c.range1, c.range0};
    double xs = 99, ys = 99;
    kvscale11_(&c.p, &c.p, xr, yr, &xs, &ys);
    EXPECT_EQ(xs, c.expected) << "x " << c.p << " in (" << c.range0 << ", " << c.range1 << ")";
    EXPECT_EQ(ys, -c.expected) << "y " << c.p;
  }
}

// The divisor is the upper end minus the midpoint as formed, which for
// (0.7, 0.1) differs from half the difference of the ends.
TEST(TrendBasis, ScalingArithmetic) {
  const double ranges[][2] = {{0.7, 0.1}, {0.1, 0.7}, {-3.3, 7.1}, {1.1, 2.3}, {1e-3, 3.7}};
  Deviates rng(3);
  for (const auto &r : ranges)
    for (int k = 0; k < 20; ++k) {
      double xp = rng.uniform(-5, 5), yp = rng.uniform(-5, 5), xs, ys;
      kvscale11_(&xp, &yp, r, r, &xs, &ys);
      EXPECT_TRUE(same_bits(xs, tesk_test::scale_to_unit(xp, r))) << xp;
      EXPECT_TRUE(same_bits(ys, tesk_test::scale_to_unit(yp, r))) << yp;
    }
}

TEST(TrendBasis, WholePowers) {
  struct Case {
    double base;
    int exponent;
    double expected;
  } cases[] = {{2, 3, 8},  {7.5, 0, 1}, {0, 0, 1}, {2, -2, 1},
               {-1.5, 2, 2.25}, {0.1, 1, 0.1}, {-2, 5, -32}, {0, 3, 0},
               {1.3, 3, (1.3 * 1.3) * 1.3}};  // not pow(1.3, 3)
  for (const Case &c : cases)
    EXPECT_TRUE(same_bits(kvpowern_(&c.base, &c.exponent), c.expected))
        << c.base << "^" << c.exponent;
  Deviates rng(8);
  for (int k = 0; k < 100; ++k) {
    double b = rng.uniform(-3, 3);
    int e = static_cast<int>(rng.next() % 9);
    EXPECT_TRUE(same_bits(kvpowern_(&b, &e), tesk_test::whole_power(b, e))) << b << "^" << e;
  }
}

TEST(TrendBasis, DesignRowOfFourTerms) {
  // x 2.5 in (0, 10) scales to -0.5, y 4 in (-4, 4) to 1.
  const int powers[] = {0, 0, 1, 0, 0, 1, 1, 1};
  int n = 1, nterms = 4;
  double x = 2.5, y = 4, xr[2] = {0, 10}, yr[2] = {-4, 4};
  std::vector<double> f(4, 99.0), xs(1), ys(1);
  kvfmat_(&x, &y, &n, powers, &nterms, xr, yr, f.data(), xs.data(), ys.data());
  EXPECT_EQ(f, (std::vector<double>{1, -0.5, 1, -0.5}));
  EXPECT_EQ(xs[0], -0.5);
  EXPECT_EQ(ys[0], 1.0);
}

// Column by column: term k at point i is at i + (k-1) n; negative exponents
// count as 0.
TEST(TrendBasis, DesignLayoutAndArithmetic) {
  Deviates rng(21);
  int n = 7;
  std::vector<double> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = rng.uniform(-2, 9);
    y[i] = rng.uniform(1, 4);
  }
  tesk_test::Trend trend = tesk_test::polynomial_trend(2, x, y);
  trend.powers.insert(trend.powers.end(), {3, 1, -1, 2, 0, -4, 4, 0});
  trend.xrange[1] += 0.3;  // points need not span the range
  int nterms = trend.nterms();
  std::vector<double> f(static_cast<size_t>(n) * nterms), xs(n), ys(n);
  kvfmat_(x.data(), y.data(), &n, trend.powers.data(), &nterms, trend.xrange,
          trend.yrange, f.data(), xs.data(), ys.data());
  tesk_test::Dense expected = tesk_test::design(trend, x, y);
  for (size_t m = 0; m < f.size(); ++m)
    EXPECT_TRUE(same_bits(f[m], expected.v[m])) << "position " << m + 1;
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(same_bits(xs[i], tesk_test::scale_to_unit(x[i], trend.xrange)));
    EXPECT_TRUE(same_bits(ys[i], tesk_test::scale_to_unit(y[i], trend.yrange)));
  }
  // (-1, 2) is v^2, (0, -4) is the constant.
  EXPECT_TRUE(same_bits(f[7 * n + 2], ys[2] * ys[2]));
  EXPECT_EQ(f[8 * n + 5], 1.0);
}

TEST(TrendBasis, NothingToFill) {
  const int powers[] = {1, 0};
  double x[2] = {1, 2}, y[2] = {3, 4}, xr[2] = {0, 4}, yr[2] = {0, 8};
  struct Case {
    int n, nterms;
    bool scales;
  } cases[] = {{0, 1, false}, {-1, 1, false}, {2, 0, true}, {2, -3, true}};
  for (const Case &c : cases) {
    std::vector<double> f(2, 99.0), xs(2, 99.0), ys(2, 99.0);
    kvfmat_(x, y, &c.n, powers, &c.nterms, xr, yr, f.data(), xs.data(), ys.data());
    EXPECT_EQ(f, (std::vector<double>{99.0, 99.0})) << c.n << " " << c.nterms;
    if (c.scales) {
      EXPECT_EQ(xs, (std::vector<double>{-0.5, 0.0}));
      EXPECT_EQ(ys, (std::vector<double>{-0.25, 0.0}));
    } else {
      EXPECT_EQ(xs, (std::vector<double>{99.0, 99.0}));
    }
  }
}

}  // namespace
