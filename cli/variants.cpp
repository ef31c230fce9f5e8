// The kriging variants' options and inputs (variants.hpp).
#include "variants.hpp"

#include <gdal_priv.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <optional>

#include "csv.hpp"
#include "errors.hpp"
#include "output.hpp"

namespace tesk::cli {
namespace {

// Converts one length of --block. from_chars takes no leading blank or plus sign and stops at the
// first character it can't use, so the comparison of `end` with the text's end is what refuses
// "10m" or "5 ". It does parse "inf" and "nan" without error, hence the separate tests for a
// finite value above 0.
double size_of(const std::string &text) {
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value) || !(value > 0))
    throw UsageError("--block: \"" + text +
                     "\" is not a size > 0 (give --block SIZE or --block WxH)");
  return value;
}

// Splits at the first 'x': "20x10" gives width 20 and height 10, while "20" has no 'x' and gives a
// 20 by 20 square. "20x10x5" leaves "10x5" for the height, which size_of refuses, as it does the
// empty half of "20x". Block's own number of points stands unless --block-points was given.
Block block_of(const VariantArgs &args) {
  Block block;
  const auto x = args.block.find('x');
  block.width = size_of(args.block.substr(0, x));
  block.height =
      x == std::string::npos ? block.width : size_of(args.block.substr(x + 1));
  if (args.block_points) block.points = *args.block_points;
  return block;
}

// --drift-raster COL=FILE.tif, by column.
std::map<std::string, std::string> rasters_of(const VariantArgs &args) {
  std::map<std::string, std::string> rasters;
  for (const std::string &item : args.drift_rasters) {
    // The first '=' ends the column's name, so a file path may contain '=' but a column named here
    // may not. An item with no '=', or with nothing on one side of it, is refused.
    const auto eq = item.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == item.size())
      throw UsageError("--drift-raster: give COL=FILE.tif, got \"" + item +
                       "\"");
    const std::string column = item.substr(0, eq);
    bool known = false;
    for (const std::string &d : args.drift) known = known || d == column;
    // variant_inputs looks rasters up by --drift column only, so without this test a misspelt
    // column would leave its raster silently unused.
    if (!known)
      throw UsageError("--drift-raster " + item + ": " + column +
                       " is not a --drift column");
    // A column given twice keeps its last file.
    rasters[column] = item.substr(eq + 1);
  }
  return rasters;
}

// The raster's first band at the points (north-up rasters), each point in
// the cell that holds it; a point outside the raster or on a no-data cell
// is an error.
std::vector<double> sample_raster(const std::string &path,
                                  const std::string &column, const Points &at) {
  // GDAL opens a file only through a registered driver, so this must come before GDALOpenEx.
  GDALAllRegister();
  const std::unique_ptr<GDALDataset> dataset(GDALDataset::FromHandle(
      GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr,
                 nullptr, nullptr)));
  if (!dataset)
    throw FileError(path + ": cannot open the raster for --drift-raster " +
                    column + " (" + CPLGetLastErrorMsg() + ")");
  double t[6];
  // t[0] and t[3] are the raster's corner, t[1] and t[5] the cell's size in x and y. With the
  // rotation terms t[2] and t[4] at zero, the column depends on x alone and the row on y alone,
  // which the divisions below rely on.
  if (dataset->GetGeoTransform(t) != CE_None || t[2] != 0 || t[4] != 0)
    throw FileError(path +
                    ": --drift-raster needs a north-up raster with "
                    "a geotransform");
  GDALRasterBand *band = dataset->GetRasterBand(1);
  const int nx = band->GetXSize(), ny = band->GetYSize();
  // The whole band is held as doubles, row by row from the raster's first row. Each factor is
  // widened before the product, which could overflow an int on a large raster.
  std::vector<double> cells(std::size_t(nx) * std::size_t(ny));
  if (band->RasterIO(GF_Read, 0, 0, nx, ny, cells.data(), nx, ny, GDT_Float64,
                     0, 0) != CE_None)
    throw FileError(path + ": " + CPLGetLastErrorMsg());
  int has_nodata = 0;
  const double nodata = band->GetNoDataValue(&has_nodata);
  std::vector<double> values(at.size());
  for (std::size_t i = 0; i < at.size(); ++i) {
    // floor, not a cast, keeps points just outside from landing in cell 0: with t[0] = 100 and
    // t[1] = 10, x = 95 gives -0.5, which floors to -1 and is outside, where truncation would give
    // 0. In a north-up raster t[5] is negative, so rows count downwards from t[3].
    const double c = std::floor((at.x[i] - t[0]) / t[1]);
    const double r = std::floor((at.y[i] - t[3]) / t[5]);
    // Tested on doubles before they become indices. A point exactly on the far edge has c == nx
    // and is outside; a NaN coordinate fails the comparisons and is outside too.
    const bool inside = c >= 0 && c < nx && r >= 0 && r < ny;
    const double v =
        inside ? cells[std::size_t(r) * std::size_t(nx) + std::size_t(c)] : NAN;
    // The finite test also catches a no-data value of NaN, which would never compare equal to
    // itself.
    if (!inside || !std::isfinite(v) || (has_nodata && v == nodata))
      throw FileError(path + ": no data for --drift-raster " + column +
                      " at target " + std::to_string(i + 1) + " (" +
                      format_number(at.x[i]) + ", " + format_number(at.y[i]) +
                      ")" + (inside ? "" : ", outside the raster"));
    values[i] = v;
  }
  return values;
}

