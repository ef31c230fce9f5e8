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
// Cells are 100 / 40 = 2.5 wide, so their centres run from 1.25 to 98.75. report_files spells this
// grid out as 0:100:40 in the commands it prints, so a change here has to be made there too.
constexpr std::size_t cells_per_side = 40;
constexpr std::size_t sample_count = 300;
// Parsed by simulate_truth and printed as it stands by report_models, which looks up both a nugget
// and a spherical structure in it without a null check. An edit must keep one of each.
constexpr const char *true_model_text =
    "0.05 Nug + 1 Sph(40, anis = (60, 0.5))";
// The minor axis is the major one turned by 90 degrees: 60 + 90 = 150. These three numbers are
// also typed into the commands that report_files prints.
constexpr double major_azimuth = 60, minor_azimuth = 150,
                 direction_tolerance = 22.5;

std::string number(double value) { return format_number(value, 4); }

// The first structure of a type, or null.
const Structure *structure_of(const Model &model, StructureType type) {
  // The pointer goes into the model's own list, so it holds only while that model lives and its
  // structures are not changed.
  for (const Structure &s : model.structures)
    if (s.type == type) return &s;
  return nullptr;
}

// The truth: one realisation, simulated jointly at the cell centres and
// at random sample points, so that the samples are measurements of the
// same field (the nugget being their noise).
struct Truth {
  Model model;
  Grid grid;
  // In the order of grid.points(), so that field[k], pred[k] and se[k] all speak of cell k.
  std::vector<double> field;  // at the cell centres
  Sample sample;
};

Truth simulate_truth(const CommonOptions &common, std::uint64_t seed) {
  Truth t;
  t.model = parse_model(true_model_text);
  t.grid.dx = t.grid.dy = side / double(cells_per_side);
  t.grid.x0 = t.grid.y0 = t.grid.dx / 2;
  t.grid.nx = t.grid.ny = cells_per_side;
  // The list starts with the 40 * 40 = 1600 cell centres and the 300 sample points are appended
  // below, 1900 in all. The split of the simulated values further down depends on this order.
  Points locations = t.grid.points();
  Points samples;
  std::mt19937_64 random(seed);  // its sequence is fixed by the standard
  // The shift keeps the top 53 bits, as many as a double holds exactly, and the scaling brings
  // them into 0 up to but not including side. A draw of 2^63 becomes 2^52, then 0.5, then 50.
  // std::uniform_real_distribution would not do here: its results may differ between standard
  // libraries, and with them the points of a given seed.
  auto uniform = [&] { return double(random() >> 11) * 0x1p-53 * side; };
  for (std::size_t k = 0; k < sample_count; ++k) {
    // x is drawn before y, in statements of their own, so the order of the draws is fixed.
    // Swapping them would give other points for the same seed.
    samples.x.push_back(uniform());
    samples.y.push_back(uniform());
  }
  locations.x.insert(locations.x.end(), samples.x.begin(), samples.x.end());
  locations.y.insert(locations.y.end(), samples.y.begin(), samples.y.end());
  SimulationOptions simulation;
  simulation.seed = seed;
  simulation.threads = common.threads;
  const Realisations simulated = simulate(locations, t.model, simulation);
  // A span owns nothing, so `simulated` has to stay alive until both parts have been copied out of
  // it.
  const std::span<const double> field = simulated.realisation(0);
  // An iterator, not a count: it stands at value 1600, the first one simulated at a sample point.
  // What lies before it becomes the field, and the 300 values from it on become the measurements.
  const auto cells = field.begin() + long(t.grid.size());
  t.field.assign(field.begin(), cells);
  t.sample = make_sample(samples, std::vector<double>(cells, field.end()));
  return t;
}

// Directional semivariograms along the major and the minor axis, and the
// anisotropic model the API estimates from them: a nugget and a spherical
// structure fitted along each, starting from values taken from the data.
struct Estimated {
  ExperimentalVariogram variogram;
  AnisotropyEstimate anisotropy;
};

Estimated estimate_model(const CommonOptions &common, const Sample &sample) {
  VariogramOptions options;
  options.threads = common.threads;
  const double azimuths[] = {major_azimuth, minor_azimuth};
  options.directions = directions_at(azimuths, direction_tolerance);
  // The variogram is stored first and the estimate left empty, because the next step reads the
  // variogram from `e`.
  Estimated e{experimental_variogram(sample, Estimator::semivariogram, options),
              {}};
  // The start model says which structures to fit, a nugget and a spherical one. report_models
  // counts on finding the spherical one in the result.
  e.anisotropy = estimate_anisotropy(
      e.variogram, parse_start_model("0 Nug + 0 Sph(0)"), {}, 0, 1);
  return e;
}

