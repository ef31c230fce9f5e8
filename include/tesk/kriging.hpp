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

#include "tesk/common.hpp"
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

struct KrigingOptions {
  // Where predictions will be asked for. Without a region the covariance
  // table runs on to the model's effective range, where the covariance has
  // fallen below the table's error bound, and every location can be
  // predicted; when that table would exceed TableOptions::max_entries, it
  // reaches the distances between the data only, and predictions outside
  // the data's bounding box may be refused. With a region the table
  // reaches every distance between the data and the region (or stops at
  // the effective range, if shorter). Predicting at a location farther
  // from the data than the table reaches (possible only outside the
  // region) is an InvalidArgument.
  std::optional<Box> region;
  TableOptions table;
};

struct Prediction {
  std::vector<double> pred;
  std::vector<double> se;
};

// A variance sum within this share of C(0) below zero counts as rounding
// of a true variance of zero (at or next to a data point): se 0.
inline constexpr double negative_variance_tolerance = 1e-10;

// Universal kriging through the library's kvukrige_ and kvpredkrige_. The
// object owns every array the fit fills and keeps them as the library left
// them; predict only reads them, so one fit serves many threads.
//
// The trend is scaled by the data's x and y ranges (xrange(), yrange()).
// A coordinate that is the same at every data point gets a range of the
// other coordinate's width (or 1) centred on it, so that scaling is
// defined; a trend term in that coordinate then has no full column rank
// and is refused. The least-squares workspace has max(1, 2 * terms)
// entries, LAPACK's minimum for dgels.
class KrigingFit {
 public:
  // Fits the trend by generalised least squares under the model, with a
  // covariance table made by make_covariance_table for the distances
  // between the data and between the data and options.region.
  // Throws InvalidArgument: bad points (check_points), values of another
  // length or not finite, no data point, more trend terms than points, a
  // negative exponent, a trend design without full column rank (|R(k,k)|
  // below 1e-10 times the largest |R(j,j)|), a region that is not a finite
  // box; coincident data points (exactly equal coordinates): without a
  // nugget "data points 14 and 88 coincide: add a nugget or remove one";
  // with one too, since the library gives coincident points the covariance
  // at distance 0, nugget included, which makes the covariance matrix
  // singular: remove or average them. The check_model errors;
  // ResourceError (table, memory, or n(n+1)/2 beyond 4-byte counts);
  // NotPositiveDefinite from the library.
  KrigingFit(Points points, std::vector<double> values, Model model,
             Trend trend, const KrigingOptions &options = {});
  // The same with a covariance table chosen by the caller (it must reach
  // every distance in use; locations are checked against its valid_to).
  // Throws InvalidArgument also for a table of fewer than 3 entries, a
  // step that is not > 0, or a value that is not finite.
  KrigingFit(Points points, std::vector<double> values, Model model,
             Trend trend, CovarianceTable table);

  // Predictions and standard errors at new locations, on `threads` threads
  // (0: all cores, 1: serial), identical bit for bit for any thread count
  // and any split of the locations, and to a kvpredkrige_ call with the
  // fit's arrays. Where rounding takes the variance sum below zero (the
  // library's se is then NaN), the sum is formed again from what
  // kvpredkrige_ leaves for that location, C(0) - o.o + t.t: within
  // negative_variance_tolerance * C(0) of zero se is 0, below that a
  // NumericalError naming the location and the value.
  // Throws InvalidArgument for bad points or points beyond the table's
  // reach; ResourceError when the results do not fit in memory.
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
  Box region_;    // what the table was built for
  Box data_box_;  // bounding box of the data
  std::vector<int> powers_;
  std::array<double, 2> xrange_{}, yrange_{};
  std::vector<double> beta_, resid_, kinvres_, linvres_, chol_, linvf_, fmat_,
      qr_;
  double check_inputs();  // returns the smallest distance between data points
  void fit();
  void check_reach(const Points &locations) const;
  double recover_variance(const Points &locations, std::size_t i,
                          std::vector<double> &cnew, std::vector<double> &linvc,
                          std::vector<double> &fnew) const;
};

}  // namespace tesk

#endif  // TESK_KRIGING_HPP
