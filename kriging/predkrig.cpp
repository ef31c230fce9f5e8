// Kriging predictions and their standard errors at new locations.
#include <cmath>
#include <cstddef>

#include "tesk.h"
#include "tesk_internal.h"
#include "tesk_linalg.h"

// For each new location s0, with c0 its covariances to the data and f0 its
// trend terms:
//   pred = f0^T beta + c0^T K^-1 r,
//   se^2 = C(0) - o^T o + t^T t,  o = L^-1 c0,  t = R^-T (f0 - W^T o),
// from the fit's L (chol), W (linvf), R (upper triangle of qr), beta and
// K^-1 r (kinvres).
//
// The locations go through in blocks of `lanes`, so that the packed factor
// is read once per block rather than once per location. The block's
// vectors lie side by side, element i of lane b at [i * lanes + b], and
// every loop over the lanes does, for each lane, the same operations in
// the same order as a block of one lane would. The forward substitution
// and the sums are written out by hand rather than left to BLAS for that
// reason: a Level-3 triangular solve or a threaded dot product may order
// its sums differently with the block's width, the data's alignment or
// the thread count, and a location's results must not depend on which
// locations share its block or on how the caller splits them over calls.
namespace {

// A block's vectors and their trend parts: (n + nterms) * lanes values in
// a 512 KB buffer on the stack, as many lanes as it holds (32 up to n of
// about 2,000; one lane, in the caller's linvc and fnew, where n is too
// large for two). The routine allocates nothing and asks the host for
// nothing, so no shortage can end the call.
constexpr std::ptrdiff_t kBufferDoubles = 65536;
constexpr int kMaxLanes = 32;

// Packed position of (j, j), from 0.
inline std::ptrdiff_t diagonal(std::ptrdiff_t j, std::ptrdiff_t n) {
  return j * n - j * (j - 1) / 2;
}

// X = L^-1 X for the lanes side by side. Columns of L are taken four at a
// time so that each row of X is loaded and stored once per four columns;
// every element still receives its updates in increasing column order.
template <int lanes>
__attribute__((always_inline)) inline void forward_solve(const double *chol,
                                                         std::ptrdiff_t n,
                                                         double *X) {
  std::ptrdiff_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const double *c0 = chol + diagonal(j, n);
    const double *c1 = chol + diagonal(j + 1, n);
    const double *c2 = chol + diagonal(j + 2, n);
    const double *c3 = chol + diagonal(j + 3, n);
    double *x0 = X + j * lanes, *x1 = x0 + lanes, *x2 = x1 + lanes,
           *x3 = x2 + lanes;
    // The 4 x 4 triangle on the diagonal.
    for (int b = 0; b < lanes; ++b) {
      x0[b] = x0[b] / c0[0];
      x1[b] = x1[b] - c0[1] * x0[b];
      x2[b] = x2[b] - c0[2] * x0[b];
      x3[b] = x3[b] - c0[3] * x0[b];
      x1[b] = x1[b] / c1[0];
      x2[b] = x2[b] - c1[1] * x1[b];
      x3[b] = x3[b] - c1[2] * x1[b];
      x2[b] = x2[b] / c2[0];
      x3[b] = x3[b] - c2[1] * x2[b];
      x3[b] = x3[b] / c3[0];
    }
    // The rows below, from the four solved elements (held in local arrays:
    // they cannot alias the rows, so the lanes go to vector registers).
    double s0[lanes], s1[lanes], s2[lanes], s3[lanes];
    for (int b = 0; b < lanes; ++b) {
      s0[b] = x0[b];
      s1[b] = x1[b];
      s2[b] = x2[b];
      s3[b] = x3[b];
    }
    for (std::ptrdiff_t i = j + 4; i < n; ++i) {
      const double l0 = c0[i - j], l1 = c1[i - j - 1], l2 = c2[i - j - 2],
                   l3 = c3[i - j - 3];
      double *xi = X + i * lanes;
      for (int b = 0; b < lanes; ++b) {
        double v = xi[b] - l0 * s0[b];
        v = v - l1 * s1[b];
        v = v - l2 * s2[b];
        xi[b] = v - l3 * s3[b];
      }
    }
  }
  for (; j < n; ++j) {
    const double *cj = chol + diagonal(j, n);
    double *xj = X + j * lanes;
    for (int b = 0; b < lanes; ++b) xj[b] = xj[b] / cj[0];
    double sj[lanes];
    for (int b = 0; b < lanes; ++b) sj[b] = xj[b];
    for (std::ptrdiff_t i = j + 1; i < n; ++i) {
      double *xi = X + i * lanes;
      for (int b = 0; b < lanes; ++b) xi[b] = xi[b] - cj[i - j] * sj[b];
    }
  }
}

