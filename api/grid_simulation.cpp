// Simulation on grids: the choice of method, unconditional fields by
// circulant embedding, and conditioning by kriging the difference.
#include "tesk/grid_simulation.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>

#include "circulant_embedding.hpp"
#include "kriging_rules.hpp"
#include "kriging_system.hpp"
#include "number_text.hpp"
#include "parallel.hpp"
#include "shared_parts.hpp"
#include "tesk/conditional.hpp"
#include "tesk/errors.hpp"
#include "tesk/simulation.hpp"
#include "tesk_internal.h"
#include "tesk_linalg.h"

namespace tesk {

using detail::number_text;

std::string_view grid_method_name(GridMethod method) {
  switch (method) {
    case GridMethod::automatic:
      return "automatic";
    case GridMethod::fft:
      return "fft";
    case GridMethod::cholesky:
      return "cholesky";
  }
  return "?";
}

GridMethod parse_grid_method(std::string_view text) {
  for (GridMethod m :
       {GridMethod::automatic, GridMethod::fft, GridMethod::cholesky})
    if (text == grid_method_name(m)) return m;
  throw InvalidArgument("grid method: unknown \"" + std::string(text) +
                        "\" (automatic, fft or cholesky)");
}

namespace {

void check_grid(const Grid &grid) {
  const auto finite = [](double v) { return std::isfinite(v); };
  if (!finite(grid.x0) || !finite(grid.y0))
    throw InvalidArgument("grid: origin must be finite, got (" +
                          number_text(grid.x0) + ", " + number_text(grid.y0) +
                          ")");
  if (!(finite(grid.dx) && grid.dx > 0.0) ||
      !(finite(grid.dy) && grid.dy > 0.0))
    throw InvalidArgument("grid: cell sizes must be > 0 and finite, got dx = " +
                          number_text(grid.dx) +
                          ", dy = " + number_text(grid.dy));
  if (grid.nx == 0 || grid.ny == 0)
    throw InvalidArgument("grid simulation: the grid has no cells (" +
                          std::to_string(grid.nx) + " x " +
                          std::to_string(grid.ny) + ")");
  if (grid.ny > max_grid_cells / grid.nx)
    throw ResourceError("grid: " + std::to_string(grid.nx) + " x " +
                        std::to_string(grid.ny) +
                        " cells exceed the limit of " +
                        std::to_string(max_grid_cells));
  if (!finite(grid.x0 + double(grid.nx - 1) * grid.dx) ||
      !finite(grid.y0 + double(grid.row0 + grid.ny - 1) * grid.dy))
    throw InvalidArgument("grid: the last cell centre is not finite");
}

void check_common(const Grid &grid, const Model &model,
                  const GridSimulationOptions &options) {
  if (options.variant.active() || !options.drift.empty())
    throw InvalidArgument(
        "grid simulation: the kriging variants (mean, drift, lognormal) are "
        "taken by simulate_conditional at points, not by grid simulation");
  check_grid(grid);
  check_model(model);
  if (options.realisations == 0)
    throw InvalidArgument(
        "grid simulation: realisations must be at least 1, got 0");
}

// The result's block, allocated once the memory has been checked.
std::vector<double> result_block(std::size_t realisations, std::size_t cells) {
  try {
    return std::vector<double>(realisations * cells);
  } catch (const std::bad_alloc &) {
    throw ResourceError("grid simulation: not enough memory for " +
                        std::to_string(realisations) + " realisations of " +
                        std::to_string(cells) + " cells");
  }
}

// Runs body(pair) for pairs [first, last) on `workers` threads; progress
// in realisations of `realisations`, and stop, on the calling thread
// between pairs.
template <class Body>
void for_each_pair(std::size_t first, std::size_t last,
                   std::size_t realisations, unsigned workers,
                   const RunOptions &run, Body &&body) {
  auto chunk = [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = first + begin; p < first + end; ++p) body(p);
  };
  Progress progress;
  if (run.progress)
    progress = [&](std::size_t done, std::size_t) {
      run.progress(std::min(2 * (first + done), realisations), realisations);
    };
  detail::parallel_chunks(last - first, 1, workers, chunk, progress, run.stop);
}

// The bytes the results take: the whole block, or with a sink a batch of
// two fields per worker (counted per worker).
std::size_t result_bytes(const GridSimulationOptions &o, std::size_t cells) {
  return o.each ? 0 : 8 * o.realisations * cells;
}
std::size_t sink_bytes_per_worker(const GridSimulationOptions &o,
                                  std::size_t cells) {
  return o.each ? 16 * cells : 0;
}

// Calls make(p, re, im) for every pair p, re and im the places of
// realisations 2p and 2p+1 (im null past the last): in the result block,
// or with options.each in a batch of two per worker, handed to the sink in
// order after each batch. After the pairs of a batch, finish(first, end,
// place) completes realisations [first, end), place(r) their cells.
template <class Make, class Finish>
void produce(const GridSimulationOptions &options, std::size_t cells,
             unsigned workers, std::vector<double> &block, Make &&make,
             Finish &&finish) {
  const std::size_t count = options.realisations, pairs = (count + 1) / 2;
  if (!options.each) {
    block = result_block(count, cells);
    for_each_pair(0, pairs, count, workers, options, [&](std::size_t p) {
      make(p, block.data() + 2 * p * cells,
           2 * p + 1 < count ? block.data() + (2 * p + 1) * cells : nullptr);
    });
    finish(0, count, [&](std::size_t r) { return block.data() + r * cells; });
    return;
  }
  std::vector<double> batch = result_block(2 * std::size_t(workers), cells);
  for (std::size_t first = 0; first < pairs; first += workers) {
    const std::size_t last = std::min(pairs, first + workers);
    for_each_pair(first, last, count, workers, options, [&](std::size_t p) {
      double *re = batch.data() + 2 * (p - first) * cells;
      make(p, re, 2 * p + 1 < count ? re + cells : nullptr);
    });
    const std::size_t end = std::min(2 * last, count);
    auto place = [&](std::size_t r) {
      return batch.data() + (r - 2 * first) * cells;
    };
    finish(2 * first, end, place);
    for (std::size_t r = 2 * first; r < end; ++r)
      options.each(r, std::span<const double>(place(r), cells));
  }
}

// A work buffer of the embedding's pool, returned when done.
class PooledBuffer {
 public:
  explicit PooledBuffer(const detail::CirculantEmbedding &e)
      : embedding_(e), buffer_(e.acquire()) {}
  ~PooledBuffer() { embedding_.release(std::move(buffer_)); }
  detail::FftBuffer &operator*() { return *buffer_; }

