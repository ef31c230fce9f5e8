// Variogram cloud: the point pairs within a distance limit and, for a
// directional cloud, within an angular tolerance and a bandwidth.
#include <climits>
#include <cmath>

#include "tesk.h"

extern "C" void kvvgcloud_(const double *x, const double *y, const int *n,
                           const double *azimuth, const double *angtol,
                           const double *maxdist, const double *bandwidth,
                           double *dist, int *ipair, int *jpair, int *npairs,
                           const int *store) {
  const double pi = 3.14159265;  // eight decimals, as the angles are defined
  const double theta = ((90.0 - *azimuth) * pi) / 180.0;
  const double ca = std::cos(theta);
  const double sa = std::sin(theta);
  const double ct = std::cos((*angtol * pi) / 180.0);
  const double m2 = *maxdist * *maxdist;
  const double band = *bandwidth;
  const bool directional = *angtol < 90.0;
  const bool listing = *store > 0;
  const int np = *n;

  // Every test rejects on a strict comparison, so a NaN rejects nothing.
  int count = 0;
  for (int i = 0; i < np; ++i) {
    for (int j = i + 1; j < np; ++j) {
      const double dx = x[i] - x[j];
      const double dy = y[i] - y[j];
      const double s = dx * dx + dy * dy;
      if (m2 < s) continue;
      const double d = std::sqrt(s);
      if (directional) {
        // The direction cosine is held in single precision.
        const float u = static_cast<float>((dx / d) * ca + (dy / d) * sa);
        if (std::fabs(u) < ct) continue;
        const double b = ca * dy - sa * dx;
        if (band < std::fabs(b)) continue;
      }
      if (count == INT_MAX) {
        *npairs = count;  // the count saturates: no array can hold more
        return;
      }
      if (listing) {
        dist[count] = d;
        ipair[count] = i + 1;
        jpair[count] = j + 1;
      }
      ++count;
    }
  }
  *npairs = count;
}