// oo[b] = sum of X[i][b]^2; T[k][b] = F[k][b] - sum_i W(i, k) X[i][b], sums
// in increasing i from 0.
template <int lanes>
__attribute__((always_inline)) inline void whitened_parts(
    const double *linvf, std::ptrdiff_t n, std::ptrdiff_t nterms,
    const double *X, double *oo, double *T) {
  double acc[lanes];
  for (int b = 0; b < lanes; ++b) acc[b] = 0.0;
  for (std::ptrdiff_t i = 0; i < n; ++i)
    for (int b = 0; b < lanes; ++b)
      acc[b] = acc[b] + X[i * lanes + b] * X[i * lanes + b];
  for (int b = 0; b < lanes; ++b) oo[b] = acc[b];
  for (std::ptrdiff_t k = 0; k < nterms; ++k) {
    const double *w = linvf + k * n;
    for (int b = 0; b < lanes; ++b) acc[b] = 0.0;
    for (std::ptrdiff_t i = 0; i < n; ++i)
      for (int b = 0; b < lanes; ++b) acc[b] = acc[b] + w[i] * X[i * lanes + b];
    for (int b = 0; b < lanes; ++b)
      T[k * lanes + b] = T[k * lanes + b] - acc[b];
  }
}

// The lane kernels of one block width, built for AVX-512, AVX2 and the
// baseline, chosen when the library is loaded. One plain function per width
// (clang refuses target_clones on a template), called directly rather than
// through pointers, whose resolution while the library loads does not mix
// with the sanitizers.
#define TESK_SOLVE_BLOCK(lanes)                                             \
  __attribute__((target_clones("avx512f", "avx2", "default"))) void       \
      solve_block_##lanes(const double *chol, const double *linvf,          \
                          std::ptrdiff_t n, std::ptrdiff_t nterms, double *X, \
                          double *oo, double *T) {                          \
    forward_solve<lanes>(chol, n, X);                                       \
    whitened_parts<lanes>(linvf, n, nterms, X, oo, T);                      \
  }
TESK_SOLVE_BLOCK(32)
TESK_SOLVE_BLOCK(16)
TESK_SOLVE_BLOCK(8)
TESK_SOLVE_BLOCK(4)
TESK_SOLVE_BLOCK(2)
TESK_SOLVE_BLOCK(1)
#undef TESK_SOLVE_BLOCK

void solve_block(int lanes, const double *chol, const double *linvf,
                 std::ptrdiff_t n, std::ptrdiff_t nterms, double *X, double *oo,
                 double *T) {
  switch (lanes) {
    case 32:
      return solve_block_32(chol, linvf, n, nterms, X, oo, T);
    case 16:
      return solve_block_16(chol, linvf, n, nterms, X, oo, T);
    case 8:
      return solve_block_8(chol, linvf, n, nterms, X, oo, T);
    case 4:
      return solve_block_4(chol, linvf, n, nterms, X, oo, T);
    case 2:
      return solve_block_2(chol, linvf, n, nterms, X, oo, T);
    default:
      return solve_block_1(chol, linvf, n, nterms, X, oo, T);
  }
}

