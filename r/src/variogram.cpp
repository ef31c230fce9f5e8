// Distance range, variogram cloud and experimental variograms, from R.
#include "boundary.hpp"

using namespace tesk_r;

// The result is a named pair of length-one vectors. The index given to set is the position in the
// name list given to Output, so the two must change together; the other entry points here follow
// the same rule.
extern "C" SEXP tk_r_range(SEXP x, SEXP y) {
  return boundary([&] {
    const tesk::DistanceRange r = tesk::distance_range(points(x, y));
    Output out({"min", "max"});
    const double min[] = {r.min}, max[] = {r.max};
    out.set(0, min);
    out.set(1, max);
    return out.sexp();
  });
}

// max_dist NA: the default cutoff.
extern "C" SEXP tk_r_cloud(SEXP x, SEXP y, SEXP z, SEXP max_dist,
                           SEXP azimuth, SEXP angle_tol, SEXP bandwidth) {
  return boundary([&] {
    tesk::CloudOptions options;
    const double limit = number(max_dist, "max_dist");
    // The default is worked out from the points alone, and only when no limit is given. ISNAN is
    // true for NaN as well as NA, so either one selects it.
    options.max_dist = ISNAN(limit) ? tesk::default_cutoff(points(x, y)) : limit;
    options.direction = {number(azimuth, "azimuth"),
                         number(angle_tol, "angle_tol"),
                         number(bandwidth, "bandwidth")};
    options.stop = [] { return interrupt_pending(); };
    const tesk::Cloud cloud = tesk::variogram_cloud(data(x, y, z), options);
    Output out({"i", "j", "dist", "gamma"});
    // 1-based point numbers for R.
    std::vector<int> i(cloud.i), j(cloud.j);
    // The API counts points from 0 and its result is const, so the copies are shifted: its pair
    // (0, 4) reaches R as (1, 5).
    for (auto &k : i) ++k;
    for (auto &k : j) ++k;
    out.set(0, i);
    out.set(1, j);
    out.set(2, cloud.dist);
    out.set(3, cloud.gamma);
    return out.sexp();
  });
}

namespace {

// An unset setting comes from R as NA.
template <class T>
std::optional<T> optional_setting(SEXP x, const char *what) {
  const double v = number(x, what);
  // This test must come before the cast, because converting a NaN to int is undefined. For an int
  // setting the cast drops any fraction, so 12.7 gives 12.
  if (ISNAN(v)) return std::nullopt;
  return static_cast<T>(v);
}

}  // namespace