 private:
  const detail::CirculantEmbedding &embedding_;
  std::unique_ptr<detail::FftBuffer> buffer_;
};

void check_cholesky_memory(std::size_t points, std::size_t realisations,
                           std::size_t cells, const EmbeddingOptions &e) {
  // The packed factor, the realisations as simulate returns them and the
  // block they are copied into.
  const double needed = 4.0 * double(points) * double(points + 1) +
                        16.0 * double(realisations) * double(cells);
  const double available = double(detail::usable_memory(e.memory_limit));
  if (needed > available)
    throw ResourceError("grid simulation (cholesky): " +
                        std::to_string(points) + " points need at least " +
                        detail::byte_text(needed) + ", more than the " +
                        detail::byte_text(available) + " available");
}

// The fields of the whole grid, or of this part's rows when shared.
GridRealisations cholesky_result(const Grid &grid, Realisations fields,
                                 const GridSimulationOptions &options) {
  GridRealisations out;
  const GridSlabs &slabs = options.slabs;
  const unsigned part = slabs.share.part;
  const std::size_t first = slabs.first_row(grid.ny, part);
  out.grid = grid.rows(first, slabs.first_row(grid.ny, part + 1) - first);
  if (out.grid.ny == grid.ny) {
    static_cast<Realisations &>(out) = std::move(fields);
  } else {
    out.count = fields.count;
    out.points = out.grid.size();
    out.values.resize(out.count * out.points);
    for (std::size_t r = 0; r < out.count; ++r)
      std::copy_n(fields.values.data() + r * fields.points + first * grid.nx,
                  out.points, out.values.data() + r * out.points);
  }
  out.method = GridMethod::cholesky;
  if (options.each) {
    for (std::size_t r = 0; r < out.count; ++r)
      options.each(r, out.realisation(r));
    out.values.clear();
  }
  return out;
}

// The result's description; `grid` is the cells it holds.
GridRealisations fft_result(const Grid &grid, std::size_t count,
                            const detail::CirculantEmbedding &embedding) {
  GridRealisations out;
  out.grid = grid;
  out.count = count;
  out.points = out.grid.size();
  out.method = GridMethod::fft;
  out.embedding_nx = embedding.nx();
  out.embedding_ny = embedding.ny();
  out.clipped_variance = embedding.clipped_variance();
  return out;
}

// The threads of one pair's FFTs: those that the concurrent pairs leave.
// Stop is polled within a pair only when the pairs run on the calling
// thread (one at a time): a door's stop may work on that thread alone.
RunOptions within_pair(const RunOptions &run, unsigned workers,
                       std::size_t pairs) {
  RunOptions inner;
  const std::size_t busy =
      std::max<std::size_t>(1, std::min<std::size_t>(workers, pairs));
  if (busy == 1) inner.stop = run.stop;
  inner.threads = static_cast<unsigned>(
      std::max<std::size_t>(1, detail::thread_count(run.threads) / busy));
  return inner;
}

GridRealisations fft_unconditional(const Grid &grid, const Model &model,
                                   const GridSimulationOptions &options) {
  const std::size_t count = options.realisations;
  const std::size_t width = grid.nx;
  const std::size_t most_rows =
      options.slabs.first_row(grid.ny, 1) - options.slabs.first_row(grid.ny, 0);
  const detail::CirculantEmbedding embedding(
      grid, model, options.embedding, result_bytes(options, most_rows * width),
      sink_bytes_per_worker(options, most_rows * width), options,
      options.slabs);
  GridRealisations out = fft_result(
      grid.rows(embedding.first_row(), embedding.rows()), count, embedding);
  const RunOptions inner =
      within_pair(options, embedding.workers(), (count + 1) / 2);
  produce(options, out.points, embedding.workers(), out.values,
          [&](std::size_t p, double *re, double *im) {
            PooledBuffer work(embedding);
            embedding.pair(options.seed, p, *work, re, im, inner);
          },
          [](std::size_t, std::size_t, auto &&) {});
  return out;
}

// ---- conditioning ----------------------------------------------------------

// The grid extended by whole cells so that every datum has its window
// inside: columns lo_x .. lo_x + nx - 1 and rows lo_y .. lo_y + ny - 1 in
// the grid's own numbering (lo_x, lo_y <= 0). Cell centres are the grid's
// formula at those numbers, so a datum at a cell centre of the grid is at
// one of the field's, bit for bit.
struct FieldGrid {
  Grid grid;
  double lo_x = 0, lo_y = 0;
  std::size_t nx = 0, ny = 0;
  FieldGrid(const Grid &g, const Points &data, std::size_t window);
  std::size_t size() const noexcept { return nx * ny; }
  double x(std::size_t i) const {
    return grid.x0 + (double(i) + lo_x) * grid.dx;
  }
  double y(std::size_t j) const {
    return grid.y0 + (double(grid.row0) + double(j) + lo_y) * grid.dy;
  }
  // Column and row of the field cell at or just below and left of (x, y).
  double column_below(double x) const {
    return std::floor((x - grid.x0) / grid.dx) - lo_x;
  }
  double row_below(double y) const {
    return std::floor((y - grid.y0) / grid.dy) - double(grid.row0) - lo_y;
  }
  // The shape the embedding simulates (its steps and counts).
  Grid shape() const {
    Grid g = grid;
    g.nx = nx;
    g.ny = ny;
    g.row0 = 0;
    return g;
  }
};

FieldGrid::FieldGrid(const Grid &g, const Points &data, std::size_t window)
    : grid(g) {
  const double half = double(window / 2);
  double hi_x = double(g.nx - 1), hi_y = double(g.ny - 1);
  for (std::size_t i = 0; i < data.size(); ++i) {
    const double cx = std::floor((data.x[i] - g.x0) / g.dx);
    const double cy = std::floor((data.y[i] - g.y0) / g.dy) - double(g.row0);
    lo_x = std::min(lo_x, cx - half + 1);
    hi_x = std::max(hi_x, cx + half);
    lo_y = std::min(lo_y, cy - half + 1);
    hi_y = std::max(hi_y, cy + half);
  }
  const double cells = (hi_x - lo_x + 1) * (hi_y - lo_y + 1);
  if (!(cells <= double(max_grid_cells)))
    throw ResourceError(
        "conditional grid simulation: the grid extended to hold the data "
        "would have " +
        number_text(cells) + " cells, more than " +
        std::to_string(max_grid_cells) +
        ": the data lie far outside the grid; leave out the distant ones");
  nx = std::size_t(hi_x - lo_x + 1);
  ny = std::size_t(hi_y - lo_y + 1);
}

// A part's rows of both fields of a pair: its slab (`slab`: the real
// field's rows, then the imaginary one's, `slab_rows` each) and, above it,
// the halo rows received from the next parts (`halo`: likewise, `halo_rows`
// each). Row r counts from the slab's first.
struct HeldRows {
  const double *slab = nullptr;
  std::size_t slab_rows = 0;
  const double *halo = nullptr;
  std::size_t halo_rows = 0;
  std::size_t width = 0;
  const double *row(std::size_t r, std::size_t half) const {
    return r < slab_rows
               ? slab + (half * slab_rows + r) * width
               : halo + (half * halo_rows + r - slab_rows) * width;
  }
};

// The unconditional field at off-grid data, from the field at the cells
// of a window around each datum and the data simulated before it there:
// simple kriging weights and standard deviation, made once for all
// realisations (they depend on the geometry only). Shared, a datum is the
// part's whose slab of the field holds its window's first row, and only
// that part makes its weights.
class DataFromCells {
 public:
  DataFromCells(const FieldGrid &field_grid, const Points &data,
                const Model &model, std::size_t window, const GridSlabs &slabs,
                unsigned threads);
  // The field's rows above a part's slab that its windows may read (fewer
  // below the field's last row).
  std::size_t halo_rows() const noexcept { return window_ - 1; }
  // The field at every datum, in the data's order, into re (and im when
  // `both`), given this part's rows; the deviates from `deviates`, datum by
  // datum, those of re and then those of im. Collective when shared.
  void values(const HeldRows &rows, NormalGenerator &deviates, bool both,
              std::vector<double> &re, std::vector<double> &im) const;
  std::size_t bytes() const;

