// Universal kriging fit: generalised least-squares trend under an
// anisotropic covariance, and what the prediction needs.
#include <cstddef>

#include "tesk.h"
#include "tesk_linalg.h"

namespace {

// True when the packed factor of order n has a diagonal entry <= 0, which a
// failed dpptrf leaves at its failing column and a good factor never has.
bool factor_failed(const double *chol, int n) {
  std::ptrdiff_t diag = 0;  // position of (j, j), from 0
  for (int j = 0; j < n; ++j) {
    if (chol[diag] <= 0.0) return true;
    diag += n - j;
  }
  return false;
}

}  // namespace

// With K = L*L^T the covariance matrix of the data and F the trend design,
// whitening by L turns the GLS problem into ordinary least squares of
// w = L^-1 z on W = L^-1 F, solved by QR. Leaves L (chol), F (fmat),
// W (linvf), the QR factors of W (qr), beta, r = z - F*beta (resid),
// L^-1 r (linvres) and K^-1 r (kinvres).
extern "C" void kvukrige_(const double *x, const double *y, const double *z,
                          const int *n, const int *powers, const int *nterms,
                          const double *xrange, const double *yrange,
                          const double *azimuth, const double *ratio,
                          const double *covtab, const int *ntab, double *beta,
                          double *resid, double *kinvres, double *linvres,
                          double *chol, double *linvf, double *fmat, double *qr,
                          double *work, const int *nwork) {
  const int npoints = *n;
  const int nterm = *nterms;
  int bad = 0;
  if (npoints < 1)
    bad = 4;
  else if (nterm < 0 || nterm > npoints)
    bad = 6;
  else if (static_cast<long long>(*nwork) < (nterm == 0 ? 1LL : 2LL * nterm))
    bad = 22;
  if (bad != 0) {
    xerbla_("KVUKRIGE", &bad, 8);
    return;
  }

  const int one = 1;
  const double plus_one = 1.0;
  const double minus_one = -1.0;

  const double angle = (90.0 - *azimuth) * 0.0174532925199433;
  kvcholcov_(x, y, n, chol, &angle, ratio, covtab, ntab);
  // Reached after a failed factorisation only if the host's xerror_
  // returned; nothing may be computed from that factor.
  if (factor_failed(chol, npoints)) return;

  kvfmat_(x, y, n, powers, nterms, xrange, yrange, fmat, kinvres, linvres);

  for (int k = 0; k < nterm; ++k) {
    const std::ptrdiff_t col = static_cast<std::ptrdiff_t>(k) * npoints;
    dcopy_(n, &fmat[col], &one, linvres, &one);
    dtpsv_("L", "N", "N", n, chol, linvres, &one, 1, 1, 1);
    dcopy_(n, linvres, &one, &linvf[col], &one);
    dcopy_(n, linvres, &one, &qr[col], &one);
  }

  dcopy_(n, z, &one, linvres, &one);
  dtpsv_("L", "N", "N", n, chol, linvres, &one, 1, 1, 1);

  int info = 0;
  dgels_("N", n, nterms, &one, qr, n, linvres, n, work, nwork, &info, 1);
  for (int k = 0; k < nterm; ++k) beta[k] = linvres[k];

  dcopy_(n, z, &one, resid, &one);
  dgemv_("N", n, nterms, &minus_one, fmat, n, beta, &one, &plus_one, resid,
         &one, 1);

  dcopy_(n, resid, &one, linvres, &one);
  dtpsv_("L", "N", "N", n, chol, linvres, &one, 1, 1, 1);

  dcopy_(n, resid, &one, kinvres, &one);
  dpptrs_("L", n, &one, chol, kinvres, n, &info, 1);
}
