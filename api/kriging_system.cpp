// The arrays of one kriging system and the library calls on them
// (kriging_system.hpp).
#include "kriging_system.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <string>

#include "kriging_rules.hpp"
#include "library_call.hpp"
#include "parallel.hpp"
#include "tesk.h"
#include "tesk/errors.hpp"
#include "tesk_internal.h"
#include "tesk_linalg.h"
#include "tiled_cholesky.hpp"

namespace tesk::detail {

// The exponents as the library reads them; never read without a term.
const int *KrigingSystem::powers() const noexcept {
  static const int no_power = 0;
  return setup_.powers.empty() ? &no_power : setup_.powers.data();
}

CovarianceTable without_nugget(const CovarianceTable &table, double nugget) {
  CovarianceTable continuous = table;
  continuous.values.at(1) -= nugget;
  return continuous;
}

KrigingSystem::KrigingSystem(SystemSetup setup, std::size_t capacity)
    : setup_(std::move(setup)), capacity_(std::max<std::size_t>(capacity, 1)) {
  const std::size_t c = capacity_, m = terms();
  const std::size_t cm = std::max<std::size_t>(c * m, 1);
  try {
    x_.assign(c, 0.0);
    y_.assign(c, 0.0);
    z_.assign(c, 0.0);
    beta_.assign(std::max<std::size_t>(m, 1), 0.0);
    resid_.assign(c, 0.0);
    kinvres_.assign(c, 0.0);
    linvres_.assign(c, 0.0);
    chol_.resize(c * (c + 1) / 2);  // not set: every fit writes it
    linvf_.assign(cm, 0.0);
    fmat_.assign(cm, 0.0);
    qr_.assign(cm, 0.0);
    // LAPACK's minimum for dgels with one right-hand side.
    work_.assign(std::max<std::size_t>(2 * m, 1), 0.0);
  } catch (const std::bad_alloc &) {
    throw ResourceError("kriging fit: not enough memory for the arrays of " +
                        std::to_string(c) + " data points (" +
                        std::to_string(c * (c + 1) / 2) +
                        " values in the covariance factor)");
  }
}

void KrigingSystem::fit(std::span<const double> x, std::span<const double> y,
                        std::span<const double> z, unsigned threads,
                        const StopRequested &stop, const Progress &progress) {
  n_ = std::min(x.size(), capacity_);
  std::copy_n(x.begin(), n_, x_.begin());
  std::copy_n(y.begin(), n_, y_.begin());
  std::copy_n(z.begin(), n_, z_.begin());
  tiles_.reset();
  if (n_ > tiled_above) {
    factor_by_tiles(threads, stop, progress);
    refit(z);
    return;
  }
  const int n = static_cast<int>(n_), m = static_cast<int>(terms());
  const int nwork = static_cast<int>(work_.size());
  const int ntab = setup_.table->size();
  const LibraryAnisotropy &a = setup_.anisotropy;
  // OpenBLAS's threads slow the packed factorisation's level-2 steps down
  // (by more than ten times at n = 2000 on a busy machine).
  const SerialBlas serial_blas;
  call_library("kvukrige_", [&] {
    kvukrige_(x_.data(), y_.data(), z_.data(), &n, powers(), &m,
              setup_.xrange.data(), setup_.yrange.data(), &a.azimuth, &a.ratio,
              setup_.table->values.data(), &ntab, beta_.data(), resid_.data(),
              kinvres_.data(), linvres_.data(), chol_.data(), linvf_.data(),
              fmat_.data(), qr_.data(), work_.data(), &nwork);
  });
}

void KrigingSystem::factor_by_tiles(unsigned threads,
                                    const StopRequested &stop,
                                    const Progress &progress) {
  auto kept = std::make_shared<TiledMatrix>(n_, "kriging fit");
  TiledMatrix &tiles = *kept;
  // The covariances as kvcholcov_ forms them, entry by entry.
  const double angle = library_angle(setup_.anisotropy.azimuth);
  const double ca = std::cos(angle), sa = std::sin(angle);
  const double ratio = setup_.anisotropy.ratio;
  const CovarianceTable &table = *setup_.table;
  const int ntab = table.size();
  tiles.fill(threads, [&](std::size_t i, std::size_t j, double *tile) {
    const std::size_t ri = tiles.rows(i), rj = tiles.rows(j);
    const double *xi = &x_[tiles.first(i)], *yi = &y_[tiles.first(i)];
    const double *xj = &x_[tiles.first(j)], *yj = &y_[tiles.first(j)];
    for (std::size_t c = 0; c < rj; ++c)
      for (std::size_t r = i == j ? c : 0; r < ri; ++r)
        tile[c * ri + r] = tesk_anisotropic_distance2(
            xi[r] - xj[c], yi[r] - yj[c], ca, sa, ratio);
    const int count = static_cast<int>(ri * rj);
    kvinterpcov_(tile, &count, table.values.data(), &ntab);
  });
  const int failing = tiles.factor(threads, stop, progress);
  if (failing != 0)
    throw NotPositiveDefinite(not_positive_definite_message, failing);
  tiles.to_packed(chol_.data(), threads);
  tiles_ = std::move(kept);

  // As kvukrige_ after its factorisation: F, and W = L^-1 F in linvf.
  const int n = static_cast<int>(n_), m = static_cast<int>(terms());
  const int one = 1;
  const SerialBlas serial_blas;
  call_library("kvukrige_", [&] {
    kvfmat_(x_.data(), y_.data(), &n, powers(), &m, setup_.xrange.data(),
            setup_.yrange.data(), fmat_.data(), kinvres_.data(),
            linvres_.data());
    for (int k = 0; k < m; ++k) {
      const std::size_t col = static_cast<std::size_t>(k) * n_;
      dcopy_(&n, &fmat_[col], &one, linvres_.data(), &one);
      dtpsv_("L", "N", "N", &n, chol_.data(), linvres_.data(), &one, 1, 1, 1);
      dcopy_(&n, linvres_.data(), &one, &linvf_[col], &one);
      dcopy_(&n, linvres_.data(), &one, &qr_[col], &one);
    }
  });
}

void KrigingSystem::refit(std::span<const double> z) {
  std::copy_n(z.begin(), n_, z_.begin());
  const int n = static_cast<int>(n_), m = static_cast<int>(terms());
  const int nwork = static_cast<int>(work_.size());
  const int one = 1;
  const double plus_one = 1.0, minus_one = -1.0;
  const SerialBlas serial_blas;
  int info = 0;
  call_library("kvukrige_ (refit)", [&] {
    // As kvukrige_ after its factorisation: W = L^-1 F is kept in linvf.
    for (int k = 0; k < m; ++k) {
      const std::size_t col = static_cast<std::size_t>(k) * n_;
      dcopy_(&n, &linvf_[col], &one, &qr_[col], &one);
    }
    dcopy_(&n, z_.data(), &one, linvres_.data(), &one);
    dtpsv_("L", "N", "N", &n, chol_.data(), linvres_.data(), &one, 1, 1, 1);
    dgels_("N", &n, &m, &one, qr_.data(), &n, linvres_.data(), &n, work_.data(),
           &nwork, &info, 1);
    for (int k = 0; k < m; ++k) beta_[k] = linvres_[k];
    dcopy_(&n, z_.data(), &one, resid_.data(), &one);
    dgemv_("N", &n, &m, &minus_one, fmat_.data(), &n, beta_.data(), &one,
           &plus_one, resid_.data(), &one, 1);
    dcopy_(&n, resid_.data(), &one, linvres_.data(), &one);
    dtpsv_("L", "N", "N", &n, chol_.data(), linvres_.data(), &one, 1, 1, 1);
    dcopy_(&n, resid_.data(), &one, kinvres_.data(), &one);
    dpptrs_("L", &n, &one, chol_.data(), kinvres_.data(), &n, &info, 1);
  });
}

std::size_t KrigingSystem::first_dependent_column(double &largest) const {
  return detail::first_dependent_column(qr_.data(), n_, terms(), largest);
}

void KrigingSystem::call_predict(const CovarianceTable &table,
                                 const double *xnew, const double *ynew,
                                 int count, double *pred, double *se,
                                 PredictScratch &scratch) const {
  const int n = static_cast<int>(n_), m = static_cast<int>(terms());
  const int ntab = table.size();
  const LibraryAnisotropy &a = setup_.anisotropy;
  call_library("kvpredkrige_", [&] {
    kvpredkrige_(x_.data(), y_.data(), &n, powers(), &m, setup_.xrange.data(),
                 setup_.yrange.data(), &a.azimuth, &a.ratio,
                 table.values.data(), &ntab, chol_.data(), linvf_.data(),
                 kinvres_.data(), qr_.data(), beta_.data(), xnew, ynew, &count,
                 pred, se, scratch.cnew.data(), scratch.linvc.data(),
                 scratch.fnew.data());
  });
}

void KrigingSystem::predict_by_tiles(const CovarianceTable &table,
                                     const double *xnew, const double *ynew,
                                     std::size_t count, double *pred,
                                     double *se,
                                     PredictScratch &scratch) const {
  // Locations per BLAS call (up to 256: 16 MB of scratch at n = 8,000): a
  // block's columns share each tile's packing.
  // The calls always get a multiple of `lanes` columns (the last location
  // repeated to fill them): OpenBLAS's kernels take columns in groups (of
  // 2 to 8) and a column left over at the edge is summed another way, so
  // a location's bits would depend on its place in the block.
  constexpr std::size_t block = 256, lanes = 16;
  const TiledMatrix &tiles = *tiles_;
  const std::size_t n = n_, m = terms();
  const int nd = static_cast<int>(n), nt = static_cast<int>(m), one = 1;
  const int ntab = table.size();
  const double angle = library_angle(setup_.anisotropy.azimuth);
  const double ca = std::cos(angle), sa = std::sin(angle);
  const double ratio = setup_.anisotropy.ratio, c0 = table.values[1];
  const double plus_one = 1.0, minus_one = -1.0;
  scratch.block.resize(n * std::min((count + lanes - 1) / lanes * lanes, block));
  std::vector<double> f(std::max<std::size_t>(m, 1) * block);
  double *X = scratch.block.data();
  const SerialBlas serial_blas;
  call_library("kvpredkrige_ (tiles)", [&] {
    for (std::size_t first = 0; first < count; first += block) {
      const std::size_t used = std::min(block, count - first);
      const std::size_t width = (used + lanes - 1) / lanes * lanes;
      // pred as kvpredkrige_ forms it; the covariances into column b.
      for (std::size_t b = 0; b < width; ++b) {
        const std::size_t i = first + std::min(b, used - 1);
        double *c = X + b * n, *fb = f.data() + b * m;
        for (std::size_t j = 0; j < n; ++j)
          c[j] = tesk_anisotropic_distance2(xnew[i] - x_[j], ynew[i] - y_[j],
                                            ca, sa, ratio);
        kvinterpcov_(c, &nd, table.values.data(), &ntab);
        double xs = 0.0, ys = 0.0;
        kvfmat_(&xnew[i], &ynew[i], &one, powers(), &nt, setup_.xrange.data(),
                setup_.yrange.data(), fb, &xs, &ys);
        double trend = 0.0, residual = 0.0;
        for (std::size_t k = 0; k < m; ++k) trend = trend + fb[k] * beta_[k];
        for (std::size_t j = 0; j < n; ++j)
          residual = residual + kinvres_[j] * c[j];
        pred[i] = trend + residual;
      }
      // X = L^-1 X by block rows of tiles, each updated in increasing J.
      const int cols = static_cast<int>(width), ld = nd;
      for (std::size_t J = 0; J < tiles.tiles(); ++J) {
        const int rj = static_cast<int>(tiles.rows(J));
        double *xj = X + tiles.first(J);
        dtrsm_("L", "L", "N", "N", &rj, &cols, &plus_one, tiles.tile(J, J), &rj,
               xj, &ld, 1, 1, 1, 1);
        for (std::size_t I = J + 1; I < tiles.tiles(); ++I) {
          const int ri = static_cast<int>(tiles.rows(I));
          dgemm_("N", "N", &ri, &cols, &rj, &minus_one, tiles.tile(I, J), &ri,
                 xj, &ld, &plus_one, X + tiles.first(I), &ld, 1, 1);
        }
      }
      // se from o = L^-1 c0 as kvpredkrige_ forms it from its own o.
      for (std::size_t b = 0; b < used; ++b) {
        const double *o = X + b * n;
        double *t = f.data() + b * m;
        double oo = 0.0;
        for (std::size_t j = 0; j < n; ++j) oo = oo + o[j] * o[j];
        for (std::size_t k = 0; k < m; ++k) {
          const double *w = linvf_.data() + k * n;
          double acc = 0.0;
          for (std::size_t j = 0; j < n; ++j) acc = acc + w[j] * o[j];
          t[k] = t[k] - acc;
        }
        double tt = 0.0;
        for (std::size_t k = 0; k < m; ++k) {
          double v = t[k];
          for (std::size_t q = 0; q < k; ++q) v = v - qr_[q + k * n] * t[q];
          t[k] = v / qr_[k + k * n];
          tt = tt + t[k] * t[k];
        }
        se[first + b] = std::sqrt((c0 - oo) + tt);
      }
    }
  });
}

// Whether the lookup of kvpredkrige_ would put a share of the nugget into a
// datum's covariance: a distance r with 0 < r/step < 1/2, measured as the
// library measures it.
bool KrigingSystem::near_a_datum(double x, double y) const {
  const double angle = library_angle(setup_.anisotropy.azimuth);
  const double ca = std::cos(angle), sa = std::sin(angle);
  const double ratio = setup_.anisotropy.ratio;
  const double step = setup_.table->values[0];
  bool near = false;
  for (std::size_t j = 0; j < n_; ++j) {
    const double d2 =
        tesk_anisotropic_distance2(x - x_[j], y - y_[j], ca, sa, ratio);
    const double t = std::sqrt(d2) / step;
    if (t == 0.0) return false;  // coincides: the nugget is its own
    near = near || t + 0.5 < 1.0;
  }
  return near;
}

void KrigingSystem::predict(const double *xnew, const double *ynew,
                            std::size_t count, double *pred, double *se,
                            PredictScratch &scratch, const char *subject,
                            std::size_t first_index) const {
  if (count == 0) return;
  if (tiles_)
    predict_by_tiles(*setup_.table, xnew, ynew, count, pred, se, scratch);
  else
    call_predict(*setup_.table, xnew, ynew, static_cast<int>(count), pred, se,
                 scratch);
  const double c0 = setup_.table->values[1];
  const std::size_t m = terms();
  for (std::size_t i = 0; i < count; ++i) {
    const bool near =
        setup_.continuous != nullptr && near_a_datum(xnew[i], ynew[i]);
    if (!near && !std::isnan(se[i])) continue;
    // The location alone again, for what kvpredkrige_ leaves of it.
    double se_alone = 0.0;
    call_predict(near ? *setup_.continuous : *setup_.table, &xnew[i], &ynew[i],
                 1, &pred[i], &se_alone, scratch);
    const std::size_t index = first_index + i;
    if (near)
      se[i] = se_from_parts(c0, scratch.linvc.data(), n_, scratch.fnew.data(),
                            m, subject, index, xnew[i], ynew[i]);
    else
      se[i] = recovered_se(c0, scratch.linvc.data(), static_cast<int>(n_),
                           scratch.fnew.data(), static_cast<int>(m), subject,
                           index, xnew[i], ynew[i]);
  }
}

namespace {

// out[b] = sum of coef[j * stride + b] * x[j] for b < width, each summed in
// increasing j from 0 as kvpredkrige_ sums one vector. Widths 8, 4, 2, 1
// hold their sums in registers, built for AVX-512, AVX2 and the baseline
// (the same operations in each: no fused multiply-add).
template <int width>
__attribute__((always_inline)) inline void sums_of_products(const double *coef,
                                                            std::size_t stride,
                                                            const double *x,
                                                            std::size_t n,
                                                            double *out) {
  double acc[width];
  for (int b = 0; b < width; ++b) acc[b] = 0.0;
  for (std::size_t j = 0; j < n; ++j)
    for (int b = 0; b < width; ++b)
      acc[b] = acc[b] + coef[j * stride + b] * x[j];
  for (int b = 0; b < width; ++b) out[b] = acc[b];
}

#define TESK_SUMS_OF_PRODUCTS(width)                                          \
  __attribute__((target_clones("avx512f", "avx2", "default"))) void           \
      sums_of_products_##width(const double *coef, std::size_t stride,        \
                               const double *x, std::size_t n, double *out) { \
    sums_of_products<width>(coef, stride, x, n, out);                         \
  }
TESK_SUMS_OF_PRODUCTS(8)
TESK_SUMS_OF_PRODUCTS(4)
TESK_SUMS_OF_PRODUCTS(2)
TESK_SUMS_OF_PRODUCTS(1)
#undef TESK_SUMS_OF_PRODUCTS

void sums_of_products(const double *coef, std::size_t width, const double *x,
                      std::size_t n, double *out) {
  std::size_t b = 0;
  for (; b + 8 <= width; b += 8)
    sums_of_products_8(coef + b, width, x, n, out + b);
  if (b + 4 <= width) {
    sums_of_products_4(coef + b, width, x, n, out + b);
    b += 4;
  }
  if (b + 2 <= width) {
    sums_of_products_2(coef + b, width, x, n, out + b);
    b += 2;
  }
  if (b < width) sums_of_products_1(coef + b, width, x, n, out + b);
}

// d2[j], the library's squared anisotropic distance from (x, y) to datum
// j; whether one of them is 0.
__attribute__((target_clones("avx512f", "avx2", "default"))) bool
squared_distances(double x, double y, const double *xs, const double *ys,
                  std::size_t n, double ca, double sa, double ratio,
                  double *d2) {
  for (std::size_t j = 0; j < n; ++j)
    d2[j] = tesk_anisotropic_distance2(x - xs[j], y - ys[j], ca, sa, ratio);
  bool zero = false;
  for (std::size_t j = 0; j < n; ++j) zero |= d2[j] == 0.0;
  return zero;
}

}  // namespace