// A --drift column of the --at file, given at every target.
std::vector<double> target_column(const std::string &path,
                                  const std::string &column) {
  const CsvTable table = read_csv_file(path);
  // Looked up here first so that the error can explain what --drift requires of the targets' file.
  bool found = false;
  for (const std::string &h : table.header) found = found || h == column;
  if (!found)
    throw CsvError(table.name + ": no column \"" + column +
                       "\" for --drift: every --drift column must be in the "
                       "data and in the targets' file",
                   0, 0);
  std::vector<double> values = numeric_column(table, column);
  // values[r] and table.lines[r] describe the same row, so the message names the line in the file
  // and not the row's count among the data. The column is reported counting from 1.
  for (std::size_t r = 0; r < values.size(); ++r)
    if (!std::isfinite(values[r]))
      throw CsvError(table.name + ":" + std::to_string(table.lines[r]) + ": " +
                         column +
                         " is missing or not finite: every target "
                         "needs its covariates",
                     table.lines[r], table.column(column) + 1);
  return values;
}

}  // namespace

// CLI11 keeps references to the fields of `args` and fills them when the command line is parsed,
// so `args` must outlive the parsing.
void add_variant_options(CLI::App *sub, VariantArgs &args, VariantSet set) {
  sub->add_option("--mean", args.mean,
                  "simple kriging with this known mean (of log(z) with "
                  "--lognormal); takes no --trend")
      ->type_name("M");
  sub->add_option("--drift", args.drift,
                  "external drift: covariate columns, in the data and in the "
                  "targets' file (or --drift-raster for a grid)")
      ->delimiter(',')
      ->type_name("COL[,COL...]");
  if (set != VariantSet::cv)
    sub->add_option("--drift-raster", args.drift_rasters,
                    "a --drift column's values at the targets from a raster, "
                    "sampled at each cell centre (repeatable)")
        ->type_name("COL=FILE.tif");
  if (set == VariantSet::krige) {
    sub->add_option("--block", args.block,
                    "block kriging: the mean over a SIZE x SIZE or W x H "
                    "block centred at each target")
        ->type_name("SIZE|WxH");
    sub->add_option("--block-points", args.block_points,
                    "block discretisation: N x N Gauss-Legendre points "
                    "(default 4, as gstat)")
        ->check(CLI::Range(1, 100))
        ->type_name("N");
  }
  sub->add_flag("--lognormal", args.lognormal,
                "krige log(z) and back-transform to z's scale (lognormal "
                "kriging; z > 0)");
}

std::vector<std::string> data_variables(const CommonOptions &common,
                                        const VariantArgs &args) {
  // The order is a contract: kriged_data takes variable 0 and variant_inputs takes drift column k
  // from variable k + 1.
  std::vector<std::string> variables{common.z};
  variables.insert(variables.end(), args.drift.begin(), args.drift.end());
  return variables;
}

Trend variant_trend(const VariantArgs &args, int trend_degree) {
  if (!args.mean) return Trend::degree(trend_degree);
  // Only a nonzero degree conflicts with --mean; --trend 0 passes and still ends as Trend::none().
  if (trend_degree != 0)
    throw UsageError(
        "--mean is simple kriging with a known mean, which takes no trend: "
        "leave out --trend " +
        std::to_string(trend_degree));
  if (!args.drift.empty())
    throw UsageError(
        "--mean is simple kriging with a known mean: it takes "
        "no --drift");
  return Trend::none();
}

// Checks the options first, then fills the variant from the sample, and last reads the covariates
// at the targets, so a usage error in the options is reported before any raster or targets' file
// is opened.
VariantInputs variant_inputs(const CommonOptions &common,
                             const VariantArgs &args, const Sample &sample,
                             const Targets *targets,
                             const TargetArgs *target_args) {
  if (args.lognormal && common.log)
    throw UsageError(
        "--lognormal kriges the logarithm itself: leave out --log");
  if (args.block_points && args.block.empty())
    throw UsageError("--block-points needs --block");
  VariantInputs in;
  in.variant.mean = args.mean;
  in.variant.lognormal = args.lognormal;
  if (!args.block.empty()) in.variant.block = block_of(args);
  const auto rasters = rasters_of(args);
  // Variable 0 is the kriged one, hence k + 1. at() throws if the sample was read with fewer
  // columns than data_variables lists.
  for (std::size_t k = 0; k < args.drift.size(); ++k)
    in.variant.drift.push_back({args.drift[k], sample.variables.at(k + 1)});
  if (targets == nullptr) return in;
  // Each side is compared on its own: on 5 x 4 cells of 10 m, a 50 x 40 block passes and a 20 x 45
  // block is refused.
  if (in.variant.block && targets->grid) {
    const Grid &g = *targets->grid;
    const double width = g.dx * double(g.nx), height = g.dy * double(g.ny);
    if (in.variant.block->width > width || in.variant.block->height > height)
      throw UsageError("--block " + args.block + " is larger than the grid (" +
                       format_number(width) + " x " + format_number(height) +
                       "); give a block smaller than the grid");
  }
  // A grid's cell centres, listed only when a raster is sampled at them.
  std::optional<Points> cells;
  // Adds one entry to at_targets per --drift column, in the order of variant.drift, so the two
  // lists match by position. A raster takes precedence over a column of the --at file.
  for (const std::string &column : args.drift) {
    const auto raster = rasters.find(column);
    // Filled at the first column that needs it and reused for the later ones.
    if (raster != rasters.end() && targets->grid && !cells)
      cells = targets->all();
    if (raster != rasters.end())
      in.at_targets.push_back(sample_raster(
          raster->second, column, targets->grid ? *cells : targets->points));
    else if (target_args && !target_args->at.empty())
      in.at_targets.push_back(target_column(target_args->at, column));
    else
      throw UsageError("--drift " + column +
                       ": a grid's cells need --drift-raster " + column +
                       "=FILE.tif");
  }
  return in;
}

}  // namespace tesk::cli
