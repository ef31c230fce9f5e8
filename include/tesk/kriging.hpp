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
#include <string>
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

// A covariate of external drift: its name (used in messages) and its
// values at the data points, in their order.
struct Covariate {
  std::string name;
  std::span<const double> values;
};

// Block kriging: the mean over a width x height block centred at each
// location, discretised by points x points points (4 x 4 by default, as
// gstat). gauss: the Gauss-Legendre nodes and weights of `points` points
// in each direction, gstat's default discretisation; regular: the centres
// of points x points equal sub-cells, equal weights.
struct Block {
  enum class Rule { gauss, regular };
  double width = 0, height = 0;
  std::size_t points = 4;
  Rule rule = Rule::gauss;
};

// The kriging variants, one struct for every kriging call that takes them
// (KrigingOptions, CrossValidationOptions, SimulationOptions). Default: the
// universal kriging of the trend alone.
//
// - mean: simple kriging with this known mean; the trend must have no
//   term and there is no drift.
// - drift: external drift. The trend's design is its polynomial terms and,
//   after them, one column per covariate, each mapped onto [-1, 1] by its
//   range over the data (the same scaling as the coordinates); the rank
//   check runs on that scaled design and names the offending covariate.
//   The values at new locations go in PredictOptions::drift.
// - block: predictions of block means (global and local kriging; the
//   neighbourhood is searched from the block's centre). Point-to-block and
//   block-to-block covariances are weighted averages over the
//   discretisation. The nugget (white noise) averages out of a block's
//   mean: it enters a point-to-block covariance only where the datum
//   coincides with a discretisation point, and no block-to-block
//   covariance (as in gstat). Polynomial trend terms are averaged over the
//   discretisation; a covariate takes the value given for the location.
// - lognormal: kriges log(values) and back-transforms (Journel 1980;
//   Cressie 1993, section 3.2.2): with s2 the kriging variance of the
//   logarithm, simple kriging gives exp(pred + s2 / 2), ordinary kriging
//   exp(pred + s2 / 2 + mu) with mu the Lagrange multiplier of
//   K lambda + 1 mu = c; the standard error is pred * sqrt(exp(s2) - 1),
//   the conditional standard deviation of a lognormal variable (exact for
//   simple kriging of a Gaussian logarithm, an approximation for ordinary
//   kriging). Only with a constant trend or a known mean (the mean of the
//   logarithm), without drift or blocks; every value must be > 0.
struct KrigingVariant {
  std::optional<double> mean;
  std::vector<Covariate> drift;
  std::optional<Block> block;
  bool lognormal = false;
  // Whether anything differs from universal kriging of the trend alone.
  bool active() const noexcept {
    return mean || !drift.empty() || block || lognormal;
  }
};

// How a fit is made. Of the RunOptions the constructors use `stop`: it is
// polled between the stages of the work (before and after the
// factorisation of a global fit, and above 1,024 data between the tiles of
// that factorisation), and when it asks they throw Interrupted and keep
// nothing. Above 1,024 data the global fit's factorisation runs on
// `threads` and reports `progress` (steps done, steps) on the calling
// thread; other fits report none.
struct KrigingOptions : RunOptions {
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
  KrigingVariant variant;
};

// Predictions at locations, in their order (a grid's cells x fastest),
// from global or local kriging: predicted values and kriging standard
// errors (not variances). A location that could not be predicted (local
// kriging: too few neighbours, or a trend without full column rank in its
// neighbourhood; with external drift, a covariate missing (NaN) at the
// location, as gstat leaves such a location without a prediction) has NaN
// in both and is counted in `missing`; global kriging predicts every
// other location. `missing_drift` counts the locations without a
// prediction for a missing covariate (also in `missing`).
struct Prediction {
  std::vector<double> pred;
  std::vector<double> se;
  std::size_t missing = 0;
  std::size_t missing_drift = 0;
  std::size_t size() const noexcept { return pred.size(); }
};

// How a prediction runs: `threads`, `progress` (called with (locations
// done, locations) on the calling thread) and `stop` (polled between
// chunks of locations on the calling thread; the call then throws
// Interrupted and returns nothing). Results never depend on them.
struct PredictOptions : RunOptions {
  // External drift: the covariates at the locations (a grid's cells, x
  // fastest), in the order of KrigingVariant::drift. NaN is a missing
  // value: that location gets no prediction (Prediction::missing_drift);
  // an infinite covariate is an InvalidArgument.
  std::vector<std::span<const double>> drift;
};

// A variance sum within this share of C(0) below zero counts as rounding
// of a true variance of zero (at or next to a data point): se 0.
inline constexpr double negative_variance_tolerance = 1e-10;

namespace detail {
class KrigingSystem;
class VariantSystem;
struct FitState;
const KrigingSystem &system_of(const KrigingFit &fit);
const VariantSystem *variant_system_of(const KrigingFit &fit);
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
// Above 1,024 data the covariance matrix is built and factored by tiles on
// options.threads threads (0: all cores), the same bits for any count; the
// factor then differs from the library's own (kvukrige_) in its last bits,
// and the fit's peak memory holds the packed factor twice. Up to 1,024
// data the fit is kvukrige_'s, bit for bit, on one thread.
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
  // 4-byte counts); NotPositiveDefinite (the library's message and failing
  // minor, tiled or not); Interrupted when options.stop asks (above 1,024
  // data also between the factorisation's tiles).
  // With options.variant (KrigingVariant), the variant's errors as
  // InvalidArgument: a mean with trend terms or drift; a covariate of
  // another length, not finite, constant at the data ("drift: covariate
  // 'dist' is the same at every data point ...") or a combination of the
  // columns before it (named, with its |R(k,k)|); a block not > 0;
  // lognormal with a value <= 0 (the first named), drift, a block or a
  // trend other than the constant. The covariates are copied.
  KrigingFit(DataView data, Model model, Trend trend,
             const KrigingOptions &options = {});
  // The same with a covariance table chosen by the caller (it must reach
  // every distance in use; locations are checked against its valid_to).
  // Its entry 1 is taken as C(0) with the model's nugget.
  // Throws InvalidArgument also for a table of fewer than 3 entries, a
  // step that is not > 0, or a value that is not finite.
  // `run`: threads and stop of the fit (see KrigingOptions).
  KrigingFit(DataView data, Model model, Trend trend, CovarianceTable table,
             const RunOptions &run = {});

  // Predictions and standard errors at new locations, identical bit for
  // bit for any thread count and any split of the locations, and, where no
  // location lies within half a table step of a datum without coinciding
  // with it, to one kvpredkrige_ call with the fit's arrays. Where
  // rounding takes the variance sum below zero (the library's se is then
  // NaN), the sum is formed again from what kvpredkrige_ leaves for that
  // location, C(0) - o.o + t.t: within negative_variance_tolerance * C(0)
  // of zero se is 0, below that a NegativeVariance naming the location
  // (its place in `locations`, or the grid's cell), its coordinates and
  // the value, with the smoothness hint for a Gau or Mat (nu >= 2) model
  // without a nugget. missing is 0.
  // Throws InvalidArgument for bad points or points beyond the table's
  // reach, and for options.drift without one column of finite values at
  // each location per covariate of the fit; ResourceError when the
  // results do not fit in memory; Interrupted when options.stop asks.
  // A variant's predictions follow the formulas of kvpredkrige_ with the
  // general design, not its bits.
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
  friend const detail::VariantSystem *detail::variant_system_of(
      const KrigingFit &);
};

}  // namespace tesk

#endif  // TESK_KRIGING_HPP
