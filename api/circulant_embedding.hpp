// Internal: the circulant embedding of a model's covariance on a regular
// grid, its FFTW plan and eigenvalues, and the generation of pairs of
// fields from it.
#ifndef TESK_API_CIRCULANT_EMBEDDING_HPP
#define TESK_API_CIRCULANT_EMBEDDING_HPP

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "tesk/grid_simulation.hpp"
#include "tesk/simulation.hpp"

namespace tesk::detail {

// The bytes a call may use: `limit`, or when 0 the system's MemAvailable
// (or, where it cannot be read, the physical memory).
std::size_t usable_memory(std::size_t limit);

// "1.5 GB", "320 MB", "12 kB": decimal units, three significant digits.
std::string byte_text(double bytes);

// An array of complex numbers from fftw_malloc (the alignment the plan was
// made for), freed with fftw_free.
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

class CirculantEmbedding {
 public:
  // The embedding of the model's covariance for the grid (checked by the
  // caller), grown as EmbeddingOptions says. Besides the embedding's own
  // memory, `fixed_bytes` (the results) and `bytes_per_worker` are needed;
  // workers() is how many of the `threads` wanted fit. Throws
  // ResourceError (not even one worker fits), NumericalError (negative
  // eigenvalues), Interrupted.
  CirculantEmbedding(const Grid &grid, const Model &model,
                     const EmbeddingOptions &options, std::size_t fixed_bytes,
                     std::size_t bytes_per_worker, const RunOptions &run);
  ~CirculantEmbedding();
  CirculantEmbedding(const CirculantEmbedding &) = delete;
  CirculantEmbedding &operator=(const CirculantEmbedding &) = delete;

  std::size_t nx() const noexcept { return mx_; }
  std::size_t ny() const noexcept { return my_; }
  unsigned workers() const noexcept { return workers_; }
  double clipped_variance() const noexcept { return clipped_; }

  // A work buffer for pair(), from a pool of one per worker.
  std::unique_ptr<FftBuffer> acquire() const;
  void release(std::unique_ptr<FftBuffer> buffer) const;

  // The pair of fields drawn from `deviates` (2 per embedding cell, real
  // part then imaginary part, cell by cell): the real part into re, the
  // imaginary part into im (either may be null), each over the grid's
  // cells, x fastest.
  void pair(NormalGenerator &deviates, FftBuffer &work, double *re,
            double *im) const;

 private:
  Grid grid_;
  std::size_t mx_ = 0, my_ = 0;
  unsigned workers_ = 1;
  double clipped_ = 0;
  std::vector<double> scale_;  // sqrt(eigenvalue / cells), cell by cell
  void *plan_ = nullptr;       // fftw_plan
  mutable std::mutex pool_mutex_;
  mutable std::vector<std::unique_ptr<FftBuffer>> pool_;

  // The eigenvalues for sides mx, my in `work`'s real parts; returns the
  // sum of |c| over the embedding (for the rounding bound).
  double eigenvalues(const Model &model, FftBuffer &work,
                     const RunOptions &run);
};

}  // namespace tesk::detail

#endif  // TESK_API_CIRCULANT_EMBEDDING_HPP
