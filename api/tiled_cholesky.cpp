// The tiled Cholesky factorisation (tiled_cholesky.hpp).
#include "tiled_cholesky.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "parallel.hpp"
#include "tesk/errors.hpp"
#include "tesk_linalg.h"

namespace tesk::detail {

TiledMatrix::TiledMatrix(std::size_t n, const char *what)
    : n_(n), count_((n + tile_order - 1) / tile_order) {
  offset_.resize(count_ * (count_ + 1) / 2);
  std::size_t total = 0;
  for (std::size_t i = 0; i < count_; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      offset_[i * (i + 1) / 2 + j] = total;
      total += rows(i) * rows(j);
    }
  try {
    values_.reset(new double[total]);
  } catch (const std::bad_alloc &) {
    throw ResourceError(std::string(what) +
                        ": not enough memory for the tiles of the covariance "
                        "factor of " +
                        std::to_string(n) + " points (" +
                        std::to_string(total) + " values)");
  }
}

std::size_t TiledMatrix::rows(std::size_t i) const noexcept {
  return std::min(tile_order, n_ - first(i));
}

double *TiledMatrix::tile(std::size_t i, std::size_t j) noexcept {
  return values_.get() + offset_[i * (i + 1) / 2 + j];
}

const double *TiledMatrix::tile(std::size_t i, std::size_t j) const noexcept {
  return values_.get() + offset_[i * (i + 1) / 2 + j];
}

void TiledMatrix::fill(
    unsigned threads,
    const std::function<void(std::size_t, std::size_t, double *)> &fill) {
  // Tile k of the column-major order of (i, j), i >= j.
  std::vector<std::pair<std::size_t, std::size_t>> order;
  order.reserve(offset_.size());
  for (std::size_t j = 0; j < count_; ++j)
    for (std::size_t i = j; i < count_; ++i) order.emplace_back(i, j);
  parallel_chunks(order.size(), 1, threads,
                  [&](std::size_t begin, std::size_t end) {
                    for (std::size_t k = begin; k < end; ++k) {
                      const auto [i, j] = order[k];
                      double *t = tile(i, j);
                      if (i == j)
                        for (std::size_t c = 1; c < rows(j); ++c)
                          std::fill_n(t + c * rows(j), c, 0.0);
                      fill(i, j, t);
                    }
                  });
}

void TiledMatrix::to_packed(double *packed, unsigned threads) const {
  parallel_chunks(count_, 1, threads, [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j)
      for (std::size_t c = 0; c < rows(j); ++c) {
        const std::size_t col = first(j) + c;
        double *out = packed + col * n_ - col * (col - 1) / 2;  // (col, col)
        // The diagonal tile from its diagonal down, then the tiles below.
        std::memcpy(out, tile(j, j) + c * rows(j) + c,
                    (rows(j) - c) * sizeof(double));
        out += rows(j) - c;
        for (std::size_t i = j + 1; i < count_; ++i) {
          std::memcpy(out, tile(i, j) + c * rows(i), rows(i) * sizeof(double));
          out += rows(i);
        }
      }
  });
}

extern "C" void dtrmm_(const char *side, const char *uplo, const char *transa,
                       const char *diag, const int *m, const int *n,
                       const double *alpha, const double *a, const int *lda,
                       double *b, const int *ldb, size_t side_len,
                       size_t uplo_len, size_t transa_len, size_t diag_len);

void TiledMatrix::multiply_lower(const double *Z, double *Y,
                                 std::size_t columns, unsigned threads,
                                 const Progress &progress,
                                 const StopRequested &stop) const {
  const std::size_t groups = columns / column_group;
  const int width = static_cast<int>(column_group), ld = static_cast<int>(n_);
  const double plus_one = 1.0;
  // Task t: group t / count_, block row t % count_.
  parallel_chunks(
      groups * count_, 1, threads,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
          const std::size_t g = t / count_, I = t % count_;
          const std::size_t offset = g * column_group * n_;
          const int ri = static_cast<int>(rows(I));
          double *y = Y + offset + first(I);
          for (std::size_t c = 0; c < column_group; ++c)
            std::memcpy(y + c * n_, Z + offset + c * n_ + first(I),
                        rows(I) * sizeof(double));
          dtrmm_("L", "L", "N", "N", &ri, &width, &plus_one, tile(I, I), &ri,
                 y, &ld, 1, 1, 1, 1);
          for (std::size_t K = 0; K < I; ++K) {
            const int rk = static_cast<int>(rows(K));
            dgemm_("N", "N", &ri, &width, &rk, &plus_one, tile(I, K), &ri,
                   Z + offset + first(K), &ld, &plus_one, y, &ld, 1, 1);
          }
        }
      },
      progress, stop);
}

namespace {

// Whether tile (i, j) is done: 0 not yet, 1 done, 2 never (the
// factorisation stopped).
enum : int { pending = 0, done = 1, abandoned = 2 };

// dpotrf on a diagonal tile; where it fails, dpptrf on the tile as it was,
// whose result (a factor, or its failing column) then stands, as in the
// library's blocked factorisation. Returns dpptrf's or dpotrf's info.
int factor_diagonal_tile(double *a, int order) {
  const std::size_t r = static_cast<std::size_t>(order);
  std::vector<double> packed(r * (r + 1) / 2);
  double *p = packed.data();
  for (std::size_t c = 0; c < r; p += r - c, ++c)
    std::memcpy(p, a + c * r + c, (r - c) * sizeof(double));
  int info = 0;
  dpotrf_("L", &order, a, &order, &info, 1);
  if (info == 0) return 0;
  info = 0;
  dpptrf_("L", &order, packed.data(), &info, 1);
  p = packed.data();
  for (std::size_t c = 0; c < r; p += r - c, ++c)
    std::memcpy(a + c * r + c, p, (r - c) * sizeof(double));
  return info;
}

}  // namespace

