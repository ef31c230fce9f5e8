// kvvariogrm_: binned directional variograms of every estimator type.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "tesk.h"
#include "tesk_host.h"
#include "variogram_fixture.h"

namespace {

using namespace vgtest;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::vector<float> iota_values(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = float(k + 1);
  return v;
}

// ---- The four-point fixture, worked by hand ------------------------------
//
//   point  x    y   A     B        lagsize 1, nlags 3, lagtol 0.5
//     1    0    0   1.1   3.3      classes: 1 zero lag, 3 + k for lag k
//     2    1    0   2.7   0.6
//     3    3    0   0.35  2.15
//     4    0.5  2   4.9   1.7
//
// Pairs in loop order with their class and, for azimuth 90 (east), the
// tail (west end) and head (east end).
struct GeoPair {
  int cls, tail, head;
  float d;
};

const std::vector<float> kX = {0, 1, 3, 0.5f}, kY = {0, 0, 0, 2};
const std::vector<float> kA = {1.1f, 2.7f, 0.35f, 4.9f};
const std::vector<float> kB = {3.3f, 0.6f, 2.15f, 1.7f};

std::vector<GeoPair> eastward() {
  const float r425 = std::sqrt(4.25f), r1025 = std::sqrt(10.25f);
  return {{1, 1, 1, 0},    {3, 1, 2, 1}, {5, 1, 3, 3}, {4, 1, 4, r425},
          {1, 2, 2, 0},    {4, 2, 3, 2}, {4, 4, 2, r425}, {1, 3, 3, 0},
          {5, 4, 3, r1025}, {1, 4, 4, 0}};
}

// Azimuth 270 points the other way: tail and head change places outside
// the zero lag.
std::vector<GeoPair> westward() {
  std::vector<GeoPair> g = eastward();
  for (GeoPair &p : g)
    if (p.cls != 1) std::swap(p.tail, p.head);
  return g;
}

// Orientations that the pairs of one class contribute, for a variogram
// with tail variable tv and head variable hv.
std::vector<Part> parts_of(const std::vector<GeoPair> &geo, int cls,
                           const std::vector<float> &tv,
                           const std::vector<float> &hv, int type,
                           bool two_way) {
  std::vector<Part> parts;
  for (const GeoPair &p : geo) {
    if (p.cls != cls) continue;
    float t = tv[p.tail - 1], h = hv[p.head - 1];
    float tc = tv[p.head - 1], hc = hv[p.tail - 1];
    if (type == 2) {
      parts.push_back({p.d, t, h, tc, hc});
    } else {
      parts.push_back({p.d, t, h});
      if (two_way) parts.push_back({p.d, tc, hc});
    }
  }
  return parts;
}

Request four_points() {
  Request s;
  s.x = kX;
  s.y = kY;
  s.data = kA;
  s.data.insert(s.data.end(), kB.begin(), kB.end());
  return s;
}

// Every type code in one call, over three directions: east one-way (angtol
// exactly 90), west one-way, east two-way (angtol 135). Every element of
// every array is compared bit for bit.
TEST(Variogram, EveryTypeBitExactOverDirectionsAndVariograms) {
  struct Vg {
    int tail, head, type;  // variables: 0 = A, 1 = B
  };
  const Vg vgs[] = {{0, 0, 1}, {0, 1, 1}, {0, 1, 2}, {0, 1, 3}, {0, 1, 4},
                    {0, 0, 5}, {0, 1, 6}, {0, 1, 7}, {0, 0, 8}, {0, 1, 9},
                    {0, 0, 10}, {1, 0, 57}, {0, 0, 0}, {1, 1, -3}};
  const std::vector<float> *vars[] = {&kA, &kB};
  const std::vector<GeoPair> geo[] = {eastward(), westward(), eastward()};
  const bool two_way[] = {false, false, true};
  for (int robust : {0, 1}) {
    SCOPED_TRACE(::testing::Message() << "robust " << robust);
    Request s = four_points();
    s.robust = robust;
    s.direction(90, 90, 10);
    s.direction(270, 90, 10);
    s.direction(90, 135, 10);
    for (const Vg &v : vgs) s.variogram(4 * v.tail + 1, 4 * v.head + 1, v.type);
    Outcome o = run(s);
    ASSERT_TRUE(o.stayed_in_block());
    EXPECT_EQ(o.lagtol, 0.5f);
    for (int d = 1; d <= 3; ++d)
      for (int v = 1; v <= int(std::size(vgs)); ++v)
        for (int l = 1; l <= 5; ++l) {
          const Vg &g = vgs[v - 1];
          Cell want = expected_cell(
              g.type, robust,
              parts_of(geo[d - 1], l, *vars[g.tail], *vars[g.head], g.type,
                       two_way[d - 1]));
          expect_cell(o, d, v, l, want);
        }
    // Two-way, same variable at both ends: twice the count, equal means.
    for (int l = 1; l <= 5; ++l) {
      EXPECT_EQ(o.at(kNpairs, 3, 1, l), 2 * o.at(kNpairs, 1, 1, l));
      EXPECT_EQ(o.at(kTailmean, 3, 1, l), o.at(kHeadmean, 3, 1, l));
      EXPECT_EQ(o.at(kNpairs, 3, 3, l), o.at(kNpairs, 1, 3, l))
          << "the cross-semivariogram counts a pair once";
    }
  }
}

TEST(Variogram, DirectionSetUpAndLagTolerance) {
  const float az[] = {90, 0, 30, 200, -45}, tol[] = {90, 0, -5, 22.5f, 180};
  Request s = four_points();
  for (int d = 0; d < 5; ++d) s.direction(az[d], tol[d], 1);
  s.variogram(1, 1, 1);
  Outcome o = run(s);
  ASSERT_TRUE(o.stayed_in_block());
  for (int d = 1; d <= 5; ++d) {
    SCOPED_TRACE(d);
    float angle = ((90.0f - az[d - 1]) * 3.1415927f) / 180.0f;
    float t = tol[d - 1];
    EXPECT_EQ(o.dircos(d), std::cos(angle));
    EXPECT_EQ(o.dirsin(d), std::sin(angle));
    EXPECT_EQ(o.tolcos(d), t <= 0 ? std::cos(0.7853982f)
                                  : std::cos((t * 3.1415927f) / 180.0f));
  }

  struct Tol {
    float lagsize, lagtol, after;
  };
  const Tol tols[] = {{1.5f, 0, 0.75f},     {1.5f, -3, 0.75f},
                      {1.5f, -0.0f, 0.75f}, {1.5f, 0.7f, 0.7f},
                      {0, 0, 0},            {1.5f, 4, 4}};
  for (const Tol &t : tols) {
    Request u = four_points();
    u.direction(90, 90, 1);
    u.variogram(1, 1, 1);
    u.lagsize = t.lagsize;
    u.lagtol = t.lagtol;
    EXPECT_EQ(run(u).lagtol, t.after)
        << "lagsize " << t.lagsize << ", lagtol " << t.lagtol;
  }
}

// Counts per lag class for one direction and a direct semivariogram; the
// values are 1..n, inside the trimming limits.
struct CountCase {
  const char *name;
  std::vector<float> x, y;
  int nlags;
  float lagsize, lagtol;
  float azimuth, angtol, bandwidth;
  std::vector<std::pair<int, double>> counts;  // (class, npairs); others 0
};

void check_counts(const CountCase &c) {
  SCOPED_TRACE(c.name);
  Request s;
  s.x = c.x;
  s.y = c.y;
  s.data = iota_values(c.x.size());
  s.nlags = c.nlags;
  s.lagsize = c.lagsize;
  s.lagtol = c.lagtol;
  s.direction(c.azimuth, c.angtol, c.bandwidth);
  s.variogram(1, 1, 1);
  Outcome o = run(s);
  ASSERT_TRUE(o.stayed_in_block());
  std::vector<double> want(std::size_t(c.nlags + 2), 0.0);
  for (auto [cls, count] : c.counts) want[std::size_t(cls - 1)] = count;
  for (int l = 1; l <= c.nlags + 2; ++l)
    EXPECT_EQ(o.at(kNpairs, 1, 1, l), want[std::size_t(l - 1)])
        << "lag class " << l;
}

TEST(Variogram, LagClassesAndLimits) {
  const float above_zero_lag = std::nextafter(1e-5f, 1.0f);
  const float dmax2 = (2.0f + 0.5f - 1e-5f) * 1.0f;  // nlags 2, lagsize 1
  const float past2 = std::nextafter(dmax2, 3.0f);
  const float dmax0 = (0.0f + 0.5f - 1e-5f) * 1.0f;  // nlags 0
  ASSERT_EQ(std::sqrt(1e-5f * 1e-5f), 1e-5f);
  ASSERT_GT(past2 * past2, dmax2 * dmax2);
  const CountCase cases[] = {
      {"distance exactly lagtol from its lag",
       {0, 1.25f, 10, 10.75f, 20, 21.3f, 40, 40.25f, 50, 50.3f},
       std::vector<float>(10, 0.0f), 3, 1, 0.25f, 90, 90, 10,
       {{1, 10}, {2, 1}, {3, 2}}},
      {"half a lag belongs to the next lag", {0, 0.5f, 10, 11.5f},
       {0, 0, 0, 0}, 3, 1, 0.5f, 90, 90, 10, {{1, 4}, {3, 1}, {4, 1}}},
      {"a wide tolerance still gives one class", {0, 1.5f, 10, 12.25f},
       {0, 0, 0, 0}, 3, 1, 2, 90, 90, 10, {{1, 4}, {4, 2}}},
      {"zero lag up to 1e-5 inclusive", {0, 0, 20, 20},
       {0, 1e-5f, 0, above_zero_lag}, 3, 1, 0.5f, 90, 90, 10,
       {{1, 5}, {2, 1}}},
      {"zero lag has no direction test", {0, 0, 20, 20},
       {0, 1e-5f, 0, 0.5f}, 3, 1, 0.5f, 90, 1e-3f, 10, {{1, 5}}},
      {"zero lag keeps the bandwidth test", {0, 0}, {0, 1e-5f}, 3, 1, 0.5f,
       90, 90, 5e-6f, {{1, 2}}},
      {"offset exactly the bandwidth", {0, 4}, {0, 3}, 1, 5, 2.5f, 90, 60, 3,
       {{1, 2}, {3, 1}}},
      {"offset just above the bandwidth", {0, 4}, {0, 3}, 1, 5, 2.5f, 90, 60,
       std::nextafter(3.0f, 0.0f), {{1, 2}}},
      {"negative bandwidth drops self-pairs too", {0, 4}, {0, 3}, 1, 5, 2.5f,
       90, 60, -1, {}},
      // Across azimuth 45, (-1, 1) to (1, -1) is 2 sqrt 2 off: a bandwidth
      // below 4 times the largest coordinate is tested, one of 4 or more
      // passes every pair.
      {"offset across, bandwidth just below it", {-1, 1}, {1, -1}, 3, 1, 0.5f,
       45, 90, 2.8f, {{1, 2}}},
      {"offset across, bandwidth just above it", {-1, 1}, {1, -1}, 3, 1, 0.5f,
       45, 90, 2.9f, {{1, 2}, {5, 1}}},
      {"bandwidth 4 times the largest coordinate", {-1, 1}, {1, -1}, 3, 1,
       0.5f, 45, 90, 4, {{1, 2}, {5, 1}}},
      {"infinite bandwidth, infinite x", {0, kInf, 1}, {0, 0, 0}, 3, 1, 0.5f,
       90, 90, kInf, {{1, 2}, {3, 1}}},
      {"squared distance exactly dmax squared", {0, dmax2, 0, past2},
       {0, 0, 50, 50}, 2, 1, 0.5f, 90, 90, 10, {{1, 4}, {4, 1}}},
      {"nlags 0: zero lag and below half a lag", {0, 0.4f, 10, 10.6f, 0, dmax0},
       {0, 0, 0, 0, 20, 20}, 0, 1, 0.5f, 90, 90, 10, {{1, 6}, {2, 2}}},
      {"lagsize 0 keeps coincident points only", {0, 0, 1, 1},
       {0, 0, 0, 1e-6f}, 3, 0, 0, 90, 90, 10, {{1, 5}}},
      // An infinite lagsize puts every finite separation in lag 0; the
      // point at infinity pairs with nothing, not even itself.
      {"infinite lagsize", {0, 1, 5, kInf}, {0, 0, 0, 0}, 2, kInf, 0, 90, 90,
       10, {{1, 3}, {2, 3}}},
      {"NaN x pairs with nothing", {0, kNaN, 1}, {0, 0, 0}, 3, 1, 0.5f, 90, 90,
       10, {{1, 2}, {3, 1}}},
      {"NaN y pairs with nothing", {0, 0, 1}, {0, kNaN, 0}, 3, 1, 0.5f, 90, 90,
       10, {{1, 2}, {3, 1}}},
      {"infinite x pairs with nothing", {0, kInf, 1}, {0, 0, 0}, 3, 1, 0.5f,
       90, 90, 10, {{1, 2}, {3, 1}}},
      {"infinite y pairs with nothing", {0, 0, 1}, {0, -kInf, 0}, 3, 1, 0.5f,
       90, 90, 10, {{1, 2}, {3, 1}}},
      {"separations that overflow", {0, 3e38f, -3e38f}, {0, 0, 0}, 3, 1, 0.5f,
       90, 90, 10, {{1, 3}}},
      // No lag number can be formed, but the zero lag needs none.
      {"NaN lagsize keeps the zero lag", {0, 0, 1}, {0, 0, 0}, 3, kNaN, 0.5f,
       90, 90, 10, {{1, 4}}},
  };
  for (const CountCase &c : cases) check_counts(c);
}

// From nlags 256 on the 1e-5 in dmax vanishes, and a pair at dmax would
// fall on lag nlags + 1: it is dropped, not written past its block.
TEST(Variogram, PairAtTheLimitOfManyLags) {
  const float dmax255 = (255.0f + 0.5f - 1e-5f) * 1.0f;
  ASSERT_EQ(std::trunc(dmax255 / 1.0f + 0.5f), 255.0f);
  ASSERT_EQ((300.0f + 0.5f - 1e-5f) * 1.0f, 300.5f);
  ASSERT_EQ((1000.0f + 0.5f - 1e-5f) * 1.0f, 1000.5f);
  check_counts({"nlags 255: the last class", {0, dmax255}, {0, 0}, 255, 1,
                0.5f, 90, 90, 10, {{1, 2}, {257, 1}}});
  check_counts({"nlags 300", {0, 300.5f}, {0, 0}, 300, 1, 0.5f, 90, 90, 10,
                {{1, 2}}});
  // With two variograms and two directions the class past the end of one
  // block would be the zero lag of the next.
  Request s;
  s.x = {0, 1000.5f};
  s.y = {0, 0};
  s.data = {1, 2};
  s.nlags = 1000;
  s.direction(90, 90, 10);
  s.direction(270, 90, 10);
  s.variogram(1, 1, 1);
  s.variogram(1, 1, 9);
  Outcome o = run(s);
  ASSERT_TRUE(o.stayed_in_block());
  for (int d = 1; d <= 2; ++d)
    for (int v = 1; v <= 2; ++v)
      for (int l = 1; l <= 1002; ++l)
        ASSERT_EQ(o.at(kNpairs, d, v, l), l == 1 ? 2.0 : 0.0)
            << "direction " << d << ", variogram " << v << ", class " << l;
}

TEST(Variogram, AngtolNotPositiveMeansFortyFiveDegrees) {
  Request s;
  s.x = {0, 5, 100, 104};  // pair 1-2 at 38.7 degrees, pair 3-4 at 51.3
  s.y = {0, 4, 0, 5};
  s.data = {1, 2, 3, 4};
  s.nlags = 1;
  s.lagsize = 10;
  s.lagtol = 5;
  s.direction(90, 0, 100);
  s.direction(90, -10, 100);
  s.direction(90, 45, 100);
  s.variogram(1, 1, 1);
  Outcome o = run(s);
  ASSERT_TRUE(o.stayed_in_block());
  for (int d = 1; d <= 3; ++d) {
    SCOPED_TRACE(d);
    EXPECT_EQ(o.at(kNpairs, d, 1, 3), 1.0);
    EXPECT_EQ(o.at(kTailmean, d, 1, 3), 1.0) << "pair 1-2, not pair 3-4";
    EXPECT_EQ(o.at(kHeadmean, d, 1, 3), 2.0);
  }
}

// The direction test allows 1e-7 below the tolerance cosine, and equality
// passes: with a tolerance cosine of 1 the threshold is 1 - 1e-7.
TEST(Variogram, DirectionToleranceSlack) {
  const float tol = 1e-3f;
  const float threshold = std::cos((tol * 3.1415927f) / 180.0f) - 1e-7f;
  const float dy = 5e-4f;
  const float ux = 1.0f / std::sqrt(1.0f * 1.0f + dy * dy);
  ASSERT_LT(ux, 1.0f);
  ASSERT_EQ(ux, threshold);
  Request s;
  s.x = {0, 1, 10, 11};
  s.y = {0, dy, 0, 1e-3f};
  s.data = {1, 2, 3, 4};
  s.direction(90, tol, 1);
  s.variogram(1, 1, 1);
  Outcome o = run(s);
  ASSERT_TRUE(o.stayed_in_block());
  EXPECT_EQ(o.at(kNpairs, 1, 1, 3), 1.0);
  EXPECT_EQ(o.at(kTailmean, 1, 1, 3), 1.0) << "pair 1-2 only";
}

// Tail and head come from the geometry; only a pair whose direction cosine
// is exactly 0 takes the point listed first as its tail.
TEST(Variogram, TailAndHeadFollowTheGeometry) {
  // point: (0,0) 1, (2,0) 5, (0,3) 7, (100,0) 2, (100,1e-6) 4
  const std::vector<float> x = {0, 2, 0, 100, 100}, y = {0, 0, 3, 0, 1e-6f};
  const std::vector<float> z = {1, 5, 7, 2, 4};
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "points listed backwards" : "points in order");
    Request s;
    s.x = x;
    s.y = y;
    s.data = z;
    if (reversed) {
      std::reverse(s.x.begin(), s.x.end());
      std::reverse(s.y.begin(), s.y.end());
      std::reverse(s.data.begin(), s.data.end());
    }
    s.nlags = 4;
    s.direction(90, 90, 10);
    s.variogram(1, 1, 1);
    Outcome o = run(s);
    ASSERT_TRUE(o.stayed_in_block());
    // Class 4, d = 2: tail at x = 0 either way.
    EXPECT_EQ(o.at(kTailmean, 1, 1, 4), 1.0);
    EXPECT_EQ(o.at(kHeadmean, 1, 1, 4), 5.0);
    // Class 6, d = sqrt(13): tail is the western point (0,3).
    EXPECT_EQ(o.at(kTailmean, 1, 1, 6), 7.0);
    EXPECT_EQ(o.at(kHeadmean, 1, 1, 6), 5.0);
    // Class 5, d = 3, perpendicular to the azimuth: tail listed first.
    EXPECT_EQ(o.at(kTailmean, 1, 1, 5), reversed ? 7.0 : 1.0);
    EXPECT_EQ(o.at(kHeadmean, 1, 1, 5), reversed ? 1.0 : 7.0);
    // Zero lag: five self-pairs and the pair 1e-6 apart, tail listed first.
    EXPECT_EQ(o.at(kNpairs, 1, 1, 1), 6.0);
    EXPECT_EQ(o.at(kTailmean, 1, 1, 1), (reversed ? 23.0 : 21.0) / 6.0);
    EXPECT_EQ(o.at(kHeadmean, 1, 1, 1), (reversed ? 21.0 : 23.0) / 6.0);
  }
}

