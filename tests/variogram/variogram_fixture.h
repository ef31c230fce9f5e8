// Calls kvvariogrm_ on arrays surrounded by guard zones, and works out the
// expected statistics of one result element from the contributions that a
// test lists by hand (4-byte terms into 8-byte sums, 8-byte final pass).
#ifndef TESK_TESTS_VARIOGRAM_FIXTURE_H
#define TESK_TESTS_VARIOGRAM_FIXTURE_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tesk.h"

namespace vgtest {

// The order is that of the seven result arguments of kvvariogrm_, because run passes r[0] to r[6]
// by position. expected_cell divides everything from kMeandist on by the count, so kNpairs has to
// stay first.
enum Stat {
  kNpairs,
  kMeandist,
  kVgvalue,
  kTailmean,
  kHeadmean,
  kTailvar,
  kHeadvar,
  kStats
};
inline const char *const kStatName[kStats] = {
    "npairs", "meandist", "vgvalue", "tailmean", "headmean", "tailvar",
    "headvar"};

constexpr int kGuard = 64;                 // elements on each side
constexpr double kGuardValue = -3.0e300;   // never written by the routine
// Differs from kGuardValue so that an element left alone inside the block can be told from an
// intact guard. Both are finite because they are compared with ==, which a NaN would never
// satisfy.
constexpr double kFill = 7.0e77;           // block content before the call
constexpr float kGuardFloat = -2.5e38f;

// Arguments of one call; ndirs, nvgrams and n default to the vector sizes.
struct Request {
  // data holds the variables one after another, n values each.
  std::vector<float> x, y, data;
  float trimlow = -1.0e30f, trimhigh = 1.0e30f;
  int nlags = 3;
  float lagsize = 1.0f, lagtol = 0.5f;
  std::vector<float> azimuth, angtol, bandwidth;
  std::vector<int> tailstart, headstart, vgtype;
  int robust = 0;
  // Any negative value selects the vector size, so run cannot pass a negative count on to the
  // routine.
  int n = -1, ndirs = -1, nvgrams = -1;

  void direction(float az, float tol, float band) {
    azimuth.push_back(az);
    angtol.push_back(tol);
    bandwidth.push_back(band);
  }
  // tail and head are 1-based positions in data of a variable's first value: with four points the
  // second variable starts at 5.
  void variogram(int tail, int head, int type) {
    tailstart.push_back(tail);
    headstart.push_back(head);
    vgtype.push_back(type);
  }
};

struct Outcome {
  int nlags = 0, ndirs = 0, nvgrams = 0;
  std::int64_t block = 0;
  std::vector<double> stat[kStats];  // guard, block, guard
  std::vector<float> work[3];        // dircos, dirsin, tolcos with guards
  // Holds the tolerance after the call; the routine replaces one that is not positive by half the
  // lagsize.
  float lagtol = 0;

  // All arguments and the result count from 1; the lag class runs fastest, then the variogram,
  // then the direction. With nlags 3 and two variograms, direction 2, variogram 1, class 3 is 5 *
  // (1 * 2 + 0) + 3 = 13.
  std::int64_t index(int d, int v, int l) const {
    return (std::int64_t{nlags} + 2) *
               ((std::int64_t{d} - 1) * nvgrams + (v - 1)) +
           l;
  }
  double at(Stat s, int d, int v, int l) const {
    return stat[s][kGuard + index(d, v, l) - 1];
  }
  float dircos(int d) const { return work[0][kGuard + d - 1]; }
  float dirsin(int d) const { return work[1][kGuard + d - 1]; }
  float tolcos(int d) const { return work[2][kGuard + d - 1]; }

