// Packed covariance matrix of a point set and its Cholesky factor.
#include <cmath>

#include "tesk.h"
#include "tesk_internal.h"
#include "tesk_linalg.h"

extern "C" int tesk_factor_covariance(const int *n, double *chol) {
  int info = 0;
  dpptrf_("L", n, chol, &info, 1);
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
      chol[m++] = tesk_anisotropic_distance2(x[k] - x[j], y[k] - y[j], ca, sa, r);
  kvinterpcov_(chol, &m, covtab, ntab);
  tesk_factor_covariance(n, chol);
}
