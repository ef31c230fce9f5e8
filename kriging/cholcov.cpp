// Packed covariance matrix of a point set and its Cholesky factor.
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "tesk.h"
#include "tesk_internal.h"
#include "tesk_linalg.h"

namespace {

// Orders up to this go to dpptrf whole; above it, the blocked version
// below pays (and the small cases keep dpptrf's bits exactly).
constexpr std::ptrdiff_t kUnblockedOrder = 256;
constexpr std::ptrdiff_t kPanel = 256;        // columns per block
constexpr std::ptrdiff_t kUpdateRows = 1024;  // rows per trailing tile

// Packed position of (j, j), from 0.
std::ptrdiff_t diagonal(std::ptrdiff_t j, std::ptrdiff_t n) {
  return j * n - j * (j - 1) / 2;
}

// Column segments of a packed block column, rows first..first+rows-1 of
// columns col..col+width-1 (rows at or below each column's diagonal only),
// to and from a tile with leading dimension ld whose row 0 is `first`.
void unpack(const double *ap, std::ptrdiff_t n, std::ptrdiff_t col,
            std::ptrdiff_t width, std::ptrdiff_t first, std::ptrdiff_t rows,
            double *tile, std::ptrdiff_t ld) {
  for (std::ptrdiff_t c = 0; c < width; ++c) {
    const std::ptrdiff_t j = col + c, top = first > j ? first : j;
    std::memcpy(tile + c * ld + (top - first), ap + diagonal(j, n) + (top - j),
                static_cast<std::size_t>(first + rows - top) * sizeof(double));
  }
}

void pack(double *ap, std::ptrdiff_t n, std::ptrdiff_t col,
          std::ptrdiff_t width, std::ptrdiff_t first, std::ptrdiff_t rows,
          const double *tile, std::ptrdiff_t ld) {
  for (std::ptrdiff_t c = 0; c < width; ++c) {
    const std::ptrdiff_t j = col + c, top = first > j ? first : j;
    std::memcpy(ap + diagonal(j, n) + (top - j), tile + c * ld + (top - first),
                static_cast<std::size_t>(first + rows - top) * sizeof(double));
  }
}

// Right-looking Cholesky of the packed lower triangle by blocks of kPanel
// columns: the block column goes to a panel, its diagonal block is
// factored by dpotrf (by dpptrf where dpotrf fails, so that a matrix that
// is not positive definite fails at the column dpptrf would name), the
// rows below by dtrsm, and the rest of the matrix is updated by dsyrk and
// dgemm in tiles of at most kUpdateRows rows. Returns dpptrf's info for the
// whole matrix, or -1 when the work storage cannot be had.
int blocked_factor(std::ptrdiff_t n, double *ap) {
  const std::ptrdiff_t w = kPanel;
  double *panel = static_cast<double *>(std::malloc(sizeof(double) * n * w));
  double *tile =
      static_cast<double *>(std::malloc(sizeof(double) * kUpdateRows * w));
  double *block = static_cast<double *>(std::malloc(sizeof(double) * w * w));
  int info = 0;
  if (panel == nullptr || tile == nullptr || block == nullptr) {
    info = -1;
  } else {
    const double plus_one = 1.0, minus_one = -1.0;
    for (std::ptrdiff_t k = 0; k < n && info == 0; k += w) {
      const std::ptrdiff_t wk = n - k < w ? n - k : w;
      const std::ptrdiff_t rows = n - k, below = rows - wk;
      unpack(ap, n, k, wk, k, rows, panel, rows);
      // The diagonal block by dpotrf; should it fail, again from a copy by
      // dpptrf, whose failing column and treatment of NaN (which it does
      // not take for a failure) are the routine's.
      const int order = static_cast<int>(wk), ld = static_cast<int>(rows);
      for (std::ptrdiff_t c = 0; c < wk; ++c)
        std::memcpy(block + c * wk + c, panel + c * rows + c,
                    sizeof(double) * (wk - c));
      int block_info = 0;
      dpotrf_("L", &order, panel, &ld, &block_info, 1);
      if (block_info != 0) {
        double *b = block;  // packed in place: each column moves forward
        for (std::ptrdiff_t c = 0; c < wk; b += wk - c, ++c)
          std::memmove(b, block + c * wk + c, sizeof(double) * (wk - c));
        block_info = 0;
        dpptrf_("L", &order, block, &block_info, 1);
        b = block;
        for (std::ptrdiff_t c = 0; c < wk; b += wk - c, ++c)
          std::memcpy(panel + c * rows + c, b, sizeof(double) * (wk - c));
      }
      if (block_info != 0) {
        pack(ap, n, k, wk, k, wk, panel, rows);
        info = static_cast<int>(k) + block_info;
        break;
      }
      if (below > 0) {
        const int m = static_cast<int>(below);
        dtrsm_("R", "L", "T", "N", &m, &order, &plus_one, panel, &ld,
               panel + wk, &ld, 1, 1, 1, 1);
      }
      pack(ap, n, k, wk, k, rows, panel, rows);

      // Trailing matrix: block column J, rows in tiles from its diagonal.
      for (std::ptrdiff_t J = k + wk; J < n; J += w) {
        const std::ptrdiff_t wj = n - J < w ? n - J : w;
        for (std::ptrdiff_t I = J; I < n; I += kUpdateRows) {
          const std::ptrdiff_t wi = n - I < kUpdateRows ? n - I : kUpdateRows;
          unpack(ap, n, J, wj, I, wi, tile, wi);
          const int mi = static_cast<int>(wi), nj = static_cast<int>(wj),
                    kk = order, ld = static_cast<int>(rows), lt = mi;
          if (I == J) {
            // Diagonal block by dsyrk, the rows under it by dgemm.
            dsyrk_("L", "N", &nj, &kk, &minus_one, panel + (J - k), &ld,
                   &plus_one, tile, &lt, 1, 1);
            if (wi > wj) {
              const int mr = static_cast<int>(wi - wj);
              dgemm_("N", "T", &mr, &nj, &kk, &minus_one, panel + (J - k) + wj,
                     &ld, panel + (J - k), &ld, &plus_one, tile + wj, &lt, 1,
                     1);
            }
          } else {
            dgemm_("N", "T", &mi, &nj, &kk, &minus_one, panel + (I - k), &ld,
                   panel + (J - k), &ld, &plus_one, tile, &lt, 1, 1);
          }
          pack(ap, n, J, wj, I, wi, tile, wi);
        }
      }
    }
  }
  std::free(block);
  std::free(tile);
  std::free(panel);
  return info;
}

}  // namespace