 private:
  struct Datum {
    std::size_t row = 0, column = 0;  // the window's first, in the part's rows
    // Places of the earlier data: in own_, or own_.size() + place in foreign_.
    std::vector<std::size_t> earlier;
    std::vector<double> cell_weights, earlier_weights;
    double sd = 0;
    bool wanted = false;  // a window of another part may hold it
  };
  // One pass over the data not yet simulated whose earlier data are known,
  // in order; those that other parts may want are appended to `record` as
  // (datum, re, im).
  void simulate_ready(const HeldRows &rows,
                      const std::vector<double> deviates[2], bool both,
                      std::vector<double> own[2], std::vector<char> &done,
                      const std::vector<double> foreign[2],
                      const std::vector<char> &known, std::size_t &left,
                      std::vector<double> &record) const;
  const GridSlabs &slabs_;
  std::size_t count_ = 0, window_ = 0;
  std::vector<std::size_t> own_;      // this part's data, ascending
  std::vector<Datum> data_;           // theirs, in that order
  std::vector<std::size_t> foreign_;  // other parts' data they use, ascending
  // Every datum by part, part p's at [first_[p], first_[p + 1]) of order_.
  std::vector<std::size_t> order_, first_;
};

// Most earlier data a datum's window uses.
constexpr std::size_t most_earlier_data = 16;

// Simple kriging of (x, y) from the points (px, py) with the model's exact
// covariance: the weights K^-1 k into `weights`, and the standard
// deviation sqrt(C(0) - k'K^-1 k), 0 within rounding of 0 (a point at a
// neighbour), returned. A smooth model (Gau) makes K near singular: the
// diagonal gets a jitter, from rounding's size up, until it factors.
double simple_kriging(const Model &model, const std::vector<double> &px,
                      const std::vector<double> &py, double x, double y,
                      std::vector<double> &weights, std::size_t datum) {
  const Anisotropy anisotropy = model.anisotropy();
  auto covariance = [&](double x1, double y1, double x2, double y2) {
    double u, v;
    to_isotropic(anisotropy, x1 - x2, y1 - y2, u, v);
    return model.covariance(std::sqrt(u * u + v * v));
  };
  const int q = int(px.size());
  std::vector<double> a(std::size_t(q) * q), l;
  weights.assign(q, 0.0);
  for (int s = 0; s < q; ++s) {
    weights[s] = covariance(px[s], py[s], x, y);
    for (int t = s; t < q; ++t)
      a[s * q + t] = a[t * q + s] = covariance(px[s], py[s], px[t], py[t]);
  }
  int info = 1;
  for (double jitter = 0; info != 0;
       jitter = jitter == 0 ? 1e-13 : 10 * jitter) {
    if (jitter > 1e-6)
      throw NumericalError(
          "conditional grid simulation: the covariance of the cells around "
          "datum " +
          std::to_string(datum + 1) + " is not positive definite");
    l = a;
    for (int s = 0; s < q; ++s) l[s * q + s] += jitter * model.sill();
    dpotrf_("L", &q, l.data(), &q, &info, 1);
  }
  const int one = 1;
  dtrsv_("L", "N", "N", &q, l.data(), &q, weights.data(), &one, 1, 1, 1);
  double explained = 0;
  for (int s = 0; s < q; ++s) explained += weights[s] * weights[s];
  dtrsv_("L", "T", "N", &q, l.data(), &q, weights.data(), &one, 1, 1, 1);
  const double variance = model.sill() - explained;
  return variance > negative_variance_tolerance * model.sill()
             ? std::sqrt(variance)
             : 0.0;
}

DataFromCells::DataFromCells(const FieldGrid &g, const Points &data,
                             const Model &model, std::size_t window,
                             const GridSlabs &slabs, unsigned threads)
    : slabs_(slabs), count_(data.size()), window_(window) {
  const Anisotropy anisotropy = model.anisotropy();
  const std::size_t half = window / 2;
  const unsigned part = slabs.share.part, parts = slabs.share.parts;
  const std::size_t f0 = slabs.first_row(g.ny, part);
  const std::size_t f1 = slabs.first_row(g.ny, part + 1);
  // The window's first column (row): of the cells whose centres bracket
  // the datum, half on each side; the grid holds every window.
  auto first_cell = [&](double below, std::size_t n) {
    return std::size_t(std::clamp(below - double(half - 1), 0.0,
                                  double(n - window)));
  };
  auto first_row = [&](std::size_t i) {
    return first_cell(g.row_below(data.y[i]), g.ny);
  };
  // The data by part, and by the cell just below and left of them those
  // that can be in this part's windows (rows f0 .. f1 + window - 2).
  first_.assign(parts + 1, 0);
  std::vector<unsigned> owner(data.size());
  std::unordered_map<std::size_t, std::vector<std::size_t>> by_cell;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::size_t fy = first_row(i);
    owner[i] = slabs.part_of_row(g.ny, fy);
    ++first_[owner[i] + 1];
    if (owner[i] == part) own_.push_back(i);
    const std::size_t cell_row = fy + half - 1;
    if (cell_row >= f0 && cell_row < f1 + window - 1)
      by_cell[cell_row * g.nx + first_cell(g.column_below(data.x[i]), g.nx) +
              half - 1]
          .push_back(i);
  }
  for (unsigned p = 0; p < parts; ++p) first_[p + 1] += first_[p];
  if (parts > 1) {
    order_.resize(data.size());
    std::vector<std::size_t> next(first_.begin(), first_.end() - 1);
    for (std::size_t i = 0; i < data.size(); ++i) order_[next[owner[i]]++] = i;
  }
  data_.resize(own_.size());
  auto weights = [&](std::size_t begin, std::size_t end) {
    std::vector<double> px, py, w;
    std::vector<std::size_t> cells;
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t i = own_[k];
      Datum &d = data_[k];
      const std::size_t fx = first_cell(g.column_below(data.x[i]), g.nx);
      const std::size_t fy = first_row(i);
      d.row = fy - f0;
      d.column = fx;
      // Those of its data that a window of another part may hold.
      const std::size_t cell_row = fy + half - 1;
      d.wanted = cell_row + 1 < f0 + window || cell_row >= f1;
      px.clear();
      py.clear();
      cells.clear();
      for (std::size_t r = 0; r < window; ++r)
        for (std::size_t c = 0; c < window; ++c) {
          cells.push_back((fy + r) * g.nx + fx + c);
          px.push_back(g.x(fx + c));
          py.push_back(g.y(fy + r));
        }
      // Earlier data in the window, nearest first, none at a cell centre
      // of the window (it would repeat that cell).
      std::vector<std::pair<double, std::size_t>> near;
      for (std::size_t cell : cells) {
        const auto it = by_cell.find(cell);
        if (it == by_cell.end()) continue;
        for (std::size_t j : it->second) {
          if (j >= i) break;
          bool at_centre = false;
          for (std::size_t q = 0; q < cells.size(); ++q)
            at_centre |= px[q] == data.x[j] && py[q] == data.y[j];
          if (at_centre) continue;
          double u, v;
          to_isotropic(anisotropy, data.x[j] - data.x[i],
                       data.y[j] - data.y[i], u, v);
          near.emplace_back(u * u + v * v, j);
        }
      }
      std::sort(near.begin(), near.end());
      if (near.size() > most_earlier_data) near.resize(most_earlier_data);
      for (const auto &[distance, j] : near) {
        d.earlier.push_back(j);
        px.push_back(data.x[j]);
        py.push_back(data.y[j]);
      }
      d.sd = simple_kriging(model, px, py, data.x[i], data.y[i], w, i);
      d.cell_weights.assign(w.begin(), w.begin() + cells.size());
      d.earlier_weights.assign(w.begin() + cells.size(), w.end());
    }
  };
  detail::parallel_chunks(own_.size(), 64, threads, weights);
  // The earlier data by place: this part's, or other parts' (foreign_).
  for (const Datum &d : data_)
    for (std::size_t j : d.earlier)
      if (owner[j] != part) foreign_.push_back(j);
  std::sort(foreign_.begin(), foreign_.end());
  foreign_.erase(std::unique(foreign_.begin(), foreign_.end()), foreign_.end());
  const auto place = [](const std::vector<std::size_t> &in, std::size_t j) {
    return std::size_t(std::lower_bound(in.begin(), in.end(), j) - in.begin());
  };
  for (Datum &d : data_)
    for (std::size_t &j : d.earlier)
      j = owner[j] == part ? place(own_, j) : own_.size() + place(foreign_, j);
}

