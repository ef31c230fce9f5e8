// Kriging predictions and their standard errors at new locations.
#include <cmath>
#include <cstddef>

#include "tesk.h"
#include "tesk_linalg.h"

// For each new location s0, with c0 its covariances to the data and f0 its
// trend terms:
//   pred = f0^T beta + c0^T K^-1 r,
//   se^2 = C(0) - o^T o + t^T t,  o = L^-1 c0,  t = R^-T (f0 - W^T o),
// from the fit's L (chol), W (linvf), R (upper triangle of qr), beta and
// K^-1 r (kinvres). cnew, linvc and fnew are per-location scratch.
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
  const double plus_one = 1.0;
  const double minus_one = -1.0;

  const double angle = (90.0 - *azimuth) * 0.0174532925199433;
  const int count = *nnew;
  for (int i = 0; i < count; ++i) {
    for (int j = 0; j < npoints; ++j)
      cnew[j] = kvanisdist2_(&x[j], &y[j], &xnew[i], &ynew[i], &angle, ratio);
    kvinterpcov_(cnew, n, covtab, ntab);

    double xscaled = 0.0;
    double yscaled = 0.0;
    kvfmat_(&xnew[i], &ynew[i], &one, powers, nterms, xrange, yrange, fnew,
            &xscaled, &yscaled);

    const double trend = ddot_(nterms, fnew, &one, beta, &one);
    const double residual = ddot_(n, kinvres, &one, cnew, &one);
    pred[i] = trend + residual;

    dcopy_(n, cnew, &one, linvc, &one);
    dtpsv_("L", "N", "N", n, chol, linvc, &one, 1, 1, 1);
    se[i] = covtab[1] - ddot_(n, linvc, &one, linvc, &one);

    dgemv_("T", n, nterms, &minus_one, linvf, n, linvc, &one, &plus_one, fnew,
           &one, 1);
    dtrsv_("U", "T", "N", nterms, qr, n, fnew, &one, 1, 1, 1);
    se[i] = std::sqrt(se[i] + ddot_(nterms, fnew, &one, fnew, &one));
  }
}
