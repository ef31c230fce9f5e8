// Results over many locations computed and written block by block, so that
// memory is O(block) whatever the number of locations: a grid is never
// listed as cell centres, and each block goes to the output (CSV in order,
// GeoTIFF strips as they are finished) on a writer thread while the next is
// computed.
#ifndef TESK_CLI_GRID_STREAM_HPP
#define TESK_CLI_GRID_STREAM_HPP

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "inputs.hpp"
#include "output.hpp"
#include "progress.hpp"

namespace tesk::cli {

// Locations per block on one thread (a block of a grid is whole rows, or
// part of one row when a row is longer), and the most a block may have
// (many threads share a block).
inline constexpr std::size_t block_locations = 1 << 16;
inline constexpr std::size_t largest_block = 1 << 20;

// A plot shows at most this many cells of a grid: larger grids are thinned
// to every k-th cell in each direction for the plot (the output keeps all).
inline constexpr std::size_t plot_cells = 1 << 20;

// A block of locations: whole rows of the targets' grid (rows, a grid of
// its own made by Grid::rows, so that the API computes them as part of the
// whole grid), or else the locations as points (points of --at, or part of
// a row longer than a block).
struct Block {
  const Grid *rows = nullptr;
  PointsView points;
  std::size_t size() const noexcept {
    return rows ? rows->size() : points.size();
  }
};

// How stream_targets cuts a grid into blocks of at most `block` locations:
// whole rows (rows_per_block of them), or, when a row is longer than a
// block, blocks_per_row segments of each row; `blocks` in all.
struct GridBlocks {
  std::size_t ny = 0, rows_per_block = 1, blocks_per_row = 1, blocks = 0;
  // The GeoTIFF row (from the top) where block b starts; ny for `blocks`.
  std::size_t first_row(std::size_t b) const {
    return std::min(ny, (b / blocks_per_row) * rows_per_block);
  }
  bool starts_row(std::size_t b) const { return b % blocks_per_row == 0; }
};
GridBlocks grid_blocks(const Grid &grid, std::size_t block = block_locations);

// Fills one vector of values per column at the block's locations.
using BlockValues = std::function<void(const Block &block,
                                       std::vector<std::vector<double>> &columns)>;

// What a stream keeps for a plot: the grid it shows (the targets' grid,
// thinned when large) and each column's values over it.
struct PlotCopy {
  Grid grid;
  std::vector<std::vector<double>> columns;
};

// Computes the columns `names` at every target, block by block in the
// output's order, writes them to `output` (CSV with x and y first, or one
// GeoTIFF band per column) and commits nothing. `values` is called on this
// thread, block after block; the blocks are written, in order, on a thread
// of the stream's own while the next is computed (one being written and
// one waiting at most), and a failed write stops the stream at the next
// block. Between blocks it checks for an interrupt (tesk::Interrupted) and
// moves the progress bar as blocks are computed. `block` is the number of
// locations per block (at most largest_block). With `keep_plot` (grids
// only) it returns the copy a plot needs. A null `output` computes the
// same blocks and writes nothing (the ranks that do not write under MPI);
// `geotiff` then gives their order.
std::optional<PlotCopy> stream_targets(const Targets &targets,
                                       const std::vector<std::string> &names,
                                       Output *output, bool geotiff,
                                       const std::string &crs,
                                       const BlockValues &values,
                                       ProgressBar &bar, bool keep_plot,
                                       std::size_t block = block_locations);

// The size the output of `columns` values at every target will have, for
// the disk-space check: a low estimate, so that only a run that cannot fit
// is refused before it starts (CSV: 8 bytes a number; GeoTIFF: 2 bytes a
// value after compression). A write that fails later still fails the run.
double estimated_output_bytes(const Targets &targets, std::size_t columns,
                              bool geotiff);

}  // namespace tesk::cli

#endif  // TESK_CLI_GRID_STREAM_HPP
