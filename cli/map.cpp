// tesk map: the model chosen and fitted automatically, the kriged map, and
// a report folder; and the likelihood and automatic paths of tesk fit.
#include <gdal_priv.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "commands.hpp"
#include "errors.hpp"
#include "inputs.hpp"
#include "interrupt.hpp"
#include "mpi.hpp"
#include "output.hpp"
#include "plot.hpp"
#include "progress.hpp"
#include "tesk/tesk.hpp"

namespace tesk::cli {
namespace {

// Scores in the candidates' table and the report: fixed decimals, so that
// values in a column compare at a glance (AIC differences of 0.1 matter).
std::string fixed_text(double value, int digits = 4) {
  // snprintf writes at most 47 characters and the terminator. For example, fixed_text(0.12345, 3)
  // gives "0.123".
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

// The match is exact and case-sensitive, so "REML" or an empty name ends in the usage error. Later
// code that tests for "ml" alone can therefore take everything else as reml.
LikelihoodMethod method_of(const std::string &name) {
  if (name == "reml") return LikelihoodMethod::reml;
  if (name == "ml") return LikelihoodMethod::ml;
  throw UsageError("--method: \"" + name + "\" is not reml or ml");
}

// Turns the command line into options and rejects bad values by throwing. Both commands call it
// before they read any data, so a wrong --trend or --method costs no work.
ModelChoiceOptions choice_options(const CommonOptions &common,
                                  const AutoArgs &args) {
  ModelChoiceOptions options;
  options.threads = common.threads;
  options.stop = stop_requested();
  if (args.max_trend < 0 || args.max_trend > 2)
    throw UsageError(
        "--trend: the largest trend degree to try is 0, 1 or 2, got " +
        std::to_string(args.max_trend));
  options.max_trend_degree = args.max_trend;
  options.anisotropic = !args.isotropic;
  options.likelihood.method = method_of(args.method);
  options.likelihood.fit_nu = args.fit_nu;
  // When nu is itself fitted, the list of fixed nu values is emptied.
  if (args.fit_nu) options.matern_nu.clear();
  // An empty name or "auto" leaves options.model as constructed. The branch of run_likelihood_fit
  // for a given model dereferences it, so that branch relies on a name having been read here.
  if (!args.model.empty() && args.model != "auto")
    options.model = read_start_model(args.model);
  return options;
}

// The candidates' scores, one line each, the chosen one marked.
std::string padded(std::string text, std::size_t width) {
  // Width counts bytes. A longer text comes back whole, so a long candidate name shifts its row's
  // columns instead of being cut.
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

// Why a fitted candidate was not chosen, when the rule says so.
std::string remark(const Candidate &c, bool chosen) {
  // The tests run in order and the first that applies is the one reported: a candidate that is
  // neither significant nor honest is remarked on for its anisotropy alone. The tie remark is held
  // back from the chosen candidate, which has its own mark.
  if (!c.significant) return "  (anisotropy not significant)";
  if (!c.honest) return "  (mean z^2 outside [0.5, 2])";
  if (c.in_tie && !chosen) return "  (within 1 % of the best RMSE)";
  return "";
}

// Builds the table that both commands print to stderr. The chosen row is found by index, so
// choice.chosen must refer to the order of choice.candidates.
std::string candidate_lines(const ModelChoice &choice) {
  // The header has to keep the widths of the rows below: two characters for the mark, 38 for the
  // name, a space, then ten each for RMSE and mean z^2.
  std::string text =
      "  " + padded("candidate", 38) + " RMSE      mean z^2  AIC (ML)\n";
  for (std::size_t k = 0; k < choice.candidates.size(); ++k) {
    const Candidate &c = choice.candidates[k];
    const bool chosen = k == choice.chosen;
    text += (chosen ? "* " : "  ") + padded(c.name, 38) + " ";
    // A non-empty failure is what marks a candidate as not fitted. Its scores are then not printed
    // and the reason takes their place.
    if (!c.failure.empty())
      text += "not fitted: " + c.failure;
    else
      text += padded(fixed_text(c.rmse), 10) +
              padded(fixed_text(c.mean_z2, 3), 10) +
              padded(fixed_text(c.ml_aic, 2), 9) + remark(c, chosen);
    text += "\n";
  }
  return text;
}

ModelChoice run_choice(const Sample &sample,
                       const ModelChoiceOptions &options) {
  // Declared before the options that hold its callback, so the bar is destroyed after them and
  // outlives the whole search.
  ProgressBar bar("fitting candidates", true);
  ModelChoiceOptions o = options;
  o.progress = bar.callback();
  return choose_model(sample, o);
}

// --like: the raster's grid, its coordinate system, and which cells are
// no-data (left out).
struct LikeGrid {
  // Its origin is the centre of the lower-left cell, whichever way the raster's rows run.
  Grid grid;
  // WKT text, or empty when the raster has no coordinate system or it cannot be exported.
  std::string crs;
  std::vector<bool> skip;  // per grid cell, x fastest, rows upwards
};

LikeGrid read_like(const std::string &path) {
  // Silences GDAL's own messages, so that a failure is told once, by the FileError thrown here.
  // The handler stays in place after this function returns.
  CPLSetErrorHandler(CPLQuietErrorHandler);
  GDALAllRegister();
  GDALDataset *dataset =
      static_cast<GDALDataset *>(GDALOpen(path.c_str(), GA_ReadOnly));
  if (!dataset) throw FileError(path + ": not a raster GDAL can read");
  LikeGrid like;
  // GDAL's order: t[0] and t[3] are the outer corner of the first pixel, t[1] and t[5] the cell
  // sizes in x and y, and t[2] and t[4] the rotation terms, which must be zero for a plain grid.
  double t[6];
  // The checks gather their complaint as text instead of throwing at once, so that the dataset is
  // closed in one place before the error leaves.
  std::string problem;
  if (dataset->GetGeoTransform(t) != CE_None)
    problem = "has no geotransform";
  else if (t[2] != 0 || t[4] != 0)
    problem = "is rotated; only north-up rasters are supported";
  else if (dataset->GetRasterCount() < 1)
    problem = "has no band";
  if (!problem.empty()) {
    GDALClose(dataset);
    throw FileError(path + ": the raster " + problem);
  }
  const std::size_t nx = static_cast<std::size_t>(dataset->GetRasterXSize());
  const std::size_t ny = static_cast<std::size_t>(dataset->GetRasterYSize());
  // A negative y step means that the file's first row is the northernmost; with a positive step
  // the first row is the southernmost.
  const bool north_up = t[5] < 0;
  // Moves from pixel corners to cell centres and to the lowest row. With t[3] = 100, t[5] = -10
  // and ny = 5 the raster spans 50 to 100, and the origin is 100 - 10 * 4.5 = 55, the centre of
  // the bottom row. With rows running upwards, half a step from t[3] is enough.
  like.grid =
      Grid{t[0] + t[1] / 2,
           north_up ? t[3] + t[5] * (double(ny) - 0.5) : t[3] + t[5] / 2,
           t[1],
           std::fabs(t[5]),
           nx,
           ny};
  // The reference belongs to the dataset and must not be freed, while the exported text is the
  // caller's to release with CPLFree, which accepts null.
  if (const OGRSpatialReference *ref = dataset->GetSpatialRef()) {
    char *wkt = nullptr;
    if (ref->exportToWkt(&wkt) == OGRERR_NONE && wkt) like.crs = wkt;
    CPLFree(wkt);
  }
  // The first band decides which cells are left out; its values serve no other purpose here.
  GDALRasterBand *band = dataset->GetRasterBand(1);
  int has_nodata = 0;
  const double nodata = band->GetNoDataValue(&has_nodata);
  like.skip.assign(nx * ny, false);
  std::vector<double> row(nx);
  // Reading row by row keeps the memory for cell values to a single row, however large the raster.
  for (std::size_t r = 0; r < ny; ++r) {
    if (band->RasterIO(GF_Read, 0, static_cast<int>(r), static_cast<int>(nx), 1,
                       row.data(), static_cast<int>(nx), 1, GDT_Float64, 0,
                       0) != CE_None) {
      // The dataset is a plain pointer with no owner to clean up, so each way out has to close it.
      // The row in the message counts from 1 in file order.
      GDALClose(dataset);
      throw FileError(path + ": cannot read row " + std::to_string(r + 1));
    }
    // Flips file rows into grid rows when the file starts in the north: with ny = 5, file row 0
    // becomes j = 4 and file row 4 becomes j = 0.
    const std::size_t j = north_up ? ny - 1 - r : r;
    // A NaN cell is left out even if the band declares no no-data value. The separate test is also
    // needed when NaN is the declared value, because NaN never compares equal to itself.
    for (std::size_t i = 0; i < nx; ++i)
      like.skip[j * nx + i] =
          std::isnan(row[i]) || (has_nodata && row[i] == nodata);
  }
  GDALClose(dataset);
  return like;
}

// The commit comes after the whole text is written, so an exception from write skips it.
void write_text(const std::filesystem::path &path, const std::string &text) {
  OutputFile file(path.string());
  file.write(text);
  file.commit();
}

// Quotes every field and doubles the quotes inside it, so a"b becomes "a""b". Model texts and
// failure messages may therefore contain commas or line breaks without breaking a row.
std::string csv_field(const std::string &s) {
  std::string out = "\"";
  for (const char c : s)
    out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// The twelve values of a row must stay in the order of the header. Failed candidates are kept as
// rows, so the file lists everything that was tried.
std::string candidates_csv(const ModelChoice &choice) {
  std::string text =
      "candidate,model,trend,anisotropic,rmse,mean_z2,ml_aic,minus2_loglik,"
      "parameters,significant,chosen,failure\n";
  for (std::size_t k = 0; k < choice.candidates.size(); ++k) {
    const Candidate &c = choice.candidates[k];
    // Decides between a number and NA for the four scores that a failed fit does not have. The
    // remaining columns are written either way.
    const bool ok = c.failure.empty();
    text += csv_field(c.name) + "," + csv_field(format_model(c.model)) + "," +
            std::to_string(c.trend_degree) + "," + (c.anisotropic ? "1" : "0") +
            "," + (ok ? format_number(c.rmse) : "NA") + "," +
            (ok ? format_number(c.mean_z2) : "NA") + "," +
            (ok ? format_number(c.ml_aic) : "NA") + "," +
            (ok ? format_number(c.fit.value.minus2_log_likelihood) : "NA") +
            "," + std::to_string(c.fit.parameters) + "," +
            (c.significant ? "1" : "0") + "," +
            (k == choice.chosen ? "1" : "0") + "," + csv_field(c.failure) +
            "\n";
  }
  return text;
}

// The experimental variogram to draw a model over: of `sample` (the data,
// or their residuals from the trend), along the model's major and minor
// axes when it is anisotropic.
ExperimentalVariogram model_variogram(const Sample &sample, const Model &model,
                                      unsigned threads) {
  VariogramOptions options;
  options.threads = threads;
  // A ratio below 1 is the sign of anisotropy. At 1 the default directions stay as they are.
  const Anisotropy a = model.anisotropy();
  if (a.ratio < 1) {
    options.directions.clear();
    // Axes repeat every 180 degrees, so the perpendicular one is wrapped: a major azimuth of 120
    // gives 210, which becomes 30.
    for (const double azimuth : {a.azimuth, std::fmod(a.azimuth + 90, 180)}) {
      Direction d;
      d.azimuth = azimuth;
      d.angle_tol = 22.5;
      options.directions.push_back(d);
    }
  }
  return experimental_variogram(sample, Estimator::semivariogram, options);
}

// The data, or with a trend their residuals from it.
Sample variogram_sample(const Sample &sample, const Points &points,
                        const std::vector<double> &residuals, int degree) {
  // The residuals must be in the order of points. At degree 0 neither is looked at, so callers may
  // leave the residuals empty.
  return degree > 0 ? make_sample(points, residuals) : sample;
}

// Composes the whole of report.md as Markdown and writes nothing itself. The file names it
// mentions must match those used in write_report.
std::string report_text(const CommonOptions &common, const Sample &sample,
                        const AutoMap &map, const std::string &method,
                        bool grid) {
  const Candidate &best = map.choice.best();
  const CrossValidation &cv = map.cv;
  std::ostringstream r;
  r << "# Automatic map of " << variable_label(common) << "\n\n"
    << sample.size() << " data from " << common.data;
  if (sample.dropped)
    r << " (" << sample.dropped << " rows without a value left out)";
  // Any method other than "ml" is described as restricted, which holds because method_of has
  // already refused other names.
  r << ".\n\n## Chosen model\n\n    " << format_model(best.model) << "\n\n"
    << "Trend of degree " << best.trend_degree << ". Fitted by "
    << (method == "ml" ? "maximum likelihood" : "restricted maximum likelihood")
    << ": -2 log-likelihood "
    << fixed_text(best.fit.value.minus2_log_likelihood, 3) << ", "
    << best.fit.parameters << " parameters (trend terms included)";
  if (best.fit.points_used < sample.size())
    r << ", searched on a subsample of " << best.fit.points_used << " data";
  // An empty neighbourhood means global kriging, so its nmax is read only when there is one.
  r << (best.fit.on_bound ? "; a parameter ended on its bound" : "") << ".\n\n"
    << "Kriging: "
    << (map.neighbourhood
            ? "local, the " + std::to_string(map.neighbourhood->nmax) +
                  " nearest data (chosen by leave-one-out RMSE)"
            : std::string("global, every datum"))
    << ".\n\n## Leave-one-out cross-validation of the map's kriging\n\n"
    << "| mean error | RMSE | mean z | variance of z | share of abs(z) <= 2 |\n"
    << "|---|---|---|---|---|\n| " << fixed_text(cv.mean_error) << " | "
    << fixed_text(cv.rmse) << " | " << fixed_text(cv.mean_z, 3) << " | "
    << fixed_text(cv.var_z, 3) << " | "
    << fixed_text(100 * cv.share_within_2, 1) << " % |\n\n"
    << "## Candidates\n\n"
    << "Each candidate has a nugget. Rule: an anisotropic candidate takes "
       "part only if its -2 log-likelihood is at least 5.99 below its "
       "isotropic counterpart's; among those taking part whose leave-one-out "
       "mean z^2 lies in [0.5, 2], those within 1 % of the smallest RMSE tie; "
       "of these, the smallest AIC of the ordinary likelihood wins.\n\n"
    << "| | candidate | RMSE | mean z^2 | AIC (ML) | model "
       "|\n|---|---|---|---|---|---|\n";
  // The label tests are ordered: the chosen candidate may be in the tie as well, so being chosen
  // is tested first. A candidate outside the tie for another reason than significance gets an
  // empty cell.
  for (std::size_t k = 0; k < map.choice.candidates.size(); ++k) {
    const Candidate &c = map.choice.candidates[k];
    r << "| "
      << (k == map.choice.chosen ? "chosen"
          : c.in_tie             ? "tie"
          : !c.significant       ? "anisotropy not significant"
                                 : "")
      << " | " << c.name << " | ";
    // Both branches must fill the same six columns. A failed candidate leaves the three scores
    // blank and puts its reason in the model column.
    if (c.failure.empty())
      r << fixed_text(c.rmse) << " | " << fixed_text(c.mean_z2, 3) << " | "
        << fixed_text(c.ml_aic, 2) << " | `" << format_model(c.model)
        << "` |\n";
    else
      r << "| | | not fitted: " << c.failure << " |\n";
  }
  // Start warnings are gathered from the isotropic candidates without a trend; those attached to
  // other candidates are not listed in the report.
  std::string warnings;
  for (const Candidate &c : map.choice.candidates)
    if (c.trend_degree == 0 && !c.anisotropic)
      for (const std::string &w : c.start_warnings)
        warnings += "- " + c.name + ": " + w + "\n";
  if (!warnings.empty())
    r << "\nThe likelihood starts from a weighted least-squares fit to the "
         "semivariogram, except where that fit warned:\n\n"
      << warnings;
  r << "\n## Plots\n\n- `variogram.png`: the experimental variogram"
    << (best.trend_degree > 0 ? " of the trend's residuals" : "")
    << " with the chosen model\n- `cv.png`: leave-one-out errors\n";
  // Same condition as in write_report, which draws map.png only for a grid.
  if (grid) r << "- `map.png`: prediction and standard error\n";
  r << "\nAlso `candidates.csv` (every candidate) and `cv.csv` (per datum).\n";
  return r.str();
}

// Expects pred and se in the order of the output, with one value per grid cell when there is a
// grid. Each file is committed separately, and report.md comes last, after the files it refers to.
void write_report(const std::filesystem::path &dir, const CommonOptions &common,
                  const Sample &sample, const AutoMap &map,
                  const std::string &method, const Targets &targets,
                  const std::vector<double> &pred,
                  const std::vector<double> &se) {
  const PlotLabels labels{common.x, common.y, variable_label(common)};
  const Candidate &best = map.choice.best();
  {
    OutputFile plot((dir / "variogram.png").string());
    // The residuals pair with map.choice.points, so those coordinates go with them and not
    // sample.points. The plotted variogram then describes what the chosen model was fitted to: the
    // data, or what the trend leaves.
    const ExperimentalVariogram v = model_variogram(
        variogram_sample(sample, map.choice.points, map.choice.residuals,
                         best.trend_degree),
        best.model, common.threads);
    plot_variogram(plot, v, &best.model, labels);
    plot.commit();
  }
  {
    OutputFile plot((dir / "cv.png").string());
    plot_cross_validation(plot, map.cv, labels);
    plot.commit();
  }
  // For a list of points there is no map to draw, and dereferencing targets.grid would be invalid.
  if (targets.grid) {
    OutputFile plot((dir / "map.png").string());
    const std::string label = variable_label(common);
    const MapPanel panels[] = {
        {"Kriged " + label, label, pred},
        {"Standard error of " + label, "standard error", se}};
    plot_maps(plot, *targets.grid, panels, sample.points, labels);
    plot.commit();
  }
  {
    // Coordinates come from the sample and the rest from the cross-validation, joined by position,
    // so map.cv has to be in the order of the sample.
    Output cv((dir / "cv.csv").string());
    cv.write_csv({{"x", sample.points.x},
                  {"y", sample.points.y},
                  {"observed", map.cv.observed},
                  {"pred", map.cv.pred},
                  {"error", map.cv.error},
                  {"se", map.cv.se},
                  {"zscore", map.cv.zscore}});
    cv.commit();
  }
  write_text(dir / "candidates.csv", candidates_csv(map.choice));
  write_text(dir / "report.md", report_text(common, sample, map, method,
                                            targets.grid.has_value()));
}

}  // namespace

// Checks the options and targets first, then fits and kriges, then writes. The order matters:
// mistakes surface before the long computation, and the output is committed near the very end.
void run_map(const CommonOptions &common, const MapArgs &args) {
  if (common.output.empty())
    throw UsageError(
        "map needs -o FILE (.tif for a grid, .csv for points): "
        "standard output carries the chosen model");
  const ModelChoiceOptions choice = choice_options(common, args.automatic);
  Sample sample = read_sample(common, common.data, {common.z});
  const Box data_box = bounding_box(sample.points);
  Targets targets;
  // A --crs given by the user takes precedence; the raster's own system fills in only when this is
  // empty.
  std::string crs = args.targets.crs;
  std::vector<bool> skip;
  if (!args.like.empty()) {
    if (!args.targets.at.empty() || !args.targets.grid.empty() ||
        args.targets.cell)
      throw UsageError(
          "--like takes the grid from the raster: give no --at, --grid or "
          "--cell");
    LikeGrid like = read_like(args.like);
    targets.grid = like.grid;
    if (crs.empty()) crs = like.crs;
    // From here on a non-empty skip is also the sign that --like was given.
    skip = std::move(like.skip);
    const Points all = targets.grid->points();
    // Packs the cells to be kriged into a dense list, relying on points() and skip sharing one
    // cell order. With skip = {no, yes, no} the list holds cells 0 and 2; the loop after kriging
    // undoes this packing.
    for (std::size_t k = 0; k < all.size(); ++k)
      if (!skip[k]) {
        targets.points.x.push_back(all.x[k]);
        targets.points.y.push_back(all.y[k]);
      }
  } else {
    targets = read_targets(common, args.targets, &data_box);
    // The automatic map kriges a list of locations: a grid's cells.
    if (targets.grid) targets.points = targets.grid->points();
  }
  TargetArgs output_check = args.targets;
  output_check.crs.clear();  // a raster's WKT is checked by GDAL on writing
  check_output_for(common, targets, output_check);
  if (!args.targets.crs.empty()) check_crs(args.targets.crs);
  if (!crs.empty() && !is_geotiff_path(common.output))
    throw UsageError(
        "--crs sets the coordinate system of a GeoTIFF: give -o FILE.tif");
  // Under MPI rank 0 alone writes.
  const bool writes = mpi::writes_output();
  std::optional<Output> output;
  // Stays empty on ranks that do not write, so every use of it must come after the early return
  // for those ranks.
  if (writes) output.emplace(common.output);
  if (writes && !args.report.empty()) {
    // With an error code the call reports failure without throwing, and a folder that already
    // exists is no error.
    std::error_code error;
    std::filesystem::create_directories(args.report, error);
    if (error) throw FileError(args.report + ": " + error.message());
    // An unwritable folder is found before the work.
    const OutputFile probe(
        (std::filesystem::path(args.report) / "report.md").string());
  }

  AutoMapOptions options;
  // Copies the shared base part of the options; the members that AutoMapOptions adds keep their
  // defaults.
  static_cast<ModelChoiceOptions &>(options) = choice;
  {
    ProgressBar bar("candidates, then kriging", true);
    options.progress = bar.callback();
    options.share = mpi::share();
    // Called on every rank, before those that do not write return, so that each can take its share
    // of the work.
    AutoMap map = auto_map(sample, targets.points, options);
    if (!writes) return;
    // Goes to stderr, as standard output is reserved for the chosen model's line.
    std::fprintf(stderr, "%s", candidate_lines(map.choice).c_str());
    std::vector<double> pred, se;
    // Without skipped cells the predictions already match the targets. They are moved out, so
    // map.prediction must not be read after this.
    if (skip.empty()) {
      pred = std::move(map.prediction.pred);
      se = std::move(map.prediction.se);
    } else {
      // Starts from NaN everywhere, so the cells that were not kriged remain without a value.
      pred.assign(skip.size(), std::nan(""));
      se.assign(skip.size(), std::nan(""));
      // Position in the packed predictions, advanced once per kept cell. For skip = {no, yes, no},
      // results p0 and p1 land in cells 0 and 2 and cell 1 stays NaN. At the end it equals the
      // number of kept cells.
      std::size_t used = 0;
      for (std::size_t k = 0; k < skip.size(); ++k)
        if (!skip[k]) {
          pred[k] = map.prediction.pred[used];
          // The increment belongs to the second assignment, so that pred and se are read from the
          // same position.
          se[k] = map.prediction.se[used++];
        }
      note(std::to_string(skip.size() - used) + " no-data cells of " +
           args.like + " left out");
    }
    if (map.neighbourhood)
      note("kriged locally in the " + std::to_string(map.neighbourhood->nmax) +
           " nearest data (more than " + std::to_string(options.global_limit) +
           " data)");
    note("leave-one-out RMSE " + fixed_text(map.cv.rmse) + ", mean z^2 " +
         fixed_text(map.choice.best().mean_z2, 3));
    if (output->to_geotiff()) {
      output->write_geotiff(*targets.grid, {{"pred", pred}, {"se", se}}, crs);
    } else {
      // With --like, pred and se cover the full grid, so the coordinates must too; targets.points
      // holds just the kept cells and would be shorter.
      const Points &at = skip.empty() ? targets.points : targets.grid->points();
      output->write_csv({{"x", at.x}, {"y", at.y}, {"pred", pred}, {"se", se}});
    }
    if (!args.report.empty())
      write_report(args.report, common, sample, map, args.automatic.method,
                   targets, pred, se);
    // A last chance to stop before the output is committed. The report's files, if asked for, have
    // been committed by now.
    check_interrupt();
    output->commit();
    // Printed after the commit, so a model line on standard output means that the map was
    // committed too.
    std::printf("%s\n", format_model(map.choice.best().model).c_str());
    std::fflush(stdout);
  }
}

void run_likelihood_fit(const CommonOptions &common, const AutoArgs &args) {
  const ModelChoiceOptions choice = choice_options(common, args);
  // The plot's path is checked and its file opened before the data are read, so a bad path does
  // not waste a fit.
  std::optional<OutputFile> plot;
  if (!common.plot.empty()) {
    check_plot_path(common.plot);
    plot.emplace(common.plot);
  }
  const Sample sample = read_sample(common, common.data, {common.z});
  Model model;
  // For a given model this is the exact degree of the trend. In the automatic search it is just
  // the largest to try, and is replaced below by the chosen one.
  int degree = args.max_trend;
  // Always the coordinates that go with residuals: the sample's own here, replaced together with
  // the residuals by the search.
  Points points = sample.points;
  std::vector<double> residuals;
  if (args.model == "auto") {
    ModelChoice result = run_choice(sample, choice);
    std::fprintf(stderr, "%s", candidate_lines(result).c_str());
    model = result.best().model;
    degree = result.best().trend_degree;
    points = std::move(result.points);
    residuals = std::move(result.residuals);
    note("chosen: " + result.best().name);
  } else {
    LikelihoodFitOptions options = choice.likelihood;
    // choice_options sets threads and stop on the outer options, so they are passed on to the
    // likelihood's own options here.
    options.threads = common.threads;
    options.stop = stop_requested();
    // Both conditions are needed: asking for an isotropic model overrides a request to fit the
    // anisotropy.
    options.fit_anisotropy = !args.isotropic && args.fit_anisotropy;
    const LikelihoodFit fit =
        fit_likelihood(sample, *choice.model, Trend::degree(degree), options);
    note(std::string(args.method == "ml" ? "maximum" : "restricted maximum") +
         " likelihood with a trend of degree " + std::to_string(degree) +
         ": -2 log-likelihood " +
         fixed_text(fit.value.minus2_log_likelihood, 3) + ", AIC " +
         fixed_text(fit.aic, 2) + ", " + std::to_string(fit.evaluations) +
         " evaluations" +
         (fit.points_used < sample.size()
              ? ", searched on a subsample of " +
                    std::to_string(fit.points_used) + " data"
              : std::string()) +
         (fit.on_bound ? "; a parameter ended on its bound" : ""));
    model = fit.model;
    // Residuals serve the plot alone, and at degree 0 variogram_sample uses the data directly, so
    // the computation is skipped in the other cases.
    if (plot && degree > 0)
      residuals = trend_residuals(sample, model, Trend::degree(degree));
  }
  if (plot) {
    plot_variogram(
        *plot,
        model_variogram(variogram_sample(sample, points, residuals, degree),
                        model, common.threads),
        &model, {common.x, common.y, variable_label(common)});
    plot->commit();
  }
  // The model is the sole text on standard output; notes and the table of candidates are kept
  // apart so that this line can be piped or captured.
  std::printf("%s\n", format_model(model).c_str());
  std::fflush(stdout);
}

}  // namespace tesk::cli
