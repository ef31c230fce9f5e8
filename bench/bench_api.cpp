// The C++ API's local-neighbourhood kriging and its parallel prediction,
// variogram, simulation and conditional simulation; peak resident memory
// shows what the work arrays cost.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "bench_inputs.hpp"
#include "api_model.hpp"
#include "local_tuning.hpp"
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
  const tesk::LocalKriging k({{s.x, s.y}, s.z}, exponential_model(),
                             tesk::Trend::degree(1), hood);
  const Survey at = tesk_bench::survey(static_cast<int>(state.range(1)), 9);
  tesk::PredictOptions options;
  options.threads = threads_of(state);
  for (auto _ : state) {
    tesk::Prediction p = k.predict({at.x, at.y}, options);
    benchmark::DoNotOptimize(p.pred.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * at.n());
  state.counters["peak_RSS_MB"] = tesk_bench::peak_rss_mb();
}

// A grid of range(1)^2 cells over the survey's square from range(0) data,
// 30 neighbours, linear trend, on range(2) threads; range(3) 0: the
// earlier way (cells in the grid's order, chunks of 512, the last fit kept,
// the k-d tree alone), 1: the current, 2: the current with the tree alone.
void BM_local_grid(benchmark::State &state) {
  const Survey s = tesk_bench::survey(static_cast<int>(state.range(0)));
  tesk::Neighbourhood hood;
  hood.nmax = 30;
  const tesk::LocalKriging k({{s.x, s.y}, s.z}, exponential_model(),
                             tesk::Trend::degree(1), hood);
  const std::size_t side = static_cast<std::size_t>(state.range(1));
  const double step = tesk_bench::kSide / static_cast<double>(side);
  const tesk::Grid grid{step / 2, step / 2, step, step, side, side};
  tesk::PredictOptions options;
  options.threads = threads_of(state);
  tesk::detail::LocalTuning &tuning = tesk::detail::local_tuning();
  const tesk::detail::LocalTuning saved = tuning;
  if (state.range(3) == 0) {
    tuning.kept_systems = 1;
    tuning.hilbert_order = false;
    tuning.locations_per_chunk = 512;
    tuning.chunks_per_thread = 0;
  }
  if (state.range(3) != 1) tuning.bucket_search = false;
  for (auto _ : state) {
    tesk::Prediction p = k.predict(grid, options);
    benchmark::DoNotOptimize(p.pred.data());
  }
  tuning = saved;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(grid.size()));
  state.counters["peak_RSS_MB"] = tesk_bench::peak_rss_mb();
}

// Local cross-validation of range(0) data, 30 neighbours, linear trend:
// range(1) folds (0: leave-one-out) on range(2) threads; range(3) 0 visits
// the data in their given order instead of along the Hilbert curve.
void BM_local_cv(benchmark::State &state) {
  const Survey s = tesk_bench::survey(static_cast<int>(state.range(0)));
  tesk::CrossValidationOptions options;
  options.neighbourhood = tesk::Neighbourhood{};
  options.neighbourhood->nmax = 30;
  options.folds = static_cast<std::size_t>(state.range(1));
  options.threads = threads_of(state);
  tesk::detail::LocalTuning &tuning = tesk::detail::local_tuning();
  const tesk::detail::LocalTuning saved = tuning;
  tuning.hilbert_order = state.range(3) != 0;
  for (auto _ : state) {
    tesk::CrossValidation cv = tesk::cross_validate(
        {{s.x, s.y}, s.z}, exponential_model(), tesk::Trend::degree(1),
        options);
    benchmark::DoNotOptimize(cv.pred.data());
  }
  tuning = saved;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * s.n());
}

// Global kriging through the API: fit, then 2,500 locations with standard
// errors; range(2) threads of the prediction.
void BM_api_kriging(benchmark::State &state) {
  const Survey s = tesk_bench::survey(static_cast<int>(state.range(0)));
  const Survey at = tesk_bench::grid(static_cast<int>(state.range(1)));
  tesk::CovarianceTable table;
  table.values = tesk_bench::exponential_table();
  tesk::PredictOptions options;
  options.threads = threads_of(state);
  for (auto _ : state) {
    const tesk::KrigingFit fit({{s.x, s.y}, s.z}, exponential_model(),
                               tesk::Trend::degree(1), table);
    tesk::Prediction p = fit.predict({at.x, at.y}, options);
    benchmark::DoNotOptimize(p.pred.data());
  }
  state.counters["peak_RSS_MB"] = tesk_bench::peak_rss_mb();
}

