#include "grid_syntax.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "errors.hpp"

namespace tesk::cli {
namespace {

[[noreturn]] void bad_grid(std::string_view text, const std::string &what) {
  throw UsageError("--grid \"" + std::string(text) + "\": " + what +
                   " (expected XMIN:XMAX:NX,YMIN:YMAX:NY, or "
                   "XMIN:XMAX,YMIN:YMAX with --cell SIZE)");
}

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
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      !std::isfinite(value))
    bad_grid(grid, std::string(what) + " \"" + std::string(text) +
                       "\" is not a finite number");
  return value;
}

std::size_t count(std::string_view grid, std::string_view text,
                  const char *what) {
  text = trim(text);
  std::size_t value = 0;
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      value < 1)
    bad_grid(grid, std::string(what) + " \"" + std::string(text) +
                       "\" is not a whole number >= 1");
  return value;
}

std::string shortest(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// One axis: its first cell centre, cell size and number of cells.
struct Axis {
  double first = 0, size = 0;
  std::size_t cells = 0;
};

Axis cells_of_size(double low, double high, double size) {
  const double cells = std::ceil((high - low) / size * (1 - 1e-12));
  // A cell so small against the coordinates that the edges or the count
  // overflow: no grid can be made of it.
  if (!std::isfinite(low) || !std::isfinite(high) || std::isnan(cells))
    throw UsageError("--cell: a cell size of " + shortest(size) +
                     " is too small for the size of the coordinates");
  Axis axis;
  axis.cells = cells < 1      ? 1
               : cells > 1e12 ? std::size_t(1e12)
                              : std::size_t(cells);
  axis.size = size;
  axis.first = low + size / 2;
  return axis;
}

Grid make_grid(std::string_view text, const Axis &x, const Axis &y) {
  const double cells = double(x.cells) * double(y.cells);
  if (cells > double(max_grid_cells))
    bad_grid(text, std::to_string(x.cells) + " by " + std::to_string(y.cells) +
                       " cells are more than the " +
                       std::to_string(max_grid_cells) + " allowed");
  Grid grid;
  grid.x0 = x.first;
  grid.y0 = y.first;
  grid.dx = x.size;
  grid.dy = y.size;
  grid.nx = x.cells;
  grid.ny = y.cells;
  return grid;
}

}  // namespace

Grid parse_grid(std::string_view text, std::optional<double> cell,
                const Box &data) {
  if (cell && !(std::isfinite(*cell) && *cell > 0))
    throw UsageError("--cell: the cell size must be a number > 0");
  if (text.empty()) {
    if (!cell) throw UsageError("no grid: give --grid or --cell");
    // The data's bounding box, edges snapped to multiples of the cell size.
    auto axis = [&](double low, double high) {
      double edge_low = std::floor(low / *cell) * *cell;
      double edge_high = std::ceil(high / *cell) * *cell;
      if (edge_high <= edge_low) edge_high = edge_low + *cell;
      return cells_of_size(edge_low, edge_high, *cell);
    };
    return make_grid("(the data's bounding box)", axis(data.xmin, data.xmax),
                     axis(data.ymin, data.ymax));
  }
  const auto axes = split(text, ',');
  if (axes.size() != 2) bad_grid(text, "give two axes separated by a comma");
  Axis result[2];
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
    if (parts.size() == 3) {
      if (cell) bad_grid(text, "give either cell counts or --cell, not both");
      const std::size_t n = count(text, parts[2], names[a][2]);
      result[a].cells = n;
      result[a].size = (high - low) / double(n);
      result[a].first = low + result[a].size / 2;
    } else {
      if (!cell)
        bad_grid(text, std::string("no cell count ") + names[a][2] +
                           " and no --cell");
      result[a] = cells_of_size(low, high, *cell);
    }
  }
  return make_grid(text, result[0], result[1]);
}

}  // namespace tesk::cli
