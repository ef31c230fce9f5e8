// Weighted least-squares fit of a variogram model to an experimental
// semivariogram, by GSL's trust-region nonlinear least squares
// (Levenberg-Marquardt) on the logarithms of the sills and ranges, which
// keeps them positive.
#include "tesk/fitting.hpp"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_matrix.h>
#include <gsl/gsl_multifit_nlinear.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "number_text.hpp"
#include "tesk/errors.hpp"
#include "tesk/text.hpp"

namespace tesk {

using detail::number_text;

// Case is ignored and '-' counts as '_', so "NPairs-H2" is read as npairs_h2. The error quotes the
// name as it was given, not the normalised key.
FitWeights parse_fit_weights(std::string_view name) {
  std::string key(name);
  for (char &c : key) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, which a plain char can hold.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c == '-') c = '_';
  }
  if (key == "npairs_h2" || key == "gstat") return FitWeights::npairs_h2;
  if (key == "cressie") return FitWeights::cressie;
  if (key == "npairs") return FitWeights::npairs;
  if (key == "equal") return FitWeights::equal;
  throw InvalidArgument("unknown fit weights '" + std::string(name) +
                        "'; expected one of npairs_h2 (or gstat), cressie, "
                        "npairs, equal");
}

// The lag is laid out as a vector along the azimuth, passed through to_isotropic, and the length
// of the result is given to the model's isotropic semivariance.
double semivariance_along(const Model &model, const Direction &direction,
                          double h) {
  const Anisotropy anisotropy = model.anisotropy();
  auto along = [&](double azimuth) {
    // The azimuth is in degrees clockwise from the y axis, hence sin for x and cos for y: azimuth
    // 0 gives (0, h) and azimuth 90 gives (h, 0).
    const double a = azimuth * (M_PI / 180.0);
    double u = 0, v = 0;
    to_isotropic(anisotropy, h * std::sin(a), h * std::cos(a), u, v);
    return model.semivariance(std::hypot(u, v));
  };
  // With a tolerance of 90 degrees or more the direction singles out no azimuth, so h goes to the
  // model unturned, as it does for an isotropic model.
  if (anisotropy.ratio == 1.0 || direction.angle_tol >= 90.0)
    return model.semivariance(h);
  return along(direction.azimuth);
}

