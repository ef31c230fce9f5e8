// Universal kriging: the checks the routines leave to their caller, the fit's
// state (data, tables, kriging system) and predictions in parallel chunks.
#include "tesk/kriging.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "kriging_rules.hpp"
#include "kriging_system.hpp"
#include "number_text.hpp"
#include "parallel.hpp"
#include "tesk.h"
#include "tesk/errors.hpp"
#include "tesk_internal.h"
#include "variant_system.hpp"

namespace tesk {
namespace {

using detail::library_angle;
using detail::number_text;
using detail::point_text;

// Locations per chunk of parallel work: enough to amortise a chunk's
// scratch arrays, few enough to balance the threads.
constexpr std::size_t locations_per_chunk = 64;

// Built by metric_of as {angle, ratio}, so the field order matters. The angle must already have
// gone through library_angle; it is not the model's azimuth.
struct Metric {
  double angle;
  double ratio;
  // The distance as the library measures it.
  double operator()(double x1, double y1, double x2, double y2) const {
    // kvanisdist2_ returns the squared distance and takes its arguments by address; the
    // coordinates are by-value parameters, so it sees local copies.
    return std::sqrt(kvanisdist2_(&x1, &y1, &x2, &y2, &angle, &ratio));
  }
  // Largest distance from (x, y) to a point of the box: at a corner, since
  // the distance is a norm of the separation.
  double farthest(double x, double y, const Box &b) const {
    return std::max(
        {(*this)(b.xmin, b.ymin, x, y), (*this)(b.xmax, b.ymin, x, y),
         (*this)(b.xmin, b.ymax, x, y), (*this)(b.xmax, b.ymax, x, y)});
  }
  // The lambda picks the point-to-box overload, so both overloads measure with the same angle and
  // ratio. With the same box twice this gives the box's diameter.
  double farthest(const Box &a, const Box &b) const {
    return detail::farthest_between(
        a, b,
        [this](double x, double y, const Box &c) { return farthest(x, y, c); });
  }
};

// For tables handed in by the caller. Entry 0 is the step and the covariances follow, so the
// minimum of 3 means a step and two values; the size must also fit an int.
void check_table(const CovarianceTable &table) {
  if (table.values.size() < 3 ||
      table.values.size() >
          static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw InvalidArgument(
        "covariance table: needs 3 to 2147483647 entries, has " +
        std::to_string(table.values.size()));
  // Safe to index only after the size test above. The negated condition turns away NaN,
  // infinities, zero and negative steps together.
  if (!(std::isfinite(table.values[0]) && table.values[0] > 0.0))
    throw InvalidArgument(
        "covariance table: step must be finite and > 0, got " +
        number_text(table.values[0]));
  // Starts at 1 because entry 0 has its own stricter test. Negative covariances pass; only
  // non-finite ones are refused.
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
  // Orders the terms by total degree, then by falling power of x. Degree 2 gives (0,0), (1,0),
  // (0,1), (2,0), (1,1), (0,2), so degrees 0, 1 and 2 have 1, 3 and 6 terms. The fit's rank
  // message looks exponents up by this position.
  for (int total = 0; total <= degree; ++total)
    for (int q = 0; q <= total; ++q) trend.powers.emplace_back(total - q, q);
  return trend;
}

}  // namespace tesk

namespace tesk::detail {

// Everything a fit keeps: the data, the table (and without the nugget at
// 0), and the library's arrays.
struct FitState {
  Points points;
  std::vector<double> values;
  Model model;
  Trend trend;
  // The second is filled only when the model has a nugget. The setup receives the addresses of
  // these members, so they must stay in place while anything reads through it.
  CovarianceTable table, continuous;
  // Equal to the data box when the caller supplied the table.
  Box region;    // what the table was built for
  Box data_box;  // bounding box of the data
  // A finished fit has either this or variant_system, never both; variant.active() decides which.
  std::optional<KrigingSystem> system;
  // The variants (KrigingVariant) go through a system of their own.
  KrigingVariant variant;
  // Owns the columns that variant.drift views after a variant fit, so it must not be resized or
  // reassigned afterwards.
  std::vector<std::vector<double>> drift;  // covariates at the data
  std::optional<VariantSetup> variant_setup;
  std::optional<VariantSystem> variant_system;

