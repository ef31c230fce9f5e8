// The parallel variogram: fixed blocks of tail points through the
// library's pair loop, reduced in block order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <cstring>
#include <limits>
#include <vector>

#include "deviates.h"
#include "tesk.h"
#include "variogram_blocks.hpp"

namespace {

// One request, its results and the per-direction work arrays.
struct Request {
  int n, nlags = 12, ndirs, nvgrams, robust = 0;
  std::vector<float> x, y, data;
  float trimlow = -1e30f, trimhigh = 1e30f, lagsize = 4.0f, lagtol = 0.0f;
  std::vector<float> azimuth, angtol, bandwidth;
  std::vector<int> tailstart, headstart, vgtype;

  Request(int n_, unsigned seed) : n(n_) {
    tesk_test::Deviates rng(seed);
    for (int i = 0; i < n; ++i) {
      x.push_back(static_cast<float>(rng.uniform(0, 100)));
      y.push_back(static_cast<float>(rng.uniform(0, 100)));
    }
    // Two variables: the second a noisy copy of the first.
    for (int i = 0; i < n; ++i)
      data.push_back(static_cast<float>(0.05 * x[i] + rng.normal()));
    for (int i = 0; i < n; ++i)
      data.push_back(static_cast<float>(data[i] + 0.5 * rng.normal() + 2.0));
    // Four directions and one that uses every pair both ways.
    for (float az : {0.0f, 45.0f, 90.0f, 135.0f}) {
      azimuth.push_back(az);
      angtol.push_back(22.5f);
      bandwidth.push_back(20.0f);
    }
    azimuth.push_back(0.0f);
    angtol.push_back(180.0f);
    bandwidth.push_back(1e30f);
    ndirs = static_cast<int>(azimuth.size());
    // Semivariogram, cross-semivariogram, correlogram, madogram.
    tailstart = {1, 1, 1, n + 1};
    headstart = {1, n + 1, n + 1, n + 1};
    vgtype = {1, 2, 4, 9};
    nvgrams = static_cast<int>(vgtype.size());
  }
};

struct Results {
  std::vector<double> stat[7];
  std::vector<float> dircos, dirsin, tolcos;
  float lagtol = 0.0f;
};

size_t elements(const Request &r) {
  return static_cast<size_t>(r.nlags + 2) * r.ndirs * r.nvgrams;
}

Results prepared(const Request &r) {
  Results out;
  for (auto &s : out.stat) s.assign(elements(r), -1.0);
  out.dircos.assign(r.ndirs, 0.0f);
  out.dirsin.assign(r.ndirs, 0.0f);
  out.tolcos.assign(r.ndirs, 0.0f);
  out.lagtol = r.lagtol;
  return out;
}

// threads < 0: the library's own kvvariogrm_.
Results run(const Request &r, int threads) {
  Results o = prepared(r);
  if (threads < 0)
    kvvariogrm_(&r.n, r.x.data(), r.y.data(), r.data.data(), &r.trimlow, &r.trimhigh,
                &r.nlags, &r.lagsize, &o.lagtol, &r.ndirs, r.azimuth.data(),
                r.angtol.data(), r.bandwidth.data(), &r.nvgrams, r.tailstart.data(),
                r.headstart.data(), r.vgtype.data(), o.stat[0].data(), o.stat[1].data(),
                o.stat[2].data(), o.stat[3].data(), o.stat[4].data(), o.stat[5].data(),
                o.stat[6].data(), o.dircos.data(), o.dirsin.data(), o.tolcos.data(),
                &r.robust);
  else
    tesk::detail::variogram_blocks(
        &r.n, r.x.data(), r.y.data(), r.data.data(), &r.trimlow, &r.trimhigh, &r.nlags,
        &r.lagsize, &o.lagtol, &r.ndirs, r.azimuth.data(), r.angtol.data(),
        r.bandwidth.data(), &r.nvgrams, r.tailstart.data(), r.headstart.data(),
        r.vgtype.data(), o.stat[0].data(), o.stat[1].data(), o.stat[2].data(),
        o.stat[3].data(), o.stat[4].data(), o.stat[5].data(), o.stat[6].data(),
        o.dircos.data(), o.dirsin.data(), o.tolcos.data(), &r.robust,
        static_cast<unsigned>(threads));
  return o;
}

template <class T>
bool same_bits(const std::vector<T> &a, const std::vector<T> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0;
}

void expect_same_bits(const Results &a, const Results &b) {
  for (int s = 0; s < 7; ++s) EXPECT_TRUE(same_bits(a.stat[s], b.stat[s])) << "statistic " << s;
  EXPECT_TRUE(same_bits(a.dircos, b.dircos));
  EXPECT_TRUE(same_bits(a.dirsin, b.dirsin));
  EXPECT_TRUE(same_bits(a.tolcos, b.tolcos));
  EXPECT_EQ(a.lagtol, b.lagtol);
}

TEST(VariogramBlocks, BlockCountDependsOnThePairsAndTheResultSize) {
  EXPECT_EQ(tesk::detail::variogram_block_count(0, 10), 1);
  EXPECT_EQ(tesk::detail::variogram_block_count(1447, 70), 1);      // 1,047,628 pairs
  EXPECT_EQ(tesk::detail::variogram_block_count(1448, 70), 5);      // 1,049,076
  EXPECT_EQ(tesk::detail::variogram_block_count(6000, 70), 69);     // 18 million
  EXPECT_EQ(tesk::detail::variogram_block_count(100000, 70), 256);  // at most 256
  // Sums of 7 statistics over 600,000 elements: 64 MB hold one block.
  EXPECT_EQ(tesk::detail::variogram_block_count(6000, 600000), 1);
  EXPECT_EQ(tesk::detail::variogram_block_count(6000, 300000), 3);
}

// Below the first split: kvvariogrm_ itself, bit for bit, on any threads.
TEST(VariogramBlocks, OneBlockIsTheLibraryRoutine) {
  const Request r(700, 1);
  ASSERT_EQ(tesk::detail::variogram_block_count(r.n, static_cast<long>(elements(r))), 1);
  const Results serial = run(r, -1);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    expect_same_bits(run(r, threads), serial);
  }
}