// values: a list of one or two variables; type: the estimator's name;
// bounded: gstat's classes (cutoff, width, boundaries) or the centred
// ones (lag_size, n_lags, lag_tol, cutoff). Returns the classes with
// pairs, by direction then lag.
extern "C" SEXP tk_r_variogram(SEXP x, SEXP y, SEXP values, SEXP type,
                               SEXP bounded, SEXP lag_size, SEXP n_lags,
                               SEXP lag_tol, SEXP cutoff, SEXP width,
                               SEXP boundaries, SEXP azimuth, SEXP angle_tol,
                               SEXP bandwidth, SEXP robust, SEXP trim,
                               SEXP threads) {
  return boundary([&] {
    // The view starts with coordinates and no variables, and the loop adds one span per list
    // element in list order. Spans do not own their numbers, so the storage behind them must last
    // until the estimation below has returned.
    tesk::DataView input(points(x, y), std::vector<std::span<const double>>{});
    for (R_xlen_t k = 0; k < XLENGTH(values); ++k)
      input.variables.push_back(doubles(VECTOR_ELT(values, k), "values"));
    tesk::VariogramSpec spec;
    spec.estimator = tesk::parse_estimator(text(type, "type"));
    // Variables are counted from 0, so head 1 is the second element of values, which this
    // estimator therefore needs.
    if (spec.estimator == tesk::Estimator::cross_semivariogram) spec.head = 1;

    tesk::VariogramOptions options;
    set_run_options(options, threads, R_NilValue);
    options.cutoff = optional_setting<double>(cutoff, "cutoff");
    // Only the chosen scheme's arguments are read; those of the other are ignored, whatever they
    // hold. The cutoff serves both and is set before the branch.
    if (flag(bounded, "bounded")) {
      options.lag_classes = tesk::LagClasses::bounded;
      options.width = optional_setting<double>(width, "width");
      const auto b = doubles(boundaries, "boundaries");
      options.boundaries.assign(b.begin(), b.end());
    } else {
      options.lag_size = optional_setting<double>(lag_size, "lag_size");
      options.n_lags = optional_setting<int>(n_lags, "n_lags");
      options.lag_tol = optional_setting<double>(lag_tol, "lag_tol");
    }
    const auto az = doubles(azimuth, "azimuth");
    const auto tol = doubles(angle_tol, "angle_tol");
    const auto band = doubles(bandwidth, "bandwidth");
    // Directions are appended below, so any that the options start with must go first. The length
    // of azimuth sets their number, and angle_tol and bandwidth are read at the same index, so
    // each needs an entry for every azimuth.
    options.directions.clear();
    // An angle_tol of NA is the API's default for this many directions.
    for (std::size_t d = 0; d < az.size(); ++d)
      options.directions.push_back(
          {az[d], ISNAN(tol[d]) ? tesk::default_angle_tol(az.size()) : tol[d],
           band[d]});
    options.robust = flag(robust, "robust");
    const auto limits = doubles(trim, "trim");
    // trim holds two numbers, the low limit first.
    options.trim_low = limits[0];
    options.trim_high = limits[1];

    const tesk::ExperimentalVariogram v =
        tesk::experimental_variogram(input, {spec}, options);
    const std::vector<tesk::LagRow> rows = v.rows();
    std::vector<double> column[11];
    for (const tesk::LagRow &r : rows) {
      // The order here must match the first eleven names given to Output below. The direction is
      // shifted to count from 1, while the lag keeps the API's own number.
      const double values_of_row[] = {
          static_cast<double>(r.direction + 1), static_cast<double>(r.lag),
          r.low, r.high, r.npairs, r.dist, r.gamma, r.tail_mean, r.head_mean,
          r.tail_var, r.head_var};
      // Turns rows into columns. With no rows the columns stay empty and R receives vectors of
      // length zero.
      for (int k = 0; k < 11; ++k) column[k].push_back(values_of_row[k]);
    }
    Output out({"direction", "lag", "low", "high", "np", "dist", "gamma",
                "tail_mean", "head_mean", "tail_var", "head_var", "lag_size",
                "lag_tol", "n_lags", "boundaries", "extent", "variance",
                "angle_tol"});
    for (int k = 0; k < 11; ++k) out.set(static_cast<std::size_t>(k), column[k]);
    // One array of doubles holds the scalar results, so n_lags also reaches R as a double. Each is
    // sent below as a span of length one at its offset, for example settings + 3 for the extent. A
    // variance that is absent becomes NA, which tk_r_fit_variogram takes as unknown.
    const double settings[] = {v.lag_size, v.lag_tol,
                               static_cast<double>(v.n_lags), v.extent,
                               v.variances.empty() ? NA_REAL : v.variances[0]};
    out.set(11, std::span<const double>(settings, 1));
    out.set(12, std::span<const double>(settings + 1, 1));
    out.set(13, std::span<const double>(settings + 2, 1));
    out.set(14, v.boundaries);
    out.set(15, std::span<const double>(settings + 3, 1));
    out.set(16, std::span<const double>(settings + 4, 1));
    // Read from the result rather than from the arguments, so that a direction given with NA
    // reports a tolerance in numbers.
    std::vector<double> tolerances;
    for (const tesk::Direction &d : v.directions) tolerances.push_back(d.angle_tol);
    out.set(17, tolerances);
    return out.sexp();
  });
}
