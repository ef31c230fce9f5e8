// Distance range, cloud and binned variograms through the API: against
// brute force, against direct calls of the library's routine, defaults, and
// the errors of bad inputs.
#include "tesk/variogram.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <thread>
#include <tuple>
#include <vector>

#include "bad_input.h"
#include "deviates.h"
#include "tesk.h"

namespace {

using tesk_test::BadInput;
using tesk_test::Kind;
// Infinity starts the minimum search and leaves a bandwidth or distance limit open; NaN feeds the
// bad-input cases, where a comparison alone would let it slip through.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Points in a square of the given side. x and y of a point come in turn from one seeded stream, so
// the same seed and count give the same points on each run; swapping the two draws would change
// the data of the tests that call this.
tesk::Points random_points(std::size_t n, double side, std::uint64_t seed) {
  tesk_test::Deviates r(seed);
  tesk::Points p;
  for (std::size_t k = 0; k < n; ++k) {
    p.x.push_back(r.uniform(0, side));
    p.y.push_back(r.uniform(0, side));
  }
  return p;
}

// Standard normal values from a stream of their own. The tests pass a seed different from that of
// the positions, so that values and coordinates are not built from the same draws.
std::vector<double> normals(std::size_t n, std::uint64_t seed) {
  tesk_test::Deviates r(seed);
  std::vector<double> z(n);
  for (double &v : z) v = r.normal();
  return z;
}

// Exact equality is asked for, so the API's distances must match the 8-byte square root of dx * dx
// + dy * dy to the last bit. The inner loop stops below i: 50 points give 1225 pairs, and no point
// is paired with itself, which would force the minimum to 0.
TEST(DistanceRange, EqualsBruteForce) {
  const tesk::Points p = random_points(50, 10, 1);
  double lo = inf, hi = 0;
  for (std::size_t i = 0; i < p.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) {
      const double dx = p.x[i] - p.x[j], dy = p.y[i] - p.y[j];
      const double d = std::sqrt(dx * dx + dy * dy);
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
  const tesk::DistanceRange r = tesk::distance_range(p);
  EXPECT_EQ(r.min, lo);
  EXPECT_EQ(r.max, hi);
}

// Pairs (i, j), i < j, within max_dist and, for angle_tol < 90, within
// angle_tol of the azimuth's line and the bandwidth: from angles, not
// from the routine's direction cosines.
std::vector<std::tuple<int, int, double>> cloud_by_angles(
    const tesk::Points &p, const tesk::CloudOptions &o) {
  // Pairs are collected with i rising and, within it, j rising. The cloud is compared index by
  // index, so this order is part of what is expected of the API.
  std::vector<std::tuple<int, int, double>> pairs;
  const double deg = 3.141592653589793 / 180;
  for (std::size_t i = 0; i < p.size(); ++i)
    for (std::size_t j = i + 1; j < p.size(); ++j) {
      const double dx = p.x[i] - p.x[j], dy = p.y[i] - p.y[j];
      const double d = std::sqrt(dx * dx + dy * dy);
      if (d > o.max_dist) continue;
      // From 90 degrees on, a line's tolerance takes in every direction, and the bandwidth is then
      // skipped as well.
      if (o.direction.angle_tol < 90) {
        // atan2 takes dx first because an azimuth is measured from north (the y axis) towards
        // east. Taking the remainder by 180 makes the two ends of a pair interchangeable: with
        // azimuth 30, the difference (1, 1) gives 45 - 30 = 15, and (-1, -1) gives -135 - 30 =
        // -165, then 15 after adding 180.
        double off =
            std::fmod(std::atan2(dx, dy) / deg - o.direction.azimuth, 180.0);
        if (off < 0) off += 180;
        // A remainder of 170 degrees is 10 degrees from the line on its other side, hence the
        // smaller of the two.
        off = std::min(off, 180 - off);  // angle to the line
        if (off > o.direction.angle_tol) continue;
        // The distance across the line through the tail point: a pair 10 apart and 30 degrees off
        // the line lies 5 to its side.
        if (std::fabs(d * std::sin(off * deg)) > o.direction.bandwidth)
          continue;
      }
      pairs.emplace_back(int(i), int(j), d);
    }
  return pairs;
}

// Both the unrestricted and the directional cloud must hold the same pairs in the same order as
// the brute force, with bit-equal distances and half squared differences.
TEST(VariogramCloud, EqualsBruteForce) {
  const tesk::Points p = random_points(60, 10, 2);
  const std::vector<double> z = normals(60, 3);
  tesk::CloudOptions all;
  all.max_dist = 4;
  tesk::CloudOptions directional = all;
  // Azimuth 30, angle tolerance 20 and bandwidth 1.5; the distance limit of 4 is carried over from
  // the copy.
  directional.direction = {30, 20, 1.5};
  for (const tesk::CloudOptions &o : {all, directional}) {
    const auto expected = cloud_by_angles(p, o);
    const tesk::Cloud c = tesk::variogram_cloud({p, z}, o);
    ASSERT_EQ(c.size(), expected.size());
    // Guards against a comparison of two nearly empty clouds, which would prove little.
    ASSERT_GT(c.size(), 20u);
    for (std::size_t k = 0; k < c.size(); ++k) {
      EXPECT_EQ(c.i[k], std::get<0>(expected[k]));
      EXPECT_EQ(c.j[k], std::get<1>(expected[k]));
      EXPECT_EQ(c.dist[k], std::get<2>(expected[k]));
      const double dz = z[c.i[k]] - z[c.j[k]];
      EXPECT_EQ(c.gamma[k], 0.5 * dz * dz);
    }
  }
  // Points without values still give pairs and distances, but gamma stays empty, so code that
  // reads the cloud must not index gamma by the pair count in that case.
  EXPECT_TRUE(tesk::variogram_cloud(p, all).gamma.empty());
}

// Ranges of tail points, joined in order, are the whole cloud bit for bit
// (600 points: a range spans several chunks of heads), for the cuts of
// cloud_first_tail into 1 to 5 parts and for uneven ranges; a bad range is
// refused.
TEST(VariogramCloud, RangesOfTailsJoinToTheWhole) {
  const std::size_t n = 600;
  const tesk::Points p = random_points(n, 10, 5);
  const std::vector<double> z = normals(n, 6);
  tesk::CloudOptions all;
  all.max_dist = 3;
  tesk::CloudOptions directional = all;
  directional.direction = {120, 25, 2};
  // Repeated cuts make empty ranges, at the start (0, 0) and inside (599, 599). The range from 0
  // to 1 holds a single tail point, and the one from 599 to 600 holds the last point, which has no
  // later head and so no pairs.
  std::vector<std::vector<std::size_t>> cuts{{0, 1, 599, 599, 600},
                                             {0, 0, 257, 600}};
  for (unsigned parts = 1; parts <= 5; ++parts) {
    std::vector<std::size_t> cut;
    // The loop includes k = parts, so there is one more cut than there are parts; the last cut
    // must be n, or the tail points at the end would be lost. That is asserted before the ranges
    // are used.
    for (unsigned k = 0; k <= parts; ++k)
      cut.push_back(tesk::cloud_first_tail(n, k, parts));
    cuts.push_back(cut);
  }
  for (const tesk::CloudOptions &o : {all, directional}) {
    const tesk::Cloud whole = tesk::variogram_cloud({p, z}, o);
    ASSERT_GT(whole.size(), 1000u);
    for (const auto &cut : cuts) {
      ASSERT_EQ(cut.front(), 0u);
      ASSERT_EQ(cut.back(), n);
      tesk::Cloud joined;
      // Neighbouring cuts form half-open ranges: the tail point at cut[k + 1] belongs to the next
      // range, so none is taken twice.
      for (std::size_t k = 0; k + 1 < cut.size(); ++k) {
        tesk::CloudOptions range = o;
        range.first_tail = cut[k];
        range.end_tail = cut[k + 1];
        const tesk::Cloud c = tesk::variogram_cloud({p, z}, range);
        // The four arrays run in parallel, one entry per pair, so they are extended together and
        // in range order. The whole cloud is ordered by tail point, and another order of joining
        // would not match it.
        joined.i.insert(joined.i.end(), c.i.begin(), c.i.end());
        joined.j.insert(joined.j.end(), c.j.begin(), c.j.end());
        joined.dist.insert(joined.dist.end(), c.dist.begin(), c.dist.end());
        joined.gamma.insert(joined.gamma.end(), c.gamma.begin(), c.gamma.end());
      }
      EXPECT_EQ(joined.i, whole.i);
      EXPECT_EQ(joined.j, whole.j);
      EXPECT_EQ(joined.dist, whole.dist);  // bit for bit
      EXPECT_EQ(joined.gamma, whole.gamma);
    }
  }
  // Five parts of about equal pairs (within a tail point's pairs).
  for (unsigned k = 0; k < 5; ++k) {
    // With a tail point paired with the later points, those from a onwards hold (n - a)(n - a - 1)
    // / 2 pairs, and the difference of two such counts is one part. For 600 points the total is
    // 179,700 and a part should hold about 35,940. Early tail points have more heads, so the first
    // part needs about 63 of them and the last about 268.
    const double a = double(tesk::cloud_first_tail(n, k, 5)),
                 b = double(tesk::cloud_first_tail(n, k + 1, 5));
    const double pairs = (n - a) * (n - a - 1) / 2 - (n - b) * (n - b - 1) / 2;
    // The allowance is n because a cut can fall only between tail points, and one tail point has
    // up to n - 1 pairs.
    EXPECT_NEAR(pairs, n * (n - 1) / 10.0, double(n));
  }
  tesk::CloudOptions bad = all;
  bad.first_tail = 3;
  bad.end_tail = 2;
  EXPECT_THROW(tesk::variogram_cloud({p, z}, bad), tesk::InvalidArgument);
  // The start is put back to 0 so that the second refusal comes from the end beyond the last point
  // alone.
  bad.first_tail = 0;
  bad.end_tail = n + 1;
  EXPECT_THROW(tesk::variogram_cloud({p, z}, bad), tesk::InvalidArgument);
}

// The same request as one direct call of kvvariogrm_: the sample's
// variables one after the other, in 4-byte form.
struct Direct {
  // The arrays follow the order of the routine's arguments: pair count, distance, gamma, tail and
  // head mean, tail and head variance. The lag tolerance is passed by pointer and kept here, so
  // that its value after the call can be compared too.
  std::vector<double> stat[7];
  float lagtol = 0;
};
// The options must have lag_size, n_lags and lag_tol set: they are dereferenced without a check,
// and the defaults the API would derive are not worked out here. The tail and head lists hold
// 1-based positions in the joined data, not variable indices.
Direct direct_call(const tesk::Sample &s, const std::vector<int> &tails,
                   const std::vector<int> &heads, const std::vector<int> &types,
                   const tesk::VariogramOptions &o) {
  const int n = int(s.size());
  std::vector<float> x(s.points.x.begin(), s.points.x.end());
  std::vector<float> y(s.points.y.begin(), s.points.y.end());
  std::vector<float> data;
  // Variable v starts at offset v * n. With 40 points the second one begins at element 40, which
  // the routine's 1-based starts call 41.
  for (const auto &v : s.variables) data.insert(data.end(), v.begin(), v.end());
  std::vector<float> az, tol, band;
  for (const tesk::Direction &d : o.directions) {
    az.push_back(float(d.azimuth));
    tol.push_back(float(d.angle_tol));
    band.push_back(float(d.bandwidth));
  }
  const int nlags = *o.n_lags, ndirs = int(az.size()), nv = int(types.size());
  const float lagsize = float(*o.lag_size), lo = float(o.trim_low),
              hi = float(o.trim_high);
  Direct out;
  out.lagtol = float(*o.lag_tol);
  // An array has one slot per lag class, direction and variogram, with two classes more than lags:
  // 8 lags, 3 directions and 6 variograms make 10 * 3 * 6 = 180. The fill of -1 sets a slot left
  // unwritten apart from a count of zero.
  for (auto &a : out.stat) a.assign(std::size_t(nlags + 2) * ndirs * nv, -1.0);
  // One allocation serves the three per-direction work arrays, which follow each other at offsets
  // 0, ndirs and 2 * ndirs.
  std::vector<float> work(3 * ndirs);
  // The routine reads this flag through a pointer to int, so the bool option is widened into a
  // variable of its own.
  const int robust = o.robust;
  kvvariogrm_(&n, x.data(), y.data(), data.data(), &lo, &hi, &nlags, &lagsize,
              &out.lagtol, &ndirs, az.data(), tol.data(), band.data(), &nv,
              tails.data(), heads.data(), types.data(), out.stat[0].data(),
              out.stat[1].data(), out.stat[2].data(), out.stat[3].data(),
              out.stat[4].data(), out.stat[5].data(), out.stat[6].data(),
              work.data(), work.data() + ndirs, work.data() + 2 * ndirs,
              &robust);
  return out;
}

// The order of the pointers below must match that of Direct::stat, since the two are paired by
// position. A failed ASSERT returns from this helper but not from the test that called it.
void expect_same(const tesk::ExperimentalVariogram &v, const Direct &d) {
  const std::vector<double> *api[7] = {&v.npairs,    &v.dist,      &v.gamma,
                                       &v.tail_mean, &v.head_mean, &v.tail_var,
                                       &v.head_var};
  for (int s = 0; s < 7; ++s) {
    ASSERT_EQ(api[s]->size(), d.stat[s].size());
    for (std::size_t e = 0; e < d.stat[s].size(); ++e)
      ASSERT_EQ((*api[s])[e], d.stat[s][e])
          << "array " << s << " element " << e;
  }
  // Widening a 4-byte number to 8 bytes is exact, so equality is a fair demand.
  EXPECT_EQ(v.lag_tol, double(d.lagtol));
}

// Checks that the API passes a request on unchanged: specs with 0-based variable indices must give
// the same bits as the routine called with hand-made start positions and type codes.
TEST(ExperimentalVariogram, EqualsDirectLibraryCall) {
  const std::size_t n = 40;
  const tesk::Sample s =
      tesk::make_sample(random_points(n, 1, 4), {normals(n, 5), normals(n, 6)});
  tesk::VariogramOptions o;
  o.lag_size = 0.1;
  o.n_lags = 8;
  // More than half the lag, so classes overlap: a distance of 0.15 is within 0.07 of both 0.1 and
  // 0.2.
  o.lag_tol = 0.07;
  // Three kinds of direction: narrow with a bandwidth, narrow without one, and one whose tolerance
  // exceeds 90 degrees.
  o.directions = {{0, 22.5, 0.2}, {90, 22.5, inf}, {45, 120, inf}};
  // About 7 in 100 standard normal values lie outside these limits, which gives the trimming
  // something to drop.
  o.trim_low = -1.5;
  o.trim_high = 2.5;
  using E = tesk::Estimator;
  const std::vector<tesk::VariogramSpec> specs = {
      {0, 0, E::semivariogram},       {1, 1, E::semivariogram},
      {0, 1, E::cross_semivariogram}, {0, 1, E::covariance},
      {1, 1, E::correlogram},         {0, 0, E::madogram}};
  const int m = int(n) + 1;  // start of the second variable
  for (bool robust : {false, true}) {
    SCOPED_TRACE(robust);
    o.robust = robust;
    const tesk::ExperimentalVariogram v =
        tesk::experimental_variogram(s, specs, o);
    // Read the three lists by column; a column restates one entry of specs. The fourth is {0, 1,
    // covariance}: tail start 1, head start m, code 3. Adding or moving a spec means changing the
    // lists at the same place.
    expect_same(v, direct_call(s, {1, m, 1, 1, m, 1}, {1, m, m, m, m, 1},
                               {1, 1, 2, 3, 4, 9}, o));
    // The index takes direction, variogram and slot, here the third direction, the
    // cross-semivariogram and lag 2. A positive count shows that the equal tables are not both
    // empty.
    EXPECT_GT(v.npairs[v.index(2, 2, 3)], 0);
  }
  // A request of the second variable alone reads that variable.
  tesk::Sample second = s;
  // With the first variable gone, the direct call finds the second at start 1, while the API still
  // gets the full sample and index 1. Equal results show that the right column was picked.
  second.variables.erase(second.variables.begin());
  expect_same(tesk::experimental_variogram(s, {{1, 1, E::rodogram}}, o),
              direct_call(second, {1}, {1}, {8}, o));
}

// Enough points for the pairs to be split into several blocks: the table is
// the same bits on one thread and on several.
TEST(ExperimentalVariogram, SameOnAnyNumberOfThreads) {
  const std::size_t n = 1600;  // 1.28 million pairs
  const tesk::Sample s = tesk::make_sample(random_points(n, 1, 8), normals(n, 9));
  tesk::VariogramOptions o;
  o.directions = {{0, 22.5, inf}, {90, 22.5, inf}};
  // The one-thread table is the reference. Comparing the vectors with == leaves no room for
  // rounding, so the order of summation must not depend on how threads are scheduled.
  o.threads = 1;
  const auto serial =
      tesk::experimental_variogram(s, tesk::Estimator::semivariogram, o);
  EXPECT_GT(serial.npairs[serial.index(1, 0, 1)], 0);
  for (unsigned threads : {2u, 0u}) {
    SCOPED_TRACE(threads);
    o.threads = threads;
    const auto v = tesk::experimental_variogram(s, tesk::Estimator::semivariogram, o);
    EXPECT_EQ(v.npairs, serial.npairs);
    EXPECT_EQ(v.dist, serial.dist);
    EXPECT_EQ(v.gamma, serial.gamma);
    EXPECT_EQ(v.tail_mean, serial.tail_mean);
    EXPECT_EQ(v.head_mean, serial.head_mean);
  }
}

// Integer grid points and integer values: every distance lies well inside
// its lag class, and the sums are exact.
TEST(ExperimentalVariogram, CrossAndDirectEqualBruteForce) {
  tesk::Points p;
  std::vector<double> a, b;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) {
      p.x.push_back(i);
      p.y.push_back(j);
      // Integer values from 0 to 4 here and from -1 to 2 below; point (2, 1) gets 17 % 5 = 2 and 6
      // % 4 - 1 = 1.
      a.push_back((i * 7 + j * 3) % 5);
      b.push_back((i * i + 2 * j) % 4 - 1);
    }
  const tesk::Sample s = tesk::make_sample(p, {a, b});
  tesk::VariogramOptions o;
  o.lag_size = 1;
  o.n_lags = 4;
  using E = tesk::Estimator;
  const tesk::ExperimentalVariogram v = tesk::experimental_variogram(
      s, {{1, 1, E::semivariogram}, {0, 1, E::cross_semivariogram}}, o);
  for (int k = 1; k <= 4; ++k) {
    double count = 0, semi = 0, cross = 0, mean_a = 0;
    for (std::size_t i = 0; i < p.size(); ++i)
      for (std::size_t j = i + 1; j < p.size(); ++j) {
        const double d = std::hypot(p.x[i] - p.x[j], p.y[i] - p.y[j]);
        // Rounding to the nearest integer gives the class for a lag of 1: a distance of 1.41 goes
        // to lag 1, 2.83 to lag 3 and 4.47 to lag 4.
        if (std::lround(d) != k || d > 4.5) continue;
        ++count;
        semi += (b[i] - b[j]) * (b[i] - b[j]);
        // Swapping the two ends flips both signs, so the product does not depend on which end is
        // the tail.
        cross += (a[j] - a[i]) * (b[j] - b[i]);
        // In a cross-semivariogram the tail mean takes the tail variable at both ends of the pair.
        // The values are doubles, so halves such as 2.5 survive.
        mean_a += (a[i] + a[j]) / 2;
      }
    SCOPED_TRACE(k);
    ASSERT_GT(count, 0);
    EXPECT_EQ(v.npairs[v.index(0, 0, k + 1)], count);
    EXPECT_EQ(v.npairs[v.index(0, 1, k + 1)], count);
    // Multiplying by 0.5 is exact, so the division is the one step that rounds and the results can
    // be compared with ==.
    EXPECT_EQ(v.gamma[v.index(0, 0, k + 1)], semi / count * 0.5);
    EXPECT_EQ(v.gamma[v.index(0, 1, k + 1)], cross / count * 0.5);
    EXPECT_EQ(v.tail_mean[v.index(0, 1, k + 1)], mean_a / count);
  }
}

// Classes are centred on multiples of the lag: lag k + 1 around k * lag.
TEST(ExperimentalVariogram, LagClassesAreCentredOnMultiplesOfTheLag) {
  // Three points on a line with distances 1.4, 1.2 and 2.6.
  const tesk::Sample s = tesk::make_sample({{0, 1.4, 2.6}, {0, 0, 0}},
                                           std::vector<double>{0, 1, 3});
  tesk::VariogramOptions o;
  o.lag_size = 1;
  o.n_lags = 3;
  // A call with default options, which has to succeed; its result is replaced at once.
  tesk::ExperimentalVariogram v = tesk::experimental_variogram(s);
  v = tesk::experimental_variogram(s, tesk::Estimator::semivariogram, o);
  EXPECT_EQ(v.lag_tol, 0.5);
  // The slots are the zero lag, then lags 0 to 3. The 3 counts each point with itself; 1.2 and 1.4
  // fall in lag 1 (0.5 to 1.5), and 2.6 in lag 3 (2.5 to 3.5).
  EXPECT_EQ(v.npairs, (std::vector<double>{3, 0, 2, 0, 1}));  // 1.2, 1.4; 2.6
  EXPECT_EQ(v.centre(1), 1.0);
  EXPECT_EQ(v.centre(3), 3.0);
  EXPECT_EQ(v.centre(0), 0.0);
  // The table: lag k is slot k + 1 of the arrays, the zero lag apart.
  EXPECT_EQ(v.zero_lag(0, 0).npairs, 3);
  // Gives lags 0 to 3 including the empty ones, so a row's position equals its lag number; the
  // zero lag is left out.
  const std::vector<tesk::LagRow> lags = v.lags(0);
  ASSERT_EQ(lags.size(), 4u);
  EXPECT_EQ(lags[1].lag, 1u);
  EXPECT_EQ(lags[1].npairs, 2);
  EXPECT_EQ(lags[1].low, 0.5);
  EXPECT_EQ(lags[1].high, 1.5);
  // The class around 0 would reach down to -0.5, but a distance cannot be negative and the limit
  // is cut at 0.
  EXPECT_EQ(lags[0].low, 0.0);
  // Unlike lags, this skips empty classes, so the position no longer tells the lag and the row's
  // own lag field has to be read.
  const std::vector<tesk::LagRow> rows = v.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].lag, 1u);
  EXPECT_EQ(rows[1].lag, 3u);
  EXPECT_NEAR(rows[1].dist, 2.6, 1e-6);
  // From its class centre 1.2 is 0.2 away, while 1.4 and 2.6 are 0.4 away, beyond the tolerance.
  o.lag_tol = 0.3;  // keeps 1.2 only
  v = tesk::experimental_variogram(s, tesk::Estimator::semivariogram, o);
  EXPECT_EQ(v.npairs, (std::vector<double>{3, 0, 1, 0, 0}));
  // The tolerance comes back as the 4-byte number used in the sums, which differs from the 8-byte
  // 0.3.
  EXPECT_EQ(v.lag_tol, double(0.3f));
}

