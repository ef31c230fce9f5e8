// Gaussian random field core: z becomes L*z, L the Cholesky factor of the
// covariance matrix of the points.
#include "tesk.h"
#include "tesk_internal.h"
#include "tesk_linalg.h"

// chol (packed lower triangle, n(n+1)/2) holds in turn the Euclidean
// squared distances, the covariances and L. A matrix that is not positive
// definite is reported to the host at the fatal level and z is left alone.
extern "C" void kvrfsimchol_(const double *x, const double *y, double *z,
                             const int *n, const double *covtab,
                             const int *ntab, double *chol) {
  const int order = *n;
  int k = 0;
  for (int j = 0; j < order; ++j)
    for (int i = j; i < order; ++i) {
      if (i == j) {
        chol[k++] = 0.0;
      } else {
        const double dx = x[i] - x[j];
        const double dy = y[i] - y[j];
        chol[k++] = dx * dx + dy * dy;
      }
    }
  kvinterpcov_(chol, &k, covtab, ntab);

  // On a failure reported by the factorisation (or, for a negative order,
  // by dpptrf through xerbla_) z is left as it came.
  if (tesk_factor_covariance(n, chol) != 0) return;

  const int one = 1;
  dtpmv_("L", "N", "N", n, chol, z, &one, 1, 1, 1);
}
