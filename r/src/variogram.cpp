// Distance range, variogram cloud and experimental variograms, from R.
#include "boundary.hpp"

using namespace tesk_r;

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

extern "C" SEXP tk_r_cloud(SEXP x, SEXP y, SEXP z, SEXP max_dist,
                           SEXP azimuth, SEXP angle_tol, SEXP bandwidth) {
  return boundary([&] {
    tesk::CloudOptions options;
    options.max_dist = number(max_dist, "max_dist");
    options.direction = {number(azimuth, "azimuth"),
                         number(angle_tol, "angle_tol"),
                         number(bandwidth, "bandwidth")};
    const tesk::Cloud cloud =
        tesk::variogram_cloud(points(x, y), double_vector(z, "z"), options);
    Output out({"i", "j", "dist", "gamma"});
    // 1-based point numbers for R.
    std::vector<int> i(cloud.i), j(cloud.j);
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

// An unset lag setting comes from R as NA.
template <class T>
std::optional<T> optional_setting(SEXP x, const char *what) {
  const double v = number(x, what);
  if (ISNAN(v)) return std::nullopt;
  return static_cast<T>(v);
}

}  // namespace

// values: a list of one or two variables; estimator: the API's name.
extern "C" SEXP tk_r_variogram(SEXP x, SEXP y, SEXP values, SEXP estimator,
                               SEXP lag_size, SEXP n_lags, SEXP lag_tol,
                               SEXP cutoff, SEXP azimuth, SEXP angle_tol,
                               SEXP bandwidth, SEXP robust, SEXP trim,
                               SEXP threads) {
  return boundary([&] {
    std::vector<std::vector<double>> variables;
    for (R_xlen_t k = 0; k < XLENGTH(values); ++k)
      variables.push_back(double_vector(VECTOR_ELT(values, k), "values"));
    const tesk::Sample sample =
        tesk::make_sample(points(x, y), std::move(variables));
    const tesk::Estimator type = tesk::parse_estimator(text(estimator, "type"));
    tesk::VariogramSpec spec;
    spec.estimator = type;
    if (type == tesk::Estimator::cross_semivariogram) spec.head = 1;

    tesk::VariogramOptions options;
    options.lag_size = optional_setting<double>(lag_size, "lag_size");
    options.n_lags = optional_setting<int>(n_lags, "n_lags");
    options.lag_tol = optional_setting<double>(lag_tol, "lag_tol");
    options.cutoff = optional_setting<double>(cutoff, "cutoff");
    const auto az = doubles(azimuth, "azimuth");
    const auto tol = doubles(angle_tol, "angle_tol");
    const auto band = doubles(bandwidth, "bandwidth");
    options.directions.clear();
    for (std::size_t d = 0; d < az.size(); ++d)
      options.directions.push_back({az[d], tol[d], band[d]});
    options.robust = flag(robust, "robust");
    const auto limits = doubles(trim, "trim");
    options.trim_low = limits[0];
    options.trim_high = limits[1];
    options.threads = static_cast<unsigned>(whole(threads, "threads"));

    const tesk::ExperimentalVariogram v =
        tesk::experimental_variogram(sample, {spec}, options);
    Output out({"npairs", "dist", "gamma", "tail_mean", "head_mean",
                "tail_var", "head_var", "lag_size", "lag_tol", "n_lags",
                "centre"});
    out.set(0, v.npairs);
    out.set(1, v.dist);
    out.set(2, v.gamma);
    out.set(3, v.tail_mean);
    out.set(4, v.head_mean);
    out.set(5, v.tail_var);
    out.set(6, v.head_var);
    const double settings[] = {v.lag_size, v.lag_tol,
                               static_cast<double>(v.n_lags)};
    out.set(7, std::span<const double>(settings, 1));
    out.set(8, std::span<const double>(settings + 1, 1));
    out.set(9, std::span<const double>(settings + 2, 1));
    std::vector<double> centre(v.classes());
    for (std::size_t l = 0; l < centre.size(); ++l) centre[l] = v.centre(l);
    out.set(10, centre);
    return out.sexp();
  });
}