void DataFromCells::simulate_ready(
    const HeldRows &rows, const std::vector<double> deviates[2], bool both,
    std::vector<double> own[2], std::vector<char> &done,
    const std::vector<double> foreign[2], const std::vector<char> &known,
    std::size_t &left, std::vector<double> &record) const {
  const std::size_t mine = own_.size();
  for (std::size_t k = 0; k < mine; ++k) {
    if (done[k]) continue;
    const Datum &d = data_[k];
    bool ready = true;
    for (std::size_t j : d.earlier)
      ready = ready && (j < mine ? done[j] != 0 : known[j - mine] != 0);
    if (!ready) continue;
    for (std::size_t h = 0; h < (both ? 2u : 1u); ++h) {
      double v = 0;
      std::size_t s = 0;
      for (std::size_t r = 0; r < window_; ++r) {
        const double *row = rows.row(d.row + r, h) + d.column;
        for (std::size_t c = 0; c < window_; ++c, ++s)
          v += d.cell_weights[s] * row[c];
      }
      for (std::size_t e = 0; e < d.earlier.size(); ++e) {
        const std::size_t j = d.earlier[e];
        v += d.earlier_weights[e] *
             (j < mine ? own[h][j] : foreign[h][j - mine]);
      }
      own[h][k] = v + d.sd * deviates[h][k];
    }
    done[k] = 1;
    --left;
    if (d.wanted)
      record.insert(record.end(),
                    {double(own_[k]), own[0][k], both ? own[1][k] : 0.0});
  }
}

