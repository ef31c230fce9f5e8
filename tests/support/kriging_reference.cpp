/*
 * Builds covariances and trend designs in plain scalar steps. Point pairs become squared
 * distances, which the table lookup turns into covariances; the matrix builders fill the lower
 * triangle and mirror it, and the result can go on to the packed factorisation. Separately, a
 * trend's exponents and ranges drive the design matrix. Changing the order of the floating-point
 * operations can change the last bits of the results.
 */
#include "kriging_reference.h"

#include <algorithm>
#include <cmath>

#include "tesk_linalg.h"

namespace tesk_test {

double kriging_angle(double azimuth) {
  return (90.0 - azimuth) * 0.0174532925199433;
}

double anisotropic_distance2(double x1, double y1, double x2, double y2,
                             double angle, double ratio) {
  double ca = std::cos(angle);
  double sa = std::sin(angle);
  double dx = x2 - x1;
  double dy = y2 - y1;
  double u = dx * ca + dy * sa;
  double v = (dx * (-sa) + dy * ca) * ratio;
  return u * u + v * v;
}

// Entry k + 1 holds the covariance at distance k * h. With h = 2 and distance 3, t = 1.5 rounds up
// to idx = 2 and f = -0.5, giving 1.5 * covtab[3] - 0.5 * covtab[4]: the line is extended
// backwards from the nearest point.
double table_covariance(double dist2, const std::vector<double> &covtab) {
  long ntab = static_cast<long>(covtab.size());
  double t = std::sqrt(dist2) / covtab[0];
  double rounded = t + 0.5;
  // Written as a negated test so that NaN also returns 0; the upper bound keeps the conversion to
  // long in range.
  if (!(rounded >= 0.0 && rounded < 2147483648.0)) return 0.0;
  long idx = static_cast<long>(rounded);
  // The last usable idx is ntab - 3, because idx + 2 is read below.
  if (idx > ntab - 3) return 0.0;
  double f = t - static_cast<double>(idx);
  double lower = (1.0 - f) * covtab[idx + 1];
  double upper = f * covtab[idx + 2];
  return lower + upper;
}

// Needs ntab >= 2, as the first two entries are written unconditionally.
std::vector<double> exponential_table(double h, int ntab, double sill,
                                      double range, double nugget) {
  std::vector<double> tab(ntab);
  tab[0] = h;
  tab[1] = sill + nugget;
  for (int k = 1; k <= ntab - 2; ++k) tab[k + 1] = sill * std::exp(-k * h / range);
  return tab;
}

double scale_to_unit(double p, const double range[2]) {
  double mid = (range[0] + range[1]) / 2.0;
  return (p - mid) / (range[1] - mid);
}

double whole_power(double base, int exponent) {
  double r = 1.0;
  for (int k = 0; k < exponent; ++k) r = r * base;
  return r;
}

// Degree 2 yields the pairs (0,0), (1,0), (0,1), (2,0), (1,1), (0,2); degree -1 skips the loop.
// The points must not be empty, since the extremes are dereferenced.
Trend polynomial_trend(int degree, const std::vector<double> &x,
                       const std::vector<double> &y) {
  Trend t;
  for (int total = 0; total <= degree; ++total)
    for (int q = 0; q <= total; ++q) {
      t.powers.push_back(total - q);
      t.powers.push_back(q);
    }
  auto [xlo, xhi] = std::minmax_element(x.begin(), x.end());
  auto [ylo, yhi] = std::minmax_element(y.begin(), y.end());
  t.xrange[0] = *xlo;
  t.xrange[1] = *xhi;
  t.yrange[0] = *ylo;
  t.yrange[1] = *yhi;
  return t;
}

Dense design(const Trend &trend, const std::vector<double> &x,
             const std::vector<double> &y) {
  int n = static_cast<int>(x.size());
  Dense f(n, trend.nterms());
  for (int k = 0; k < trend.nterms(); ++k)
    for (int i = 0; i < n; ++i) {
      double u = scale_to_unit(x[i], trend.xrange);
      double v = scale_to_unit(y[i], trend.yrange);
      f(i, k) = whole_power(u, trend.powers[2 * k]) *
                whole_power(v, trend.powers[2 * k + 1]);
    }
  return f;
}

Dense anisotropic_covariance(const std::vector<double> &x,
                             const std::vector<double> &y, double angle,
                             double ratio, const std::vector<double> &covtab) {
  int n = static_cast<int>(x.size());
  Dense k(n, n);
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) {
      double d2 = anisotropic_distance2(x[j], y[j], x[i], y[i], angle, ratio);
      k(i, j) = k(j, i) = table_covariance(d2, covtab);
    }
  return k;
}

std::vector<double> covariances_to(const std::vector<double> &x,
                                   const std::vector<double> &y, double x0,
                                   double y0, double angle, double ratio,
                                   const std::vector<double> &covtab) {
  std::vector<double> c(x.size());
  for (size_t j = 0; j < x.size(); ++j)
    c[j] = table_covariance(
        anisotropic_distance2(x[j], y[j], x0, y0, angle, ratio), covtab);
  return c;
}

Dense euclidean_covariance(const std::vector<double> &x,
                           const std::vector<double> &y,
                           const std::vector<double> &covtab) {
  int n = static_cast<int>(x.size());
  Dense k(n, n);
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) {
      double d2 = 0.0;
      if (i != j) {
        double dx = x[i] - x[j];
        double dy = y[i] - y[j];
        d2 = dx * dx + dy * dy;
      }
      k(i, j) = k(j, i) = table_covariance(d2, covtab);
    }
  return k;
}

// dpptrf overwrites the packed copy, so k is unchanged. The array is returned whatever the status,
// and callers must check info before using it as a factor.
std::vector<double> packed_factor(const Dense &k, int *info) {
  std::vector<double> ap = pack_lower(k);
  int n = k.rows;
  *info = 0;
  dpptrf_("L", &n, ap.data(), info, 1);
  return ap;
}

}  // namespace tesk_test
