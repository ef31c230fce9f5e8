// Universal kriging: a fit object that owns the library's fit arrays, and
// predictions with standard errors.
#ifndef TESK_KRIGING_HPP
#define TESK_KRIGING_HPP

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tesk/covtab.hpp"
#include "tesk/data.hpp"
#include "tesk/model.hpp"

namespace tesk {

// Polynomial trend in the coordinates, scaled onto [-1, 1] by the data's
// ranges: exponent pairs (p, q) of x^p y^q.
struct Trend {
  std::vector<std::pair<int, int>> powers;
  // Total degree 0 (constant, ordinary kriging), 1 (linear, 3 terms) or 2
  // (quadratic, 6 terms). Throws InvalidArgument for other degrees.
  static Trend degree(int degree);
  // No term: simple kriging with mean zero.
  static Trend none() { return {}; }
  std::size_t terms() const noexcept { return powers.size(); }
};

// Called between chunks of work with (done, total); may be empty.
using Progress = std::function<void(std::size_t done, std::size_t total)>;

struct KrigingOptions {
  // Where predictions will be asked for; the covariance table is built to
  // reach every distance between the data and this region (default: the
  // data's bounding box). Predicting outside it is an InvalidArgument.
  std::optional<Box> region;
  TableOptions table;
};

struct Prediction {
  std::vector<double> pred;
  std::vector<double> se;
};

class KrigingFit {
 public:
  // Fits the trend by generalised least squares under the model.
  // Throws InvalidArgument: bad points (check_points), values of another
  // length or not finite, more trend terms than points, coincident data
  // points without a nugget ("data points 14 and 88 coincide: add a nugget
  // or remove one"), a trend design without full column rank; the
  // check_model errors; ResourceError (table, or n(n+1)/2 beyond 4-byte
  // counts); NotPositiveDefinite from the library.
  KrigingFit(Points points, std::vector<double> values, Model model,
             Trend trend, const KrigingOptions &options = {});
  // The same with a covariance table chosen by the caller (it must reach
  // every distance in use).
  KrigingFit(Points points, std::vector<double> values, Model model,
             Trend trend, CovarianceTable table);

  // Predictions and standard errors at new locations, on `threads` threads
  // (0: all cores, 1: serial), identical bit for bit for any thread count
  // and any split of the locations. A variance that rounding takes slightly
  // below zero gives se 0; a clearly negative one is a NumericalError.
  // Throws InvalidArgument for bad points or points outside the region.
  Prediction predict(const Points &locations, unsigned threads = 0,
                     const Progress &progress = {}) const;
  Prediction predict(const Grid &grid, unsigned threads = 0,
                     const Progress &progress = {}) const;

  const Points &points() const noexcept { return points_; }
  const std::vector<double> &values() const noexcept { return values_; }
  const Model &model() const noexcept { return model_; }
  const Trend &trend() const noexcept { return trend_; }
  const CovarianceTable &table() const noexcept { return table_; }
  LibraryAnisotropy anisotropy() const noexcept { return anis_; }
  // The arrays the library filled, as it left them.
  std::span<const int> powers() const noexcept { return powers_; }
  std::span<const double, 2> xrange() const noexcept { return xrange_; }
  std::span<const double, 2> yrange() const noexcept { return yrange_; }
  std::span<const double> beta() const noexcept { return beta_; }
  std::span<const double> resid() const noexcept { return resid_; }
  std::span<const double> kinvres() const noexcept { return kinvres_; }
  std::span<const double> linvres() const noexcept { return linvres_; }
  std::span<const double> chol() const noexcept { return chol_; }
  std::span<const double> linvf() const noexcept { return linvf_; }
  std::span<const double> fmat() const noexcept { return fmat_; }
  std::span<const double> qr() const noexcept { return qr_; }

 private:
  Points points_;
  std::vector<double> values_;
  Model model_;
  Trend trend_;
  CovarianceTable table_;
  LibraryAnisotropy anis_;
  Box region_;
  std::vector<int> powers_;
  std::array<double, 2> xrange_{}, yrange_{};
  std::vector<double> beta_, resid_, kinvres_, linvres_, chol_, linvf_, fmat_,
      qr_;
  void fit();
};

}  // namespace tesk

#endif  // TESK_KRIGING_HPP