// Points far apart: only self-pairs, t = h = the point's value.
Request self_pairs_only(const std::vector<float> &values) {
  Request s;
  for (std::size_t k = 0; k < values.size(); ++k) {
    s.x.push_back(10.0f * float(k));
    s.y.push_back(0);
  }
  s.data = values;
  s.direction(90, 90, 10);
  return s;
}

TEST(Variogram, TrimmingLimitsAndNaNValues) {
  const float below2 = std::nextafter(2.0f, 0.0f), below5 = std::nextafter(5.0f, 0.0f);
  Request s = self_pairs_only({2, 5, 3, below2, below5});
  s.trimlow = 2;
  s.trimhigh = 5;
  s.variogram(1, 1, 1);
  Outcome o = run(s);
  ASSERT_TRUE(o.stayed_in_block());
  expect_cell(o, 1, 1, 1,
              expected_cell(1, false, {{0, 2, 2}, {0, 3, 3}, {0, below5, below5}}));

  // A NaN value passes the trimming test and spreads into its sums.
  Request u;
  u.x = {0, 1, 10};
  u.y = {0, 0, 0};
  u.data = {1, kNaN, 2};
  u.trimlow = 0;
  u.trimhigh = 100;
  u.direction(90, 90, 10);
  u.variogram(1, 1, 1);
  Outcome p = run(u);
  ASSERT_TRUE(p.stayed_in_block());
  expect_cell(p, 1, 1, 1,
              expected_cell(1, false, {{0, 1, 1}, {0, kNaN, kNaN}, {0, 2, 2}}));
  expect_cell(p, 1, 1, 3, expected_cell(1, false, {{1, 1, kNaN}}));
  EXPECT_EQ(p.at(kNpairs, 1, 1, 1), 3.0);
  EXPECT_TRUE(std::isnan(p.at(kVgvalue, 1, 1, 3)));
}

