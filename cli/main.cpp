// tesk: variograms, model fitting, kriging, cross-validation and simulation
// from CSV files.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "commands.hpp"
#include "csv.hpp"
#include "errors.hpp"
#include "grid_syntax.hpp"
#include "interrupt.hpp"
#include "simulate_grid.hpp"
#include "mpi.hpp"
#include "tesk/errors.hpp"
#include "variants.hpp"

namespace {

using namespace tesk::cli;

// One text for the options that take a full model: add_kriging_options (krige and cv), fit and
// simulate. fit appends a sentence to it, so it must not end in a full stop.
const char *model_help =
    "the covariance model: structures joined by +, each PSILL TYPE(RANGE) with "
    "TYPE Sph, Exp, "
    "Gau or Mat (add \", nu = NU\" for Mat) and \", anis = (AZIMUTH, RATIO)\" "
    "for geometric "
    "anisotropy (azimuth of the major axis in degrees clockwise from north, "
    "minor/major range "
    "ratio); the nugget as PSILL Nug. Example: \"0.05 Nug + 0.6 Sph(900)\"";

// An option's value as a message shows it: as typed when short, otherwise
// quoted and cut (quote_input).
std::string echo(const std::string &text) {
  // The limit of 40 counts bytes, not characters. Control characters such as a newline or an
  // escape also send the text through quote_input, so that they cannot break up the message on the
  // terminal.
  const bool plain = text.size() <= 40 &&
                     std::all_of(text.begin(), text.end(), [](char c) {
                       // The cast matters where char is signed: the bytes of UTF-8 letters would
                       // be negative and count as control characters.
                       return static_cast<unsigned char>(c) >= 0x20;
                     });
  return plain ? text : quote_input(text);
}

// Checks of option values with messages that say what is wanted.
double number_of(const std::string &text, std::string &error) {
  // error is written on failure and left alone on success, so the caller must pass an empty string
  // and test it before using the result. stod stops at the first character it cannot use: "3x"
  // gives value 3 with used = 1, and comparing used with the length of 2 is what refuses it.
  double value = 0;
  try {
    std::size_t used = 0;
    value = std::stod(text, &used);
    if (used != text.size()) error = quote_input(text) + " is not a number";
  } catch (const std::exception &) {
    // stod throws both for text without a number and for one beyond the range of a double, such as
    // 1e999; the two get the same message.
    error = quote_input(text) + " is not a number";
  }
  return value;
}

CLI::Validator number_check(bool (*accept)(double), const char *wanted,
                            const char *description) {
  // To CLI11 an empty string from a validator means the value is accepted, and other text is the
  // error. The lambda keeps the pointers accept and wanted for as long as the option exists, so
  // wanted has to be a string literal or live as long.
  return CLI::Validator(
      [accept, wanted](std::string &text) {
        std::string error;
        const double value = number_of(text, error);
        if (error.empty() && !accept(value))
          error = std::string("must be ") + wanted + ", got " + echo(text);
        return error;
      },
      description);
}

// NaN is refused by this check and the two after it, since comparisons with NaN are false. stod
// also reads "inf", which passes here and in non_negative; --max-dist of cloud relies on that to
// mean every pair.
const CLI::Validator positive =
    number_check([](double v) { return v > 0; }, "> 0", "> 0");
const CLI::Validator non_negative =
    number_check([](double v) { return v >= 0; }, ">= 0", ">= 0");
const CLI::Validator angle_tolerance = number_check(
    [](double v) { return v >= 0 && v <= 180; },
    "between 0 and 180 degrees", "0..180");

// A whole number in [low, high], written in digits only: no sign, no
// spaces, no exponent, and nothing clamped (CLI11 would read "-1" as the
// largest unsigned value).
CLI::Validator whole_number(std::uint64_t low, std::uint64_t high) {
  // Shown beside the option in --help: whole_number(2, 10) prints 2..10. The error message is
  // worded separately inside the lambda.
  const std::string range =
      std::to_string(low) + ".." + std::to_string(high);
  return CLI::Validator(
      [low, high](std::string &text) -> std::string {
        const std::string wanted = "a whole number from " +
                                   std::to_string(low) + " to " +
                                   std::to_string(high);
        // from_chars leaves value untouched when the number does not fit, so it is still 0 after
        // an overflow. That is why the range test below looks at ec too: with low = 0, a number of
        // 30 digits would otherwise pass as 0.
        std::uint64_t value = 0;
        const char *end = text.data() + text.size();
        const auto [stop, ec] = std::from_chars(text.data(), end, value);
        // The first character is tested separately so that an empty text or a leading sign or
        // space is refused whatever from_chars makes of it.
        const bool digits = !text.empty() && text[0] >= '0' && text[0] <= '9';
        // On overflow stop still points past the last digit, so such a number goes on to the range
        // test, while "12x", "1.5" and "1e3" leave text unread and end here.
        if (!digits || stop != end || ec == std::errc::invalid_argument)
          return "must be " + wanted + ", got " + echo(text);
        if (ec == std::errc::result_out_of_range || value < low || value > high)
          return "must be " + wanted + ", got " + echo(text);
        return {};
      },
      range);
}

// Upper limits for whole_number: seeds may use the full 64 bits, while counts of data, folds and
// realisations stay within a signed 32-bit integer, 2147483647.
constexpr std::uint64_t any_uint64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t any_count = std::numeric_limits<std::int32_t>::max();

// A memory size: a number of bytes with an optional K, M, G or T (powers
// of 1024), e.g. 512M or 1.5G. Returns the bytes, or a negative value.
double bytes_of(const std::string &text) {
  // Example: "1.5G" has the suffix G, so scale = 2^30 and the rest, "1.5", gives 1610612736 bytes.
  // The suffix may be in either case. A negative result marks bad text, so callers must test the
  // sign before using it as a size.
  if (text.empty()) return -1;
  double scale = 1;
  std::string number = text;
  switch (std::toupper(static_cast<unsigned char>(text.back()))) {
    case 'K': scale = 0x1p10; break;
    case 'M': scale = 0x1p20; break;
    case 'G': scale = 0x1p30; break;
    case 'T': scale = 0x1p40; break;
    default: scale = 0;
  }
  // A scale of 0 means the last character was no suffix: the whole text is then the number,
  // counted in bytes. A suffix alone, such as "M", leaves an empty number, which number_of
  // refuses.
  if (scale != 0) number.pop_back(); else scale = 1;
  std::string error;
  const double value = number_of(number, error);
  // The product is tested as well as the value, because a finite number times 2^40 can still
  // overflow to infinity. Zero is refused too.
  if (!error.empty() || !(value > 0) || !std::isfinite(value * scale)) return -1;
  return value * scale;
}

// This only judges the text. The option keeps the string as typed, and run_subcommand calls
// bytes_of again to get the number.
const CLI::Validator memory_size(
    [](std::string &text) {
      return bytes_of(text) > 0
                 ? std::string()
                 : "must be a size such as 800M or 4G, got " + quote_input(text);
    },
    "SIZE");

// The options are bound to fields of common, which the subcommands share; that works because
// exactly one subcommand runs. positional is false for simulate, which has no DATA argument and
// takes its optional data from --condition.
void add_data_options(CLI::App *sub, CommonOptions &common,
                      bool positional = true) {
  if (positional)
    sub->add_option(
           "DATA", common.data,
           "the data: a CSV file with a header row ('-': standard input)")
        ->required()
        ->type_name("FILE.csv");
  // capture_default_str copies the field's present value into the help text, so defaults belong in
  // the structs and must be set before the options are defined.
  sub->add_option("--x", common.x, "column of the x coordinate")
      ->capture_default_str();
  sub->add_option("--y", common.y, "column of the y coordinate")
      ->capture_default_str();
  sub->add_option("--z", common.z, "column of the variable")
      ->capture_default_str();
  sub->add_flag("--log", common.log,
                "use the natural logarithm of the variable");
}

// Separate from add_output_options because demo takes --threads but neither -o, --plot nor
// --max-memory.
void add_threads_option(CLI::App *sub, CommonOptions &common) {
  sub->add_option("--threads", common.threads, "threads to use (0: all cores)")
      ->check(whole_number(0, 65535))
      ->capture_default_str();
}

// output is false for fit, whose result is the model text on standard output rather than a table.
// plot_help differs by subcommand because each draws something else.
void add_output_options(CLI::App *sub, CommonOptions &common, bool output,
                        const char *plot_help) {
  if (output)
    sub->add_option("-o,--output", common.output,
                    "write the table to FILE (default: standard output)")
        ->type_name("FILE");
  add_threads_option(sub, common);
  sub->add_option("--plot", common.plot, plot_help)
      ->type_name("FILE.png|FILE.svg");
  // The text is checked while parsing, so a bad size is a usage error before any file is read; the
  // conversion to bytes waits for run_subcommand.
  sub->add_option("--max-memory", common.max_memory,
                  "refuse work that would need more memory than SIZE (e.g. "
                  "800M, 4G; default: the memory available)")
      ->check(memory_size)
      ->type_name("SIZE");
}

// Shared by variogram and fit, each with a VariogramArgs of its own. --model is left out on
// purpose: both define it themselves with different meanings, and CLI11 refuses a second option of
// the same name in one subcommand.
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
      ->check(whole_number(1, 1000000));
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
  // With the delimiter one argument fills the list: "0,100,200" gives three values. --directions
  // works the same way.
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

// Shared by krige and cv, so an option added here appears in both. The three neighbourhood options
// are checked one at a time here; how --nmin, --nmax and the number of data fit together is
// checked by neighbourhood, once the data size is known.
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
      ->check(whole_number(1, any_count))
      ->type_name("N");
  sub->add_option("--nmin", args.nmin,
                  "local neighbourhood: at least N data, or the result is NaN "
                  "(default 1)")
      ->check(whole_number(1, any_count))
      ->type_name("N");
  sub->add_option(
         "--maxdist", args.maxdist,
         "local neighbourhood: only data within this (anisotropic) distance")
      ->check(positive)
      ->type_name("D");
}

