// Squared distance between two points under geometric anisotropy.
#include <cmath>

#include "tesk.h"
#include "tesk_linalg.h"

// The separation is resolved along the direction `angle` and across it (a
// quarter turn anticlockwise); the across component is scaled by `ratio`.
// Squared, not rooted: the covariance lookup takes squared distances.
extern "C" double kvanisdist2_(const double *x1, const double *y1,
                               const double *x2, const double *y2,
                               const double *angle, const double *ratio) {
  const double ca = std::cos(*angle);
  const double sa = std::sin(*angle);
  const double dx = *x2 - *x1;
  const double dy = *y2 - *y1;
  const double along = dx * ca + dy * sa;
  const double across = (dx * (-sa) + dy * ca) * *ratio;
  return along * along + across * across;
}
