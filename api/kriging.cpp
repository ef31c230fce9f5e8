// Universal kriging: checks the routines leave to their caller, the fit's
// arrays, and predictions in parallel chunks.
#include "tesk/kriging.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "library_call.hpp"
#include "number_text.hpp"
#include "parallel.hpp"
#include "tesk.h"
#include "tesk/errors.hpp"

namespace tesk {
namespace {

using detail::number_text;

// Locations per chunk of parallel work: enough to amortise a chunk's
// scratch arrays, few enough to balance the threads.
constexpr std::size_t locations_per_chunk = 64;
// A trend column whose |R(k,k)| is below this share of the largest is
// taken as a combination of the columns before it.
constexpr double rank_tolerance = 1e-10;
// Slack on distances compared with a table's reach: the table itself runs
// a little further (make_covariance_table).
constexpr double reach_slack = 1e-9;

// The kriging routines' angle for an azimuth.
double library_angle(double azimuth) {
  return (90.0 - azimuth) * 0.0174532925199433;
}

struct Metric {
  double angle;
  double ratio;
  // The distance as the library measures it.
  double operator()(double x1, double y1, double x2, double y2) const {
    return std::sqrt(kvanisdist2_(&x1, &y1, &x2, &y2, &angle, &ratio));
  }
  // Largest distance from (x, y) to a point of the box: at a corner, since
  // the distance is a norm of the separation.
  double farthest(double x, double y, const Box &b) const {
    return std::max(
        {(*this)(b.xmin, b.ymin, x, y), (*this)(b.xmax, b.ymin, x, y),
         (*this)(b.xmin, b.ymax, x, y), (*this)(b.xmax, b.ymax, x, y)});
  }
  double farthest(const Box &a, const Box &b) const {
    return std::max({farthest(a.xmin, a.ymin, b), farthest(a.xmax, a.ymin, b),
                     farthest(a.xmin, a.ymax, b), farthest(a.xmax, a.ymax, b)});
  }
};

std::string box_text(const Box &b) {
  return "[" + number_text(b.xmin) + ", " + number_text(b.xmax) + "] x [" +
         number_text(b.ymin) + ", " + number_text(b.ymax) + "]";
}

std::string point_text(double x, double y) {
  return "(" + number_text(x) + ", " + number_text(y) + ")";
}

// A range of non-zero width about a coordinate that does not vary.
std::array<double, 2> range_of(double lo, double hi, double other_width) {
  if (lo < hi) return {lo, hi};
  double half = 0.5 * (other_width > 0.0 ? other_width : 1.0);
  if (lo - half == lo || lo + half == lo) half = std::fabs(lo) * 0x1p-20;
  return {lo - half, lo + half};
}

template <class T>
T *or_dummy(std::vector<T> &v, T &dummy) {
  return v.empty() ? &dummy : v.data();
}
template <class T>
const T *or_dummy(const std::vector<T> &v, const T &dummy) {
  return v.empty() ? &dummy : v.data();
}

void check_table(const CovarianceTable &table) {
  if (table.values.size() < 3 ||
      table.values.size() >
          static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw InvalidArgument(
        "covariance table: needs 3 to 2147483647 entries, has " +
        std::to_string(table.values.size()));
  if (!(std::isfinite(table.values[0]) && table.values[0] > 0.0))
    throw InvalidArgument(
        "covariance table: step must be finite and > 0, got " +
        number_text(table.values[0]));
  for (std::size_t k = 1; k < table.values.size(); ++k)
    if (!std::isfinite(table.values[k]))
      throw InvalidArgument("covariance table: entry " + std::to_string(k) +
                            " is not finite: " + number_text(table.values[k]));
}

}  // namespace

Trend Trend::degree(int degree) {
  if (degree < 0 || degree > 2)
    throw InvalidArgument("trend: degree must be 0, 1 or 2, got " +
                          std::to_string(degree));
  Trend trend;
  for (int total = 0; total <= degree; ++total)
    for (int q = 0; q <= total; ++q) trend.powers.emplace_back(total - q, q);
  return trend;
}

KrigingFit::KrigingFit(Points points, std::vector<double> values, Model model,
                       Trend trend, const KrigingOptions &options)
    : points_(std::move(points)),
      values_(std::move(values)),
      model_(std::move(model)),
      trend_(std::move(trend)) {
  const double separation = check_inputs();
  const Metric metric{library_angle(anis_.azimuth), anis_.ratio};
  const double diameter = metric.farthest(data_box_, data_box_);
  region_ = data_box_;
  if (!options.region) {
    // Every location, with a table that runs on to where the model has
    // died out, unless that table is too large.
    try {
      table_ = make_covariance_table(model_, std::numeric_limits<double>::max(),
                                     separation, options.table);
    } catch (const ResourceError &) {
      table_ =
          make_covariance_table(model_, diameter, separation, options.table);
    }
  } else {
    region_ = *options.region;
    const Box &r = region_;
    if (!(std::isfinite(r.xmin) && std::isfinite(r.xmax) &&
          std::isfinite(r.ymin) && std::isfinite(r.ymax) && r.xmin <= r.xmax &&
          r.ymin <= r.ymax))
      throw InvalidArgument("region: " + box_text(r) + " is not a finite box");
    const double reach =
        std::max(diameter, metric.farthest(data_box_, region_));
    table_ = make_covariance_table(model_, reach, separation, options.table);
  }
  fit();
}

KrigingFit::KrigingFit(Points points, std::vector<double> values, Model model,
                       Trend trend, CovarianceTable table)
    : points_(std::move(points)),
      values_(std::move(values)),
      model_(std::move(model)),
      trend_(std::move(trend)),
      table_(std::move(table)) {
  check_table(table_);
  check_inputs();
  region_ = data_box_;
  fit();
}

double KrigingFit::check_inputs() {
  check_points(points_, "data");
  const std::size_t n = points_.size();
  if (values_.size() != n)
    throw InvalidArgument("values: " + std::to_string(values_.size()) +
                          " values for " + std::to_string(n) + " data points");
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(values_[i]))
      throw InvalidArgument("values: value " + std::to_string(i + 1) +
                            " is not finite: " + number_text(values_[i]));
  check_model(model_);
  if (n == 0)
    throw InvalidArgument("data: kriging needs at least one data point");
  // The library counts the packed matrix's n(n+1)/2 entries in a 4-byte
  // integer.
  constexpr std::size_t most_points = 65535;
  if (n > most_points)
    throw ResourceError("data: " + std::to_string(n) +
                        " points need a packed covariance matrix of " +
                        std::to_string(n * (n + 1) / 2) +
                        " values, beyond 4-byte counts; at most " +
                        std::to_string(most_points) + " points are possible");
  const std::size_t m = trend_.terms();
  if (m > n)
    throw InvalidArgument("trend: " + std::to_string(m) + " terms for " +
                          std::to_string(n) +
                          " data points; a trend needs at least as many data "
                          "points as terms");
  powers_.clear();
  for (std::size_t k = 0; k < m; ++k) {
    const auto [p, q] = trend_.powers[k];
    if (p < 0 || q < 0)
      throw InvalidArgument("trend: term " + std::to_string(k + 1) +
                            " has a negative exponent: (" + std::to_string(p) +
                            ", " + std::to_string(q) + ")");
    powers_.push_back(p);
    powers_.push_back(q);
  }