// what is the verb that opens the help texts, "predict" or "simulate". Which of these options
// exclude each other is not declared here: read_targets refuses --at together with a grid,
// parse_grid judges the grid text and the cell size, and check_output_for ties --crs to a GeoTIFF.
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

// A std::string built at start-up from grid_syntax, which is a compile-time constant and therefore
// ready by then. Being a std::string also lets the footers join it to a literal with +.
const std::string grid_footer =
    std::string("\nGrids: --grid ") + grid_syntax +
    "\nExample: --grid 178500:181500:60,329500:334000:90 or --grid "
    "178500:181500,329500:334000 --cell 50."
    "\nWith -o FILE.tif a grid is written as a GeoTIFF, one band per column;"
    "\nwith -o FILE.vrt as GeoTIFF parts beside a VRT that joins them (one"
    "\npart per rank under mpirun).";

// Everything the command line fills in, and the subcommands that were
// defined, so that the steps of main can share them.
struct Arguments {
  // CLI11 keeps references to these fields and writes to them while parsing, so the object must
  // stay in place until parsing is done. main declares it outside its try block for a second
  // reason: the error path still reads the file names after the CLI::App is gone.
  CommonOptions common;
  VariogramArgs variogram;
  CloudArgs cloud;
  FitArgs fit;
  KrigeArgs krige;
  CvArgs cv;
  SimulateArgs simulate;
  DemoArgs demo;
  MapArgs map;
};