  // Guard zones intact, every block element cleared or written.
  ::testing::AssertionResult stayed_in_block() const {
    for (int s = 0; s < kStats; ++s) {
      const std::vector<double> &a = stat[s];
      for (std::size_t k = 0; k < a.size(); ++k) {
        bool guard = k < std::size_t{kGuard} ||
                     k >= std::size_t(kGuard + block);
        if (guard && a[k] != kGuardValue)
          return ::testing::AssertionFailure()
                 << kStatName[s] << " written at offset "
                 << (std::int64_t(k) - kGuard) << " outside a block of "
                 << block;
        if (!guard && a[k] == kFill)
          return ::testing::AssertionFailure()
                 << kStatName[s] << " element " << (k - kGuard + 1)
                 << " not cleared";
      }
    }
    for (int w = 0; w < 3; ++w) {
      const std::vector<float> &a = work[w];
      for (std::size_t k = 0; k < a.size(); ++k) {
        // Only the guards of the work arrays are tested; a direction slot that still holds its
        // initial value is not reported.
        bool guard = k < std::size_t{kGuard} ||
                     k >= std::size_t(kGuard + std::max(ndirs, 0));
        if (guard && a[k] != kGuardFloat)
          return ::testing::AssertionFailure()
                 << "work array " << w << " written at offset "
                 << (std::int64_t(k) - kGuard);
      }
    }
    return ::testing::AssertionSuccess();
  }
};

inline Outcome run(const Request &s) {
  Outcome o;
  int n = s.n >= 0 ? s.n : int(s.x.size());
  o.nlags = s.nlags;
  o.ndirs = s.ndirs >= 0 ? s.ndirs : int(s.azimuth.size());
  o.nvgrams = s.nvgrams >= 0 ? s.nvgrams : int(s.vgtype.size());
  // Widened before the addition, so that nlags INT_MAX does not overflow; nlags of -2 or less
  // gives no classes.
  std::int64_t classes = std::max<std::int64_t>(0, std::int64_t{s.nlags} + 2);
  o.block = classes * o.ndirs * o.nvgrams;
  for (auto &a : o.stat) {
    a.assign(std::size_t(o.block + 2 * kGuard), kGuardValue);
    std::fill(a.begin() + kGuard, a.begin() + kGuard + o.block, kFill);
  }
  for (auto &w : o.work)
    w.assign(std::size_t(std::max(o.ndirs, 0) + 2 * kGuard), kGuardFloat);
  o.lagtol = s.lagtol;
  double *r[kStats];
  // Taken only once the vectors have their final size, since a reallocation would leave these
  // pointers dangling.
  for (int k = 0; k < kStats; ++k) r[k] = o.stat[k].data() + kGuard;
  kvvariogrm_(&n, s.x.data(), s.y.data(), s.data.data(), &s.trimlow,
              &s.trimhigh, &s.nlags, &s.lagsize, &o.lagtol, &o.ndirs,
              s.azimuth.data(), s.angtol.data(), s.bandwidth.data(),
              &o.nvgrams, s.tailstart.data(), s.headstart.data(),
              s.vgtype.data(), r[0], r[1], r[2], r[3], r[4], r[5], r[6],
              o.work[0].data() + kGuard, o.work[1].data() + kGuard,
              o.work[2].data() + kGuard, &s.robust);
  return o;
}

// One orientation of a pair as it reaches the sums: distance, tail and head
// value, and for the cross-semivariogram the crossed values t' and h'.
struct Part {
  // Only type 2 reads tc and hc; for the other types a second orientation is a Part of its own.
  float d, t, h, tc = 0, hc = 0;
};

struct Cell {
  double v[kStats] = {};
};

// Sums of the listed orientations, in order, then the final pass.
inline Cell expected_cell(int type, bool robust, const std::vector<Part> &parts) {
  Cell c;
  double &np = c.v[kNpairs], &md = c.v[kMeandist], &vg = c.v[kVgvalue],
         &tm = c.v[kTailmean], &hm = c.v[kHeadmean], &tv = c.v[kTailvar],
         &hv = c.v[kHeadvar];
  if (type <= 0) return c;
  for (const Part &p : parts) {
    const float t = p.t, h = p.h;
    if (type == 2) {
      np += 1.0;
      md += double(p.d);
      tm += double((t + p.tc) * 0.5f);
      hm += double((h + p.hc) * 0.5f);
      // Both factors are head point minus tail point: t = 1, t' = 2, h = 3, h' = 5 give 1 * -2 =
      // -2, halved in the final pass.
      vg += double((p.tc - t) * (h - p.hc));
      continue;
    }
    double term;
    if (type == 1 && robust) {
      float diff = t - h;
      // The difference is rounded to 4 bytes but the root is taken in 8, unlike type 8, whose root
      // is also 4-byte.
      term = std::sqrt(std::fabs(double(diff)));
    } else if (type == 1 || type == 5 || type >= 10) {
      float diff = t - h;
      term = double(diff * diff);
    } else if (type == 3 || type == 4) {
      term = double(t * h);
    } else if (type == 6) {
      // Written as a negation so that a NaN sum is skipped too; leaving before the sums keeps the
      // orientation out of the count and the means.
      if (!(std::fabs(t + h) > 1e-5f)) continue;
      float q = ((h - t) * 2.0f) / (h + t);
      term = double(q * q);
    } else if (type == 7) {
      if (!(t > 1e-5f && h > 1e-5f)) continue;
      float q = std::log(h) - std::log(t);
      term = double(q * q);
    } else if (type == 8) {
      term = double(std::sqrt(std::fabs(t - h)));
    } else {  // 9
      term = double(std::fabs(t - h));
    }
    np += 1.0;
    md += double(p.d);
    tm += double(t);
    hm += double(h);
    vg += term;
    if (type == 4) {
      tv += double(t * t);
      hv += double(h * h);
    }
  }
  // The guards of types 6 and 7 may have rejected every part; the cell then stays all zero instead
  // of becoming 0 / 0.
  if (!(np > 0)) return c;
  const float count = float(np);
  for (int k = kMeandist; k < kStats; ++k) c.v[k] /= double(count);
  if (type == 1 && robust) {
    double g = vg;
    // The mean root is raised to the fourth power: two differences of 4 have mean root 2, so the
    // result is 16 * 0.5 / (0.247 + 0.457), about 11.36.
    vg = ((g * g) * (g * g) * 0.5) / (0.494 / double(count) + 0.457);
  } else if (type == 3) {
    vg = vg - tm * hm;
  } else if (type == 4) {
    // A negative variance is the rounding of a zero one.
    auto deviation = [](double var) { return var < 0 ? 0.0 : std::sqrt(var); };
    double st = deviation(tv - tm * tm), sh = deviation(hv - hm * hm);
    if (st * sh < double(1e-5f))
      vg = 0;
    else
      vg = (vg - tm * hm) / (st * sh);
    // Squared back from the deviations, so a variance clamped to 0 is reported as 0 and the
    // rounding of the root is kept.
    tv = st * st;
    hv = sh * sh;
  } else if (type == 5) {
    // The average of the two means is rounded to 4 bytes before squaring. Means 1 and 3 give m2 =
    // 4, so a mean squared difference of 4 yields 1, with no halving.
    float m = float((tm + hm) * 0.5);
    float m2 = m * m;
    vg = m2 < 1e-5f ? 0.0 : vg / double(m2);
  } else {
    vg = vg * 0.5;
  }
  return c;
}

// Compares all seven statistics of one element; NaN matches NaN.
inline void expect_cell(const Outcome &o, int d, int v, int l, const Cell &want) {
  for (int s = 0; s < kStats; ++s) {
    double got = o.at(Stat(s), d, v, l), exp = want.v[s];
    if (std::isnan(exp) && std::isnan(got)) continue;
    // Equality is exact, so expected_cell has to keep its operand order and its 4-byte and 8-byte
    // steps; regrouping a sum or product can change the last bit.
    EXPECT_EQ(got, exp) << kStatName[s] << " at direction " << d
                        << ", variogram " << v << ", lag class " << l;
  }
}

}  // namespace vgtest

#endif  // TESK_TESTS_VARIOGRAM_FIXTURE_H