// An angle tolerance of 0 keeps the pairs on the line (the library itself
// would read 0 as 45 degrees).
TEST(ExperimentalVariogram, ZeroAngleToleranceKeepsTheLineOnly) {
  // The pairs from the origin are both 1 long, at azimuths 0 and 30. The third pair is about 0.52
  // long at azimuth 105, 75 degrees from the north line, so neither direction takes it.
  const tesk::Sample s = tesk::make_sample(
      {{0, 0, 0.5}, {0, 1, 0.8660254037844386}}, std::vector<double>{0, 1, 2});
  tesk::VariogramOptions o;
  o.lag_size = 1;
  o.n_lags = 1;
  o.directions = {{0, 0, inf}, {0, 45, inf}};
  const tesk::ExperimentalVariogram v =
      tesk::experimental_variogram(s, tesk::Estimator::semivariogram, o);
  EXPECT_EQ(v.npairs[v.index(0, 0, 2)], 1);  // (0,0)-(0,1), due north
  EXPECT_EQ(v.npairs[v.index(1, 0, 2)], 2);  // and the pair at 30 degrees
}

TEST(ExperimentalVariogram, LagDefaults) {
  // Bounding box 30 x 40: diagonal 50, cutoff 50 / 3.
  const tesk::Sample s = tesk::make_sample({{0, 30, 10, 20}, {0, 40, 5, 30}},
                                           std::vector<double>{1, 2, 3, 4});
  const double cutoff = 50.0 / 3;
  // The first three members are the options as given and the last two what must come out. The lag
  // count is the cutoff over the lag size, rounded down: 12 / 5 = 2.4 gives 2. Without a lag size,
  // the cutoff is divided by the number of lags, or by 15 if that is not given either.
  struct Case {
    std::optional<double> lag_size, cutoff;
    std::optional<int> n_lags;
    // Kept in 4 bytes because the library rounds the lag size so, and its half is the default
    // tolerance.
    float lag;
    int lags;
  } cases[] = {
      {{}, {}, {}, float(cutoff / 15), 15},
      {2.0, {}, {}, 2.0f, 8},  // 16.67 / 2 = 8.3 lags
      {{}, {}, 10, float(cutoff / 10), 10},
      {{}, 12.0, {}, float(12.0 / 15), 15},
      {5.0, 12.0, {}, 5.0f, 2},
      {3.0, 1000.0, 4, 3.0f, 4},  // the cutoff is not used
  };
  for (const Case &c : cases) {
    tesk::VariogramOptions o;
    o.lag_size = c.lag_size;
    o.cutoff = c.cutoff;
    o.n_lags = c.n_lags;
    const tesk::ExperimentalVariogram v =
        tesk::experimental_variogram(s, tesk::Estimator::semivariogram, o);
    EXPECT_EQ(v.lag_size, double(c.lag));
    EXPECT_EQ(v.n_lags, c.lags);
    EXPECT_EQ(v.lag_tol, double(c.lag * 0.5f));
    // One direction and one variogram, so the size is that of a single column of classes: the lags
    // from 0 up and the zero lag.
    EXPECT_EQ(v.npairs.size(), std::size_t(c.lags) + 2);
  }
  // The doors' default cloud limit is this cutoff.
  EXPECT_EQ(tesk::default_cutoff(s.points), cutoff);
}