  data_box_ = bounding_box(points_);
  const double width_x = data_box_.xmax - data_box_.xmin;
  const double width_y = data_box_.ymax - data_box_.ymin;
  xrange_ = range_of(data_box_.xmin, data_box_.xmax, width_y);
  yrange_ = range_of(data_box_.ymin, data_box_.ymax, width_x);
  anis_ = library_anisotropy(model_.anisotropy());

  // Smallest distance between data points, as the library measures it; a
  // distance of 0 means the two points coincide.
  const Metric metric{library_angle(anis_.azimuth), anis_.ratio};
  const std::vector<double> &x = points_.x, &y = points_.y;
  double smallest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const double d = metric(x[i], y[i], x[j], y[j]);
      if (d == 0.0) {
        const std::string pair = "data points " + std::to_string(i + 1) +
                                 " and " + std::to_string(j + 1) + " coincide";
        if (model_.nugget() > 0.0)
          throw InvalidArgument(
              pair + " at " + point_text(x[i], y[i]) +
              ": their covariance is that at distance 0, nugget included, so "
              "the covariance matrix is singular; remove one or average them");
        throw InvalidArgument(pair + ": add a nugget or remove one");
      }
      smallest = std::min(smallest, d);
    }
  return smallest;
}

void KrigingFit::fit() {
  const std::size_t count = points_.size(), terms = trend_.terms();
  const int n = static_cast<int>(count), m = static_cast<int>(terms);
  const int nwork = std::max(1, 2 * m);
  std::vector<double> work;
  try {
    beta_.assign(terms, 0.0);
    resid_.assign(count, 0.0);
    kinvres_.assign(count, 0.0);
    linvres_.assign(count, 0.0);
    chol_.assign(count * (count + 1) / 2, 0.0);
    linvf_.assign(count * terms, 0.0);
    fmat_.assign(count * terms, 0.0);
    qr_.assign(count * terms, 0.0);
    work.assign(static_cast<std::size_t>(nwork), 0.0);
  } catch (const std::bad_alloc &) {
    throw ResourceError("kriging fit: not enough memory for the arrays of " +
                        std::to_string(count) + " data points (" +
                        std::to_string(count * (count + 1) / 2) +
                        " values in the covariance factor)");
  }
  const double azimuth = anis_.azimuth, ratio = anis_.ratio;
  const int ntab = table_.size();
  int no_power = 0;
  double no_term[1] = {0.0};
  // OpenBLAS's threads slow the packed factorisation's level-2 steps down
  // (by more than ten times at n = 2000 on a busy machine).
  const detail::SerialBlas serial_blas;
  detail::call_library("kvukrige_", [&] {
    kvukrige_(points_.x.data(), points_.y.data(), values_.data(), &n,
              or_dummy(powers_, no_power), &m, xrange_.data(), yrange_.data(),
              &azimuth, &ratio, table_.values.data(), &ntab,
              or_dummy(beta_, no_term[0]), resid_.data(), kinvres_.data(),
              linvres_.data(), chol_.data(), or_dummy(linvf_, no_term[0]),
              or_dummy(fmat_, no_term[0]), or_dummy(qr_, no_term[0]),
              work.data(), &nwork);
  });

  // Rank of the design, from the diagonal of R (QR without pivoting: a
  // small |R(k,k)| means column k is nearly a combination of those before).
  double largest = 0.0;
  for (std::size_t k = 0; k < terms; ++k)
    largest = std::max(largest, std::fabs(qr_[k + k * count]));
  for (std::size_t k = 0; k < terms; ++k) {
    const double r = std::fabs(qr_[k + k * count]);
    if (!(r > rank_tolerance * largest)) {
      const auto [p, q] = trend_.powers[k];
      throw InvalidArgument(
          "trend: the design has no full column rank over the " +
          std::to_string(count) + " data points: |R(" + std::to_string(k + 1) +
          "," + std::to_string(k + 1) + ")| = " + number_text(r) +
          " against a largest |R(k,k)| of " + number_text(largest) + " (term " +
          std::to_string(k + 1) + ", exponents (" + std::to_string(p) + ", " +
          std::to_string(q) + ")); remove the term or use a lower degree");
    }
  }
}

