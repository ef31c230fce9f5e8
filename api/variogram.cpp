// Distance range, variogram cloud and experimental variograms through the
// library's routines, with every argument checked first.
#include "tesk/variogram.hpp"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "library_call.hpp"
#include "number_text.hpp"
#include "cloud_pairs.h"
#include "variogram_blocks.hpp"
#include "tesk.h"
#include "tesk/errors.hpp"

namespace tesk {

using detail::number_text;

namespace {

// Kept as a double so that a value is compared in double precision before it is narrowed;
// converting a double beyond the float range to float is undefined in C++.
constexpr double float_max = std::numeric_limits<float>::max();

// The number of points as the routines' 4-byte count.
int point_count(std::size_t n, const std::string &what) {
  if (n > static_cast<std::size_t>(INT_MAX))
    throw ResourceError(what + ": " + std::to_string(n) +
                        " points are more than a 4-byte count holds");
  return static_cast<int>(n);
}

// The size is compared first because the loop reads values[k] for every k below n. Points are
// numbered from 1 in the messages.
void check_values(std::span<const double> values, std::size_t n,
                  const std::string &name) {
  if (values.size() != n)
    throw InvalidArgument(name + ": " + std::to_string(values.size()) +
                          " values for " + std::to_string(n) + " points");
  for (std::size_t k = 0; k < n; ++k)
    if (!std::isfinite(values[k]))
      throw InvalidArgument(name + ": the value at point " +
                            std::to_string(k + 1) +
                            " is not finite: " + number_text(values[k]) +
                            " (make_sample drops missing values)");
}

void check_angle_tol(double angle_tol, const std::string &where) {
  // Written as a negated range so that NaN fails too: each comparison with NaN is false. An
  // `angle_tol < 0 || angle_tol > 180` test would let it through.
  if (!(angle_tol >= 0.0 && angle_tol <= 180.0))
    throw InvalidArgument(where + ": angle_tol must be in [0, 180], got " +
                          number_text(angle_tol));
}

void check_bandwidth(double bandwidth, const std::string &where) {
  // NaN is refused by the negation, while infinity passes and means no limit on the width of the
  // band.
  if (!(bandwidth >= 0.0))
    throw InvalidArgument(where + ": bandwidth must be >= 0, got " +
                          number_text(bandwidth));
}

void check_azimuth(double azimuth, const std::string &where) {
  if (!std::isfinite(azimuth))
    throw InvalidArgument(where + ": azimuth must be finite, got " +
                          number_text(azimuth));
}

// A value the caller has checked to lie within 4-byte range.
float to_float(double v) { return static_cast<float>(v); }

// A limit: beyond 4-byte range it is as good as infinite.
float limit_to_float(double v) {
  // Tested before the cast, whose result would be undefined out of range: 1e39 becomes infinity,
  // 1e30 is simply rounded. NaN would fall through both tests, so callers refuse it beforehand.
  if (v > float_max) return std::numeric_limits<float>::infinity();
  if (v < -float_max) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(v);
}

// Infinity counts as beyond, but NaN gives false, so a finiteness check has to come before this
// one.
bool beyond_float(double v) { return std::fabs(v) > float_max; }

// An unset callback is skipped; a callback that returns true ends the run by exception, so no
// partial result is returned.
void stop_if_asked(const RunOptions &options) {
  if (options.stop && options.stop()) throw Interrupted();
}

}  // namespace

// ---- distance range and cloud -----------------------------------------------

double default_cutoff(PointsView points) {
  check_points(points, "default cutoff");
  if (points.size() == 0)
    throw InvalidArgument("default cutoff: 1 or more points are needed, got 0");
  // A third of the bounding box's diagonal: an extent of 300 by 400 has a diagonal of 500 and
  // gives about 166.7. Coinciding points give 0, which the lag rules refuse when they derive a lag
  // size or width from it.
  const Box b = bounding_box(points);
  return std::hypot(b.xmax - b.xmin, b.ymax - b.ymin) / 3.0;
}

DistanceRange distance_range(PointsView points) {
  check_points(points, "distance range");
  if (points.size() < 2)
    throw InvalidArgument("distance range: 2 or more points are needed, got " +
                          std::to_string(points.size()));
  const int n = point_count(points.size(), "distance range");
  // Filled by the library call through the pointer; the two elements are handed on in the order
  // the routine leaves them.
  double range[2] = {0.0, 0.0};
  const double *x = points.x.data();
  const double *y = points.y.data();
  auto call = [&] { KV_rangedist2(x, y, &n, range); };
  detail::call_library("KV_rangedist2", call);
  return {range[0], range[1]};
}

Cloud variogram_cloud(const DataView &data, const CloudOptions &options) {
  const std::string what = "variogram cloud";
  const PointsView points = data.points;
  // Empty values are allowed: the pairs and their distances are still listed, and gamma stays
  // empty.
  const std::span<const double> values = data.values();
  check_points(points, what);
  const int n = point_count(points.size(), what);
  if (!values.empty()) check_values(values, points.size(), what + ": values");
  const Direction &dir = options.direction;
  check_azimuth(dir.azimuth, what);
  check_angle_tol(dir.angle_tol, what);
  check_bandwidth(dir.bandwidth, what);
  if (!(options.max_dist >= 0.0))
    throw InvalidArgument(what + ": max_dist must be >= 0, got " +
                          number_text(options.max_dist));

  // The tail range is half-open, first_tail up to but not including end_tail, so neighbouring
  // ranges can share a bound without repeating a tail. Without an end it runs through the last
  // point.
  const std::size_t end_tail = options.end_tail.value_or(points.size());
  if (options.first_tail > end_tail || end_tail > points.size())
    throw InvalidArgument(what + ": tail points " +
                          std::to_string(options.first_tail) + " to " +
                          std::to_string(end_tail) + " of " +
                          std::to_string(points.size()));
  // A range of tail points: the library's own pair loop over it (the
  // routine lists every pair of its points).
  const bool whole = options.first_tail == 0 && end_tail == points.size();
  // Neither cast loses anything: the check above gives first_tail <= end_tail <= n, and n already
  // fits an int.
  const int first = int(options.first_tail), end = int(end_tail);

  const double *x = points.x.data();
  const double *y = points.y.data();
  const double azimuth = dir.azimuth, angtol = dir.angle_tol;
  const double maxdist = options.max_dist, bandwidth = dir.bandwidth;
  const tesk_cloud::Limits limits =
      tesk_cloud::limits(azimuth, angtol, maxdist, bandwidth);
  // The pairs are found twice: the first pass only counts them, the arrays are sized to that
  // count, and the second pass writes them. Both passes must get the same limits and tail range,
  // or the counts will differ.
  int count = 0;
  const int counting = 0;
  auto count_call = [&] {
    kvvgcloud_(x, y, &n, &azimuth, &angtol, &maxdist, &bandwidth, nullptr,
               nullptr, nullptr, &count, &counting);
  };
  if (whole)
    detail::call_library("kvvgcloud_", count_call);
  else
    tesk_cloud::pairs(x, y, n, first, end, limits, false, nullptr, nullptr,
                      nullptr, &count);
  // The one point where a stop request is looked at here: after the count, before memory is taken
  // and the listing starts.
  stop_if_asked(options);
  // A count of INT_MAX is read as a ceiling that was reached, not as an exact number, so it cannot
  // be used to size the arrays.
  if (count == INT_MAX)
    throw ResourceError(what + ": " + std::to_string(INT_MAX) +
                        " pairs or more, more than a 4-byte count holds");

  Cloud cloud;
  try {
    // The listing writes through raw pointers, so the arrays need their full length beforehand.
    // Running out of memory is reported with the number of pairs that were asked for.
    cloud.dist.resize(static_cast<std::size_t>(count));
    cloud.i.resize(static_cast<std::size_t>(count));
    cloud.j.resize(static_cast<std::size_t>(count));
    if (!values.empty()) cloud.gamma.resize(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc &) {
    throw ResourceError(what + ": not enough memory for " +
                        std::to_string(count) + " pairs");
  }
  // No pair within the limits is a valid result: the cloud comes back empty and the second pass is
  // skipped.
  if (count == 0) return cloud;
  double *dist = cloud.dist.data();
  int *ipair = cloud.i.data();
  int *jpair = cloud.j.data();
  // Counted apart from `count` so that the two passes can be compared; a mismatch would leave
  // unwritten entries in arrays sized by the first.
  int listed = 0;
  const int listing = 1;
  auto list_call = [&] {
    kvvgcloud_(x, y, &n, &azimuth, &angtol, &maxdist, &bandwidth, dist, ipair,
               jpair, &listed, &listing);
  };
  if (whole)
    detail::call_library("kvvgcloud_", list_call);
  else
    tesk_cloud::pairs(x, y, n, first, end, limits, true, dist, ipair, jpair,
                      &listed);
  if (listed != count)
    throw LibraryError(what + ": the listing call found " +
                       std::to_string(listed) + " pairs, the count " +
                       std::to_string(count));
  // Both listing branches number points from 1, so one conversion serves them. It has to come
  // before gamma is computed, since values is indexed from 0.
  for (std::size_t k = 0; k < cloud.size(); ++k) {
    --cloud.i[k];  // the library numbers points from 1
    --cloud.j[k];
    if (!values.empty()) {
      const double d = values[cloud.i[k]] - values[cloud.j[k]];
      // Half the squared difference of the pair: values 3 and 7 give d = -4 and gamma 8. The
      // square makes the order within the pair irrelevant.
      cloud.gamma[k] = 0.5 * (d * d);
    }
  }
  return cloud;
}

// Gives the bounds that split the cloud into parts of similar size: part p runs from
// cloud_first_tail(n, p, parts) to cloud_first_tail(n, p + 1, parts). For 100 points in 4 parts
// the bounds are 0, 13, 29, 50 and 100; early tails have more partners, so the early parts hold
// fewer tails.
std::size_t cloud_first_tail(std::size_t n, unsigned part, unsigned parts) {
  // The part just past the last one starts at n, which closes the last range exactly. With parts
  // == 0 every bound is n, so the range is empty.
  if (parts == 0 || part >= parts) return n;
  // The pairs of the tails below i are n(n-1)/2 - (n-i)(n-i-1)/2: about a
  // share part / parts of all when n - i = n sqrt(1 - part / parts).
  const double rest = std::sqrt(1.0 - double(part) / double(parts));
  const double i = std::floor(double(n) - double(n) * rest);
  // Clamped to 0 and n so that rounding in the square root cannot push a bound out of range.
  return std::min(n, std::size_t(std::max(0.0, i)));
}

// ---- estimators
// ---------------------------------------------------------------

namespace {

// The names are views of string literals, which live as long as the program, so estimator_name can
// return one without copying it.
struct EstimatorName {
  std::string_view name;
  Estimator estimator;
};
// The first name of each estimator is the one estimator_name gives.
constexpr EstimatorName estimator_names[] = {
    {"semivariogram", Estimator::semivariogram},
    {"cross-semivariogram", Estimator::cross_semivariogram},
    {"cross", Estimator::cross_semivariogram},
    {"covariance", Estimator::covariance},
    {"correlogram", Estimator::correlogram},
    {"general-relative", Estimator::general_relative},
    {"pairwise-relative", Estimator::pairwise_relative},
    {"logarithmic", Estimator::logarithmic},
    {"log", Estimator::logarithmic},
    {"rodogram", Estimator::rodogram},
    {"madogram", Estimator::madogram},
};

}  // namespace

// Upper case and underscores are folded before the lookup, so "Cross_Semivariogram" matches
// "cross-semivariogram". Names in the table must therefore be in lower case with hyphens, or they
// could not be found.
Estimator parse_estimator(std::string_view name) {
  std::string key(name);
  for (char &c : key) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, which a signed char outside ASCII would give.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '_') c = '-';
  }
  for (const EstimatorName &e : estimator_names)
    if (e.name == key) return e.estimator;
  // Built from the table, aliases included, so a new entry appears in the message by itself. The
  // message quotes the name as the caller wrote it.
  std::string accepted;
  for (const EstimatorName &e : estimator_names)
    accepted += (accepted.empty() ? "" : ", ") + std::string(e.name);
  throw InvalidArgument("unknown estimator '" + std::string(name) +
                        "'; expected one of " + accepted);
}