// Directional semivariogram (4 directions, 15 lags) on range(2) threads;
// range(1) 1: gstat's classes (15 between boundaries) instead of centred.
void BM_api_variogram(benchmark::State &state) {
  const Survey s = tesk_bench::survey(static_cast<int>(state.range(0)));
  const tesk::Sample sample = tesk::make_sample(tesk::Points{s.x, s.y}, s.z);
  tesk::VariogramOptions o;
  if (state.range(1) == 1)
    o.lag_classes = tesk::LagClasses::bounded;
  else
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
    tesk::Realisations r = tesk::simulate({s.x, s.y}, exponential_model(), o);
    benchmark::DoNotOptimize(r.values.data());
  }
  state.counters["peak_RSS_MB"] = tesk_bench::peak_rss_mb();
}

// Conditional simulation: range(0) data, 400 targets (a 20 x 20 grid),
// range(1) realisations, on one thread. simulate_conditional factors the
// data's covariance matrix once and refits it per realisation.
void BM_api_conditional(benchmark::State &state) {
  const Survey s = tesk_bench::survey(static_cast<int>(state.range(0)));
  const Survey at = tesk_bench::grid(20);
  tesk::SimulationOptions o;
  o.realisations = static_cast<std::size_t>(state.range(1));
  o.threads = 1;
  for (auto _ : state) {
    tesk::Realisations r = tesk::simulate_conditional(
        {{s.x, s.y}, s.z}, exponential_model(), tesk::Trend::degree(1),
        {at.x, at.y}, o);
    benchmark::DoNotOptimize(r.values.data());
  }
  state.counters["realisations_per_s"] = benchmark::Counter(
      static_cast<double>(state.range(1) * state.iterations()),
      benchmark::Counter::kIsRate);
}

// The same work done as it was before the refit: the joint simulation,
// then for every realisation a fit of its own (a factorisation of the
// same matrix) and the prediction at the targets. The difference to
// BM_api_conditional is the gain of factoring once.
void BM_api_conditional_refactoring(benchmark::State &state) {
  const Survey s = tesk_bench::survey(static_cast<int>(state.range(0)));
  const Survey at = tesk_bench::grid(20);
  const std::size_t nd = s.x.size(), nt = at.x.size();
  tesk::SimulationOptions o;
  o.realisations = static_cast<std::size_t>(state.range(1));
  o.threads = 1;
  tesk::Points joint{s.x, s.y};
  joint.x.insert(joint.x.end(), at.x.begin(), at.x.end());
  joint.y.insert(joint.y.end(), at.y.begin(), at.y.end());
  tesk::KrigingOptions region;
  region.region = tesk::bounding_box(joint);
  tesk::PredictOptions one_thread;
  one_thread.threads = 1;
  for (auto _ : state) {
    const tesk::KrigingFit data_fit({{s.x, s.y}, s.z}, exponential_model(),
                                    tesk::Trend::degree(1), region);
    const tesk::Realisations fields =
        tesk::simulate(joint, exponential_model(), o);
    std::vector<double> out(fields.count * nt), difference(nd);
    for (std::size_t r = 0; r < fields.count; ++r) {
      for (std::size_t i = 0; i < nd; ++i)
        difference[i] = s.z[i] - fields.at(r, i);
      const tesk::KrigingFit fit({{s.x, s.y}, difference}, exponential_model(),
                                 tesk::Trend::degree(1), data_fit.table());
      const tesk::Prediction p = fit.predict({at.x, at.y}, one_thread);
      for (std::size_t t = 0; t < nt; ++t)
        out[r * nt + t] = fields.at(r, nd + t) + p.pred[t];
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["realisations_per_s"] = benchmark::Counter(
      static_cast<double>(state.range(1) * state.iterations()),
      benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_api_variogram)
    ->ArgsProduct({{8000, 16000}, {0, 1}, {1, 0}})
    ->ArgNames({"n", "gstat", "threads"})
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
BENCHMARK(BM_api_conditional)
    ->ArgsProduct({{500, 1000, 2000}, {20}})
    ->ArgNames({"n", "realisations"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_api_conditional_refactoring)
    ->ArgsProduct({{500, 1000, 2000}, {20}})
    ->ArgNames({"n", "realisations"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_local_kriging)
    ->ArgsProduct({{10000, 100000}, {100000}, {1, 0}})
    ->ArgNames({"n", "locations", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_local_grid)
    ->ArgsProduct({{10000, 100000}, {1000}, {1, 0}, {1, 0}})
    ->Args({10000, 400, 1, 1})
    ->Args({10000, 400, 1, 2})
    ->Args({100000, 400, 1, 1})
    ->Args({100000, 400, 1, 2})
    ->ArgNames({"n", "side", "threads", "tuned"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);
BENCHMARK(BM_local_cv)
    ->ArgsProduct({{10000, 100000}, {0, 10}, {1, 0}, {1, 0}})
    ->ArgNames({"n", "folds", "threads", "along_curve"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The memory claim: a million locations from 10^5 data, all cores.
BENCHMARK(BM_local_kriging)
    ->Args({100000, 1000000, 0})
    ->ArgNames({"n", "locations", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

BENCHMARK_MAIN();
