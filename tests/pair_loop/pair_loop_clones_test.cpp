// The variogram's pair loop built with each instruction set pinned
// (baseline, AVX2, AVX-512 where the processor has it) gives the bits of
// the build chosen when the library is loaded: every statistic, with the
// routine's sequential sums and with the API's four partial sums.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "deviates.h"
#include "variogram_pairs.h"

// The pinned builds' routines (tests/CMakeLists.txt compiles the pair loop
// once per variant, each in a namespace of its own).
#define TESK_DECLARE_PAIR_LOOP(variant)                                    \
  namespace tesk_variogram::variant {                                      \
  bool prepare(const Call &call, std::int64_t *block);                     \
  void clear(const Sums &sums, std::int64_t block);                        \
  void add_pairs(const Call &call, int first_tail, int end_tail,           \
                 const Sums &sums, int lanes);                             \
  void finish(const Call &call, const Sums &sums);                         \
  }
TESK_DECLARE_PAIR_LOOP(baseline)
TESK_DECLARE_PAIR_LOOP(avx2)
TESK_DECLARE_PAIR_LOOP(avx512f)

namespace {

namespace tv = tesk_variogram;

struct Routines {
  const char *name;
  bool (*prepare)(const tv::Call &, std::int64_t *);
  void (*clear)(const tv::Sums &, std::int64_t);
  void (*add_pairs)(const tv::Call &, int, int, const tv::Sums &, int);
  void (*finish)(const tv::Call &, const tv::Sums &);
  bool runs;
};

std::vector<Routines> variants() {
  return {
      {"loaded", tv::prepare, tv::clear, tv::add_pairs, tv::finish, true},
      {"baseline", tv::baseline::prepare, tv::baseline::clear,
       tv::baseline::add_pairs, tv::baseline::finish, true},
      {"avx2", tv::avx2::prepare, tv::avx2::clear, tv::avx2::add_pairs,
       tv::avx2::finish, __builtin_cpu_supports("avx2") != 0},
      {"avx512f", tv::avx512f::prepare, tv::avx512f::clear,
       tv::avx512f::add_pairs, tv::avx512f::finish,
       __builtin_cpu_supports("avx512f") != 0},
  };
}

// Four directions and one both ways, semivariogram (plain and robust),
// cross-semivariogram, correlogram and madogram of two variables, on 700
// points with some coincident ones (the zero lag).
struct Input {
  int n = 700, nlags = 12, ndirs = 5, nvgrams = 4, robust = 0;
  std::vector<float> x, y, data;
  float trimlow = -1e30f, trimhigh = 1e30f, lagsize = 4.0f, lagtol = 0.0f;
  std::vector<float> azimuth{0, 45, 90, 135, 0}, angtol{22.5f, 22.5f, 22.5f, 22.5f, 180},
      bandwidth{20, 20, 20, 20, 1e30f};
  std::vector<int> tailstart, headstart, vgtype{1, 2, 4, 9};
  Input() {
    tesk_test::Deviates rng(3);
    for (int i = 0; i < n; ++i) {
      const bool twin = i % 50 == 49;
      x.push_back(twin ? x[i - 1] : static_cast<float>(rng.uniform(0, 100)));
      y.push_back(twin ? y[i - 1] : static_cast<float>(rng.uniform(0, 100)));
    }
    for (int i = 0; i < n; ++i) data.push_back(static_cast<float>(0.05 * x[i] + rng.normal()));
    for (int i = 0; i < n; ++i)
      data.push_back(static_cast<float>(data[i] + 0.5 * rng.normal() + 2.0));
    tailstart = {1, 1, 1, n + 1};
    headstart = {1, n + 1, n + 1, n + 1};
  }
};

struct Output {
  std::vector<double> stat;
  std::vector<float> dircos, dirsin, tolcos;
  float lagtol;
};

// Sums of tail points [0, n/3) and [n/3, n) in `lanes` lanes, each lane's
// statistics in place (finish runs on lanes == 1 only).
Output run(const Routines &r, const Input &in, int robust, int lanes) {
  Output o;
  o.lagtol = in.lagtol;
  o.dircos.assign(in.ndirs, 0.0f);
  o.dirsin.assign(in.ndirs, 0.0f);
  o.tolcos.assign(in.ndirs, 0.0f);
  const tv::Call call{&in.n,          in.x.data(),         in.y.data(),
                      in.data.data(), &in.trimlow,         &in.trimhigh,
                      &in.nlags,      &in.lagsize,         &o.lagtol,
                      &in.ndirs,      in.azimuth.data(),   in.angtol.data(),
                      in.bandwidth.data(), &in.nvgrams,    in.tailstart.data(),
                      in.headstart.data(), in.vgtype.data(), o.dircos.data(),
                      o.dirsin.data(), o.tolcos.data(),    &robust};
  std::int64_t block = 0;
  EXPECT_TRUE(r.prepare(call, &block));
  const std::size_t length = static_cast<std::size_t>(block) * lanes;
  o.stat.assign(7 * length, -1.0);
  double *s = o.stat.data();
  const tv::Sums sums{s,          s + length,     s + 2 * length, s + 3 * length,
                      s + 4 * length, s + 5 * length, s + 6 * length};
  r.clear(sums, static_cast<std::int64_t>(length));
  r.add_pairs(call, 0, in.n / 3, sums, lanes);
  r.add_pairs(call, in.n / 3, in.n, sums, lanes);
  if (lanes == 1) r.finish(call, sums);
  return o;
}

bool same_bits(const Output &a, const Output &b) {
  auto same = [](const auto &u, const auto &v) {
    return u.size() == v.size() && std::memcmp(u.data(), v.data(), u.size() * sizeof(u[0])) == 0;
  };
  return same(a.stat, b.stat) && same(a.dircos, b.dircos) && same(a.dirsin, b.dirsin) &&
         same(a.tolcos, b.tolcos) && a.lagtol == b.lagtol;
}

// With nothing trimmed (the terms formed in vector loops) and with values
// above 1.5 trimmed.
// Two settings: the one above (280 result elements, summed as they come),
// and four directions that no pair can leave by their bandwidth with the
// semivariogram and the correlogram (112 elements, held per element).
Input few_elements() {
  Input in;
  in.ndirs = 4;
  in.azimuth = {0, 45, 90, 135};
  in.angtol = {22.5f, 22.5f, 22.5f, 22.5f};
  in.bandwidth = {1e30f, 1e30f, 1e30f, 1e30f};
  in.nvgrams = 2;
  in.vgtype = {1, 4};
  in.tailstart = {1, 1};
  in.headstart = {1, in.n + 1};
  return in;
}

TEST(PairLoopClones, EveryInstructionSetGivesTheLoadedBits) {
  const std::vector<Routines> all = variants();
  for (Input in : {Input(), few_elements()})
  for (float trimhigh : {1e30f, 1.5f})
  for (int robust : {0, 1})
    for (int lanes : {1, tv::kSumLanes}) {
      in.trimhigh = trimhigh;
      SCOPED_TRACE("directions " + std::to_string(in.ndirs) + ", robust " +
                   std::to_string(robust) + ", lanes " + std::to_string(lanes) +
                   ", trimmed above " + std::to_string(trimhigh));
      const Output loaded = run(all[0], in, robust, lanes);
      double pairs = 0.0;
      for (std::size_t e = 0; e < loaded.stat.size() / 7; ++e) pairs += loaded.stat[e];
      EXPECT_GT(pairs, 1e4);  // the pairs were there
      for (std::size_t v = 1; v < all.size(); ++v) {
        if (!all[v].runs) continue;  // the processor lacks it
        SCOPED_TRACE(all[v].name);
        EXPECT_TRUE(same_bits(run(all[v], in, robust, lanes), loaded));
      }
    }
}

}  // namespace

