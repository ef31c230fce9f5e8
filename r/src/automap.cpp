// The automatic model choice, from R.
#include <string>
#include <vector>

#include "boundary.hpp"

using namespace tesk_r;

namespace {

// The candidate-choice settings from the R side (max_trend, anisotropic,
// method "reml" or "ml").
void set_choice_options(tesk::ModelChoiceOptions &options, SEXP max_trend,
                        SEXP anisotropic, SEXP method) {
  options.max_trend_degree = static_cast<int>(whole(max_trend, "max_trend"));
  options.anisotropic = flag(anisotropic, "anisotropic");
  const std::string m = text(method, "method");
  if (m != "reml" && m != "ml")
    throw tesk::InvalidArgument("method must be \"reml\" or \"ml\", got \"" +
                                m + "\"");
  options.likelihood.method =
      m == "ml" ? tesk::LikelihoodMethod::ml : tesk::LikelihoodMethod::reml;
}

// The choice as R reads it: the chosen candidate (1-based) and a column
// per property of the candidates.
SEXP choice_list(const tesk::ModelChoice &choice) {
  const std::size_t n = choice.candidates.size();
  Output out({"chosen", "name", "trend", "anisotropic", "rmse", "mean_z2",
              "ml_aic", "significant", "failure", "text", "models"});
  const int chosen[] = {static_cast<int>(choice.chosen) + 1};
  out.set(0, chosen);
  SEXP names = alloc(STRSXP, static_cast<R_xlen_t>(n));
  out.set(1, names);
  SEXP failures = alloc(STRSXP, static_cast<R_xlen_t>(n));
  out.set(8, failures);
  SEXP texts = alloc(STRSXP, static_cast<R_xlen_t>(n));
  out.set(9, texts);
  SEXP models = alloc(VECSXP, static_cast<R_xlen_t>(n));
  out.set(10, models);
  std::vector<int> trend, anis, significant;
  std::vector<double> rmse, mean_z2, aic;
  for (std::size_t k = 0; k < n; ++k) {
    const tesk::Candidate &c = choice.candidates[k];
    const R_xlen_t i = static_cast<R_xlen_t>(k);
    SET_STRING_ELT(names, i, make_char(c.name.c_str()));
    SET_STRING_ELT(failures, i, make_char(c.failure.c_str()));
    SET_STRING_ELT(texts, i, make_char(tesk::format_model(c.model).c_str()));
    SET_VECTOR_ELT(models, i, model_list(c.model));
    trend.push_back(c.trend_degree);
    anis.push_back(c.anisotropic);
    significant.push_back(c.significant);
    const bool fitted = c.failure.empty();
    rmse.push_back(fitted ? c.rmse : NA_REAL);
    mean_z2.push_back(fitted ? c.mean_z2 : NA_REAL);
    aic.push_back(fitted ? c.ml_aic : NA_REAL);
  }
  out.set(2, trend);
  out.set(3, anis);
  out.set(4, rmse);
  out.set(5, mean_z2);
  out.set(6, aic);
  out.set(7, significant);
  return out.sexp();
}

}  // namespace

// x, y, z: the data; max_trend: trend degrees 0 .. max_trend; anisotropic:
// also the anisotropic candidates; method: "reml" or "ml".
extern "C" SEXP tk_r_choose_model(SEXP x, SEXP y, SEXP z, SEXP max_trend,
                                  SEXP anisotropic, SEXP method, SEXP threads,
                                  SEXP label) {
  return boundary([&] {
    tesk::ModelChoiceOptions options;
    set_choice_options(options, max_trend, anisotropic, method);
    set_run_options(options, threads, label);
    return choice_list(tesk::choose_model(data(x, y, z), options));
  });
}

// The choice as tk_r_choose_model, then kriging at (xs, ys): global up to
// the API's limit of data, above it local with the neighbourhood size of
// smallest leave-one-out RMSE. Returns list(choice, pred, se, nmax (NA:
// global), and the leave-one-out summary of the map's kriging).
extern "C" SEXP tk_r_auto_map(SEXP x, SEXP y, SEXP z, SEXP xs, SEXP ys,
                              SEXP max_trend, SEXP anisotropic, SEXP method,
                              SEXP threads, SEXP label) {
  return boundary([&] {
    tesk::AutoMapOptions options;
    set_choice_options(options, max_trend, anisotropic, method);
    set_run_options(options, threads, label);
    const tesk::AutoMap map = tesk::auto_map(data(x, y, z), points(xs, ys), options);
    Output out({"choice", "pred", "se", "nmax", "cv_rmse", "cv_mean_error",
                "cv_mean_z", "cv_var_z", "cv_share_within_2"});
    out.set(0, choice_list(map.choice));
    out.set(1, map.prediction.pred);
    out.set(2, map.prediction.se);
    const double summary[] = {
        map.neighbourhood ? static_cast<double>(map.neighbourhood->nmax) : NA_REAL,
        map.cv.rmse, map.cv.mean_error, map.cv.mean_z, map.cv.var_z,
        map.cv.share_within_2};
    for (std::size_t k = 0; k < 6; ++k)
      out.set(3 + k, std::span<const double>(summary + k, 1));
    return out.sexp();
  });
}