namespace {

const std::string where = "variogram fit";

// One fitted parameter: the partial sill or the range of a structure.
struct Parameter {
  // The index points into Problem::model.structures, so the structures must not be reordered once
  // parameters are chosen.
  std::size_t structure;
  bool is_range;
};

// The state shared by the fitting steps and by GSL's callback, which gets it through a void
// pointer. h, gamma and npairs are parallel, one entry per lag in use, and parameters has the same
// order as the vector of logarithms. During a solve, model holds the last point evaluated, which
// need not be the best one.
struct Problem {
  std::vector<double> h, gamma, npairs;  // the lags in use
  std::vector<Parameter> parameters;
  FitWeights weights;
  Direction direction;  // the model is seen along it
  Model model;          // updated from the parameters at each evaluation
  double scale = 1.0;   // residuals are scaled to a cost near 1 at the start
  double model_gamma(std::size_t j) const {
    return semivariance_along(model, direction, h[j]);
  }
};

// Writes exp(log) into the fitted sills and ranges; fixed values are not in parameters and stay as
// they were.
void set_parameters(Problem &p, const double *logs) {
  for (std::size_t k = 0; k < p.parameters.size(); ++k) {
    Structure &s = p.model.structures[p.parameters[k].structure];
    (p.parameters[k].is_range ? s.range : s.psill) = std::exp(logs[k]);
  }
}

// With 100 pairs, npairs_h2 at h = 5 gives 100 / 25 = 4, and cressie at a model value of 2 gives
// 100 / 4 = 25. The cressie weight depends on the model, so it shifts as the fit moves; the other
// weights stay constant.
double weight(const Problem &p, std::size_t j, double model_gamma) {
  switch (p.weights) {
    case FitWeights::npairs_h2:
      // take_lags keeps lags with dist > 0, so this divisor is not 0 for an ordinary distance.
      return p.npairs[j] / (p.h[j] * p.h[j]);
    case FitWeights::cressie:
      return p.npairs[j] / (model_gamma * model_gamma);
    case FitWeights::npairs:
      return p.npairs[j];
    case FitWeights::equal:
      return 1.0;
  }
  return 1.0;
}

// Uses the current p.model and leaves p.scale out, so the sum reported to the caller is in the
// data's own units, unlike the cost the solver sees.
double weighted_sse(const Problem &p) {
  double sse = 0.0;
  for (std::size_t j = 0; j < p.h.size(); ++j) {
    const double g = p.model_gamma(j);
    sse += weight(p, j, g) * (g - p.gamma[j]) * (g - p.gamma[j]);
  }
  return sse;
}

// Residuals sqrt(w_j) (gamma_model(h_j) - gamma_j), scaled. A trial point
// where they are not finite is rejected by the solver's step control.
int residuals(const gsl_vector *x, void *data, gsl_vector *f) {
  Problem &p = *static_cast<Problem *>(data);
  // Reading x->data as a plain array requires a vector of stride 1, which is what GSL allocates
  // for its own vectors. The call changes the shared p.model as a side effect.
  set_parameters(p, x->data);
  for (std::size_t j = 0; j < p.h.size(); ++j) {
    // The weight is taken at the same trial model as the residual, so with cressie weights the
    // residual amounts to sqrt(npairs) (g - gamma) / g, times the scale.
    const double g = p.model_gamma(j);
    gsl_vector_set(f, j,
                   p.scale * std::sqrt(weight(p, j, g)) * (g - p.gamma[j]));
  }
  return GSL_SUCCESS;
}

// As the deleter of a unique_ptr it releases the workspace on all ways out of solve, including the
// exceptions thrown after the solver has run.
struct WorkspaceFree {
  void operator()(gsl_multifit_nlinear_workspace *w) const {
    gsl_multifit_nlinear_free(w);
  }
};

void check_request(const ExperimentalVariogram &variogram, const Model &start,
                   const FitOptions &options, std::size_t direction,
                   std::size_t variogram_index) {
  // The indices come first because the estimator below, and later the direction in fit_variogram,
  // are read with them unchecked.
  if (direction >= variogram.directions.size() ||
      variogram_index >= variogram.variograms.size())
    throw InvalidArgument(
        where + ": direction " + std::to_string(direction) + ", variogram " +
        std::to_string(variogram_index) + " is not in a table of " +
        std::to_string(variogram.directions.size()) + " directions and " +
        std::to_string(variogram.variograms.size()) + " variograms");
  const Estimator estimator = variogram.variograms[variogram_index].estimator;
  if (estimator != Estimator::semivariogram)
    throw InvalidArgument(where + ": a semivariogram is needed, got a " +
                          std::string(estimator_name(estimator)));
  if (start.structures.empty())
    throw InvalidArgument(where + ": the model has no structure");
  if (options.max_iterations == 0)
    throw InvalidArgument(where + ": max_iterations must be >= 1, got 0");
}

// The lags with pairs at a distance > 0; refuses a table without any, or
// a flat one (the same semivariance at every lag, 0 included).
void take_lags(const ExperimentalVariogram &variogram, std::size_t direction,
               std::size_t variogram_index, Problem &p) {
  for (const LagRow &row : variogram.lags(direction, variogram_index)) {
    // Written as a negated test so that a NaN count or distance is skipped as well. A zero
    // distance has to go because npairs_h2 divides by its square.
    if (!(row.npairs > 0.0 && row.dist > 0.0)) continue;
    p.h.push_back(row.dist);
    p.gamma.push_back(row.gamma);
    p.npairs.push_back(row.npairs);
  }
  // This must precede minmax_element, whose results could not be dereferenced for an empty vector.
  if (p.h.empty())
    throw InvalidArgument(where + ": the semivariogram has no lag with pairs");
  const auto [low, high] = std::minmax_element(p.gamma.begin(), p.gamma.end());
  if (*high == 0.0)
    throw InvalidArgument(where + ": the semivariogram is 0 at every lag");
  // A single lag has equal low and high and would look flat, so it is let through; it can still
  // carry a fit of one parameter.
  if (p.h.size() > 1 && *low == *high)
    throw InvalidArgument(where + ": the semivariogram is flat (" +
                          number_text(*low) +
                          " at every lag): a pure nugget model, " +
                          number_text(*low) + " Nug, describes it");
}

// Starting values: the sill from the far third of the lags, shared by the
// structures without a partial sill; ranges a third of the farthest lag.
Model starting_model(const Problem &p, const Model &start,
                     const FitOptions &options) {
  // At least one lag is used: 10 lags give the last 3, 2 lags give the last 1. These are the last
  // in the table's order, whereas far_h below is the true maximum whatever the order.
  const std::size_t far = std::max<std::size_t>(1, p.h.size() / 3);
  double far_gamma = 0.0;
  for (std::size_t j = p.h.size() - far; j < p.h.size(); ++j)
    far_gamma += p.gamma[j];
  far_gamma /= static_cast<double>(far);
  const double far_h = *std::max_element(p.h.begin(), p.h.end());
  Model model = start;
  double given_sill = 0.0;
  std::size_t missing_sills = 0;
  // Fixed sills count toward the given total when positive. A sill is missing when it is not
  // positive and not fixed.
  for (const Structure &s : start.structures) {
    if (s.psill > 0.0) given_sill += s.psill;
    if (s.psill <= 0.0 && !s.fixed.psill) ++missing_sills;
  }
  if (options.fit_sills && missing_sills > 0) {
    if (!(far_gamma > 0.0))
      throw InvalidArgument(where +
                            ": no starting sill: the semivariogram's far "
                            "lags average " +
                            number_text(far_gamma));
    // With a far average of 10, 4 already given and two sills missing, each gets (10 - 4) / 2 = 3.
    // If 12 is given, the remainder is negative and the floor of 0.1 * 10 = 1 applies, so each
    // gets 0.5. The share must be positive because its logarithm is taken later.
    const double share = std::max(far_gamma - given_sill, 0.1 * far_gamma) /
                         static_cast<double>(missing_sills);
    for (Structure &s : model.structures)
      if (s.psill <= 0.0 && !s.fixed.psill) s.psill = share;
  }
  // Ranges the caller gave are kept; a farthest lag of 90 puts the missing ones at 30. A nugget
  // has no range to fit.
  if (options.fit_ranges)
    for (Structure &s : model.structures)
      if (s.type != StructureType::nugget && s.range <= 0.0 && !s.fixed.range)
        s.range = far_h / 3.0;
  // The check comes after the filling, because a start may leave sills and ranges at 0 to ask for
  // starting values.
  check_model(model);
  return model;
}

// The parameters to fit and their logarithms.
std::vector<double> choose_parameters(Problem &p, const FitOptions &options) {
  std::vector<double> logs;
  for (std::size_t k = 0; k < p.model.structures.size(); ++k) {
    const Structure &s = p.model.structures[k];
    if (options.fit_sills && !s.fixed.psill) {
      p.parameters.push_back({k, false});
      // The logarithm needs a positive value, so starting_model must have replaced the free sills
      // and ranges that were not positive.
      logs.push_back(std::log(s.psill));
    }
    if (options.fit_ranges && !s.fixed.range &&
        s.type != StructureType::nugget) {
      p.parameters.push_back({k, true});
      logs.push_back(std::log(s.range));
    }
  }
  return logs;
}

// GSL's gradient test of a converged solution at the workspace's position:
// max_i |g_i| max(|x_i|, 1) <= gtol max(|f|^2 / 2, 1) with g = J^T f.
bool gradient_is_flat(gsl_multifit_nlinear_workspace *w, double gtol) {
  const gsl_matrix *jacobian = gsl_multifit_nlinear_jac(w);
  const gsl_vector *f = gsl_multifit_nlinear_residual(w);
  const gsl_vector *x = gsl_multifit_nlinear_position(w);
  double half_sse = 0.0;
  for (std::size_t j = 0; j < f->size; ++j)
    half_sse += 0.5 * gsl_vector_get(f, j) * gsl_vector_get(f, j);
  double gnorm = 0.0;
  for (std::size_t i = 0; i < x->size; ++i) {
    double g = 0.0;
    // Rows of the Jacobian are lags and columns are parameters, so this sums down column i.
    for (std::size_t j = 0; j < f->size; ++j)
      g += gsl_matrix_get(jacobian, j, i) * gsl_vector_get(f, j);
    gnorm = std::max(gnorm,
                     std::fabs(g) * std::max(std::fabs(gsl_vector_get(x, i)), 1.0));
  }
  // A gradient entry of 3e-11 at x = 2 counts as 6e-11, which passes for gtol = 1e-10 while half
  // the squared sum is at most 1.
  return gnorm <= gtol * std::max(half_sse, 1.0);
}

// Runs GSL's solver from `logs`; leaves the result in p.model and returns
// GSL's status.
int solve(Problem &p, std::vector<double> &logs, const FitOptions &options,
          std::size_t &iterations) {
  // GSL needs at least as many residuals as parameters. Equal numbers are accepted, though the
  // model may then pass through the lags exactly.
  if (p.h.size() < p.parameters.size())
    throw InvalidArgument(where + ": " + std::to_string(p.h.size()) +
                          " lags with pairs are fewer than the " +
                          std::to_string(p.parameters.size()) +
                          " parameters to fit");
  // Evaluated on the starting model, before the solver changes it, so a start with a non-finite
  // cost is refused here and not inside GSL.
  const double start_sse = weighted_sse(p);
  double data_size = 0.0;
  for (std::size_t j = 0; j < p.h.size(); ++j)
    data_size += weight(p, j, p.model_gamma(j)) * p.gamma[j] * p.gamma[j];
  if (!(std::isfinite(start_sse) && data_size > 0.0))
    throw InvalidArgument(where + ": the semivariogram is 0 at every lag");
  // The scaled squared residuals sum to the weighted SSE divided by data_size: with data_size 400
  // the scale is 0.05, and an SSE of 100 becomes a cost of 0.25. This makes the cost independent
  // of the data's units, which matters because the gradient test has an absolute part.
  p.scale = 1.0 / std::sqrt(data_size);

  gsl_multifit_nlinear_parameters settings =
      gsl_multifit_nlinear_default_parameters();
  std::unique_ptr<gsl_multifit_nlinear_workspace, WorkspaceFree> workspace(
      gsl_multifit_nlinear_alloc(gsl_multifit_nlinear_trust, &settings,
                                 p.h.size(), p.parameters.size()));
  if (!workspace) throw ResourceError(where + ": not enough memory");
  gsl_multifit_nlinear_fdf fdf{};
  fdf.f = residuals;
  fdf.df = nullptr;  // forward-difference Jacobian
  fdf.fvv = nullptr;
  fdf.n = p.h.size();
  fdf.p = p.parameters.size();
  // The solver evaluates through this pointer, so p must stay in place while the workspace is in
  // use, and its model changes with each evaluation.
  fdf.params = &p;
  gsl_vector_view x0 = gsl_vector_view_array(logs.data(), logs.size());
  // Init already evaluates the residuals at the start, so p.scale and the fdf fields have to be
  // set before it.
  gsl_multifit_nlinear_init(&x0.vector, &fdf, workspace.get());
  int info = 0;
  // The parameters are logarithms, so a step of 1e-10 means a relative change of about 1e-10 in a
  // sill or range.
  const double xtol = 1e-10, gtol = 1e-10, ftol = 0.0;
  int status =
      gsl_multifit_nlinear_driver(options.max_iterations, xtol, gtol, ftol,
                                  nullptr, nullptr, &info, workspace.get());
  // The driver gives up when its first iteration finds no step that lowers
  // the sum (GSL_EMAXITER, info GSL_ENOPROG), as from a start that is
  // already the minimum. Such a start is converged when the gradient there
  // passes the test a converged end passes.
  if (status == GSL_EMAXITER && info == GSL_ENOPROG &&
      gradient_is_flat(workspace.get(), gtol))
    status = GSL_SUCCESS;
  iterations = gsl_multifit_nlinear_niter(workspace.get());
  // The last evaluation may have been a rejected trial or a shifted point for the Jacobian, so the
  // model is set again from the position the solver accepted.
  set_parameters(p, gsl_multifit_nlinear_position(workspace.get())->data);
  // exp overflows to infinity once a logarithm passes about 709, which happens when a sill or
  // range keeps growing without lowering the cost enough to stop.
  for (const Structure &s : p.model.structures)
    if (!std::isfinite(s.psill) || !std::isfinite(s.range))
      throw NumericalError(where +
                           ": a parameter grew without bound; the "
                           "semivariogram may reach no sill within its lags");
  return status;
}

// The range and sill checks, where the table knows the data's extent and
// variance.
void add_plausibility(const ExperimentalVariogram &variogram,
                      std::size_t variogram_index, FittedModel &result) {
  const Model &m = result.model;
  const double extent = variogram.extent;
  // A pure nugget model has no range to compare with the extent, so the first check is skipped for
  // it.
  bool structured = false;
  for (const Structure &s : m.structures)
    structured |= s.type != StructureType::nugget;
  if (structured && extent > 0.0) {
    const double practical = m.effective_range(0.05);
    if (practical > extent)
      result.diagnostics.push_back(
          {FitIssue::range_beyond_extent,
           "the fitted practical range " + format_number(practical, 4) +
               " is beyond the data's extent (diagonal " +
               format_number(extent, 4) +
               "): the data may not show the sill; a model without a sill "
               "or a trend may fit better"});
  }
  // The table may hold fewer variances than variograms; the check is then left out without an
  // error.
  if (variogram_index < variogram.variances.size()) {
    const double variance = variogram.variances[variogram_index];
    // With a variance of 2 a sill of 11 is reported as 5.5 times the variance, while exactly 10 is
    // not. Both checks add diagnostics and leave the model and the converged flag alone.
    if (variance > 0.0 && m.sill() > 5.0 * variance)
      result.diagnostics.push_back(
          {FitIssue::sill_dwarfs_variance,
           "the fitted sill " + format_number(m.sill(), 4) + " is " +
               format_number(m.sill() / variance, 4) +
               " times the sample variance " + format_number(variance, 4)});
  }
}

}  // namespace

