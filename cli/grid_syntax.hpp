// The grid syntax of --grid and --cell.
#ifndef TESK_CLI_GRID_SYNTAX_HPP
#define TESK_CLI_GRID_SYNTAX_HPP

#include <optional>
#include <string_view>

#include "tesk/data.hpp"

namespace tesk::cli {

// Text for --help and messages.
inline constexpr const char *grid_syntax =
    "XMIN:XMAX:NX,YMIN:YMAX:NY  the rectangle from (XMIN, YMIN) to (XMAX, "
    "YMAX) "
    "cut into NX by NY cells; or --grid XMIN:XMAX,YMIN:YMAX --cell SIZE "
    "(square "
    "cells from XMIN and YMIN, enough to cover XMAX and YMAX); or --cell SIZE "
    "alone (the data's bounding box, cell edges on multiples of SIZE). "
    "Values are computed at the cell centres.";

// The grid of cell centres that `text` (empty: none given) and `cell` (if
// given) describe; `data` is the bounding box used when only `cell` is
// given. Throws UsageError naming what is wrong (syntax, XMIN >= XMAX, a
// count < 1, a cell size <= 0, more than max_grid_cells cells).
Grid parse_grid(std::string_view text, std::optional<double> cell,
                const Box &data);

}  // namespace tesk::cli

#endif  // TESK_CLI_GRID_SYNTAX_HPP
