// Weighted least-squares fit of a variogram model to an experimental
// semivariogram, by GSL's trust-region nonlinear least squares
// (Levenberg-Marquardt) on the logarithms of the sills and ranges, which
// keeps them positive.
#include "tesk/fitting.hpp"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_multifit_nlinear.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "number_text.hpp"
#include "tesk/errors.hpp"

namespace tesk {

using detail::number_text;

FitWeights parse_fit_weights(std::string_view name) {
  std::string key(name);
  for (char &c : key) {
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

namespace {

// One fitted parameter: the partial sill or the range of a structure.
struct Parameter {
  std::size_t structure;
  bool is_range;
};

struct Problem {
  std::vector<double> h, gamma, npairs;  // the lags in use
  std::vector<Parameter> parameters;
  FitWeights weights;
  Model model;         // updated from the parameters at each evaluation
  double scale = 1.0;  // residuals are scaled to a cost near 1 at the start
};

void set_parameters(Problem &p, const double *logs) {
  for (std::size_t k = 0; k < p.parameters.size(); ++k) {
    Structure &s = p.model.structures[p.parameters[k].structure];
    (p.parameters[k].is_range ? s.range : s.psill) = std::exp(logs[k]);
  }
}

double weight(const Problem &p, std::size_t j, double model_gamma) {
  switch (p.weights) {
    case FitWeights::npairs_h2:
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

double weighted_sse(const Problem &p) {
  double sse = 0.0;
  for (std::size_t j = 0; j < p.h.size(); ++j) {
    const double g = p.model.semivariance(p.h[j]);
    sse += weight(p, j, g) * (g - p.gamma[j]) * (g - p.gamma[j]);
  }
  return sse;
}

// Residuals sqrt(w_j) (gamma_model(h_j) - gamma_j), scaled. A trial point
// where they are not finite is rejected by the solver's step control.
int residuals(const gsl_vector *x, void *data, gsl_vector *f) {
  Problem &p = *static_cast<Problem *>(data);
  set_parameters(p, x->data);
  for (std::size_t j = 0; j < p.h.size(); ++j) {
    const double g = p.model.semivariance(p.h[j]);
    gsl_vector_set(f, j,
                   p.scale * std::sqrt(weight(p, j, g)) * (g - p.gamma[j]));
  }
  return GSL_SUCCESS;
}

struct WorkspaceFree {
  void operator()(gsl_multifit_nlinear_workspace *w) const {
    gsl_multifit_nlinear_free(w);
  }
};

}  // namespace

FittedModel fit_variogram(const ExperimentalVariogram &variogram,
                          const Model &start, const FitOptions &options,
                          std::size_t direction, std::size_t variogram_index) {
  const std::string where = "variogram fit";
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

  // The lags with pairs, the zero lag left out.
  Problem p;
  p.weights = options.weights;
  for (std::size_t l = 1; l < variogram.classes(); ++l) {
    const std::size_t e = variogram.index(direction, variogram_index, l);
    if (!(variogram.npairs[e] > 0.0 && variogram.dist[e] > 0.0)) continue;
    p.h.push_back(variogram.dist[e]);
    p.gamma.push_back(variogram.gamma[e]);
    p.npairs.push_back(variogram.npairs[e]);
  }
  if (p.h.empty())
    throw InvalidArgument(where + ": the semivariogram has no lag with pairs");

  // Starting values: the sill from the far third of the lags, shared by the
  // structures without a partial sill; ranges a third of the farthest lag.
  const std::size_t far = std::max<std::size_t>(1, p.h.size() / 3);
  double far_gamma = 0.0;
  for (std::size_t j = p.h.size() - far; j < p.h.size(); ++j)
    far_gamma += p.gamma[j];
  far_gamma /= static_cast<double>(far);
  const double far_h = *std::max_element(p.h.begin(), p.h.end());
  p.model = start;
  double given_sill = 0.0;
  std::size_t missing_sills = 0;
  for (const Structure &s : start.structures) {
    if (s.psill > 0.0) given_sill += s.psill;
    if (s.psill <= 0.0) ++missing_sills;
  }
  if (options.fit_sills && missing_sills > 0) {
    if (!(far_gamma > 0.0))
      throw InvalidArgument(where +
                            ": no starting sill: the semivariogram's far "
                            "lags average " +
                            number_text(far_gamma));
    const double share = std::max(far_gamma - given_sill, 0.1 * far_gamma) /
                         static_cast<double>(missing_sills);
    for (Structure &s : p.model.structures)
      if (s.psill <= 0.0) s.psill = share;
  }
  if (options.fit_ranges)
    for (Structure &s : p.model.structures)
      if (s.type != StructureType::nugget && s.range <= 0.0)
        s.range = far_h / 3.0;
  check_model(p.model);

  std::vector<double> logs;
  for (std::size_t k = 0; k < p.model.structures.size(); ++k) {
    const Structure &s = p.model.structures[k];
    if (options.fit_sills) {
      p.parameters.push_back({k, false});
      logs.push_back(std::log(s.psill));
    }
    if (options.fit_ranges && s.type != StructureType::nugget) {
      p.parameters.push_back({k, true});
      logs.push_back(std::log(s.range));
    }
  }

  FittedModel result;
  if (p.parameters.empty()) {
    result.model = p.model;
    result.weighted_sse = weighted_sse(p);
    result.converged = true;
    return result;
  }
  if (p.h.size() < p.parameters.size())
    throw InvalidArgument(where + ": " + std::to_string(p.h.size()) +
                          " lags with pairs are fewer than the " +
                          std::to_string(p.parameters.size()) +
                          " parameters to fit");
  const double start_sse = weighted_sse(p);
  const double data_size = [&] {
    double s = 0.0;
    for (std::size_t j = 0; j < p.h.size(); ++j)
      s += weight(p, j, p.model.semivariance(p.h[j])) * p.gamma[j] * p.gamma[j];
    return s;
  }();
  if (!(std::isfinite(start_sse) && data_size > 0.0))
    throw InvalidArgument(where + ": the semivariogram is 0 at every lag");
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
  fdf.params = &p;
  gsl_vector_view x0 = gsl_vector_view_array(logs.data(), logs.size());
  gsl_multifit_nlinear_init(&x0.vector, &fdf, workspace.get());
  int info = 0;
  const double xtol = 1e-10, gtol = 1e-10, ftol = 0.0;
  const int status =
      gsl_multifit_nlinear_driver(options.max_iterations, xtol, gtol, ftol,
                                  nullptr, nullptr, &info, workspace.get());
  result.iterations = gsl_multifit_nlinear_niter(workspace.get());
  const gsl_vector *x = gsl_multifit_nlinear_position(workspace.get());
  set_parameters(p, x->data);
  if (status != GSL_SUCCESS)
    throw NumericalError(where + " did not converge after " +
                         std::to_string(result.iterations) + " iterations (" +
                         gsl_strerror(status) + "); current model " +
                         format_model(p.model));
  for (const Structure &s : p.model.structures)
    if (!std::isfinite(s.psill) || !std::isfinite(s.range))
      throw NumericalError(where +
                           ": a parameter grew without bound; the "
                           "semivariogram may reach no sill within its lags");
  result.model = p.model;
  result.weighted_sse = weighted_sse(p);
  result.converged = true;
  return result;
}

}  // namespace tesk
