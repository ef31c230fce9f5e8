/*
 * Carries out the variogram, cloud, fit, kriging, cross-validation and simulation commands: parsed
 * arguments become library options, the data are read, the library computes, and tables, rasters,
 * plots or a printed model come out. Outputs are opened before the long computation and put in
 * place at the end by commit(), so a run that fails in between leaves them uncommitted. Under MPI
 * the ranks run the same function and share the work; ranks without an output return after the
 * shared calls, which they must still take part in. Kriging streams its targets block by block
 * with running counters, while point simulation holds its whole result in memory.
 */
#include "commands.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "csv.hpp"
#include "errors.hpp"
#include "grid_stream.hpp"
#include "inputs.hpp"
#include "mpi.hpp"
#include "interrupt.hpp"
#include "output.hpp"
#include "plot.hpp"
#include "progress.hpp"
#include "resources.hpp"
#include "simulate_grid.hpp"
#include "variants.hpp"

namespace tesk::cli {
namespace {

// Kriging or simulating this many locations or more shows a progress bar.
constexpr std::size_t progress_threshold = 5000;
// A variogram of this many data or more (about 10^9 pairs) shows one.
constexpr std::size_t variogram_progress_threshold = 50000;

std::string text_of(double value) { return format_number(value, 6); }

// The plot's file, created now so that an unwritable one is found before
// the work; empty without --plot, and under MPI on all ranks but rank 0.
std::optional<OutputFile> plot_file(const CommonOptions &common) {
  // An empty result means that no plot is to be drawn on this process, so callers test the
  // optional before they use it. The path is checked before the file is made, so a refused path
  // creates nothing.
  std::optional<OutputFile> file;
  if (common.plot.empty() || !mpi::writes_output()) return file;
  check_plot_path(common.plot);
  file.emplace(common.plot);
  return file;
}

// The table's or grid's file, on the one process that writes (under MPI
// rank 0; the other ranks get none), or with `parted` (a VRT under MPI) on
// every rank, each writing its part.
std::optional<Output> output_file(const CommonOptions &common,
                                  bool parted = false) {
  // Callers take an empty result as the sign that this rank has nothing to write and return early,
  // but only after the calls that all ranks share.
  std::optional<Output> output;
  if (parted)
    output.emplace(common.output, mpi::raster_part());
  else if (mpi::writes_output())
    output.emplace(common.output);
  return output;
}

PlotLabels labels_of(const CommonOptions &common) {
  return {common.x, common.y, variable_label(common)};
}

double parse_limit(const std::string &text, const std::string &what) {
  double value = 0;
  // from_chars skips no leading blanks and stops at the first character it cannot use, so the end
  // pointer must reach the end of the text: "1.5x" and " 2" are both refused. An infinity passes,
  // so "-inf,10" trims on one side only; NaN is refused because no comparison with it would hold.
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      std::isnan(value))
    throw UsageError("--trim: " + what + " \"" + text +
                     "\" is not a number (give --trim LOW,HIGH)");
  return value;
}

Estimator estimator_of(const std::string &type) {
  // The library's error does not know which option the name came from, so it is rethrown as a
  // usage error that names --type.
  try {
    return parse_estimator(type);
  } catch (const InvalidArgument &e) {
    throw UsageError(std::string("--type: ") + e.what());
  }
}

// gstat's classes with --classes gstat, --width or --boundaries; the
// centred ones otherwise.
void set_lag_classes(const VariogramArgs &args, VariogramOptions &options) {
  // Giving --width or --boundaries is enough to choose gstat's classes, whatever --classes says.
  // The tests below then refuse options of the other kind instead of dropping them silently.
  const bool gstat =
      args.classes == "gstat" || args.width || !args.boundaries.empty();
  // Set before the branch because both kinds of classes take a cutoff. Together with --boundaries
  // it is refused further down.
  options.cutoff = args.cutoff;
  if (!gstat) {
    options.lag_size = args.lag_size;
    options.n_lags = args.lags;
    options.lag_tol = args.lag_tol;
    return;
  }
  if (args.lag_size || args.lags || args.lag_tol)
    throw UsageError(
        "--lag-size, --lags and --lag-tol are for --classes centred; gstat's "
        "classes take --cutoff, --width or --boundaries");
  // Explicit boundaries already fix where the classes end and how wide they are, so a cutoff or a
  // width beside them would contradict them.
  if (!args.boundaries.empty() && (args.cutoff || args.width))
    throw UsageError("give --boundaries or --cutoff and --width, not both");
  options.lag_classes = LagClasses::bounded;
  options.width = args.width;
  options.boundaries = args.boundaries;
}

VariogramOptions variogram_options(const CommonOptions &common,
                                   const VariogramArgs &args) {
  VariogramOptions options;
  set_lag_classes(args, options);
  options.robust = args.robust;
  options.threads = common.threads;
  options.stop = stop_requested();
  options.directions = directions_at(args.directions, args.angle_tol,
                                     args.bandwidth.value_or(unlimited));
  if (!args.trim.empty()) {
    // The split is at the first comma. With "1,2,3" the upper part is "2,3", which parse_limit()
    // refuses because of what follows the 2, so extra fields need no test of their own.
    const auto comma = args.trim.find(',');
    if (comma == std::string::npos) throw UsageError("--trim: give LOW,HIGH");
    options.trim_low = parse_limit(args.trim.substr(0, comma), "LOW");
    options.trim_high = parse_limit(args.trim.substr(comma + 1), "HIGH");
    // Equal limits are refused as well: "5,5" fails here, as does "5,1".
    if (!(options.trim_low < options.trim_high))
      throw UsageError("--trim: LOW must be smaller than HIGH, got " +
                       args.trim);
  }
  return options;
}

// The sample and the experimental variogram that `variogram` and `fit` use.
struct Estimate {
  Sample sample;
  ExperimentalVariogram variogram;
};

// The type, the second column and all lag, direction and trim options are checked before the data
// are read, so a mistyped option fails at once even with a large file. Under MPI, share tells the
// library which part of the work this rank has; run_fit leaves it at its default.
Estimate estimate(const CommonOptions &common, const VariogramArgs &args,
                  const Share &share = {}) {
  const Estimator estimator = estimator_of(args.type);
  const bool cross = estimator == Estimator::cross_semivariogram;
  if (cross && args.z2.empty())
    throw UsageError("--type cross needs --z2, the second variable's column");
  if (!cross && !args.z2.empty())
    throw UsageError("--z2 is for --type cross only");
  VariogramOptions options = variogram_options(common, args);
  options.share = share;
  std::vector<std::string> variables{common.z};
  if (cross) variables.push_back(args.z2);
  Sample sample = read_sample(common, common.data, variables);
  // The two numbers are positions in variables: 0 and 0 pair common.z with itself, 0 and 1 pair it
  // with --z2. The column order built above must therefore stay common.z first.
  std::vector<VariogramSpec> specs{{0, cross ? 1u : 0u, estimator}};
  ProgressBar bar("variogram", sample.size() >= variogram_progress_threshold);
  options.progress = bar.callback();
  ExperimentalVariogram variogram =
      experimental_variogram(sample, specs, options);
  // Centred classes are described by a lag size and a tolerance, the others by their boundaries.
  // The front() and back() calls belong in the second branch, as they need a boundary list that is
  // not empty.
  if (variogram.lag_classes == LagClasses::centred)
    note(std::to_string(sample.size()) + " data; lag size " +
         text_of(variogram.lag_size) + ", " +
         std::to_string(variogram.lag_count()) + " lags (0 to " +
         std::to_string(variogram.n_lags) + "), lag tolerance " +
         text_of(variogram.lag_tol));
  else
    note(std::to_string(sample.size()) + " data; " +
         std::to_string(variogram.lag_count()) +
         " lag classes between boundaries " +
         text_of(variogram.boundaries.front()) + " and " +
         text_of(variogram.boundaries.back()));
  return {std::move(sample), std::move(variogram)};
}

void write_variogram(Output &output, const ExperimentalVariogram &variogram) {
  std::vector<double> azimuth, lag, npairs, dist, gamma;
  for (const LagRow &row : variogram.rows()) {
    // Rows of any variogram but the first are passed over, since the table has no column that
    // could tell them apart.
    if (row.variogram != 0) continue;
    azimuth.push_back(variogram.directions[row.direction].azimuth);
    lag.push_back(double(row.lag));
    npairs.push_back(row.npairs);
    dist.push_back(row.dist);
    gamma.push_back(row.gamma);
  }
  output.write_csv({{"azimuth", azimuth},
                    {"lag", lag},
                    {"npairs", npairs},
                    {"dist", dist},
                    {"gamma", gamma}});
}

void write_points_table(Output &output, const Points &points,
                        const std::vector<Column> &values) {
  std::vector<Column> columns{{"x", points.x}, {"y", points.y}};
  columns.insert(columns.end(), values.begin(), values.end());
  output.write_csv(columns);
}

void write_result(Output &output, const Targets &targets,
                  const Points &locations, const std::vector<Column> &values,
                  const std::string &crs) {
  // A GeoTIFF needs a grid, so targets.grid must hold one whenever the output is a GeoTIFF; it is
  // dereferenced without a test.
  if (output.to_geotiff())
    output.write_geotiff(*targets.grid, values, crs);
  else
    write_points_table(output, locations, values);
}

// Puts the outputs in place, unless an interrupt came first.
void commit(Output &output, std::optional<OutputFile> &plot) {
  // The plot goes into place first and the table or raster last. If committing the plot throws,
  // the main output is not committed either.
  check_interrupt();
  if (plot) plot->commit();
  output.commit();
}

// Memory of the arrays of a global kriging system of n data (the packed
// covariance matrix and its factor: n^2 reals; leave-one-out's inverse of
// the factor, n^2 more as extra_squares 1), checked before they are made.
void check_global_kriging_memory(std::size_t n, const CommonOptions &common,
                                 const char *what, double extra_squares = 0) {
  // For 10,000 data this asks for 8 x 10^8 bytes plus 640,000, about 0.8 GB, and with
  // extra_squares 1 about 1.6 GB. The arithmetic is in double, so a large n cannot overflow an
  // integer.
  check_memory(8.0 * (1.0 + extra_squares) * double(n) * double(n) +
                   64.0 * double(n),
               std::string(what) + " of " + std::to_string(n) +
                   " data with one kriging system (give --nmax for local "
                   "neighbourhoods)",
               common);
}

// Locations per block: about 2^31 flops of prediction a block on one
// thread, so that blocks (and the checks for an interrupt between them)
// come every fraction of a second whatever the number of data. On many
// threads a block is shared: each of `threads` (0: every core) gets up to
// 2^14 locations of it, so that the API cuts chunks long enough to reuse
// their kept fits, and a block still takes about as long as on one thread.
std::size_t block_size_for(std::size_t neighbours, unsigned threads) {
  // A prediction is taken to cost about n^2 flops, so 2^31 / n^2 locations make one thread's
  // block. With 10,000 neighbours that is about 21, raised to 64; eight threads then share a block
  // of 512, unless largest_block is smaller. Zero neighbours count as one, which avoids a division
  // by zero.
  const double n = std::max<double>(double(neighbours), 1.0);
  const double per_thread =
      std::clamp(0x1p31 / (n * n), 64.0, double(block_locations));
  // hardware_concurrency() may return 0 when the number of cores is unknown, and the block must
  // then still count one thread.
  const double count =
      threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency());
  // The cap of 2^14 applies to each thread's part of a shared block. Taking the larger of
  // per_thread and shared below keeps that cap from making a block on few threads smaller than one
  // thread alone would get.
  const double shared = count * std::min(per_thread, 0x1p14);
  return static_cast<std::size_t>(
      std::min(std::max(per_thread, shared), double(largest_block)));
}

