// Distance range, variogram cloud and directional experimental variograms.
#ifndef TESK_VARIOGRAM_HPP
#define TESK_VARIOGRAM_HPP

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/data.hpp"

namespace tesk {

inline constexpr double unlimited = std::numeric_limits<double>::infinity();

// Smallest and largest distance between two points of a set.
struct DistanceRange {
  double min = 0, max = 0;
};
// Throws InvalidArgument for fewer than two points or bad coordinates
// (check_points), ResourceError for more points than a 4-byte count holds.
DistanceRange distance_range(const Points &points);

// A direction: azimuth in degrees clockwise from north, half-tolerance in
// degrees (90 keeps every direction, each pair used once; above 90 up to
// 180 uses every pair in both orientations; 0 keeps only pairs on the
// direction's line, to 4-byte precision) and the largest perpendicular
// offset of a pair from the direction's line. The cloud applies the
// bandwidth only when angle_tol < 90; the binned variogram always.
struct Direction {
  double azimuth = 0;
  double angle_tol = 90;
  double bandwidth = unlimited;
};

// The variogram cloud: every pair (i, j), i < j (0-based), within
// max_dist and the direction's limits, with its distance and, when values
// are given, half the squared difference of the values.
struct CloudOptions {
  double max_dist = unlimited;
  Direction direction;
};
struct Cloud {
  std::vector<int> i, j;
  std::vector<double> dist;
  std::vector<double> gamma;  // 0.5 * (z[i] - z[j])^2; empty without values
  std::size_t size() const noexcept { return dist.size(); }
};
// Counts the pairs, sizes the arrays, then lists them, in the order of i,
// then j. values may be empty; otherwise one finite value per point.
// Throws InvalidArgument (bad points, values of another length or not
// finite, azimuth not finite, max_dist negative or NaN, angle_tol outside
// [0, 180], bandwidth negative or NaN), ResourceError when the count does
// not fit a 4-byte integer or the arrays cannot be allocated.
Cloud variogram_cloud(const Points &points, const std::vector<double> &values,
                      const CloudOptions &options);

// The nine estimators, by the names people use.
enum class Estimator {
  semivariogram = 1,
  cross_semivariogram = 2,
  covariance = 3,
  correlogram = 4,
  general_relative = 5,
  pairwise_relative = 6,
  logarithmic = 7,
  rodogram = 8,
  madogram = 9,
};
// Parses a name ("semivariogram", "cross-semivariogram" or "cross",
// "covariance", "correlogram", "general-relative", "pairwise-relative",
// "logarithmic" or "log", "rodogram", "madogram"; case-insensitive, '-'
// or '_'). Throws InvalidArgument naming the accepted names.
Estimator parse_estimator(std::string_view name);
// The first of the names above, which parse_estimator reads back.
std::string_view estimator_name(Estimator estimator);

// One variogram: the tail and head variable (indices into the sample's
// variables; equal for a direct variogram) and the estimator.
struct VariogramSpec {
  std::size_t tail = 0;
  std::size_t head = 0;
  Estimator estimator = Estimator::semivariogram;
};

// Lag and direction settings. Unset lag values default as in gstat: cutoff
// one third of the bounding-box diagonal, 15 lags, lag size cutoff / 15,
// lag tolerance half the lag size. With only the lag size given, n_lags is
// cutoff / lag_size rounded (at least 1); with only n_lags given (>= 1),
// the lag size is cutoff / n_lags. The cutoff serves only to derive what
// is missing; when both lag size and n_lags are given it is not used.
struct VariogramOptions {
  std::optional<double> lag_size;
  std::optional<int> n_lags;
  std::optional<double> lag_tol;
  std::optional<double> cutoff;
  std::vector<Direction> directions{Direction{}};
  bool robust = false;  // Cressie-Hawkins estimate for the semivariogram
  double trim_low = -unlimited;
  double trim_high = unlimited;
  // 0: all cores; 1: serial. The pairs are split into fixed blocks of tail
  // points whatever the thread count, so the result does not depend on it;
  // up to about 2^20 pairs (one block) it is kvvariogrm_'s bit for bit,
  // beyond that its 8-byte sums are added in another order.
  unsigned threads = 0;
};

// One lag class of one variogram in one direction.
struct LagRow {
  std::size_t direction, variogram, lag;  // lag 0 is the zero lag
  double npairs, dist, gamma, tail_mean, head_mean, tail_var, head_var;
};

// The result table, indexed by direction, variogram and lag class. The
// classes are centred on multiples of the lag size, not bounded by them:
//   lag 0:     the zero lag, separations d <= 1e-5 (every point with
//              itself, and coincident points);
//   lag k + 1: separations d > 1e-5 nearest to k * lag_size and within
//              lag_tol of it, k = 0..n_lags; with the default lag_tol of
//              half a lag that is [(k - 1/2) lag_size, (k + 1/2) lag_size),
//              and lag 1 holds only the short separations d < lag_size / 2.
// So a gstat bin [j w, (j+1) w) is not one class here: with lag size w the
// class lag k + 1 straddles the gstat bin boundary k w. Pairs farther than
// (n_lags + 1/2) * lag_size are not used. The distances are 4-byte:
// coordinates beyond about 7 significant digits (large map coordinates)
// lose precision; subtract an origin first. lag_size and lag_tol are the
// 4-byte values the library used. The arrays are laid out as the library
// leaves them: lag fastest, then variogram, then direction. Empty classes
// are 0 in every array.
struct ExperimentalVariogram {
  double lag_size = 0, lag_tol = 0;
  int n_lags = 0;
  std::vector<Direction> directions;
  std::vector<VariogramSpec> variograms;
  bool robust = false;
  std::vector<double> npairs, dist, gamma, tail_mean, head_mean, tail_var,
      head_var;
  std::size_t classes() const noexcept { return std::size_t(n_lags) + 2; }
  std::size_t index(std::size_t direction, std::size_t variogram,
                    std::size_t lag) const noexcept {
    return classes() * (direction * variograms.size() + variogram) + lag;
  }
  // Throws InvalidArgument for an index out of range.
  LagRow row(std::size_t direction, std::size_t variogram,
             std::size_t lag) const;
  // Centre of lag class `lag`: 0 for lag 0 and lag 1, (lag - 1) * lag_size
  // after.
  double centre(std::size_t lag) const noexcept {
    return lag == 0 ? 0.0 : static_cast<double>(lag - 1) * lag_size;
  }
};

// The largest result table experimental_variogram allocates:
// (n_lags + 2) * directions * variograms classes (seven arrays of 8-byte
// reals, 1 GiB in all).
inline constexpr std::size_t max_variogram_classes = std::size_t{1} << 24;

// Experimental variograms of a sample for every spec and direction in one
// call. Data are passed to the library as 4-byte reals. The robust option
// applies to the semivariogram specs; a value counts when trim_low <= v <
// trim_high.
// Throws InvalidArgument: bad points (check_points), fewer than two
// points, no spec or no direction, a spec naming a missing variable, a
// cross-semivariogram with tail == head, a variable of another length or
// with a value that is not finite (use make_sample to drop missing
// values), coordinates or values beyond 4-byte range, lag size <= 0 or not
// finite (also when derived from a cutoff of 0), n_lags < 0, or so large
// that (n_lags + 2) * directions * variograms overflows, a cutoff <= 0,
// lag_tol <= 0 or NaN, an azimuth not finite, angle_tol outside [0, 180],
// bandwidth negative or NaN, trim limits NaN or trim_low >= trim_high.
// ResourceError: more classes than max_variogram_classes, more points than
// a 4-byte count holds.
ExperimentalVariogram experimental_variogram(
    const Sample &sample, const std::vector<VariogramSpec> &specs,
    const VariogramOptions &options = {});
// The same for the sample's first variable and one estimator.
ExperimentalVariogram experimental_variogram(
    const Sample &sample, Estimator estimator = Estimator::semivariogram,
    const VariogramOptions &options = {});

}  // namespace tesk

#endif  // TESK_VARIOGRAM_HPP
