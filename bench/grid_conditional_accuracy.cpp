// What the fft method's conditioning costs in accuracy: on small grids,
// the variance of many conditional realisations at every cell against the
// kriging variance (the exact conditional variance), for the fft method
// (the field at off-grid data from a window of cells) and for the exact
// joint Cholesky simulation, whose deviation is Monte Carlo noise alone.
//   tesk_grid_conditional_accuracy [realisations, default 4000] [seed]
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_inputs.hpp"
#include "tesk/tesk.hpp"

namespace {

struct Deviation {
  double bias, mean_var, max_var, rms_mean;  // shares of the sill; sd units
};

// Cell by cell: |ensemble variance - kriging variance| / sill (mean and
// largest) and the RMS of (ensemble mean - kriged) / kriging sd.
Deviation deviation(const tesk::GridRealisations &f, const tesk::Prediction &k,
                    double sill) {
  Deviation d{0, 0, 0, 0};
  const std::size_t cells = f.grid.size();
  std::size_t used = 0;
  for (std::size_t c = 0; c < cells; ++c) {
    double s = 0, s2 = 0;
    for (std::size_t r = 0; r < f.count; ++r) {
      const double v = f.realisation(r)[c];
      s += v;
      s2 += v * v;
    }
    const double mean = s / double(f.count);
    const double var = (s2 - s * mean) / double(f.count - 1);
    const double kv = k.se[c] * k.se[c];
    d.bias += (var - kv) / sill;
    const double dv = std::fabs(var - kv) / sill;
    d.mean_var += dv;
    d.max_var = std::max(d.max_var, dv);
    if (k.se[c] > 1e-6 * std::sqrt(sill)) {
      d.rms_mean += std::pow((mean - k.pred[c]) / k.se[c], 2);
      ++used;
    }
  }
  d.bias /= double(cells);
  d.mean_var /= double(cells);
  d.rms_mean = std::sqrt(d.rms_mean / double(used));
  return d;
}

}  // namespace

int main(int argc, char **argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4000;
  const std::uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const char *models[] = {"1 Exp(4)", "0.1 Nug + 1 Sph(8)",
                          "0.01 Nug + 1 Gau(5)", "1 Exp(8, anis = (30, 0.5))"};
  const tesk::Grid grid{0.5, 0.5, 1, 1, 24, 24};
  const tesk_bench::Survey s = tesk_bench::survey(40, 3);
  tesk::Points p;
  std::vector<double> z;
  for (int i = 0; i < s.n(); ++i) {
    p.x.push_back(0.24 * s.x[i]);  // onto [0, 24]
    p.y.push_back(0.24 * s.y[i]);
    z.push_back(s.z[i]);
  }
  const tesk::Trend trend = tesk::Trend::degree(0);
  std::printf("24 x 24 cells, 40 off-grid data, %zu realisations per method;\n"
              "(variance - kriging variance) / sill over the cells: mean (bias),\n"
              "mean and largest absolute value; "
              "RMS of (mean - kriged) / kriging se (1 / sqrt(R) = %.3f is noise)\n\n",
              count, 1 / std::sqrt(double(count)));
  std::printf("| model | method | window | bias | mean abs | max abs | RMS mean |\n|---|---|---|---|---|---|---|\n");
  for (const char *text : models) {
    const tesk::Model model = tesk::parse_model(text);
    const tesk::Prediction k = tesk::KrigingFit({p, z}, model, trend).predict(grid);
    for (const auto method : {tesk::GridMethod::cholesky, tesk::GridMethod::fft})
      for (std::size_t window : {2u, 4u, 6u}) {
        if (method == tesk::GridMethod::cholesky && window != 2) continue;
        tesk::GridSimulationOptions o;
        o.seed = seed;
        o.realisations = count;
        o.method = method;
        o.data_window = window;
        const auto f =
            tesk::simulate_grid_conditional(grid, tesk::DataView(p, z), model, trend, o);
        const Deviation d = deviation(f, k, model.sill());
        std::printf("| %s | %s | %s | %+.4f | %.4f | %.4f | %.3f |\n", text,
                    method == tesk::GridMethod::fft ? "fft" : "cholesky",
                    method == tesk::GridMethod::fft ? std::to_string(window).c_str() : "-",
                    d.bias, d.mean_var, d.max_var, d.rms_mean);
      }
  }
}