// The scan stops at the first match, so "cross" and "log" are accepted on input but not given
// back. A value outside the table yields "?" instead of an exception.
std::string_view estimator_name(Estimator estimator) {
  for (const EstimatorName &e : estimator_names)
    if (e.estimator == estimator) return e.name;
  return "?";
}

// Half the spacing of n directions spread evenly over 180 degrees, so that neighbouring sectors
// just meet: 4 directions lie 45 degrees apart and get 22.5. No direction gives 90, the same as a
// single one.
double default_angle_tol(std::size_t n_directions) noexcept {
  return n_directions == 0 ? 90.0 : 90.0 / static_cast<double>(n_directions);
}

std::vector<Direction> directions_at(std::span<const double> azimuths,
                                     std::optional<double> angle_tol,
                                     double bandwidth) {
  const double tol = angle_tol.value_or(default_angle_tol(azimuths.size()));
  // Without azimuths there is still one direction, at 0 degrees; with the default tolerance of 90
  // it takes pairs of all orientations.
  if (azimuths.empty()) return {Direction{0.0, tol, bandwidth}};
  std::vector<Direction> out;
  // Nothing is checked here; check_directions refuses bad angles and bandwidths when the variogram
  // is computed.
  for (double azimuth : azimuths) out.push_back({azimuth, tol, bandwidth});
  return out;
}