// gstat's classes between boundaries: b_k < d <= b_(k+1), by the
// library's pair loop, against a brute-force count in 8-byte arithmetic.
// Integer coordinates put pairs exactly on the boundaries 5 and 10 (3-4-5
// and 6-8-10 triangles), and two coincident points stay in the zero lag.
TEST(ExperimentalVariogram, BoundedClassesEqualBruteForce) {
  tesk::Points p = random_points(80, 1, 11);
  // Coordinates become integers from 0 to 19, which 4-byte reals hold exactly; that keeps boundary
  // pairs on the boundary in both computations.
  for (double &x : p.x) x = std::floor(x * 20);
  for (double &y : p.y) y = std::floor(y * 20);
  // A copy of the first point guarantees at least one coincident pair; rounding may have made
  // more. It must be added before the values are drawn, as their number is taken from p.size().
  p.x.push_back(p.x[0]);
  p.y.push_back(p.y[0]);
  const std::vector<double> z = normals(p.size(), 12);
  // The upper end belongs to the class, so a distance of 5 counts in the class from 3 to 5 and not
  // in the one from 5 to 10. These numbers are exact in 4 bytes, which is why they can later be
  // compared with ==.
  const std::vector<double> b{0, 3, 5, 10, 12.5};
  tesk::VariogramOptions o;
  o.lag_classes = tesk::LagClasses::bounded;
  o.boundaries = b;
  const tesk::ExperimentalVariogram v = tesk::experimental_variogram(
      tesk::make_sample(p, z), tesk::Estimator::semivariogram, o);
  ASSERT_EQ(v.lag_count(), 4u);
  EXPECT_EQ(v.boundaries, b);
  std::vector<double> np(4), dist(4), gamma(4);
  double coincident = 0, ties = 0;
  for (std::size_t i = 0; i < p.size(); ++i)
    for (std::size_t j = i + 1; j < p.size(); ++j) {
      const double d = std::hypot(p.x[j] - p.x[i], p.y[j] - p.y[i]);
      if (d == 0) ++coincident;
      if (d == 5 || d == 10) ++ties;
      // A distance of 0 fails d > b[0] and enters no class, as do distances above 12.5.
      for (std::size_t k = 0; k < 4; ++k)
        if (d > b[k] && d <= b[k + 1]) {
          np[k] += 1;
          dist[k] += d;
          gamma[k] += 0.5 * (z[i] - z[j]) * (z[i] - z[j]);
        }
    }
  ASSERT_GE(coincident, 1);
  // A first class narrower than the zero lag leaves a pair 5e-6 apart in
  // the zero lag.
  tesk::VariogramOptions narrow = o;
  narrow.boundaries = {0, 1e-6, 2};
  const tesk::ExperimentalVariogram w = tesk::experimental_variogram(
      tesk::make_sample({{0, 5e-6, 1}, {0, 0, 0}},
                        std::vector<double>{1, 2, 4}),
      tesk::Estimator::semivariogram, narrow);
  // Three self-pairs and the pair 5e-6 apart. The zero lag is decided first, so that pair does not
  // reach the class from 1e-6 to 2 although its distance would fit there.
  EXPECT_EQ(w.zero_lag(0, 0).npairs, 4);
  EXPECT_EQ(w.row(0, 0, 0).npairs, 0);
  EXPECT_EQ(w.row(0, 0, 1).npairs, 2);
  ASSERT_GT(ties, 5);
  // Self-pairs count once per point, on top of the coincident pairs.
  EXPECT_EQ(v.zero_lag(0, 0).npairs, double(p.size()) + coincident);
  for (std::size_t k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const tesk::LagRow r = v.row(0, 0, k);
    ASSERT_GT(np[k], 10);
    EXPECT_EQ(r.npairs, np[k]);
    // The library sums distances of 4-byte coordinates, so the means agree to a relative tolerance
    // and not bit for bit, unlike the counts above.
    EXPECT_NEAR(r.dist, dist[k] / np[k], 1e-6 * b[k + 1]);
    EXPECT_NEAR(r.gamma, gamma[k] / np[k], 1e-5 * gamma[k] / np[k]);
    EXPECT_EQ(r.low, b[k]);
    EXPECT_EQ(r.high, b[k + 1]);
  }
}

