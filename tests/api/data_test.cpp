// Point sets, samples, grids and bounding boxes.
#include "tesk/data.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "bad_input.h"

namespace {

using tesk_test::BadInput;
using tesk_test::Kind;
// Declared in this namespace, the name hides the C library function nan that <cmath> can bring in.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(Data, BadInputs) {
  const tesk::Points three{{0, 1, 2}, {0, 1, 2}};
  tesk::Grid wide;
  // Either count alone is below the limit; the product is 2^32 = 4294967296, which would wrap to 0
  // in 32 bits.
  wide.nx = std::size_t{1} << 20;
  wide.ny = std::size_t{1} << 12;
  tesk::Grid flat;
  flat.nx = flat.ny = 2;
  flat.dy = 0;
  tesk::Grid far;
  far.nx = 3;
  far.ny = 1;
  // Origin and step are finite, but the third centre, 1e308 + 2 * 1e308, exceeds the largest
  // double (about 1.8e308).
  far.x0 = 1e308;
  far.dx = 1e308;
  tesk::Grid lost;
  lost.nx = lost.ny = 1;
  lost.y0 = nan;
  tesk_test::expect_failures({
      {"lengths",
       [] {
         tesk::check_points({{0, 1, 2}, {0, 1}});
       },
       Kind::invalid, "data: x and y differ in length: 3 and 2"},
      {"named set",
       [] {
         // The second argument replaces the word "data" at the start of the message.
         tesk::check_points({{0}, {}}, "new locations");
       },
       Kind::invalid, "new locations: x and y differ in length: 1 and 0"},
      {"NaN coordinate",
       [] {
         tesk::check_points({{0, nan}, {0, 3.5}});
       },
       Kind::invalid,
       "data: point 2 has a coordinate that is not finite: (nan, 3.5)"},
      {"infinite coordinate",
       [] {
         tesk::check_points({{0, 1}, {-inf, 0}});
       },
       Kind::invalid,
       "data: point 1 has a coordinate that is not finite: (0, -inf)"},
      {"sample lengths",
       [&] {
         tesk::make_sample(three, std::vector<double>{1, 2});
       },
       Kind::invalid, "values: 2 values for 3 points"},
      {"second variable lengths",
       [&] {
         tesk::make_sample(three, {{1, 2, 3}, {1, 2, 3, 4}});
       },
       Kind::invalid, "variable 2: 4 values for 3 points"},
      {"infinite value",
       [&] {
         // Infinity is an error, while NaN marks a missing value and drops its row.
         tesk::make_sample(three, std::vector<double>{1, 2, inf});
       },
       Kind::invalid, "values: the value at point 3 is infinite: inf"},
      {"sample coordinates",
       [] {
         tesk::make_sample({{0, 1}, {0}}, std::vector<double>{1, 2});
       },
       Kind::invalid, "data: x and y differ in length: 2 and 1"},
      {"grid cells", [&] { wide.points(); }, Kind::resource,
       "grid: 1048576 x 4096 cells exceed the limit of 2147483647"},
      {"grid step", [&] { flat.points(); }, Kind::invalid,
       "grid: cell sizes must be > 0 and finite, got dx = 1, dy = 0"},
      {"grid reach", [&] { far.points(); }, Kind::invalid,
       "grid: the last cell centre is not finite: (inf, 0)"},
      {"grid origin", [&] { lost.points(); }, Kind::invalid,
       "grid: origin must be finite, got (0, nan)"},
  });
}

TEST(Data, SampleDropsRowsWithAMissingValue) {
  // Row 1 lacks the first variable and row 3 the second. Both rows go from the coordinates and
  // from both variables, so that an index means the same point in all of them.
  const tesk::Sample s =
      tesk::make_sample({{0, 1, 2, 3, 4}, {10, 11, 12, 13, 14}},
                        {{1, nan, 3, 4, 5}, {6, 7, 8, nan, 10}});
  EXPECT_EQ(s.dropped, 2u);
  EXPECT_EQ(s.points.x, (std::vector<double>{0, 2, 4}));
  EXPECT_EQ(s.points.y, (std::vector<double>{10, 12, 14}));
  EXPECT_EQ(s.variables[0], (std::vector<double>{1, 3, 5}));
  EXPECT_EQ(s.variables[1], (std::vector<double>{6, 8, 10}));
  // values() refers to the first variable itself; it makes no copy.
  EXPECT_EQ(&s.values(), &s.variables[0]);

  // With every row dropped the result is an empty sample, not an error.
  const tesk::Sample all =
      tesk::make_sample({{0, 1}, {0, 1}}, std::vector<double>{nan, nan});
  EXPECT_EQ(all.size(), 0u);
  EXPECT_EQ(all.dropped, 2u);
}

TEST(Data, GridListsCellCentresXFastest) {
  // x0 and y0 are the centre of the first cell, not its corner. The steps and centres here are
  // exact in binary, so they can be compared for equality.
  tesk::Grid g;
  g.x0 = 0.5;
  g.y0 = -1;
  g.dx = 0.25;
  g.dy = 2;
  g.nx = 3;
  g.ny = 2;
  const tesk::Points p = g.points();
  EXPECT_EQ(p.x, (std::vector<double>{0.5, 0.75, 1, 0.5, 0.75, 1}));
  EXPECT_EQ(p.y, (std::vector<double>{-1, -1, -1, 1, 1, 1}));
  // A grid filled in by hand may have no cells; from_counts refuses a count of 0.
  g.ny = 0;
  EXPECT_EQ(g.points().size(), 0u);
}