// ---- experimental variograms
// ----------------------------------------------------

namespace {

const std::string where = "variogram";

// The arguments of kvvariogrm_ in the library's 4-byte form, and its
// results.
struct VariogramCall {
  int n = 0;
  // `data` holds the variables used one after another, n values each, in the order of Slots::used.
  std::vector<float> x, y, data;
  float trimlow = 0, trimhigh = 0;
  int nlags = 0;
  // A lagtol of 0 on entry asks for the default; after the run it holds the tolerance that was
  // used.
  float lagsize = 0, lagtol = 0;
  int ndirs = 0;
  std::vector<float> azimuth, angtol, bandwidth;
  int nvgrams = 0;
  // One entry per variogram. The starts are positions in `data` counted from 1.
  std::vector<int> tailstart, headstart, vgtype;
  int robust = 0;
  std::vector<float> bounds;  // the boundary rule's limits; empty: centred
};

// The data's variables that the specs read, in the order of first use
// (`used`), and each spec's tail and head slot among them.
struct Slots {
  // For specs with tail and head (2, 2) and (2, 0), used is {2, 0}, tail is {0, 0} and head is {0,
  // 1}; each variable is thus copied once however many specs read it.
  std::vector<std::size_t> used, tail, head;
};

// The class rule's settings as the library takes them.
struct Lags {
  // bounds is empty for the centred classes and filled for the bounded ones; later steps use that
  // to tell the rules apart.
  double lag_size = 0;
  int n_lags = 0;
  float lag_tol = 0.0f;  // 0: the library's default, half the lag size
  std::vector<float> bounds;
};

// Runs the whole request into out's arrays, which are sized to the block,
// by the library's pair loop over fixed blocks of tail points on `threads`
// threads; leaves the lag tolerance used in call.lagtol. The results do not
// depend on the number of threads, and up to about 2^20 pairs (one block)
// they are kvvariogrm_'s bit for bit.
void run_variogram(VariogramCall &c, ExperimentalVariogram &out,
                   const VariogramOptions &options) {
  const std::size_t nd = static_cast<std::size_t>(c.ndirs);
  // Work arrays the routine needs, one element per direction; they are dropped on return.
  std::vector<float> dircos(nd), dirsin(nd), tolcos(nd);
  try {
    // Only pointers are passed, so fill_call must have filled c and the arrays of out must already
    // have their full block length. A null bounds pointer selects the centred classes.
    detail::variogram_blocks(
        &c.n, c.x.data(), c.y.data(), c.data.data(), &c.trimlow, &c.trimhigh,
        &c.nlags, &c.lagsize, &c.lagtol, &c.ndirs, c.azimuth.data(),
        c.angtol.data(), c.bandwidth.data(), &c.nvgrams, c.tailstart.data(),
        c.headstart.data(), c.vgtype.data(), out.npairs.data(), out.dist.data(),
        out.gamma.data(), out.tail_mean.data(), out.head_mean.data(),
        out.tail_var.data(), out.head_var.data(), dircos.data(), dirsin.data(),
        tolcos.data(), &c.robust, options.threads,
        c.bounds.empty() ? nullptr : c.bounds.data(), options.progress,
        options.stop, options.share);
  } catch (const std::bad_alloc &) {
    throw ResourceError(
        "variogram: not enough memory for the sums of the pair blocks of " +
        std::to_string(c.n) + " points");
  }
}

// At least two points with finite coordinates within 4-byte range; their
// number as the library's count.
int checked_points(PointsView points) {
  check_points(points, "data");
  if (points.size() < 2)
    throw InvalidArgument(where + ": 2 or more points are needed, got " +
                          std::to_string(points.size()));
  const int n = point_count(points.size(), where);
  // check_points comes first because beyond_float does not catch NaN. The limit applies to
  // coordinates since fill_call narrows them with a plain cast.
  for (std::size_t k = 0; k < points.size(); ++k)
    if (beyond_float(points.x[k]) || beyond_float(points.y[k]))
      throw InvalidArgument("data: point " + std::to_string(k + 1) +
                            " has a coordinate beyond 4-byte range: (" +
                            number_text(points.x[k]) + ", " +
                            number_text(points.y[k]) + ")");
  return n;
}

// Checks the specs against the data's variables and gives their slots.
Slots variable_slots(const DataView &data,
                     const std::vector<VariogramSpec> &specs) {
  if (specs.empty())
    throw InvalidArgument(where + ": at least one variogram is needed");
  // The number of specs is later passed as an int.
  if (specs.size() > static_cast<std::size_t>(INT_MAX))
    throw InvalidArgument(
        where + ": too many variograms: " + std::to_string(specs.size()));
  Slots slots;
  // Gives the variable's position in `used`, appending it at its first appearance. The search is
  // linear over the distinct variables met so far.
  auto slot_of = [&](std::size_t variable) {
    const auto at = std::find(slots.used.begin(), slots.used.end(), variable);
    if (at != slots.used.end())
      return static_cast<std::size_t>(at - slots.used.begin());
    slots.used.push_back(variable);
    return slots.used.size() - 1;
  };
  for (std::size_t v = 0; v < specs.size(); ++v) {
    const VariogramSpec &s = specs[v];
    const std::string name = where + " " + std::to_string(v + 1);
    // Both indices are checked before slot_of records them, so later steps can index
    // data.variables by `used` directly.
    for (std::size_t var : {s.tail, s.head})
      if (var >= data.variables.size())
        throw InvalidArgument(name + ": variable index " + std::to_string(var) +
                              " does not exist; the sample has " +
                              std::to_string(data.variables.size()) +
                              " variables");
    // An enum can hold a value without a named enumerator, for instance after a cast from an
    // integer. The code goes to the library unchanged, so it is checked as a number.
    const int code = static_cast<int>(s.estimator);
    if (code < 1 || code > 9)
      throw InvalidArgument(name + ": unknown estimator code " +
                            std::to_string(code));
    if (s.estimator == Estimator::cross_semivariogram && s.tail == s.head)
      throw InvalidArgument(name +
                            ": a cross-semivariogram needs two different "
                            "variables, got tail = head = index " +
                            std::to_string(s.tail));
    slots.tail.push_back(slot_of(s.tail));
    slots.head.push_back(slot_of(s.head));
  }
  return slots;
}

// Every variable used has a finite value within 4-byte range per point,
// and all of them fit the library's 4-byte positions.
void check_variables(const DataView &data, const Slots &slots) {
  const std::size_t n = data.size();
  // The last variable starts at position (used - 1) * n + 1, which must not exceed INT_MAX. The
  // test divides so that it cannot overflow itself: with 1,000,000 points, up to 2148 variables
  // pass. It relies on at least one variable used and a nonzero n, which the earlier checks
  // ensure.
  if ((slots.used.size() - 1) > static_cast<std::size_t>(INT_MAX - 1) / n)
    throw ResourceError(where + ": " + std::to_string(slots.used.size()) +
                        " variables of " + std::to_string(n) +
                        " points are more values than 4-byte positions reach");
  for (std::size_t var : slots.used) {
    const std::string name = "variable " + std::to_string(var + 1);
    // Goes before the range loop: it establishes the length that loop relies on and removes NaN,
    // which beyond_float would pass.
    check_values(data.variables[var], n, name);
    for (std::size_t k = 0; k < n; ++k)
      if (beyond_float(data.variables[var][k]))
        throw InvalidArgument(
            name + ": the value at point " + std::to_string(k + 1) +
            " is beyond 4-byte range: " + number_text(data.variables[var][k]));
  }
}

// The cutoff given or the default.
double cutoff_of(PointsView points, const VariogramOptions &o) {
  return o.cutoff ? *o.cutoff : default_cutoff(points);
}

// Only a given cutoff is judged here. A default of 0 is caught later, through the lag size or
// width derived from it.
void check_cutoff(const VariogramOptions &o) {
  if (o.cutoff && !(std::isfinite(*o.cutoff) && *o.cutoff > 0.0))
    throw InvalidArgument(where + ": cutoff must be > 0 and finite, got " +
                          number_text(*o.cutoff));
}

// Lag size and number of lags of the centred classes from the options and
// the data's extent.
void choose_centred_lags(PointsView points, const VariogramOptions &o,
                         double &lag_size, int &n_lags) {
  // Options of the other lag rule are an error rather than ignored, so a caller who mixes them is
  // not given classes different from those asked for.
  if (o.width || !o.boundaries.empty())
    throw InvalidArgument(where +
                          ": width and boundaries are for the bounded lag "
                          "classes (LagClasses::bounded)");
  check_cutoff(o);
  // Deferred because the default needs the bounding box of all points; when both lag_size and
  // n_lags are given it is not needed at all.
  auto cutoff = [&] { return cutoff_of(points, o); };
  if (o.n_lags && *o.n_lags < 0)
    throw InvalidArgument(where + ": n_lags must be >= 0, got " +
                          std::to_string(*o.n_lags));
  std::string origin;  // how the lag size came about, for its message
  if (o.lag_size) {
    lag_size = *o.lag_size;
  } else {
    // Zero lags are accepted with an explicit lag size, but here the count is a divisor. A cutoff
    // of 150 with the usual 15 lags gives a lag size of 10.
    const int lags = o.n_lags ? *o.n_lags : 15;
    if (lags == 0)
      throw InvalidArgument(where +
                            ": n_lags must be >= 1 when the lag size is "
                            "derived from it, got 0");
    const double c = cutoff();
    lag_size = c / lags;
    origin = " (cutoff " + number_text(c) + " / " + std::to_string(lags) +
             (c == 0.0 ? ": all points coincide" : "") + ")";
  }
  // The upper bound is tested before the cast. The last test catches sizes such as 1e-50, positive
  // as a double but 0 as a float.
  if (!(std::isfinite(lag_size) && lag_size > 0.0 && lag_size <= float_max &&
        static_cast<float>(lag_size) > 0.0f))
    throw InvalidArgument(where +
                          ": lag size must be > 0 and within 4-byte range, "
                          "got " +
                          number_text(lag_size) + origin);
  if (o.n_lags) {
    n_lags = *o.n_lags;
  } else if (o.lag_size) {
    const double c = cutoff();
    // Rounded to the nearest whole number, at least 1: a cutoff of 100 with lag size 30 gives 3
    // lags, and a cutoff of 10 gives 1.
    const double lags = std::max(1.0, std::round(c / lag_size));
    // Compared as a double because the ratio may be far beyond int range, where the conversion
    // below would be undefined.
    if (!(lags <= INT_MAX - 2))
      throw InvalidArgument(where + ": lag size " + number_text(lag_size) +
                            " gives more than " + std::to_string(INT_MAX - 2) +
                            " lags up to the cutoff " + number_text(c));
    n_lags = static_cast<int>(lags);
  } else {
    n_lags = 15;
  }
  // Repeated for a count given by the caller. The results have n_lags + 2 classes per direction
  // and variogram, and the margin of 2 keeps that sum within an int.
  if (n_lags > INT_MAX - 2)
    throw InvalidArgument(where +
                          ": n_lags must be <= " + std::to_string(INT_MAX - 2) +
                          ", got " + std::to_string(n_lags));
}

// A return of 0 stands for "not given", so a given tolerance must not become 0 on the way.
float centred_lag_tol(const VariogramOptions &o) {
  if (!o.lag_tol) return 0.0f;  // the library's default: half the lag size
  if (!(*o.lag_tol > 0.0))
    throw InvalidArgument(where + ": lag_tol must be > 0, got " +
                          number_text(*o.lag_tol));
  const float lag_tol = limit_to_float(*o.lag_tol);
  // A tiny positive tolerance can round to 0 as a float and would then silently select the
  // default. An infinite one is accepted.
  if (!(lag_tol > 0.0f))
    throw InvalidArgument(where + ": lag_tol " + number_text(*o.lag_tol) +
                          " is 0 as a 4-byte real");
  return lag_tol;
}

// The boundaries of the bounded classes: given, or multiples of the width
// up to the cutoff, as 4-byte reals that must still increase.
std::vector<float> choose_bounds(PointsView points, const VariogramOptions &o) {
  if (o.lag_size || o.n_lags || o.lag_tol)
    throw InvalidArgument(where +
                          ": lag_size, n_lags and lag_tol are for the centred "
                          "lag classes; bounded ones take cutoff, width or "
                          "boundaries");
  std::vector<double> b = o.boundaries;
  if (!b.empty()) {
    // Explicit boundaries already fix the last distance and the spacing, so a cutoff or width
    // beside them would be contradictory.
    if (o.cutoff || o.width)
      throw InvalidArgument(where +
                            ": give boundaries or cutoff and width, not both");
  } else {
    check_cutoff(o);
    const double cutoff = cutoff_of(points, o);
    // The default width may be 0 when all points coincide; the test below refuses that and names
    // the cutoff it came from.
    const double width = o.width ? *o.width : cutoff / 15.0;
    if (!(std::isfinite(width) && width > 0.0))
      throw InvalidArgument(
          where + ": width must be > 0 and finite, got " + number_text(width) +
          (o.width ? "" : " (cutoff " + number_text(cutoff) + " / 15)"));
    // cutoff / width classes, the last one ending at the cutoff; a ratio
    // within rounding of a whole number is that number.
    const double ratio = cutoff / width;
    // A cutoff of 100 and width 30 give 4 classes with boundaries 0, 30, 60, 90 and 100. The
    // factor absorbs rounding: 3.0000000000000004 counts as 3. Plain ceil would make it 4 and add
    // a boundary practically equal to the cutoff, which the increase check below would refuse.
    const double classes = std::max(1.0, std::ceil(ratio * (1.0 - 1e-12)));
    // Checked before the loop, so a tiny width cannot fill memory with boundaries first.
    if (!(classes <= max_variogram_classes))
      throw ResourceError(
          where + ": width " + number_text(width) + " gives more than " +
          std::to_string(max_variogram_classes) +
          " lag classes up to the cutoff " + number_text(cutoff));
    // Each boundary is a product rather than a running sum, so rounding errors do not build up
    // along the classes.
    for (double k = 0; k < classes; ++k) b.push_back(k * width);
    b.push_back(cutoff);
  }
  if (b.size() < 2 || b.size() > static_cast<std::size_t>(INT_MAX))
    throw InvalidArgument(where + ": 2 or more boundaries are needed, got " +
                          std::to_string(b.size()));
  std::vector<float> bounds;
  for (std::size_t k = 0; k < b.size(); ++k) {
    // Has to precede the narrowing. The first boundary need not be 0.
    if (!(b[k] >= 0.0 && b[k] <= float_max))
      throw InvalidArgument(where + ": boundary " + std::to_string(k + 1) +
                            " must be >= 0 and within 4-byte range, got " +
                            number_text(b[k]));
    bounds.push_back(to_float(b[k]));
    // Compared after narrowing, since distinct doubles can become the same float: 16777216 and
    // 16777217 both give 16777216, which would leave a class of no width.
    if (k > 0 && !(bounds[k] > bounds[k - 1]))
      throw InvalidArgument(where +
                            ": boundaries must increase (as 4-byte "
                            "reals), got " +
                            number_text(b[k - 1]) + " then " +
                            number_text(b[k]));
  }
  return bounds;
}

Lags choose_lags(PointsView points, const VariogramOptions &o) {
  Lags lags;
  if (o.lag_classes == LagClasses::centred) {
    choose_centred_lags(points, o, lags.lag_size, lags.n_lags);
    lags.lag_tol = centred_lag_tol(o);
  } else {
    lags.bounds = choose_bounds(points, o);
    // m boundaries enclose m - 1 classes, and one more slot is kept for the zero lag. As the
    // result has n_lags + 2 slots, n_lags is m - 2: boundaries 0, 30, 60, 90, 100 give 4 classes,
    // n_lags 3 and 5 slots. At least 2 boundaries keep it from going negative.
    lags.n_lags = static_cast<int>(lags.bounds.size()) - 2;
    // Not read by the boundary rule; the library's checks want a lag.
    lags.lag_size = lags.bounds.back();
  }
  return lags;
}

void check_directions(const std::vector<Direction> &dirs) {
  if (dirs.empty())
    throw InvalidArgument(where + ": at least one direction is needed");
  if (dirs.size() > static_cast<std::size_t>(INT_MAX))
    throw InvalidArgument(
        where + ": too many directions: " + std::to_string(dirs.size()));
  for (std::size_t d = 0; d < dirs.size(); ++d) {
    const std::string name = where + " direction " + std::to_string(d + 1);
    check_azimuth(dirs[d].azimuth, name);
    // A finite azimuth can still exceed the float range, and fill_call casts it directly. The
    // bandwidth needs no such test because it goes through limit_to_float.
    if (beyond_float(dirs[d].azimuth))
      throw InvalidArgument(name + ": azimuth beyond 4-byte range: " +
                            number_text(dirs[d].azimuth));
    check_angle_tol(dirs[d].angle_tol, name);
    check_bandwidth(dirs[d].bandwidth, name);
  }
}

void set_trim_limits(const VariogramOptions &o, VariogramCall &c) {
  // NaN is refused before limit_to_float, which would pass it on. Infinite limits are allowed and
  // leave that side open.
  if (std::isnan(o.trim_low) || std::isnan(o.trim_high))
    throw InvalidArgument(where + ": trim limits must not be NaN, got [" +
                          number_text(o.trim_low) + ", " +
                          number_text(o.trim_high) + ")");
  c.trimlow = limit_to_float(o.trim_low);
  c.trimhigh = limit_to_float(o.trim_high);
  // Compared as floats because two close doubles can narrow to the same value and leave an empty
  // interval.
  if (!(c.trimlow < c.trimhigh))
    throw InvalidArgument(where + ": trim_low must be below trim_high (as " +
                          "4-byte reals), got [" + number_text(o.trim_low) +
                          ", " + number_text(o.trim_high) + ")");
}

// (n_lags + 2) * directions * variograms, within max_variogram_classes.
std::size_t result_block(int n_lags, std::size_t directions,
                         std::size_t variograms) {
  std::size_t block = 0;
  // Each product is checked as it is formed; a wrapped one could come out small and pass the limit
  // below. Example: 15 lags, 4 directions and 2 variograms give 17 * 4 * 2 = 136 elements.
  if (__builtin_mul_overflow(static_cast<std::size_t>(n_lags) + 2, directions,
                             &block) ||
      __builtin_mul_overflow(block, variograms, &block))
    throw InvalidArgument(where +
                          ": (n_lags + 2) * directions * variograms "
                          "overflows: (" +
                          std::to_string(n_lags) + " + 2) * " +
                          std::to_string(directions) + " * " +
                          std::to_string(variograms));
  if (block > max_variogram_classes)
    throw ResourceError(where + ": " + std::to_string(block) +
                        " lag classes exceed the limit of " +
                        std::to_string(max_variogram_classes));
  return block;
}

// The library's 4-byte arguments for checked data and settings.
void fill_call(const DataView &data, const std::vector<VariogramSpec> &specs,
               const Slots &slots, const Lags &lags,
               const std::vector<Direction> &dirs, bool robust,
               VariogramCall &c) {
  // c must arrive with its per-direction and per-variogram vectors empty, since they are filled by
  // push_back. The number of points and the trim limits are already set by the caller.
  const std::size_t n = data.size();
  c.x.resize(n);
  c.y.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    c.x[k] = to_float(data.points.x[k]);
    c.y[k] = to_float(data.points.y[k]);
  }
  // Variable s occupies elements s * n to s * n + n - 1, the layout that the start positions below
  // rely on.
  c.data.resize(slots.used.size() * n);
  for (std::size_t s = 0; s < slots.used.size(); ++s)
    for (std::size_t k = 0; k < n; ++k)
      c.data[s * n + k] = to_float(data.variables[slots.used[s]][k]);
  c.nlags = lags.n_lags;
  c.lagsize = to_float(lags.lag_size);
  c.lagtol = lags.lag_tol;
  c.bounds = lags.bounds;
  c.ndirs = static_cast<int>(dirs.size());
  for (const Direction &d : dirs) {
    c.azimuth.push_back(to_float(d.azimuth));
    // The library reads a tolerance of 0 as 45 degrees; the smallest
    // positive one keeps only pairs on the line, which is what 0 means.
    c.angtol.push_back(d.angle_tol == 0.0 ? std::numeric_limits<float>::min()
                                          : to_float(d.angle_tol));
    c.bandwidth.push_back(limit_to_float(d.bandwidth));
  }
  c.nvgrams = static_cast<int>(specs.size());
  for (std::size_t v = 0; v < specs.size(); ++v) {
    // Slot 2 of a sample of 100 points starts at 2 * 100 + 1 = 201. check_variables has made sure
    // that the largest start fits an int.
    c.tailstart.push_back(static_cast<int>(slots.tail[v] * n + 1));
    c.headstart.push_back(static_cast<int>(slots.head[v] * n + 1));
    c.vgtype.push_back(static_cast<int>(specs[v].estimator));
  }
  c.robust = robust ? 1 : 0;
}

