// Smallest and largest distance between two points of a point set.
#include <cmath>
#include <limits>

#include "tesk.h"

namespace {

constexpr int kLanes = 8;

// Smallest and largest squared distance of the pairs (i, j), j < i, into
// lo and hi, and whether one of them is NaN. The pairs are taken kLanes at
// a time, each lane keeping its own minimum and maximum, so that the loop
// vectorises; the minimum and the maximum of a set of numbers do not
// depend on the order they are met in (the squared distances are never
// -0, and a NaN decides the result on its own). Each squared distance is
// formed as before, dx * dx + dy * dy.
__attribute__((target_clones("avx512f", "avx2", "default"))) void squared_range(
    const double *x, const double *y, int n, double *lo_out, double *hi_out,
    bool *nan_out) {
  double lo[kLanes], hi[kLanes];
  bool nan[kLanes];
  for (int k = 0; k < kLanes; ++k) {
    lo[k] = std::numeric_limits<double>::infinity();
    hi[k] = 0.0;
    nan[k] = false;
  }
  for (int i = 1; i < n; ++i) {
    const double xi = x[i], yi = y[i];
    int j = 0;
    for (; j + kLanes <= i; j += kLanes)
      for (int k = 0; k < kLanes; ++k) {
        const double dx = xi - x[j + k], dy = yi - y[j + k];
        const double d = dx * dx + dy * dy;
        nan[k] = nan[k] | (d != d);
        lo[k] = d < lo[k] ? d : lo[k];
        hi[k] = hi[k] < d ? d : hi[k];
      }
    for (int k = 0; j < i; ++j, ++k) {
      const double dx = xi - x[j], dy = yi - y[j];
      const double d = dx * dx + dy * dy;
      nan[k] = nan[k] | (d != d);
      lo[k] = d < lo[k] ? d : lo[k];
      hi[k] = hi[k] < d ? d : hi[k];
    }
  }
  bool any_nan = false;
  double lowest = lo[0], highest = hi[0];
  for (int k = 0; k < kLanes; ++k) {
    any_nan = any_nan || nan[k];
    lowest = lo[k] < lowest ? lo[k] : lowest;
    highest = highest < hi[k] ? hi[k] : highest;
  }
  *lo_out = lowest;
  *hi_out = highest;
  *nan_out = any_nan;
}

// Minimum and maximum squared distance over all pairs, then their roots.
// A NaN squared distance makes both results NaN.
void distance_range(const double *x, const double *y, int n, double *drange) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (n < 2) {
    drange[0] = nan;
    drange[1] = nan;
    return;
  }
  double lo = 0.0, hi = 0.0;
  bool any_nan = false;
  squared_range(x, y, n, &lo, &hi, &any_nan);
  drange[0] = any_nan ? nan : std::sqrt(lo);
  drange[1] = any_nan ? nan : std::sqrt(hi);
}

}  // namespace

extern "C" void KV_rangedist2(const double *x, const double *y, const int *n,
                              double *drange) {
  distance_range(x, y, *n, drange);
}