// Without boundaries: multiples of the width up to the cutoff, width
// cutoff / 15 and cutoff a third of the diagonal by default; the same
// sums on any number of threads.
TEST(ExperimentalVariogram, BoundedClassesFromCutoffAndWidth) {
  const std::size_t n = 2000;  // several blocks of pairs
  const tesk::Sample s =
      tesk::make_sample(random_points(n, 30, 13), normals(n, 14));
  tesk::VariogramOptions o;
  o.lag_classes = tesk::LagClasses::bounded;
  o.threads = 1;
  const tesk::ExperimentalVariogram serial =
      tesk::experimental_variogram(s, tesk::Estimator::semivariogram, o);
  const tesk::Box box = tesk::bounding_box(s.points);
  const double cutoff =
      std::hypot(box.xmax - box.xmin, box.ymax - box.ymin) / 3;
  // Fifteen classes have sixteen boundaries, counting the 0 at the start.
  ASSERT_EQ(serial.boundaries.size(), 16u);
  // Boundaries are reported as the 4-byte numbers that the pairs are compared with, widened again.
  EXPECT_EQ(serial.boundaries.back(), double(float(cutoff)));
  EXPECT_EQ(serial.boundaries[1], double(float(cutoff / 15)));
  o.threads = 4;
  const tesk::ExperimentalVariogram threaded =
      tesk::experimental_variogram(s, tesk::Estimator::semivariogram, o);
  EXPECT_EQ(serial.npairs, threaded.npairs);
  EXPECT_EQ(serial.gamma, threaded.gamma);
  o.cutoff = 10;
  // The width does not divide the cutoff, so the last class is shorter and ends at the cutoff
  // itself.
  o.width = 3;  // [0, 3], (3, 6], (6, 9], (9, 10]
  const tesk::ExperimentalVariogram w =
      tesk::experimental_variogram(s, tesk::Estimator::semivariogram, o);
  EXPECT_EQ(w.boundaries, (std::vector<double>{0, 3, 6, 9, 10}));
}