struct Subcommands {
  // The CLI::App owns the subcommands; these pointers are valid only while it lives. The order of
  // the members is the order in which define_commands fills them.
  CLI::App *variogram, *cloud, *fit, *krige, *cv, *simulate, *demo, *map;
};

CLI::App *define_variogram(CLI::App &app, Arguments &a) {
  auto *sub =
      app.add_subcommand("variogram", "directional experimental variograms");
  add_data_options(sub, a.common);
  add_variogram_options(sub, a.variogram);
  // Optional here, and for drawing only: nothing is fitted to it. In fit the option of the same
  // name is required and holds starting values.
  sub->add_option("--model", a.variogram.model,
                  "a model to draw over the variogram on --plot")
      ->type_name("TEXT");
  add_output_options(sub, a.common, true,
                     "draw the variogram, a direction per colour");
  sub->footer(
      "\nColumns: azimuth,lag,npairs,dist,gamma: one row per direction and lag "
      "class with pairs, numbered from 0 as the API numbers them: class k "
      "holds the pairs nearest to k times the lag size, or with gstat's "
      "classes those between boundaries k and k+1.");
  return sub;
}

CLI::App *define_cloud(CLI::App &app, Arguments &a) {
  auto *sub = app.add_subcommand(
      "cloud", "the variogram cloud: every pair within a distance");
  add_data_options(sub, a.common);
  // non_negative lets "inf" through, which the help offers for every pair.
  sub->add_option("--max-dist", a.cloud.max_dist,
                  "largest distance of a pair (default: the variogram's cutoff, a "
                  "third of the data's bounding-box diagonal, as gstat's cloud; "
                  "inf: every pair)")
      ->check(non_negative)
      ->type_name("D");
  sub->add_option("--direction", a.cloud.direction,
                  "azimuth in degrees clockwise from north")
      ->capture_default_str();
  sub->add_option("--angle-tol", a.cloud.angle_tol,
                  "half-width of the angle class (default 90: all)")
      ->check(angle_tolerance);
  sub->add_option("--bandwidth", a.cloud.bandwidth,
                  "largest distance of a pair from the direction's line")
      ->check(non_negative);
  add_output_options(sub, a.common, true, "draw the cloud");
  sub->footer(
      "\nColumns: i,j (data rows, counted from 1 among the rows "
      "used),dist,gamma.");
  return sub;
}