// The work storage is freed before the report: the host may leave by
// longjmp from xerror_.
extern "C" int tesk_factor_covariance(const int *n, double *chol) {
  int info = -1;
  if (*n > kUnblockedOrder) info = blocked_factor(*n, chol);
  if (info < 0) {
    // Small orders, a negative one (dpptrf reports it through xerbla_),
    // or no work storage.
    info = 0;
    dpptrf_("L", n, chol, &info, 1);
  }
  if (info > 0) {
    static const char message[] = "Covariance matrix is not positive definite";
    const int length = sizeof message - 1;  // 42
    const int level = 2;
    xerror_(message, &length, &info, &level, sizeof message - 1);
  }
  return info;
}

// chol (packed lower triangle, n(n+1)/2) receives the anisotropic squared
// distances, then the covariances, then L with K = L*L^T. A matrix that is
// not positive definite is reported to the host at the fatal level.
extern "C" void kvcholcov_(const double *x, const double *y, const int *n,
                           double *chol, const double *angle,
                           const double *ratio, const double *covtab,
                           const int *ntab) {
  const int order = *n;
  const double ca = std::cos(*angle), sa = std::sin(*angle), r = *ratio;
  int m = 0;
  for (int j = 0; j < order; ++j)
    for (int k = j; k < order; ++k)
      chol[m++] =
          tesk_anisotropic_distance2(x[k] - x[j], y[k] - y[j], ca, sa, r);
  kvinterpcov_(chol, &m, covtab, ntab);
  tesk_factor_covariance(n, chol);
}