// The files of a grid or points result: an output the size of which is
// checked against the free disk space, and the plot's file.
void check_output_space(Output &output, const Targets &targets,
                        std::size_t columns) {
  // An output without a file of its own gives a null pointer here, and the check is left out.
  if (OutputFile *file = output.file())
    file->check_space(
      estimated_output_bytes(targets, columns, output.to_geotiff()),
      std::to_string(targets.size()) + " locations, " +
          std::to_string(columns) + (columns == 1 ? " value" : " values") +
          " each");
}

}  // namespace

void run_variogram(const CommonOptions &common, const VariogramArgs &args) {
  if (is_geotiff_path(common.output))
    throw UsageError("-o: a variogram is a table, not a GeoTIFF");
  // The model is used only for the curve in the plot, but it is read up front, so a bad model
  // stops the command even before the output file is made.
  std::optional<Model> model;
  if (!args.model.empty()) model = read_model(args.model);
  auto output = output_file(common);
  auto plot = plot_file(common);
  // All ranks must make this call, each with its own share, which is why the test for an output
  // comes after it and not before.
  const Estimate e = estimate(common, args, mpi::share());
  if (!output) return;
  write_variogram(*output, e.variogram);
  if (plot)
    plot_variogram(*plot, e.variogram, model ? &*model : nullptr,
                   labels_of(common));
  commit(*output, plot);
}