// Stop and progress on the calling thread, between rounds of pair blocks:
// progress rises to every pair; a stop throws Interrupted; neither
// changes the result.
TEST(ExperimentalVariogram, StopsAndReportsProgressOnTheCallingThread) {
  const std::size_t n = 3000;  // several blocks of pairs
  const tesk::Sample s =
      tesk::make_sample(random_points(n, 10, 15), normals(n, 16));
  tesk::VariogramOptions o;
  o.threads = 3;
  const auto caller = std::this_thread::get_id();
  std::vector<std::size_t> done;
  // Set by either callback if it runs on another thread; |= keeps it set whatever later calls
  // find.
  bool elsewhere = false;
  o.progress = [&](std::size_t d, std::size_t total) {
    elsewhere |= std::this_thread::get_id() != caller;
    // The total includes each point paired with itself: 3000 * 3001 / 2 = 4,501,500.
    EXPECT_EQ(total, n * (n + 1) / 2);
    done.push_back(d);
  };
  const tesk::ExperimentalVariogram v =
      tesk::experimental_variogram(s, tesk::Estimator::semivariogram, o);
  EXPECT_FALSE(elsewhere);
  ASSERT_GT(done.size(), 1u);
  EXPECT_TRUE(std::is_sorted(done.begin(), done.end()));
  EXPECT_EQ(done.back(), n * (n + 1) / 2);
  // The same request without callbacks; equal gamma shows that splitting the work into rounds for
  // reporting leaves the sums alone.
  tesk::VariogramOptions plain;
  plain.threads = 3;
  EXPECT_EQ(
      tesk::experimental_variogram(s, tesk::Estimator::semivariogram, plain)
          .gamma,
      v.gamma);

  int polls = 0;
  o.stop = [&] {
    elsewhere |= std::this_thread::get_id() != caller;
    // True at the third poll alone. The count of 3 checked afterwards shows that the work was
    // given up there and the function not asked again.
    return ++polls == 3;
  };
  EXPECT_THROW(
      tesk::experimental_variogram(s, tesk::Estimator::semivariogram, o),
      tesk::Interrupted);
  EXPECT_EQ(polls, 3);
  EXPECT_FALSE(elsewhere);
  tesk::CloudOptions cloud;
  cloud.max_dist = 1;
  // Stops at the first poll; the cloud has a stop function of its own, separate from the
  // variogram's options.
  cloud.stop = [] { return true; };
  EXPECT_THROW(tesk::variogram_cloud(s, cloud), tesk::Interrupted);
}

