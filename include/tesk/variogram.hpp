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
// Throws InvalidArgument for fewer than two points or bad coordinates.
DistanceRange distance_range(const Points &points);

// A direction: azimuth in degrees clockwise from north, half-tolerance in
// degrees (90 keeps every direction, each pair used once; above 90 up to
// 180 uses every pair in both orientations) and the largest perpendicular
// offset of a pair from the direction's line.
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
// Counts the pairs, sizes the arrays, then lists them. values may be empty.
// Throws InvalidArgument (bad points, values of another length, max_dist
// negative or NaN, angle_tol outside [0, 180], bandwidth negative or NaN),
// ResourceError when the count does not fit a 4-byte integer.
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
// Parses a name ("semivariogram", "cross", "covariance", "correlogram",
// "general-relative", "pairwise-relative", "log", "rodogram", "madogram";
// case-insensitive, '-' or '_'). Throws InvalidArgument naming the
// accepted names.
Estimator parse_estimator(std::string_view name);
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
// lag tolerance half the lag size.
struct VariogramOptions {
  std::optional<double> lag_size;
  std::optional<int> n_lags;
  std::optional<double> lag_tol;
  std::vector<Direction> directions{Direction{}};
  bool robust = false;  // Cressie-Hawkins estimate for the semivariogram
  double trim_low = -unlimited;
  double trim_high = unlimited;
  unsigned threads = 0;  // 0: all cores; 1: serial. Result independent of it.
};

// One lag class of one variogram in one direction.
struct LagRow {
  std::size_t direction, variogram, lag;  // lag 0 is the zero lag
  double npairs, dist, gamma, tail_mean, head_mean, tail_var, head_var;
};

// The result table, indexed by direction, variogram and lag class (lag 0
// the zero lag, lag k+1 the class around k*lag_size, k = 0..n_lags). The
// arrays are laid out as the library leaves them: lag fastest, then
// variogram, then direction.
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
  LagRow row(std::size_t direction, std::size_t variogram,
             std::size_t lag) const;
};

// Experimental variograms of a sample for every spec and direction in one
// call. Data are passed to the library as 4-byte reals.
// Throws InvalidArgument: fewer than two points, a spec naming a missing
// variable, a cross-semivariogram with tail == head, lag size <= 0,
// n_lags < 0, angle_tol outside [0, 180], negative bandwidth, trim_low >=
// trim_high, values beyond 4-byte range.
ExperimentalVariogram experimental_variogram(
    const Sample &sample, const std::vector<VariogramSpec> &specs,
    const VariogramOptions &options = {});
// The same for the sample's first variable and one estimator.
ExperimentalVariogram experimental_variogram(
    const Sample &sample, Estimator estimator = Estimator::semivariogram,
    const VariogramOptions &options = {});

}  // namespace tesk

#endif  // TESK_VARIOGRAM_HPP