// Kriging of the grid, its check against the truth, and cross-validation.
struct Checked {
  Prediction prediction;
  // coverage is a share from 0 to 1; report_checks multiplies it by 100 for printing.
  double rmse = 0, coverage = 0;
  CrossValidation cv;
};

Checked krige_and_check(const CommonOptions &common, const Truth &truth,
                        const Model &fitted) {
  Checked c;
  KrigingOptions kriging_options;
  // The whole square rather than the extent of the samples, which being random need not reach its
  // edges.
  kriging_options.region = Box{0, side, 0, side};
  const Sample &sample = truth.sample;
  const KrigingFit kriging(sample, fitted, Trend::degree(0), kriging_options);
  PredictOptions predict_options;
  predict_options.threads = common.threads;
  c.prediction = kriging.predict(truth.grid, predict_options);
  double squares = 0;
  std::size_t within = 0;
  for (std::size_t k = 0; k < truth.grid.size(); ++k) {
    // With pred 1.2, truth 0.8 and se 0.25 the error is 0.4: squares grows by 0.16, and the cell
    // counts as within because 0.4 <= 0.5. A cell exactly at two standard errors counts too.
    const double error = c.prediction.pred[k] - truth.field[k];
    squares += error * error;
    if (std::abs(error) <= 2 * c.prediction.se[k]) ++within;
  }
  c.rmse = std::sqrt(squares / double(truth.grid.size()));
  c.coverage = double(within) / double(truth.grid.size());
  CrossValidationOptions cv_options;
  cv_options.threads = common.threads;
  // The same model and the same constant trend as the kriging above, so that the scores describe
  // the predictor that made the map.
  c.cv = cross_validate(sample, fitted, Trend::degree(0), cv_options);
  return c;
}

// The demonstration's files, made before the work so that an unwritable
// folder is found first; they appear complete or not at all.
struct DemoFiles {
  explicit DemoFiles(const std::string &folder)
      : samples_file(folder + "/samples.csv"),
        kriged_csv(folder + "/kriged.csv"),
        kriged_tif(folder + "/kriged.tif"),
        truth_plot(folder + "/truth.png"),
        variogram_plot(folder + "/variogram.png"),
        maps_plot(folder + "/kriged.png"),
        cv_plot(folder + "/cv.png") {}
  // write_files unpacks these members by position, not by name. Reordering two of the same type,
  // or adding one, must be matched in its structured binding, or content would go to the wrong
  // file without a compile error.
  Output samples_file, kriged_csv, kriged_tif;
  OutputFile truth_plot, variogram_plot, maps_plot, cv_plot;
};

// The data, the kriged grid (CSV and GeoTIFF) and the plots.
void write_files(DemoFiles &files, std::uint64_t seed, const Truth &truth,
                 const Estimated &estimated, const Checked &checked) {
  auto &[samples_file, kriged_csv, kriged_tif, truth_plot, variogram_plot,
         maps_plot, cv_plot] = files;
  const Sample &sample = truth.sample;
  const Prediction &prediction = checked.prediction;
  samples_file.write_csv(
      {{"x", sample.points.x}, {"y", sample.points.y}, {"z", sample.values()}});
  const Points cells = truth.grid.points();
  // Coordinates come in the same order as the predictions and the true field, so each CSV row
  // joins its five columns by index alone.
  kriged_csv.write_csv({{"x", cells.x},
                        {"y", cells.y},
                        {"pred", prediction.pred},
                        {"se", prediction.se},
                        {"truth", truth.field}});
  kriged_tif.write_geotiff(
      truth.grid, {{"pred", prediction.pred}, {"se", prediction.se}}, "");
  const PlotLabels labels;
  const MapPanel truth_panel[] = {
      {"True field (seed " + std::to_string(seed) + ")", "z", truth.field}};
  plot_maps(truth_plot, truth.grid, truth_panel, sample.points, labels);
  plot_variogram(variogram_plot, estimated.variogram,
                 &estimated.anisotropy.model, labels);
  const MapPanel kriged_panels[] = {
      {"Kriged z", "z", prediction.pred},
      {"Standard error", "standard error", prediction.se}};
  plot_maps(maps_plot, truth.grid, kriged_panels, sample.points, labels);
  plot_cross_validation(cv_plot, checked.cv, labels);
  // Commits start only after every table and plot has been produced, so a failure while drawing
  // the last plot leaves none of the seven files committed. They then run one by one, tables
  // first.
  for (Output *o : {&samples_file, &kriged_csv, &kriged_tif}) o->commit();
  for (OutputFile *f : {&truth_plot, &variogram_plot, &maps_plot, &cv_plot})
    f->commit();
}