void DataFromCells::values(const HeldRows &rows, NormalGenerator &generator,
                           bool both, std::vector<double> &re,
                           std::vector<double> &im) const {
  const std::size_t mine = own_.size();
  // The stream cannot skip: every datum's deviates are drawn, this part's
  // kept.
  std::vector<double> deviates[2], own[2], foreign[2];
  for (std::size_t h = 0; h < (both ? 2u : 1u); ++h) {
    deviates[h].resize(mine);
    own[h].resize(mine);
    foreign[h].resize(foreign_.size());
    for (std::size_t i = 0, k = 0; i < count_; ++i) {
      const double deviate = generator.next();
      if (k < mine && own_[k] == i) deviates[h][k++] = deviate;
    }
  }
  std::vector<char> done(mine, 0), known(foreign_.size(), 0);
  std::size_t left = mine;
  const Share &share = slabs_.share;
  if (share.parts == 1) {
    // Every earlier datum is this part's and comes first: one pass.
    std::vector<double> unused;
    simulate_ready(rows, deviates, both, own, done, foreign, known, left,
                   unused);
  } else {
    // In rounds: each part simulates what it can, and the values that other
    // parts may wait for go to all, until no part has any left. The datum
    // of lowest index left has its earlier data known, so each round makes
    // progress.
    for (;;) {
      const auto records = detail::exchange_records(share, [&] {
        std::vector<double> record{0.0, 0.0};
        const std::size_t before = left;
        simulate_ready(rows, deviates, both, own, done, foreign, known, left,
                       record);
        record[0] = double(left);
        record[1] = double(before - left);
        return record;
      });
      std::size_t left_anywhere = 0, simulated = 0;
      for (unsigned p = 0; p < share.parts; ++p) {
        left_anywhere += std::size_t(records[p][0]);
        simulated += std::size_t(records[p][1]);
        if (p == share.part) continue;
        for (std::size_t t = 2; t + 3 <= records[p].size(); t += 3) {
          const std::size_t j = std::size_t(records[p][t]);
          const auto it = std::lower_bound(foreign_.begin(), foreign_.end(), j);
          if (it == foreign_.end() || *it != j) continue;
          const std::size_t f = std::size_t(it - foreign_.begin());
          known[f] = 1;
          foreign[0][f] = records[p][t + 1];
          if (both) foreign[1][f] = records[p][t + 2];
        }
      }
      if (left_anywhere == 0) break;
      if (simulated == 0)
        throw std::logic_error(
            "conditional grid simulation: the data's values wait on each "
            "other");
    }
  }
  // Every datum's values, in the data's order.
  re.assign(count_, 0.0);
  im.assign(count_, 0.0);
  auto put_own = [&] {
    for (std::size_t k = 0; k < mine; ++k) {
      re[own_[k]] = own[0][k];
      if (both) im[own_[k]] = own[1][k];
    }
  };
  if (share.parts == 1)
    put_own();
  else
    detail::exchange_parts(share, order_, first_, put_own, re, im);
}

