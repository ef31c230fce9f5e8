// tesk demo: the whole workflow on a field whose model is known.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include "commands.hpp"
#include "errors.hpp"
#include "inputs.hpp"
#include "output.hpp"
#include "plot.hpp"

namespace tesk::cli {
namespace {

// The demonstration's settings: a 100 by 100 square, a 40 by 40 grid, 300
// samples, and an anisotropic model whose nugget stands for the
// measurement noise.
constexpr double side = 100;
constexpr std::size_t cells_per_side = 40;
constexpr std::size_t sample_count = 300;
constexpr const char *true_model_text =
    "0.05 Nug + 1 Sph(40, anis = (60, 0.5))";
constexpr double major_azimuth = 60, minor_azimuth = 150,
                 direction_tolerance = 22.5;

std::string number(double value, const char *format = "%.4g") {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The first structure of a type, or null.
const Structure *structure_of(const Model &model, StructureType type) {
  for (const Structure &s : model.structures)
    if (s.type == type) return &s;
  return nullptr;
}

}  // namespace

void run_demo(const CommonOptions &common, const DemoArgs &args) {
  const auto start_time = std::chrono::steady_clock::now();
  const std::string folder = args.out.empty() ? "." : args.out;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error)
    throw FileError("cannot make the folder " + folder + ": " +
                    error.message());
  auto path = [&](const char *name) { return folder + "/" + name; };
  Output samples_file(path("samples.csv")), kriged_csv(path("kriged.csv")),
      kriged_tif(path("kriged.tif"));
  AtomicFile truth_plot(path("truth.png")),
      variogram_plot(path("variogram.png")), maps_plot(path("kriged.png")),
      cv_plot(path("cv.png"));

  // The truth: one realisation, simulated jointly at the cell centres and
  // at random sample points, so that the samples are measurements of the
  // same field (the nugget being their noise).
  const Model truth = parse_model(true_model_text);
  Grid grid;
  grid.dx = grid.dy = side / double(cells_per_side);
  grid.x0 = grid.y0 = grid.dx / 2;
  grid.nx = grid.ny = cells_per_side;
  Points locations = grid.points();
  Points samples;
  std::mt19937_64 random(args.seed);  // its sequence is fixed by the standard
  auto uniform = [&] { return double(random() >> 11) * 0x1p-53 * side; };
  for (std::size_t k = 0; k < sample_count; ++k) {
    samples.x.push_back(uniform());
    samples.y.push_back(uniform());
  }
  locations.x.insert(locations.x.end(), samples.x.begin(), samples.x.end());
  locations.y.insert(locations.y.end(), samples.y.begin(), samples.y.end());
  SimulationOptions simulation;
  simulation.seed = args.seed;
  simulation.threads = common.threads;
  const Realisations simulated = simulate(locations, truth, simulation);
  const std::span<const double> field = simulated.realisation(0);
  const std::vector<double> true_grid(field.begin(),
                                      field.begin() + long(grid.size()));
  const std::vector<double> measured(field.begin() + long(grid.size()),
                                     field.end());
  const Sample sample = make_sample(samples, measured);

  // Directional semivariograms along the major and the minor axis.
  VariogramOptions variogram_options;
  variogram_options.threads = common.threads;
  variogram_options.directions = {
      {major_azimuth, direction_tolerance, unlimited},
      {minor_azimuth, direction_tolerance, unlimited}};
  const ExperimentalVariogram variogram = experimental_variogram(
      sample, Estimator::semivariogram, variogram_options);

  // A nugget and a spherical structure fitted along each axis, starting
  // from values the fit takes from the data; the ratio of the two ranges is
  // the anisotropy.
  Model start;
  start.structures = {{StructureType::nugget, 0, 0, 0.5, {}},
                      {StructureType::spherical, 0, 0, 0.5, {}}};
  const FittedModel along_major = fit_variogram(variogram, start, {}, 0);
  const FittedModel along_minor = fit_variogram(variogram, start, {}, 1);
  Model fitted = along_major.model;
  const double major_range =
      structure_of(along_major.model, StructureType::spherical)->range;
  const double minor_range =
      structure_of(along_minor.model, StructureType::spherical)->range;
  const double ratio = std::clamp(minor_range / major_range, 0.05, 1.0);
  for (Structure &s : fitted.structures)
    if (s.type != StructureType::nugget) s.anisotropy = {major_azimuth, ratio};

  // Kriging of the grid and its check against the truth.
  KrigingOptions kriging_options;
  kriging_options.region = Box{0, side, 0, side};
  const KrigingFit kriging(sample, fitted, Trend::degree(0), kriging_options);
  PredictOptions predict_options;
  predict_options.threads = common.threads;
  const Prediction prediction = kriging.predict(grid, predict_options);
  double squares = 0;
  std::size_t within = 0;
  for (std::size_t k = 0; k < grid.size(); ++k) {
    const double error = prediction.pred[k] - true_grid[k];
    squares += error * error;
    if (std::abs(error) <= 2 * prediction.se[k]) ++within;
  }
  const double rmse = std::sqrt(squares / double(grid.size()));
  const double coverage = double(within) / double(grid.size());

