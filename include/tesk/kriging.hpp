// Universal kriging: a fit object that keeps the data and the library's fit
// arrays, and predictions with standard errors.
#ifndef TESK_KRIGING_HPP
#define TESK_KRIGING_HPP

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tesk/common.hpp"
#include "tesk/covtab.hpp"
#include "tesk/data.hpp"
#include "tesk/model.hpp"

namespace tesk {

class KrigingFit;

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

// Predictions at locations, in their order (a grid's cells x fastest),
// from global or local kriging: predicted values and kriging standard
// errors (not variances). A location that could not be predicted (local
// kriging: too few neighbours, or a trend without full column rank in its
// neighbourhood) has NaN in both and is counted in `missing`; global
// kriging predicts every location.
struct Prediction {
  std::vector<double> pred;
  std::vector<double> se;
  std::size_t missing = 0;
  std::size_t size() const noexcept { return pred.size(); }
};

// How a prediction runs: `threads`, `progress` (called with (locations
// done, locations) on the calling thread) and `stop` (polled between
// chunks of locations on the calling thread; the call then throws
// Interrupted and returns nothing). Results never depend on them.
struct PredictOptions : RunOptions {};

// A variance sum within this share of C(0) below zero counts as rounding
// of a true variance of zero (at or next to a data point): se 0.
inline constexpr double negative_variance_tolerance = 1e-10;

namespace detail {
class KrigingSystem;
struct FitState;
const KrigingSystem &system_of(const KrigingFit &fit);
}  // namespace detail

// Universal kriging through the library's kvukrige_ and kvpredkrige_. The
// object keeps a copy of the data and the library's fit arrays as the
// library left them; predict only reads them, so one fit serves many
// threads. Copies share the (immutable) fit.
//
// The trend is scaled by the data's x and y ranges. A coordinate that is
// the same at every data point gets a range of the other coordinate's
// width (or 1) centred on it, so that scaling is defined; a trend term in
// that coordinate then has no full column rank and is refused.
//
// The nugget belongs to distance 0: a location that coincides with a
// datum (distance exactly 0) takes the datum's full covariance, nugget
// included, and so the datum's value with se 0; any other location gets
// the covariance without the nugget, however close to a datum it is.
class KrigingFit {
 public:
  // Fits the trend by generalised least squares under the model to the
  // data's one variable, with a covariance table made by
  // make_covariance_table for the distances between the data and between
  // the data and options.region. The data are copied.
  // Throws InvalidArgument: bad points (check_points), no variable or more
  // than one, values of another length or not finite, no data point, more
  // trend terms than points, a negative exponent, a trend design without
  // full column rank (|R(k,k)| below 1e-10 times the largest |R(j,j)|), a
  // region that is not a finite box; coincident data points (exactly equal
  // coordinates): without a nugget "data points 14 and 88 coincide: add a
  // nugget or remove one"; with one too, since the library gives
  // coincident points the covariance at distance 0, nugget included, which
  // makes the covariance matrix singular: remove or average them. The
  // check_model errors; ResourceError (table, memory, or n(n+1)/2 beyond
  // 4-byte counts); NotPositiveDefinite from the library.
  KrigingFit(DataView data, Model model, Trend trend,
             const KrigingOptions &options = {});
  // The same with a covariance table chosen by the caller (it must reach
  // every distance in use; locations are checked against its valid_to).
  // Its entry 1 is taken as C(0) with the model's nugget.
  // Throws InvalidArgument also for a table of fewer than 3 entries, a
  // step that is not > 0, or a value that is not finite.
  KrigingFit(DataView data, Model model, Trend trend, CovarianceTable table);

  // Predictions and standard errors at new locations, identical bit for
  // bit for any thread count and any split of the locations, and, where no
  // location lies within half a table step of a datum without coinciding
  // with it, to one kvpredkrige_ call with the fit's arrays. Where
  // rounding takes the variance sum below zero (the library's se is then
  // NaN), the sum is formed again from what kvpredkrige_ leaves for that
  // location, C(0) - o.o + t.t: within negative_variance_tolerance * C(0)
  // of zero se is 0, below that a NumericalError naming the location and
  // the value. missing is 0.
  // Throws InvalidArgument for bad points or points beyond the table's
  // reach; ResourceError when the results do not fit in memory;
  // Interrupted when options.stop asks.
  Prediction predict(PointsView locations,
                     const PredictOptions &options = {}) const;
  // The grid's cells, computed by blocks of rows without listing every
  // cell centre; the same bits as predict(grid.points()). A block of rows
  // (grid.rows(first, count)) gives those rows of the whole grid's result.
  // Throws as predict(locations) does, and as Grid::points for a bad grid.
  Prediction predict(const Grid &grid, const PredictOptions &options = {}) const;

  const Points &points() const noexcept;
  const std::vector<double> &values() const noexcept;
  const Model &model() const noexcept;
  const Trend &trend() const noexcept;
  const CovarianceTable &table() const noexcept;

 private:
  std::shared_ptr<const detail::FitState> state_;
  friend const detail::KrigingSystem &detail::system_of(const KrigingFit &);
};

}  // namespace tesk

#endif  // TESK_KRIGING_HPP
