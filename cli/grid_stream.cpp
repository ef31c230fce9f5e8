#include "grid_stream.hpp"

#include <algorithm>
#include <cmath>

#include "interrupt.hpp"

namespace tesk::cli {
namespace {

// Cells i0 .. i0 + cols - 1 of rows j0 .. j0 + rows - 1, x fastest, at the
// centres Grid::points() gives them (the same arithmetic, so the same bits).
Points grid_block(const Grid &grid, std::size_t i0, std::size_t cols,
                  std::size_t j0, std::size_t rows) {
  Points block;
  block.x.resize(cols * rows);
  block.y.resize(cols * rows);
  for (std::size_t j = 0; j < rows; ++j) {
    const double y = grid.y0 + static_cast<double>(j0 + j) * grid.dy;
    for (std::size_t i = 0; i < cols; ++i) {
      block.x[j * cols + i] = grid.x0 + static_cast<double>(i0 + i) * grid.dx;
      block.y[j * cols + i] = y;
    }
  }
  return block;
}

// The thinning step of a grid's plot copy.
std::size_t plot_step(const Grid &grid) {
  const double cells = double(grid.nx) * double(grid.ny);
  if (cells <= double(plot_cells)) return 1;
  return static_cast<std::size_t>(std::ceil(std::sqrt(cells / double(plot_cells))));
}

class PlotKeeper {
 public:
  PlotKeeper(const Grid &grid, std::size_t columns) : step_(plot_step(grid)) {
    copy_.grid = grid;
    copy_.grid.nx = (grid.nx + step_ - 1) / step_;
    copy_.grid.ny = (grid.ny + step_ - 1) / step_;
    copy_.grid.dx = grid.dx * double(step_);
    copy_.grid.dy = grid.dy * double(step_);
    copy_.columns.assign(columns, std::vector<double>(copy_.grid.nx * copy_.grid.ny));
  }
  // A block of cells i0.. (cols) of rows j0.. (rows).
  void keep(std::size_t i0, std::size_t cols, std::size_t j0, std::size_t rows,
            const std::vector<std::vector<double>> &values) {
    for (std::size_t j = j0; j < j0 + rows; ++j) {
      if (j % step_) continue;
      for (std::size_t i = i0; i < i0 + cols; ++i) {
        if (i % step_) continue;
        const std::size_t from = (j - j0) * cols + (i - i0);
        const std::size_t to = (j / step_) * copy_.grid.nx + i / step_;
        for (std::size_t c = 0; c < values.size(); ++c)
          copy_.columns[c][to] = values[c][from];
      }
    }
  }
  PlotCopy take() { return std::move(copy_); }

