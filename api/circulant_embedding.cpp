// The circulant embedding: covariance on the periodic grid, eigenvalues by
// one FFT, growth while they are negative, and pairs of fields.
#include "circulant_embedding.hpp"

#include <fftw3.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <new>
#include <string>

#include "number_text.hpp"
#include "parallel.hpp"
#include "tesk/errors.hpp"

namespace tesk::detail {
namespace {

// FFTW's planner is not thread-safe: plans are made and destroyed under
// this lock (executing a plan is safe).
std::mutex &planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

// The smallest n' >= n whose prime factors are 2, 3, 5 and 7, the sizes
// FFTW transforms fastest.
std::size_t fast_size(std::size_t n) {
  for (std::size_t m = std::max<std::size_t>(n, 1);; ++m) {
    std::size_t r = m;
    for (std::size_t p : {2, 3, 5, 7})
      while (r % p == 0) r /= p;
    if (r == 1) return m;
  }
}

// The embedding's side for a grid side n at `factor` times it; a grid one
// cell wide needs no embedding across.
std::size_t embedding_side(std::size_t n, double factor) {
  if (n <= 1) return 1;
  return fast_size(static_cast<std::size_t>(std::ceil(factor * double(n))));
}

// 2, 3, 4, 6, 8, 12, 16, ...: each a half or a third more than the last.
double next_factor(double factor) {
  const double power = std::exp2(std::floor(std::log2(factor)));
  return factor == power ? 1.5 * factor : 2.0 * power;
}

// Offsets of the periodic grid's index i: i, or i - m past the middle; at
// the middle of an even side both, and the covariance is their average
// (that entry belongs to no pair of grid cells and keeps the embedding
// symmetric).
int offsets(std::size_t i, std::size_t m, double out[2]) {
  if (2 * i < m) {
    out[0] = double(i);
    return 1;
  }
  out[0] = double(i) - double(m);
  if (2 * i > m) return 1;
  out[1] = double(i);
  return 2;
}

// Three significant digits, for messages about sizes and shares.
std::string short_text(double value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3g", value);
  return buffer;
}

}  // namespace

std::size_t usable_memory(std::size_t limit) {
  if (limit != 0) return limit;
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  std::size_t kilobytes = 0;
  std::string unit;
  while (meminfo >> key >> kilobytes >> unit)
    if (key == "MemAvailable:") return kilobytes * 1024;
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? std::size_t(pages) * std::size_t(page)
                               : SIZE_MAX;
}

std::string byte_text(double bytes) {
  const char *units[] = {"bytes", "kB", "MB", "GB", "TB", "PB", "EB"};
  int u = 0;
  while (bytes >= 1000 && u < 6) {
    bytes /= 1000;
    ++u;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, u == 0 ? "%.0f %s" : "%.3g %s", bytes,
                units[u]);
  return buffer;
}

FftBuffer::FftBuffer(std::size_t complex_count)
    : data_(static_cast<double *>(
          fftw_malloc(sizeof(fftw_complex) * std::max<std::size_t>(
                                                 complex_count, 1)))) {
  if (data_ == nullptr) throw std::bad_alloc();
}

FftBuffer::~FftBuffer() { fftw_free(data_); }

namespace {

// Columns transformed together, so that their first rows are written out
// in runs of this many numbers.
constexpr std::size_t column_block = 8;

// Every 1-D transform runs in place on a slot of a Slots buffer: slots start
// 64 bytes apart from an fftw_malloc'd base, so each has the alignment the
// plans were made for, whatever the lengths (FFTW may pick other code for
// other alignments, and other code may round differently).
class Slots {
 public:
  Slots(std::size_t count, std::size_t length)
      : stride_((length + 3) / 4 * 4), buffer_(count * stride_) {}
  double *operator[](std::size_t s) { return buffer_.data() + 2 * s * stride_; }

