// Point sets, variables and regular grids.
#ifndef TESK_DATA_HPP
#define TESK_DATA_HPP

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace tesk {

// A set of points in the plane: point k is (x[k], y[k]).
struct Points {
  std::vector<double> x;
  std::vector<double> y;
  std::size_t size() const noexcept { return x.size(); }
};

// Checks that x and y have the same length and every coordinate is finite.
// `what` names the point set in messages ("data", "new locations").
// Messages count points (and variables, directions, variograms) from 1,
// for people; indices into vectors stay 0-based everywhere else.
// Throws InvalidArgument, e.g. "data: x and y differ in length: 120 and 119"
// or "data: point 14 has a coordinate that is not finite: (nan, 3.5)".
void check_points(const Points &points, const std::string &what = "data");

// Points with one or more variables measured at them, all of the same
// length. Rows where a variable is missing (NaN) have been dropped;
// `dropped` counts them.
struct Sample {
  Points points;
  std::vector<std::vector<double>> variables;
  std::size_t dropped = 0;
  // With dropped > 0, the place (0-based) of each point among the rows
  // given to make_sample, by which a door names a point; else empty.
  std::vector<std::size_t> rows = {};
  std::size_t size() const noexcept { return points.size(); }
  // The first (or only) variable.
  const std::vector<double> &values() const { return variables.at(0); }
};

// Builds a sample from coordinates and variables: checks equal lengths and
// finite coordinates (check_points), drops every row in which any variable
// is NaN and counts it, and refuses infinite values. Variables are named
// "variable K" in messages, the single one of the second form "values".
// No variable at all is allowed (points only).
// Throws InvalidArgument, e.g. "values: 119 values for 120 points",
// "variable 2: the value at point 7 is infinite: inf".
Sample make_sample(Points points, std::vector<std::vector<double>> variables);
Sample make_sample(Points points, std::vector<double> values);

// Bounding box of a point set (min and max of each coordinate); all zero
// for an empty set. The points are not checked (see check_points).
struct Box {
  double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
};
Box bounding_box(const Points &points);

// A regular grid of cell centres: column i (0-based) lies at x0 + i*dx,
// row j at y0 + (row0 + j)*dy; nx columns and ny rows. Points are listed
// with x varying fastest, rows from y0 upwards. row0 is 0 for a whole grid;
// rows() gives a block of a grid's rows whose cell centres are those of
// the whole grid, bit for bit.
struct Grid {
  double x0 = 0, y0 = 0;
  double dx = 1, dy = 1;
  std::size_t nx = 0, ny = 0;
  std::size_t row0 = 0;  // the first row's number in the grid it comes from
  std::size_t size() const noexcept { return nx * ny; }
  // The cell centres, x fastest; empty when nx or ny is 0. Throws
  // ResourceError when nx*ny exceeds max_grid_cells or memory runs out,
  // InvalidArgument for dx or dy <= 0 or non-finite, a non-finite origin,
  // or a last cell centre that is not finite.
  Points points() const;
  // Rows [first, first + count) of this grid as a grid of their own.
  // Throws InvalidArgument when they run past the last row.
  Grid rows(std::size_t first, std::size_t count) const;

  // The grids of cell centres that the doors describe by extents. Each
  // throws InvalidArgument naming what is wrong, and ResourceError when the
  // grid would have more than max_grid_cells cells.

  // The rectangle `extent` cut into nx by ny cells: dx = (xmax - xmin) / nx,
  // the first centre at xmin + dx / 2 (the same along y). Refuses a
  // non-finite extent, xmin >= xmax or ymin >= ymax, and nx or ny < 1.
  static Grid from_counts(const Box &extent, std::size_t nx, std::size_t ny);
  // Square cells of side `cell` from (xmin, ymin), as many along each axis
  // as cover xmax and ymax, at least one; a side that the cells fit to
  // within a relative 1e-12 gets no extra cell. Refuses what from_counts
  // refuses, a cell size that is not finite and > 0, and one so small that
  // the count overflows.
  static Grid from_cell_size(const Box &extent, double cell);
  // Square cells of side `cell` whose edges lie on multiples of `cell`,
  // covering `box` (a box without width or height gets one cell along
  // that axis): the grid of a data set's bounding box. Refuses a cell size
  // that is not finite and > 0, and one too small for the coordinates.
  static Grid aligned(const Box &box, double cell);
};

// The largest grid the API builds point lists for: 2^31 - 1 cells.
inline constexpr std::size_t max_grid_cells = 2147483647u;

}  // namespace tesk

#endif  // TESK_DATA_HPP