// Lanes enough for `count` locations, at most kMaxLanes and, with
// `capacity` values of storage, as many as it holds (n + nterms values
// each); 1 when it holds fewer than two: then the caller's linvc and fnew
// hold the one lane.
int block_lanes(int count, std::ptrdiff_t n, std::ptrdiff_t nterms,
                std::ptrdiff_t capacity) {
  int lanes = 1;
  while (lanes < kMaxLanes && lanes < count &&
         (n + nterms) * (2 * lanes) <= capacity)
    lanes *= 2;
  return lanes;
}

}  // namespace

// cnew, linvc and fnew are left holding the last location's c0, o and t.
extern "C" void kvpredkrige_(
    const double *x, const double *y, const int *n, const int *powers,
    const int *nterms, const double *xrange, const double *yrange,
    const double *azimuth, const double *ratio, const double *covtab,
    const int *ntab, const double *chol, const double *linvf,
    const double *kinvres, const double *qr, const double *beta,
    const double *xnew, const double *ynew, const int *nnew, double *pred,
    double *se, double *cnew, double *linvc, double *fnew) {
  const int npoints = *n;
  const int nterm = *nterms;
  int bad = 0;
  if (npoints < 1)
    bad = 3;
  else if (nterm < 0 || nterm > npoints)
    bad = 5;
  if (bad != 0) {
    xerbla_("KVPREDKRIGE", &bad, 11);
    return;
  }

  const int one = 1;
  const double angle = (90.0 - *azimuth) * 0.0174532925199433;
  const double ca = std::cos(angle), sa = std::sin(angle), r = *ratio;
  const std::ptrdiff_t np = npoints, nt = nterm;
  const int count = *nnew;
  const int lanes = block_lanes(count, np, nt, kBufferDoubles);
  alignas(64) double block[kBufferDoubles];
  // The block's vectors and trend parts; one lane works in the caller's.
  double *X = lanes > 1 ? block : linvc;
  double *T = lanes > 1 ? block + np * lanes : fnew;
  double oo[kMaxLanes], known[kMaxLanes];  // o^T o; f0^T beta + c0^T K^-1 r

  for (int first = 0; first < count; first += lanes) {
    const int used = count - first < lanes ? count - first : lanes;
    for (int b = 0; b < lanes; ++b) {
      // Unused lanes of the last block repeat its last location, which so
      // leaves its covariances in cnew.
      const int i = first + (b < used ? b : used - 1);
      for (int j = 0; j < npoints; ++j)
        cnew[j] = tesk_anisotropic_distance2(xnew[i] - x[j], ynew[i] - y[j], ca,
                                             sa, r);
      kvinterpcov_(cnew, n, covtab, ntab);
      double xscaled = 0.0;
      double yscaled = 0.0;
      kvfmat_(&xnew[i], &ynew[i], &one, powers, nterms, xrange, yrange, fnew,
              &xscaled, &yscaled);

      double trend = 0.0;
      for (std::ptrdiff_t k = 0; k < nt; ++k) {
        trend = trend + fnew[k] * beta[k];
        T[k * lanes + b] = fnew[k];
      }
      double residual = 0.0;
      for (std::ptrdiff_t j = 0; j < np; ++j) {
        residual = residual + kinvres[j] * cnew[j];
        X[j * lanes + b] = cnew[j];
      }
      known[b] = trend + residual;
    }

    solve_block(lanes, chol, linvf, np, nt, X, oo, T);

    for (int b = 0; b < used; ++b) {
      double *t = fnew;
      for (std::ptrdiff_t k = 0; k < nt; ++k) t[k] = T[k * lanes + b];
      // R^T u = t, R upper triangular in the leading nterms rows of qr.
      double tt = 0.0;
      for (std::ptrdiff_t k = 0; k < nt; ++k) {
        double v = t[k];
        for (std::ptrdiff_t m = 0; m < k; ++m) v = v - qr[m + k * np] * t[m];
        t[k] = v / qr[k + k * np];
        tt = tt + t[k] * t[k];
      }
      pred[first + b] = known[b];
      se[first + b] = std::sqrt((covtab[1] - oo[b]) + tt);
    }
    if (lanes > 1 && first + lanes >= count)
      for (std::ptrdiff_t j = 0; j < np; ++j)
        linvc[j] = X[j * lanes + used - 1];
  }
}
