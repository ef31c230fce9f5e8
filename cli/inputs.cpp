/*
 * Turns CSV files and option texts into samples, points, models, target locations and
 * neighbourhoods, with errors that point at the place at fault. A CSV file is read into a table,
 * the chosen columns are looked up and converted to numbers, the rows are checked, and last the
 * extent of their bounding box. Targets come either from a file of points or from parse_grid, and
 * their box is joined with the data's, since distances run between the two. Nothing is remembered
 * from one call to the next.
 */
#include "inputs.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>

#include "csv.hpp"
#include "errors.hpp"
#include "grid_syntax.hpp"
#include "output.hpp"
#include "plot.hpp"
#include "resources.hpp"

namespace tesk::cli {
namespace {

// row and column count from 0. The line shown comes from table.lines, because a header row
// precedes the data, and the column is shown counted from 1.
[[noreturn]] void bad_value(const CsvTable &table, std::size_t row,
                            std::size_t column, const std::string &what) {
  throw CsvError(table.name + ", line " + std::to_string(table.lines[row]) +
                     ", column " + std::to_string(column + 1) + ": " + what,
                 table.lines[row], column + 1);
}

void check_coordinates(const CsvTable &table, std::size_t row,
                       const std::vector<double> &x,
                       const std::vector<double> &y,
                       const CommonOptions &common) {
  // x is tested before y, so a row with both wrong reports x. NaN is how a missing value appears
  // in the numeric columns, hence the two wordings.
  const std::string *names[] = {&common.x, &common.y};
  const std::vector<double> *values[] = {&x, &y};
  for (int c = 0; c < 2; ++c) {
    const double v = (*values[c])[row];
    if (std::isfinite(v)) continue;
    const std::size_t column = table.column(*names[c]);
    bad_value(table, row, column,
              "the coordinate " + *names[c] + " is " +
                  (std::isnan(v) ? std::string("missing")
                                 : "not finite (" + format_number(v) + ")"));
  }
}

// The column's index; a missing column is named with the option that
// chose it.
void require_column(const CsvTable &table, const std::string &name,
                    const char *option) {
  for (const std::string &column : table.header)
    if (column == name) return;
  std::string there;
  // At most 20 names are listed, to keep the message readable for wide files: 23 columns show as
  // 20 names "and 3 more".
  for (std::size_t k = 0; k < table.header.size() && k < 20; ++k)
    there += (k ? ", " : "") + quote_input(table.header[k]);
  if (table.header.size() > 20)
    there += " and " + std::to_string(table.header.size() - 20) + " more";
  throw CsvError(table.name + ": no column " + quote_input(name) +
                     " (choose one with " + option + "; the columns are " +
                     there + ")",
                 0, 0);
}

}  // namespace

void note(const std::string &text) { std::cerr << "tesk: " << text << '\n'; }

std::string variable_label(const CommonOptions &common) {
  return common.log ? "log(" + common.z + ")" : common.z;
}

SampleRows sample_rows(const CommonOptions &common, const CsvTable &table,
                       const std::vector<std::string> &variables,
                       const char *others, const std::function<void()> &between) {
  require_column(table, common.x, "--x");
  require_column(table, common.y, "--y");
  // The variable at index 0 was chosen with --z and the later ones with the option in others, so
  // the message can name the right option.
  for (std::size_t v = 0; v < variables.size(); ++v)
    require_column(table, variables[v], v == 0 ? "--z" : others);
  between();
  const std::vector<double> x = numeric_column(table, common.x);
  between();
  const std::vector<double> y = numeric_column(table, common.y);
  between();
  std::vector<std::vector<double>> columns;
  for (const std::string &name : variables) {
    columns.push_back(numeric_column(table, name));
    between();
  }

  SampleRows rows;
  rows.kept.resize(columns.size());
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    bool missing = false;
    // A row without one of the variables is dropped before its coordinates are looked at, so a bad
    // coordinate in such a row is no error. Points and values are appended together below, which
    // keeps index i in each kept column and in the points on the same row.
    for (const auto &column : columns)
      missing = missing || std::isnan(column[r]);
    if (missing) {
      ++rows.dropped;
      continue;
    }
    check_coordinates(table, r, x, y, common);
    for (std::size_t v = 0; v < columns.size(); ++v) {
      double value = columns[v][r];
      const std::size_t column = table.column(variables[v]);
      // NaN was sorted out above, so what is caught here is an infinity.
      if (!std::isfinite(value))
        bad_value(
            table, r, column,
            variables[v] + " is not finite (" + format_number(value) + ")");
      // The logarithm is for the first variable alone; a second one keeps its units. Zero and
      // negative values are refused because their logarithm would be -infinity or NaN.
      if (v == 0 && common.log) {
        if (!(value > 0))
          bad_value(table, r, column,
                    "--log needs values > 0, but " + variables[v] + " is " +
                        format_number(value));
        value = std::log(value);
      }
      rows.kept[v].push_back(value);
    }
    rows.points.x.push_back(x[r]);
    rows.points.y.push_back(y[r]);
  }
  between();
  return rows;
}

