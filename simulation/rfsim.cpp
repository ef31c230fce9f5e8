// Gaussian random field at given points, from standard normal deviates.
#include "tesk.h"
#include "tesk_linalg.h"

// Obtains the packed scratch matrix from the host and runs the core. An n
// that is negative, or whose n(n+1) does not fit an int, is reported as an
// invalid argument 4 before any storage is asked for.
extern "C" void KV_rfsim(const double *x, const double *y, double *z,
                         const int *n, const double *covtab, const int *ntab) {
  const int order = *n;
  if (order < 0 ||
      static_cast<long long>(order) * (static_cast<long long>(order) + 1) >
          2147483647LL) {
    const int position = 4;
    xerbla_("KV_RFSIM", &position, 8);
    return;
  }
  const int count = order * (order + 1) / 2;
  double *chol = static_cast<double *>(S_alloc(count, 8));
  kvrfsimchol_(x, y, z, n, covtab, ntab, chol);
}
