// Smallest and largest distance between two points of a point set.
#include <cmath>
#include <limits>

#include "tesk.h"

namespace {

// a if b < a, else b: the new value b wins on equality and on a NaN.
double fmax(double a, double b) { return b < a ? a : b; }

// a if a < b, else b: the new value b wins on equality and on a NaN.
double fmin(double a, double b) { return a < b ? a : b; }

double squared_distance(const double *x, const double *y, int later,
                        int earlier) {
  return std::pow(x[later] - x[earlier], 2.0) +
         std::pow(y[later] - y[earlier], 2.0);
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
  drange[0] = squared_distance(x, y, 1, 0);
  drange[1] = 0.0;
  for (int i = 1; i < n; ++i) {
    for (int j = 0; j < i; ++j) {
      const double d = squared_distance(x, y, i, j);
      if (std::isnan(d)) {
        drange[0] = nan;
        drange[1] = nan;
        return;
      }
      drange[0] = fmin(drange[0], d);
      drange[1] = fmax(drange[1], d);
    }
  }
  drange[0] = std::sqrt(drange[0]);
  drange[1] = std::sqrt(drange[1]);
}

}  // namespace

extern "C" void KV_rangedist2(const double *x, const double *y, const int *n,
                              double *drange) {
  distance_range(x, y, *n, drange);
}