  // Returns the smallest distance between data points (on `threads`).
  double check_inputs(unsigned threads);
  void fit_variant(SystemSetup setup);
  // The prediction at checked locations.
  Prediction predict(const Points &locations,
                     const PredictOptions &options) const;
  Prediction predict_variant(const Points &locations,
                             const PredictOptions &options) const;
  // The library's fit, or above tiled_above points the tiled one on
  // `run`'s threads (stop polled and progress reported between its tiles).
  void fit(const RunOptions &run = {});
  void check_reach(const Points &locations) const;
};

// Derived afresh from the model at each use, so the separation, the diameter and the reach check
// all measure alike.
Metric metric_of(const Model &model) {
  const LibraryAnisotropy a = library_anisotropy(model.anisotropy());
  return {library_angle(a.azimuth), a.ratio};
}

// Only for a fit without variants: a variant fit leaves this optional empty, so ask
// variant_system_of first.
const KrigingSystem &system_of(const KrigingFit &fit) {
  return *fit.state_->system;
}

// Null for a plain fit. The pointer leads into the fit's state and must not outlive it.
const VariantSystem *variant_system_of(const KrigingFit &fit) {
  const auto &system = fit.state_->variant_system;
  return system ? &*system : nullptr;
}

// Needs points, values, model and trend in place. It also sets data_box, which the table
// construction, the fit and the reach check read, so it has to run before them.
double FitState::check_inputs(unsigned threads) {
  check_fit_data(points, values, model);
  const std::size_t n = points.size();
  // The library counts the packed matrix's n(n+1)/2 entries in a 4-byte
  // integer.
  constexpr std::size_t most_points = 65535;
  // 65535 points give 65535 * 65536 / 2 = 2147450880 entries, just under 2147483647; one more
  // point gives 2147516416 and overflows. The product here is formed in size_t, so the message
  // shows the true count.
  if (n > most_points)
    throw ResourceError("data: " + std::to_string(n) +
                        " points need a packed covariance matrix of " +
                        std::to_string(n * (n + 1) / 2) +
                        " values, beyond 4-byte counts; at most " +
                        std::to_string(most_points) + " points are possible");
  check_trend_terms(trend.terms(), n);
  trend_powers(trend);  // refuses negative exponents
  data_box = bounding_box(points);

  // Smallest distance between data points, as the library measures it; a
  // distance of 0 means the two points coincide.
  // kvanisdist2_'s arithmetic with its cosine and sine formed once.
  const Metric distance = metric_of(model);
  const double ca = std::cos(distance.angle), sa = std::sin(distance.angle);
  const std::vector<double> &x = points.x, &y = points.y;
  const Separation s =
      smallest_separation(n, threads, [&](std::size_t i, std::size_t j) {
        // Squared distances order pairs just as distances do, so the root is taken once, for the
        // winner. The lambda only reads what it captures, as it may run on several threads.
        return tesk_anisotropic_distance2(x[i] - x[j], y[i] - y[j], ca, sa,
                                          distance.ratio);
      });
  // Indices are 0-based here and 1-based in the message: points 0 and 4 are reported as 1 and 5.
  if (s.coincide)
    throw_coincident_data(s.first + 1, s.second + 1, x[s.first], y[s.first],
                          model.nugget() > 0.0);
  return std::sqrt(s.smallest2);
}

// Expects check_inputs to have run and the table to be set.
void FitState::fit(const RunOptions &run) {
  SystemSetup setup;
  setup.powers = trend_powers(trend);
  const double width_x = data_box.xmax - data_box.xmin;
  const double width_y = data_box.ymax - data_box.ymin;
  setup.xrange = range_of(data_box.xmin, data_box.xmax, width_y);
  setup.yrange = range_of(data_box.ymin, data_box.ymax, width_x);
  setup.anisotropy = library_anisotropy(model.anisotropy());
  setup.table = &table;
  // Without a nugget the table needs no second form, and setup.continuous keeps its default.
  if (model.nugget() > 0.0) {
    continuous = without_nugget(table, model.nugget());
    setup.continuous = &continuous;
  }
  // The setup is moved away here, and the plain system is never created for a variant fit.
  if (variant.active()) {
    fit_variant(std::move(setup));
    return;
  }
  system.emplace(std::move(setup), points.size());
  system->fit(points.x, points.y, values, run.threads, run.stop, run.progress);

  // The rank of the trend design.
  const std::size_t count = points.size(), terms = trend.terms();
  double largest = 0.0;
  // An index below the number of terms names the first column that depends on those before it;
  // largest is filled for the message.
  const std::size_t k = system->first_dependent_column(largest);
  if (k < terms) {
    const auto [p, q] = trend.powers[k];
    // The factor is stored by columns of count rows, so the diagonal entry k sits at k + k *
    // count: with 100 points and k = 2, at 202. Its sign carries no meaning for the rank, hence
    // fabs. Throwing here leaves the constructor before state_ is set.
    throw InvalidArgument(
        "trend: the design has no full column rank over the " +
        std::to_string(count) + " data points: |R(" + std::to_string(k + 1) +
        "," + std::to_string(k + 1) +
        ")| = " + number_text(std::fabs(system->qr()[k + k * count])) +
        " against a largest |R(k,k)| of " + number_text(largest) + " (term " +
        std::to_string(k + 1) + ", exponents (" + std::to_string(p) + ", " +
        std::to_string(q) + ")); remove the term or use a lower degree");
  }
}

void FitState::fit_variant(SystemSetup setup) {
  // The variant fit works on this copy, so values() still returns the data as given.
  std::vector<double> z = values;
  // Copies the covariates while the caller's arrays are still there to read; the views are turned
  // to these copies below.
  drift = drift_columns(variant);
  variant_setup = make_variant_setup(variant, trend, std::move(setup), z);
  // The views of the copies, not of the caller's arrays.
  for (std::size_t k = 0; k < drift.size(); ++k)
    variant.drift[k].values = drift[k];
  variant_system.emplace(*variant_setup, points.size());
  std::vector<std::span<const double>> columns(drift.begin(), drift.end());
  double largest = 0.0, dependent = 0.0;
  const std::size_t k =
      variant_system->fit(points.x, points.y, z, columns, largest, dependent);
  // The same rank test as in the plain fit, but the terms are counted by the variant setup, not by
  // the trend alone.
  if (k < variant_setup->terms())
    throw_dependent_column(*variant_setup, trend, k, points.size(), dependent,
                           largest);
}

Prediction FitState::predict_variant(const Points &locations,
                                     const PredictOptions &options) const {
  const std::size_t count = locations.size();
  // Checked before the output is allocated and any chunk starts, since the chunks index
  // options.drift without further tests.
  check_location_drift(*variant_setup, options.drift, count);
  Prediction out = allocate_prediction(count, "locations");
  const VariantSystem &vs = *variant_system;
  const SerialBlas serial_blas;
  auto chunk = [&](std::size_t begin, std::size_t end) {
    // One scratch per chunk, so threads share no working memory. Each location writes only its own
    // pred and se, which needs no lock.
    VariantScratch scratch(vs.size(), *variant_setup);
    std::vector<double> cov(options.drift.size());
    for (std::size_t i = begin; i < end; ++i) {
      // The covariates are stored by column; this gathers the row for location i.
      for (std::size_t k = 0; k < cov.size(); ++k) cov[k] = options.drift[k][i];
      vs.predict(locations.x[i], locations.y[i], cov.data(), out.pred[i],
                 out.se[i], scratch, "kriging: the variance at new location",
                 i);
    }
  };
  parallel_chunks(count, locations_per_chunk, options.threads, chunk,
                  options.progress, options.stop);
  return out;
}

void FitState::check_reach(const Points &locations) const {
  const Metric distance = metric_of(model);
  // The qualification is needed: the member of the same name would otherwise hide the namespace
  // function. The distance to the data box's farthest corner bounds the distance to every data
  // point without a loop over the data.
  detail::check_reach(
      locations, table, region, "from the data",
      [&](double x, double y) { return distance.farthest(x, y, data_box); });
}

}  // namespace tesk::detail

namespace tesk {

using detail::FitState;

// Works on a local state that becomes state_ only at the end, so an exception or a stop leaves no
// half-built fit.
KrigingFit::KrigingFit(DataView data, Model model, Trend trend,
                       const KrigingOptions &options) {
  auto state = std::make_shared<FitState>();
  detail::take_one_variable(data, state->points, state->values);
  state->model = std::move(model);
  state->trend = std::move(trend);
  state->variant = options.variant;
  // Must come before data_box is read below, as this call computes it.
  const double separation = state->check_inputs(options.threads);
  detail::stop_if_asked(options);
  const Metric metric = detail::metric_of(state->model);
  const Box &data_box = state->data_box;
  // An upper bound on the distance between any two data points.
  const double diameter = metric.farthest(data_box, data_box);
  // Also writes state->region, the area the table covers, which later predictions are checked
  // against.
  state->table = detail::table_for(
      state->model, data_box, diameter, separation, options, std::nullopt,
      [&](const Box &region) { return metric.farthest(data_box, region); },
      state->region);
  detail::stop_if_asked(options);
  detail::with_smoothness_hint(state->model, [&] { state->fit(options); });
  detail::stop_if_asked(options);
  state_ = std::move(state);
}

KrigingFit::KrigingFit(DataView data, Model model, Trend trend,
                       CovarianceTable table, const RunOptions &run) {
  auto state = std::make_shared<FitState>();
  detail::take_one_variable(data, state->points, state->values);
  state->model = std::move(model);
  state->trend = std::move(trend);
  state->table = std::move(table);
  check_table(state->table);
  // Called for its checks and for data_box; the returned separation is not needed because the
  // table already exists.
  state->check_inputs(run.threads);
  state->region = state->data_box;
  detail::stop_if_asked(run);
  detail::with_smoothness_hint(state->model, [&] { state->fit(run); });
  state_ = std::move(state);
}

Prediction KrigingFit::predict(PointsView locations_view,
                               const PredictOptions &options) const {
  // The checks and the prediction then work on the same numbers, whatever happens to the caller's
  // arrays.
  const Points locations = locations_view.copy();
  check_points(locations, "new locations");
  const FitState &state = *state_;
  // Covers all locations, including those a variant prediction later skips for missing drift.
  state.check_reach(locations);
  return detail::with_smoothness_hint(
      state.model, [&] { return state.predict(locations, options); });
}

namespace detail {

Prediction FitState::predict(const Points &locations,
                             const PredictOptions &options) const {
  const FitState &state = *this;
  // The helper may pass on fewer locations, so the lambda uses the points and options it is given,
  // not the outer ones.
  if (state.variant_system)
    return detail::predict_skipping_missing_drift(
        locations, options, [&](const Points &some, const PredictOptions &o) {
          return state.predict_variant(some, o);
        });
  if (!options.drift.empty())
    throw InvalidArgument(
        "drift: covariates at the new locations, but the fit has no drift");
  const std::size_t count = locations.size();
  Prediction out = detail::allocate_prediction(count, "locations");
  const detail::KrigingSystem &system = *state.system;
  auto chunk = [&](std::size_t begin, std::size_t end) {
    detail::PredictScratch scratch(system.size(), system.terms());
    // Predicts the chunk as one block. begin is passed on so that an error can name the location's
    // index in the whole list, not in the chunk.
    system.predict(&locations.x[begin], &locations.y[begin], end - begin,
                   &out.pred[begin], &out.se[begin], scratch,
                   "kriging: the variance at new location", begin);
  };
  // One thread on a tiled fit: larger blocks for its BLAS calls (the
  // results do not depend on the chunks).
  const std::size_t per_chunk =
      system.tiled() && detail::thread_count(options.threads) == 1
          ? 4 * locations_per_chunk
          : locations_per_chunk;
  // A chunk is 256 locations for a tiled fit on one thread and 64 otherwise.
  detail::parallel_chunks(count, per_chunk, options.threads, chunk,
                          options.progress, options.stop);
  return out;
}

}  // namespace detail

Prediction KrigingFit::predict(const Grid &grid,
                               const PredictOptions &options) const {
  // Every batch goes through the overload for points, so grid cells get the same coordinate and
  // reach checks as single locations.
  return detail::predict_by_rows(
      grid, options, [this](const Points &cells, const PredictOptions &o) {
        return predict(cells, o);
      });
}

// These accessors return references into the fit's state, valid only while that state lives.
const Points &KrigingFit::points() const noexcept { return state_->points; }
const std::vector<double> &KrigingFit::values() const noexcept {
  return state_->values;
}
const Model &KrigingFit::model() const noexcept { return state_->model; }
const Trend &KrigingFit::trend() const noexcept { return state_->trend; }
const CovarianceTable &KrigingFit::table() const noexcept {
  return state_->table;
}

}  // namespace tesk