std::size_t DataFromCells::bytes() const {
  std::size_t total = data_.size() * sizeof(Datum) + 8 * own_.size() +
                      8 * foreign_.size() + 8 * order_.size() +
                      40 * count_;  // values, and their exchange
  for (const Datum &d : data_)
    total += 8 * (d.cell_weights.size() + 2 * d.earlier.size());
  return total;
}

// Global kriging predictions of several fits of the same data (their
// differences) at the grid's cells, added to place(r), by
// KrigingSystem::predict_values: the covariances of a cell are looked up
// once for all R fits, which then cost (n + terms) R per cell, and no
// standard error is formed (n^2/2 per location, which every realisation
// would pay again).
class KrigedDifferences {
 public:
  KrigedDifferences(const detail::KrigingSystem &system, std::size_t count)
      : system_(system), all_(count, system.size(), system.terms()) {}
  // Keeps realisation r's K^-1 r and beta.
  void keep(std::size_t r, const detail::KrigingSystem &fitted) {
    fitted.keep_coefficients(all_, r);
  }
  // Adds the predictions of realisations [first, end) to place(r), on
  // run.threads threads; run.stop is polled between blocks of cells.
  template <class Place>
  void add(const Grid &grid, std::size_t first, std::size_t end, Place &&place,
           const RunOptions &run) const;

 private:
  const detail::KrigingSystem &system_;
  detail::ValueCoefficients all_;
  detail::ValueCoefficients batch(std::size_t first, std::size_t end) const;
};

detail::ValueCoefficients KrigedDifferences::batch(std::size_t first,
                                                   std::size_t end) const {
  const std::size_t n = system_.size(), m = system_.terms();
  detail::ValueCoefficients part(end - first, n, m);
  const std::size_t from = all_.vectors, to = part.vectors;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t r = 0; r < to; ++r)
      part.kinvres[j * to + r] = all_.kinvres[j * from + first + r];
  for (std::size_t k = 0; k < m; ++k)
    for (std::size_t r = 0; r < to; ++r)
      part.beta[k * to + r] = all_.beta[k * from + first + r];
  return part;
}

template <class Place>
void KrigedDifferences::add(const Grid &grid, std::size_t first,
                            std::size_t end, Place &&place,
                            const RunOptions &run) const {
  const bool whole = first == 0 && end == all_.vectors;
  const std::optional<detail::ValueCoefficients> part =
      whole ? std::nullopt : std::optional(batch(first, end));
  const detail::ValueCoefficients &values = whole ? all_ : *part;
  const std::size_t count = values.vectors;
  auto cells = [&](std::size_t begin, std::size_t stop) {
    const std::size_t size = stop - begin;
    detail::PredictScratch scratch(system_.size(), system_.terms());
    std::vector<double> x(size), y(size), pred(size * count);
    for (std::size_t c = begin; c < stop; ++c) {
      x[c - begin] = grid.x0 + double(c % grid.nx) * grid.dx;
      y[c - begin] = grid.y0 + double(grid.row0 + c / grid.nx) * grid.dy;
    }
    system_.predict_values(x.data(), y.data(), size, values, pred.data(),
                           scratch);
    for (std::size_t r = 0; r < count; ++r) {
      double *out = place(first + r);
      for (std::size_t c = begin; c < stop; ++c)
        out[c] += pred[(c - begin) * count + r];
    }
  };
  detail::parallel_chunks(grid.size(), 256, run.threads, cells, {}, run.stop);
}

// The field's rows [end, end + halo) just above this part's slab (end: the
// row after its last; halo cut at the field's last row), both fields of a
// pair (`slab`: this part's `held` rows of the real field, then of the
// imaginary one; the result likewise), from the next parts by
// slabs.shift: in rounds, each part passing to the one before the rows
// from its first that that one lacks, its own and those it has received,
// until every part has them (one round unless slabs are thinner than the
// halo).
std::vector<double> halo_rows_of(const GridSlabs &slabs, std::size_t rows,
                                 std::size_t width, std::size_t halo,
                                 const double *slab, std::size_t held) {
  const unsigned parts = slabs.share.parts, part = slabs.share.part;
  std::vector<double> out(2 * halo * width);
  if (parts == 1) return out;
  const auto slab_rows = [&](unsigned p) {
    return slabs.first_row(rows, p + 1) - slabs.first_row(rows, p);
  };
  const auto wanted = [&](unsigned p) {
    const std::size_t end = slabs.first_row(rows, p + 1);
    return std::min(end + halo, rows) - end;
  };
  const HeldRows mine{slab, held, out.data(), halo, width};
  std::vector<std::size_t> got(parts, 0), sent(parts, 0);
  for (;;) {
    bool short_of_rows = false, progress = false;
    for (unsigned p = 0; p + 1 < parts; ++p) {
      sent[p] = std::min(wanted(p), slab_rows(p + 1) + got[p + 1]);
      short_of_rows = short_of_rows || got[p] < wanted(p);
      progress = progress || sent[p] > got[p];
    }
    if (!short_of_rows) return out;
    if (!progress)
      throw std::logic_error("grid simulation: the halo rows do not arrive");
    // Rows [0, to_previous) of this part's, both fields, to part - 1.
    const std::size_t to_previous = part > 0 ? sent[part - 1] : 0;
    std::vector<double> send(2 * to_previous * width);
    for (std::size_t h = 0; h < 2; ++h)
      for (std::size_t r = 0; r < to_previous; ++r)
        std::copy_n(mine.row(r, h), width,
                    send.begin() + (h * to_previous + r) * width);
    const std::size_t from_next = part + 1 < parts ? sent[part] : 0;
    std::vector<double> receive(2 * from_next * width);
    slabs.shift(send, receive);
    for (std::size_t h = 0; h < 2; ++h)
      std::copy_n(receive.begin() + h * from_next * width, from_next * width,
                  out.begin() + h * halo * width);
    got = sent;
  }
}

