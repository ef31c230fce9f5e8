// Distance range, variogram cloud and directional experimental variograms.
#ifndef TESK_VARIOGRAM_HPP
#define TESK_VARIOGRAM_HPP

#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/common.hpp"
#include "tesk/data.hpp"
#include "tesk/share.hpp"

namespace tesk {

inline constexpr double unlimited = std::numeric_limits<double>::infinity();

// Smallest and largest distance between two points of a set.
struct DistanceRange {
  double min = 0, max = 0;
};
// Throws InvalidArgument for fewer than two points or bad coordinates
// (check_points), ResourceError for more points than a 4-byte count holds.
DistanceRange distance_range(PointsView points);

// The default cutoff of variograms and the variogram cloud, as in gstat:
// a third of the diagonal of the points' bounding box. Throws
// InvalidArgument for bad coordinates (check_points) or no points.
double default_cutoff(PointsView points);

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

// The default half-tolerance of n directions, the same in every door:
// 90 / n, so that n evenly spaced azimuths share the half-circle and no
// pair is used twice (one direction: 90, every pair). 90 for n = 0.
double default_angle_tol(std::size_t n_directions) noexcept;

// Directions at the given azimuths, each with `angle_tol` (unset:
// default_angle_tol(azimuths.size())) and `bandwidth`. No azimuth gives
// one direction at azimuth 0 (by default omnidirectional). Checks nothing
// (experimental_variogram does).
std::vector<Direction> directions_at(std::span<const double> azimuths,
                                     std::optional<double> angle_tol = {},
                                     double bandwidth = unlimited);

// The variogram cloud: every pair (i, j), i < j (0-based), within
// max_dist and the direction's limits, with its distance and, when the
// data have a variable, half the squared difference of its values.
struct CloudOptions : RunOptions {
  double max_dist = unlimited;
  Direction direction;
  // Only the pairs whose tail point i lies in [first_tail, end_tail) (end
  // unset: the last point): the whole cloud's entries with such an i, in
  // the same order and bits, so that clouds of consecutive ranges joined
  // in order are the whole cloud (cloud_first_tail cuts the points).
  std::size_t first_tail = 0;
  std::optional<std::size_t> end_tail;
};
struct Cloud {
  std::vector<int> i, j;
  std::vector<double> dist;
  std::vector<double> gamma;  // 0.5 * (z[i] - z[j])^2; empty without values
  std::size_t size() const noexcept { return dist.size(); }
};
// Counts the pairs, sizes the arrays, then lists them, in the order of i,
// then j, for the points and the first variable of `data` (none: no gamma),
// one finite value per point. options.stop is polled between the count
// and the listing (Interrupted).
// Throws InvalidArgument (bad points, values of another length or not
// finite, azimuth not finite, max_dist negative or NaN, angle_tol outside
// [0, 180], bandwidth negative or NaN), ResourceError when the count does
// not fit a 4-byte integer or the arrays cannot be allocated.
Cloud variogram_cloud(const DataView &data, const CloudOptions &options = {});
// With a range of tail points, also InvalidArgument for first_tail >
// end_tail or end_tail > the number of points; the count's limit is the
// range's.

// The first tail point of part `part` of `parts` of n points, the parts
// consecutive and of about equal numbers of pairs (i, j), i < j: 0 for
// part 0, n for part `parts`.
std::size_t cloud_first_tail(std::size_t n, unsigned part, unsigned parts);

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

// One variogram: the tail and head variable (indices into the data's
// variables; equal for a direct variogram) and the estimator.
struct VariogramSpec {
  std::size_t tail = 0;
  std::size_t head = 0;
  Estimator estimator = Estimator::semivariogram;
};

// How separations are grouped into lag classes. Both rules number the
// classes from 0 and keep the zero lag (separations d <= 1e-5: every point
// with itself, and coincident points) apart from them; both run through
// the library's own pair loop and estimators.
//   centred: the library's classes (kvvariogrm_'s, bit for bit): lag k
//            holds the separations d > 1e-5 nearest to k * lag_size and
//            within lag_tol of it, k = 0..n_lags. With the default lag_tol
//            of half a lag that is [(k - 1/2) lag_size, (k + 1/2)
//            lag_size), and lag 0 holds only d < lag_size / 2.
//   bounded: gstat's classes between boundaries b_0 < b_1 < ... < b_m:
//            lag k holds b_k < d <= b_{k+1}, k = 0..m-1. By default b_j =
//            j * width up to the cutoff ([0, w], (w, 2w], ..., the last
//            class ending at the cutoff), width = cutoff / 15. gstat puts
//            coincident points in its first class; here they stay in the
//            zero lag. gstat's explicit boundaries c(b1, ..., bm) mean
//            [0, b1], (b1, b2], ...: give {0, b1, ..., bm}.
enum class LagClasses { centred, bounded };

// Lag and direction settings. The cutoff defaults, as in gstat, to one
// third of the bounding-box diagonal.
// centred: unset values default as in gstat: 15 lags, lag size cutoff /
// 15, lag tolerance half the lag size. With only the lag size given,
// n_lags is cutoff / lag_size rounded (at least 1); with only n_lags given
// (>= 1), the lag size is cutoff / n_lags. The cutoff serves only to
// derive what is missing. width and boundaries must not be set.
// bounded: `boundaries` (at least 2, increasing, >= 0) when given, else
// multiples of `width` (default cutoff / 15) up to the cutoff. lag_size,
// n_lags and lag_tol must not be set; cutoff not with boundaries.
// options.stop is polled between blocks of pairs on the calling thread
// (Interrupted); options.progress is called there with the pairs done
// and their total, n(n+1)/2 (each point with itself included).
struct VariogramOptions : RunOptions {
  LagClasses lag_classes = LagClasses::centred;
  std::optional<double> lag_size;
  std::optional<int> n_lags;
  std::optional<double> lag_tol;
  std::optional<double> cutoff;
  std::optional<double> width;     // bounded only
  std::vector<double> boundaries;  // bounded only
  std::vector<Direction> directions{Direction{}};
  bool robust = false;  // Cressie-Hawkins estimate for the semivariogram
  double trim_low = -unlimited;
  double trim_high = unlimited;
  // threads (RunOptions): the pairs are split into fixed blocks of tail
  // points whatever the thread count, so the result does not depend on it;
  // up to about 2^20 pairs (one block) it is kvvariogrm_'s bit for bit,
  // beyond that its 8-byte sums are added in another order.
  // share: in a distributed run, the blocks this process sums; the result
  // is the same, bit for bit, on every process and for any number of them.
  Share share;
};

// One lag class of one variogram in one direction. `lag` counts the
// classes from 0 (see LagClasses), the same number in the API, the
// command's `lag` column and every door; the zero lag is apart
// (ExperimentalVariogram::zero_lag). [low, high] are the class's limits
// (centred: centre -/+ lag_tol, low at least 0). An empty class has
// npairs 0 and 0 in every statistic.
struct LagRow {
  std::size_t direction, variogram, lag;
  double low, high;
  double npairs, dist, gamma, tail_mean, head_mean, tail_var, head_var;
};

// The result table, by direction, variogram and lag:
//   for (const tesk::LagRow &r : v.rows())             // classes with pairs
//   for (const tesk::LagRow &r : v.lags(d, variogram)) // one series, all
// The distances are 4-byte: coordinates beyond about 7 significant digits
// (large map coordinates) lose precision; subtract an origin first.
// lag_size and lag_tol are the 4-byte values the library used (centred),
// `boundaries` the 4-byte class limits (bounded; empty for centred).
struct ExperimentalVariogram {
  LagClasses lag_classes = LagClasses::centred;
  double lag_size = 0, lag_tol = 0;
  int n_lags = 0;  // classes 0..n_lags
  std::vector<double> boundaries;
  std::vector<Direction> directions;
  std::vector<VariogramSpec> variograms;
  bool robust = false;
  // Diagonal of the data's bounding box, and each variogram's tail
  // variable's sample variance (divisor n): for the fit's diagnostics.
  double extent = 0;
  std::vector<double> variances;