 private:
  std::size_t step_;
  PlotCopy copy_;
};

void write_block(Output &output, PointsView block,
                 const std::vector<std::vector<double>> &values) {
  std::vector<std::span<const double>> columns{block.x, block.y};
  for (const auto &v : values) columns.emplace_back(v);
  output.csv_rows(columns);
}

// Calls `values`, checking that it filled every column for the block.
void compute(const BlockValues &values, const Block &block, std::size_t columns,
             std::vector<std::vector<double>> &out) {
  out.assign(columns, {});
  values(block, out);
  for (const auto &column : out)
    if (column.size() != block.size())
      throw std::logic_error("a block's column has the wrong length");
}

}  // namespace

GridBlocks grid_blocks(const Grid &grid, std::size_t block) {
  block = std::clamp<std::size_t>(block, 1, block_locations);
  GridBlocks b;
  b.ny = grid.ny;
  const std::size_t cols = std::max<std::size_t>(1, std::min(grid.nx, block));
  b.rows_per_block = std::max<std::size_t>(1, block / std::max<std::size_t>(grid.nx, 1));
  b.blocks_per_row = (grid.nx + cols - 1) / cols;
  b.blocks = (grid.ny + b.rows_per_block - 1) / b.rows_per_block * b.blocks_per_row;
  return b;
}

double estimated_output_bytes(const Targets &targets, std::size_t columns,
                              bool geotiff) {
  const double count = targets.grid
                           ? double(targets.grid->nx) * double(targets.grid->ny)
                           : double(targets.points.size());
  return geotiff ? count * double(columns) * 2
                 : count * double(columns + 2) * 8;
}

std::optional<PlotCopy> stream_targets(const Targets &targets,
                                       const std::vector<std::string> &names,
                                       Output *output, bool geotiff,
                                       const std::string &crs,
                                       const BlockValues &values,
                                       ProgressBar &bar, bool keep_plot,
                                       std::size_t block) {
  block = std::clamp<std::size_t>(block, 1, block_locations);
  std::vector<std::vector<double>> block_values;
  if (!targets.grid) {  // points: blocks in the order of the file
    std::vector<std::string> header{"x", "y"};
    header.insert(header.end(), names.begin(), names.end());
    if (output) output->begin_csv(header);
    const std::size_t n = targets.points.size();
    for (std::size_t begin = 0; begin < n; begin += block) {
      check_interrupt();
      const std::size_t end = std::min(n, begin + block);
      const PointsView points(
          std::span<const double>(targets.points.x).subspan(begin, end - begin),
          std::span<const double>(targets.points.y).subspan(begin, end - begin));
      compute(values, Block{nullptr, points}, names.size(), block_values);
      if (output) write_block(*output, points, block_values);
      bar.update(end, n);
    }
    check_interrupt();
    return std::nullopt;
  }

  const Grid &grid = *targets.grid;
  if (output) geotiff = output->to_geotiff();
  std::optional<PlotKeeper> plot;
  if (keep_plot) plot.emplace(grid, names.size());
  if (output && geotiff) {
    output->begin_geotiff(grid, names, crs);
  } else if (output) {
    std::vector<std::string> header{"x", "y"};
    header.insert(header.end(), names.begin(), names.end());
    output->begin_csv(header);
  }
  // Whole rows per block, or segments of a row when a row is longer than a
  // block. A GeoTIFF is written from its top (the grid's last row) down, so
  // that its strips are finished in order.
  const std::size_t cols = std::min(grid.nx, block);
  const std::size_t rows_per_block = grid_blocks(grid, block).rows_per_block;
  const std::size_t total = grid.nx * grid.ny;
  std::size_t done = 0;
  for (std::size_t b = 0; b * rows_per_block < grid.ny; ++b) {
    const std::size_t rows = std::min(rows_per_block, grid.ny - b * rows_per_block);
    const std::size_t j0 = geotiff ? grid.ny - b * rows_per_block - rows
                                   : b * rows_per_block;
    for (std::size_t i0 = 0; i0 < grid.nx; i0 += cols) {
      check_interrupt();
      const std::size_t width = std::min(cols, grid.nx - i0);
      // Whole rows go to the API as rows of the grid; coordinates are
      // listed only where they are written (CSV) or computed from (a part
      // of a row).
      const bool whole_rows = width == grid.nx;
      const Grid row_block = whole_rows ? grid.rows(j0, rows) : Grid{};
      Points cells;
      if (!whole_rows || !geotiff) cells = grid_block(grid, i0, width, j0, rows);
      const Block block = whole_rows ? Block{&row_block, {}} : Block{nullptr, cells};
      compute(values, block, names.size(), block_values);
      if (output && geotiff) {
        std::vector<std::span<const double>> bands(block_values.begin(),
                                                   block_values.end());
        output->geotiff_window(i0, width, j0, rows, bands);
      } else if (output) {
        write_block(*output, cells, block_values);
      }
      if (plot) plot->keep(i0, width, j0, rows, block_values);
      done += block.size();
      bar.update(done, total);
    }
  }
  check_interrupt();
  if (!plot) return std::nullopt;
  return plot->take();
}

}  // namespace tesk::cli
