// kvvgcloud_'s pair loop over a range of tail points (cloud_pairs.h).
#include "cloud_pairs.h"

#include <climits>
#include <cmath>

namespace tesk_cloud {
namespace {

constexpr int kChunk = 256;  // head points decided at a time

// pass[b] = 1 where the pair of tail point (xi, yi) and head point b
// passes, and its distance in d[b]. No branches (& rather than &&), so
// that the loop vectorises: each lane does the scalar test's operations.
// Every test rejects on a strict comparison, so a NaN rejects nothing.
__attribute__((target_clones("avx512f", "avx2", "default"))) void decide_pairs(
    const double *__restrict x, const double *__restrict y, int m, double xi,
    double yi, const Limits &lim, double *__restrict d, int *__restrict pass) {
  for (int b = 0; b < m; ++b) {
    const double dx = xi - x[b];
    const double dy = yi - y[b];
    const double s = dx * dx + dy * dy;
    const double dist = std::sqrt(s);
    // The direction cosine is held in single precision.
    const float u =
        static_cast<float>((dx / dist) * lim.ca + (dy / dist) * lim.sa);
    const double across = lim.ca * dy - lim.sa * dx;
    const bool aligned =
        !(std::fabs(u) < lim.ct) & !(lim.band < std::fabs(across));
    pass[b] = (!(lim.m2 < s)) & ((!lim.directional) | aligned);
    d[b] = dist;
  }
}

}  // namespace

Limits limits(double azimuth, double angtol, double maxdist, double bandwidth) {
  const double pi = 3.14159265;  // eight decimals, as the angles are defined
  const double theta = ((90.0 - azimuth) * pi) / 180.0;
  Limits lim;
  lim.ca = std::cos(theta);
  lim.sa = std::sin(theta);
  lim.ct = std::cos((angtol * pi) / 180.0);
  lim.m2 = maxdist * maxdist;
  lim.band = bandwidth;
  lim.directional = angtol < 90.0;
  return lim;
}

void pairs(const double *x, const double *y, int np, int first_tail,
           int end_tail, const Limits &lim, bool listing, double *dist,
           int *ipair, int *jpair, int *npairs) {
  double d[kChunk];
  int pass[kChunk], accepted[kChunk];
  int count = 0;
  for (int i = first_tail; i < end_tail; ++i) {
    for (int j0 = i + 1; j0 < np; j0 += kChunk) {
      const int m = np - j0 < kChunk ? np - j0 : kChunk;
      decide_pairs(x + j0, y + j0, m, x[i], y[i], lim, d, pass);
      if (!listing) {
        int passed = 0;
        for (int b = 0; b < m; ++b) passed += pass[b];
        if (passed > INT_MAX - count) {
          *npairs = INT_MAX;
          return;
        }
        count += passed;
        continue;
      }
      // The passing positions, in order, without a branch on each pair.
      int passed = 0;
      for (int b = 0; b < m; ++b) {
        accepted[passed] = b;
        passed += pass[b];
      }
      for (int a = 0; a < passed; ++a) {
        if (count == INT_MAX) {
          *npairs = count;  // the count saturates: no array can hold more
          return;
        }
        const int b = accepted[a];
        dist[count] = d[b];
        ipair[count] = i + 1;
        jpair[count] = j0 + b + 1;
        ++count;
      }
    }
  }
  *npairs = count;
}

}  // namespace tesk_cloud