// Several blocks: the same bits on 1, 2, 5 threads and all cores; equal to
// kvvariogrm_ to the rounding of the 8-byte sums, whose terms are 4-byte
// numbers of at most a few hundred: a relative 1e-12 is far above the
// difference of two summation orders over some million terms, and far
// below any error in a pair's selection or its terms.
TEST(VariogramBlocks, ManyBlocksIndependentOfThreadsAndCloseToTheRoutine) {
  const Request r(1500, 2);  // 1.1 million pairs: five blocks
  ASSERT_EQ(tesk::detail::variogram_block_count(r.n, static_cast<long>(elements(r))), 5);
  const Results one = run(r, 1);
  for (int threads : {2, 0}) {
    SCOPED_TRACE(threads);
    expect_same_bits(run(r, threads), one);
  }
  const Results serial = run(r, -1);
  EXPECT_TRUE(same_bits(one.stat[0], serial.stat[0]));  // counts are exact
  for (int s = 1; s < 7; ++s)
    for (size_t e = 0; e < serial.stat[s].size(); ++e)
      ASSERT_NEAR(one.stat[s][e], serial.stat[s][e], 1e-12 * (1.0 + std::fabs(serial.stat[s][e])))
          << "statistic " << s << ", element " << e;
  double total = 0.0;
  for (double c : serial.stat[0]) total += c;
  EXPECT_GT(total, 1e6);  // the pairs were there to be split
}

// Blocks that hold no pair (more blocks than some tail points can fill)
// change nothing; nor do fewer points than threads.
TEST(VariogramBlocks, SmallSetsOnManyThreads) {
  for (int n : {0, 1, 2, 17}) {
    SCOPED_TRACE(n);
    const Request r(n, 3);
    expect_same_bits(run(r, 8), run(r, -1));
  }
}


// The semivariogram of every pair in one direction that takes them all,
// summed in long double from the same 4-byte decisions and terms. Over 4.5
// million pairs in 14 classes the API's lanes and blocks come within 1
// units in the last place of it (the routine's sequential sums within 34):
// at most 8, and no farther than the routine.
TEST(VariogramBlocks, LanesAndBlocksAgainstALongDoubleSum) {
  Request r(3000, 4);
  r.azimuth = {0.0f};
  r.angtol = {90.0f};
  r.bandwidth = {1e30f};
  r.ndirs = 1;
  r.tailstart = {1};
  r.headstart = {1};
  r.vgtype = {1};
  r.nvgrams = 1;
  ASSERT_GT(tesk::detail::variogram_block_count(r.n, static_cast<long>(elements(r))), 1);
  const int nclass = r.nlags + 2;
  std::vector<long double> count(nclass, 0.0L), dist(nclass, 0.0L), term(nclass, 0.0L);
  const float lag = r.lagsize, tol = lag * 0.5f;
  const float dmax = (static_cast<float>(r.nlags) + 0.5f - 1e-5f) * lag;
  for (int i = 0; i < r.n; ++i)
    for (int j = i; j < r.n; ++j) {
      const float dx = r.x[j] - r.x[i], dy = r.y[j] - r.y[i];
      const float s = dx * dx + dy * dy;
      if (s > dmax * dmax) continue;
      const float d = std::sqrt(s);
      int l = 0;  // the zero lag
      if (d > 1e-5f) {
        const int k = static_cast<int>(d / lag + 0.5f);
        if (k > r.nlags || std::fabs(d - lag * static_cast<float>(k)) > tol) continue;
        l = k + 1;
      }
      const float diff = r.data[i] - r.data[j];
      count[l] += 1.0L;
      dist[l] += d;
      term[l] += static_cast<double>(diff * diff);
    }
  const Results blocked = run(r, 3), routine = run(r, -1);
  double worst_blocked = 0.0, worst_routine = 0.0;
  for (int l = 0; l < nclass; ++l) {
    SCOPED_TRACE(l);
    EXPECT_EQ(blocked.stat[0][l], static_cast<double>(count[l]));
    if (count[l] == 0.0L) continue;
    const double gamma = static_cast<double>(term[l] / count[l] * 0.5L);
    const double mean = static_cast<double>(dist[l] / count[l]);
    const double ulp_g = std::nextafter(gamma, 1e300) - gamma;
    const double ulp_d = std::nextafter(mean, 1e300) - mean;
    worst_blocked = std::max({worst_blocked, std::fabs(blocked.stat[2][l] - gamma) / ulp_g,
                              std::fabs(blocked.stat[1][l] - mean) / ulp_d});
    worst_routine = std::max({worst_routine, std::fabs(routine.stat[2][l] - gamma) / ulp_g,
                              std::fabs(routine.stat[1][l] - mean) / ulp_d});
  }
  RecordProperty("worst_ulps_blocked", std::to_string(worst_blocked));
  RecordProperty("worst_ulps_routine", std::to_string(worst_routine));
  std::printf("units in the last place from long double: blocked %.1f, routine %.1f\n",
              worst_blocked, worst_routine);
  EXPECT_LE(worst_blocked, 8.0);
  EXPECT_LE(worst_blocked, worst_routine);
}

}  // namespace