CLI::App *define_fit(CLI::App &app, Arguments &a) {
  auto *sub = app.add_subcommand(
      "fit", "fit a variogram model; prints the fitted model");
  add_data_options(sub, a.common);
  // The starting model has its own help text, made of model_help and one more sentence; a
  // temporary string is enough because CLI11 keeps a copy.
  sub->add_option(
         "--model", a.fit.model,
         std::string(model_help) + ". Its values are the starting values")
      ->required()
      ->type_name("TEXT");
  sub->add_option("--weights", a.fit.weights,
                  "weights of the lags: npairs_h2 (N/h^2), cressie "
                  "(N/gamma^2), npairs, equal")
      ->capture_default_str();
  sub->add_flag("--anisotropy", a.fit.anisotropy,
                "estimate the anisotropy: with wls, fit the isotropic --model "
                "along the first two --directions (the major axis first) and "
                "print the anisotropic model; with reml or ml, by likelihood");
  sub->add_option("--method", a.fit.method,
                  "wls: weighted least squares to the variogram; reml or ml: "
                  "(restricted) maximum likelihood of the data")
      ->check(CLI::IsMember({"wls", "reml", "ml"}))
      ->capture_default_str();
  // No default is printed from the field, since it depends on the other options; the help text
  // describes it in words.
  sub->add_option("--trend", a.fit.trend,
                  "reml/ml: trend degree 0, 1 or 2 (with --model auto the "
                  "largest tried, default 1)")
      ->check(CLI::IsMember({0, 1, 2}));
  sub->add_flag("--fit-nu", a.fit.fit_nu,
                "reml/ml: estimate Matern's nu in [0.5, 2.5]");
  // Binds to the VariogramArgs inside FitArgs, not to a.variogram, so fit and variogram can have
  // different defaults for the same options.
  add_variogram_options(sub, a.fit.variogram);
  // false leaves out -o, so for fit common.output keeps its default.
  add_output_options(sub, a.common, false,
                     "draw the variogram with the fitted model");
  sub->footer(
      "\nThe model is fitted to the first direction of --directions; with "
      "anisotropy, give the major axis's azimuth first. Standard output gets "
      "the model text alone, for --model of krige, cv and simulate.");
  return sub;
}

