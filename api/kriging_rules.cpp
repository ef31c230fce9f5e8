// The rules KrigingFit and LocalKriging share (kriging_rules.hpp).
#include "kriging_rules.hpp"

#include <cmath>

namespace tesk::detail {

void check_value_count(const std::vector<double> &values, std::size_t points) {
  if (values.size() != points)
    throw InvalidArgument("values: " + std::to_string(values.size()) +
                          " values for " + std::to_string(points) +
                          " data points");
}

// Order matters for the message a caller sees: the counts are compared before the values are
// scanned, so value i + 1 is also data point i + 1. An empty set with no values passes the loop
// untouched and is refused only at the end, after any model error.
void check_fit_data(const Points &points, const std::vector<double> &values,
                    const Model &model) {
  check_points(points, "data");
  check_value_count(values, points.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    if (!std::isfinite(values[i]))
      throw InvalidArgument("values: value " + std::to_string(i + 1) +
                            " is not finite: " + number_text(values[i]));
  check_model(model);
  if (points.size() == 0)
    throw InvalidArgument("data: kriging needs at least one data point");
}

// Equality is allowed. The bound also keeps first_dependent_column inside its array: with terms =
// n + 1, the last diagonal element would lie at n + n * n, one past the n * (n + 1) values.
void check_trend_terms(std::size_t terms, std::size_t points) {
  if (terms > points)
    throw InvalidArgument("trend: " + std::to_string(terms) + " terms for " +
                          std::to_string(points) +
                          " data points; a trend needs at least as many data "
                          "points as terms");
}

// Flattens the pairs, so term k sits at 2k and 2k + 1: (0, 0), (1, 0) becomes 0, 0, 1, 0. No terms
// give an empty vector, for which KrigingSystem::powers() substitutes a dummy address.
std::vector<int> trend_powers(const Trend &trend) {
  std::vector<int> powers;
  for (std::size_t k = 0; k < trend.terms(); ++k) {
    const auto [p, q] = trend.powers[k];
    if (p < 0 || q < 0)
      throw InvalidArgument("trend: term " + std::to_string(k + 1) +
                            " has a negative exponent: (" + std::to_string(p) +
                            ", " + std::to_string(q) + ")");
    powers.push_back(p);
    powers.push_back(q);
  }
  return powers;
}

std::array<double, 2> range_of(double lo, double hi, double other_width) {
  if (lo < hi) return {lo, hi};
  // With lo = hi = 5 and another width of 4, half is 2 and the range 3 to 7; if neither coordinate
  // varies, it is 4.5 to 5.5.
  double half = 0.5 * (other_width > 0.0 ? other_width : 1.0);
  // Far from zero the half width can vanish in rounding: near 1e17 doubles are 16 apart, so adding
  // 0.5 changes nothing. Scaling by the coordinate keeps the range from collapsing to zero width.
  if (lo - half == lo || lo + half == lo) half = std::fabs(lo) * 0x1p-20;
  return {lo - half, lo + half};
}

std::size_t first_dependent_column(const double *qr, std::size_t n,
                                   std::size_t m, double &largest) {
  largest = 0.0;
  for (std::size_t k = 0; k < m; ++k)
    largest = std::max(largest, std::fabs(qr[k + k * n]));
  // The negated comparison also catches NaN and an all-zero diagonal, which returns 0. For
  // diagonals 50, 3 and 4e-9 the limit is 5e-9, so column 2 is returned.
  for (std::size_t k = 0; k < m; ++k)
    if (!(std::fabs(qr[k + k * n]) > rank_tolerance * largest)) return k;
  return m;
}

void throw_coincident_data(std::size_t first, std::size_t second, double x,
                           double y, bool nugget) {
  throw_coincident(CoincidentPoints::Among::data, first, second, x, y, nugget,
                   "remove one or average them");
}

void throw_coincident(CoincidentPoints::Among among, std::size_t first,
                      std::size_t second, double x, double y, bool nugget,
                      const char *remedy) {
  // Indices arrive counted from 1 and are stored from 0. The remedy is used only with a nugget;
  // otherwise the advice is fixed.
  if (nugget)
    throw CoincidentPoints(
        among, first - 1, second - 1,
        " at " + point_text(x, y) +
            ": their covariance is that at distance 0, nugget included, so "
            "the covariance matrix is singular; " +
            remedy);
  throw CoincidentPoints(among, first - 1, second - 1,
                         ": add a nugget or remove one");
}

void check_region(const Box &r) {
  // A box of zero width or height passes; NaN fails.
  if (!(std::isfinite(r.xmin) && std::isfinite(r.xmax) &&
        std::isfinite(r.ymin) && std::isfinite(r.ymax) && r.xmin <= r.xmax &&
        r.ymin <= r.ymax))
    throw InvalidArgument("region: " + box_text(r) + " is not a finite box");
}

double recovered_se(double c0, const double *linvc, int n, const double *fnew,
                    int m, const char *subject, std::size_t index, double x,
                    double y) {
  double oo = 0.0, tt = 0.0;
  for (int j = 0; j < n; ++j) oo += linvc[j] * linvc[j];
  for (int k = 0; k < m; ++k) tt += fnew[k] * fnew[k];
  const double variance = c0 - oo + tt;
  // Any variance above the limit gives 0, even a positive one, so se_from_parts takes the square
  // root itself first. The limit scales with C(0), which makes it independent of the data's units;
  // a NaN variance fails the test and throws.
  if (variance >= -negative_variance_tolerance * c0) return 0.0;
  throw_negative_variance(variance, c0, subject, index, x, y);
}

void throw_negative_variance(double variance, double c0, const char *subject,
                             std::size_t index, double x, double y) {
  throw NegativeVariance(subject, index,
                         " " + point_text(x, y) + " is negative: " +
                             number_text(variance) + " with C(0) = " +
                             number_text(c0) +
                             "; the covariance matrix is too ill-conditioned "
                             "for this model");
}

}  // namespace tesk::detail
