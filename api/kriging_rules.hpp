// Internal: the rules that KrigingFit and LocalKriging share, and with them
// cross-validation and simulation: input checks, the library's angle,
// trend ranges and rank, coincident points, the covariance table's reach,
// and standard errors where rounding took the variance below zero.
#ifndef TESK_API_KRIGING_RULES_HPP
#define TESK_API_KRIGING_RULES_HPP

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "number_text.hpp"
#include "parallel.hpp"
#include "tesk/common.hpp"
#include "tesk/covtab.hpp"
#include "tesk/data.hpp"
#include "tesk/errors.hpp"
#include "tesk/kriging.hpp"
#include "tesk/model.hpp"

namespace tesk::detail {

// A trend column whose |R(k,k)| is below this share of the largest is
// taken as a combination of the columns before it.
inline constexpr double rank_tolerance = 1e-10;
// Slack on distances compared with a table's reach: the table itself runs
// a little further (make_covariance_table).
inline constexpr double reach_slack = 1e-9;

// The kriging routines' angle for an azimuth.
inline double library_angle(double azimuth) {
  return (90.0 - azimuth) * 0.0174532925199433;
}

// What to change when the covariance matrix of a model without a nugget
// and with a structure smooth at the origin (Gau, or Mat with nu >= 2) is
// not positive definite: nearby points then have covariances equal to the
// sill in floating point. Empty for other models.
inline std::string smoothness_hint(const Model &model) {
  if (model.nugget() > 0.0) return {};
  for (const Structure &s : model.structures) {
    const bool smooth = s.type == StructureType::gaussian ||
                        (s.type == StructureType::matern && s.nu >= 2.0);
    if (!smooth) continue;
    const std::string name =
        s.type == StructureType::gaussian
            ? std::string("Gau")
            : "Mat with nu = " + number_text(s.nu);
    return "a " + name +
           " structure without a nugget is so smooth that data close "
           "together compared with its range have nearly equal "
           "covariances; a small nugget (e.g. " +
           decimal_text(model.sill() / 1000.0, 3) +
           " Nug, a thousandth of the sill) makes the system well "
           "conditioned";
  }
  return {};
}

// Runs f; a NotPositiveDefinite or a NegativeVariance from it comes out
// with the model's smoothness_hint, if it has none yet: both are what
// such a model's nearly equal covariances lead to.
template <class F>
auto with_smoothness_hint(const Model &model, F &&f) {
  try {
    return f();
  } catch (const NotPositiveDefinite &e) {
    if (!e.hint().empty()) throw;
    const std::string hint = smoothness_hint(model);
    if (hint.empty()) throw;
    throw NotPositiveDefinite(e.report(), e.order(), hint);
  } catch (const NegativeVariance &e) {
    if (!e.hint().empty()) throw;
    const std::string hint = smoothness_hint(model);
    if (hint.empty()) throw;
    throw e.with_hint(hint);
  }
}

// Throws Interrupted when the options' stop asks.
inline void stop_if_asked(const RunOptions &options) {
  if (options.stop && options.stop()) throw Interrupted();
}

// The checks of Grid::points() (finite origin, cell sizes > 0, the cell
// limit, a finite last centre), without listing the cells.
void check_grid(const Grid &grid);

// The one variable of kriging data as owned copies; InvalidArgument
// "values: kriging takes one variable, got 2" for none or several.
void take_one_variable(const DataView &data, Points &points,
                       std::vector<double> &values);

// Cells per block when a grid is predicted by blocks of rows.
inline constexpr std::size_t cells_per_block = std::size_t{1} << 16;

// A prediction of `count` zeros, or a ResourceError that counts the
// `places` ("locations", "grid cells") it was for.
inline Prediction allocate_prediction(std::size_t count, const char *places) {
  Prediction out;
  try {
    out.pred.assign(count, 0.0);
    out.se.assign(count, 0.0);
  } catch (const std::bad_alloc &) {
    throw ResourceError("predict: not enough memory for the results at " +
                        std::to_string(count) + " " + places);
  }
  return out;
}

// A grid's prediction by blocks of whole rows, each block's cell centres
// listed and predicted by predict(cells, options) on its own: the same
// bits as predicting every cell at once, since a location's result does
// not depend on the others in its call. Progress counts the grid's cells.
// A block holds about block_cells cells (at least one row).
template <class PredictCells>
Prediction predict_by_rows(const Grid &grid, const PredictOptions &options,
                           const PredictCells &predict,
                           std::size_t block_cells = cells_per_block) {
  check_grid(grid);
  const std::size_t total = grid.size();
  Prediction out = allocate_prediction(total, "grid cells");
  if (total == 0) return out;
  for (std::size_t k = 0; k < options.drift.size(); ++k)
    if (options.drift[k].size() != total)
      throw InvalidArgument("drift: covariate " + std::to_string(k + 1) +
                            " has " + std::to_string(options.drift[k].size()) +
                            " values for " + std::to_string(total) +
                            " grid cells");
  const std::size_t rows = std::max<std::size_t>(1, block_cells / grid.nx);
  for (std::size_t first = 0; first < grid.ny; first += rows) {
    const Grid block = grid.rows(first, std::min(rows, grid.ny - first));
    const std::size_t offset = first * grid.nx;
    PredictOptions block_options = options;
    for (auto &column : block_options.drift)
      column = column.subspan(offset, block.size());
    if (options.progress)
      block_options.progress = [&](std::size_t done, std::size_t) {
        options.progress(offset + done, total);
      };
    const Prediction part = [&] {
      try {
        return predict(block.points(), block_options);
      } catch (const NegativeVariance &e) {
        throw e.at(offset + e.location());  // the grid's cell
      }
    }();
    std::copy(part.pred.begin(), part.pred.end(), out.pred.begin() + offset);
    std::copy(part.se.begin(), part.se.end(), out.se.begin() + offset);
    out.missing += part.missing;
    out.missing_drift += part.missing_drift;
  }
  return out;
}

// predict(locations, options), where locations with a missing (NaN)
// covariate in options.drift are left out of the call and get NaN,
// counted in missing and missing_drift. Covariates of another count than
// the locations, or an infinite one, go to predict as they are (its
// checks refuse them, naming the location by its place in the call).
// Progress counts the locations predicted, the last report all of them.
// A NegativeVariance names the location by its place in `locations`.
template <class PredictPoints>
Prediction predict_skipping_missing_drift(const Points &locations,
                                          const PredictOptions &options,
                                          const PredictPoints &predict) {
  const std::size_t count = locations.size();
  std::vector<char> complete(count, 1);
  std::size_t skipped = 0;
  for (const std::span<const double> &column : options.drift)
    if (column.size() != count ||
        std::any_of(column.begin(), column.end(),
                    [](double v) { return std::isinf(v); }))
      return predict(locations, options);
  for (std::size_t i = 0; i < count; ++i) {
    for (const std::span<const double> &column : options.drift)
      if (std::isnan(column[i])) complete[i] = 0;
    skipped += complete[i] == 0;
  }
  if (skipped == 0) return predict(locations, options);
  const std::size_t kept = count - skipped;
  Points some;
  some.x.reserve(kept);
  some.y.reserve(kept);
  std::vector<std::size_t> place;  // of each kept location in `locations`
  place.reserve(kept);
  std::vector<std::vector<double>> columns(options.drift.size());
  for (std::size_t i = 0; i < count; ++i) {
    if (!complete[i]) continue;
    place.push_back(i);
    some.x.push_back(locations.x[i]);
    some.y.push_back(locations.y[i]);
    for (std::size_t k = 0; k < columns.size(); ++k)
      columns[k].push_back(options.drift[k][i]);
  }
  PredictOptions some_options = options;
  for (std::size_t k = 0; k < columns.size(); ++k)
    some_options.drift[k] = columns[k];
  if (options.progress)
    some_options.progress = [&](std::size_t done, std::size_t) {
      options.progress(done == kept ? count : done, count);
    };
  const Prediction part = [&] {
    try {
      return predict(some, some_options);
    } catch (const NegativeVariance &e) {
      throw e.at(place[e.location()]);
    }
  }();
  Prediction out = allocate_prediction(count, "locations");
  for (std::size_t i = 0, j = 0; i < count; ++i) {
    constexpr double none = std::numeric_limits<double>::quiet_NaN();
    out.pred[i] = complete[i] ? part.pred[j] : none;
    out.se[i] = complete[i] ? part.se[j++] : none;
  }
  out.missing = part.missing + skipped;
  out.missing_drift = skipped;
  return out;
}

// "values: 29 values for 30 data points"
void check_value_count(const std::vector<double> &values, std::size_t points);
// The data of a fit: check_points, one finite value per point, the
// check_model errors, at least one point.
void check_fit_data(const Points &points, const std::vector<double> &values,
                    const Model &model);
// No more trend terms than data points.
void check_trend_terms(std::size_t terms, std::size_t points);
// The exponent pairs as the library reads them; a negative one is refused.
std::vector<int> trend_powers(const Trend &trend);

// The trend range of one coordinate: a coordinate that does not vary gets
// the other's width (or 1) centred on it.
std::array<double, 2> range_of(double lo, double hi, double other_width);

// The first trend column (0-based) whose |R(k,k)| is not above
// rank_tolerance times the largest, or m when the n x m design has full
// column rank (QR without pivoting, R on qr's diagonal). largest gets the
// largest |R(k,k)|.
std::size_t first_dependent_column(const double *qr, std::size_t n,
                                   std::size_t m, double &largest);

// Coincident data points, 1-based, the first at (x, y): a CoincidentPoints.
[[noreturn]] void throw_coincident_data(std::size_t first, std::size_t second,
                                        double x, double y, bool nugget);
// The same among other points, with their own remedy.
[[noreturn]] void throw_coincident(CoincidentPoints::Among among,
                                   std::size_t first,
                                   std::size_t second, double x, double y,
                                   bool nugget, const char *remedy);

// The smallest squared distance d2(i, j) over the pairs i < j of n points,
// and the first pair (in the order of i, then j) at distance 0, if any
// (coincide, first < second, from 0). Rows i go in fixed blocks to up to
// `threads` threads; the minimum is exact, so the result is the same for
// any count.
struct Separation {
  double smallest2 = std::numeric_limits<double>::infinity();
  bool coincide = false;
  std::size_t first = 0, second = 0;
};
template <class SquaredDistance>
Separation smallest_separation(std::size_t n, unsigned threads,
                               const SquaredDistance &d2) {
  constexpr std::size_t rows = 32;
  std::vector<Separation> blocks((n + rows - 1) / rows);
  parallel_chunks(n, rows, threads, [&](std::size_t begin, std::size_t end) {
    Separation &s = blocks[begin / rows];
    for (std::size_t i = begin; i < end; ++i)
      for (std::size_t j = i + 1; j < n; ++j) {
        const double d = d2(i, j);
        if (d == 0.0) {
          s.coincide = true;
          s.first = i;
          s.second = j;
          return;
        }
        s.smallest2 = std::min(s.smallest2, d);
      }
  });
  Separation all;
  for (const Separation &s : blocks) {
    if (s.coincide) return s;
    all.smallest2 = std::min(all.smallest2, s.smallest2);
  }
  return all;
}

// KrigingOptions::region must be a finite box.
void check_region(const Box &region);

// The standard error where kvpredkrige_ returned NaN, from what it left for
// the location (o = L^-1 c0 in linvc, t in fnew): 0 when rounding took the
// variance C(0) - o'o + t't slightly below zero, else a NegativeVariance
// "<subject> <index + 1> (x, y) is negative: ...".
double recovered_se(double c0, const double *linvc, int n, const double *fnew,
                    int m, const char *subject, std::size_t index, double x,
                    double y);

// The NegativeVariance for `variance` at location `index` (x, y).
[[noreturn]] void throw_negative_variance(double variance, double c0,
                                          const char *subject,
                                          std::size_t index, double x,
                                          double y);

// Largest distance from a point of box a to box b, given that from a point
// to b: at a's corners, since the distance is a norm of the separation.
template <class PointToBox>
double farthest_between(const Box &a, const Box &b,
                        const PointToBox &farthest) {
  return std::max({farthest(a.xmin, a.ymin, b), farthest(a.xmax, a.ymin, b),
                   farthest(a.xmin, a.ymax, b), farthest(a.xmax, a.ymax, b)});
}

// The table of a fit, and in `region` the box it is built for. Without
// options.region it runs on to where the model has died out or, if that
// is too large, to the data's diameter; with one it reaches every distance
// between two data points and between the data and the region
// (farthest_from_data(region)). Every reach stops at `cap`, where given.
template <class FarthestFromData>
CovarianceTable table_for(const Model &model, const Box &data_box,
                          double diameter, double separation,
                          const KrigingOptions &options,
                          const std::optional<double> &cap,
                          const FarthestFromData &farthest_from_data,
                          Box &region) {
  const auto capped = [&](double reach) {
    return cap ? std::min(reach, *cap) : reach;
  };
  region = data_box;
  if (!options.region) {
    try {
      return make_covariance_table(
          model, cap ? *cap : std::numeric_limits<double>::max(), separation,
          options.table);
    } catch (const ResourceError &) {
      return make_covariance_table(model, capped(diameter), separation,
                                   options.table);
    }
  }
  region = *options.region;
  check_region(region);
  const double reach = std::max(diameter, farthest_from_data(region));
  return make_covariance_table(model, capped(reach), separation, options.table);
}

// Refuses a location whose distance(x, y) to the data it is kriged from
// (`from`: "from the data") is beyond the table's reach.
template <class Distance>
void check_reach(const Points &locations, const CovarianceTable &table,
                 const Box &region, const char *from,
                 const Distance &distance) {
  if (!(table.valid_to < std::numeric_limits<double>::infinity())) return;
  const double allowed = table.valid_to * (1.0 + reach_slack);
  for (std::size_t i = 0; i < locations.size(); ++i) {
    const double x = locations.x[i], y = locations.y[i];
    const double d = distance(x, y);
    if (d > allowed)
      throw InvalidArgument(
          "new locations: location " + std::to_string(i + 1) + " at " +
          point_text(x, y) + " is up to " + number_text(d) + " " + from +
          ", beyond the covariance table's reach of " +
          number_text(table.valid_to) + " (built for the region " +
          box_text(region) +
          "); give KrigingOptions::region a box that holds the new locations");
  }
}

}  // namespace tesk::detail

#endif  // TESK_API_KRIGING_RULES_HPP