void run_cloud(const CommonOptions &common, const CloudArgs &args) {
  if (is_geotiff_path(common.output))
    throw UsageError("-o: a cloud is a table, not a GeoTIFF");
  auto output = output_file(common);
  auto plot = plot_file(common);
  const Sample sample = read_sample(common, common.data, {common.z});
  CloudOptions options;
  options.stop = stop_requested();
  // The default cutoff depends on the points, so it can be worked out only once the sample has
  // been read.
  options.max_dist = args.max_dist.value_or(default_cutoff(sample.points));
  options.direction.azimuth = args.direction;
  options.direction.angle_tol = args.angle_tol.value_or(default_angle_tol(1));
  if (args.bandwidth) options.direction.bandwidth = *args.bandwidth;
  // Under MPI each rank lists the pairs of its tail points, and rank 0
  // writes the ranks' pairs in their order: the single process's table.
  options.first_tail = cloud_first_tail(sample.size(), mpi::rank(), mpi::ranks());
  // One rank's end is computed with the same function as the next rank's start, so the tail ranges
  // meet without a gap or an overlap and no pair is listed twice or lost.
  options.end_tail =
      cloud_first_tail(sample.size(), mpi::rank() + 1, mpi::ranks());
  const Cloud part = variogram_cloud(sample, options);
  // Rows of i and j (1-based data rows among the rows used), dist, gamma.
  std::vector<double> rows(4 * part.size());
  for (std::size_t k = 0; k < part.size(); ++k) {
    // The library counts data from 0 and the table from 1. The indices travel as doubles so that
    // one flat array can carry all four values of a row; doubles hold whole numbers of this size
    // exactly.
    rows[4 * k] = double(part.i[k]) + 1;
    rows[4 * k + 1] = double(part.j[k]) + 1;
    rows[4 * k + 2] = part.dist[k];
    rows[4 * k + 3] = part.gamma[k];
  }
  if (output) output->begin_csv({"i", "j", "dist", "gamma"});
  Cloud whole;  // for the plot
  std::size_t count = 0;
  std::vector<std::vector<double>> columns(4);
  // Each rank hands in its rows, those without an output too. The function passed here
  // dereferences output, so it relies on being run just where the output exists.
  mpi::rows_in_rank_order(rows, 4, [&](std::span<const double> piece) {
    const std::size_t n = piece.size() / 4;
    count += n;
    for (std::size_t c = 0; c < 4; ++c) {
      // The columns are reused from piece to piece and resized each time, because pieces may
      // differ in length.
      columns[c].resize(n);
      for (std::size_t k = 0; k < n; ++k) columns[c][k] = piece[4 * k + c];
    }
    // The spans are taken after the resizing, as a resize may move a column's storage and leave
    // earlier spans dangling.
    const std::vector<std::span<const double>> view(columns.begin(),
                                                   columns.end());
    output->csv_rows(view);
    // This leaves the function for one piece, not the command. Without a plot the pairs are
    // written and dropped, so the whole cloud is not gathered in memory.
    if (!plot) return;
    for (std::size_t k = 0; k < n; ++k) {
      // Turns the table's numbers back into the library's indices from 0, undoing the +1 made when
      // the rows were packed.
      whole.i.push_back(int(columns[0][k]) - 1);
      whole.j.push_back(int(columns[1][k]) - 1);
    }
    whole.dist.insert(whole.dist.end(), columns[2].begin(), columns[2].end());
    whole.gamma.insert(whole.gamma.end(), columns[3].begin(), columns[3].end());
  });
  if (!output) return;
  note(std::to_string(count) + " pairs within " +
       text_of(options.max_dist) +
       (args.max_dist ? "" : " (the default cutoff, a third of the data's diagonal)"));
  if (plot) plot_cloud(*plot, whole, labels_of(common));
  commit(*output, plot);
}