CLI::App *define_map(CLI::App &app, Arguments &a) {
  auto *sub = app.add_subcommand(
      "map", "the model chosen and fitted automatically, then the kriged map");
  // map does not call add_output_options: its -o is required and has its own help, and adding both
  // would define -o twice. As a result map has neither --plot nor --max-memory, and its plots go
  // to the folder of --report.
  add_data_options(sub, a.common);
  sub->add_option("--model", a.map.automatic.model,
                  "auto: choose among Sph, Exp, Gau and Mat (nu 1.5, 2.5), "
                  "each with a nugget, isotropic and anisotropic; or a model "
                  "whose values are starting values (=VALUE fixes one)")
      ->capture_default_str()
      ->type_name("auto|TEXT");
  sub->add_option("--trend", a.map.automatic.max_trend,
                  "largest trend degree tried (0, 1 or 2)")
      ->check(CLI::IsMember({0, 1, 2}))
      ->capture_default_str();
  sub->add_flag("--isotropic", a.map.automatic.isotropic,
                "no anisotropic candidates");
  sub->add_flag("--fit-nu", a.map.automatic.fit_nu,
                "Matern's nu estimated in [0.5, 2.5] instead of tried at 1.5 "
                "and 2.5 (slower)");
  sub->add_option("--method", a.map.automatic.method,
                  "reml (restricted maximum likelihood) or ml")
      ->check(CLI::IsMember({"reml", "ml"}))
      ->capture_default_str();
  add_target_options(sub, a.map.targets, "predict");
  // Another way to give the grid, beside the target options above. The two are not declared as
  // excluding each other here.
  sub->add_option("--like", a.map.like,
                  "take the grid (origin, cell size, size, CRS) from a raster; "
                  "its no-data cells are left out")
      ->type_name("RASTER.tif");
  sub->add_option("--report", a.map.report,
                  "folder for report.md, candidates.csv, cv.csv and the plots")
      ->type_name("DIR");
  sub->add_option("-o,--output", a.common.output,
                  "write the prediction and standard error to FILE.tif (a "
                  "grid) or FILE.csv")
      ->required()
      ->type_name("FILE");
  sub->add_option("--threads", a.common.threads,
                  "threads to use (0: all cores)")
      ->capture_default_str();
  sub->footer(
      "\nColumns (or GeoTIFF bands): pred,se. Standard output gets the "
      "chosen model's text, standard error the candidates' scores. Kriging "
      "is global up to 2000 data, local above (16, 32 or 64 nearest, chosen "
      "by leave-one-out)." +
      grid_footer);
  return sub;
}

CLI::App *define_krige(CLI::App &app, Arguments &a) {
  auto *sub = app.add_subcommand(
      "krige", "universal kriging: predictions and standard errors");
  add_data_options(sub, a.common);
  // The order of these calls is the order of the options in --help; they do not depend on each
  // other, but no two may define the same name.
  add_kriging_options(sub, a.krige.kriging);
  add_variant_options(sub, a.krige.kriging.variant, VariantSet::krige);
  add_target_options(sub, a.krige.targets, "predict");
  add_output_options(
      sub, a.common, true,
      "draw maps of the prediction and standard error (grids only)");
  sub->footer("\nColumns: x,y,pred,se." + grid_footer);
  return sub;
}

CLI::App *define_cv(CLI::App &app, Arguments &a) {
  auto *sub = app.add_subcommand("cv", "cross-validation of a kriging model");
  add_data_options(sub, a.common);
  add_kriging_options(sub, a.cv.kriging);
  add_variant_options(sub, a.cv.kriging.variant, VariantSet::cv);
  // One fold would leave no data to predict from, hence the lower limit of 2. Without the option
  // every datum is left out in turn.
  sub->add_option("--folds", a.cv.folds,
                  "K-fold cross-validation (default: leave-one-out)")
      ->check(whole_number(2, any_count))
      ->type_name("K");
  sub->add_option("--seed", a.cv.seed, "seed of the split into folds")
      ->check(whole_number(0, any_uint64))
      ->capture_default_str();
  add_output_options(sub, a.common, true,
                     "draw the errors against the predictions");
  sub->footer(
      "\nColumns: x,y,observed,pred,error,se,zscore (error = pred - observed). "
      "The summary goes to standard error.");
  return sub;
}

CLI::App *define_simulate(CLI::App &app, Arguments &a) {
  auto *sub = app.add_subcommand(
      "simulate", "Gaussian random fields, unconditional or conditional");
  // false: there is no DATA argument, so common.data stays at its default and main looks at
  // a.simulate.condition when it names the data in an error. --x, --y, --z and --log are still
  // defined, and --condition reads its columns by them.
  add_data_options(sub, a.common, false);
  add_target_options(sub, a.simulate.targets, "simulate");
  sub->add_option("--model", a.simulate.model, model_help)
      ->required()
      ->type_name("TEXT");
  // Required, so that no run depends on a seed the user did not choose. The full 64-bit range is
  // accepted, as the help text promises.
  sub->add_option("--seed", a.simulate.seed,
                  "seed (0 to 2^64 - 1): the same seed gives the same fields")
      ->check(whole_number(0, any_uint64))
      ->required();
  sub->add_option("--nsim", a.simulate.nsim, "number of realisations")
      ->check(whole_number(1, any_count))
      ->capture_default_str();
  sub->add_option("--condition", a.simulate.condition,
                  "data the realisations honour (columns --x, --y, --z)")
      ->type_name("DATA.csv");
  sub->add_option("--trend", a.simulate.trend,
                  "trend degree for --condition: 0, 1 or 2")
      ->check(CLI::IsMember({0, 1, 2}))
      ->capture_default_str();
  add_grid_simulation_options(sub, a.simulate.grid);
  add_variant_options(sub, a.simulate.variant, VariantSet::simulate);
  add_output_options(sub, a.common, true,
                     "draw maps of the first realisations (grids only)");
  sub->footer("\nColumns: x,y,sim1,...,simN." + grid_footer);
  return sub;
}

