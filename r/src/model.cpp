// Models, their text, covariance tables and variogram fitting, from R.
#include <cmath>
#include <numbers>

#include "boundary.hpp"

using namespace tesk_r;

extern "C" SEXP tk_r_check_model(SEXP m) {
  return boundary([&] {
    tesk::check_model(model(m));
    return R_NilValue;
  });
}

extern "C" SEXP tk_r_format_model(SEXP m) {
  return boundary([&] {
    const std::string text = tesk::format_model(model(m));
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

// Semivariance of the model at separations h along the azimuth.
extern "C" SEXP tk_r_semivariance(SEXP m, SEXP h, SEXP azimuth) {
  return boundary([&] {
    const tesk::Model mod = model(m);
    tesk::check_model(mod);
    const auto d = doubles(h, "h");
    const double a = number(azimuth, "azimuth") * std::numbers::pi / 180;
    std::vector<double> gamma(d.size());
    for (std::size_t k = 0; k < d.size(); ++k) {
      double u, v;
      tesk::to_isotropic(mod.anisotropy(), d[k] * std::sin(a), d[k] * std::cos(a),
                         u, v);
      gamma[k] = mod.semivariance(std::hypot(u, v));
    }
    Output out({"gamma"});
    out.set(0, gamma);
    return VECTOR_ELT(out.sexp(), 0);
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
// semivariogram, rebuilt from the R table: class 0 (the zero lag) empty,
// the table's rows after it.
extern "C" SEXP tk_r_fit_variogram(SEXP np, SEXP dist, SEXP gamma, SEXP start,
                                   SEXP weights, SEXP max_iterations) {
  return boundary([&] {
    tesk::ExperimentalVariogram v;
    const auto n = doubles(np, "np");
    const auto d = doubles(dist, "dist");
    const auto g = doubles(gamma, "gamma");
    v.n_lags = static_cast<int>(n.size()) - 1;
    v.directions = {tesk::Direction{}};
    v.variograms = {tesk::VariogramSpec{}};
    v.npairs.assign(1, 0.0);
    v.dist.assign(1, 0.0);
    v.gamma.assign(1, 0.0);
    v.npairs.insert(v.npairs.end(), n.begin(), n.end());
    v.dist.insert(v.dist.end(), d.begin(), d.end());
    v.gamma.insert(v.gamma.end(), g.begin(), g.end());
    for (auto *column : {&v.tail_mean, &v.head_mean, &v.tail_var, &v.head_var})
      column->assign(v.npairs.size(), 0.0);
    tesk::FitOptions options;
    options.weights = tesk::parse_fit_weights(text(weights, "weights"));
    options.max_iterations =
        static_cast<std::size_t>(whole(max_iterations, "max_iterations"));
    const tesk::FittedModel fit =
        tesk::fit_variogram(v, model(start), options);
    Output out({"model", "weighted_sse", "iterations"});
    out.set(0, model_list(fit.model));
    const double sse[] = {fit.weighted_sse};
    const int iterations[] = {static_cast<int>(fit.iterations)};
    out.set(1, sse);
    out.set(2, iterations);
    return out.sexp();
  });
}
