// Simulation on grids: the choice of method, unconditional fields by
// circulant embedding, and conditioning by kriging the difference.
#include "tesk/grid_simulation.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <new>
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

// The unconditional field at off-grid data, from the field at the cells
// of a window around each datum and the data simulated before it there:
// simple kriging weights and standard deviation, made once for all
// realisations (they depend on the geometry only).
class DataFromCells {
 public:
  DataFromCells(const FieldGrid &field_grid, const Points &data,
                const Model &model, std::size_t window, unsigned threads);
  // The cells of field_grid that the windows use, ascending.
  const std::vector<std::size_t> &cells() const noexcept { return cells_; }
  // out[i] for every datum in order, given the field at cells() (at_cells[k]
  // the field at cells()[k]); one deviate per datum from `deviates`.
  void values(const double *at_cells, NormalGenerator &deviates,
              double *out) const;
  std::size_t bytes() const;

 private:
  struct Datum {
    std::vector<std::size_t> cells, earlier;  // cells: places in cells_
    std::vector<double> cell_weights, earlier_weights;
    double sd = 0;
  };
  std::vector<Datum> data_;
  std::vector<std::size_t> cells_;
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
                             unsigned threads)
    : data_(data.size()) {
  const Anisotropy anisotropy = model.anisotropy();
  const std::size_t half = window / 2;
  // The window's first column (row): of the cells whose centres bracket
  // the datum, half on each side; the grid holds every window.
  auto first_cell = [&](double below, std::size_t n) {
    return std::size_t(std::clamp(below - double(half - 1), 0.0,
                                  double(n - window)));
  };
  std::vector<std::size_t> fx(data.size()), fy(data.size());
  // The data by the cell just below and left of them.
  std::unordered_map<std::size_t, std::vector<std::size_t>> by_cell;
  for (std::size_t i = 0; i < data.size(); ++i) {
    fx[i] = first_cell(g.column_below(data.x[i]), g.nx);
    fy[i] = first_cell(g.row_below(data.y[i]), g.ny);
    by_cell[(fy[i] + half - 1) * g.nx + fx[i] + half - 1].push_back(i);
  }
  auto weights = [&](std::size_t begin, std::size_t end) {
    std::vector<double> px, py, w;
    for (std::size_t i = begin; i < end; ++i) {
      Datum &d = data_[i];
      px.clear();
      py.clear();
      for (std::size_t r = 0; r < window; ++r)
        for (std::size_t c = 0; c < window; ++c) {
          d.cells.push_back((fy[i] + r) * g.nx + fx[i] + c);
          px.push_back(g.x(fx[i] + c));
          py.push_back(g.y(fy[i] + r));
        }
      // Earlier data in the window, nearest first, none at a cell centre
      // of the window (it would repeat that cell).
      std::vector<std::pair<double, std::size_t>> near;
      for (std::size_t cell : d.cells) {
        const auto it = by_cell.find(cell);
        if (it == by_cell.end()) continue;
        for (std::size_t j : it->second) {
          if (j >= i) break;
          bool at_centre = false;
          for (std::size_t q = 0; q < d.cells.size(); ++q)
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
      d.cell_weights.assign(w.begin(), w.begin() + d.cells.size());
      d.earlier_weights.assign(w.begin() + d.cells.size(), w.end());
    }
  };
  detail::parallel_chunks(data.size(), 64, threads, weights);
  // The windows' cells once each: what a process holding a slab of the
  // field shares with the others.
  for (const Datum &d : data_)
    cells_.insert(cells_.end(), d.cells.begin(), d.cells.end());
  std::sort(cells_.begin(), cells_.end());
  cells_.erase(std::unique(cells_.begin(), cells_.end()), cells_.end());
  for (Datum &d : data_)
    for (std::size_t &cell : d.cells)
      cell = std::size_t(
          std::lower_bound(cells_.begin(), cells_.end(), cell) -
          cells_.begin());
}

void DataFromCells::values(const double *at_cells, NormalGenerator &deviates,
                           double *out) const {
  for (std::size_t i = 0; i < data_.size(); ++i) {
    const Datum &d = data_[i];
    double v = 0;
    for (std::size_t s = 0; s < d.cells.size(); ++s)
      v += d.cell_weights[s] * at_cells[d.cells[s]];
    for (std::size_t s = 0; s < d.earlier.size(); ++s)
      v += d.earlier_weights[s] * out[d.earlier[s]];
    out[i] = v + d.sd * deviates.next();
  }
}

std::size_t DataFromCells::bytes() const {
  std::size_t total = data_.size() * sizeof(Datum) + 24 * cells_.size();
  for (const Datum &d : data_)
    total += 16 * (d.cells.size() + d.earlier.size());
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

// The field's values at the cells the data's windows use (cells, ascending)
// for both fields of a pair, from this process's slab of the field (rows
// [first_row, first_row + rows) of a field `width` cells wide, `fields` the
// two one after the other); shared, every part's cells are exchanged so that
// every process has all of them.
void window_values(const GridSlabs &slabs, const std::vector<std::size_t> &cells,
                   std::size_t width, std::size_t field_rows,
                   std::size_t first_row, std::size_t rows,
                   const std::vector<double> &fields, std::vector<double> &re,
                   std::vector<double> &im) {
  const Share &share = slabs.share;
  std::vector<std::size_t> first(share.parts + 1);
  for (unsigned p = 0; p <= share.parts; ++p)
    first[p] = std::size_t(
        std::lower_bound(cells.begin(), cells.end(),
                         slabs.first_row(field_rows, p) * width) -
        cells.begin());
  const std::size_t held = rows * width, offset = first_row * width;
  auto own_part = [&] {
    for (std::size_t k = first[share.part]; k < first[share.part + 1]; ++k) {
      re[k] = fields[cells[k] - offset];
      im[k] = fields[held + cells[k] - offset];
    }
  };
  if (share.parts == 1)
    own_part();
  else
    detail::exchange_parts(share, {}, first, own_part, re, im);
}

// Kriging of the differences: with `local`, LocalKriging per realisation;
// else global kriging, the data's system refitted per realisation and the
// predictions of a batch together (KrigedDifferences). Shared (slabs): each
// process simulates its slab of the extended field, the field at the data's
// windows is exchanged, every process simulates the field at the data and
// fits the differences as one process does, and kriges them at its rows
// of the grid: those within its slab of the extended field.
GridRealisations fft_conditional(const Grid &grid, const Points &points,
                                 const std::vector<double> &values,
                                 const Model &model, const Trend &trend,
                                 const GridSimulationOptions &options,
                                 const std::optional<Neighbourhood> &local,
                                 const KrigingOptions &kriging_options,
                                 const KrigingFit *data_fit) {
  const std::size_t window = options.data_window;
  if (window < 2 || window % 2 != 0)
    throw InvalidArgument(
        "conditional grid simulation: data_window must be even and >= 2, "
        "got " +
        std::to_string(window));
  const GridSlabs &slabs = options.slabs;
  const FieldGrid fg(grid, points, window);
  const DataFromCells at_data(fg, points, model, window, options.threads);
  const std::size_t count = options.realisations;
  const std::size_t n = points.size();
  const std::size_t ox = std::size_t(-fg.lo_x), oy = std::size_t(-fg.lo_y);
  // Per worker: the pair of fields, a local prediction or a copy of the
  // global system (its packed factor and companions).
  const std::size_t most_rows =
      slabs.first_row(fg.ny, 1) - slabs.first_row(fg.ny, 0);
  const std::size_t most_cells = std::min(most_rows, grid.ny) * grid.nx;
  const std::size_t per_worker = 16 * most_rows * fg.nx +
                                 (local ? 32 * most_cells : 8 * n * (n + 8)) +
                                 sink_bytes_per_worker(options, most_cells);
  const detail::CirculantEmbedding embedding(
      fg.shape(), model, options.embedding,
      result_bytes(options, most_cells) + at_data.bytes() +
          16 * count * (n + trend.terms()),
      per_worker, options, slabs);
  // This process's rows of the field, and of the grid among them.
  const std::size_t f0 = embedding.first_row(), held = embedding.rows();
  const std::size_t g0 = std::clamp(f0, oy, oy + grid.ny) - oy;
  const std::size_t g1 = std::clamp(f0 + held, oy, oy + grid.ny) - oy;
  const Grid part = grid.rows(g0, g1 - g0);
  const std::size_t cells = part.size();
  GridRealisations out = fft_result(part, count, embedding);
  const RunOptions inner =
      within_pair(options, embedding.workers(), (count + 1) / 2);
  std::optional<KrigedDifferences> kriged_later;
  if (!local) kriged_later.emplace(detail::system_of(*data_fit), count);
  std::atomic<std::size_t> missing{0};
  auto make = [&](std::size_t p, double *re, double *im) {
    const std::size_t field_cells = held * fg.nx;
    std::vector<double> fields(2 * field_cells), simulated(n), difference(n);
    {
      PooledBuffer work(embedding);
      embedding.pair(options.seed, p, *work, fields.data(),
                     fields.data() + field_cells, inner);
    }
    std::vector<double> window_re(at_data.cells().size()),
        window_im(window_re.size());
    window_values(slabs, at_data.cells(), fg.nx, fg.ny, f0, held, fields,
                  window_re, window_im);
    NormalGenerator deviates(options.seed,
                             detail::column_deviates(p, detail::data_columns));
    std::optional<detail::KrigingSystem> system;
    if (!local) system.emplace(detail::system_of(*data_fit));
    // The data's deviates follow the field's in the same stream.
    for (std::size_t half = 0; half < 2 && 2 * p + half < count; ++half) {
      const double *field = fields.data() + half * field_cells;
      double *result = half == 0 ? re : im;
      for (std::size_t j = g0; j < g1; ++j)
        for (std::size_t i = 0; i < grid.nx; ++i)
          result[(j - g0) * grid.nx + i] =
              field[(j + oy - f0) * fg.nx + i + ox];
      at_data.values(half == 0 ? window_re.data() : window_im.data(),
                     deviates, simulated.data());
      for (std::size_t i = 0; i < n; ++i)
        difference[i] = values[i] - simulated[i];
      if (local) {
        if (cells == 0) continue;
        const LocalKriging fit({points, difference}, model, trend, *local,
                               kriging_options);
        PredictOptions serial;
        serial.threads = 1;
        const Prediction pred = fit.predict(part, serial);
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
  if (local)
    LocalKriging({points, values}, model, trend, *local, kriging_options);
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
                             data_fit ? &*data_fit : nullptr);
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