  CrossValidationOptions cv_options;
  cv_options.threads = common.threads;
  const CrossValidation cv =
      cross_validate(sample, fitted, Trend::degree(0), cv_options);

  // Files.
  samples_file.write_csv(
      {{"x", sample.points.x}, {"y", sample.points.y}, {"z", sample.values()}});
  const Points cells = grid.points();
  kriged_csv.write_csv({{"x", cells.x},
                        {"y", cells.y},
                        {"pred", prediction.pred},
                        {"se", prediction.se},
                        {"truth", true_grid}});
  kriged_tif.write_geotiff(
      grid, {{"pred", prediction.pred}, {"se", prediction.se}}, "");
  const PlotLabels labels;
  const MapPanel truth_panel[] = {
      {"True field (seed " + std::to_string(args.seed) + ")", "z", true_grid}};
  plot_maps(truth_plot, grid, truth_panel, sample.points, labels);
  plot_variogram(variogram_plot, variogram, &fitted, labels);
  const MapPanel kriged_panels[] = {
      {"Kriged z", "z", prediction.pred},
      {"Standard error", "standard error", prediction.se}};
  plot_maps(maps_plot, grid, kriged_panels, sample.points, labels);
  plot_cross_validation(cv_plot, cv, labels);
  for (Output *o : {&samples_file, &kriged_csv, &kriged_tif}) o->commit();
  for (AtomicFile *f : {&truth_plot, &variogram_plot, &maps_plot, &cv_plot})
    f->commit();

  // Report.
  const Structure &true_nugget = *structure_of(truth, StructureType::nugget);
  const Structure &true_sph = *structure_of(truth, StructureType::spherical);
  const Structure *fitted_nugget = structure_of(fitted, StructureType::nugget);
  const Structure &fitted_sph = *structure_of(fitted, StructureType::spherical);
  auto row = [](const char *what, const std::string &a, const std::string &b) {
    std::printf("  %-28s %-12s %s\n", what, a.c_str(), b.c_str());
  };
  std::printf(
      "A Gaussian field with a known model on a %zu x %zu grid over a %g x %g "
      "square (seed %llu),\n"
      "measured at %zu random points; the model's nugget is the measurement "
      "noise.\n\n",
      grid.nx, grid.ny, side, side, static_cast<unsigned long long>(args.seed),
      sample.size());
  std::printf(
      "Semivariograms along %g° and %g° (± %g°), a model fitted along "
      "each:\n\n",
      major_azimuth, minor_azimuth, direction_tolerance);
  row("", "true", "fitted");
  row("nugget", number(true_nugget.psill),
      number(fitted_nugget ? fitted_nugget->psill : 0));
  row("partial sill (Sph)", number(true_sph.psill), number(fitted_sph.psill));
  row("range along the major axis", number(true_sph.range),
      number(fitted_sph.range));
  row("azimuth of the major axis", number(true_sph.anisotropy.azimuth),
      number(fitted_sph.anisotropy.azimuth) + " (given)");
  row("ratio minor/major range", number(true_sph.anisotropy.ratio),
      number(fitted_sph.anisotropy.ratio));
  std::printf("\n  true model:   %s\n  fitted model: %s\n\n", true_model_text,
              format_model(fitted).c_str());
  std::printf("Ordinary kriging of the %zu cells with the fitted model:\n",
              grid.size());
  std::printf("  RMSE against the true field            %s\n",
              number(rmse).c_str());
  std::printf(
      "  true values within two standard errors %.1f %% (95 %% expected)\n\n",
      100 * coverage);
  std::printf(
      "Leave-one-out cross-validation: RMSE %s, mean z %s, variance of z %s, "
      "|z| <= 2 for %.1f %%\n\n",
      number(cv.rmse).c_str(), number(cv.mean_z).c_str(),
      number(cv.var_z).c_str(), 100 * cv.share_within_2);
  const double seconds = std::chrono::duration<double>(
                             std::chrono::steady_clock::now() - start_time)
                             .count();
  const std::string data = path("samples.csv");
  std::printf(
      "Wrote to %s/ in %.1f s: samples.csv (the data), kriged.csv and "
      "kriged.tif (pred, se),\n"
      "truth.png, variogram.png, kriged.png and cv.png. The same steps by "
      "hand:\n"
      "  tesk variogram %s --directions 60,150 --angle-tol 22.5 --plot vg.png\n"
      "  tesk fit %s --directions 60,150 --angle-tol 22.5 \\\n"
      "      --model \"0.1 Nug + 1 Sph(30, anis = (60, %.2f))\"\n"
      "  tesk krige %s --model \"MODEL\" --grid 0:100:40,0:100:40 --plot "
      "map.png -o map.tif\n",
      folder.c_str(), seconds, data.c_str(), data.c_str(), ratio, data.c_str());
}

}  // namespace tesk::cli
