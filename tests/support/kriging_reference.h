// Reference versions of the kriging building blocks, written from their
// definitions and with the same order of operations, so that tests can ask
// for bit-exact agreement where the arithmetic is fixed, and build dense
// covariance matrices and designs for tolerance checks.
#ifndef TESK_TEST_KRIGING_REFERENCE_H
#define TESK_TEST_KRIGING_REFERENCE_H

#include <vector>

#include "dense.h"

namespace tesk_test {

// (90 - azimuth) degrees clockwise from north, in radians anticlockwise
// from the x axis, with the kriging routines' factor.
double kriging_angle(double azimuth);

// Squared distance with the component across the direction `angle`
// multiplied by `ratio`.
double anisotropic_distance2(double x1, double y1, double x2, double y2,
                             double angle, double ratio);

// Covariance at a squared distance from a table (h, C(0), C(h), ...): the
// line through the nearest table point and the next one; 0 beyond the
// table and for values that are not a number.
double table_covariance(double dist2, const std::vector<double> &covtab);

// Table of sill * exp(-r / range) with step h and ntab entries, plus a
// nugget at distance 0 only.
std::vector<double> exponential_table(double h, int ntab, double sill,
                                      double range, double nugget);

// Maps a coordinate onto [-1, 1] by a range: (p - mid) / (hi - mid).
double scale_to_unit(double p, const double range[2]);
double whole_power(double base, int exponent);

struct Trend {
  std::vector<int> powers;  // exponent pairs
  double xrange[2];
  double yrange[2];
  int nterms() const { return static_cast<int>(powers.size() / 2); }
};

// Trend of total degree 0, 1 or 2 (1, 3 or 6 terms), or no term for -1,
// with ranges from the extent of the points.
Trend polynomial_trend(int degree, const std::vector<double> &x,
                       const std::vector<double> &y);

// Design matrix F (one row per point) and a single row f0.
Dense design(const Trend &trend, const std::vector<double> &x,
             const std::vector<double> &y);

// Full covariance matrix of a point set (point j first for K(k, j), k >= j)
// and the covariances between the points and one location.
Dense anisotropic_covariance(const std::vector<double> &x,
                             const std::vector<double> &y, double angle,
                             double ratio, const std::vector<double> &covtab);
std::vector<double> covariances_to(const std::vector<double> &x,
                                   const std::vector<double> &y, double x0,
                                   double y0, double angle, double ratio,
                                   const std::vector<double> &covtab);
// The Euclidean covariance matrix of the simulation (diagonal from
// distance 0 exactly).
Dense euclidean_covariance(const std::vector<double> &x,
                           const std::vector<double> &y,
                           const std::vector<double> &covtab);

// Packed lower Cholesky factor by LAPACK dpptrf of the packed matrix, as
// the library is to compute it; info is dpptrf's status.
std::vector<double> packed_factor(const Dense &k, int *info);

}  // namespace tesk_test

#endif  // TESK_TEST_KRIGING_REFERENCE_H
