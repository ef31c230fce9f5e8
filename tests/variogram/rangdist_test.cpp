// KV_rangedist2: smallest and largest distance between two points of a set.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "tesk.h"
#include "tesk_host.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Range {
  double lo, hi;
};

Range range_of(const std::vector<double> &x, const std::vector<double> &y) {
  int n = int(x.size());
  double drange[2] = {-1.0, -1.0};
  KV_rangedist2(x.data(), y.data(), &n, drange);
  return {drange[0], drange[1]};
}

double dist(double x1, double y1, double x2, double y2) {
  return std::sqrt(std::pow(x2 - x1, 2.0) + std::pow(y2 - y1, 2.0));
}

bool quiet_nan(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return std::isnan(v) && (bits & (std::uint64_t{1} << 51)) != 0;
}

TEST(RangeDist, SmallestAndLargestOverEveryPair) {
  struct Case {
    const char *name;
    std::vector<double> x, y;
    double lo, hi;
  };
  const Case cases[] = {
      {"two points", {1, 4}, {2, 6}, 5, 5},
      {"scattered", {0, 3, 1, 6, -2}, {0, 4, 1, 8, 5}, std::sqrt(2.0), 10},
      {"first pair is the largest", {0, 10, 4, 6}, {0, 0, 0, 0}, 2, 10},
      {"first pair is the smallest", {0, 1, 5, 9}, {0, 0, 0, 0}, 1, 9},
      {"coincident pair away from the start", {0, 5, 9, 5}, {0, 0, 3, 0}, 0,
       std::sqrt(90.0)},
      {"all points coincident", {1.5, 1.5, 1.5}, {-2, -2, -2}, 0, 0},
      {"non-representable coordinates",
       {0.1, 0.4, 1.3},
       {0.2, 0.6, -0.7},
       dist(0.1, 0.2, 0.4, 0.6),
       dist(0.4, 0.6, 1.3, -0.7)},
      {"an infinite coordinate", {0, 1, kInf, 3}, {0, 0, 0, 0}, 1, kInf},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Range r = range_of(c.x, c.y);
    EXPECT_EQ(r.lo, c.lo);
    EXPECT_EQ(r.hi, c.hi);
  }
}

// A pair whose squared distance is NaN makes both results NaN, whatever
// ordinary pairs come after it.
TEST(RangeDist, NaNPairIsNotHealedByLaterPairs) {
  struct Case {
    const char *name;
    std::vector<double> x, y;
  };
  const Case cases[] = {
      {"NaN at point 1, last pair ordinary", {kNaN, 0, 3, 7}, {0, 0, 0, 0}},
      {"NaN y in the middle, last pair ordinary", {0, 1, 2, 3}, {0, kNaN, 0, 0}},
      {"NaN at the last point", {0, 1, 2, kNaN}, {0, 0, 0, 0}},
      {"infinity minus infinity", {0, kInf, 5, kInf}, {0, 0, 0, 0}},
      {"two points, one NaN", {0, 1}, {kNaN, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Range r = range_of(c.x, c.y);
    EXPECT_TRUE(std::isnan(r.lo)) << r.lo;
    EXPECT_TRUE(std::isnan(r.hi)) << r.hi;
  }
}

// Fewer than two points: no pair, no distance. Arrays are exactly n long
// (none at all for n <= 0), so a read of a point that is not there shows
// under the address sanitizer.
TEST(RangeDist, FewerThanTwoPointsGiveNaN) {
  for (int n : {1, 0, -1, -100}) {
    SCOPED_TRACE(n);
    std::size_t len = n > 0 ? std::size_t(n) : 0;
    std::unique_ptr<double[]> x(new double[len]), y(new double[len]);
    for (std::size_t k = 0; k < len; ++k) x[k] = y[k] = 1.0;
    double drange[2] = {123.0, 456.0};
    KV_rangedist2(x.get(), y.get(), &n, drange);
    EXPECT_TRUE(quiet_nan(drange[0])) << drange[0];
    EXPECT_TRUE(quiet_nan(drange[1])) << drange[1];
  }
}

}  // namespace
