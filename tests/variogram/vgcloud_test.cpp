// kvvgcloud_: the pairs of a point set within a distance limit and, for a
// directional cloud, an angular tolerance and a bandwidth.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <tuple>
#include <vector>

#include "tesk.h"
#include "tesk_host.h"

namespace {

// Runs kvvgcloud_ on small point sets and compares its count and its three lists with pairs worked
// out by hand or by a plain double loop. Most tests go through cloud(), which fills the lists with
// sentinels before the call, so they can tell which entries were written as well as what they
// hold. The same inputs are run with storing on and off, and the two counts must match. One test
// checks no library call, only the rounding facts that some direction cases depend on.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Negative, so no distance can equal it, and exact in binary, so comparing with != is reliable.
constexpr double kDistSentinel = -999.5;
constexpr int kISentinel = -77, kJSentinel = -88;
// Gives sets of 0 or 1 points some entries to check, and lets a write just past the last possible
// pair show up.
constexpr int kSpare = 8;  // list entries beyond the largest possible count

// npairs starts at a value no test expects, so a call that leaves the count unset fails. The three
// lists have the same length.
struct Cloud {
  int npairs = -12345;
  std::vector<double> dist;
  std::vector<int> ipair, jpair;

  // Entries from k on still hold their sentinels.
  bool untouched_from(std::size_t k) const {
    for (; k < dist.size(); ++k)
      if (dist[k] != kDistSentinel || ipair[k] != kISentinel ||
          jpair[k] != kJSentinel)
        return false;
    return true;
  }
};

// The defaults accept pairs in any direction: an angtol of 90 switches off the angular and
// bandwidth tests, leaving only maxdist. The cases below fill the fields by position, so their
// order matters.
struct Limits {
  double azimuth = 90, angtol = 90, maxdist = 1e6, bandwidth = 1e6;
};

Cloud cloud(const std::vector<double> &x, const std::vector<double> &y,
            const Limits &lim, int store) {
  int n = int(x.size());
  // Five points give 5 * 4 / 2 + 8 = 18 entries. The cast comes first so that the product is not
  // formed in int.
  std::size_t room = std::size_t(n) * (n > 0 ? n - 1 : 0) / 2 + kSpare;
  Cloud c;
  c.dist.assign(room, kDistSentinel);
  c.ipair.assign(room, kISentinel);
  c.jpair.assign(room, kJSentinel);
  kvvgcloud_(x.data(), y.data(), &n, &lim.azimuth, &lim.angtol, &lim.maxdist,
             &lim.bandwidth, c.dist.data(), c.ipair.data(), c.jpair.data(),
             &c.npairs, &store);
  return c;
}

struct Entry {
  int i, j;
  double d;
};

// 65537 coincident points make 2^31 + 32767 pairs, more than the 4-byte
// count holds: the count stops at the largest one, nothing wraps.
TEST(VgCloud, CountSaturatesAtTheLargestInteger) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "2^31 pairs take too long instrumented; the plain build runs it";
#endif
  // 65537 * 65536 / 2 = 2147516416 exceeds INT_MAX, 2147483647. One point fewer gives 2147450880,
  // which still fits, so this is the smallest set that saturates.
  const int n = 65537, store = 0;
  std::vector<double> x(n, 1.0), y(n, 2.0);
  Limits lim;
  int npairs = -1;
  // With store 0 the lists are not written, so null pointers stand in for arrays of 2^31 entries.
  kvvgcloud_(x.data(), y.data(), &n, &lim.azimuth, &lim.angtol, &lim.maxdist,
             &lim.bandwidth, nullptr, nullptr, nullptr, &npairs, &store);
  EXPECT_EQ(npairs, INT_MAX);
}

