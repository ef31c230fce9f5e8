// The pair loops over more points than one chunk of head points (256), one
// vector width or one group of directions (32) holds, against pair-by-pair
// loops written from the routines' definitions: bit for bit.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "variogram_fixture.h"

namespace {

// splitmix64 uniforms in [lo, hi).
struct Uniform {
  unsigned long long s;
  double operator()(double lo, double hi) {
    unsigned long long z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return lo + (hi - lo) * (static_cast<double>(z >> 11) * 0x1.0p-53);
  }
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Odd sizes leave every partial chunk and lane group in play; the NaN
// sits in the last, partial, group of lanes.
TEST(LongLoops, DistanceRange) {
  for (int n : {9, 263, 1001}) {
    SCOPED_TRACE(n);
    Uniform u{static_cast<unsigned long long>(n)};
    std::vector<double> x, y;
    for (int i = 0; i < n; ++i) {
      x.push_back(u(-50, 50));
      y.push_back(u(0, 1e3));
    }
    double lo = std::numeric_limits<double>::infinity(), hi = 0.0;
    for (int i = 1; i < n; ++i)
      for (int j = 0; j < i; ++j) {
        const double d = (x[i] - x[j]) * (x[i] - x[j]) + (y[i] - y[j]) * (y[i] - y[j]);
        lo = d < lo ? d : lo;
        hi = hi < d ? d : hi;
      }
    double got[2];
    KV_rangedist2(x.data(), y.data(), &n, got);
    EXPECT_TRUE(same_bits(got[0], std::sqrt(lo)));
    EXPECT_TRUE(same_bits(got[1], std::sqrt(hi)));
    x[n - 2] = std::nan("");
    KV_rangedist2(x.data(), y.data(), &n, got);
    EXPECT_TRUE(std::isnan(got[0]) && std::isnan(got[1]));
  }
}

// Counted and listed, omnidirectional and directional; coincident points
// (a NaN direction cosine, which no test rejects) included.
TEST(LongLoops, VariogramCloud) {
  const int n = 700;
  Uniform u{7};
  std::vector<double> x, y;
  for (int i = 0; i < n; ++i) {
    x.push_back(u(0, 100));
    y.push_back(u(0, 100));
  }
  x[300] = x[20];
  y[300] = y[20];
  const double pi = 3.14159265, azimuth = 30.0, maxdist = 40.0, band = 8.0;
  for (double angtol : {90.0, 20.0}) {
    SCOPED_TRACE(angtol);
    const double theta = ((90.0 - azimuth) * pi) / 180.0;
    const double ca = std::cos(theta), sa = std::sin(theta),
                 ct = std::cos((angtol * pi) / 180.0);
    std::vector<double> dist;
    std::vector<int> ip, jp;
    for (int i = 0; i < n; ++i)
      for (int j = i + 1; j < n; ++j) {
        const double dx = x[i] - x[j], dy = y[i] - y[j], s = dx * dx + dy * dy;
        if (maxdist * maxdist < s) continue;
        const double d = std::sqrt(s);
        if (angtol < 90.0) {
          const float w = static_cast<float>((dx / d) * ca + (dy / d) * sa);
          if (std::fabs(w) < ct || band < std::fabs(ca * dy - sa * dx)) continue;
        }
        dist.push_back(d);
        ip.push_back(i + 1);
        jp.push_back(j + 1);
      }
    int count = -1;
    const int none = 0, listing = 1;
    kvvgcloud_(x.data(), y.data(), &n, &azimuth, &angtol, &maxdist, &band, nullptr,
               nullptr, nullptr, &count, &none);
    ASSERT_EQ(count, static_cast<int>(dist.size()));
    std::vector<double> gd(count);
    std::vector<int> gi(count), gj(count);
    kvvgcloud_(x.data(), y.data(), &n, &azimuth, &angtol, &maxdist, &band, gd.data(),
               gi.data(), gj.data(), &count, &listing);
    ASSERT_EQ(count, static_cast<int>(dist.size()));
    EXPECT_EQ(gi, ip);
    EXPECT_EQ(gj, jp);
    for (int k = 0; k < count; ++k)
      ASSERT_TRUE(same_bits(gd[k], dist[k]) || (std::isnan(gd[k]) && std::isnan(dist[k])))
          << "pair " << k + 1;
  }
}

// 42 directions (two groups of 32 and 10; one takes every pair both ways,
// one has a narrow band), 600 points, three types; each element's pairs
// listed in the order of the tail point, then the head point.
TEST(LongLoops, BinnedVariogram) {
  vgtest::Request r;
  const int n = 600;
  Uniform u{11};
  for (int i = 0; i < n; ++i) {
    r.x.push_back(static_cast<float>(u(0, 60)));
    r.y.push_back(static_cast<float>(u(0, 60)));
    r.data.push_back(static_cast<float>(u(-1, 3) + 0.02 * r.x.back()));
  }
  r.x[400] = r.x[5];  // a zero-lag pair
  r.y[400] = r.y[5];
  r.nlags = 10;
  r.lagsize = 2.5f;
  r.lagtol = 0.0f;  // the default, half a lag
  for (int k = 0; k < 40; ++k) r.direction(k * 4.5f, 2.25f, 1e30f);
  r.direction(10.0f, 120.0f, 1e30f);
  r.direction(60.0f, 30.0f, 3.0f);
  for (int type : {1, 4, 9}) r.variogram(1, 1, type);
  const vgtest::Outcome o = vgtest::run(r);
  ASSERT_TRUE(o.stayed_in_block());

  const int ndirs = static_cast<int>(r.azimuth.size());
  const float lag = r.lagsize, tol = o.lagtol;
  const float dmax = (static_cast<float>(r.nlags) + 0.5f - 1e-5f) * lag;
  std::map<std::pair<int, int>, std::vector<vgtest::Part>> cells;  // (direction, class)
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) {
      const float dx = r.x[j] - r.x[i], dy = r.y[j] - r.y[i], s = dx * dx + dy * dy;
      if (s > dmax * dmax || std::isnan(s)) continue;
      const float d = std::sqrt(s);
      int l = 0;
      if (d > 1e-5f) {
        const int k = static_cast<int>(d / lag + 0.5f);
        if (k > r.nlags || std::fabs(d - lag * static_cast<float>(k)) > tol) continue;
        l = k + 1;
      }
      for (int dd = 1; dd <= ndirs; ++dd) {
        const float c = o.dircos(dd), sn = o.dirsin(dd);
        float w = 0.0f;
        if (l > 0) {
          w = (dx / d) * c + (dy / d) * sn;
          if (std::fabs(w) < o.tolcos(dd) - 1e-7f) continue;
        }
        if (std::fabs(c * dy - sn * dx) > r.bandwidth[dd - 1]) continue;
        const float t = r.data[w >= 0.0f ? i : j], h = r.data[w >= 0.0f ? j : i];
        auto &parts = cells[{dd, l}];
        parts.push_back({d, t, h});
        if (r.angtol[dd - 1] > 90.0f) parts.push_back({d, h, t});
      }
    }
  int filled = 0;
  for (int dd = 1; dd <= ndirs; ++dd)
    for (int l = 0; l < r.nlags + 2; ++l) {
      const auto it = cells.find({dd, l});
      const std::vector<vgtest::Part> none;
      const std::vector<vgtest::Part> &parts = it == cells.end() ? none : it->second;
      filled += !parts.empty();
      for (int v = 1; v <= 3; ++v)
        vgtest::expect_cell(o, dd, v, l + 1,  // classes from 1 there
                            vgtest::expected_cell(r.vgtype[v - 1], false, parts));
    }
  EXPECT_GT(filled, 300);  // most elements hold pairs
}

}  // namespace
