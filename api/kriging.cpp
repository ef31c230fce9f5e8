// Universal kriging: checks the routines leave to their caller, the fit's
// arrays, and predictions in parallel chunks.
#include "tesk/kriging.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "kriging_rules.hpp"
#include "library_call.hpp"
#include "number_text.hpp"
#include "parallel.hpp"
#include "tesk.h"
#include "tesk/errors.hpp"

namespace tesk {
namespace {

using detail::library_angle;
using detail::number_text;
using detail::point_text;

// Locations per chunk of parallel work: enough to amortise a chunk's
// scratch arrays, few enough to balance the threads.
constexpr std::size_t locations_per_chunk = 64;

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
    return detail::farthest_between(
        a, b,
        [this](double x, double y, const Box &c) { return farthest(x, y, c); });
  }
};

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
  table_ = detail::table_for(
      model_, data_box_, diameter, separation, options, std::nullopt,
      [&](const Box &region) { return metric.farthest(data_box_, region); },
      region_);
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
  detail::check_fit_data(points_, values_, model_);
  const std::size_t n = points_.size();
  // The library counts the packed matrix's n(n+1)/2 entries in a 4-byte
  // integer.
  constexpr std::size_t most_points = 65535;
  if (n > most_points)
    throw ResourceError("data: " + std::to_string(n) +
                        " points need a packed covariance matrix of " +
                        std::to_string(n * (n + 1) / 2) +
                        " values, beyond 4-byte counts; at most " +
                        std::to_string(most_points) + " points are possible");
  detail::check_trend_terms(trend_.terms(), n);
  powers_ = detail::trend_powers(trend_);

  data_box_ = bounding_box(points_);
  const double width_x = data_box_.xmax - data_box_.xmin;
  const double width_y = data_box_.ymax - data_box_.ymin;
  xrange_ = detail::range_of(data_box_.xmin, data_box_.xmax, width_y);
  yrange_ = detail::range_of(data_box_.ymin, data_box_.ymax, width_x);
  anis_ = library_anisotropy(model_.anisotropy());

  // Smallest distance between data points, as the library measures it; a
  // distance of 0 means the two points coincide.
  const Metric metric{library_angle(anis_.azimuth), anis_.ratio};
  const std::vector<double> &x = points_.x, &y = points_.y;
  double smallest = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const double d = metric(x[i], y[i], x[j], y[j]);
      if (d == 0.0)
        detail::throw_coincident_data(i + 1, j + 1, x[i], y[i],
                                      model_.nugget() > 0.0);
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

  // The rank of the trend design.
  double largest = 0.0;
  const std::size_t k =
      detail::first_dependent_column(qr_.data(), count, terms, largest);
  if (k < terms) {
    const auto [p, q] = trend_.powers[k];
    throw InvalidArgument(
        "trend: the design has no full column rank over the " +
        std::to_string(count) + " data points: |R(" + std::to_string(k + 1) +
        "," + std::to_string(k + 1) +
        ")| = " + number_text(std::fabs(qr_[k + k * count])) +
        " against a largest |R(k,k)| of " + number_text(largest) + " (term " +
        std::to_string(k + 1) + ", exponents (" + std::to_string(p) + ", " +
        std::to_string(q) + ")); remove the term or use a lower degree");
  }
}

void KrigingFit::check_reach(const Points &locations) const {
  const Metric metric{library_angle(anis_.azimuth), anis_.ratio};
  detail::check_reach(
      locations, table_, region_, "from the data",
      [&](double x, double y) { return metric.farthest(x, y, data_box_); });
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
  return detail::recovered_se(table_.values[1], linvc.data(), n, fnew.data(), m,
                              "kriging: the variance at new location " +
                                  std::to_string(i + 1) + " " +
                                  point_text(locations.x[i], locations.y[i]));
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