TEST(Estimator, NamesReadBack) {
  // The enumerators are the library's type codes 1 to 9, so going through the numbers covers each
  // name once.
  for (int code = 1; code <= 9; ++code) {
    const auto e = tesk::Estimator(code);
    EXPECT_EQ(tesk::parse_estimator(tesk::estimator_name(e)), e);
  }
  // Letter case is ignored and an underscore is read as a hyphen; below, the short forms "cross"
  // and "LOG" are accepted too.
  EXPECT_EQ(tesk::parse_estimator("Pairwise_Relative"),
            tesk::Estimator::pairwise_relative);
  EXPECT_EQ(tesk::parse_estimator("cross"),
            tesk::Estimator::cross_semivariogram);
  EXPECT_EQ(tesk::parse_estimator("LOG"), tesk::Estimator::logarithmic);
}

TEST(Variogram, BadInputs) {
  // The bounding box is 2 by 1, so the default cutoff is the square root of 5 over 3, the 0.745
  // quoted in one of the messages.
  const tesk::Points three{{0, 1, 2}, {0, 1, 0}};
  const tesk::Sample s = tesk::make_sample(three, std::vector<double>{1, 2, 3});
  const tesk::Sample one =
      tesk::make_sample({{0}, {0}}, std::vector<double>{1});
  const tesk::Sample same =
      tesk::make_sample({{2, 2}, {1, 1}}, std::vector<double>{1, 2});
  using E = tesk::Estimator;
  // Builds a case from one change to default options. The call is wrapped in a lambda and not made
  // here, so that the exception is thrown inside expect_failures. The sample is held by reference
  // and must outlive the cases; the change is copied.
  auto with = [&](auto change) {
    return [&s, change] {
      tesk::VariogramOptions o;
      change(o);
      tesk::experimental_variogram(s, E::semivariogram, o);
    };
  };
  // The values are copied into the returned lambda because the parameter is gone by the time it
  // runs. An empty list means no values, so those cases get past the length check to the option
  // under test.
  auto cloud = [&](std::vector<double> z, double max_dist,
                   tesk::Direction direction) {
    tesk::CloudOptions o;
    o.max_dist = max_dist;
    o.direction = direction;
    return [&three, z, o] { tesk::variogram_cloud({three, z}, o); };
  };
  // make_sample drops missing values, so the NaN has to be written afterwards to reach the
  // variogram's own check.
  tesk::Sample hand = s;  // built without make_sample
  hand.variables[0][1] = nan;
  tesk::Sample far = s;
  // Finite in 8 bytes but beyond the largest 4-byte real, about 3.4e38; the same holds for the
  // value of 1e40 below.
  far.points.x[1] = 1e39;
  tesk::Sample big = s;
  big.variables[0][0] = 1e40;
  // (n_lags + 2) * 2^17 * 2^17 > 2^64.
  std::vector<tesk::VariogramSpec> many_specs(std::size_t{1} << 17);
  // The names in the order the error message lists them, with the short forms after their long
  // ones; a new estimator name has to be added here too.
  const std::string semi_names =
      "semivariogram, cross-semivariogram, cross, covariance, correlogram, "
      "general-relative, pairwise-relative, logarithmic, log, rodogram, "
      "madogram";
  // An entry is a label, the call, the kind of exception and the full message. Messages are
  // compared as text, so a change of wording or number format in the library has to be repeated
  // here.
  tesk_test::expect_failures({
      {"range of one point",
       [] {
         tesk::distance_range(tesk::Points{{0}, {0}});
       },
       Kind::invalid, "distance range: 2 or more points are needed, got 1"},
      {"cutoff of no points",
       [] {
         tesk::default_cutoff(tesk::Points{});
       },
       Kind::invalid, "default cutoff: 1 or more points are needed, got 0"},
      {"range lengths",
       [] {
         tesk::distance_range(tesk::Points{{0, 1}, {0}});
       },
       Kind::invalid, "distance range: x and y differ in length: 2 and 1"},
      {"cloud values", cloud({1, 2}, inf, {}), Kind::invalid,
       "variogram cloud: values: 2 values for 3 points"},
      {"cloud NaN value", cloud({1, nan, 3}, inf, {}), Kind::invalid,
       "variogram cloud: values: the value at point 2 is not finite: nan "
       "(make_sample drops missing values)"},
      {"cloud angle", cloud({}, inf, {0, 200, inf}), Kind::invalid,
       "variogram cloud: angle_tol must be in [0, 180], got 200"},
      {"cloud bandwidth", cloud({}, inf, {0, 10, -1}), Kind::invalid,
       "variogram cloud: bandwidth must be >= 0, got -1"},
      {"cloud azimuth", cloud({}, inf, {inf, 10, 1}), Kind::invalid,
       "variogram cloud: azimuth must be finite, got inf"},
      {"cloud distance", cloud({}, nan, {}), Kind::invalid,
       "variogram cloud: max_dist must be >= 0, got nan"},
      {"one point", [&] { tesk::experimental_variogram(one); }, Kind::invalid,
       "variogram: 2 or more points are needed, got 1"},
      {"lag size", with([](auto &o) { o.lag_size = -1; }), Kind::invalid,
       "variogram: lag size must be > 0 and within 4-byte range, got -1"},
      {"lag size NaN", with([](auto &o) { o.lag_size = nan; }), Kind::invalid,
       "variogram: lag size must be > 0 and within 4-byte range, got nan"},
      {"lag size 0 in 4 bytes", with([](auto &o) { o.lag_size = 1e-50; }),
       Kind::invalid,
       "variogram: lag size must be > 0 and within 4-byte range, got 1e-50"},
      {"coincident points", [&] { tesk::experimental_variogram(same); },
       Kind::invalid,
       "variogram: lag size must be > 0 and within 4-byte range, got 0 "
       "(cutoff 0 / 15: all points coincide)"},
      {"tiny lag for the cutoff", with([](auto &o) { o.lag_size = 1e-30; }),
       Kind::invalid,
       "variogram: lag size 1e-30 gives more than 2147483645 lags up to the "
       "cutoff 0.7453559924999299"},
      {"cutoff", with([](auto &o) { o.cutoff = -1; }), Kind::invalid,
       "variogram: cutoff must be > 0 and finite, got -1"},
      {"negative lags", with([](auto &o) { o.n_lags = -1; }), Kind::invalid,
       "variogram: n_lags must be >= 0, got -1"},
      {"no lags to divide by", with([](auto &o) { o.n_lags = 0; }),
       Kind::invalid,
       "variogram: n_lags must be >= 1 when the lag size is derived from it, "
       "got 0"},
      {"too many lags", with([](auto &o) {
         o.lag_size = 1;
         // Two classes are added to the number of lags, so the largest value allowed is INT_MAX -
         // 2; beyond it the sum would overflow an int.
         o.n_lags = INT_MAX;
       }),
       Kind::invalid,
       "variogram: n_lags must be <= 2147483645, got 2147483647"},
      {"block overflow",
       [&] {
         tesk::VariogramOptions o;
         o.lag_size = 1;
         // The largest number of lags that passes its own check, so the refusal comes from the
         // product: about 2^31 * 2^17 * 2^17 = 2^65, too large for 64 bits.
         o.n_lags = INT_MAX - 2;
         o.directions.resize(std::size_t{1} << 17);
         tesk::experimental_variogram(s, many_specs, o);
       },
       Kind::invalid,
       "variogram: (n_lags + 2) * directions * variograms overflows: "
       "(2147483645 + 2) * 131072 * 131072"},
      {"block size", with([](auto &o) {
         o.lag_size = 1;
         // 2^24 lags and the two extra classes give 16,777,218. The request is well formed and
         // merely too large, hence the resource kind and not the invalid one.
         o.n_lags = 1 << 24;
       }),
       Kind::resource,
       "variogram: 16777218 lag classes exceed the limit of 16777216"},
      {"lag tolerance", with([](auto &o) { o.lag_tol = 0; }), Kind::invalid,
       "variogram: lag_tol must be > 0, got 0"},
      {"angle", with([](auto &o) {
         // The first direction is left at its defaults, so the message must name direction 2:
         // messages count from 1, while the index in code is 1.
         o.directions = {{}, {0, -1, 1}};
       }),
       Kind::invalid,
       "variogram direction 2: angle_tol must be in [0, 180], got -1"},
      {"bandwidth", with([](auto &o) {
         o.directions = {{0, 10, nan}};
       }),
       Kind::invalid, "variogram direction 1: bandwidth must be >= 0, got nan"},
      {"azimuth", with([](auto &o) {
         o.directions = {{1e39, 10, 1}};
       }),
       Kind::invalid,
       "variogram direction 1: azimuth beyond 4-byte range: 1e+39"},
      {"no direction", with([](auto &o) { o.directions.clear(); }),
       Kind::invalid, "variogram: at least one direction is needed"},
      {"trim order", with([](auto &o) {
         o.trim_low = 2;
         o.trim_high = 1;
       }),
       Kind::invalid,
       "variogram: trim_low must be below trim_high (as 4-byte reals), got "
       "[2, 1)"},
      {"trim equal in 4 bytes", with([](auto &o) {
         // Different in 8 bytes but beyond 4-byte range, so the order is lost once both are
         // narrowed; the check has to come after the conversion.
         o.trim_low = 1e300;
         o.trim_high = 1e301;
       }),
       Kind::invalid,
       "variogram: trim_low must be below trim_high (as 4-byte reals), got "
       "[1e+300, 1e+301)"},
      {"trim NaN", with([](auto &o) { o.trim_high = nan; }), Kind::invalid,
       "variogram: trim limits must not be NaN, got [-inf, nan)"},
      {"missing variable",
       [&] {
         tesk::experimental_variogram(s, {{0, 2, E::covariance}});
       },
       Kind::invalid,
       "variogram 1: variable index 2 does not exist; the sample has 1 "
       "variables"},
      {"cross of one variable",
       [&] { tesk::experimental_variogram(s, E::cross_semivariogram); },
       Kind::invalid,
       "variogram 1: a cross-semivariogram needs two different variables, got "
       "tail = head = index 0"},
      {"no variogram",
       [&] {
         // An empty list of variograms; the type is spelled out to pick the overload that takes a
         // list.
         tesk::experimental_variogram(s, std::vector<tesk::VariogramSpec>{});
       },
       Kind::invalid, "variogram: at least one variogram is needed"},
      {"NaN value", [&] { tesk::experimental_variogram(hand); }, Kind::invalid,
       "variable 1: the value at point 2 is not finite: nan (make_sample drops "
       "missing values)"},
      {"far coordinate", [&] { tesk::experimental_variogram(far); },
       Kind::invalid,
       "data: point 2 has a coordinate beyond 4-byte range: (1e+39, 1)"},
      {"large value", [&] { tesk::experimental_variogram(big); }, Kind::invalid,
       "variable 1: the value at point 1 is beyond 4-byte range: 1e+40"},
      {"estimator name", [] { tesk::parse_estimator("semi"); }, Kind::invalid,
       "unknown estimator 'semi'; expected one of " + semi_names},
      {"width of centred classes", with([](auto &o) { o.width = 2; }),
       Kind::invalid,
       "variogram: width and boundaries are for the bounded lag classes "
       "(LagClasses::bounded)"},
      {"lag size of bounded classes", with([](auto &o) {
         o.lag_classes = tesk::LagClasses::bounded;
         // The two kinds of lag classes take separate options, and one that does not apply is
         // refused and not ignored; the case before this one tests the other way round.
         o.lag_size = 2;
       }),
       Kind::invalid,
       "variogram: lag_size, n_lags and lag_tol are for the centred lag "
       "classes; bounded ones take cutoff, width or boundaries"},
      {"boundaries that fall", with([](auto &o) {
         o.lag_classes = tesk::LagClasses::bounded;
         o.boundaries = {0, 2, 1};
       }),
       Kind::invalid,
       "variogram: boundaries must increase (as 4-byte reals), got 2 then 1"},
      {"one boundary", with([](auto &o) {
         o.lag_classes = tesk::LagClasses::bounded;
         o.boundaries = {1};
       }),
       Kind::invalid, "variogram: 2 or more boundaries are needed, got 1"},
      {"boundaries and cutoff", with([](auto &o) {
         o.lag_classes = tesk::LagClasses::bounded;
         // Boundaries already fix the largest distance, so a cutoff beside them is a contradiction
         // even when, as here, the two agree.
         o.boundaries = {0, 1};
         o.cutoff = 1;
       }),
       Kind::invalid,
       "variogram: give boundaries or cutoff and width, not both"},
      {"negative width", with([](auto &o) {
         o.lag_classes = tesk::LagClasses::bounded;
         o.width = -1;
       }),
       Kind::invalid, "variogram: width must be > 0 and finite, got -1"},
      {"row", [&] { tesk::experimental_variogram(s).row(0, 1, 0); },
       Kind::invalid,
       "variogram row (0, 1, 0) is outside the table of 1 directions, 1 "
       "variograms and 16 lags"},
  });
}

}  // namespace