// The order of steps matters: the request is checked before its indices are used, the lags feed
// the starting values, and the parameters are picked from the filled-in starting model. A bad
// request throws, but a fit that fails to converge still returns its model with a diagnostic.
FittedModel fit_variogram(const ExperimentalVariogram &variogram,
                          const Model &start, const FitOptions &options,
                          std::size_t direction, std::size_t variogram_index) {
  check_request(variogram, start, options, direction, variogram_index);
  Problem p;
  p.weights = options.weights;
  p.direction = variogram.directions[direction];
  take_lags(variogram, direction, variogram_index, p);
  p.model = starting_model(p, start, options);
  std::vector<double> logs = choose_parameters(p, options);

  FittedModel result;
  // With everything fixed or switched off, the starting model is returned as converged with its
  // SSE. The plausibility checks and the stop callback are not reached.
  if (p.parameters.empty()) {
    result.model = p.model;
    result.weighted_sse = weighted_sse(p);
    result.converged = true;
    return result;
  }
  // The stop callback is asked before and after the solver but not during it, so a request made
  // meanwhile takes effect when the solver returns, and the finished result is discarded.
  if (options.stop && options.stop()) throw Interrupted();
  const int status = solve(p, logs, options, result.iterations);
  if (options.stop && options.stop()) throw Interrupted();
  result.model = p.model;
  result.weighted_sse = weighted_sse(p);
  result.converged = status == GSL_SUCCESS;
  if (!result.converged)
    result.diagnostics.push_back(
        {FitIssue::not_converged, where + " did not converge after " +
                                      std::to_string(result.iterations) +
                                      " iterations (" + gsl_strerror(status) +
                                      "); current model " +
                                      format_model(p.model)});
  add_plausibility(variogram, variogram_index, result);
  return result;
}