CLI::App *define_demo(CLI::App &app, Arguments &a) {
  auto *sub = app.add_subcommand(
      "demo", "a worked example on a simulated field, in seconds");
  sub->add_option("--out", a.demo.out, "folder for the plots and tables")
      ->capture_default_str();
  sub->add_option("--seed", a.demo.seed,
                  "seed of the simulated field and the samples")
      ->check(whole_number(0, any_uint64))
      ->capture_default_str();
  // The rest of the shared options is left out: demo makes its own data and writes to fixed names
  // inside the folder of --out.
  add_threads_option(sub, a.common);
  sub->footer(
      "\nWrites samples.csv (the data), kriged.csv and kriged.tif (pred, se) "
      "and the plots truth.png, variogram.png, kriged.png and cv.png into the "
      "folder.");
  return sub;
}

// These numbers must agree with the exit_ constants and with report_failure. The last three are
// 128 plus the signal's number: 2 for SIGINT, 15 for SIGTERM and 1 for SIGHUP.
const char *exit_status_help =
    "Exit status: 0 done; 1 a problem with the data, a file or the numbers; "
    "2 a problem with the command line; 3 not enough memory or disk space "
    "(or more than --max-memory); 4 an internal error; 130 interrupted "
    "(SIGINT, Ctrl-C), 143 terminated (SIGTERM), 129 (SIGHUP). A run that "
    "does not finish "
    "leaves no file behind.";

Subcommands define_commands(CLI::App &app, Arguments &a) {
  app.set_version_flag("--version", std::string("tesk ") + TESK_VERSION);
  // Exactly one subcommand must be given. run_subcommand and the shared CommonOptions count on it.
  app.require_subcommand(1);
  app.footer(
      std::string("Run 'tesk SUBCOMMAND --help' for a subcommand's options; "
                  "'tesk demo' shows them all at work.\n") +
      exit_status_help);
  // The pointers must be in the order of the members of Subcommands. They all have the same type,
  // so a swapped pair would compile and run the wrong subcommand. The calls are made from left to
  // right, which also sets the order in the help. A new subcommand needs a place here, in the
  // struct, in run_subcommand and in the list of names in parse_command_line.
  return {define_variogram(app, a), define_cloud(app, a), define_fit(app, a),
          define_krige(app, a),     define_cv(app, a),    define_simulate(app, a),
          define_demo(app, a),      define_map(app, a)};
}

// Parses the command line. Returns the exit status when the run ends here
// (help, version, a usage error), or nothing to go on.
std::optional<int> parse_command_line(CLI::App &app, int argc, char **argv) {
  // A bare "tesk" is a usage error, so the help goes to standard error and standard output stays
  // empty for whatever reads it.
  if (argc == 1) {
    std::cerr << app.help();
    return exit_usage_error;
  }
  // A first word that is no option has to be a subcommand. It is checked before CLI11 parses, to
  // give a message that lists the names; an empty word also ends here, as unknown.
  if (argv[1][0] != '-') {
    bool known = false;
    // With an empty filter get_subcommands returns all that are defined; the call without
    // arguments further down returns those seen on the command line.
    for (const auto *sub : app.get_subcommands({}))
      known = known || sub->get_name() == argv[1];
    if (!known) {
      std::cerr << "tesk: unknown subcommand " << quote_input(argv[1])
                << " (there are variogram, cloud, fit, map, krige, cv, "
                   "simulate and demo)\n";
      return exit_usage_error;
    }
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success &e) {
    // Success is derived from ParseError in CLI11, so its handler has to come first, or --help
    // would be reported as an error. exit prints the text and returns 0.
    return app.exit(e);  // --help, --version
  } catch (const CLI::ParseError &e) {
    std::string hint = "tesk --help";
    // If parsing got as far as a subcommand, the hint names it: a bad option of krige gives "tesk
    // krige --help". Otherwise the general help is named.
    for (const auto *sub : app.get_subcommands())
      hint = "tesk " + sub->get_name() + " --help";
    std::cerr << "tesk: " << e.what() << "\n(see '" << hint << "')\n";
    return exit_usage_error;
  }
  return std::nullopt;
}