// The distance limit, the listing order, and counting against storing.
TEST(VgCloud, ListsAcceptedPairsByAscendingIThenJ) {
  // Of the ten pairs, (1,2), (1,4) and (2,3) lie exactly 5 apart, while (1,3), (3,4) and (3,5) are
  // farther, at 10, sqrt(45) and sqrt(74).
  const std::vector<double> x = {0, 3, 6, 0, 1}, y = {0, 4, 8, 5, 1};
  const double r2 = std::sqrt(2.0), r10 = std::sqrt(10.0),
               r13 = std::sqrt(13.0), r17 = std::sqrt(17.0);
  const std::vector<Entry> within5 = {{1, 2, 5},   {1, 4, 5},   {1, 5, r2},
                                      {2, 3, 5},   {2, 4, r10}, {2, 5, r13},
                                      {4, 5, r17}};
  const std::vector<Entry> below5 = {
      {1, 5, r2}, {2, 4, r10}, {2, 5, r13}, {4, 5, r17}};
  struct Case {
    const char *name;
    double maxdist;
    std::vector<Entry> want;
  };
  // Squared distances are compared with the squared limit, so -5 and 5 both give 25. The double
  // just below 5 squares to less than 25 and drops the three pairs at exactly 5.
  const Case cases[] = {
      {"pairs exactly at the limit pass", 5, within5},
      {"a negative limit acts as its magnitude", -5, within5},
      {"just below the limit", std::nextafter(5.0, 0.0), below5},
      {"zero keeps only coincident points", 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Limits lim;
    lim.maxdist = c.maxdist;
    Cloud listed = cloud(x, y, lim, 1);
    ASSERT_EQ(listed.npairs, int(c.want.size()));
    for (std::size_t k = 0; k < c.want.size(); ++k) {
      EXPECT_EQ(listed.ipair[k], c.want[k].i) << "entry " << k;
      EXPECT_EQ(listed.jpair[k], c.want[k].j) << "entry " << k;
      // Exact equality holds because the squared distances are small whole numbers and the square
      // root is correctly rounded.
      EXPECT_EQ(listed.dist[k], c.want[k].d) << "entry " << k;
    }
    EXPECT_TRUE(listed.untouched_from(c.want.size()))
        << "entries after the last pair were written";
    // A negative store only counts, as 0 does.
    for (int store : {0, -1}) {
      Cloud counted = cloud(x, y, lim, store);
      EXPECT_EQ(counted.npairs, int(c.want.size())) << "store " << store;
      EXPECT_TRUE(counted.untouched_from(0)) << "store " << store;
    }
  }
}

TEST(VgCloud, NoPairsBelowTwoPoints) {
  for (int n : {0, 1}) {
    SCOPED_TRACE(n);
    std::vector<double> x(std::size_t(n), 2.0), y(std::size_t(n), 3.0);
    for (int store : {0, 1}) {
      Cloud c = cloud(x, y, Limits{}, store);
      EXPECT_EQ(c.npairs, 0);
      EXPECT_TRUE(c.untouched_from(0));
    }
  }
}

// One pair per case (point 1, point 2); whether it is accepted, and its
// listed distance when it is.
TEST(VgCloud, DirectionAndBandwidthTests) {
  struct Case {
    const char *name;
    double x1, y1, x2, y2;
    Limits lim;
    bool accepted;
  };
  // Azimuth 90 makes theta 0, so the cosine is |dx| / dist and the offset across the line is |dy|.
  // For (0,0) to (4,3) that is 0.8, above cos 60 = 0.5, and an offset of 3, so the bandwidth alone
  // decides.
  const Case cases[] = {
      // angtol 0: cos 0 = 1, so only a direction cosine that rounds to 1
      // as a 4-byte real passes.
      {"angtol 0, 1e-4 rad off the line: cosine rounds to 1", 0, 0, 1, 1e-4,
       {90, 0, 10, 10}, true},
      {"angtol 0, 1e-3 rad off the line", 0, 0, 1, 1e-3, {90, 0, 10, 10},
       false},
      {"angtol 0, against the direction", 1, 0, 0, 0, {90, 0, 10, 10}, true},
      {"angtol 0, azimuth 270", 0, 0, 3, 0, {270, 0, 10, 10}, true},
      {"angtol 0, azimuth 0 along y", 0, 0, 0, 3, {0, 0, 10, 10}, true},
      // The 4-byte cosine of a 45 degree pair lies below the 8-byte one;
      // this tolerance falls between the two.
      {"45 degrees, 4-byte cosine below the threshold", 0, 0, 1, 1,
       {90, 45.0000005, 10, 10}, false},
      {"45 degrees, threshold below both cosines", 0, 0, 1, 1,
       {90, 45.00001, 10, 10}, true},
      {"negative angtol: 18 degrees within -30", 0, 0, 3, 1, {90, -30, 10, 10},
       true},
      {"negative angtol: 45 degrees outside -30", 0, 0, 1, 1, {90, -30, 10, 10},
       false},
      {"angtol 90 ignores direction and bandwidth", 0, 0, 0, 2,
       {90, 90, 10, -1}, true},
      {"angtol above 90 likewise", 0, 0, 0, 2, {90, 120, 10, -1}, true},
      {"just below 90 the perpendicular pair fails", 0, 0, 0, 2,
       {90, 89.9999999, 10, 10}, false},
      {"just below 90 a negative bandwidth rejects", 0, 0, 2, 0,
       {90, 89.9999999, 10, -1}, false},
      {"offset exactly the bandwidth", 0, 0, 4, 3, {90, 60, 10, 3}, true},
      {"offset just above the bandwidth", 0, 0, 4, 3,
       {90, 60, 10, std::nextafter(3.0, 0.0)}, false},
      // Azimuth 0 with the 3.14159265 literal leaves cos(theta) near 1.8e-9,
      // an offset of 1.79 at 1e9 along north; full pi would give 6e-8.
      {"literal pi: north pair 1e9 long, bandwidth 1.5", 0, 0, 0, 1e9,
       {0, 10, 2e9, 1.5}, false},
      {"literal pi: north pair 1e9 long, bandwidth 2", 0, 0, 0, 1e9,
       {0, 10, 2e9, 2}, true},
      {"coincident pair, angtol 0 and bandwidth 0", 5, 5, 5, 5, {90, 0, 0, 0},
       true},
      {"coincident pair, negative bandwidth", 5, 5, 5, 5, {90, 0, 1, -1e-300},
       false},
      {"NaN coordinate fails no test", 0, 0, kNaN, 1, {90, 0, 1, 0}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x = {c.x1, c.x2}, y = {c.y1, c.y2};
    Cloud listed = cloud(x, y, c.lim, 1);
    Cloud counted = cloud(x, y, c.lim, 0);
    // Stops the test on a wrong count, so that npairs is 0 or 1 when it is converted to an
    // unsigned index below.
    ASSERT_EQ(listed.npairs, c.accepted ? 1 : 0);
    EXPECT_EQ(counted.npairs, listed.npairs);
    EXPECT_TRUE(listed.untouched_from(listed.npairs));
    if (c.accepted) {
      EXPECT_EQ(listed.ipair[0], 1);
      EXPECT_EQ(listed.jpair[0], 2);
      double dx = c.x1 - c.x2, dy = c.y1 - c.y2;
      double d = std::sqrt(dx * dx + dy * dy);
      // A NaN never equals itself, so the NaN case needs its own check.
      if (std::isnan(d)) {
        EXPECT_TRUE(std::isnan(listed.dist[0]));
      } else {
        EXPECT_EQ(listed.dist[0], d);
      }
    }
  }
}

// Fixture premises for the 4-byte rounding cases above.
TEST(VgCloud, RoundingPremises) {
  // The cosine of the 1e-4 pair is about 1 - 5e-9, far less than half a 4-byte step (about 3e-8)
  // below 1, so it rounds to 1. At 1e-3 it is about 1 - 5e-7 and stays below.
  double u1 = 1 / std::sqrt(1 + 1e-8);
  EXPECT_LT(u1, 1.0);
  EXPECT_EQ(float(u1), 1.0f);
  double u45 = 1 / std::sqrt(2.0);
  // Uses the same pi literal and order of operations as limits(), as the threshold must fall in a
  // gap of about 1.2e-8 between the two cosines.
  double ct = std::cos((45.0000005 * 3.14159265) / 180);
  EXPECT_GE(u45, ct);
  EXPECT_LT(double(float(u45)), ct);
}

// A larger scattered set with repeated points: the counting call and the
// storing call agree, the list is ordered, and each entry is a real pair.
TEST(VgCloud, CountingAndStoringAgree) {
  std::vector<double> x, y;
  std::uint32_t state = 12345;
  auto next = [&] {
    // Unsigned arithmetic wraps modulo 2^32, and the fixed start gives the same points on every
    // run.
    state = state * 1664525u + 1013904223u;
    // The top 24 bits become a fraction in [0, 1), then a coordinate in [-10, 10): 2^23 gives 0.5,
    // hence 0.
    return double(state >> 8) / double(1u << 24) * 20.0 - 10.0;
  };
  for (int k = 0; k < 40; ++k) {
    x.push_back(next());
    y.push_back(next());
  }
  // Points 41 and 42 repeat points 4 and 18. Their zero distance makes the cosine 0 / 0, a NaN
  // that rejects nothing, so both pairs pass under every setting here.
  x.push_back(x[3]);
  y.push_back(y[3]);
  x.push_back(x[17]);
  y.push_back(y[17]);
  const int n = int(x.size());
  // Only the first setting reaches an angtol of 90, so its bandwidth of 0 is ignored; in the last,
  // the bandwidth of 0 does apply.
  const Limits settings[] = {{90, 90, 6, 0},   {30, 20, 8, 2},  {135, 5, 100, 1},
                             {0, 0, 100, 100}, {200, -40, 7, 3}, {45, 89, 5, 0}};
  for (const Limits &lim : settings) {
    SCOPED_TRACE(::testing::Message() << "azimuth " << lim.azimuth << " angtol "
                                      << lim.angtol);
    Cloud listed = cloud(x, y, lim, 1);
    Cloud counted = cloud(x, y, lim, 0);
    EXPECT_EQ(counted.npairs, listed.npairs);
    EXPECT_TRUE(counted.untouched_from(0));
    EXPECT_TRUE(listed.untouched_from(std::size_t(listed.npairs)));
    for (int k = 0; k < listed.npairs; ++k) {
      int i = listed.ipair[k], j = listed.jpair[k];
      // Must stop the test on failure, since i and j index the coordinates below.
      ASSERT_TRUE(1 <= i && i < j && j <= n) << "entry " << k;
      if (k > 0) {
        // Strictly increasing (i, j) also rules out a pair listed twice.
        EXPECT_LT(std::tie(listed.ipair[k - 1], listed.jpair[k - 1]),
                  std::tie(i, j));
      }
      double dx = x[i - 1] - x[j - 1], dy = y[i - 1] - y[j - 1];
      EXPECT_EQ(listed.dist[k], std::sqrt(dx * dx + dy * dy));
      EXPECT_LE(listed.dist[k], lim.maxdist);
    }
    // Without direction tests the distance alone decides, so a plain double loop gives the
    // expected count. It compares squares, as the pair loop does, to agree at the limit.
    if (lim.angtol >= 90) {
      int within = 0;
      for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
          double dx = x[i] - x[j], dy = y[i] - y[j];
          within += dx * dx + dy * dy <= lim.maxdist * lim.maxdist;
        }
      EXPECT_EQ(listed.npairs, within);
    }
  }
}

}  // namespace