// Two points a lag apart, tail 1 and head 2. Variogram 1 is a type 1 cross
// semivariogram (A at the tail, B at the head), variogram 2 type 2; the
// directions are one-way and two-way. trimhigh is 5.
TEST(Variogram, TrimmingOfCrossedValues) {
  struct Case {
    const char *name;
    std::vector<float> a, b;
    double counts[2][2][2];  // [direction][variogram][zero lag, lag 1]
  };
  const Case cases[] = {
      // t = 1, h = 3 pass; t' = 9 fails: the second orientation and the
      // cross-semivariogram's only contribution are dropped.
      {"crossed tail value trimmed", {1, 9}, {2, 3},
       {{{1, 1}, {1, 0}}, {{2, 1}, {1, 0}}}},
      // t = 9 fails: the pair adds nothing, though t' = 2, h' = 1 pass.
      {"first orientation trimmed", {9, 2}, {1, 3},
       {{{1, 0}, {1, 0}}, {{2, 0}, {1, 0}}}},
      // A NaN is not trimmed (t = NaN at the self-pair of point 2 counts),
      // but a second orientation needs its values inside the limits: the
      // NaN t' of the pair and of point 2's self-pair give none.
      {"crossed tail value NaN", {1, kNaN}, {2, 3},
       {{{2, 1}, {2, 1}}, {{3, 1}, {2, 1}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Request s;
    s.x = {0, 1};
    s.y = {0, 0};
    s.data = c.a;
    s.data.insert(s.data.end(), c.b.begin(), c.b.end());
    s.trimlow = 0;
    s.trimhigh = 5;
    s.direction(90, 90, 10);
    s.direction(90, 180, 10);
    s.variogram(1, 3, 1);
    s.variogram(1, 3, 2);
    Outcome o = run(s);
    ASSERT_TRUE(o.stayed_in_block());
    for (int d = 1; d <= 2; ++d)
      for (int v = 1; v <= 2; ++v) {
        EXPECT_EQ(o.at(kNpairs, d, v, 1), c.counts[d - 1][v - 1][0])
            << "direction " << d << ", variogram " << v << ", zero lag";
        EXPECT_EQ(o.at(kNpairs, d, v, 3), c.counts[d - 1][v - 1][1])
            << "direction " << d << ", variogram " << v << ", lag 1";
      }
  }
}

// Types 6 and 7 test their guard on each orientation separately.
// A = (1, 2), B = (3, -1): the pair's first orientation (t, h) = (1, -1)
// fails both guards, its second (t', h') = (2, 3) passes both.
TEST(Variogram, GuardedTypesPerOrientation) {
  Request s;
  s.x = {0, 1};
  s.y = {0, 0};
  s.data = {1, 2, 3, -1};
  s.direction(90, 90, 10);
  s.direction(90, 91, 10);
  s.variogram(1, 3, 6);
  s.variogram(1, 3, 7);
  Outcome o = run(s);
  ASSERT_TRUE(o.stayed_in_block());
  for (int type : {6, 7}) {
    int v = type - 5;
    SCOPED_TRACE(type);
    // Zero lag: self-pairs (1, 3) and (2, -1), twice in the two-way case.
    std::vector<Part> zero = {{0, 1, 3}, {0, 2, -1}};
    std::vector<Part> zero2 = {{0, 1, 3}, {0, 1, 3}, {0, 2, -1}, {0, 2, -1}};
    expect_cell(o, 1, v, 1, expected_cell(type, false, zero));
    expect_cell(o, 2, v, 1, expected_cell(type, false, zero2));
    expect_cell(o, 1, v, 3, expected_cell(type, false, {{1, 1, -1}}));
    expect_cell(o, 2, v, 3, expected_cell(type, false, {{1, 1, -1}, {1, 2, 3}}));
    EXPECT_EQ(o.at(kNpairs, 1, v, 3), 0.0);
    EXPECT_EQ(o.at(kNpairs, 2, v, 3), 1.0);
  }
  EXPECT_EQ(o.at(kNpairs, 2, 1, 1), 4.0);
  EXPECT_EQ(o.at(kNpairs, 2, 2, 1), 2.0);
}

// The guards are strict: abs(t + h) > 1e-5 and t, h > 1e-5.
TEST(Variogram, GuardThresholds) {
  const float above_half = std::nextafter(5e-6f, 1.0f);
  const float above = std::nextafter(1e-5f, 1.0f);
  ASSERT_EQ(5e-6f + 5e-6f, 1e-5f);
  Request s = self_pairs_only({5e-6f, above_half, 1e-5f, above, -5e-6f});
  s.variogram(1, 1, 6);
  s.variogram(1, 1, 7);
  Outcome o = run(s);
  ASSERT_TRUE(o.stayed_in_block());
  expect_cell(o, 1, 1, 1,
              expected_cell(6, false,
                            {{0, above_half, above_half}, {0, 1e-5f, 1e-5f},
                             {0, above, above}}));
  expect_cell(o, 1, 2, 1, expected_cell(7, false, {{0, above, above}}));
  EXPECT_EQ(o.at(kNpairs, 1, 1, 1), 3.0);
  EXPECT_EQ(o.at(kNpairs, 1, 2, 1), 1.0);
}

// A constant variable: mean square minus squared mean is a rounding error,
// negative for 0.3 and positive for 0.1 (the squares are 4-byte products).
// A negative one counts as 0, and a zero deviation makes the correlogram 0.
TEST(Variogram, CorrelogramOfAConstant) {
  for (float c : {0.3f, 0.1f}) {
    SCOPED_TRACE(c);
    const float sq = c * c;
    const double gap = double(sq) - double(c) * double(c);
    ASSERT_TRUE(c == 0.3f ? gap < 0 : gap > 0);
    Request s;
    s.x = {0, 1};
    s.y = {0, 0};
    s.data = {c, c, 1, 3};
    s.direction(90, 90, 10);
    s.variogram(1, 1, 4);  // constant at both ends
    s.variogram(3, 1, 4);  // varying tail, constant head
    Outcome o = run(s);
    ASSERT_TRUE(o.stayed_in_block());
    expect_cell(o, 1, 1, 1, expected_cell(4, false, {{0, c, c}, {0, c, c}}));
    expect_cell(o, 1, 1, 3, expected_cell(4, false, {{1, c, c}}));
    expect_cell(o, 1, 2, 1, expected_cell(4, false, {{0, 1, c}, {0, 3, c}}));
    EXPECT_EQ(o.at(kVgvalue, 1, 1, 1), 0.0);
    EXPECT_EQ(o.at(kTailvar, 1, 2, 1), 1.0);
    if (c == 0.3f) {
      EXPECT_EQ(o.at(kTailvar, 1, 1, 1), 0.0);
      EXPECT_EQ(o.at(kHeadvar, 1, 1, 1), 0.0);
      EXPECT_EQ(o.at(kHeadvar, 1, 2, 1), 0.0);
      EXPECT_EQ(o.at(kVgvalue, 1, 2, 1), 0.0);
    } else {
      // The rounding error's square root, 2e-5, is not below the guard
      // against a unit deviation at the tail.
      EXPECT_GT(o.at(kTailvar, 1, 1, 1), 0.0);
      EXPECT_NE(o.at(kVgvalue, 1, 2, 1), 0.0);
    }
  }
}

// Type 5 is twice type 1 over the squared mean, or 0 when that is below
// 1e-5.
TEST(Variogram, GeneralRelativeAgainstSemivariogram) {
  Request s = four_points();
  s.direction(90, 90, 10);
  s.variogram(1, 1, 1);
  s.variogram(1, 1, 5);
  Outcome o = run(s);
  ASSERT_TRUE(o.stayed_in_block());
  for (int l = 1; l <= 5; ++l) {
    SCOPED_TRACE(l);
    if (o.at(kNpairs, 1, 1, l) == 0) continue;
    float m = float((o.at(kTailmean, 1, 2, l) + o.at(kHeadmean, 1, 2, l)) * 0.5);
    float m2 = m * m;
    ASSERT_GE(m2, 1e-5f);
    EXPECT_EQ(o.at(kVgvalue, 1, 2, l), (2 * o.at(kVgvalue, 1, 1, l)) / m2);
  }

  Request u;
  u.x = {0, 1};
  u.y = {0, 0};
  u.data = {0.003f, -0.002f};
  u.direction(90, 90, 10);
  u.variogram(1, 1, 1);
  u.variogram(1, 1, 5);
  Outcome p = run(u);
  ASSERT_TRUE(p.stayed_in_block());
  EXPECT_GT(p.at(kVgvalue, 1, 1, 3), 0.0);
  EXPECT_EQ(p.at(kNpairs, 1, 2, 3), 1.0);
  EXPECT_EQ(p.at(kVgvalue, 1, 2, 3), 0.0);
}

// Robust type 1 with all absolute differences equal to a:
// 0.5 a^2 / (0.494 / N + 0.457).
TEST(Variogram, RobustEstimateOfEqualDifferences) {
  Request s;
  s.x = {0, 1, 2};
  s.y = {0, 0, 0};
  s.data = {0, 4, 8};
  s.robust = 1;
  s.direction(90, 90, 10);
  s.direction(90, 180, 10);
  s.variogram(1, 1, 1);
  Outcome o = run(s);
  ASSERT_TRUE(o.stayed_in_block());
  EXPECT_EQ(o.at(kVgvalue, 1, 1, 3), 0.5 * 16 / (0.494 / 2 + 0.457));
  EXPECT_EQ(o.at(kVgvalue, 2, 1, 3), 0.5 * 16 / (0.494 / 4 + 0.457));
  EXPECT_DOUBLE_EQ(o.at(kVgvalue, 1, 1, 4), 0.5 * 64 / (0.494 / 1 + 0.457));
  EXPECT_EQ(o.at(kVgvalue, 1, 1, 1), 0.0);
  EXPECT_EQ(o.at(kNpairs, 1, 1, 1), 3.0);
}

// No result element: only the lagtol default has an effect.
TEST(Variogram, NoResultElements) {
  struct Case {
    const char *name;
    int ndirs, nvgrams, nlags;
  };
  const Case cases[] = {{"no directions", 0, 1, 3},
                        {"no variograms", 1, 0, 3},
                        {"neither", 0, 0, 3},
                        {"no variograms, largest nlags", 1, 0, INT_MAX},
                        {"no directions, largest nlags", 0, 2, INT_MAX}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Request s = four_points();
    if (c.ndirs > 0) s.direction(90, 90, 10);
    for (int v = 0; v < c.nvgrams; ++v) s.variogram(1, 1, 1);
    s.nlags = c.nlags;
    s.lagsize = 2;
    s.lagtol = 0;
    Outcome o = run(s);
    EXPECT_EQ(o.block, 0);
    EXPECT_TRUE(o.stayed_in_block());
    EXPECT_EQ(o.lagtol, 1.0f);
  }
  // No points: every element is cleared and stays 0.
  Request s;
  s.direction(90, 90, 10);
  s.variogram(1, 1, 1);
  Outcome o = run(s);
  ASSERT_TRUE(o.stayed_in_block());
  for (int k = 0; k < kStats; ++k)
    for (int l = 1; l <= 5; ++l) EXPECT_EQ(o.at(Stat(k), 1, 1, l), 0.0);
}

// Counts whose block of (nlags + 2)·ndirs·nvgrams elements no caller can
// hold: nothing is written but the lagtol default and the work arrays.
TEST(Variogram, BlockLargerThanAnyArray) {
  int n = 2, nlags = INT_MAX, ndirs = 3, nvgrams = INT_MAX, robust = 0;
  float x[] = {0, 1}, y[] = {0, 0}, values[] = {1, 2};
  float trimlow = -1e30f, trimhigh = 1e30f, lagsize = 1, lagtol = 0;
  float azimuth[] = {0, 45, 90}, angtol[] = {90, 90, 90}, band[] = {9, 9, 9};
  int tail[] = {1}, head[] = {1}, type[] = {1};
  std::vector<double> r[kStats];
  for (auto &a : r) a.assign(4, kGuardValue);
  float dircos[3], dirsin[3], tolcos[3];
  kvvariogrm_(&n, x, y, values, &trimlow, &trimhigh, &nlags, &lagsize, &lagtol,
              &ndirs, azimuth, angtol, band, &nvgrams, tail, head, type,
              r[0].data(), r[1].data(), r[2].data(), r[3].data(), r[4].data(),
              r[5].data(), r[6].data(), dircos, dirsin, tolcos, &robust);
  EXPECT_EQ(lagtol, 0.5f);
  for (int k = 0; k < kStats; ++k)
    for (double v : r[k]) EXPECT_EQ(v, kGuardValue) << kStatName[k];
}

// Settings and data outside everything sensible: whatever the results, no
// write leaves the result block or the work arrays.
TEST(Variogram, HostileSettingsStayInTheBlock) {
  struct Case {
    const char *name;
    void (*change)(Request &);
  };
  const Case cases[] = {
      {"NaN x", [](Request &s) { s.x[1] = kNaN; }},
      {"all coordinates NaN", [](Request &s) { s.x.assign(s.x.size(), kNaN); }},
      {"infinite y", [](Request &s) { s.y[2] = kInf; }},
      {"mixed infinities", [](Request &s) { s.x = {kInf, -kInf, kInf, 0, 1}; }},
      {"coordinates at the float limit",
       [](Request &s) { s.x = {3.4e38f, -3.4e38f, 3.4e38f, 0, 1e-45f}; }},
      {"infinite lagsize", [](Request &s) { s.lagsize = kInf; }},
      {"NaN lagsize", [](Request &s) { s.lagsize = kNaN; }},
      {"negative lagsize", [](Request &s) { s.lagsize = -1; }},
      {"negative infinite lagsize", [](Request &s) { s.lagsize = -kInf; }},
      {"denormal lagsize", [](Request &s) { s.lagsize = 1e-45f; }},
      {"tiny lagsize, many lags",
       [](Request &s) {
         s.lagsize = 1e-3f;
         s.nlags = 5000;
       }},
      {"nlags -1", [](Request &s) { s.nlags = -1; }},
      {"nlags -2", [](Request &s) { s.nlags = -2; }},
      {"nlags -3", [](Request &s) { s.nlags = -3; }},
      {"nlags INT_MIN", [](Request &s) { s.nlags = INT_MIN; }},
      {"nlags -1 with a negative lagsize",
       [](Request &s) {
         s.nlags = -1;
         s.lagsize = -3;
       }},
      {"NaN lagtol", [](Request &s) { s.lagtol = kNaN; }},
      {"infinite lagtol", [](Request &s) { s.lagtol = kInf; }},
      {"minus infinite lagtol", [](Request &s) { s.lagtol = -kInf; }},
      {"NaN azimuth", [](Request &s) { s.azimuth[0] = kNaN; }},
      {"infinite azimuth", [](Request &s) { s.azimuth[1] = kInf; }},
      {"NaN angtol", [](Request &s) { s.angtol[0] = kNaN; }},
      {"infinite angtol", [](Request &s) { s.angtol[1] = kInf; }},
      {"NaN bandwidth", [](Request &s) { s.bandwidth[0] = kNaN; }},
      {"infinite bandwidth", [](Request &s) { s.bandwidth[1] = kInf; }},
      {"NaN and infinite values",
       [](Request &s) {
         s.data[0] = kNaN;
         s.data[3] = kInf;
         s.data[6] = -kInf;
       }},
      {"NaN trimming limits",
       [](Request &s) {
         s.trimlow = kNaN;
         s.trimhigh = kNaN;
       }},
      {"lagsize 1e30 with huge coordinates",
       [](Request &s) {
         s.lagsize = 1e30f;
         s.x = {0, 3e38f, 1e38f, -2e38f, 5e37f};
       }},
      {"pairs at the limit of 300 lags",
       [](Request &s) {
         s.nlags = 300;
         s.x = {0, 300.5f, -300.5f, 0, 300.5f};
         s.y = {0, 0, 0, 300.5f, 0};
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Request s;
    s.x = {0, 1, 1, 2.5f, 0};
    s.y = {0, 0, 0, 1, 2};
    s.data = iota_values(10);
    s.direction(90, 30, 1);
    s.direction(0, 120, 2);
    s.variogram(1, 6, 2);
    s.variogram(1, 1, 4);
    c.change(s);
    Outcome o = run(s);
    EXPECT_TRUE(o.stayed_in_block());
  }
}

}  // namespace
