// Internal: the arrays of one universal kriging system and the only place
// the API calls kvukrige_ and kvpredkrige_. Global kriging keeps one,
// local kriging one per thread (refitted per neighbourhood), conditional
// simulation refits one per realisation; tests and benchmarks include this
// header to drive the library through the same arrays.
#ifndef TESK_API_KRIGING_SYSTEM_HPP
#define TESK_API_KRIGING_SYSTEM_HPP

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tesk/common.hpp"
#include "tesk/covtab.hpp"
#include "tesk/model.hpp"

namespace tesk::detail {

class TiledMatrix;

// The library's anisotropy for a model: the kriging routines take the
// azimuth of the along-axis and a ratio that multiplies the distance
// component across it. For gstat's (azimuth p, ratio s) that is azimuth p
// and ratio 1/s: a separation across the major axis counts 1/s times its
// length, so the model's range is the major range.
struct LibraryAnisotropy {
  double azimuth = 0;
  double ratio = 1;
};
inline LibraryAnisotropy library_anisotropy(const Anisotropy &anisotropy) {
  return {anisotropy.azimuth, 1.0 / anisotropy.ratio};
}

// What every fit of a system shares. The tables are not owned: their owner
// outlives the system.
struct SystemSetup {
  std::vector<int> powers;  // exponent pairs (p, q) of the trend terms
  std::array<double, 2> xrange{}, yrange{};
  LibraryAnisotropy anisotropy;
  const CovarianceTable *table = nullptr;
  // The same table without the nugget at distance 0 (entry 1 less the
  // nugget), for locations that are near a datum without coinciding with
  // it; null when the model has no nugget.
  const CovarianceTable *continuous = nullptr;
  std::size_t terms() const noexcept { return powers.size() / 2; }
};

// The table a setup's `continuous` points to: `table` with the nugget taken
// off C(0). The lookup below half a step draws the line from C(0) to C(h),
// which would give a location close to a datum part of the nugget that
// belongs to distance 0 only.
CovarianceTable without_nugget(const CovarianceTable &table, double nugget);

// Scratch of predictions from one system, one per thread.
struct PredictScratch {
  std::vector<double> cnew, linvc, fnew;
  std::vector<double> sums;  // predict_values: one sum per value vector
  std::vector<double> block;  // a tiled system's L^-1 c0 of a block
  PredictScratch(std::size_t points, std::size_t terms)
      : cnew(points), linvc(points), fnew(terms > 0 ? terms : 1) {}
};

// The prediction coefficients of several value vectors at a system's
// points, vector-fastest: vector v's K^-1 r at kinvres[j * vectors + v],
// its beta at beta[k * vectors + v], as refit() leaves them.
struct ValueCoefficients {
  std::size_t vectors = 0;
  std::vector<double> kinvres, beta;
  ValueCoefficients(std::size_t vectors, std::size_t points, std::size_t terms)
      : vectors(vectors), kinvres(points * vectors), beta(terms * vectors) {}
};

// Allocates without setting the values: the factor's storage is written
// in full by every fit (on the fit's threads, for a large one) before it
// is read.
template <class T>
struct UninitialisedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <class U>
  UninitialisedAllocator(const UninitialisedAllocator<U> &) noexcept {}
  template <class U>
  void construct(U *) noexcept {}
  template <class U, class... Args>
  void construct(U *p, Args &&...args) {
    ::new (static_cast<void *>(p)) U(std::forward<Args>(args)...);
  }
};

class KrigingSystem {
 public:
  // Storage for up to `capacity` points (at least 1).
  KrigingSystem(SystemSetup setup, std::size_t capacity);

  // Fits the points and values (1 <= size <= capacity, copied) with
  // kvukrige_. Above tiled_above points (tiled_cholesky.hpp) the covariance
  // matrix is built and factored by tiles on up to `threads` threads (0:
  // all cores; the same bits for any count), polling `stop` between tiles
  // (Interrupted) and reporting `progress` (TiledMatrix::factor), and the steps of kvukrige_ after its factorisation
  // follow (as refit()); the factor then differs from kvukrige_'s in its
  // last bits. Throws NotPositiveDefinite (the library's message and
  // failing minor either way), or LibraryError for arguments the library
  // refuses (the callers check them first).
  void fit(std::span<const double> x, std::span<const double> y,
           std::span<const double> z, unsigned threads = 1,
           const StopRequested &stop = {}, const Progress &progress = {});
  // New values at the same points, reusing the factor: the steps of
  // kvukrige_ after its factorisation, the same BLAS and LAPACK calls on
  // the same arrays, so the arrays equal those of fit() bit for bit.
  void refit(std::span<const double> z);

