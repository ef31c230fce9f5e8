/*
 * Turns the text of --grid and the size of --cell into a Grid, or throws a UsageError that says
 * what is wrong with them. parse_grid is the way in: it cuts the text at the comma into two axes
 * and each axis at its colons, and small helpers turn the parts into numbers. Nothing is stored
 * between calls, and the parts are views into the caller's text, which must outlive them. Errors
 * raised while the Grid is built are caught and reworded to name the option.
 */
#include "grid_syntax.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "errors.hpp"
#include "tesk/errors.hpp"

namespace tesk::cli {
namespace {

[[noreturn]] void bad_grid(std::string_view text, const std::string &what) {
  throw UsageError("--grid \"" + std::string(text) + "\": " + what +
                   " (expected XMIN:XMAX:NX,YMIN:YMAX:NY, or "
                   "XMIN:XMAX,YMIN:YMAX with --cell SIZE)");
}

// n separators give n + 1 parts, and empty parts are kept: "1::5" gives "1", "" and "5". A value
// left out therefore reaches number or count and is reported there, instead of shifting the later
// ones.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(separator);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

double number(std::string_view grid, std::string_view text, const char *what) {
  text = trim(text);
  // from_chars refuses a leading plus sign, so it is taken off first.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test refuses trailing text such as "12m"; isfinite is needed because from_chars reads
  // "inf" and "nan" as numbers.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value))
    bad_grid(grid, std::string(what) + " \"" + std::string(text) +
                       "\" is not a finite number");
  return value;
}

std::size_t count(std::string_view grid, std::string_view text,
                  const char *what) {
  text = trim(text);
  // For an unsigned type from_chars takes no minus sign, so "-3" is refused rather than wrapped to
  // a huge count.
  std::size_t value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      value < 1)
    bad_grid(grid, std::string(what) + " \"" + std::string(text) +
                       "\" is not a whole number >= 1");
  return value;
}

// The API's message about a grid, without its own "grid: " prefix.
std::string detail_of(const tesk::Error &e) {
  const std::string_view message = e.what();
  constexpr std::string_view prefix = "grid: ";
  return std::string(message.substr(
      message.starts_with(prefix) ? prefix.size() : 0));
}

}  // namespace

Grid parse_grid(std::string_view text, std::optional<double> cell,
                const Box &data) {
  // Negating the whole condition makes NaN fail as well as 0, negatives and infinity.
  if (cell && !(std::isfinite(*cell) && *cell > 0))
    throw UsageError("--cell: the cell size must be a number > 0");
  if (text.empty()) {
    if (!cell) throw UsageError("no grid: give --grid or --cell");
    try {
      return Grid::aligned(data, *cell);
    } catch (const tesk::Error &e) {
      throw UsageError("--cell: " + detail_of(e));
    }
  }
  const auto axes = split(text, ',');
  if (axes.size() != 2) bad_grid(text, "give two axes separated by a comma");
  Box extent;
  std::size_t counts[2] = {0, 0};
  const char *names[2][3] = {{"XMIN", "XMAX", "NX"}, {"YMIN", "YMAX", "NY"}};
  for (int a = 0; a < 2; ++a) {
    const auto parts = split(axes[a], ':');
    if (parts.size() != 2 && parts.size() != 3)
      bad_grid(text, std::string("the ") + (a ? "y" : "x") +
                         " axis needs MIN:MAX:N or MIN:MAX");
    const double low = number(text, parts[0], names[a][0]);
    const double high = number(text, parts[1], names[a][1]);
    if (!(low < high))
      bad_grid(text, std::string(names[a][0]) + " must be smaller than " +
                         names[a][1]);
    (a ? extent.ymin : extent.xmin) = low;
    (a ? extent.ymax : extent.xmax) = high;
    if (parts.size() == 3) {
      if (cell) bad_grid(text, "give either cell counts or --cell, not both");
      counts[a] = count(text, parts[2], names[a][2]);
    } else if (!cell) {
      bad_grid(text, std::string("no cell count ") + names[a][2] +
                         " and no --cell");
    }
  }
  // Without a cell size both counts are at least 1 here, because the loop refuses an axis that has
  // neither a count nor --cell.
  try {
    return cell ? Grid::from_cell_size(extent, *cell)
                : Grid::from_counts(extent, counts[0], counts[1]);
  } catch (const tesk::Error &e) {
    bad_grid(text, detail_of(e));
  }
}

}  // namespace tesk::cli
