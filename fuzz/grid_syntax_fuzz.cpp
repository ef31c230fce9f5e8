// The command's grid syntax (--grid, --cell) on any text, cell size and
// data box: a grid that parses has at least one cell along each axis, no
// more cells than the API builds, and finite cell sizes > 0 with finite
// first and last cell centres; anything else is refused with a UsageError,
// and nothing else is thrown.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "errors.hpp"
#include "fuzz_input.h"
#include "grid_syntax.hpp"

namespace {
constexpr const char *kName = "grid_syntax";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // A cell size (or none) and a data box from the first bytes, the grid
  // text from the rest.
  tesk_fuzz::Input in(data, size < 34 ? size : 34);
  const std::optional<double> cell =
      in.flag() ? std::optional<double>(in.real()) : std::nullopt;
  tesk::Box box;
  box.xmin = in.real();
  box.ymin = in.real();
  box.xmax = box.xmin + std::fabs(in.real());
  box.ymax = box.ymin + std::fabs(in.real());
  if (!std::isfinite(box.xmin) || !std::isfinite(box.xmax) || !std::isfinite(box.ymin) ||
      !std::isfinite(box.ymax))
    box = tesk::Box{0, 1, 0, 1};  // a data box is always finite
  const std::string text(reinterpret_cast<const char *>(data) + (size < 34 ? size : 34),
                         size < 34 ? 0 : size - 34);

  tesk::Grid grid;
  try {
    grid = tesk::cli::parse_grid(text, cell, box);
  } catch (const tesk::cli::UsageError &) {
    return 0;
  }
  TESK_FUZZ_CHECK(kName, grid.nx >= 1 && grid.ny >= 1);
  TESK_FUZZ_CHECK(kName, double(grid.nx) * double(grid.ny) <= double(tesk::max_grid_cells));
  TESK_FUZZ_CHECK(kName, std::isfinite(grid.dx) && grid.dx > 0 && std::isfinite(grid.dy) &&
                             grid.dy > 0);
  TESK_FUZZ_CHECK(kName, std::isfinite(grid.x0) && std::isfinite(grid.y0));
  TESK_FUZZ_CHECK(kName, std::isfinite(grid.x0 + double(grid.nx - 1) * grid.dx) &&
                             std::isfinite(grid.y0 + double(grid.ny - 1) * grid.dy));
  return 0;
}
