// The C++ API's local-neighbourhood kriging and its parallel prediction,
// variogram and simulation; peak resident memory shows what the work
// arrays cost.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "bench_inputs.hpp"
#include "api_model.hpp"
#include "tesk/tesk.hpp"

namespace {

using tesk_bench::Survey;

using tesk_bench::exponential_model;

// Every benchmark here takes its thread count (0: all cores) third.
unsigned threads_of(benchmark::State &state) {
  return static_cast<unsigned>(state.range(2));
}

// range(0) data, range(1) locations, range(2) threads (0: all cores);
// 30 neighbours, linear trend.
void BM_local_kriging(benchmark::State &state) {
  const Survey s = tesk_bench::survey(static_cast<int>(state.range(0)));
  tesk::Neighbourhood hood;
  hood.nmax = 30;
  const tesk::LocalKriging k(tesk::Points{s.x, s.y}, s.z, exponential_model(),
                             tesk::Trend::degree(1), hood);
  const Survey at = tesk_bench::survey(static_cast<int>(state.range(1)), 9);
  const tesk::Points locations{at.x, at.y};
  for (auto _ : state) {
    tesk::LocalPrediction p = k.predict(locations, threads_of(state));
    benchmark::DoNotOptimize(p.pred.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * at.n());
  state.counters["peak_RSS_MB"] = tesk_bench::peak_rss_mb();
}

// Global kriging through the API: fit, then 2,500 locations with standard
// errors; range(2) threads of the prediction.
void BM_api_kriging(benchmark::State &state) {
  const Survey s = tesk_bench::survey(static_cast<int>(state.range(0)));
  const Survey at = tesk_bench::grid(static_cast<int>(state.range(1)));
  tesk::CovarianceTable table;
  table.values = tesk_bench::exponential_table();
  for (auto _ : state) {
    const tesk::KrigingFit fit(tesk::Points{s.x, s.y}, s.z, exponential_model(),
                               tesk::Trend::degree(1), table);
    tesk::Prediction p =
        fit.predict(tesk::Points{at.x, at.y}, threads_of(state));
    benchmark::DoNotOptimize(p.pred.data());
  }
  state.counters["peak_RSS_MB"] = tesk_bench::peak_rss_mb();
}

// Directional semivariogram (4 directions, 15 lags) on range(2) threads.
void BM_api_variogram(benchmark::State &state) {
  const Survey s = tesk_bench::survey(static_cast<int>(state.range(0)));
  const tesk::Sample sample = tesk::make_sample(tesk::Points{s.x, s.y}, s.z);
  tesk::VariogramOptions o;
  o.n_lags = 15;
  o.directions.clear();
  for (double az : {0.0, 45.0, 90.0, 135.0})
    o.directions.push_back(tesk::Direction{az, 22.5, tesk::unlimited});
  o.threads = threads_of(state);
  for (auto _ : state) {
    tesk::ExperimentalVariogram v =
        tesk::experimental_variogram(sample, tesk::Estimator::semivariogram, o);
    benchmark::DoNotOptimize(v.gamma.data());
  }
  const double n = static_cast<double>(s.n());
  state.counters["pairs"] = benchmark::Counter(
      0.5 * n * (n + 1.0) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

// range(1) realisations at range(0) points on range(2) threads.
void BM_api_simulation(benchmark::State &state) {
  const Survey s = tesk_bench::survey(static_cast<int>(state.range(0)));
  tesk::SimulationOptions o;
  o.realisations = static_cast<std::size_t>(state.range(1));
  o.threads = threads_of(state);
  for (auto _ : state) {
    auto r = tesk::simulate(tesk::Points{s.x, s.y}, exponential_model(), o);
    benchmark::DoNotOptimize(r.data());
  }
  state.counters["peak_RSS_MB"] = tesk_bench::peak_rss_mb();
}

}  // namespace

BENCHMARK(BM_api_variogram)
    ->ArgsProduct({{8000, 16000}, {0}, {1, 0}})
    ->ArgNames({"n", "", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_api_kriging)
    ->ArgsProduct({{2000, 4000}, {50}, {1, 0}})
    ->ArgNames({"n", "grid", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_api_simulation)
    ->ArgsProduct({{2000, 4000}, {16}, {1, 0}})
    ->ArgNames({"n", "realisations", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_local_kriging)
    ->ArgsProduct({{10000, 100000}, {100000}, {1, 0}})
    ->ArgNames({"n", "locations", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
// The memory claim: a million locations from 10^5 data, all cores.
BENCHMARK(BM_local_kriging)
    ->Args({100000, 1000000, 0})
    ->ArgNames({"n", "locations", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