// Kriging of the differences: with `local`, LocalKriging per realisation;
// else global kriging, the data's system refitted per realisation and the
// predictions of a batch together (KrigedDifferences). Shared (slabs): each
// process simulates its slab of the extended field and its data (with the
// halo rows above the slab), the values at the data are exchanged, every
// process fits the differences (locally: of the data within reach of its
// rows) and kriges them at its rows of the grid: those within its slab of
// the extended field. `whole_local`: the local kriging of all data (its
// facts and reach), released once used.
GridRealisations fft_conditional(const Grid &grid, const Points &points,
                                 const std::vector<double> &values,
                                 const Model &model, const Trend &trend,
                                 const GridSimulationOptions &options,
                                 const std::optional<Neighbourhood> &local,
                                 const KrigingOptions &kriging_options,
                                 const KrigingFit *data_fit,
                                 std::optional<LocalKriging> &whole_local) {
  const std::size_t window = options.data_window;
  if (window < 2 || window % 2 != 0)
    throw InvalidArgument(
        "conditional grid simulation: data_window must be even and >= 2, "
        "got " +
        std::to_string(window));
  const GridSlabs &slabs = options.slabs;
  const bool shared = slabs.share.parts > 1;
  if (shared && !slabs.shift)
    throw InvalidArgument(
        "conditional grid simulation: shared among processes without the "
        "shift between neighbouring slabs");
  const FieldGrid fg(grid, points, window);
  const DataFromCells at_data(fg, points, model, window, slabs,
                              options.threads);
  const std::size_t count = options.realisations;
  const std::size_t n = points.size();
  const std::size_t ox = std::size_t(-fg.lo_x), oy = std::size_t(-fg.lo_y);
  // This process's rows of the field, and of the grid among them.
  const unsigned own = slabs.share.part;
  const std::size_t f0 = slabs.first_row(fg.ny, own);
  const std::size_t held = slabs.first_row(fg.ny, own + 1) - f0;
  const std::size_t g0 = std::clamp(f0, oy, oy + grid.ny) - oy;
  const std::size_t g1 = std::clamp(f0 + held, oy, oy + grid.ny) - oy;
  const Grid part = grid.rows(g0, g1 - g0);
  const std::size_t cells = part.size();
  // Shared and local: the data within reach of this process's rows, which
  // alone its kriging holds and searches, with the whole set's facts.
  std::vector<std::size_t> reach;
  LocalKriging::Whole facts;
  Points reach_points;
  if (local && shared) {
    facts = whole_local->whole();
    if (cells > 0) {
      const Box rows{part.x0, part.x0 + double(part.nx - 1) * part.dx,
                     part.y0 + double(part.row0) * part.dy,
                     part.y0 + double(part.row0 + part.ny - 1) * part.dy};
      reach = whole_local->data_within_reach(std::span(&rows, 1));
    }
    for (const std::size_t i : reach) {
      reach_points.x.push_back(points.x[i]);
      reach_points.y.push_back(points.y[i]);
    }
  }
  whole_local.reset();
  // Per worker: the pair of fields and the halo, a local prediction or a
  // copy of the global system (its packed factor and companions).
  const std::size_t most_rows =
      slabs.first_row(fg.ny, 1) - slabs.first_row(fg.ny, 0);
  const std::size_t most_cells = std::min(most_rows, grid.ny) * grid.nx;
  const std::size_t halo = shared ? at_data.halo_rows() : 0;
  const std::size_t per_worker =
      16 * (most_rows + 2 * halo) * fg.nx +
      (local ? 32 * most_cells + 16 * reach.size() : 8 * n * (n + 8)) +
      sink_bytes_per_worker(options, most_cells);
  const detail::CirculantEmbedding embedding(
      fg.shape(), model, options.embedding,
      result_bytes(options, most_cells) + at_data.bytes() +
          16 * count * (n + trend.terms()),
      per_worker, options, slabs);
  GridRealisations out = fft_result(part, count, embedding);
  const RunOptions inner =
      within_pair(options, embedding.workers(), (count + 1) / 2);
  std::optional<KrigedDifferences> kriged_later;
  if (!local) kriged_later.emplace(detail::system_of(*data_fit), count);
  std::atomic<std::size_t> missing{0};
  auto make = [&](std::size_t p, double *re, double *im) {
    const std::size_t field_cells = held * fg.nx;
    std::vector<double> fields(2 * field_cells), difference(n);
    {
      PooledBuffer work(embedding);
      embedding.pair(options.seed, p, *work, fields.data(),
                     fields.data() + field_cells, inner);
    }
    const std::vector<double> halo_rows =
        halo_rows_of(slabs, fg.ny, fg.nx, halo, fields.data(), held);
    const HeldRows rows{fields.data(), held, halo_rows.data(), halo, fg.nx};
    NormalGenerator deviates(options.seed,
                             detail::column_deviates(p, detail::data_columns));
    std::vector<double> simulated[2];
    at_data.values(rows, deviates, 2 * p + 1 < count, simulated[0],
                   simulated[1]);
    std::optional<detail::KrigingSystem> system;
    if (!local) system.emplace(detail::system_of(*data_fit));
    for (std::size_t half = 0; half < 2 && 2 * p + half < count; ++half) {
      const double *field = fields.data() + half * field_cells;
      double *result = half == 0 ? re : im;
      for (std::size_t j = g0; j < g1; ++j)
        for (std::size_t i = 0; i < grid.nx; ++i)
          result[(j - g0) * grid.nx + i] =
              field[(j + oy - f0) * fg.nx + i + ox];
      for (std::size_t i = 0; i < n; ++i)
        difference[i] = values[i] - simulated[half][i];
      if (local) {
        if (cells == 0) continue;
        PredictOptions serial;
        serial.threads = 1;
        Prediction pred;
        if (shared) {
          std::vector<double> near(reach.size());
          for (std::size_t k = 0; k < reach.size(); ++k)
            near[k] = difference[reach[k]];
          pred = LocalKriging({reach_points, near}, model, trend, *local, facts,
                              kriging_options)
                     .predict(part, serial);
        } else {
          pred = LocalKriging({points, difference}, model, trend, *local,
                              kriging_options)
                     .predict(part, serial);
        }
        if (p == 0 && half == 0) missing = pred.missing;
        for (std::size_t c = 0; c < cells; ++c) result[c] += pred.pred[c];
      } else {
        system->refit(difference);
        kriged_later->keep(2 * p + half, *system);
      }
    }
  };
  auto finish = [&](std::size_t first, std::size_t end, auto &&place) {
    if (kriged_later)
      kriged_later->add(part, first, end, place, options);
  };
  produce(options, cells, embedding.workers(), out.values, make, finish);
  out.missing = missing;
  // The missing cells of the whole grid.
  if (slabs.share.parts > 1) {
    const unsigned parts = slabs.share.parts;
    std::vector<double> counts(parts);
    std::vector<std::size_t> begin(parts + 1);
    for (unsigned q = 0; q <= parts; ++q) begin[q] = q;
    counts[slabs.share.part] = double(out.missing);
    slabs.share.all_gather(counts, begin, false);
    out.missing = 0;
    for (const double c : counts) out.missing += std::size_t(c);
  }
  return out;
}

