// The likelihood on one core: one REML evaluation (a kriging fit of all
// data through the library), a fit by REML, and the automatic model choice.
// The data are a field simulated with 0.2 Nug + 1 Exp(10) at points uniform
// in a 100 x 100 square, plus a linear drift.
#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <vector>

#include "bench_inputs.hpp"
#include "tesk/tesk.hpp"

namespace {

struct Field {
  tesk::Points points;
  std::vector<double> values;
};

const Field &field(int n) {
  static std::map<int, Field> cache;
  auto it = cache.find(n);
  if (it != cache.end()) return it->second;
  const tesk_bench::Survey s = tesk_bench::survey(n, 5);
  Field f{{s.x, s.y}, {}};
  tesk::SimulationOptions options;
  options.seed = 3;
  options.threads = 1;
  f.values = [&] {
    const auto r = tesk::simulate(
        f.points, tesk::parse_model("0.2 Nug + 1 Exp(10)"), options);
    return std::vector<double>(r.realisation(0).begin(),
                               r.realisation(0).end());
  }();
  for (std::size_t k = 0; k < f.values.size(); ++k)
    f.values[k] += 0.01 * f.points.x[k];
  return cache.emplace(n, std::move(f)).first->second;
}

// range(0) data: one REML value of a linear trend and 0.2 Nug + 1 Exp(10).
void BM_reml_value(benchmark::State &state) {
  const Field &f = field(static_cast<int>(state.range(0)));
  const tesk::Model model = tesk::parse_model("0.2 Nug + 1 Exp(10)");
  for (auto _ : state) {
    const tesk::LikelihoodValue v = tesk::log_likelihood(
        {f.points, f.values}, model, tesk::Trend::degree(1));
    benchmark::DoNotOptimize(v.minus2_log_likelihood);
  }
}

// range(0) data, range(1) the searches' subsample (max_points, 0: none):
// REML fit of nugget, sill and range with a linear trend, on one core.
void BM_reml_fit(benchmark::State &state) {
  const Field &f = field(static_cast<int>(state.range(0)));
  tesk::LikelihoodFitOptions options;
  options.threads = 1;
  options.max_points = static_cast<std::size_t>(state.range(1));
  std::size_t evaluations = 0;
  for (auto _ : state) {
    const tesk::LikelihoodFit fit = tesk::fit_likelihood(
        {f.points, f.values}, tesk::parse_start_model("0 Nug + 0 Exp(0)"),
        tesk::Trend::degree(1), options);
    evaluations = fit.evaluations;
    benchmark::DoNotOptimize(fit.aic);
  }
  state.counters["evaluations"] = double(evaluations);
}

// range(0) data: the automatic choice (20 candidates: 5 types, isotropic
// and anisotropic, trend 0 and 1) on range(1) threads.
void BM_choose_model(benchmark::State &state) {
  const Field &f = field(static_cast<int>(state.range(0)));
  tesk::ModelChoiceOptions options;
  options.threads = static_cast<unsigned>(state.range(1));
  for (auto _ : state) {
    const tesk::ModelChoice c =
        tesk::choose_model({f.points, f.values}, options);
    benchmark::DoNotOptimize(c.chosen);
  }
}

}  // namespace

BENCHMARK(BM_reml_value)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_reml_fit)
    ->Args({1000, 0})
    ->Args({5000, 1000})
    ->Args({5000, 2000})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(BM_choose_model)
    ->Args({155, 1})
    ->Args({500, 1})
    ->Args({500, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK_MAIN();
