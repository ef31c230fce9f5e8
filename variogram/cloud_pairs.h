// The pair loop of kvvgcloud_, over a range of tail points, so that the
// C++ API can list the pairs of some tail points with the same code (the
// cloud shared among processes). Internal to the library and the API;
// nothing here is exported.
#ifndef TESK_CLOUD_PAIRS_H
#define TESK_CLOUD_PAIRS_H

namespace tesk_cloud {

// The limits kvvgcloud_ forms once per call from its arguments.
struct Limits {
  double ca, sa, ct, m2, band;
  bool directional;
};
Limits limits(double azimuth, double angtol, double maxdist, double bandwidth);

// The pairs (i, j), first_tail <= i < end_tail, i < j < n (from 0), that
// pass, in kvvgcloud_'s order, counted in *npairs; when `listing`, pair k
// goes to dist[k], ipair[k], jpair[k] (points numbered from 1). The count
// saturates at INT_MAX as kvvgcloud_'s does.
void pairs(const double *x, const double *y, int n, int first_tail,
           int end_tail, const Limits &lim, bool listing, double *dist,
           int *ipair, int *jpair, int *npairs);

}  // namespace tesk_cloud

#endif  // TESK_CLOUD_PAIRS_H
