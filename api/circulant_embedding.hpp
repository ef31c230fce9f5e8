// Internal: the circulant embedding of a model's covariance on a regular
// grid, its eigenvalues, and the generation of pairs of fields from it,
// in one process or shared among several by slabs (GridSlabs).
#ifndef TESK_API_CIRCULANT_EMBEDDING_HPP
#define TESK_API_CIRCULANT_EMBEDDING_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tesk/grid_simulation.hpp"
#include "tesk/simulation.hpp"

namespace tesk::detail {

// The bytes a call may use: `limit`, or when 0 the system's MemAvailable
// (or, where it cannot be read, the physical memory).
std::size_t usable_memory(std::size_t limit);

// "1.5 GB", "320 MB", "12 kB": decimal units, three significant digits.
std::string byte_text(double bytes);

// An array of complex numbers from fftw_malloc (the alignment the plans
// were made for), freed with fftw_free.
class FftBuffer {
 public:
  explicit FftBuffer(std::size_t complex_count);
  ~FftBuffer();
  FftBuffer(const FftBuffer &) = delete;
  FftBuffer &operator=(const FftBuffer &) = delete;
  double *data() noexcept { return data_; }  // re, im interleaved

 private:
  double *data_;
};

// Throws InvalidArgument as check_share does, or for parts > 1 without a
// transpose.
void check_slabs(const GridSlabs &slabs);

// The stream of NormalGenerator(seed, stream) that gives the deviates of
// column kx of the spectrum of pair p, and the one after the field's
// (column_deviates(p, data_columns)) for what a pair draws beside.
inline constexpr std::uint64_t data_columns = 0xffffffffu;
inline std::uint64_t column_deviates(std::size_t pair, std::uint64_t column) {
  return (std::uint64_t(pair) << 32) | column;
}

// The 2-D transforms are 1-D transforms of whole rows (length mx, fixed
// plan) and of whole columns (length my, fixed plan, on a contiguous copy
// of the column), so that every row and column goes through the same
// arithmetic whether the array is held by one process or in slabs by many,
// with a transpose (GridSlabs::transpose) between. The spectrum is held by
// columns: column kx (0 .. mx - 1) of the eigenvalues, my of them, is
// contiguous, and a part holds the columns of its slab of mx.
class CirculantEmbedding {
 public:
  // The embedding of the model's covariance for the grid (checked by the
  // caller), grown as EmbeddingOptions says. Besides the embedding's own
  // memory, `fixed_bytes` (the results) and `bytes_per_worker` are needed;
  // workers() is how many of the `threads` wanted fit (1 when shared among
  // processes: the pairs are made one by one, each on all threads).
  // Collective when slabs.share.parts > 1. Throws ResourceError (not even one
  // worker fits), NumericalError (negative eigenvalues), Interrupted.
  CirculantEmbedding(const Grid &grid, const Model &model,
                     const EmbeddingOptions &options, std::size_t fixed_bytes,
                     std::size_t bytes_per_worker, const RunOptions &run,
                     const GridSlabs &slabs = {});
  ~CirculantEmbedding();
  CirculantEmbedding(const CirculantEmbedding &) = delete;
  CirculantEmbedding &operator=(const CirculantEmbedding &) = delete;

  std::size_t nx() const noexcept { return mx_; }
  std::size_t ny() const noexcept { return my_; }
  unsigned workers() const noexcept { return workers_; }
  double clipped_variance() const noexcept { return clipped_; }
  // This part's rows of the grid, [first_row(), first_row() + rows()).
  std::size_t first_row() const noexcept { return row0_; }
  std::size_t rows() const noexcept { return rows_; }

  // A work buffer for pair(), from a pool of one per worker.
  std::unique_ptr<FftBuffer> acquire() const;
  void release(std::unique_ptr<FftBuffer> buffer) const;

  // The pair of fields p for `seed`, the spectrum's deviates of column kx
  // from NormalGenerator(seed, column_deviates(p, kx)) (2 per cell, real
  // part then imaginary part, ky upwards): the real part into re, the
  // imaginary part into im (either may be null), each over this part's
  // rows of the grid, x fastest. Collective when shared.
  void pair(std::uint64_t seed, std::size_t p, FftBuffer &work, double *re,
            double *im, const RunOptions &run) const;

 private:
  Grid grid_;
  GridSlabs slabs_;
  std::size_t mx_ = 0, my_ = 0;
  std::size_t row0_ = 0, rows_ = 0;      // this part's rows of the grid
  std::size_t kx0_ = 0, columns_ = 0;    // this part's columns of mx
  unsigned workers_ = 1;
  double clipped_ = 0;
  std::vector<double> scale_;  // sqrt(eigenvalue / cells), by columns
  void *row_plan_ = nullptr;   // fftw_plan of one row (mx)
  void *column_plan_ = nullptr;  // and of one column (my)
  mutable std::mutex pool_mutex_;
  mutable std::vector<std::unique_ptr<FftBuffer>> pool_;

  bool shared() const noexcept { return slabs_.share.parts > 1; }
  // Complex numbers of the arrays of a transpose of n0 x n1 here.
  std::size_t transpose_size(std::size_t n0, std::size_t n1) const;
  // Of the eigenvalues' transform, and of a pair's work buffer.
  std::size_t eigen_size() const;
  std::size_t work_size() const;
  void make_plans();
  void destroy_plans() noexcept;
  // The eigenvalues for sides mx, my, this part's columns, into `lambda`
  // (my per column); returns the sum of |c| over the embedding (for the
  // rounding bound).
  double eigenvalues(const Model &model, std::vector<double> &lambda,
                     const RunOptions &run);
  // Columns [begin, end) of this part's slab of pair p, transformed, their
  // first grid.ny entries (j upwards) written to out[kx * kx_step + j *
  // j_step] (complex; kx counted within the slab).
  void columns(std::uint64_t seed, std::size_t p, std::size_t begin,
               std::size_t end, double *out, std::size_t kx_step,
               std::size_t j_step) const;
};

}  // namespace tesk::detail

#endif  // TESK_API_CIRCULANT_EMBEDDING_HPP