 private:
  std::size_t stride_;
  FftBuffer buffer_;
};

void transform(void *plan, double *slot) {
  auto *c = reinterpret_cast<fftw_complex *>(slot);
  fftw_execute_dft(static_cast<fftw_plan>(plan), c, c);
}

// Values p = 0 .. parts of a part's first item (GridSlabs::first_row).
std::vector<std::size_t> part_starts(const GridSlabs &slabs, std::size_t n,
                                     std::size_t per_item) {
  std::vector<std::size_t> begin(slabs.share.parts + 1);
  for (unsigned p = 0; p <= slabs.share.parts; ++p)
    begin[p] = per_item * slabs.first_row(n, p);
  return begin;
}

}  // namespace

void check_slabs(const GridSlabs &slabs) {
  check_share(slabs.share);
  if (slabs.share.parts > 1 && !slabs.transpose)
    throw InvalidArgument(
        "grid simulation: shared among processes without the transpose");
}

CirculantEmbedding::CirculantEmbedding(const Grid &grid, const Model &model,
                                       const EmbeddingOptions &options,
                                       std::size_t fixed_bytes,
                                       std::size_t bytes_per_worker,
                                       const RunOptions &run,
                                       const GridSlabs &slabs)
    : grid_(grid), slabs_(slabs) {
  if (!(options.max_factor >= 2) || !std::isfinite(options.max_factor))
    throw InvalidArgument(
        "grid simulation: the embedding's max_factor must be finite and >= 2, "
        "got " +
        number_text(options.max_factor));
  check_slabs(slabs_);
  const double available = double(usable_memory(options.memory_limit));
  const unsigned wanted = thread_count(run.threads);
  const double sill = model.sill();
  const unsigned part = slabs_.share.part;
  for (double factor = 2;; factor = next_factor(factor)) {
    const std::size_t mx = embedding_side(grid.nx, factor);
    const std::size_t my = embedding_side(grid.ny, factor);
    mx_ = mx;
    my_ = my;
    kx0_ = slabs_.first_row(mx, part);
    columns_ = slabs_.first_row(mx, part + 1) - kx0_;
    row0_ = slabs_.first_row(grid.ny, part);
    rows_ = slabs_.first_row(grid.ny, part + 1) - row0_;
    const double cells = double(mx) * double(my);
    const double held = double(columns_) * double(my);  // of the spectrum
    const double scratch = 16.0 * double(column_block) *
                           double(std::max(mx, my) + 3) *
                           (shared() ? wanted : 1);
    // The eigenvalues' transform and the eigenvalues; then the eigenvalues
    // and per worker one work buffer, its columns' scratch and its own
    // needs (the results come after the eigenvalues are made).
    const double eigen =
        16 * double(eigen_size()) +
        8 * held + double(fixed_bytes);
    const double base = 8 * held + double(fixed_bytes);
    const double per_worker =
        16 * double(work_size()) + scratch + double(bytes_per_worker);
    const double needed = std::max(eigen, base + per_worker);
    const std::string where = shared() ? " on each of " +
                                             std::to_string(slabs_.share.parts) +
                                             " processes"
                                       : "";
    if (needed > available || mx > INT_MAX || my > INT_MAX)
      throw ResourceError(
          "grid simulation: " + std::to_string(grid.nx) + " x " +
          std::to_string(grid.ny) + " cells need a periodic embedding of " +
          std::to_string(mx) + " x " + std::to_string(my) +
          " cells and at least " + byte_text(needed) + where +
          " (eigenvalues " + byte_text(8 * held) + ", their transform " +
          byte_text(eigen - 8 * held - double(fixed_bytes)) +
          ", a field's transform " +
          byte_text(16 * double(work_size()) + scratch) +
          ", results and the rest " +
          byte_text(double(fixed_bytes + bytes_per_worker)) + "), more than " +
          (options.memory_limit != 0 ? "the limit of " : "the ") +
          byte_text(available) +
          (options.memory_limit != 0 ? "" : " available") +
          ": simulate a smaller grid or fewer realisations at a time" +
          (shared() ? ", or share it among more processes" : ""));
    workers_ = shared() ? 1
                        : static_cast<unsigned>(std::clamp<double>(
                              std::floor((available - base) / per_worker), 1,
                              wanted));
    if (run.stop && run.stop()) throw Interrupted();

    pool_.clear();
    scale_.clear();
    make_plans();
    std::vector<double> lambda;
    const double abs_sum = eigenvalues(model, lambda, run);
    // Each eigenvalue is a sum over the embedding: its rounding is bounded
    // by about eps log2(cells) sum |c|; those below it are zeros.
    const double rounding =
        8 * DBL_EPSILON * std::log2(cells + 1) * abs_sum;
    // Per column: the sum of the negative ones, the lowest, the largest;
    // added over the columns in their order, whoever holds them.
    std::vector<double> summary(3 * mx, 0.0);
    for (std::size_t c = 0; c < columns_; ++c) {
      double negative = 0, lowest = 0, largest = 0;
      for (std::size_t k = 0; k < my; ++k) {
        const double value = lambda[c * my + k];
        largest = std::max(largest, value);
        if (value < -rounding) {
          negative += -value;
          lowest = std::min(lowest, value);
        }
      }
      double *s = summary.data() + 3 * (kx0_ + c);
      s[0] = negative;
      s[1] = lowest;
      s[2] = largest;
    }
    if (shared()) {
      const std::vector<std::size_t> begin = part_starts(slabs_, mx, 3);
      slabs_.share.all_gather(summary, begin, false);
    }
    double negative = 0, lowest = 0, largest = 0;
    for (std::size_t c = 0; c < mx; ++c) {
      negative += summary[3 * c];
      lowest = std::min(lowest, summary[3 * c + 1]);
      largest = std::max(largest, summary[3 * c + 2]);
    }
    const bool can_grow = next_factor(factor) <= options.max_factor;
    if (negative > 0 && can_grow) continue;
    const double added = negative / (cells * sill);
    if (negative > 0 && !options.clip_negative)
      throw NumericalError(
          "grid simulation: the circulant embedding of the covariance has "
          "negative eigenvalues even at " +
          std::to_string(mx) + " x " + std::to_string(my) + " cells (" +
          number_text(factor) +
          " times the grid, the largest that the embedding's max_factor " +
          number_text(options.max_factor) +
          " allows): the most negative is " + short_text(lowest / largest) +
          " times the largest, and setting them to 0 would add " +
          short_text(100 * added) +
          " % to the variance. The model's correlation reaches far beyond "
          "the grid (effective range " +
          short_text(model.effective_range(0.05)) + " against " +
          short_text(double(grid.nx) * grid.dx) + " x " +
          short_text(double(grid.ny) * grid.dy) +
          "): allow a larger embedding (max_factor), simulate a larger grid "
          "and keep part of it, use a shorter range, or set them to 0 "
          "(clip_negative)");
    clipped_ = added;
    for (double &value : lambda) value = std::sqrt(std::max(value, 0.0) / cells);
    scale_ = std::move(lambda);
    return;
  }
}

CirculantEmbedding::~CirculantEmbedding() { destroy_plans(); }

std::size_t CirculantEmbedding::transpose_size(std::size_t n0,
                                               std::size_t n1) const {
  const unsigned p = slabs_.share.part;
  const std::size_t rows0 = slabs_.first_row(n0, p + 1) - slabs_.first_row(n0, p);
  const std::size_t rows1 = slabs_.first_row(n1, p + 1) - slabs_.first_row(n1, p);
  std::size_t size = std::max(rows0 * n1, rows1 * n0);
  if (slabs_.transpose_room) size = std::max(size, slabs_.transpose_room(n0, n1));
  return size;
}

std::size_t CirculantEmbedding::eigen_size() const {
  return shared() ? transpose_size(my_, mx_) : mx_ * my_;
}

std::size_t CirculantEmbedding::work_size() const {
  return shared() ? transpose_size(mx_, grid_.ny) : grid_.ny * mx_;
}

void CirculantEmbedding::make_plans() {
  destroy_plans();
  Slots planning(1, std::max(mx_, my_));
  std::lock_guard<std::mutex> lock(planner_mutex());
  auto *c = reinterpret_cast<fftw_complex *>(planning[0]);
  row_plan_ = fftw_plan_dft_1d(int(mx_), c, c, FFTW_FORWARD, FFTW_ESTIMATE);
  column_plan_ =
      fftw_plan_dft_1d(int(my_), c, c, FFTW_FORWARD, FFTW_ESTIMATE);
  if (row_plan_ == nullptr || column_plan_ == nullptr) throw std::bad_alloc();
}

void CirculantEmbedding::destroy_plans() noexcept {
  std::lock_guard<std::mutex> lock(planner_mutex());
  for (void **plan : {&row_plan_, &column_plan_}) {
    if (*plan != nullptr) fftw_destroy_plan(static_cast<fftw_plan>(*plan));
    *plan = nullptr;
  }
}

double CirculantEmbedding::eigenvalues(const Model &model,
                                       std::vector<double> &lambda,
                                       const RunOptions &run) {
  // A step of one cell in x and in y, in the model's isotropic
  // coordinates; the anisotropic distance of an offset is linear in them.
  const Anisotropy anisotropy = model.anisotropy();
  double ux, vx, uy, vy;
  to_isotropic(anisotropy, grid_.dx, 0, ux, vx);
  to_isotropic(anisotropy, 0, grid_.dy, uy, vy);
  const std::size_t mx = mx_, my = my_;
  const std::size_t first = slabs_.first_row(my, slabs_.share.part);
  const std::size_t count = slabs_.first_row(my, slabs_.share.part + 1) - first;
  // This part's rows of the covariance (all of them in one process),
  // transformed along x; each row's sum of |c|.
  FftBuffer work(eigen_size());
  double *w = work.data();
  std::vector<double> row_sums(my, 0.0);
  auto rows = [&](std::size_t begin, std::size_t end) {
    Slots slot(1, mx);
    double *s = slot[0];
    for (std::size_t j = first + begin; j < first + end; ++j) {
      double bs[2];
      const int nb = offsets(j, my, bs);
      double sum = 0;
      for (std::size_t i = 0; i < mx; ++i) {
        double as[2];
        const int na = offsets(i, mx, as);
        double c = 0;
        for (int a = 0; a < na; ++a)
          for (int b = 0; b < nb; ++b) {
            const double u = as[a] * ux + bs[b] * uy;
            const double v = as[a] * vx + bs[b] * vy;
            c += model.covariance(std::sqrt(u * u + v * v));
          }
        c /= double(na * nb);
        s[2 * i] = c;
        s[2 * i + 1] = 0;
        sum += std::fabs(c);
      }
      row_sums[j] = sum;
      transform(row_plan_, s);
      std::copy(s, s + 2 * mx, w + 2 * (j - first) * mx);
    }
  };
  parallel_chunks(count, 16, run.threads, rows, {}, run.stop);
  if (shared()) {
    slabs_.share.all_gather(row_sums, part_starts(slabs_, my, 1), false);
    slabs_.transpose(my, mx, w, w);
  }
  // Then along y, column by column: the eigenvalues of this part's columns.
  lambda.assign(columns_ * my, 0.0);
  auto columns = [&](std::size_t begin, std::size_t end) {
    Slots slot(1, my);
    double *s = slot[0];
    for (std::size_t c = begin; c < end; ++c) {
      if (shared())
        std::copy(w + 2 * c * my, w + 2 * (c + 1) * my, s);
      else
        for (std::size_t j = 0; j < my; ++j) {
          s[2 * j] = w[2 * (j * mx + c)];
          s[2 * j + 1] = w[2 * (j * mx + c) + 1];
        }
      transform(column_plan_, s);
      for (std::size_t k = 0; k < my; ++k) lambda[c * my + k] = s[2 * k];
    }
  };
  parallel_chunks(columns_, 16, run.threads, columns, {}, run.stop);
  double total = 0;
  for (double s : row_sums) total += s;
  return total;
}

std::unique_ptr<FftBuffer> CirculantEmbedding::acquire() const {
  {
    std::lock_guard<std::mutex> lock(pool_mutex_);
    if (!pool_.empty()) {
      auto buffer = std::move(pool_.back());
      pool_.pop_back();
      return buffer;
    }
  }
  return std::make_unique<FftBuffer>(work_size());
}

void CirculantEmbedding::release(std::unique_ptr<FftBuffer> buffer) const {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  pool_.push_back(std::move(buffer));
}

void CirculantEmbedding::columns(std::uint64_t seed, std::size_t p,
                                 std::size_t begin, std::size_t end,
                                 double *out, std::size_t kx_step,
                                 std::size_t j_step) const {
  const std::size_t my = my_, ny = grid_.ny;
  Slots slots(column_block, my);
  for (std::size_t b = begin; b < end; b += column_block) {
    const std::size_t n = std::min(column_block, end - b);
    for (std::size_t c = 0; c < n; ++c) {
      const std::size_t local = b + c;
      NormalGenerator deviates(seed, column_deviates(p, kx0_ + local));
      const double *scale = scale_.data() + local * my;
      double *s = slots[c];
      for (std::size_t k = 0; k < my; ++k) {
        const double re = deviates.next();
        const double im = deviates.next();
        s[2 * k] = scale[k] * re;
        s[2 * k + 1] = scale[k] * im;
      }
      transform(column_plan_, s);
    }
    for (std::size_t j = 0; j < ny; ++j)
      for (std::size_t c = 0; c < n; ++c) {
        double *to = out + 2 * ((b + c) * kx_step + j * j_step);
        to[0] = slots[c][2 * j];
        to[1] = slots[c][2 * j + 1];
      }
  }
}

void CirculantEmbedding::pair(std::uint64_t seed, std::size_t p,
                              FftBuffer &work, double *re, double *im,
                              const RunOptions &run) const {
  double *w = work.data();
  const std::size_t mx = mx_, ny = grid_.ny, nx = grid_.nx;
  // Along y, column by column, the grid's rows of each kept: in one
  // process straight into rows of the grid's height (x fastest); shared,
  // into this part's columns, then transposed into its rows.
  const std::size_t chunk =
      std::max<std::size_t>(column_block,
                            (columns_ + thread_count(run.threads) - 1) /
                                thread_count(run.threads) / column_block *
                                column_block);
  auto along_y = [&](std::size_t begin, std::size_t end) {
    if (shared())
      columns(seed, p, begin, end, w, ny, 1);
    else
      columns(seed, p, begin, end, w, 1, mx);
  };
  parallel_chunks(columns_, chunk, run.threads, along_y, {}, run.stop);
  if (shared()) slabs_.transpose(mx, ny, w, w);
  // Along x, row by row: the fields at this part's rows of the grid.
  auto along_x = [&](std::size_t begin, std::size_t end) {
    Slots slot(1, mx);
    double *s = slot[0];
    for (std::size_t j = begin; j < end; ++j) {
      const std::size_t row = shared() ? j : row0_ + j;
      std::copy(w + 2 * row * mx, w + 2 * (row + 1) * mx, s);
      transform(row_plan_, s);
      for (std::size_t i = 0; i < nx; ++i) {
        if (re != nullptr) re[j * nx + i] = s[2 * i];
        if (im != nullptr) im[j * nx + i] = s[2 * i + 1];
      }
    }
  };
  parallel_chunks(rows_, 16, run.threads, along_x, {}, run.stop);
}

}  // namespace tesk::detail
