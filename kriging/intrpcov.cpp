// Covariance table lookup: squared distances become covariances in place.
#include <cmath>

#include "tesk.h"
#include "tesk_linalg.h"

// covtab = (h, C(0), C(h), ..., C((ntab-2)h)). Each distance r uses the line
// through the table points idx*h and (idx+1)*h, idx the nearest table step
// (half rounding up). Beyond idx = ntab-3, and for any distance whose step
// number cannot be formed (negative, infinite or NaN), the covariance is 0.
extern "C" void kvinterpcov_(double *dist2, const int *ndist,
                             const double *covtab, const int *ntab) {
  const int count = *ndist;
  if (count <= 0) return;
  const double step = covtab[0];
  const long long last_idx = static_cast<long long>(*ntab) - 3;
  for (int i = 0; i < count; ++i) {
    const double t = std::sqrt(dist2[i]) / step;
    const double rounded = t + 0.5;
    // Written so that NaN fails as well; no conversion outside int range.
    if (!(rounded >= 0.0 && rounded < 2147483648.0)) {
      dist2[i] = 0.0;
      continue;
    }
    const int idx = static_cast<int>(rounded);
    if (static_cast<long long>(idx) > last_idx) {
      dist2[i] = 0.0;
      continue;
    }
    const double f = t - idx;
    const double lower = (1.0 - f) * covtab[idx + 1];
    const double upper = f * covtab[idx + 2];
    dist2[i] = lower + upper;
  }
}