// The Cholesky method after a failed embedding (automatic): when the
// factor does not exist either, the embedding's message says more.
template <class Simulate>
GridRealisations with_fallback_message(const std::string &embedding_failure,
                                       Simulate &&simulate_by_cholesky) {
  try {
    return simulate_by_cholesky();
  } catch (const NotPositiveDefinite &) {
    if (embedding_failure.empty()) throw;
    throw NumericalError(embedding_failure +
                         "; the grid's covariance matrix has no Cholesky "
                         "factor either");
  }
}

}  // namespace

GridRealisations simulate_grid(const Grid &grid, const Model &model,
                               const GridSimulationOptions &options) {
  check_common(grid, model, options);
  detail::check_slabs(options.slabs);
  const std::size_t cells = grid.size();
  GridMethod method = options.method;
  if (method == GridMethod::automatic && cells <= options.cholesky_cells)
    method = GridMethod::cholesky;
  std::string embedding_failure;
  if (method != GridMethod::cholesky) {
    try {
      return fft_unconditional(grid, model, options);
    } catch (const NumericalError &e) {
      if (options.method == GridMethod::fft || cells > options.fallback_cells)
        throw;
      embedding_failure = e.what();
    }
  }
  check_cholesky_memory(cells, options.realisations, cells, options.embedding);
  return with_fallback_message(embedding_failure, [&] {
    return cholesky_result(grid, simulate(grid, model, options), options);
  });
}

GridRealisations simulate_grid_conditional(
    const Grid &grid, const DataView &data, const Model &model,
    const Trend &trend, const GridSimulationOptions &options) {
  check_common(grid, model, options);
  detail::check_slabs(options.slabs);
  Points points;
  std::vector<double> values;
  detail::take_one_variable(data, points, values);
  check_points(points, "data");
  const std::size_t cells = grid.size(), n = points.size();

  // The data's checks come first (KrigingFit and LocalKriging refuse what
  // they cannot krige); the global fit's system serves every realisation.
  std::optional<Neighbourhood> local = options.neighbourhood;
  if (!local && n > options.global_kriging_data) local = Neighbourhood{};
  KrigingOptions kriging_options;
  kriging_options.table = options.table;
  const Box a = bounding_box(points);
  const Box b{grid.x0, grid.x0 + double(grid.nx - 1) * grid.dx,
              grid.y0 + double(grid.row0) * grid.dy,
              grid.y0 + double(grid.row0 + grid.ny - 1) * grid.dy};
  kriging_options.region =
      Box{std::min(a.xmin, b.xmin), std::max(a.xmax, b.xmax),
          std::min(a.ymin, b.ymin), std::max(a.ymax, b.ymax)};
  std::optional<KrigingFit> data_fit;
  std::optional<LocalKriging> whole_local;
  if (local)
    whole_local.emplace(DataView{points, values}, model, trend, *local,
                        kriging_options);
  else
    data_fit.emplace(DataView{points, values}, model, trend, kriging_options);

  GridMethod method = options.method;
  if (method == GridMethod::automatic && cells + n <= options.cholesky_cells)
    method = GridMethod::cholesky;
  std::string embedding_failure;
  if (method != GridMethod::cholesky) {
    try {
      return fft_conditional(grid, points, values, model, trend, options,
                             local, kriging_options,
                             data_fit ? &*data_fit : nullptr, whole_local);
    } catch (const NotPositiveDefinite &) {
      throw;
    } catch (const NumericalError &e) {
      if (options.method == GridMethod::fft ||
          cells + n > options.fallback_cells)
        throw;
      embedding_failure = e.what();
    }
  }
  check_cholesky_memory(cells + n, options.realisations, cells,
                        options.embedding);
  const Points targets = grid.points();
  return with_fallback_message(embedding_failure, [&] {
    return cholesky_result(
        grid,
        simulate_conditional({points, values}, model, trend, targets, options),
        options);
  });
}

}  // namespace tesk
