// tesk: variograms, model fitting, kriging, cross-validation and simulation
// from CSV files.
#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <new>
#include <string>

#include "commands.hpp"
#include "csv.hpp"
#include "errors.hpp"
#include "grid_syntax.hpp"
#include "tesk/errors.hpp"

namespace {

using namespace tesk::cli;

const char *model_help =
    "the covariance model: structures joined by +, each PSILL TYPE(RANGE) with "
    "TYPE Sph, Exp, "
    "Gau or Mat (add \", nu = NU\" for Mat) and \", anis = (AZIMUTH, RATIO)\" "
    "for geometric "
    "anisotropy (azimuth of the major axis in degrees clockwise from north, "
    "minor/major range "
    "ratio); the nugget as PSILL Nug. Example: \"0.05 Nug + 0.6 Sph(900)\"";

// Checks of option values with messages that say what is wanted.
double number_of(const std::string &text, std::string &error) {
  double value = 0;
  try {
    std::size_t used = 0;
    value = std::stod(text, &used);
    if (used != text.size()) error = "\"" + text + "\" is not a number";
  } catch (const std::exception &) {
    error = "\"" + text + "\" is not a number";
  }
  return value;
}

const CLI::Validator positive(
    [](std::string &text) {
      std::string error;
      const double value = number_of(text, error);
      if (error.empty() && !(value > 0)) error = "must be > 0, got " + text;
      return error;
    },
    "> 0");

const CLI::Validator non_negative(
    [](std::string &text) {
      std::string error;
      const double value = number_of(text, error);
      if (error.empty() && !(value >= 0)) error = "must be >= 0, got " + text;
      return error;
    },
    ">= 0");

const CLI::Validator angle_tolerance(
    [](std::string &text) {
      std::string error;
      const double value = number_of(text, error);
      if (error.empty() && !(value >= 0 && value <= 180))
        error = "must be between 0 and 180 degrees, got " + text;
      return error;
    },
    "0..180");

const CLI::Validator at_least_two(
    [](std::string &text) {
      std::string error;
      const double value = number_of(text, error);
      if (error.empty() && !(value >= 2))
        error = "must be 2 or more, got " + text;
      return error;
    },
    ">= 2");

void add_data_options(CLI::App *sub, CommonOptions &common,
                      bool positional = true) {
  if (positional)
    sub->add_option(
           "DATA", common.data,
           "the data: a CSV file with a header row ('-': standard input)")
        ->required()
        ->type_name("FILE.csv");
  sub->add_option("--x", common.x, "column of the x coordinate")
      ->capture_default_str();
  sub->add_option("--y", common.y, "column of the y coordinate")
      ->capture_default_str();
  sub->add_option("--z", common.z, "column of the variable")
      ->capture_default_str();
  sub->add_flag("--log", common.log,
                "use the natural logarithm of the variable");
}

void add_output_options(CLI::App *sub, CommonOptions &common, bool output,
                        const char *plot_help) {
  if (output)
    sub->add_option("-o,--output", common.output,
                    "write the table to FILE (default: standard output)")
        ->type_name("FILE");
  sub->add_option("--threads", common.threads, "threads to use (0: all cores)")
      ->capture_default_str();
  sub->add_option("--plot", common.plot, plot_help)
      ->type_name("FILE.png|FILE.svg");
}

void add_variogram_options(CLI::App *sub, VariogramArgs &args) {
  sub->add_option("--type", args.type,
                  "estimator: semivariogram, cross, covariance, correlogram, "
                  "general-relative, "
                  "pairwise-relative, log, rodogram, madogram")
      ->capture_default_str();
  sub->add_option("--z2", args.z2,
                  "second variable's column, for --type cross");
  sub->add_flag("--robust", args.robust,
                "Cressie-Hawkins robust estimate of the semivariogram");
  sub->add_option("--trim", args.trim, "use only values within LOW and HIGH")
      ->type_name("LOW,HIGH");
  sub->add_option("--lag-size", args.lag_size,
                  "width of a lag class (default: cutoff / 15)")
      ->check(positive);
  sub->add_option("--lags", args.lags,
                  "number of lag classes (default 15, cutoff a third of the "
                  "data's diagonal)")
      ->check(positive);
  sub->add_option("--lag-tol", args.lag_tol,
                  "half-width of a lag class (default: lag size / 2)")
      ->check(positive);
  sub->add_option("--classes", args.classes,
                  "lag classes: centred (on multiples of --lag-size) or gstat "
                  "(between boundaries, [0,w], (w,2w], ...; implied by --width "
                  "and --boundaries)")
      ->check(CLI::IsMember({"centred", "gstat"}))
      ->capture_default_str();
  sub->add_option("--cutoff", args.cutoff,
                  "largest distance of a pair (default: a third of the data's "
                  "diagonal)")
      ->check(positive);
  sub->add_option("--width", args.width,
                  "width of gstat's lag classes (default: cutoff / 15)")
      ->check(positive);
  sub->add_option("--boundaries", args.boundaries,
                  "gstat's lag classes between these distances, e.g. "
                  "0,100,200,400")
      ->delimiter(',')
      ->type_name("B,...");
  sub->add_option("--directions", args.directions,
                  "azimuths in degrees clockwise from north, e.g. 0,45,90,135 "
                  "(default: all "
                  "directions together)")
      ->delimiter(',')
      ->type_name("AZ,...");
  sub->add_option("--angle-tol", args.angle_tol,
                  "half-width of each direction's angle class in degrees "
                  "(default: 90 / number of "
                  "directions)")
      ->check(angle_tolerance);
  sub->add_option(
         "--bandwidth", args.bandwidth,
         "largest distance of a pair from its direction's line (default: none)")
      ->check(non_negative);
}

void add_kriging_options(CLI::App *sub, KrigingArgs &args) {
  sub->add_option("--model", args.model, model_help)
      ->required()
      ->type_name("TEXT");
  sub->add_option("--trend", args.trend,
                  "degree of the polynomial trend in x and y: 0 (ordinary "
                  "kriging), 1 or 2")
      ->check(CLI::IsMember({0, 1, 2}))
      ->capture_default_str();
  sub->add_option("--nmax", args.nmax,
                  "local neighbourhood: at most N nearest data (default: all)")
      ->check(positive)
      ->type_name("N");
  sub->add_option("--nmin", args.nmin,
                  "local neighbourhood: at least N data, or the result is NaN "
                  "(default 1)")
      ->check(positive)
      ->type_name("N");
  sub->add_option(
         "--maxdist", args.maxdist,
         "local neighbourhood: only data within this (anisotropic) distance")
      ->check(positive)
      ->type_name("D");
}

void add_target_options(CLI::App *sub, TargetArgs &args, const char *what) {
  sub->add_option(
         "--at", args.at,
         std::string(what) + " at the points of a CSV file (columns --x, --y)")
      ->type_name("POINTS.csv");
  sub->add_option("--grid", args.grid,
                  std::string(what) + " on a grid (see below)")
      ->type_name("XMIN:XMAX:NX,YMIN:YMAX:NY");
  sub->add_option("--cell", args.cell,
                  "square cells of this size (with --grid XMIN:XMAX,YMIN:YMAX, "
                  "or alone)")
      ->type_name("SIZE");
  sub->add_option("--crs", args.crs,
                  "coordinate system of a GeoTIFF output, e.g. EPSG:28992")
      ->type_name("CRS");
}

const std::string grid_footer =
    std::string("\nGrids: --grid ") + grid_syntax +
    "\nExample: --grid 178500:181500:60,329500:334000:90 or --grid "
    "178500:181500,329500:334000 --cell 50."
    "\nWith -o FILE.tif a grid is written as a GeoTIFF, one band per column.";

}  // namespace

