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
          fftw_malloc(sizeof(fftw_complex) * complex_count))) {
  if (data_ == nullptr) throw std::bad_alloc();
}

FftBuffer::~FftBuffer() { fftw_free(data_); }

CirculantEmbedding::CirculantEmbedding(const Grid &grid, const Model &model,
                                       const EmbeddingOptions &options,
                                       std::size_t fixed_bytes,
                                       std::size_t bytes_per_worker,
                                       const RunOptions &run)
    : grid_(grid) {
  if (!(options.max_factor >= 2) || !std::isfinite(options.max_factor))
    throw InvalidArgument(
        "grid simulation: the embedding's max_factor must be finite and >= 2, "
        "got " +
        number_text(options.max_factor));
  const double available = double(usable_memory(options.memory_limit));
  const unsigned wanted = thread_count(run.threads);
  const double sill = model.sill();
  for (double factor = 2;; factor = next_factor(factor)) {
    const std::size_t mx = embedding_side(grid.nx, factor);
    const std::size_t my = embedding_side(grid.ny, factor);
    const double cells = double(mx) * double(my);
    // Eigenvalues, then per worker one FFT buffer and its own needs.
    const double base = 8 * cells + double(fixed_bytes);
    const double per_worker = 16 * cells + double(bytes_per_worker);
    if (base + per_worker > available || mx > INT_MAX || my > INT_MAX)
      throw ResourceError(
          "grid simulation: " + std::to_string(grid.nx) + " x " +
          std::to_string(grid.ny) + " cells need a periodic embedding of " +
          std::to_string(mx) + " x " + std::to_string(my) +
          " cells and at least " + byte_text(base + per_worker) +
          " (eigenvalues " + byte_text(8 * cells) + ", one FFT buffer " +
          byte_text(16 * cells) + ", results and the rest " +
          byte_text(double(fixed_bytes + bytes_per_worker)) + "), more than " +
          (options.memory_limit != 0 ? "the limit of " : "the ") +
          byte_text(available) +
          (options.memory_limit != 0 ? "" : " available") +
          ": simulate a smaller grid or fewer realisations at a time");
    workers_ = static_cast<unsigned>(std::clamp<double>(
        std::floor((available - base) / per_worker), 1, wanted));
    if (run.stop && run.stop()) throw Interrupted();

    // The plan of this size, for every transform to come.
    pool_.clear();
    scale_.clear();
    {
      std::lock_guard<std::mutex> lock(planner_mutex());
      if (plan_ != nullptr) fftw_destroy_plan(static_cast<fftw_plan>(plan_));
      plan_ = nullptr;
    }
    mx_ = mx;
    my_ = my;
    auto work = std::make_unique<FftBuffer>(mx * my);
    {
      std::lock_guard<std::mutex> lock(planner_mutex());
      auto *c = reinterpret_cast<fftw_complex *>(work->data());
      plan_ = fftw_plan_dft_2d(int(my), int(mx), c, c, FFTW_FORWARD,
                               FFTW_ESTIMATE);
    }
    if (plan_ == nullptr) throw std::bad_alloc();

    const double abs_sum = eigenvalues(model, *work, run);
    // Each eigenvalue is a sum over the embedding: its rounding is bounded
    // by about eps log2(cells) sum |c|; those below it are zeros.
    const double rounding =
        8 * DBL_EPSILON * std::log2(cells + 1) * abs_sum;
    const double *w = work->data();
    const std::size_t count = mx * my;
    double negative = 0, lowest = 0, largest = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const double lambda = w[2 * k];
      largest = std::max(largest, lambda);
      if (lambda < -rounding) {
        negative += -lambda;
        lowest = std::min(lowest, lambda);
      }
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
    try {
      scale_.resize(count);
    } catch (const std::bad_alloc &) {
      throw ResourceError("grid simulation: not enough memory for the " +
                          std::to_string(count) + " eigenvalues");
    }
    for (std::size_t k = 0; k < count; ++k)
      scale_[k] = std::sqrt(std::max(w[2 * k], 0.0) / cells);
    pool_.push_back(std::move(work));
    return;
  }
}

CirculantEmbedding::~CirculantEmbedding() {
  std::lock_guard<std::mutex> lock(planner_mutex());
  if (plan_ != nullptr) fftw_destroy_plan(static_cast<fftw_plan>(plan_));
}

double CirculantEmbedding::eigenvalues(const Model &model, FftBuffer &work,
                                       const RunOptions &run) {
  // A step of one cell in x and in y, in the model's isotropic
  // coordinates; the anisotropic distance of an offset is linear in them.
  const Anisotropy anisotropy = model.anisotropy();
  double ux, vx, uy, vy;
  to_isotropic(anisotropy, grid_.dx, 0, ux, vx);
  to_isotropic(anisotropy, 0, grid_.dy, uy, vy);
  double *w = work.data();
  std::vector<double> row_sums(my_, 0.0);
  auto rows = [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      double bs[2];
      const int nb = offsets(j, my_, bs);
      double sum = 0;
      for (std::size_t i = 0; i < mx_; ++i) {
        double as[2];
        const int na = offsets(i, mx_, as);
        double c = 0;
        for (int a = 0; a < na; ++a)
          for (int b = 0; b < nb; ++b) {
            const double u = as[a] * ux + bs[b] * uy;
            const double v = as[a] * vx + bs[b] * vy;
            c += model.covariance(std::sqrt(u * u + v * v));
          }
        c /= double(na * nb);
        w[2 * (j * mx_ + i)] = c;
        w[2 * (j * mx_ + i) + 1] = 0;
        sum += std::fabs(c);
      }
      row_sums[j] = sum;
    }
  };
  parallel_chunks(my_, 16, run.threads, rows);
  auto *c = reinterpret_cast<fftw_complex *>(w);
  fftw_execute_dft(static_cast<fftw_plan>(plan_), c, c);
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
  return std::make_unique<FftBuffer>(mx_ * my_);
}

void CirculantEmbedding::release(std::unique_ptr<FftBuffer> buffer) const {
  std::lock_guard<std::mutex> lock(pool_mutex_);
  pool_.push_back(std::move(buffer));
}

void CirculantEmbedding::pair(NormalGenerator &deviates, FftBuffer &work,
                              double *re, double *im) const {
  double *w = work.data();
  const std::size_t count = mx_ * my_;
  for (std::size_t k = 0; k < count; ++k) {
    const double a = deviates.next();
    const double b = deviates.next();
    w[2 * k] = scale_[k] * a;
    w[2 * k + 1] = scale_[k] * b;
  }
  auto *c = reinterpret_cast<fftw_complex *>(w);
  fftw_execute_dft(static_cast<fftw_plan>(plan_), c, c);
  for (std::size_t j = 0; j < grid_.ny; ++j)
    for (std::size_t i = 0; i < grid_.nx; ++i) {
      const std::size_t from = 2 * (j * mx_ + i), to = j * grid_.nx + i;
      if (re != nullptr) re[to] = w[from];
      if (im != nullptr) im[to] = w[from + 1];
    }
}

}  // namespace tesk::detail