void note_dropped(const std::string &file,
                  const std::vector<std::string> &variables,
                  std::size_t dropped, std::size_t kept) {
  if (dropped > 0) {
    std::string names;
    for (std::size_t v = 0; v < variables.size(); ++v)
      names += (v ? " or " : "") + variables[v];
    note(file + ": " + std::to_string(dropped) +
         (dropped == 1 ? " row" : " rows") + " without a value of " + names +
         " dropped, " + std::to_string(kept) + " left");
  }
  // This comes after the note, so that a file with every row dropped gets both the count of
  // dropped rows and the error.
  if (kept == 0)
    throw CsvError(file + ": no row has a value of " + variables.at(0), 0, 0);
}

Sample read_sample(const CommonOptions &common, const std::string &path,
                   const std::vector<std::string> &variables,
                   const char *others) {
  const CsvTable table = read_csv_file(path, memory_available(common));
  SampleRows rows = sample_rows(common, table, variables, others, [] {});
  // The order matters: note_dropped throws when no row is left, so bounding_box is not asked for
  // the box of nothing, and the span is checked before the vectors are moved into the sample.
  note_dropped(table.name, variables, rows.dropped, rows.points.size());
  check_span(bounding_box(rows.points), table.name);
  return make_sample(std::move(rows.points), std::move(rows.kept));
}

Points read_points(const CommonOptions &common, const std::string &path) {
  const CsvTable table = read_csv_file(path, memory_available(common));
  require_column(table, common.x, "--x");
  require_column(table, common.y, "--y");
  Points points;
  points.x = numeric_column(table, common.x);
  points.y = numeric_column(table, common.y);
  // Unlike sample_rows, no row is dropped here: a missing coordinate is an error, so the points
  // match the file's rows one for one.
  for (std::size_t r = 0; r < table.rows.size(); ++r)
    check_coordinates(table, r, points.x, points.y, common);
  check_span(bounding_box(points), table.name);
  return points;
}

namespace {

Model read_model_with(Model (*parse)(std::string_view), const std::string &text,
                      const std::string &option) {
  try {
    return parse(text);
  } catch (const ParseError &e) {
    // The text around the position, at most 60 characters of it.
    const std::size_t at = std::min(e.position(), text.size());
    // Example: an error at position 50 of a 200-character text gives from = 10, shows characters
    // 10 to 69 between dots, and sets the mark after 50 - 10 + 3 = 43 spaces, the 3 being the
    // leading dots.
    const std::size_t from = at > 40 ? at - 40 : 0;
    std::string shown = text.substr(from, 60);
    if (from > 0) shown = "..." + shown;
    if (from + 60 < text.size()) shown += "...";
    const std::size_t mark = at - from + (from > 0 ? 3 : 0);
    throw UsageError(option + ": " + e.what() + "\n  " + shown + "\n  " +
                     std::string(mark, ' ') + "^");
  } catch (const InvalidArgument &e) {
    throw UsageError(option + " " + quote_input(text) + ": " + e.what());
  }
}

}  // namespace

Model read_model(const std::string &text, const std::string &option) {
  return read_model_with(parse_model, text, option);
}

Model read_start_model(const std::string &text, const std::string &option) {
  return read_model_with(parse_start_model, text, option);
}

void check_span(const Box &box, const std::string &where) {
  const double width = box.xmax - box.xmin, height = box.ymax - box.ymin;
  // The test asks for what is allowed, so a NaN width or height fails the comparison and ends in
  // the error too.
  if (width <= max_coordinate_span && height <= max_coordinate_span) return;
  throw CsvError(where + ": the coordinates reach from (" +
                     format_number(box.xmin) + ", " + format_number(box.ymin) +
                     ") to (" + format_number(box.xmax) + ", " +
                     format_number(box.ymax) +
                     "), too far apart for distances to be computed (at most " +
                     format_number(max_coordinate_span) +
                     "): check for a wrong value, or rescale",
                 0, 0);
}