// Sample variance (divisor n) of one variable.
double variance_of(std::span<const double> z) {
  double mean = 0.0;
  for (double v : z) mean += v;
  mean /= static_cast<double>(z.size());
  double squares = 0.0;
  for (double v : z) squares += (v - mean) * (v - mean);
  return squares / static_cast<double>(z.size());
}

// The table's settings and the data's extent and variances.
void describe(const DataView &data, const std::vector<VariogramSpec> &specs,
              const VariogramOptions &o, int n_lags,
              ExperimentalVariogram &out) {
  out.lag_classes = o.lag_classes;
  out.n_lags = n_lags;
  out.directions = o.directions;
  out.variograms = specs;
  out.robust = o.robust;
  const Box b = bounding_box(data.points);
  out.extent = std::hypot(b.xmax - b.xmin, b.ymax - b.ymin);
  // One variance per variogram, of its tail variable only. It is taken from the caller's doubles
  // over all points, so the trim limits have no effect on it.
  for (const VariogramSpec &s : specs)
    out.variances.push_back(variance_of(data.variables[s.tail]));
}

}  // namespace

// All checks run before any result is allocated, and their order matters: the point check ensures
// a nonzero n for the division in check_variables, and variable_slots validates the indices
// check_variables reads. Then the arguments are narrowed, the result arrays sized, and the pair
// loop run.
ExperimentalVariogram experimental_variogram(
    const DataView &data, const std::vector<VariogramSpec> &specs,
    const VariogramOptions &options) {
  VariogramCall c;
  c.n = checked_points(data.points);
  const Slots slots = variable_slots(data, specs);
  check_variables(data, slots);
  const Lags lags = choose_lags(data.points, options);
  check_directions(options.directions);
  check_share(options.share);
  set_trim_limits(options, c);
  const std::size_t block =
      result_block(lags.n_lags, options.directions.size(), specs.size());
  // A last chance to stop before the data is copied; during the run the pair loop is given the
  // same callback.
  stop_if_asked(options);

  fill_call(data, specs, slots, lags, options.directions, options.robust, c);
  ExperimentalVariogram out;
  describe(data, specs, options, lags.n_lags, out);
  // The seven arrays share one layout of `block` elements, so one index addresses the same class
  // in each.
  for (std::vector<double> *a :
       {&out.npairs, &out.dist, &out.gamma, &out.tail_mean, &out.head_mean,
        &out.tail_var, &out.head_var})
    a->resize(block);
  run_variogram(c, out, options);
  // Read back after the run so that the table shows the settings really used: the lag size as a
  // float, and the tolerance even where the default was requested.
  if (lags.bounds.empty()) {
    out.lag_size = c.lagsize;
    out.lag_tol = c.lagtol;
  } else {
    // Taken from the floats, not from the caller's doubles, so a boundary given as 0.1 reads as
    // about 0.1000000015.
    out.boundaries.assign(lags.bounds.begin(), lags.bounds.end());
  }
  return out;
}

