// Models, their text, covariance tables and variogram fitting, from R.
#include <cmath>
#include <algorithm>

#include "boundary.hpp"

using namespace tesk_r;

extern "C" SEXP tk_r_check_model(SEXP m) {
  return boundary([&] {
    tesk::check_model(model(m));
    return R_NilValue;
  });
}

// digits: NA for the exact text, else numbers rounded for people.
extern "C" SEXP tk_r_format_model(SEXP m, SEXP digits) {
  return boundary([&] {
    const double d = number(digits, "digits");
    const std::string text = ISNAN(d) ? tesk::format_model(model(m))
                                      : tesk::format_model(model(m), static_cast<int>(d));
    SEXP out = alloc(STRSXP, 1);
    SET_STRING_ELT(out, 0, make_char(text.c_str()));
    return out;
  });
}

// start: TRUE reads a starting model (0 for a value to take from the data).
extern "C" SEXP tk_r_parse_model(SEXP text_, SEXP start) {
  return boundary([&] {
    const std::string source = text(text_, "text");
    return model_list(flag(start, "start") ? tesk::parse_start_model(source)
                                           : tesk::parse_model(source));
  });
}

// Semivariance of the model at separations h as a variogram in the
// direction (azimuth, angle_tol) sees it.
extern "C" SEXP tk_r_semivariance(SEXP m, SEXP h, SEXP azimuth, SEXP angle_tol) {
  return boundary([&] {
    const tesk::Model mod = model(m);
    tesk::check_model(mod);
    const auto d = doubles(h, "h");
    tesk::Direction direction;
    direction.azimuth = number(azimuth, "azimuth");
    direction.angle_tol = number(angle_tol, "angle_tol");
    std::vector<double> gamma(d.size());
    for (std::size_t k = 0; k < d.size(); ++k)
      gamma[k] = tesk::semivariance_along(mod, direction, d[k]);
    SEXP out = alloc(REALSXP, static_cast<R_xlen_t>(gamma.size()));
    std::copy(gamma.begin(), gamma.end(), REAL(out));
    return out;
  });
}

extern "C" SEXP tk_r_covtab(SEXP m, SEXP reach, SEXP min_separation,
                            SEXP relative_error, SEXP max_entries) {
  return boundary([&] {
    tesk::TableOptions options;
    options.relative_error = number(relative_error, "relative_error");
    options.max_entries = static_cast<std::size_t>(whole(max_entries, "max_entries"));
    const tesk::CovarianceTable t = tesk::make_covariance_table(
        model(m), number(reach, "reach"), number(min_separation, "min_dist"),
        options);
    Output out({"values", "reach", "valid_to"});
    out.set(0, t.values);
    const double r[] = {t.reach(), t.valid_to};
    out.set(1, std::span<const double>(r, 1));
    out.set(2, std::span<const double>(r + 1, 1));
    return out.sexp();
  });
}

// The fit of a starting model to the lags (np, dist, gamma) of one
// semivariogram in one direction, the table rebuilt from R's rows (which a
// user may have subset): its lags in order after the empty zero lag, with
// the data's extent and variance for the fit's diagnostics (NA: unknown).
extern "C" SEXP tk_r_fit_variogram(SEXP np, SEXP dist, SEXP gamma,
                                   SEXP direction, SEXP extent, SEXP variance,
                                   SEXP start, SEXP weights,
                                   SEXP max_iterations) {
  return boundary([&] {
    const auto n = doubles(np, "np");
    const auto d = doubles(dist, "dist");
    const auto g = doubles(gamma, "gamma");
    const auto dir = doubles(direction, "direction");
    if (n.empty()) throw tesk::InvalidArgument("the variogram has no lag");
    tesk::ExperimentalVariogram v;
    v.n_lags = static_cast<int>(n.size()) - 1;
    v.directions = {tesk::Direction{dir[0], dir[1], dir[2]}};
    v.variograms = {tesk::VariogramSpec{}};
    const double e = number(extent, "extent"), s2 = number(variance, "variance");
    v.extent = std::isfinite(e) ? e : 0.0;
    if (std::isfinite(s2)) v.variances = {s2};
    for (auto *column : {&v.npairs, &v.dist, &v.gamma, &v.tail_mean,
                         &v.head_mean, &v.tail_var, &v.head_var})
      column->assign(v.classes(), 0.0);
    std::copy(n.begin(), n.end(), v.npairs.begin() + 1);
    std::copy(d.begin(), d.end(), v.dist.begin() + 1);
    std::copy(g.begin(), g.end(), v.gamma.begin() + 1);
    tesk::FitOptions options;
    options.stop = [] { return interrupt_pending(); };
    options.weights = tesk::parse_fit_weights(text(weights, "weights"));
    options.max_iterations =
        static_cast<std::size_t>(whole(max_iterations, "max_iterations"));
    const tesk::FittedModel fit = tesk::fit_variogram(v, model(start), options);
    Output out({"model", "weighted_sse", "iterations", "converged", "diagnostics"});
    out.set(0, model_list(fit.model));
    const double sse[] = {fit.weighted_sse};
    const int iterations[] = {static_cast<int>(fit.iterations)};
    const int converged[] = {fit.converged};
    out.set(1, sse);
    out.set(2, iterations);
    out.set(3, converged);
    SEXP notes = alloc(STRSXP, static_cast<R_xlen_t>(fit.diagnostics.size()));
    out.set(4, notes);
    for (std::size_t k = 0; k < fit.diagnostics.size(); ++k)
      SET_STRING_ELT(notes, static_cast<R_xlen_t>(k),
                     make_char(fit.diagnostics[k].message.c_str()));
    return out.sexp();
  });
}