void run_subcommand(const Subcommands &subs, Arguments &a) {
  // The text passed memory_size while parsing, so bytes_of cannot return its negative mark here.
  // When the option was not given the field keeps its default.
  if (!a.common.max_memory.empty())
    a.common.max_memory_bytes = bytes_of(a.common.max_memory);
  // Under mpirun, variogram, cloud, krige, cv, map, simulation on a grid
  // and conditional simulation at points are shared among the ranks; the
  // others run on rank 0.
  const bool shared_simulation =
      subs.simulate->parsed() &&
      (a.simulate.targets.at.empty() || !a.simulate.condition.empty());
  // Example: simulate with --at and no --condition makes shared_simulation false, so it runs on
  // rank 0 alone; the same points with --condition are shared. fit and demo are not in the list
  // and stay on rank 0. A subcommand belongs here only if its run_ function divides its work among
  // the ranks.
  const bool distributed = subs.variogram->parsed() || subs.cloud->parsed() ||
                           subs.krige->parsed() ||
                           subs.cv->parsed() || subs.map->parsed() ||
                           shared_simulation;
  // The list gathers the input paths of all the subcommands. One subcommand was parsed, so the
  // paths that belong to the others still have their defaults.
  mpi::run(distributed, a.common.threads,
           {a.common.data, a.krige.targets.at, a.map.targets.at, a.map.like,
            a.simulate.condition, a.simulate.targets.at},
           [&] {
             // Exactly one of these conditions holds, because one subcommand is required. The
             // lambda refers to subs and a, so it must not be kept beyond this call.
             if (subs.variogram->parsed()) run_variogram(a.common, a.variogram);
             if (subs.cloud->parsed()) run_cloud(a.common, a.cloud);
             if (subs.fit->parsed()) run_fit(a.common, a.fit);
             if (subs.krige->parsed()) run_krige(a.common, a.krige);
             if (subs.cv->parsed()) run_cv(a.common, a.cv);
             if (subs.simulate->parsed()) run_simulate(a.common, a.simulate);
             if (subs.demo->parsed()) run_demo(a.common, a.demo);
             if (subs.map->parsed()) run_map(a.common, a.map);
           });
}

// Standard output is part of the result: a failed flush (a full disk, a
// closed pipe) is an error, not a success.
int finish_standard_output() {
  // The C++ stream is flushed first, since what it holds may pass through C's stdout, which is
  // flushed next. ferror also finds a write that failed earlier in the run, when the last flush
  // itself succeeds.
  std::cout.flush();
  if (std::fflush(stdout) != 0 || std::ferror(stdout) || !std::cout) {
    std::cerr << "tesk: cannot write to standard output: "
              << std::strerror(errno ? errno : EIO) << '\n';
    // On top of the message the status changes: a run whose work succeeded still ends with 1 if
    // its output did not get out.
    return exit_data_error;
  }
  return 0;
}