// Uses the first variable as both tail and head. A cross-semivariogram is therefore refused here,
// as it needs two different variables.
ExperimentalVariogram experimental_variogram(const DataView &data,
                                             Estimator estimator,
                                             const VariogramOptions &options) {
  return experimental_variogram(data, {VariogramSpec{0, 0, estimator}},
                                options);
}

// ---- the result table -------------------------------------------------------

double ExperimentalVariogram::centre(std::size_t lag) const noexcept {
  // With boundaries 0, 30 and 60, lag 1 has its centre at 45. A lag beyond the table gives 0
  // because the function is noexcept and cannot report it.
  if (lag_classes == LagClasses::bounded)
    return lag + 1 < boundaries.size()
               ? 0.5 * (boundaries[lag] + boundaries[lag + 1])
               : 0.0;
  // Centred classes lie at multiples of the lag size, so lag 0 is centred at distance 0.
  return static_cast<double>(lag) * lag_size;
}

namespace {

// `lag` is the number shown in the row, while `slot` is the position read in the arrays. They
// differ by one for ordinary lags because slot 0 belongs to the zero lag. The caller must have
// checked the indices.
LagRow row_at(const ExperimentalVariogram &v, std::size_t direction,
              std::size_t variogram, std::size_t lag, std::size_t slot,
              double low, double high) {
  const std::size_t e = v.index(direction, variogram, slot);
  return {direction,      variogram,      lag,           low,
          high,           v.npairs[e],    v.dist[e],     v.gamma[e],
          v.tail_mean[e], v.head_mean[e], v.tail_var[e], v.head_var[e]};
}

}  // namespace

