// What the subcommands read: data samples, points, models, grids,
// neighbourhoods; with messages that name the file, line and column.
#ifndef TESK_CLI_INPUTS_HPP
#define TESK_CLI_INPUTS_HPP

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "csv.hpp"
#include "tesk/tesk.hpp"

namespace tesk::cli {

// A note for the person at the terminal, on standard error.
void note(const std::string &text);

// The sample of `variables` (column names) at (x, y) from a CSV file. Rows
// where a variable is missing are dropped with a note; a kept row with a
// missing or infinite coordinate is an error naming its line and column.
// With common.log, the first variable is replaced by its natural logarithm
// (values <= 0 are an error). Throws CsvError and tesk::Error.
// `others` is the option that names the variables after the first.
Sample read_sample(const CommonOptions &common, const std::string &path,
                   const std::vector<std::string> &variables,
                   const char *others = "--z2");

// read_sample's steps on a table (of a file, or of a part of one): the
// kept rows' coordinates and variables, and the rows dropped. `between`
// runs after each step that may throw (under MPI: the ranks' agreement, so
// that the error of the first row in the file's order is the one shown).
struct SampleRows {
  Points points;
  std::vector<std::vector<double>> kept;
  std::size_t dropped = 0;
};
SampleRows sample_rows(const CommonOptions &common, const CsvTable &table,
                       const std::vector<std::string> &variables,
                       const char *others,
                       const std::function<void()> &between);
// The note on rows dropped (on standard error), and the error when none
// are kept.
void note_dropped(const std::string &file,
                  const std::vector<std::string> &variables,
                  std::size_t dropped, std::size_t kept);

// The name of the first variable as plots and messages show it: "z" or
// "log(z)".
std::string variable_label(const CommonOptions &common);

// Points (x, y) from a CSV file, every coordinate given and finite.
Points read_points(const CommonOptions &common, const std::string &path);

// Parses a model given as option `option`; errors are usage errors, and a
// parse error shows the text with a mark under the position. A starting
// model (for fit) may give 0 for a sill or range: it is taken from the data.
Model read_model(const std::string &text,
                 const std::string &option = "--model");
Model read_start_model(const std::string &text,
                       const std::string &option = "--model");

// The locations of --at or the grid; `data` is the bounding box for --cell
// alone (null when there are no data). A grid is not listed as points
// (see grid_stream.hpp); `points` holds the points of --at. Throws
// UsageError.
struct Targets {
  std::optional<Grid> grid;
  Points points;
  std::size_t size() const noexcept {
    return grid ? grid->nx * grid->ny : points.size();
  }
  // The smallest box holding every location (the grid's cell centres).
  Box box() const;
  // Every location as points (a grid's cell centres, x fastest).
  Points all() const { return grid ? grid->points() : points; }
};
Targets read_targets(const CommonOptions &common, const TargetArgs &args,
                     const Box *data);

// Distances between points are squared on their way to the library: a box
// wider than this has distances that overflow.
inline constexpr double max_coordinate_span = 1e150;

// Throws CsvError naming `where` (a file, "the grid", "the data and the
// grid") when the box is wider or taller than max_coordinate_span.
void check_span(const Box &box, const std::string &where);

// The smallest box holding both boxes.
Box union_box(const Box &a, const Box &b);

// The local neighbourhood the options ask for (none when no option is
// given); unset limits take every datum.
std::optional<Neighbourhood> neighbourhood(const KrigingArgs &args,
                                           std::size_t data_size);

// Checks options that must go together; throws UsageError.
void check_output_for(const CommonOptions &common, const Targets &targets,
                      const TargetArgs &args);

}  // namespace tesk::cli

#endif  // TESK_CLI_INPUTS_HPP
