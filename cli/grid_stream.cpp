#include "grid_stream.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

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

// A computed block on its way to the output: its window of the grid
// (columns i0 .. i0 + width - 1 of rows j0 .. j0 + rows - 1), or its
// points, and its columns.
struct Computed {
  std::size_t i0 = 0, width = 0, j0 = 0, rows = 0;
  Points cells;        // the coordinates written with a grid's CSV rows
  PointsView points;   // a points stream's block (into the targets)
  std::vector<std::vector<double>> values;
};

// Writes computed blocks in the order they are handed over, on a thread of
// its own, while the caller computes the next: the write (GeoTIFF
// compression, CSV text) then overlaps the API's work instead of holding
// its threads idle. At most `waiting` blocks wait; hand_over blocks the
// caller beyond that. The first failure of a write ends the writing and is
// rethrown to the caller at its next hand_over or at finish. Destroying the
// writer before finish (the caller failed or was interrupted) drops the
// blocks not yet written, after the write in progress. Only `write` runs
// on the thread: it must make no MPI call (under MPI a block's values may
// come through collectives, which stay on the caller's thread). Without a
// thread (`threaded` false, or none could be started) hand_over writes at
// once.
class BlockWriter {
 public:
  using Write = std::function<void(const Computed &)>;
  BlockWriter(Write write, bool threaded) : write_(std::move(write)) {
    if (!threaded) return;
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error &) {
      // No thread to spare: blocks are written as they come.
    }
  }
  ~BlockWriter() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dropped_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  BlockWriter(const BlockWriter &) = delete;
  BlockWriter &operator=(const BlockWriter &) = delete;

  void hand_over(Computed block) {
    if (!thread_.joinable()) {
      write_(block);
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < waiting || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    queue_.push_back(std::move(block));
    lock.unlock();
    changed_.notify_all();
  }

  // Waits until every block is written.
  void finish() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  static constexpr std::size_t waiting = 1;

  void run() {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return !queue_.empty() || closing_ || dropped_; });
      if (dropped_ || queue_.empty()) return;
      Computed block = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      changed_.notify_all();
      try {
        write_(block);
      } catch (...) {
        lock.lock();
        failure_ = std::current_exception();
        queue_.clear();
        lock.unlock();
        changed_.notify_all();
        return;
      }
    }
  }

  Write write_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Computed> queue_;
  bool closing_ = false, dropped_ = false;
  std::exception_ptr failure_;
  std::thread thread_;  // last: started once the rest is made
};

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
  block = std::clamp<std::size_t>(block, 1, largest_block);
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
  block = std::clamp<std::size_t>(block, 1, largest_block);
  if (!targets.grid) {  // points: blocks in the order of the file
    std::vector<std::string> header{"x", "y"};
    header.insert(header.end(), names.begin(), names.end());
    if (output) output->begin_csv(header);
    const std::size_t n = targets.points.size();
    BlockWriter writer(
        [&](const Computed &c) {
          write_block(*output, c.points, c.values);
          output->start_writeback();
        },
        output && n > block);
    for (std::size_t begin = 0; begin < n; begin += block) {
      check_interrupt();
      const std::size_t end = std::min(n, begin + block);
      Computed computed;
      computed.points = PointsView(
          std::span<const double>(targets.points.x).subspan(begin, end - begin),
          std::span<const double>(targets.points.y).subspan(begin, end - begin));
      compute(values, Block{nullptr, computed.points}, names.size(),
              computed.values);
      if (output) writer.hand_over(std::move(computed));
      bar.update(end, n);
    }
    writer.finish();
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
  const GridBlocks blocks = grid_blocks(grid, block);
  BlockWriter writer(
      [&](const Computed &c) {
        if (output && geotiff) {
          std::vector<std::span<const double>> bands(c.values.begin(),
                                                     c.values.end());
          output->geotiff_window(c.i0, c.width, c.j0, c.rows, bands);
        } else if (output) {
          write_block(*output, c.cells, c.values);
        }
        if (output) output->start_writeback();
        if (plot) plot->keep(c.i0, c.width, c.j0, c.rows, c.values);
      },
      (output || plot) && blocks.blocks > 1);
  // Whole rows per block, or segments of a row when a row is longer than a
  // block. A GeoTIFF is written from its top (the grid's last row) down, so
  // that its strips are finished in order.
  const std::size_t cols = std::min(grid.nx, block);
  const std::size_t rows_per_block = blocks.rows_per_block;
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
      Computed computed{i0, width, j0, rows, {}, {}, {}};
      if (!whole_rows || (output && !geotiff))
        computed.cells = grid_block(grid, i0, width, j0, rows);
      const Block block = whole_rows ? Block{&row_block, {}}
                                     : Block{nullptr, computed.cells};
      compute(values, block, names.size(), computed.values);
      done += block.size();
      if (output || plot) writer.hand_over(std::move(computed));
      bar.update(done, total);
    }
  }
  writer.finish();
  check_interrupt();
  if (!plot) return std::nullopt;
  return plot->take();
}

}  // namespace tesk::cli