// Fits the same isotropic start separately along the two directions and takes the ratio of their
// ranges. The returned model is the major fit with that ratio added; the diagnostics of the single
// fits stay in along_major and along_minor.
AnisotropyEstimate estimate_anisotropy(const ExperimentalVariogram &variogram,
                                       const Model &start,
                                       const FitOptions &options,
                                       std::size_t major, std::size_t minor,
                                       std::size_t variogram_index) {
  const std::string what = "anisotropy estimate";
  if (major == minor)
    throw InvalidArgument(what +
                          ": the major and the minor direction are "
                          "both direction " +
                          std::to_string(major));
  if (!(start.anisotropy() == Anisotropy{}))
    throw InvalidArgument(what + ": the starting model must be isotropic");
  // The first structure that is not a nugget supplies the range for the ratio. Its index holds in
  // both results because fitting keeps the order of the structures.
  const auto ranged = std::find_if(
      start.structures.begin(), start.structures.end(),
      [](const Structure &s) { return s.type != StructureType::nugget; });
  if (ranged == start.structures.end())
    throw InvalidArgument(what + ": the model needs a structure with a range");
  const std::size_t first =
      static_cast<std::size_t>(ranged - start.structures.begin());
  AnisotropyEstimate e;
  e.along_major =
      fit_variogram(variogram, start, options, major, variogram_index);
  e.along_minor =
      fit_variogram(variogram, start, options, minor, variogram_index);
  const double major_range = e.along_major.model.structures[first].range;
  const double minor_range = e.along_minor.model.structures[first].range;
  // Ranges of 40 and 100 give 0.4. A minor range of 120 against 100 is cut to 1, so the two
  // directions are not swapped, and 2 against 100 is raised to 0.05.
  e.ratio = std::clamp(minor_range / major_range, 0.05, 1.0);
  const double major_sill = e.along_major.model.sill();
  const double minor_sill = e.along_minor.model.sill();
  // The larger sill may exceed the smaller by a quarter: 10 and 12 pass, 10 and 13 do not, as 13 >
  // 12.5.
  if (std::max(major_sill, minor_sill) > 1.25 * std::min(major_sill, minor_sill)) {
    // The ranges along the minor direction with the major fit's sills.
    FitOptions ranges_only = options;
    ranges_only.fit_sills = false;
    // Starting from the major fit with fit_sills off keeps its sills, so the refitted range is
    // comparable with the major one. The outcome appears in the message and does not replace
    // e.ratio.
    const FittedModel held = fit_variogram(variogram, e.along_major.model,
                                           ranges_only, minor, variogram_index);
    const double held_range = held.model.structures[first].range;
    const std::string azimuth_of_minor =
        format_number(variogram.directions[minor].azimuth, 4);
    e.diagnostics.push_back(
        {FitIssue::sills_differ,
         "the sills along the major and the minor direction differ (" +
             format_number(major_sill, 4) + " and " +
             format_number(minor_sill, 4) +
             "): zonal anisotropy, which one sill with scaled ranges does "
             "not model, so the range ratio " + format_number(e.ratio, 4) +
             " compares ranges of different sills; with the major's sills "
             "held, the range along azimuth " + azimuth_of_minor + " is " +
             format_number(held_range, 4) + " (ratio " +
             format_number(std::clamp(held_range / major_range, 0.05, 1.0), 4) +
             ")"});
  }
  e.model = e.along_major.model;
  const double azimuth = variogram.directions[major].azimuth;
  // The single ratio goes to all structures with a range, not just the one it was measured on;
  // their own ranges remain those along the major direction.
  for (Structure &s : e.model.structures)
    if (s.type != StructureType::nugget) s.anisotropy = {azimuth, e.ratio};
  return e;
}

}  // namespace tesk
