// Distance range, variogram cloud and binned variograms over n = 1,000 to
// 32,000 points; the rate is point pairs per second.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bench_inputs.hpp"
#include "tesk.h"

namespace {

using tesk_bench::Survey;

// Cutoff a third of the square's diagonal, 15 lags: gstat's defaults.
constexpr int kLags = 15;
// About 47.14, which makes each of the 15 lags about 3.14 wide.
const double kCutoff = std::sqrt(2.0) * tesk_bench::kSide / 3.0;

// The pairs are those of one call; multiplying by the iterations lets kIsRate turn the total into
// pairs per second.
void set_rates(benchmark::State &state, double pairs) {
  state.counters["pairs"] =
      benchmark::Counter(pairs * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  state.counters["peak_RSS_MB"] = tesk_bench::peak_rss_mb();
}

void BM_rangedist(benchmark::State &state) {
  const Survey s = tesk_bench::survey(static_cast<int>(state.range(0)));
  const int n = s.n();
  double drange[2];
  for (auto _ : state) {
    KV_rangedist2(s.x.data(), s.y.data(), &n, drange);
    // Keeps the compiler from treating the result as unused.
    benchmark::DoNotOptimize(drange);
  }
  // Each unordered pair of distinct points once: 499,500 for n = 1,000.
  set_rates(state, 0.5 * n * (n - 1.0));
}

// range(1): 0 omnidirectional, 1 directional (azimuth 30, 22.5 degrees,
// bandwidth 10); range(2): 1 to list the pairs.
void BM_vgcloud(benchmark::State &state) {
  const Survey s = tesk_bench::survey(static_cast<int>(state.range(0)));
  const int n = s.n();
  const double azimuth = 30.0, bandwidth = 10.0, maxdist = kCutoff;
  // A tolerance of 90 degrees either side of the azimuth takes in every direction, which makes the
  // case omnidirectional.
  const double angtol = state.range(1) ? 22.5 : 90.0;
  const int store = static_cast<int>(state.range(2));
  int npairs = 0;
  const int none = 0;
  // A first, untimed call with storing off and null arrays only counts the pairs. It must come
  // before the vectors below, whose length is npairs; without storing they stay empty.
  kvvgcloud_(s.x.data(), s.y.data(), &n, &azimuth, &angtol, &maxdist,
             &bandwidth, nullptr, nullptr, nullptr, &npairs, &none);
  std::vector<double> dist(store ? npairs : 0);
  std::vector<int> ipair(dist.size()), jpair(dist.size());
  for (auto _ : state) {
    kvvgcloud_(s.x.data(), s.y.data(), &n, &azimuth, &angtol, &maxdist,
               &bandwidth, dist.data(), ipair.data(), jpair.data(), &npairs,
               &store);
    benchmark::DoNotOptimize(npairs);
  }
  // The rate counts all pairs of points, not just those within the cutoff, so the variants can be
  // compared; the cloud's own size is reported separately.
  set_rates(state, 0.5 * n * (n - 1.0));
  state.counters["pairs_in_cloud"] = npairs;
}

// range(1) directions (1: omnidirectional; 4: 0, 45, 90, 135 degrees with
// 22.5 degrees' tolerance), range(2) variograms (1: semivariogram; 3: also
// the correlogram and the semimadogram).
void BM_variogram(benchmark::State &state) {
  const Survey s = tesk_bench::survey(static_cast<int>(state.range(0)));
  const int n = s.n(), ndirs = static_cast<int>(state.range(1)),
            nvgrams = static_cast<int>(state.range(2));
  // The routine takes single precision, so the coordinates and values are converted once, outside
  // the timing.
  std::vector<float> x(s.x.begin(), s.x.end()), y(s.y.begin(), s.y.end()),
      z(s.z.begin(), s.z.end());
  // Limits far beyond any value of z, so that no datum falls outside them. The bandwidth of 1e30
  // likewise exceeds any distance in the square.
  const float trimlow = -1e30f, trimhigh = 1e30f;
  const float lagsize = static_cast<float>(kCutoff / kLags);
  float lagtol = 0.0f;
  const int nlags = kLags, robust = 0;
  std::vector<float> azimuth, angtol, bandwidth(ndirs, 1e30f);
  if (ndirs == 1) {
    azimuth = {0.0f};
    angtol = {90.0f};
  } else {
    for (int k = 0; k < ndirs; ++k) {
      // Sectors 180 / ndirs apart with half that as tolerance meet without gaps over the half
      // circle.
      azimuth.push_back(k * 180.0f / ndirs);
      angtol.push_back(90.0f / ndirs);
    }
  }
  // Holds three entries, so range(2) must not exceed 3 unless this list grows.
  const std::vector<int> types = {1, 4, 9};
  std::vector<int> start(nvgrams, 1);
  // Entries in each output array: nlags + 2 per direction and variogram, so 17 for the smallest
  // case and 17 * 4 * 3 = 204 for the largest.
  const size_t block = static_cast<size_t>(nlags + 2) * ndirs * nvgrams;
  std::vector<double> np(block), md(block), vg(block), tm(block), hm(block),
      tv(block), hv(block);
  std::vector<float> dircos(ndirs), dirsin(ndirs), tolcos(ndirs);
  for (auto _ : state) {
    kvvariogrm_(&n, x.data(), y.data(), z.data(), &trimlow, &trimhigh, &nlags,
                &lagsize, &lagtol, &ndirs, azimuth.data(), angtol.data(),
                bandwidth.data(), &nvgrams, start.data(), start.data(),
                types.data(), np.data(), md.data(), vg.data(), tm.data(),
                hm.data(), tv.data(), hv.data(), dircos.data(), dirsin.data(),
                tolcos.data(), &robust);
    benchmark::DoNotOptimize(vg.data());
  }
  // Unlike the other two benchmarks, this count includes each point paired with itself: 500,500
  // for n = 1,000.
  set_rates(state, 0.5 * n * (n + 1.0));
}

void sizes(benchmark::internal::Benchmark *b,
           std::vector<std::vector<int64_t>> rest) {
  // The sizes go in front so that range(0) is n in every benchmark; rest is a copy, so the
  // caller's lists are untouched.
  rest.insert(rest.begin(), {1000, 2000, 4000, 8000, 16000, 32000});
  b->ArgsProduct(rest)->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

}  // namespace

BENCHMARK(BM_rangedist)
    ->Apply([](auto *b) { sizes(b, {}); }) -> ArgNames({"n"});
BENCHMARK(BM_vgcloud)->Apply([](auto *b) {
                       // Six sizes times two by two settings give 24 runs. The order of the lists
                       // must match range(1), range(2) and the names below.
                       sizes(b, {{0, 1}, {0, 1}});
                     }) -> ArgNames({"n", "directional", "store"});
BENCHMARK(BM_variogram)->Apply([](auto *b) {
                         sizes(b, {{1, 4}, {1, 3}});
                       }) -> ArgNames({"n", "ndirs", "nvgrams"});

BENCHMARK_MAIN();