// The true and the fitted model side by side.
void report_models(const Truth &truth, const Model &fitted,
                   std::uint64_t seed) {
  const Structure &true_nugget =
      *structure_of(truth.model, StructureType::nugget);
  const Structure &true_sph =
      *structure_of(truth.model, StructureType::spherical);
  // Kept as a pointer because a fitted model without a nugget is accepted here; the table then
  // shows 0 for it.
  const Structure *fitted_nugget = structure_of(fitted, StructureType::nugget);
  const Structure &fitted_sph = *structure_of(fitted, StructureType::spherical);
  auto row = [](const char *what, const std::string &a, const std::string &b) {
    std::printf("  %-28s %-12s %s\n", what, a.c_str(), b.c_str());
  };
  // The seed is cast because %llu takes an unsigned long long, and std::uint64_t may be a
  // different type of the same size.
  std::printf(
      "A Gaussian field with a known model on a %zu x %zu grid over a %g x %g "
      "square (seed %llu),\n"
      "measured at %zu random points; the model's nugget is the measurement "
      "noise.\n\n",
      truth.grid.nx, truth.grid.ny, side, side,
      static_cast<unsigned long long>(seed), truth.sample.size());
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
  // Marked as given because the azimuth follows from the directions chosen for the variogram, not
  // from a search over angles.
  row("azimuth of the major axis", number(true_sph.anisotropy.azimuth),
      number(fitted_sph.anisotropy.azimuth) + " (given)");
  // The true ratio of 0.5 with a major range of 40 means a range of 20 along the minor axis.
  row("ratio minor/major range", number(true_sph.anisotropy.ratio),
      number(fitted_sph.anisotropy.ratio));
  std::printf("\n  true model:   %s\n  fitted model: %s\n\n", true_model_text,
              format_model(fitted).c_str());
}

void report_checks(const Checked &c, std::size_t cells) {
  std::printf("Ordinary kriging of the %zu cells with the fitted model:\n",
              cells);
  std::printf("  RMSE against the true field            %s\n",
              number(c.rmse).c_str());
  // A coverage of 0.95, which is 1520 of the 1600 cells, prints as 95.0 %.
  std::printf(
      "  true values within two standard errors %.1f %% (95 %% expected)\n\n",
      100 * c.coverage);
  std::printf(
      "Leave-one-out cross-validation: RMSE %s, mean z %s, variance of z %s, "
      "|z| <= 2 for %.1f %%\n\n",
      number(c.cv.rmse).c_str(), number(c.cv.mean_z).c_str(),
      number(c.cv.var_z).c_str(), 100 * c.cv.share_within_2);
}

void report_files(const std::string &folder, double seconds, double ratio) {
  const std::string data = folder + "/samples.csv";
  // The arguments must follow the order of the placeholders: the data path appears once in each of
  // the three commands, with the ratio between the second and the third. The ratio is cut to two
  // decimals, so 0.5123 is shown as 0.51.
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

}  // namespace

void run_demo(const CommonOptions &common, const DemoArgs &args) {
  const auto start_time = std::chrono::steady_clock::now();
  const std::string folder = args.out.empty() ? "." : args.out;
  std::error_code error;
  // The overload with an error code does not throw for a file system failure, so it can be
  // reported as a FileError, which ends the command with exit status 1. A folder that already
  // exists is no error.
  std::filesystem::create_directories(folder, error);
  if (error)
    throw FileError("cannot make the folder " + folder + ": " +
                    error.message());
  DemoFiles files(folder);
  const Truth truth = simulate_truth(common, args.seed);
  const Estimated estimated = estimate_model(common, truth.sample);
  // A reference into `estimated`, which therefore has to outlive the kriging and the reports.
  const Model &fitted = estimated.anisotropy.model;
  const Checked checked = krige_and_check(common, truth, fitted);
  write_files(files, args.seed, truth, estimated, checked);
  // Reports come after write_files has committed, so nothing is printed about results whose files
  // could not be written.
  report_models(truth, fitted, args.seed);
  report_checks(checked, truth.grid.size());
  // Covers the run from making the folder to the printed reports. The steady clock is not moved by
  // changes to the system time.
  const double seconds = std::chrono::duration<double>(
                             std::chrono::steady_clock::now() - start_time)
                             .count();
  report_files(folder, seconds, estimated.anisotropy.ratio);
}

}  // namespace tesk::cli