Box union_box(const Box &a, const Box &b) {
  return {std::min(a.xmin, b.xmin), std::max(a.xmax, b.xmax),
          std::min(a.ymin, b.ymin), std::max(a.ymax, b.ymax)};
}

Targets read_targets(const CommonOptions &common, const TargetArgs &args,
                     const Box *data) {
  Targets targets;
  const bool gridded = !args.grid.empty() || args.cell.has_value();
  if (!args.at.empty() && gridded)
    throw UsageError("give either --at or --grid/--cell, not both");
  if (!args.at.empty()) {
    targets.points = read_points(common, args.at);
    // Each box may be small enough alone while the two lie far apart, so the joined box is checked
    // as well.
    if (data)
      check_span(union_box(*data, targets.box()),
                 "the data and " + args.at + " together");
    return targets;
  }
  if (!gridded)
    throw UsageError("where to? give --at POINTS.csv or --grid (see --help)");
  if (args.grid.empty() && !data)
    throw UsageError(
        "--cell alone covers the data's bounding box, but there are no data: "
        "give --grid");
  // The empty Box is not read: parse_grid uses the box only when the text is empty, and that case
  // without data was refused just above.
  targets.grid = parse_grid(args.grid, args.cell, data ? *data : Box{});
  check_span(targets.box(), "the grid");
  if (data)
    check_span(union_box(*data, targets.box()), "the data and the grid together");
  return targets;
}

// Example: x0 = 5, dx = 10 and nx = 3 give xmax = 5 + 2 * 10 = 25, the last centre, not the cell's
// edge at 30.
Box Targets::box() const {
  if (!grid) return bounding_box(points);
  // The last centres as Grid::points() computes them.
  return {grid->x0, grid->x0 + static_cast<double>(grid->nx - 1) * grid->dx,
          grid->y0, grid->y0 + static_cast<double>(grid->ny - 1) * grid->dy};
}

std::optional<Neighbourhood> neighbourhood(const KrigingArgs &args,
                                           std::size_t data_size) {
  if (!args.nmax && !args.nmin && !args.maxdist) return std::nullopt;
  Neighbourhood n;
  // An unset limit becomes the data size, or 1 when there are no data. With 50 data, --nmin 5
  // alone gives nmax = 50, and --nmax 1000 is cut to 50 below.
  n.nmax = args.nmax.value_or(std::max<std::size_t>(data_size, 1));
  n.nmin = args.nmin.value_or(1);
  if (args.maxdist) n.maxdist = *args.maxdist;
  if (n.nmin > std::max<std::size_t>(data_size, 1))
    throw UsageError("--nmin " + std::to_string(n.nmin) + " is more than the " +
                     std::to_string(data_size) +
                     " data: no location could be predicted");
  // nmin is compared with nmax as typed. Since nmin is also within the data size by now, the cut
  // that follows cannot bring nmax below nmin.
  if (n.nmin > n.nmax)
    throw UsageError("--nmin " + std::to_string(n.nmin) +
                     " is larger than --nmax " + std::to_string(n.nmax));
  // More neighbours than data are all the data: the same neighbourhoods,
  // without work sized by a huge --nmax.
  n.nmax = std::min(n.nmax, std::max<std::size_t>(data_size, 1));
  return n;
}

void check_output_for(const CommonOptions &common, const Targets &targets,
                      const TargetArgs &args) {
  const bool geotiff = is_geotiff_path(common.output);
  if (geotiff && !targets.grid)
    throw UsageError("-o " + common.output +
                     ": a GeoTIFF needs a grid (--grid or --cell), not --at");
  if (!args.crs.empty() && !geotiff)
    throw UsageError(
        "--crs sets the coordinate system of a GeoTIFF: give -o FILE.tif");
  // By here a CRS implies a GeoTIFF output on a grid, so what is left to check is the CRS text
  // itself.
  if (!args.crs.empty()) check_crs(args.crs);
  if (!common.plot.empty() && !targets.grid)
    throw UsageError(
        "--plot draws maps of a grid: give --grid or --cell instead of --at");
}

}  // namespace tesk::cli