namespace {

void warn_about(const FittedModel &fitted) {
  for (const FitDiagnostic &d : fitted.diagnostics)
    note("warning: " + d.message);
}

std::string fit_summary(const FittedModel &fitted) {
  return "weighted SSE " + text_of(fitted.weighted_sse) + " after " +
         std::to_string(fitted.iterations) + " iterations";
}

// The anisotropic model from the first two directions.
Model fit_anisotropy(const ExperimentalVariogram &variogram, const Model &start,
                     const FitOptions &options, const std::string &weights) {
  if (variogram.directions.size() < 2)
    throw UsageError(
        "--anisotropy needs two --directions, the major axis "
        "first, e.g. --directions 45,135");
  // The last two arguments are positions in the direction list: 0 is the major axis and 1 the
  // minor one, so the order of --directions matters. Further directions are estimated but not used
  // here.
  const AnisotropyEstimate a =
      estimate_anisotropy(variogram, start, options, 0, 1);
  note("fitted along azimuths " + text_of(variogram.directions[0].azimuth) +
       " (" + fit_summary(a.along_major) + ") and " +
       text_of(variogram.directions[1].azimuth) + " (" +
       fit_summary(a.along_minor) + ") with weights " + weights +
       ": range ratio " + text_of(a.ratio));
  warn_about(a.along_major);
  warn_about(a.along_minor);
  for (const FitDiagnostic &d : a.diagnostics) note("warning: " + d.message);
  return a.model;
}

}  // namespace

