// Internal: the Cholesky factor of a large covariance matrix on several
// threads, the same bits for any number of them.
//
// The lower triangle is held in square tiles of tile_order (the last row
// and column of tiles shorter), each column-major on its own. Tile (i, j)
// is updated by every tile pair (i, k), (j, k) with k < j, in increasing k,
// by one single-threaded BLAS call each (dsyrk on the diagonal, dgemm
// below), then factored (dpotrf) or solved against the diagonal tile above
// it (dtrsm). Which thread does a tile, and when, changes nothing in its
// arithmetic, so the factor does not depend on the thread count. It
// differs from the library's blocked factorisation (one dtrsm per block
// column, tiles of other shapes) in the last bits only.
#ifndef TESK_API_TILED_CHOLESKY_HPP
#define TESK_API_TILED_CHOLESKY_HPP

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "tesk/common.hpp"

namespace tesk::detail {

class TiledMatrix {
 public:
  static constexpr std::size_t tile_order = 256;

  // The lower tiles of an n x n matrix, not yet filled; throws ResourceError
  // (naming `what`) when the memory cannot be had.
  TiledMatrix(std::size_t n, const char *what);

  std::size_t order() const noexcept { return n_; }
  std::size_t tiles() const noexcept { return count_; }  // per side
  // First row (and column) of tile row i, and its number of rows.
  std::size_t first(std::size_t i) const noexcept { return i * tile_order; }
  std::size_t rows(std::size_t i) const noexcept;
  // Tile (i, j), i >= j: rows(i) x rows(j), leading dimension rows(i).
  double *tile(std::size_t i, std::size_t j) noexcept;
  const double *tile(std::size_t i, std::size_t j) const noexcept;

  // Calls fill(i, j, tile) for every tile on up to `threads` threads (0:
  // all cores), the diagonal tiles' strict upper halves set to 0 before
  // (never read afterwards); fill writes every other entry and must not
  // depend on which thread runs it.
  void fill(unsigned threads,
            const std::function<void(std::size_t, std::size_t, double *)> &fill);

  // Replaces the matrix by its Cholesky factor L (A = L L'), on up to
  // `threads` threads, polling `stop` on the calling thread between tiles
  // (Interrupted) and reporting `progress` there as (steps done, steps),
  // a step one tile's update or its own factor or solve. Returns 0, or the order of the leading minor that is not
  // positive definite: the minor dpptrf names (a diagonal tile that dpotrf
  // cannot factor is factored again from its copy by dpptrf, whose failing
  // column and treatment of NaN are then the result). Tiles after a
  // failure are left unfinished.
  int factor(unsigned threads, const StopRequested &stop = {},
             const Progress &progress = {});

  // Y = L Z for the factor L and `columns` columns of Z (n x columns, ld
  // n each; columns a multiple of column_group), on up to `threads`
  // threads, polling `stop` between tasks (Interrupted) and reporting
  // progress as parallel_chunks does (tasks done of tasks). Block row I of
  // a group of columns is dtrmm by tile (I, I) and then dgemm by tiles
  // (I, K) in increasing K, so every column's bits are the same whatever
  // the threads and whichever group holds it (OpenBLAS sums a column left
  // over at a kernel's edge another way, hence the whole groups).
  static constexpr std::size_t column_group = 16;
  void multiply_lower(const double *Z, double *Y, std::size_t columns,
                      unsigned threads, const Progress &progress = {},
                      const StopRequested &stop = {}) const;

  // The lower triangle into packed storage (column-major, n(n+1)/2), on up
  // to `threads` threads.
  void to_packed(double *packed, unsigned threads) const;

 private:
  std::size_t n_ = 0, count_ = 0;
  std::vector<std::size_t> offset_;  // of tile (i, j) at i(i+1)/2 + j
  // Not initialised here: fill() writes every tile on the threads that
  // will use it (the pages are first touched there, in parallel).
  std::unique_ptr<double[]> values_;
};

// Covariance matrices of more points than this are factored by tiles on
// the threads a call is given (global kriging, joint simulation); smaller
// ones by the library's own routines, whose bits they keep. The choice
// depends on the number of points only, never on the number of threads.
inline constexpr std::size_t tiled_above = 1024;

// The message of a covariance matrix that is not positive definite, as the
// library reports it.
inline constexpr const char *not_positive_definite_message =
    "Covariance matrix is not positive definite";

}  // namespace tesk::detail

#endif  // TESK_API_TILED_CHOLESKY_HPP