int TiledMatrix::factor(unsigned threads, const StopRequested &stop,
                        const Progress &progress) {
  const SerialBlas serial_blas;  // each tile's call on its own thread
  const std::size_t T = count_;
  std::vector<std::pair<std::size_t, std::size_t>> order;  // tasks, in order
  order.reserve(offset_.size());
  for (std::size_t j = 0; j < T; ++j)
    for (std::size_t i = j; i < T; ++i) order.emplace_back(i, j);
  std::unique_ptr<std::atomic<int>[]> state(
      new std::atomic<int>[offset_.size()]);
  for (std::size_t k = 0; k < offset_.size(); ++k) state[k].store(pending);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ended{false};  // a failure or a stop
  std::atomic<int> failing_minor{0};
  std::atomic<bool> interrupted{false};
  // Tile (i, j) takes j updates and a step of its own.
  std::size_t steps = 0;
  for (const auto &task : order) steps += task.second + 1;
  std::atomic<std::size_t> steps_done{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;  // of a task (no memory for a tile's copy)

  const auto flag = [&](std::size_t i, std::size_t j) -> std::atomic<int> & {
    return state[i * (i + 1) / 2 + j];
  };
  const auto end_all = [&] {
    ended.store(true);
    for (std::size_t k = 0; k < offset_.size(); ++k) {
      int expected = pending;
      state[k].compare_exchange_strong(expected, abandoned);
      state[k].notify_all();
    }
  };
  // False when the factorisation ended before tile (i, j) was done.
  const auto await = [&](std::size_t i, std::size_t j) {
    std::atomic<int> &f = flag(i, j);
    int v = f.load();
    while (v == pending) {
      f.wait(pending);
      v = f.load();
    }
    return v == done;
  };
  const double plus_one = 1.0, minus_one = -1.0;
  // Tile (i, j): its updates in increasing k, then its own step. Tasks are
  // handed out in column-major order, which is a topological order of the
  // dependencies, so a waiting thread always waits on a task that another
  // thread holds and can finish.
  const auto run_task = [&](std::size_t i, std::size_t j) {
    double *a = tile(i, j);
    const int ri = static_cast<int>(rows(i)), rj = static_cast<int>(rows(j));
    for (std::size_t k = 0; k < j; ++k) {
      if (!await(i, k) || !await(j, k)) return;
      const int rk = static_cast<int>(rows(k));
      if (i == j)
        dsyrk_("L", "N", &rj, &rk, &minus_one, tile(j, k), &rj, &plus_one, a,
               &rj, 1, 1);
      else
        dgemm_("N", "T", &ri, &rj, &rk, &minus_one, tile(i, k), &ri, tile(j, k),
               &rj, &plus_one, a, &ri, 1, 1);
    }
    if (i == j) {
      const int info = factor_diagonal_tile(a, rj);
      if (info != 0) {
        failing_minor.store(static_cast<int>(first(j)) + info);
        end_all();
        return;
      }
    } else {
      if (!await(j, j)) return;
      dtrsm_("R", "L", "T", "N", &ri, &rj, &plus_one, tile(j, j), &rj, a, &ri,
             1, 1, 1, 1);
    }
    flag(i, j).store(done);
    flag(i, j).notify_all();
    steps_done.fetch_add(j + 1);
  };
  // The calling thread works too, and alone polls stop.
  const auto work = [&](bool caller) {
    if (!caller) SerialBlas::on_worker_thread();
    for (;;) {
      if (caller && stop && !ended.load() && stop()) {
        interrupted.store(true);
        end_all();
      }
      if (ended.load()) return;
      const std::size_t t = next.fetch_add(1);
      if (t >= order.size()) return;
      try {
        run_task(order[t].first, order[t].second);
        if (caller && progress && !ended.load())
          progress(steps_done.load(), steps);
      } catch (...) {
        {
          std::lock_guard<std::mutex> lock(failure_mutex);
          if (!failure) failure = std::current_exception();
        }
        end_all();
      }
    }
  };

  if (stop && stop()) throw Interrupted();
  const unsigned helpers = static_cast<unsigned>(
      std::min<std::size_t>(thread_count(threads), order.size()) - 1);
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (unsigned t = 0; t < helpers; ++t) {
    try {
      pool.emplace_back(work, false);
    } catch (const std::system_error &) {
      break;  // fewer threads: the same tiles, the same bits
    }
  }
  work(true);
  for (std::thread &t : pool) t.join();
  if (failure) std::rethrow_exception(failure);
  if (interrupted.load()) throw Interrupted();
  if (progress && failing_minor.load() == 0 && steps_done.load() == steps)
    progress(steps, steps);  // the helpers may have ended after the caller
  return failing_minor.load();
}

}  // namespace tesk::detail
