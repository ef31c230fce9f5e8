// Variogram cloud: the point pairs within a distance limit and, for a
// directional cloud, within an angular tolerance and a bandwidth.
#include "cloud_pairs.h"
#include "tesk.h"

extern "C" void kvvgcloud_(const double *x, const double *y, const int *n,
                           const double *azimuth, const double *angtol,
                           const double *maxdist, const double *bandwidth,
                           double *dist, int *ipair, int *jpair, int *npairs,
                           const int *store) {
  const tesk_cloud::Limits lim =
      tesk_cloud::limits(*azimuth, *angtol, *maxdist, *bandwidth);
  int count = 0;
  tesk_cloud::pairs(x, y, *n, 0, *n, lim, *store > 0, dist, ipair, jpair,
                    &count);
  *npairs = count;
}