void KrigingFit::check_reach(const Points &locations) const {
  if (!(table_.valid_to < std::numeric_limits<double>::infinity())) return;
  const Metric metric{library_angle(anis_.azimuth), anis_.ratio};
  const double allowed = table_.valid_to * (1.0 + reach_slack);
  for (std::size_t i = 0; i < locations.size(); ++i) {
    const double x = locations.x[i], y = locations.y[i];
    const double d = metric.farthest(x, y, data_box_);
    if (d > allowed)
      throw InvalidArgument(
          "new locations: location " + std::to_string(i + 1) + " at " +
          point_text(x, y) + " is up to " + number_text(d) +
          " from the data, beyond the covariance table's reach of " +
          number_text(table_.valid_to) + " (built for the region " +
          box_text(region_) +
          "); give KrigingOptions::region a box that holds the new locations");
  }
}

double KrigingFit::recover_variance(const Points &locations, std::size_t i,
                                    std::vector<double> &cnew,
                                    std::vector<double> &linvc,
                                    std::vector<double> &fnew) const {
  const int n = static_cast<int>(points_.size());
  const int m = static_cast<int>(trend_.terms());
  const double azimuth = anis_.azimuth, ratio = anis_.ratio;
  const int ntab = table_.size(), one = 1;
  int no_power = 0;
  const double no_term = 0.0;
  double pred = 0.0, se = 0.0;
  detail::call_library("kvpredkrige_", [&] {
    kvpredkrige_(points_.x.data(), points_.y.data(), &n,
                 or_dummy(powers_, no_power), &m, xrange_.data(),
                 yrange_.data(), &azimuth, &ratio, table_.values.data(), &ntab,
                 chol_.data(), or_dummy(linvf_, no_term), kinvres_.data(),
                 or_dummy(qr_, no_term), or_dummy(beta_, no_term),
                 &locations.x[i], &locations.y[i], &one, &pred, &se,
                 cnew.data(), linvc.data(), fnew.data());
  });
  // What kvpredkrige_ leaves: o = L^-1 c0 in linvc, t in fnew.
  double oo = 0.0, tt = 0.0;
  for (int j = 0; j < n; ++j) oo += linvc[j] * linvc[j];
  for (int k = 0; k < m; ++k) tt += fnew[k] * fnew[k];
  const double c0 = table_.values[1];
  const double variance = c0 - oo + tt;
  if (variance >= -negative_variance_tolerance * c0) return 0.0;
  throw NumericalError(
      "kriging: the variance at new location " + std::to_string(i + 1) + " " +
      point_text(locations.x[i], locations.y[i]) + " is negative: " +
      number_text(variance) + " with C(0) = " + number_text(c0) +
      "; the covariance matrix is too ill-conditioned for this model");
}