// The one boundary: every exception becomes one line on standard error and
// an exit status. `data` is the data file, named before what the API says
// about the data.
int report_failure(const std::string &data) noexcept {
  // Prints the line and hands back the status, so that each handler below is a single return.
  auto say = [](const std::string &message, int status) {
    std::cerr << "tesk: " << message << '\n';
    return status;
  };
  try {
    // Rethrows the exception being handled, so this function may be called only from within a
    // catch block, as main does; anywhere else it would end the process. The handlers are tried
    // from top to bottom, so special types must stay above the general ones: tesk::Error after the
    // tesk errors with their own wording, std::exception after the standard ones.
    throw;
  } catch (const tesk::Interrupted &) {
    // An interruption can arrive without a recorded signal; it is then reported as SIGINT, status
    // 128 + 2 = 130. With SIGTERM, number 15, the status is 143.
    const int signal = interrupt_signal();
    return say(std::string("interrupted (") +
                   signal_name(signal ? signal : SIGINT) +
                   "): no output written",
               128 + (signal ? signal : SIGINT));
  } catch (const UsageError &e) {
    return say(e.what(), exit_usage_error);
  } catch (const CsvError &e) {
    return say(e.what(), exit_data_error);
  } catch (const FileError &e) {
    return say(e.what(), exit_data_error);
  } catch (const ResourceShortage &e) {
    return say(e.what(), exit_resource_error);
  } catch (const tesk::ResourceError &e) {
    return say(e.what(), exit_resource_error);
  } catch (const tesk::NotPositiveDefinite &e) {
    // The data file is named only if there is one, as demo and an unconditional simulation have
    // none. The library's own hint replaces the general advice when it gives one.
    return say((data.empty() ? "" : data + ": ") + e.report() + " (minor " +
                   std::to_string(e.order()) +
                   "): with this model the data's covariance matrix is "
                   "singular; " +
                   (e.hint().empty()
                        ? "a range far beyond the data's extent, or points "
                          "closer than rounding can tell apart, do this: "
                          "shorten the range or add a nugget"
                        : e.hint()),
               exit_data_error);
  } catch (const tesk::InvalidArgument &e) {
    // What the API refuses concerns the data (or the model with the data).
    return say((data.empty() ? "" : data + ": ") + e.what(), exit_data_error);
  } catch (const tesk::Error &e) {
    // Other errors of the library are shown without the data file's name, since they need not
    // concern the data.
    return say(e.what(), exit_data_error);
  } catch (const std::bad_alloc &) {
    // A failed allocation counts as a shortage, status 3, not as an internal error. So does the
    // length_error below, which the standard containers throw for a size they cannot hold.
    return say("not enough memory (see --max-memory and the README's limits)",
               exit_resource_error);
  } catch (const std::length_error &e) {
    return say(std::string("a size beyond what can be held: ") + e.what(),
               exit_resource_error);
  } catch (const CLI::Error &e) {
    return say(e.what(), exit_usage_error);
  } catch (const std::system_error &e) {
    // std::thread reports that no thread can be started with resource_unavailable_try_again. That
    // is a limit of the machine and gets status 3; a system_error with another code falls through
    // to the internal error.
    if (e.code() == std::errc::resource_unavailable_try_again ||
        e.code() == std::errc::not_enough_memory)
      return say(std::string("cannot start a thread (") + e.what() +
                     "): give fewer --threads or allow more memory",
                 exit_resource_error);
    return say(std::string("internal error: ") + e.what() +
                   " (please report it)",
               exit_internal_error);
  } catch (const std::exception &e) {
    return say(std::string("internal error: ") + e.what() +
                   " (please report it)",
               exit_internal_error);
  } catch (...) {
    // Reached by a thrown object that is not derived from std::exception, so there is no text to
    // show.
    return say("internal error (please report it)", exit_internal_error);
  }
}

}  // namespace

int main(int argc, char **argv) {
  // Declared first and so destroyed last: the MPI session outlasts the arguments, the parser and
  // the error report, which still has to talk to the other ranks.
  const mpi::Session mpi_session(argc, argv);
  // Comes after the session is set up, so these signal handlers are the ones in force even if that
  // set-up installed some of its own.
  install_interrupt_handling();
  Arguments arguments;
  try {
    CLI::App app{
        "tesk: variograms, variogram models, kriging, cross-validation and "
        "Gaussian simulation of data in the plane, from CSV files.",
        "tesk"};
    // subs points into app, and both live inside the try block. By the time the handler below runs
    // they are destroyed, so it must not use them.
    const Subcommands subs = define_commands(app, arguments);
    // A status of 0 means help or version was printed; that text is output like a table, so the
    // flush is checked. A usage error returns its own status as it is.
    if (const auto status = parse_command_line(app, argc, argv))
      return *status == 0 ? finish_standard_output() : *status;  // --help
    run_subcommand(subs, arguments);
  } catch (...) {
    // The condition file is set by simulate alone and comes first because simulate has no DATA
    // argument. With demo both are empty, and the message then names no file.
    const std::string &data = arguments.simulate.condition.empty()
                                  ? arguments.common.data
                                  : arguments.simulate.condition;
    // Under MPI the failing rank reports, and all end with its status.
    const int status =
        mpi::agreed_status([&] { return report_failure(data); });
    // The result is ignored on purpose: what was already written is still flushed, but the status
    // of the failure itself is the one returned.
    finish_standard_output();
    return status;
  }
  return finish_standard_output();
}
