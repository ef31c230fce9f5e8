// Grid simulation by circulant embedding: unconditional fields on 10^6 and
// 4 x 10^6 cells, and conditional fields on 300 x 300 cells from 500 data.
// Realisations go to a sink (GridSimulationOptions::each), so the peak
// resident memory is that of the method, not of the results.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "bench_inputs.hpp"
#include "tesk/tesk.hpp"

namespace {

const char *model_text(int64_t index) {
  return index == 0 ? "1 Exp(50)" : "1 Sph(100)";
}

// range(0): model (0 Exp(50), 1 Sph(100)); range(1): grid side in cells;
// range(2): realisations; range(3): threads (0: all cores).
void BM_fft_unconditional(benchmark::State &state) {
  const tesk::Model model = tesk::parse_model(model_text(state.range(0)));
  const auto side = static_cast<std::size_t>(state.range(1));
  const tesk::Grid grid{0, 0, 1, 1, side, side};
  tesk::GridSimulationOptions o;
  o.seed = 1;
  o.realisations = static_cast<std::size_t>(state.range(2));
  o.threads = static_cast<unsigned>(state.range(3));
  o.method = tesk::GridMethod::fft;
  double checksum = 0;
  o.each = [&](std::size_t, std::span<const double> cells) { checksum += cells[0]; };
  for (auto _ : state) {
    const tesk::GridRealisations f = tesk::simulate_grid(grid, model, o);
    state.counters["embedding"] = double(f.embedding_nx);
  }
  benchmark::DoNotOptimize(checksum);
  state.counters["s_per_realisation"] = benchmark::Counter(
      double(o.realisations), benchmark::Counter::kIsIterationInvariantRate |
                                  benchmark::Counter::kInvert);
  state.counters["peak_RSS_MB"] = tesk_bench::peak_rss_mb();
  state.counters["grid_MB"] = 8e-6 * double(grid.size());
}
BENCHMARK(BM_fft_unconditional)
    ->ArgNames({"model", "side", "nsim", "threads"})
    ->Args({0, 1000, 100, 1})
    ->Args({1, 1000, 100, 1})
    ->Args({0, 2000, 30, 0})
    ->Args({1, 2000, 30, 0})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// 300 x 300 cells, 500 data, 10 realisations, 0.1 Nug + 1 Exp(40); the
// differences kriged globally (range(1) = 0) or from range(1) neighbours;
// range(0) threads.
void BM_fft_conditional(benchmark::State &state) {
  const tesk_bench::Survey s = tesk_bench::survey(500);
  tesk::Points points;
  std::vector<double> z;
  for (int i = 0; i < s.n(); ++i) {
    points.x.push_back(3 * s.x[i]);  // onto [0, 300]
    points.y.push_back(3 * s.y[i]);
    z.push_back(std::sin(points.x.back() / 40) + std::cos(points.y.back() / 60));
  }
  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Exp(40)");
  tesk::GridSimulationOptions o;
  o.seed = 1;
  o.realisations = 10;
  o.threads = static_cast<unsigned>(state.range(0));
  o.method = tesk::GridMethod::fft;
  if (state.range(1) > 0)
    o.neighbourhood = tesk::Neighbourhood{std::size_t(state.range(1)), 1};
  const tesk::Grid grid{0.5, 0.5, 1, 1, 300, 300};
  for (auto _ : state) {
    const tesk::GridRealisations f = tesk::simulate_grid_conditional(
        grid, tesk::DataView(points, z), model, tesk::Trend::degree(0), o);
    benchmark::DoNotOptimize(f.values.data());
  }
  state.counters["peak_RSS_MB"] = tesk_bench::peak_rss_mb();
}
BENCHMARK(BM_fft_conditional)
    ->ArgNames({"threads", "nmax"})
    ->Args({1, 0})
    ->Args({1, 30})
    ->Args({0, 0})
    ->Args({0, 30})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