  // pred and se at count locations in one kvpredkrige_ call (above
  // tiled_above points by predict_by_tiles instead), then each
  // location that lies within half a table step of a datum without
  // coinciding with it again alone with the continuous table, its
  // variance formed with the full C(0) (the nugget belongs to distance 0
  // only). A location that coincides with a datum keeps the library's
  // result. Where rounding took the variance below zero (se NaN), the sum
  // C(0) - o'o + t't is formed from what kvpredkrige_ leaves: within
  // negative_variance_tolerance * C(0) of zero se is 0, below that a
  // NegativeVariance "<subject> <first_index + i + 1> (x, y) is negative:
  // ...", its location() first_index + i.
  void predict(const double *xnew, const double *ynew, std::size_t count,
               double *pred, double *se, PredictScratch &scratch,
               const char *subject, std::size_t first_index) const;

  // Puts the fitted values' K^-1 r and beta into `into` as vector v
  // (v < into.vectors; `into` made for size() points and terms()).
  void keep_coefficients(ValueCoefficients &into, std::size_t v) const;
  // predict()'s pred for each vector of `values` at count locations,
  // without standard errors: the covariances and trend terms of a location
  // are looked up once (with predict()'s table for it) and serve every
  // vector. pred[i * values.vectors + v] is location i's for vector v,
  // bit for bit predict()'s after refit() with vector v's values.
  void predict_values(const double *xnew, const double *ynew, std::size_t count,
                      const ValueCoefficients &values, double *pred,
                      PredictScratch &scratch) const;

  // The rank test of the fitted trend design (first_dependent_column).
  std::size_t first_dependent_column(double &largest) const;

  std::size_t size() const noexcept { return n_; }
  // Whether the fit went by tiles (above tiled_above points).
  bool tiled() const noexcept { return tiles_ != nullptr; }
  std::size_t terms() const noexcept { return setup_.terms(); }
  const SystemSetup &setup() const noexcept { return setup_; }
  // The arrays as the library left them (the first size() points').
  std::span<const double> x() const noexcept { return {x_.data(), n_}; }
  std::span<const double> y() const noexcept { return {y_.data(), n_}; }
  std::span<const double> z() const noexcept { return {z_.data(), n_}; }
  std::span<const double> beta() const noexcept {
    return {beta_.data(), terms()};
  }
  std::span<const double> resid() const noexcept { return {resid_.data(), n_}; }
  std::span<const double> kinvres() const noexcept {
    return {kinvres_.data(), n_};
  }
  std::span<const double> linvres() const noexcept {
    return {linvres_.data(), n_};
  }
  std::span<const double> chol() const noexcept {
    return {chol_.data(), n_ * (n_ + 1) / 2};
  }
  std::span<const double> linvf() const noexcept {
    return {linvf_.data(), n_ * terms()};
  }
  std::span<const double> fmat() const noexcept {
    return {fmat_.data(), n_ * terms()};
  }
  std::span<const double> qr() const noexcept {
    return {qr_.data(), n_ * terms()};
  }

 private:
  SystemSetup setup_;
  std::size_t capacity_ = 0, n_ = 0;
  std::vector<double> x_, y_, z_, beta_, resid_, kinvres_, linvres_, linvf_,
      fmat_, qr_, work_;
  std::vector<double, UninitialisedAllocator<double>> chol_;
  // Above tiled_above points, the factor in tiles too (shared by copies).
  std::shared_ptr<const TiledMatrix> tiles_;
  // fit() above tiled_above points: chol, fmat, linvf, qr as kvukrige_
  // leaves them, from the tiled factor.
  void factor_by_tiles(unsigned threads, const StopRequested &stop,
                       const Progress &progress);
  // What kvpredkrige_ gives, with L^-1 c0 formed by BLAS on the kept
  // tiles (dtrsm, dgemm) for blocks of locations: pred is kvpredkrige_'s to
  // the bit (it does not use the factor), se its sqrt((C(0) - o'o) + t't)
  // with o = L^-1 c0 from the tiles. Each location's column is solved by
  // the same operations whatever shares its block.
  void predict_by_tiles(const CovarianceTable &table, const double *xnew,
                        const double *ynew, std::size_t count, double *pred,
                        double *se, PredictScratch &scratch) const;
  // One kvpredkrige_ call with the given table.
  void call_predict(const CovarianceTable &table, const double *xnew,
                    const double *ynew, int count, double *pred, double *se,
                    PredictScratch &scratch) const;
  bool near_a_datum(double x, double y) const;
  const int *powers() const noexcept;
};

// The standard error from C(0) and what kvpredkrige_ left for a location
// (o = L^-1 c0 in linvc, t in fnew): sqrt(C(0) - o'o + t't), 0 where
// rounding took it just below zero, else a NegativeVariance naming
// location `index` at (x, y) (recovered_se).
double se_from_parts(double c0, const double *linvc, std::size_t n,
                     const double *fnew, std::size_t m, const char *subject,
                     std::size_t index, double x, double y);

}  // namespace tesk::detail

#endif  // TESK_API_KRIGING_SYSTEM_HPP
