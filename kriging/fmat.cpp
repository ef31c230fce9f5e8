// Polynomial trend design matrix and the integer power it is built from.
#include <cstddef>

#include "tesk.h"
#include "tesk_linalg.h"

// base^exponent by repeated multiplication from the left; exponent <= 0
// gives 1 (a negative exponent is not a reciprocal).
extern "C" double kvpowern_(const double *base, const int *exponent) {
  const double b = *base;
  const int times = *exponent;
  double result = 1.0;
  for (int i = 0; i < times; ++i) result = result * b;
  return result;
}

// fmat (n x nterms, column by column): term k at point i is
// xs(i)^powers(2k-1) * ys(i)^powers(2k), with xs, ys the coordinates scaled
// by the ranges; xs and ys are left holding them.
extern "C" void kvfmat_(const double *x, const double *y, const int *n,
                        const int *powers, const int *nterms,
                        const double *xrange, const double *yrange,
                        double *fmat, double *xs, double *ys) {
  const int npoints = *n;
  const int nterm = *nterms;
  for (int i = 0; i < npoints; ++i)
    kvscale11_(&x[i], &y[i], xrange, yrange, &xs[i], &ys[i]);

  std::ptrdiff_t m = 0;
  for (std::ptrdiff_t k = 0; k < nterm; ++k)
    for (int i = 0; i < npoints; ++i) {
      const double xpart = kvpowern_(&xs[i], &powers[2 * k]);
      const double ypart = kvpowern_(&ys[i], &powers[2 * k + 1]);
      fmat[m++] = xpart * ypart;
    }
}
