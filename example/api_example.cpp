// The C++ API in a few lines: the experimental semivariogram as a table, a
// covariance model from its text, universal
// kriging with a linear trend, predictions over a grid, and simulated
// fields from a seed, on a large grid too.
#include <cstdio>
#include <vector>

#include "tesk/tesk.hpp"

int main() {
  // Twelve measurements: coordinates in metres and a value at each.
  const tesk::Points survey{
      {30, 250, 470, 690, 120, 340, 560, 780, 60, 280, 500, 720},
      {40, 90, 20, 70, 300, 350, 280, 330, 610, 560, 640, 590}};
  const std::vector<double> values{3.1, 3.6, 4.4, 5.0, 3.3, 3.9,
                                   4.6, 5.4, 3.0, 3.5, 4.2, 5.1};
  try {
    // The semivariogram in gstat's lag classes, 150 m wide, up to a third
    // of the survey's diagonal.
    tesk::VariogramOptions lags;
    lags.lag_classes = tesk::LagClasses::bounded;
    lags.width = 150;
    const tesk::ExperimentalVariogram v = tesk::experimental_variogram(
        tesk::DataView(survey, values), tesk::Estimator::semivariogram, lags);
    for (const tesk::LagRow &r : v.rows())
      std::printf("lag %zu, (%.0f, %.0f] m: %.0f pairs at %.0f m, gamma %.3f\n",
                  r.lag, r.low, r.high, r.npairs, r.dist, r.gamma);

    const tesk::Model model =
        tesk::parse_model("0.05 Nug + 0.8 Exp(250, anis = (60, 0.5))");
    const tesk::KrigingFit fit({survey, values}, model, tesk::Trend::degree(1));

    // A 5 x 4 grid of cell centres, 200 m apart, on all cores.
    const tesk::Grid grid{0, 0, 200, 200, 5, 4};
    const tesk::Prediction p = fit.predict(grid);
    std::printf("%s, linear trend: prediction (standard error)\n",
                tesk::format_model(model).c_str());
    for (std::size_t j = grid.ny; j-- > 0;) {
      for (std::size_t i = 0; i < grid.nx; ++i)
        std::printf(" %5.2f (%4.2f)", p.pred[j * grid.nx + i],
                    p.se[j * grid.nx + i]);
      std::printf("\n");
    }

    // Two realisations of the zero-mean field with the same covariance.
    tesk::SimulationOptions options;
    options.seed = 2024;
    options.realisations = 2;
    const tesk::Realisations fields = tesk::simulate(grid, model, options);
    std::printf("simulated at the first cell: %.4f and %.4f\n",
                fields.at(0, 0), fields.at(1, 0));

    // The same field on 250 x 250 cells of 4 m by circulant embedding (the
    // long exponential tail needs an embedding six times the grid), and
    // two realisations that honour the survey.
    tesk::GridSimulationOptions large;
    large.seed = 2024;
    large.realisations = 2;
    const tesk::Grid fine{0, 0, 4, 4, 250, 250};
    const tesk::GridRealisations big = tesk::simulate_grid(fine, model, large);
    const tesk::GridRealisations honouring = tesk::simulate_grid_conditional(
        fine, {survey, values}, model, tesk::Trend::degree(1), large);
    std::printf("%zu x %zu cells (embedding %zu x %zu): %.4f; conditional: "
                "%.4f\n",
                fine.nx, fine.ny, big.embedding_nx, big.embedding_ny,
                big.at(0, 0), honouring.at(0, 0));
  } catch (const tesk::Error &e) {
    std::fprintf(stderr, "tesk: %s\n", e.what());
    return 1;
  }
}
