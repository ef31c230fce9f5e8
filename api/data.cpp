// Point sets, samples, grids and bounding boxes.
#include "tesk/data.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <string>

#include "kriging_rules.hpp"
#include "number_text.hpp"
#include "tesk/common.hpp"
#include "tesk/errors.hpp"

namespace tesk {

using detail::number_text;

// The lengths are compared before the loop because the loop indexes y by the size of x. An empty
// set passes. Messages number points from 1, so k = 0 is reported as point 1, and the first bad
// point ends the check.
void check_points(PointsView points, const std::string &what) {
  if (points.x.size() != points.y.size())
    throw InvalidArgument(what + ": x and y differ in length: " +
                          std::to_string(points.x.size()) + " and " +
                          std::to_string(points.y.size()));
  for (std::size_t k = 0; k < points.x.size(); ++k)
    if (!std::isfinite(points.x[k]) || !std::isfinite(points.y[k]))
      throw InvalidArgument(what + ": point " + std::to_string(k + 1) +
                            " has a coordinate that is not finite: (" +
                            number_text(points.x[k]) + ", " +
                            number_text(points.y[k]) + ")");
}

void check_points(const Points &points, const std::string &what) {
  check_points(PointsView(points), what);
}

// A point is dropped from the points and from all variables as soon as one variable is NaN there,
// which keeps the vectors parallel. With variables {1, NaN, 3} and {4, 5, NaN}, point 0 alone
// remains: rows is {0} and dropped is 2.
Sample make_sample(Points points, std::vector<std::vector<double>> variables) {
  check_points(points, "data");
  const std::size_t n = points.size();
  const bool one = variables.size() == 1;
  auto name = [&](std::size_t v) {
    return one ? std::string("values") : "variable " + std::to_string(v + 1);
  };
  // One flag per point, shared by the variables. A flag goes from 1 to 0 and is not set back, so a
  // later variable cannot restore a point.
  std::vector<char> keep(n, 1);
  for (std::size_t v = 0; v < variables.size(); ++v) {
    const std::vector<double> &z = variables[v];
    // This must come before the inner loop, which reads z up to n.
    if (z.size() != n)
      throw InvalidArgument(name(v) + ": " + std::to_string(z.size()) +
                            " values for " + std::to_string(n) + " points");
    for (std::size_t k = 0; k < n; ++k) {
      // NaN means a missing value and costs the point; an infinite value is an error. The test
      // also runs at points another variable has already dropped, so an infinity there still
      // throws.
      if (std::isnan(z[k]))
        keep[k] = 0;
      else if (std::isinf(z[k]))
        throw InvalidArgument(name(v) + ": the value at point " +
                              std::to_string(k + 1) +
                              " is infinite: " + number_text(z[k]));
    }
  }
  Sample sample;
  sample.dropped =
      static_cast<std::size_t>(std::count(keep.begin(), keep.end(), 0));
  // With nothing to drop the input is moved, not copied, and rows is not filled. A reader must
  // look at dropped before mapping indices through rows.
  if (sample.dropped == 0) {
    sample.points = std::move(points);
    sample.variables = std::move(variables);
    return sample;
  }
  const std::size_t kept = n - sample.dropped;
  sample.points.x.reserve(kept);
  sample.points.y.reserve(kept);
  sample.rows.reserve(kept);
  for (std::size_t k = 0; k < n; ++k)
    if (keep[k]) {
      // rows keeps the 0-based input position of each kept point, in increasing order, so results
      // can be put back in the input's order.
      sample.rows.push_back(k);
      sample.points.x.push_back(points.x[k]);
      sample.points.y.push_back(points.y[k]);
    }
  sample.variables.resize(variables.size());
  for (std::size_t v = 0; v < variables.size(); ++v) {
    sample.variables[v].reserve(kept);
    for (std::size_t k = 0; k < n; ++k)
      if (keep[k]) sample.variables[v].push_back(variables[v][k]);
  }
  return sample;
}

Sample make_sample(Points points, std::vector<double> values) {
  std::vector<std::vector<double>> variables;
  variables.push_back(std::move(values));
  return make_sample(std::move(points), std::move(variables));
}

namespace detail {

void check_grid(const Grid &grid) {
  const auto finite = [](double v) { return std::isfinite(v); };
  const double x0 = grid.x0, y0 = grid.y0, dx = grid.dx, dy = grid.dy;
  const std::size_t nx = grid.nx, ny = grid.ny;
  if (!finite(x0) || !finite(y0))
    throw InvalidArgument("grid: origin must be finite, got (" +
                          number_text(x0) + ", " + number_text(y0) + ")");
  if (!(finite(dx) && dx > 0.0) || !(finite(dy) && dy > 0.0))
    throw InvalidArgument("grid: cell sizes must be > 0 and finite, got dx = " +
                          number_text(dx) + ", dy = " + number_text(dy));
  // Dividing avoids the product nx * ny, which could wrap around. With a limit of 10 and nx = 3
  // the quotient is 3, so ny = 3 passes (9 cells) and ny = 4 is refused (12). The nx != 0 test
  // guards the division.
  if (nx != 0 && ny > max_grid_cells / nx)
    throw ResourceError("grid: " + std::to_string(nx) + " x " +
                        std::to_string(ny) + " cells exceed the limit of " +
                        std::to_string(max_grid_cells));
  // An empty grid is valid, and has to leave here because nx - 1 on an unsigned 0 would wrap to a
  // huge number.
  if (nx == 0 || ny == 0) return;
  // A finite origin and step can still overflow far out. Centres grow steadily with the index, so
  // the last one stands for the rest. row0 is part of the y term because a block counts its rows
  // from the whole grid's origin.
  const double x_last = x0 + static_cast<double>(nx - 1) * dx;
  const double y_last = y0 + static_cast<double>(grid.row0 + ny - 1) * dy;
  if (!finite(x_last) || !finite(y_last))
    throw InvalidArgument("grid: the last cell centre is not finite: (" +
                          number_text(x_last) + ", " + number_text(y_last) +
                          ")");
}

void take_one_variable(const DataView &data, Points &points,
                       std::vector<double> &values) {
  if (data.variables.size() != 1)
    throw InvalidArgument("values: kriging takes one variable, got " +
                          std::to_string(data.variables.size()));
  // Both outputs are overwritten with copies, so the caller can change them without touching the
  // view's data.
  points = data.points.copy();
  values.assign(data.variables[0].begin(), data.variables[0].end());
}

}  // namespace detail

// Centres are listed row by row with x running fastest: cell (i, j) is at j * nx + i, so with nx =
// 3 the cell i = 2, j = 1 has index 5. check_grid runs first and bounds nx * ny, so the sizes
// below cannot wrap.
Points Grid::points() const {
  detail::check_grid(*this);
  Points out;
  if (nx == 0 || ny == 0) return out;
  try {
    out.x.resize(nx * ny);
    out.y.resize(nx * ny);
  } catch (const std::bad_alloc &) {
    throw ResourceError("grid: not enough memory for " +
                        std::to_string(nx * ny) + " cell centres");
  }
  for (std::size_t j = 0; j < ny; ++j) {
    // Multiplying from the origin, not adding dy repeatedly, keeps rounding from building up. It
    // also gives a row of a block made by rows() exactly the y it has in the whole grid.
    const double y = y0 + static_cast<double>(row0 + j) * dy;
    for (std::size_t i = 0; i < nx; ++i) {
      out.x[j * nx + i] = x0 + static_cast<double>(i) * dx;
      out.y[j * nx + i] = y;
    }
  }
  return out;
}

Grid Grid::rows(std::size_t first, std::size_t count) const {
  // Testing first > ny beforehand keeps ny - first from wrapping, and comparing count with the
  // difference avoids overflow in first + count. first == ny with count 0 is allowed and gives an
  // empty block.
  if (first > ny || count > ny - first)
    throw InvalidArgument("grid: rows " + std::to_string(first + 1) + " to " +
                          std::to_string(first + count) + " of a grid of " +
                          std::to_string(ny) + " rows");
  Grid block = *this;
  // The origin y0 stays and the offset goes into row0, so blocks can be cut from blocks: rows(4,
  // 3) and then rows(1, 2) on a grid with row0 = 0 ends at row0 = 5.
  block.row0 = row0 + first;
  block.ny = count;
  return block;
}

namespace {

// One axis of a grid: its first cell centre, cell size and number of cells.
struct Axis {
  double first = 0, size = 0;
  std::size_t cells = 0;
};

std::string extent_text(const Box &e) {
  return "x from " + number_text(e.xmin) + " to " + number_text(e.xmax) +
         ", y from " + number_text(e.ymin) + " to " + number_text(e.ymax);
}

void check_extent(const Box &e) {
  const auto finite = [](double v) { return std::isfinite(v); };
  if (!finite(e.xmin) || !finite(e.xmax) || !finite(e.ymin) ||
      !finite(e.ymax))
    throw InvalidArgument("grid: the extent must be finite, got " +
                          extent_text(e));
  // Equal edges are refused too, as a side of length 0 would give from_counts cells of size 0.
  if (!(e.xmin < e.xmax && e.ymin < e.ymax))
    throw InvalidArgument(
        "grid: xmin must be smaller than xmax and ymin than ymax, got " +
        extent_text(e));
}

void check_cell_size(double cell) {
  if (!(std::isfinite(cell) && cell > 0))
    throw InvalidArgument("grid: the cell size must be a number > 0, got " +
                          number_text(cell));
}

// Cells of side `size` from `low`, enough to cover `high`: a side the cells
// fit to within a relative 1e-12 gets no extra cell from rounding.
Axis cells_of_size(double low, double high, double size) {
  // A side of 0.30000000000000004 with size 0.1 divides to 3.0000000000000004, which ceil alone
  // would turn into 4 cells; shrunk by the factor it gives 3. A true quotient of 2.5 still gives
  // 3, so the last cell may reach past high.
  const double cells = std::ceil((high - low) / size * (1 - 1e-12));
  // A cell so small against the coordinates that the edges or the count
  // overflow: no grid can be made of it.
  if (!std::isfinite(low) || !std::isfinite(high) || std::isnan(cells)) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", size);
    throw InvalidArgument("grid: a cell size of " + std::string(text) +
                          " is too small for the size of the coordinates");
  }
  Axis axis;
  // A quotient of 0 still gives one cell. The cap comes before the conversion because turning an
  // infinite or too large double into size_t is undefined; grid_of_axes then judges the count.
  axis.cells = cells < 1      ? 1
               : cells > 1e12 ? std::size_t(1e12)
                              : std::size_t(cells);
  axis.size = size;
  axis.first = low + size / 2;
  return axis;
}

Grid grid_of_axes(const Axis &x, const Axis &y) {
  // The product is taken in double, where two large counts cannot wrap to a small number and slip
  // under the limit.
  if (double(x.cells) * double(y.cells) > double(max_grid_cells))
    throw ResourceError("grid: " + std::to_string(x.cells) + " by " +
                        std::to_string(y.cells) + " cells are more than the " +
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

Grid Grid::from_counts(const Box &extent, std::size_t nx, std::size_t ny) {
  check_extent(extent);
  if (nx < 1 || ny < 1)
    throw InvalidArgument("grid: nx and ny must be >= 1, got " +
                          std::to_string(nx) + " and " + std::to_string(ny));
  // The cells fill the side exactly, so dx and dy may differ: 0 to 10 in 4 cells gives size 2.5
  // and a first centre at 1.25.
  auto axis = [](double low, double high, std::size_t n) {
    Axis a;
    a.cells = n;
    a.size = (high - low) / double(n);
    a.first = low + a.size / 2;
    return a;
  };
  return grid_of_axes(axis(extent.xmin, extent.xmax, nx),
                      axis(extent.ymin, extent.ymax, ny));
}

Grid Grid::from_cell_size(const Box &extent, double cell) {
  check_cell_size(cell);
  check_extent(extent);
  return grid_of_axes(cells_of_size(extent.xmin, extent.xmax, cell),
                      cells_of_size(extent.ymin, extent.ymax, cell));
}

// Edges are moved outward to multiples of the cell size, so grids made from different boxes with
// one cell size share the same cell lines. A side from 3 to 17 with cell 5 becomes 0 to 20: 4
// cells, the first centred at 2.5.
Grid Grid::aligned(const Box &box, double cell) {
  check_cell_size(cell);
  auto axis = [&](double low, double high) {
    const double edge_low = std::floor(low / cell) * cell;
    double edge_high = std::ceil(high / cell) * cell;
    // A side of length 0 on a cell line, such as 10 to 10 with cell 5, has both edges at 10; it is
    // widened to 15 and gets one cell. That is why a single point's box works here, though
    // from_cell_size refuses it.
    if (edge_high <= edge_low) edge_high = edge_low + cell;
    return cells_of_size(edge_low, edge_high, cell);
  };
  return grid_of_axes(axis(box.xmin, box.xmax), axis(box.ymin, box.ymax));
}

Box bounding_box(PointsView points) {
  Box box;
  const std::size_t n = std::min(points.x.size(), points.y.size());
  // An empty set returns the Box as default constructed; point 0 seeds the limits below and must
  // exist.
  if (n == 0) return box;
  box.xmin = box.xmax = points.x[0];
  box.ymin = box.ymax = points.y[0];
  for (std::size_t k = 1; k < n; ++k) {
    box.xmin = std::min(box.xmin, points.x[k]);
    box.xmax = std::max(box.xmax, points.x[k]);
    box.ymin = std::min(box.ymin, points.y[k]);
    box.ymax = std::max(box.ymax, points.y[k]);
  }
  return box;
}

Box bounding_box(const Points &points) {
  return bounding_box(PointsView(points));
}

}  // namespace tesk