void run_fit(const CommonOptions &common, const FitArgs &args) {
  // "auto" goes to the likelihood fit even when the method is wls, and reml then takes the place
  // of wls. The trend degree falls back to 1 for "auto" and to 0 for a named model.
  if (args.method != "wls" || args.model == "auto") {
    AutoArgs likelihood;
    likelihood.model = args.model;
    likelihood.method = args.method == "wls" ? "reml" : args.method;
    likelihood.max_trend = args.trend.value_or(args.model == "auto" ? 1 : 0);
    likelihood.fit_anisotropy = args.anisotropy;
    // For a named model exactly one of fit_anisotropy and isotropic is true. With "auto" and no
    // --anisotropy both stay false, so neither form is demanded.
    likelihood.isotropic = !args.anisotropy && args.model != "auto";
    likelihood.fit_nu = args.fit_nu;
    run_likelihood_fit(common, likelihood);
    return;
  }
  // Only the least-squares fit is left from here on, and it has no use for these two options; they
  // are refused so that nobody believes they took effect.
  if (args.trend || args.fit_nu)
    throw UsageError("--trend and --fit-nu are for --method reml or ml");
  const Model start = read_start_model(args.model);
  FitOptions options;
  options.threads = common.threads;
  options.stop = stop_requested();
  try {
    options.weights = parse_fit_weights(args.weights);
  } catch (const InvalidArgument &e) {
    throw UsageError(std::string("--weights: ") + e.what());
  }
  if (estimator_of(args.variogram.type) != Estimator::semivariogram)
    throw UsageError("fit needs --type semivariogram (the default), got " +
                     args.variogram.type);
  auto plot = plot_file(common);
  const Estimate e = estimate(common, args.variogram);
  Model model;
  if (args.anisotropy) {
    model = fit_anisotropy(e.variogram, start, options, args.weights);
  } else {
    const FittedModel fitted = fit_variogram(e.variogram, start, options, 0, 0);
    const Direction &d = e.variogram.directions[0];
    // The tolerance is measured to either side of the azimuth, so 90 degrees or more takes in
    // pairs of every direction and naming an azimuth would mislead.
    note(std::string("fitted to the semivariogram ") +
         (d.angle_tol >= 90 ? "over all directions"
                            : "at azimuth " + text_of(d.azimuth)) +
         " with weights " + args.weights + ": " + fit_summary(fitted));
    warn_about(fitted);
    model = fitted.model;
  }
  // The plot is committed before the model is printed, so a failure to write it ends the command
  // with no model on standard output.
  if (plot) {
    plot_variogram(*plot, e.variogram, &model, labels_of(common));
    plot->commit();
  }
  std::printf("%s\n", format_model(model).c_str());
  std::fflush(stdout);
}