void KrigingSystem::keep_coefficients(ValueCoefficients &into,
                                      std::size_t v) const {
  const std::size_t vectors = into.vectors, m = terms();
  for (std::size_t j = 0; j < n_; ++j)
    into.kinvres[j * vectors + v] = kinvres_[j];
  for (std::size_t k = 0; k < m; ++k) into.beta[k * vectors + v] = beta_[k];
}

// The prediction of kvpredkrige_, f0'beta + c0'K^-1 r with each sum in its
// order, for every vector side by side. The table is predict()'s: the full
// one where the location coincides with a datum, else the continuous one
// (which looks up as the full one at half a step and more).
void KrigingSystem::predict_values(const double *xnew, const double *ynew,
                                   std::size_t count,
                                   const ValueCoefficients &values,
                                   double *pred,
                                   PredictScratch &scratch) const {
  const std::size_t vectors = values.vectors, n = n_, m = terms();
  if (count == 0 || vectors == 0) return;
  scratch.sums.resize(vectors);
  const double angle = library_angle(setup_.anisotropy.azimuth);
  const double ca = std::cos(angle), sa = std::sin(angle);
  const double ratio = setup_.anisotropy.ratio;
  const CovarianceTable &full = *setup_.table;
  const CovarianceTable &apart =
      setup_.continuous != nullptr ? *setup_.continuous : full;
  const int nd = static_cast<int>(n), nt = static_cast<int>(m), one = 1;
  double *cov = scratch.cnew.data(), *f = scratch.fnew.data();
  double *residual = scratch.sums.data();
  const double *kinvres = values.kinvres.data(), *beta = values.beta.data();
  call_library("kvpredkrige_ (values)", [&] {
    for (std::size_t i = 0; i < count; ++i) {
      const bool coincides = squared_distances(
          xnew[i], ynew[i], x_.data(), y_.data(), n, ca, sa, ratio, cov);
      const CovarianceTable &table = coincides ? full : apart;
      const int ntab = table.size();
      kvinterpcov_(cov, &nd, table.values.data(), &ntab);
      double xs = 0.0, ys = 0.0;
      kvfmat_(&xnew[i], &ynew[i], &one, powers(), &nt, setup_.xrange.data(),
              setup_.yrange.data(), f, &xs, &ys);
      double *trend = pred + i * vectors;
      sums_of_products(beta, vectors, f, m, trend);
      sums_of_products(kinvres, vectors, cov, n, residual);
      for (std::size_t v = 0; v < vectors; ++v)
        trend[v] = trend[v] + residual[v];
    }
  });
}

double se_from_parts(double c0, const double *linvc, std::size_t n,
                     const double *fnew, std::size_t m, const char *subject,
                     std::size_t index, double x, double y) {
  double oo = 0.0, tt = 0.0;
  for (std::size_t j = 0; j < n; ++j) oo += linvc[j] * linvc[j];
  for (std::size_t k = 0; k < m; ++k) tt += fnew[k] * fnew[k];
  const double variance = (c0 - oo) + tt;
  if (variance >= 0.0) return std::sqrt(variance);
  return recovered_se(c0, linvc, static_cast<int>(n), fnew, static_cast<int>(m),
                      subject, index, x, y);
}

}  // namespace tesk::detail