Prediction KrigingFit::predict(const Points &locations, unsigned threads,
                               const Progress &progress) const {
  check_points(locations, "new locations");
  check_reach(locations);
  const std::size_t count = locations.size();
  Prediction out;
  try {
    out.pred.assign(count, 0.0);
    out.se.assign(count, 0.0);
  } catch (const std::bad_alloc &) {
    throw ResourceError("predict: not enough memory for the results at " +
                        std::to_string(count) + " locations");
  }
  const std::size_t data = points_.size(), terms = trend_.terms();
  auto chunk = [&](std::size_t begin, std::size_t end) {
    std::vector<double> cnew(data), linvc(data),
        fnew(std::max<std::size_t>(terms, 1));
    const int n = static_cast<int>(data), m = static_cast<int>(terms);
    const int nnew = static_cast<int>(end - begin);
    const double azimuth = anis_.azimuth, ratio = anis_.ratio;
    const int ntab = table_.size();
    int no_power = 0;
    const double no_term = 0.0;
    detail::call_library("kvpredkrige_", [&] {
      kvpredkrige_(
          points_.x.data(), points_.y.data(), &n, or_dummy(powers_, no_power),
          &m, xrange_.data(), yrange_.data(), &azimuth, &ratio,
          table_.values.data(), &ntab, chol_.data(), or_dummy(linvf_, no_term),
          kinvres_.data(), or_dummy(qr_, no_term), or_dummy(beta_, no_term),
          &locations.x[begin], &locations.y[begin], &nnew, &out.pred[begin],
          &out.se[begin], cnew.data(), linvc.data(), fnew.data());
    });
    for (std::size_t i = begin; i < end; ++i)
      if (std::isnan(out.se[i]))
        out.se[i] = recover_variance(locations, i, cnew, linvc, fnew);
  };
  detail::parallel_chunks(count, locations_per_chunk, threads, chunk, progress);
  return out;
}

Prediction KrigingFit::predict(const Grid &grid, unsigned threads,
                               const Progress &progress) const {
  return predict(grid.points(), threads, progress);
}

}  // namespace tesk