// Reads the data and targets, sets up one of three predictors (global, local, or local by region
// under MPI), then streams the targets through it in blocks. The steps that involve all ranks must
// run in the same order on each, so a new early return may be placed only after the last of them.
void run_krige(const CommonOptions &common, const KrigeArgs &args) {
  const Model model = read_model(args.kriging.model);
  const VariantArgs &va = args.kriging.variant;
  const Trend trend = variant_trend(va, args.kriging.trend);
  // Under MPI, local kriging without a variant hands the data out by
  // region (mpi::RegionKriging): each rank reads a share of them.
  const KrigingArgs &ka = args.kriging;
  const bool has_variant = va.mean || va.lognormal || !va.block.empty() ||
                           !va.drift.empty() || !va.drift_rasters.empty();
  // Any one of the three neighbourhood options makes the kriging local. By-region runs leave
  // sample empty, and the box and the number of data then come from share.
  const bool by_region = mpi::ranks() > 1 && !has_variant &&
                         (ka.nmax || ka.nmin || ka.maxdist);
  Sample sample;
  mpi::SampleShare share;
  if (by_region)
    share = mpi::read_sample_share(common, common.data,
                                   data_variables(common, va), "--drift");
  else
    sample =
        read_sample(common, common.data, data_variables(common, va), "--drift");
  Box data_box = by_region ? share.box : bounding_box(sample.points);
  const std::size_t data_count = by_region ? share.count : sample.size();
  mpi::stage_done("read");
  const Targets targets = read_targets(common, args.targets, &data_box);
  check_output_for(common, targets, args.targets);
  const auto local = neighbourhood(args.kriging, data_count);
  const VariantInputs variant =
      variant_inputs(common, va, sample, &targets, &args.targets);
  // A VRT under MPI: each rank writes the rows of its groups as its part.
  const bool parted = mpi::ranks() > 1 && is_vrt_path(common.output);
  auto output = output_file(common, parted);
  auto plot = plot_file(common);
  if (output) check_output_space(*output, targets, 2);
  if (!local) check_global_kriging_memory(sample.size(), common, "kriging");

  KrigingOptions options;
  options.threads = common.threads;  // the fit's tiles (above 1,024 data)
  // The covariance table has to reach every distance that can occur, between data as well as from
  // data to targets, hence the union of both boxes.
  options.region = union_box(data_box, targets.box());
  options.stop = stop_requested();
  options.variant = variant.variant;
  if (options.variant.block) {  // the table reaches the blocks' corners too
    // A block is centred on its target, so it sticks out by half its size: blocks 10 wide and 20
    // high widen the box by 5 on the left and right and by 10 at the top and bottom.
    const double w = options.variant.block->width / 2;
    const double h = options.variant.block->height / 2;
    options.region = union_box(
        *options.region, {options.region->xmin - w, options.region->xmax + w,
                          options.region->ymin - h, options.region->ymax + h});
  }
  // Two stages on a terminal: the global fit's factorisation (reported
  // above 1,024 data), then the prediction.
  ProgressBar fit_bar("kriging fit",
                      !local && data_count >= progress_threshold);
  options.progress = fit_bar.callback();
  ProgressBar bar("kriging", targets.size() >= progress_threshold);
  PredictOptions predict_options;
  predict_options.threads = common.threads;
  predict_options.stop = stop_requested();
  // Without regions exactly one of these two is filled; with them both stay empty and region holds
  // the predictor instead.
  std::optional<LocalKriging> local_kriging;
  std::optional<KrigingFit> global_kriging;
  if (!by_region) {
    const DataView data = kriged_data(sample);
    if (local)
      local_kriging.emplace(data, model, trend, *local, options);
    else
      global_kriging.emplace(data, model, trend, options);
    mpi::stage_done(local ? "tree" : "fit");
  }
  const std::size_t neighbours = local ? local->nmax : data_count;
  const std::size_t block =
      mpi::block_size(block_size_for(neighbours, common.threads), targets.size());
  std::optional<mpi::RegionKriging> region;
  // by_region is true only when --nmax, --nmin or --maxdist was given, so local must hold a
  // neighbourhood here; it is dereferenced without a test.
  if (by_region)
    region.emplace(share, model, trend, *local, options, targets,
                   is_geotiff_path(common.output), block);
  // The plot shows every datum: rank 0 gathers their places.
  if (by_region && !common.plot.empty()) {
    // The condition looks at the --plot option and not at the plot file, which exists on rank 0
    // alone: all ranks have to hand in their places. They are sent as x, y, x, y and appended to
    // the sample, which is empty in a by-region run.
    std::vector<double> places;
    for (std::size_t k = 0; k < share.part.size(); ++k)
      places.insert(places.end(),
                    {share.part.points.x[k], share.part.points.y[k]});
    mpi::rows_in_rank_order(places, 2, [&](std::span<const double> piece) {
      for (std::size_t k = 0; k + 1 < piece.size(); k += 2) {
        sample.points.x.push_back(piece[k]);
        sample.points.y.push_back(piece[k + 1]);
      }
    });
  }
  // Lets go of this rank's data before the long prediction. Building the region and gathering the
  // places both read share, so this line cannot move above them.
  share = mpi::SampleShare();
  // Null for global kriging. The block function below uses it only when local is set.
  const LocalKriging *local_part =
      region ? &region->kriging() : local_kriging ? &*local_kriging : nullptr;
  std::size_t missing = 0, done = 0;
  const BlockValues values = [&](const Block &block,
                                 std::vector<std::vector<double>> &out) {
    // The blocks come in the targets' order: their covariates follow.
    PredictOptions block_options = predict_options;
    // done still holds the number of targets before this block, which is where the block's
    // covariates begin. In blocks of 1,000 the third reads from 2,000; advancing done first would
    // pair targets with the wrong covariates.
    block_options.drift = variant.target_drift(done, block.size());
    const std::size_t first = done;
    done += block.size();
    Prediction p = [&] {
      try {
        // A block is either a stretch of grid rows or a list of points, and each kind has its own
        // predict overload.
        return block.rows
                   ? (local ? local_part->predict(*block.rows, block_options)
                            : global_kriging->predict(*block.rows,
                                                      block_options))
                   : (local ? local_part->predict(block.points, block_options)
                            : global_kriging->predict(block.points,
                                                      block_options));
      } catch (const NegativeVariance &e) {
        // The library counts locations within the block. Adding the block's first target gives the
        // place in the whole run: location 7 of a block that starts at 2,000 is reported as 2,007.
        throw e.at(first + e.location());  // the target, not the block's
      }
    }();
    missing += p.missing;
    out[0] = std::move(p.pred);
    out[1] = std::move(p.se);
  };
  std::vector<std::size_t> groups = region ? region->groups()
                                            : std::vector<std::size_t>{};
  if (parted) {
    const GridBlocks blocks = grid_blocks(*targets.grid, block);
    // A region run has already settled which group has which rows, and those must be kept;
    // otherwise the rows are grouped here. The output learns its slabs before the first block is
    // written.
    if (!region) groups = mpi::groups_of_rows(blocks);
    output->set_slabs(mpi::slabs_of_groups(blocks, groups));
  }
  // A block given to the second function is not predicted but still advances done. Without that,
  // the covariates of this rank's later blocks would be read from too early a place.
  mpi::SharedBlocks shared(
      values, [&](const Block &block) { done += block.size(); }, groups,
      !parted);
  // copy keeps the values for the plot. When the ranks write in parts, each has to keep its own
  // for join_plot(), so the --plot option decides; otherwise only the rank that holds the plot
  // file needs them.
  auto copy = stream_targets(
      targets, {"pred", "se"}, output ? &*output : nullptr,
      is_geotiff_path(common.output), args.targets.crs, shared.values(), bar,
      parted ? !common.plot.empty() : plot.has_value(), block);
  missing = shared.finish(missing);
  if (parted && copy) mpi::join_plot(*copy);
  if (!mpi::writes_output()) {
    if (output) output->commit();  // its part, with rank 0's VRT
    return;
  }
  if (region) note(region->notes());
  if (missing > 0)
    note(std::to_string(missing) + " of " + std::to_string(targets.size()) +
         " locations have no prediction (pred and se are NaN): fewer than "
         "--nmin data in their neighbourhood, or neighbours that cannot carry "
         "the trend (with --trend 1, data on one line; with --trend 2, on one "
         "conic)");
  if (plot) {
    const std::string label = variable_label(common);
    // This text hides the block size of the same name within the plot's scope. With --block it
    // ends up in the standard error's title, while the first map is called a block mean.
    const std::string block =
        va.block.empty() ? "" : " of " + va.block + " blocks";
    const MapPanel panels[] = {
        {(block.empty() ? "Kriged " : "Block mean of ") + label, label,
         copy->columns[0]},
        {"Standard error" + (block.empty() ? " of " + label : block),
         "standard error", copy->columns[1]}};
    plot_maps(*plot, copy->grid, panels, sample.points, labels_of(common));
  }
  commit(*output, plot);
}

