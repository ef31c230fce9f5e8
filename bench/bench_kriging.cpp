// Universal kriging fit, prediction per location, the covariance factor
// alone and the simulation, over n = 500 to 8,000 data points.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_inputs.hpp"
#include "kriging_call.hpp"
#include "tesk.h"
#include "tesk_host.h"
#include "tesk_internal.h"
#include "tiled_cholesky.hpp"

namespace {

using tesk_bench::KrigingArrays;
using tesk_bench::Survey;

// SkipWithError marks the run as failed but does not leave the calling function. Called before the
// timing loop, as after the fit in BM_predkrige, it keeps the loop from starting.
void check(benchmark::State &state, const tesk_host::Report &report) {
  if (report.ending != tesk_host::Ending::completed)
    state.SkipWithError(tesk_host::ending_name(report.ending));
}
void check(benchmark::State &state, const std::string &error) {
  if (!error.empty()) state.SkipWithError(error.c_str());
}

// Leading term of the Cholesky operation count, lower orders dropped: n = 1,000 gives 3.33e8.
// Taking n as double matters, since 8,000 cubed is 5.12e11 and would overflow an int.
double cholesky_flops(double n) { return n * n * n / 3.0; }

// Call it after the timing loop, when iterations() holds the final count. kIsRate divides the
// total by the elapsed time, so the counter reads as GFLOP per second.
void set_common(benchmark::State &state, double flops_per_call) {
  state.counters["GFLOP"] = benchmark::Counter(
      flops_per_call * static_cast<double>(state.iterations()) * 1e-9,
      benchmark::Counter::kIsRate);
  // The peak covers the whole process and never falls, so a small case run after a large one still
  // shows the large one's memory.
  state.counters["peak_RSS_MB"] = tesk_bench::peak_rss_mb();
}

// range(0) data points, range(1) trend terms.
void BM_ukrige(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const Survey s = tesk_bench::survey(n);
  KrigingArrays k(n, static_cast<int>(state.range(1)));
  // The survey, the table and the system are built once outside the loop, so only the repeated fit
  // is timed. The rate below counts the factorisation alone, whatever else the fit does.
  for (auto _ : state) check(state, k.fit(s));
  set_common(state, cholesky_flops(n));
  state.counters["packed_MB"] = k.chol().size() * 8.0 / 1e6;
}

// Prediction with standard errors at 1,024 random locations; the factor
// rate counts the whole factor once per location, as a solve of one
// location at a time must read it.
void BM_predkrige(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const Survey s = tesk_bench::survey(n);
  KrigingArrays k(n, 3);
  // The fit is preparation and stays untimed; the loop reuses its factor through the const
  // predict.
  check(state, k.fit(s));
  // Seed 7 differs from the data's default seed 1, so the locations are not simply the first data
  // points again.
  Survey at = tesk_bench::survey(1024, 7);
  std::vector<double> pred, se;
  // The time includes zeroing pred and se and building the scratch space, which predict does on
  // each call.
  for (auto _ : state) check(state, k.predict(at, pred, se));
  const double locations = static_cast<double>(state.iterations()) * at.n();
  state.SetItemsProcessed(static_cast<int64_t>(locations));
  state.counters["factor_GB"] = benchmark::Counter(
      locations * k.chol().size() * 8.0 * 1e-9, benchmark::Counter::kIsRate);
  state.counters["peak_RSS_MB"] = tesk_bench::peak_rss_mb();
}

void BM_cholcov(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const Survey s = tesk_bench::survey(n);
  // Room for one triangle with its diagonal: n = 8,000 needs 32,004,000 doubles, about 256 MB.
  std::vector<double> chol(static_cast<std::size_t>(n) * (n + 1) / 2);
  const std::vector<double> covtab = tesk_bench::exponential_table();
  const int ntab = static_cast<int>(covtab.size());
  // Keep the angle and ratio equal to those in BM_tiled_cholesky, or the two benchmarks no longer
  // factor the same matrix.
  const double angle = 0.3, ratio = 1.5;
  for (auto _ : state) {
    // The argument list carries no status, so the outcome is taken from the report that
    // tesk_host::run returns.
    auto call = [&] {
      kvcholcov_(s.x.data(), s.y.data(), &n, chol.data(), &angle, &ratio,
                 covtab.data(), &ntab);
    };
    check(state, tesk_host::run(call));
  }
  set_common(state, cholesky_flops(n));
}

// The API's tiled factorisation of the same matrix as BM_cholcov on
// range(1) threads (0: all cores): building the tiles, factoring them and
// writing the packed factor, each also as a counter (ms per call).
void BM_tiled_cholesky(benchmark::State &state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  const unsigned threads = static_cast<unsigned>(state.range(1));
  const Survey s = tesk_bench::survey(static_cast<int>(n));
  std::vector<double> chol(n * (n + 1) / 2);
  const std::vector<double> covtab = tesk_bench::exponential_table();
  const int ntab = static_cast<int>(covtab.size());
  const double angle = 0.3, ratio = 1.5;
  // Computed once here, so that the distance of each pair needs no trigonometry.
  const double ca = std::cos(angle), sa = std::sin(angle);
  double fill_s = 0, factor_s = 0, pack_s = 0;
  const auto now = [] { return std::chrono::steady_clock::now(); };
  const auto since = [&](auto t) {
    return std::chrono::duration<double>(now() - t).count();
  };
  for (auto _ : state) {
    // The clock starts before the tiles are constructed, so fill_ms includes setting up their
    // storage.
    auto t = now();
    tesk::detail::TiledMatrix tiles(n, "benchmark");
    // Tile (i, j) is stored by columns with ri rows. A diagonal tile gets only its lower triangle:
    // with ri = 3, column 1 starts at r = 1 and writes entries 4 and 5.
    tiles.fill(threads, [&](std::size_t i, std::size_t j, double *tile) {
      const std::size_t ri = tiles.rows(i), rj = tiles.rows(j);
      for (std::size_t c = 0; c < rj; ++c)
        for (std::size_t r = i == j ? c : 0; r < ri; ++r) {
          // Positions within the tile become indices into the whole survey.
          const std::size_t a = tiles.first(i) + r, b = tiles.first(j) + c;
          tile[c * ri + r] = tesk_anisotropic_distance2(
              s.x[a] - s.x[b], s.y[a] - s.y[b], ca, sa, ratio);
        }
      const int count = static_cast<int>(ri * rj);
      // The tile holds squared distances up to here; this turns them into covariances in place,
      // which factor() needs.
      kvinterpcov_(tile, &count, covtab.data(), &ntab);
    });
    fill_s += since(t);
    t = now();
    if (tiles.factor(threads) != 0) state.SkipWithError("not positive definite");
    factor_s += since(t);
    t = now();
    tiles.to_packed(chol.data(), threads);
    pack_s += since(t);
  }
  const double calls = static_cast<double>(state.iterations());
  // Plain averages, not rates: 0.6 s summed over 3 iterations shows as 200 ms.
  state.counters["fill_ms"] = 1e3 * fill_s / calls;
  state.counters["factor_ms"] = 1e3 * factor_s / calls;
  state.counters["pack_ms"] = 1e3 * pack_s / calls;
  set_common(state, cholesky_flops(static_cast<double>(n)));
}

void BM_rfsim(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  const Survey s = tesk_bench::survey(n);
  const std::vector<double> covtab = tesk_bench::exponential_table();
  const int ntab = static_cast<int>(covtab.size());
  std::vector<double> z(n);
  tesk_bench::Random rng(11);
  for (auto _ : state) {
    // Every call gets fresh deviates in z, the one writable array it is given. Drawing them is
    // kept out of the time, and the generator lives outside the loop so its sequence carries on.
    state.PauseTiming();
    for (double &v : z) v = rng.normal();
    state.ResumeTiming();
    auto call = [&] {
      KV_rfsim(s.x.data(), s.y.data(), z.data(), &n, covtab.data(), &ntab);
    };
    check(state, tesk_host::run(call));
  }
  set_common(state, cholesky_flops(n));
}

// Must stay above the BENCHMARK lines: they read it during static initialisation, which runs in
// order of definition within a source file.
const std::vector<int64_t> kSizes = {500, 1000, 2000, 4000, 8000};

}  // namespace

BENCHMARK(BM_ukrige)
    ->ArgsProduct({kSizes, {1, 3, 6}})
    ->ArgNames({"n", "nterms"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3);
BENCHMARK(BM_predkrige)
    ->ArgsProduct({kSizes})
    ->ArgNames({"n"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_cholcov)
    ->ArgsProduct({kSizes})
    ->ArgNames({"n"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3);
// Wall time is used because the default CPU time follows the main thread and would miss work done
// on other threads. The GFLOP rate is then per wall second too.
BENCHMARK(BM_tiled_cholesky)
    ->ArgsProduct({{2000, 4000, 8000}, {1, 0}})
    ->ArgNames({"n", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(0.3);
BENCHMARK(BM_rfsim)
    ->ArgsProduct({kSizes})
    ->ArgNames({"n"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.3);

BENCHMARK_MAIN();