LagRow ExperimentalVariogram::row(std::size_t direction, std::size_t variogram,
                                  std::size_t lag) const {
  // Checked here because the arrays share one flat index, where a lag too large could otherwise
  // land in another variogram's elements.
  if (direction >= directions.size() || variogram >= variograms.size() ||
      lag >= lag_count())
    throw InvalidArgument(
        "variogram row (" + std::to_string(direction) + ", " +
        std::to_string(variogram) + ", " + std::to_string(lag) +
        ") is outside the table of " + std::to_string(directions.size()) +
        " directions, " + std::to_string(variograms.size()) +
        " variograms and " + std::to_string(lag_count()) + " lags");
  double low, high;
  if (lag_classes == LagClasses::bounded) {
    low = boundaries.at(lag);
    high = boundaries.at(lag + 1);
  } else {
    // Distances cannot be negative, so the first class is cut at 0: lag size 10 and tolerance 5
    // give 0 to 5, then 5 to 15. A tolerance above half the lag size makes neighbouring classes
    // overlap.
    low = std::max(0.0, centre(lag) - lag_tol);
    high = centre(lag) + lag_tol;
  }
  return row_at(*this, direction, variogram, lag, lag + 1, low, high);
}

// Reads slot 0, which row() does not reach. The row's lag is 0, as for the first ordinary class,
// so that field alone does not tell the two apart.
LagRow ExperimentalVariogram::zero_lag(std::size_t direction,
                                       std::size_t variogram) const {
  if (direction >= directions.size() || variogram >= variograms.size())
    throw InvalidArgument(
        "variogram zero lag (" + std::to_string(direction) + ", " +
        std::to_string(variogram) + ") is outside the table of " +
        std::to_string(directions.size()) + " directions and " +
        std::to_string(variograms.size()) + " variograms");
  // The limits are fixed and do not depend on the lag rule or its settings.
  return row_at(*this, direction, variogram, 0, 0, 0.0, 1e-5);
}

// Keeps classes without pairs, so an element's position equals its lag number; rows() drops them.
std::vector<LagRow> ExperimentalVariogram::lags(std::size_t direction,
                                                std::size_t variogram) const {
  std::vector<LagRow> out;
  for (std::size_t l = 0; l < lag_count(); ++l)
    out.push_back(row(direction, variogram, l));
  return out;
}

// Ordered by direction, then variogram, then lag. Classes without pairs are left out, so positions
// do not match lag numbers, and the zero lag is not included; zero_lag() gives it.
std::vector<LagRow> ExperimentalVariogram::rows() const {
  std::vector<LagRow> out;
  for (std::size_t d = 0; d < directions.size(); ++d)
    for (std::size_t v = 0; v < variograms.size(); ++v)
      for (std::size_t l = 0; l < lag_count(); ++l)
        if (npairs[index(d, v, l + 1)] > 0.0) out.push_back(row(d, v, l));
  return out;
}

}  // namespace tesk
