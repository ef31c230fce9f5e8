// Maps a point onto [-1, 1] x [-1, 1] by an x range and a y range.
#include "tesk.h"
#include "tesk_linalg.h"

// range[0] goes to -1 and range[1] to +1; points outside the range map
// outside the interval (no clamping).
extern "C" void kvscale11_(const double *xp, const double *yp,
                           const double *xrange, const double *yrange,
                           double *xs, double *ys) {
  const double xmid = (xrange[0] + xrange[1]) / 2.0;
  const double ymid = (yrange[0] + yrange[1]) / 2.0;
  *xs = (*xp - xmid) / (xrange[1] - xmid);
  *ys = (*yp - ymid) / (yrange[1] - ymid);
}