void run_cv(const CommonOptions &common, const CvArgs &args) {
  if (is_geotiff_path(common.output))
    throw UsageError("-o: cross-validation gives a table, not a GeoTIFF");
  const Model model = read_model(args.kriging.model);
  const VariantArgs &va = args.kriging.variant;
  const Trend trend = variant_trend(va, args.kriging.trend);
  Sample sample =
      read_sample(common, common.data, data_variables(common, va), "--drift");
  CrossValidationOptions options;
  // Cross-validation predicts at the data themselves, so there are no targets to read covariates
  // for and both pointers are null.
  options.variant = variant_inputs(common, va, sample, nullptr, nullptr).variant;
  options.folds = args.folds;
  options.seed = args.seed;
  options.neighbourhood = neighbourhood(args.kriging, sample.size());
  options.threads = common.threads;
  // Zero folds stands for leave-one-out and passes this test; as many folds as data is still
  // allowed.
  if (args.folds > sample.size())
    throw UsageError("--folds " + std::to_string(args.folds) +
                     " is more than the " + std::to_string(sample.size()) +
                     " data");
  // Leave-one-out also needs the inverse of the factor, which doubles the estimate. K-fold runs
  // count the one system, and local neighbourhoods skip the check.
  if (!options.neighbourhood)
    check_global_kriging_memory(sample.size(), common, "cross-validation",
                                args.folds == 0 ? 1.0 : 0.0);
  auto output = output_file(common);
  auto plot = plot_file(common);
  ProgressBar bar("cross-validation", true);
  options.progress = bar.callback();
  options.stop = stop_requested();
  // Each rank computes its share inside cross_validate(), so the ranks without an output return
  // only after it.
  options.share = mpi::share();
  const CrossValidation cv =
      cross_validate(kriged_data(sample), model, trend, options);
  check_interrupt();
  if (!output) return;
  write_points_table(*output, sample.points,
                     {{"observed", cv.observed},
                      {"pred", cv.pred},
                      {"error", cv.error},
                      {"se", cv.se},
                      {"zscore", cv.zscore}});
  if (plot) plot_cross_validation(*plot, cv, labels_of(common));
  commit(*output, plot);
  const std::string kind =
      args.folds == 0 ? "leave-one-out" : std::to_string(args.folds) + "-fold";
  // The summary goes to standard error, after the table is in place. The strings behind the
  // c_str() calls are temporaries that live until this full expression ends, so they must stay
  // inside the call.
  std::fprintf(
      stderr,
      "%s cross-validation of %s, %zu data%s:\n"
      "  mean error          %s\n"
      "  RMSE                %s\n"
      "  mean z-score        %s\n"
      "  variance of z       %s\n"
      "  share of |z| <= 2   %.1f %%\n",
      kind.c_str(), variable_label(common).c_str(), sample.size(),
      cv.missing ? (", " + std::to_string(cv.missing) + " without a prediction")
                       .c_str()
                 : "",
      text_of(cv.mean_error).c_str(), text_of(cv.rmse).c_str(),
      text_of(cv.mean_z).c_str(), text_of(cv.var_z).c_str(),
      100 * cv.share_within_2);
}