// The API's lanes: an element's contributions go round its kSumLanes
// partial sums in turn, in the order of the pairs (i, then j), one call
// or two. The reference sorts the pairs of one direction that takes them
// all into the centred classes pair by pair; the semivariogram's
// statistics that do not depend on the orientation are compared bit for
// bit: plain, robust, and with some values trimmed (their pairs left out).
TEST(PairLoopLanes, ContributionsGoRoundTheLanesInOrder) {
  struct Case {
    const char *name;
    int robust;
    float trimhigh;
  };
  const Case cases[] = {{"plain", 0, 1e30f}, {"robust", 1, 1e30f}, {"trimmed", 0, 1.5f}};
  Input in;
  in.ndirs = 1;
  in.azimuth = {0};
  in.angtol = {90};
  in.bandwidth = {1e30f};
  in.nvgrams = 1;
  in.tailstart = {1};
  in.headstart = {1};
  in.vgtype = {1};
  const int nclass = in.nlags + 2, lanes = tv::kSumLanes;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    in.trimhigh = c.trimhigh;
    std::vector<double> count(nclass * lanes, 0.0), dist(count), term(count);
    std::vector<long> made(nclass, 0);
    const float lag = in.lagsize, tol = lag * 0.5f;
    const float dmax = (static_cast<float>(in.nlags) + 0.5f - 1e-5f) * lag;
    long trimmed = 0;
    for (int i = 0; i < in.n; ++i)
      for (int j = i; j < in.n; ++j) {
        const float dx = in.x[j] - in.x[i], dy = in.y[j] - in.y[i];
        const float s = dx * dx + dy * dy;
        if (s > dmax * dmax) continue;
        const float d = std::sqrt(s);
        int l = 0;  // the zero lag
        if (d > 1e-5f) {
          const int k = static_cast<int>(d / lag + 0.5f);
          if (k > in.nlags || std::fabs(d - lag * static_cast<float>(k)) > tol) continue;
          l = k + 1;
        }
        const float t = in.data[i], h = in.data[j];
        if (!(t < in.trimhigh && h < in.trimhigh)) {
          ++trimmed;
          continue;
        }
        const int at = l * lanes + static_cast<int>(made[l]++ % lanes);
        count[at] += 1.0;
        dist[at] += d;
        term[at] += c.robust ? std::sqrt(std::fabs(static_cast<double>(t - h)))
                             : static_cast<double>((t - h) * (t - h));
      }
    EXPECT_EQ(trimmed > 0, c.trimhigh < 1e30f);
    const Output two_calls = run(variants()[0], in, c.robust, lanes);  // [0, n/3), [n/3, n)
    EXPECT_TRUE(same_bits(two_calls, run(variants()[1], in, c.robust, lanes)));
    const std::size_t length = two_calls.stat.size() / 7;
    ASSERT_EQ(length, count.size());
    auto stat = [&](int k) {
      return std::vector<double>(two_calls.stat.begin() + k * length,
                                 two_calls.stat.begin() + (k + 1) * length);
    };
    EXPECT_EQ(stat(0), count);
    EXPECT_EQ(stat(1), dist);
    EXPECT_EQ(stat(2), term);
  }
}