// The doors' grids by extents: the rectangle cut into counts, square cells
// from a corner, and cells on multiples of their size around a box.
TEST(Data, GridsFromExtents) {
  // In x the cell is 12 / 24 = 0.5 wide and the first centre half a cell in, -1 + 0.25 = -0.75; in
  // y, 10 / 4 = 2.5 and 0 + 1.25.
  tesk::Grid g = tesk::Grid::from_counts({-1, 11, 0, 10}, 24, 4);
  EXPECT_EQ(g.x0, -0.75);
  EXPECT_EQ(g.dx, 0.5);
  EXPECT_EQ(g.y0, 1.25);
  EXPECT_EQ(g.dy, 2.5);
  EXPECT_EQ(g.nx, 24u);
  EXPECT_EQ(g.ny, 4u);
  EXPECT_EQ(g.row0, 0u);
  g = tesk::Grid::from_counts({0, 1, 0, 1}, 3, 1);
  EXPECT_EQ(g.dx, 1.0 / 3);  // (xmax - xmin) / nx, its centre half of it
  EXPECT_EQ(g.x0, 1.0 / 6);
  EXPECT_EQ(g.y0, 0.5);

  // 100 / 30 = 3.33 rounds up to 4 cells, which reach 120, and 50 / 30 = 1.67 to 2, which reach
  // 60. The grid starts at xmin, so the overhang is at the far sides.
  g = tesk::Grid::from_cell_size({0, 100, 0, 50}, 30);
  EXPECT_EQ(g.nx, 4u);  // enough to cover xmax
  EXPECT_EQ(g.ny, 2u);
  EXPECT_EQ(g.x0, 15);
  EXPECT_EQ(g.dy, 30);
  // Sides the cells fit, exactly or but for rounding (0.7 / 0.1 is
  // 6.999999999999999), get no extra cell.
  EXPECT_EQ(tesk::Grid::from_cell_size({0, 90, 0, 30}, 30).nx, 3u);
  g = tesk::Grid::from_cell_size({0, 0.7, 0, 0.3}, 0.1);
  EXPECT_EQ(g.nx, 7u);
  EXPECT_EQ(g.ny, 3u);

  // The edges are rounded outward to multiples of 100, 178605 down to 178600 and 181390 up to
  // 181400, and the first centre is half a cell in.
  g = tesk::Grid::aligned({178605, 181390, 329714, 333611}, 100);
  EXPECT_EQ(g.x0, 178650);
  EXPECT_EQ(g.nx, 28u);  // 178600 .. 181400
  EXPECT_EQ(g.y0, 329750);
  EXPECT_EQ(g.ny, 40u);  // 329700 .. 333700
  // An extent of zero is allowed here, unlike in from_cell_size. Both 4 and 5 fall in the cell
  // from 4 to 6, whose centre is 5.
  g = tesk::Grid::aligned({4, 4, 5, 5}, 2);  // one point: one cell each way
  EXPECT_EQ(g.x0, 5);
  EXPECT_EQ(g.y0, 5);
  EXPECT_EQ(g.size(), 1u);

  // These factories throw when called, not later in points(). In the last row 1 / 5.4e-312 is
  // beyond the largest double, so the number of cells has no finite value.
  tesk_test::expect_failures({
      {"extent order", [] { tesk::Grid::from_counts({1, 0, 0, 1}, 3, 3); },
       Kind::invalid,
       "grid: xmin must be smaller than xmax and ymin than ymax, got x from "
       "1 to 0, y from 0 to 1"},
      {"empty extent", [] { tesk::Grid::from_cell_size({0, 1, 2, 2}, 1); },
       Kind::invalid,
       "grid: xmin must be smaller than xmax and ymin than ymax, got x from "
       "0 to 1, y from 2 to 2"},
      {"infinite extent", [] { tesk::Grid::from_counts({0, inf, 0, 1}, 3, 3); },
       Kind::invalid,
       "grid: the extent must be finite, got x from 0 to inf, y from 0 to 1"},
      {"no cells", [] { tesk::Grid::from_counts({0, 1, 0, 1}, 2, 0); },
       Kind::invalid, "grid: nx and ny must be >= 1, got 2 and 0"},
      {"too many cells",
       [] { tesk::Grid::from_counts({0, 1, 0, 1}, 100000, 100000); },
       Kind::resource,
       "grid: 100000 by 100000 cells are more than the 2147483647 allowed"},
      {"cell size", [] { tesk::Grid::from_cell_size({0, 1, 0, 1}, 0); },
       Kind::invalid, "grid: the cell size must be a number > 0, got 0"},
      {"NaN cell size", [] { tesk::Grid::aligned({0, 1, 0, 1}, nan); },
       Kind::invalid, "grid: the cell size must be a number > 0, got nan"},
      {"tiny cell", [] { tesk::Grid::aligned({0, 1, 0, 1}, 5.4e-312); },
       Kind::invalid,
       "grid: a cell size of 5.4e-312 is too small for the size of the "
       "coordinates"},
  });
}

TEST(Data, BoundingBox) {
  const tesk::Box b = tesk::bounding_box({{3, -1, 2}, {5, 7, -4}});
  EXPECT_EQ(b.xmin, -1);
  EXPECT_EQ(b.xmax, 3);
  EXPECT_EQ(b.ymin, -4);
  EXPECT_EQ(b.ymax, 7);
  // No points is not an error: the box is then zeros, not infinities left over from an empty
  // search.
  const tesk::Box empty = tesk::bounding_box({});
  EXPECT_EQ(empty.xmin, 0);
  EXPECT_EQ(empty.ymax, 0);
}

}  // namespace