void run_simulate(const CommonOptions &common, const SimulateArgs &args) {
  const Model model = read_model(args.model);
  const VariantArgs &va = args.variant;
  const Trend trend = variant_trend(va, args.trend);
  // An empty sample means unconditional simulation, and the code below tests it for that.
  std::optional<Sample> sample;
  std::optional<Box> data_box;
  if (!args.condition.empty()) {
    sample = read_sample(common, args.condition, data_variables(common, va),
                         "--drift");
    data_box = bounding_box(sample->points);
  } else if (va.mean || !va.drift.empty() || va.lognormal) {
    // These options describe how data are kriged, so they have no meaning without data to
    // condition on.
    throw UsageError("--mean, --drift and --lognormal need --condition");
  }
  const Targets targets =
      read_targets(common, args.targets, data_box ? &*data_box : nullptr);
  check_output_for(common, targets, args.targets);
  if (targets.grid && (va.mean || !va.drift.empty() || va.lognormal))
    throw UsageError(
        "--mean, --drift and --lognormal simulate at --at points: a grid is "
        "simulated by circulant embedding, which does not take them");
  std::optional<VariantInputs> variant;
  if (sample)
    variant = variant_inputs(common, va, *sample, &targets, &args.targets);
  if (args.nsim < 1) throw UsageError("--nsim must be at least 1");
  // Under MPI a grid is shared (run_simulate_grid), and then a VRT is
  // written in parts by every rank; at points, conditional simulation
  // shares its realisations' conditioning (every rank simulates the joint
  // fields whole), unconditional runs on rank 0 alone.
  const bool parted =
      targets.grid && mpi::ranks() > 1 && is_vrt_path(common.output);
  std::optional<Output> output = output_file(common, parted);
  auto plot = plot_file(common);
  if (output) check_output_space(*output, targets, args.nsim);
  // Grids end here, simulated and written by run_simulate_grid(). The rest deals with points
  // alone.
  if (targets.grid)
    return run_simulate_grid(common, args, model, trend, sample, *targets.grid,
                             output, plot);
  check_point_simulation(args.grid);
  // Joint simulation holds the factor of every location's covariance
  // matrix and every realisation at once.
  const double points = double(targets.size()) + double(sample ? sample->size() : 0);
  // A triangle of the matrix takes 8 n (n + 1) / 2 bytes, where n counts locations and
  // conditioning data together. For n = 10,000 and 100 realisations the sum is 408,200,000 bytes,
  // nearly all of it the factor.
  check_memory(8.0 * points * (points + 1) / 2 +
                   8.0 * double(args.nsim) * points + 16.0 * points,
               std::to_string(args.nsim) + " realisations at " +
                   std::to_string(targets.size()) + " locations",
               common);
  const Points locations = targets.all();

  SimulationOptions options;
  options.seed = args.seed;
  options.realisations = args.nsim;
  options.threads = common.threads;
  // The work is measured in simulated values, not locations: 100 realisations at 50 points already
  // reach the threshold. Ranks that do not write keep their bar off.
  ProgressBar bar("simulating", mpi::writes_output() &&
                                   args.nsim * targets.size() >=
                                       progress_threshold);
  options.progress = bar.callback();
  options.stop = stop_requested();
  if (variant) {
    options.variant = variant->variant;
    // All targets are simulated jointly, so their covariates are taken in one piece from 0, unlike
    // kriging, which asks block by block.
    options.drift = variant->target_drift(0, targets.size());
  }
  const Realisations fields =
      sample ? simulate_conditional(kriged_data(*sample), model, trend,
                                    locations, options, mpi::share())
             : simulate(locations, model, options);
  check_interrupt();
  if (!output) return;  // under MPI, a rank that does not write

  // Names count from 1 while realisations count from 0: "sim1" is realisation 0.
  std::vector<std::string> names;
  for (std::size_t r = 0; r < fields.count; ++r)
    names.push_back("sim" + std::to_string(r + 1));
  std::vector<Column> columns;
  for (std::size_t r = 0; r < fields.count; ++r)
    columns.push_back({names[r], fields.realisation(r)});
  write_result(*output, targets, locations, columns, args.targets.crs);
  if (plot) {
    const std::string label = sample ? variable_label(common) : "value";
    const std::vector<MapPanel> panels =
        simulation_panels(fields, bool(sample), args.seed, label);
    plot_maps(*plot, *targets.grid, panels, sample ? sample->points : Points{},
              labels_of(common));
  }
  commit(*output, plot);
}

}  // namespace tesk::cli