  std::size_t lag_count() const noexcept { return std::size_t(n_lags) + 1; }
  // Centre of lag k: k * lag_size (centred), the middle of its boundaries
  // (bounded).
  double centre(std::size_t lag) const noexcept;
  // Lag `lag` of a variogram in a direction. Throws InvalidArgument for an
  // index out of range.
  LagRow row(std::size_t direction, std::size_t variogram,
             std::size_t lag) const;
  // The zero lag (lag field 0, limits [0, 1e-5]).
  LagRow zero_lag(std::size_t direction, std::size_t variogram) const;
  // Every lag of one variogram in one direction, in order, empty ones too.
  std::vector<LagRow> lags(std::size_t direction,
                           std::size_t variogram = 0) const;
  // Every lag class with pairs: by direction, then variogram, then lag.
  std::vector<LagRow> rows() const;

  // The library's result block, for callers that compare it with
  // kvvariogrm_'s: element index(d, v, s) for slot s, where slot 0 is the
  // zero lag and slot k + 1 is lag k; lag fastest, then variogram, then
  // direction.
  std::vector<double> npairs, dist, gamma, tail_mean, head_mean, tail_var,
      head_var;
  std::size_t classes() const noexcept { return lag_count() + 1; }
  std::size_t index(std::size_t direction, std::size_t variogram,
                    std::size_t slot) const noexcept {
    return classes() * (direction * variograms.size() + variogram) + slot;
  }
};

// The largest result table experimental_variogram allocates:
// (n_lags + 2) * directions * variograms classes (seven arrays of 8-byte
// reals, 1 GiB in all).
inline constexpr std::size_t max_variogram_classes = std::size_t{1} << 24;

// Experimental variograms of the data for every spec and direction in one
// call. Data are passed to the library as 4-byte reals. The robust option
// applies to the semivariogram specs; a value counts when trim_low <= v <
// trim_high. The 8-byte sums: up to 2^20 pairs added one by one as the
// library routine adds them; beyond that over fixed blocks of tail points,
// in each block (for up to 4,096 classes) 4 partial sums per class, the
// class's contributions going round them in turn in the order of the
// pairs (i, then j), the 4 added in order, then the blocks in order.
// That differs from a sequential sum in the last bits (within a few units
// in the last place of a long-double sum) and is the same for every
// thread count and instruction set.
// Throws InvalidArgument: bad points (check_points), fewer than two
// points, no spec or no direction, a spec naming a missing variable, a
// cross-semivariogram with tail == head, a variable of another length or
// with a value that is not finite (use make_sample to drop missing
// values), coordinates or values beyond 4-byte range, lag size <= 0 or not
// finite (also when derived from a cutoff of 0), n_lags < 0, or so large
// that (n_lags + 2) * directions * variograms overflows, a cutoff <= 0,
// lag_tol <= 0 or NaN, width <= 0, boundaries not increasing, negative,
// fewer than 2 or more than INT_MAX, settings of the other class rule, an
// azimuth not finite, angle_tol outside [0, 180], bandwidth negative or
// NaN, trim limits NaN or trim_low >= trim_high.
// ResourceError: more classes than max_variogram_classes, more points than
// a 4-byte count holds. Interrupted when options.stop asks.
ExperimentalVariogram experimental_variogram(
    const DataView &data, const std::vector<VariogramSpec> &specs,
    const VariogramOptions &options = {});
// The same for the data's first variable and one estimator.
ExperimentalVariogram experimental_variogram(
    const DataView &data, Estimator estimator = Estimator::semivariogram,
    const VariogramOptions &options = {});

}  // namespace tesk

#endif  // TESK_VARIOGRAM_HPP