int main(int argc, char **argv) {
  CLI::App app{
      "tesk: variograms, variogram models, kriging, cross-validation and "
      "Gaussian "
      "simulation of data in the plane, from CSV files.",
      "tesk"};
  app.set_version_flag("--version", std::string("tesk ") + TESK_VERSION);
  app.require_subcommand(1);
  app.footer(
      "Run 'tesk SUBCOMMAND --help' for a subcommand's options; 'tesk demo' "
      "shows them all at "
      "work.\nExit status: 0 done, 1 a problem with the data, a file or the "
      "numbers, 2 a "
      "problem with the command line.");

  CommonOptions common;
  VariogramArgs variogram_args;
  CloudArgs cloud_args;
  FitArgs fit_args;
  KrigeArgs krige_args;
  CvArgs cv_args;
  SimulateArgs simulate_args;
  DemoArgs demo_args;

  auto *variogram =
      app.add_subcommand("variogram", "directional experimental variograms");
  add_data_options(variogram, common);
  add_variogram_options(variogram, variogram_args);
  variogram
      ->add_option("--model", variogram_args.model,
                   "a model to draw over the variogram on --plot")
      ->type_name("TEXT");
  add_output_options(variogram, common, true,
                     "draw the variogram, a direction per colour");
  variogram->footer(
      "\nColumns: azimuth,lag,npairs,dist,gamma: one row per direction and lag "
      "class with pairs, numbered from 0 as the API numbers them: class k "
      "holds the pairs nearest to k times the lag size, or with gstat's "
      "classes those between boundaries k and k+1.");

  auto *cloud = app.add_subcommand(
      "cloud", "the variogram cloud: every pair within a distance");
  add_data_options(cloud, common);
  cloud
      ->add_option("--max-dist", cloud_args.max_dist,
                   "largest distance of a pair")
      ->required()
      ->check(non_negative)
      ->type_name("D");
  cloud
      ->add_option("--direction", cloud_args.direction,
                   "azimuth in degrees clockwise from north")
      ->capture_default_str();
  cloud
      ->add_option("--angle-tol", cloud_args.angle_tol,
                   "half-width of the angle class (default 90: all)")
      ->check(angle_tolerance);
  cloud
      ->add_option("--bandwidth", cloud_args.bandwidth,
                   "largest distance of a pair from the direction's line")
      ->check(non_negative);
  add_output_options(cloud, common, true, "draw the cloud");
  cloud->footer(
      "\nColumns: i,j (data rows, counted from 1 among the rows "
      "used),dist,gamma.");

  auto *fit = app.add_subcommand(
      "fit", "fit a variogram model; prints the fitted model");
  add_data_options(fit, common);
  fit->add_option(
         "--model", fit_args.model,
         std::string(model_help) + ". Its values are the starting values")
      ->required()
      ->type_name("TEXT");
  fit->add_option("--weights", fit_args.weights,
                  "weights of the lags: npairs_h2 (N/h^2), cressie "
                  "(N/gamma^2), npairs, equal")
      ->capture_default_str();
  fit->add_flag("--anisotropy", fit_args.anisotropy,
                "estimate the anisotropy: fit the isotropic --model along the "
                "first two --directions (the major axis first) and print the "
                "anisotropic model");
  add_variogram_options(fit, fit_args.variogram);
  add_output_options(fit, common, false,
                     "draw the variogram with the fitted model");
  fit->footer(
      "\nThe model is fitted to the first direction of --directions; with "
      "anisotropy, give the "
      "major axis's azimuth first. Standard output gets the model text alone, "
      "for --model of "
      "krige, cv and simulate.");

  auto *krige = app.add_subcommand(
      "krige", "universal kriging: predictions and standard errors");
  add_data_options(krige, common);
  add_kriging_options(krige, krige_args.kriging);
  add_target_options(krige, krige_args.targets, "predict");
  add_output_options(
      krige, common, true,
      "draw maps of the prediction and standard error (grids only)");
  krige->footer("\nColumns: x,y,pred,se." + grid_footer);

  auto *cv = app.add_subcommand("cv", "cross-validation of a kriging model");
  add_data_options(cv, common);
  add_kriging_options(cv, cv_args.kriging);
  cv->add_option("--folds", cv_args.folds,
                 "K-fold cross-validation (default: leave-one-out)")
      ->check(at_least_two)
      ->type_name("K");
  cv->add_option("--seed", cv_args.seed, "seed of the split into folds")
      ->capture_default_str();
  add_output_options(cv, common, true,
                     "draw the errors against the predictions");
  cv->footer(
      "\nColumns: x,y,observed,pred,error,se,zscore (error = pred - observed). "
      "The summary goes to standard error.");

  auto *simulate = app.add_subcommand(
      "simulate", "Gaussian random fields, unconditional or conditional");
  add_data_options(simulate, common, false);
  add_target_options(simulate, simulate_args.targets, "simulate");
  simulate->add_option("--model", simulate_args.model, model_help)
      ->required()
      ->type_name("TEXT");
  simulate
      ->add_option("--seed", simulate_args.seed,
                   "seed: the same seed gives the same fields")
      ->required();
  simulate->add_option("--nsim", simulate_args.nsim, "number of realisations")
      ->check(positive)
      ->capture_default_str();
  simulate
      ->add_option("--condition", simulate_args.condition,
                   "data the realisations honour (columns --x, --y, --z)")
      ->type_name("DATA.csv");
  simulate
      ->add_option("--trend", simulate_args.trend,
                   "trend degree for --condition: 0, 1 or 2")
      ->check(CLI::IsMember({0, 1, 2}))
      ->capture_default_str();
  add_output_options(simulate, common, true,
                     "draw maps of the first realisations (grids only)");
  simulate->footer("\nColumns: x,y,sim1,...,simN." + grid_footer);

  auto *demo = app.add_subcommand(
      "demo", "a worked example on a simulated field, in seconds");
  demo->add_option("--out", demo_args.out, "folder for the plots and tables")
      ->capture_default_str();
  demo->add_option("--seed", demo_args.seed,
                   "seed of the simulated field and the samples")
      ->capture_default_str();
  demo->add_option("--threads", common.threads, "threads to use (0: all cores)")
      ->capture_default_str();
  demo->footer(
      "\nWrites samples.csv (the data), kriged.csv and kriged.tif (pred, se) "
      "and the plots "
      "truth.png, variogram.png, kriged.png and cv.png into the folder.");

  if (argc == 1) {
    std::cerr << app.help();
    return exit_usage_error;
  }
  if (argv[1][0] != '-') {
    bool known = false;
    for (const auto *sub : app.get_subcommands({}))
      known = known || sub->get_name() == argv[1];
    if (!known) {
      std::cerr << "tesk: unknown subcommand \"" << argv[1]
                << "\" (there are variogram, cloud, fit, krige, cv, simulate "
                   "and demo)\n";
      return exit_usage_error;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success &e) {
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError &e) {
    std::string hint = "tesk --help";
    for (const auto *sub : app.get_subcommands())
      hint = "tesk " + sub->get_name() + " --help";
    std::cerr << "tesk: " << e.what() << "\n(see '" << hint << "')\n";
    return exit_usage_error;
  }

  try {
    if (variogram->parsed()) run_variogram(common, variogram_args);
    if (cloud->parsed()) run_cloud(common, cloud_args);
    if (fit->parsed()) run_fit(common, fit_args);
    if (krige->parsed()) run_krige(common, krige_args);
    if (cv->parsed()) run_cv(common, cv_args);
    if (simulate->parsed()) run_simulate(common, simulate_args);
    if (demo->parsed()) run_demo(common, demo_args);
  } catch (const UsageError &e) {
    std::cerr << "tesk: " << e.what() << '\n';
    return exit_usage_error;
  } catch (const CsvError &e) {
    std::cerr << "tesk: " << e.what() << '\n';
    return exit_data_error;
  } catch (const FileError &e) {
    std::cerr << "tesk: " << e.what() << '\n';
    return exit_data_error;
  } catch (const tesk::InvalidArgument &e) {
    // What the API refuses concerns the data (or the model with the data).
    const std::string &data =
        simulate->parsed() ? simulate_args.condition : common.data;
    std::cerr << "tesk: " << (data.empty() ? "" : data + ": ") << e.what()
              << '\n';
    return exit_data_error;
  } catch (const tesk::Error &e) {
    std::cerr << "tesk: " << e.what() << '\n';
    return exit_data_error;
  } catch (const std::bad_alloc &) {
    std::cerr << "tesk: not enough memory\n";
    return exit_data_error;
  }
  return 0;
}
