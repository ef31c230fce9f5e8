// Automatic mapping: a model chosen among candidates by cross-validation
// and the likelihood, then kriging with it, in one call.
#ifndef TESK_AUTOMAP_HPP
#define TESK_AUTOMAP_HPP

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tesk/common.hpp"
#include "tesk/crossval.hpp"
#include "tesk/kriging.hpp"
#include "tesk/likelihood.hpp"
#include "tesk/local.hpp"
#include "tesk/model.hpp"
#include "tesk/share.hpp"

namespace tesk {

struct ModelChoiceOptions : RunOptions {
  // The candidates: each type with a nugget, for every trend degree from 0
  // to max_trend_degree, isotropic and (when `anisotropic`) with a fitted
  // anisotropy. Matern enters once per value of matern_nu (fixed there;
  // Exp is nu = 0.5 and Gau the limit of large nu), or with nu fitted in
  // [likelihood.nu_min, likelihood.nu_max] when matern_nu is empty.
  std::vector<StructureType> types = {
      StructureType::spherical, StructureType::exponential,
      StructureType::gaussian, StructureType::matern};
  std::vector<double> matern_nu = {1.5, 2.5};
  int max_trend_degree = 1;
  bool anisotropic = true;
  // Or a single model (its fixed marks kept, its other values a start)
  // fitted for each trend degree instead of the candidate types.
  std::optional<Model> model;
  // How each candidate is fitted (method, subsample size, starts); its
  // fit_anisotropy and fit_nu are set per candidate.
  LikelihoodFitOptions likelihood;
  // The rule. An anisotropic candidate takes part only if its anisotropy
  // is significant: its ordinary -2 log-likelihood lies at least
  // anisotropy_test below its isotropic counterpart's (5.99: the 95 %
  // point of chi-squared with 2 degrees of freedom). Among the candidates
  // taking part whose leave-one-out mean z^2 lies within
  // [1 / honest_z2, honest_z2] (all of them, if none does), those with a
  // leave-one-out RMSE within (1 + rmse_tie) times the smallest tie; of
  // these, the smallest AIC of the ordinary likelihood at the fitted model
  // (comparable across trends, unlike the REML value) wins.
  double anisotropy_test = 5.99;
  double honest_z2 = 2.0;
  double rmse_tie = 0.01;
  // The covariance tables of every fit and cross-validation (in place of
  // likelihood.table).
  TableOptions table;
};

struct Candidate {
  std::string name;  // e.g. "Sph, anisotropic, trend 1"
  Model model;       // the fitted model (start model when fit failed)
  int trend_degree = 0;
  bool anisotropic = false;
  LikelihoodFit fit;
  double ml_minus2 = 0;  // ordinary -2 log-likelihood at the fitted model
  double ml_aic = 0;     // ml_minus2 + 2 * fit.parameters
  // An anisotropic candidate whose anisotropy passed the rule's test (true
  // for isotropic candidates).
  bool significant = true;
  double rmse = 0;      // leave-one-out
  double mean_z2 = 0;   // leave-one-out mean squared z-score
  bool honest = false;  // mean_z2 within the band
  bool in_tie = false;  // within the RMSE band of the rule
  std::string failure;  // why the candidate has no fit (empty: fitted)
  // The likelihood starts (among others) from a weighted least-squares fit
  // to the omnidirectional semivariogram; its warnings, if any (that fit is
  // then not used as a start).
  std::vector<std::string> start_warnings;
};

struct ModelChoice {
  std::vector<Candidate> candidates;  // in the order tried
  std::size_t chosen = 0;             // index into candidates
  // The data the candidates were fitted to (a subsample above
  // likelihood.max_points), and their residuals from the trend fitted by
  // generalised least squares under the chosen model: what a variogram of
  // the chosen model is to be compared with.
  Points points;
  std::vector<double> residuals;
  const Candidate &best() const { return candidates.at(chosen); }
  Trend trend() const { return Trend::degree(best().trend_degree); }
};

// Fits every candidate by likelihood and cross-validates it by
// leave-one-out (cross_validate, one factorisation each), then applies the
// rule of ModelChoiceOptions. Above likelihood.max_points data, candidates
// are fitted and scored on the likelihood's seeded subsample of that size.
// Candidates run in parallel on options.threads threads; the choice does not
// depend on the count. A candidate whose fit or cross-validation fails (a trend
// without full rank, too few data for it) is kept with its failure text and not
// chosen. Throws the data errors of fit_likelihood (fewer than 3 data, all
// values equal), InvalidArgument for max_trend_degree outside 0..2, no
// candidate type, a nugget among the types, bad band or tie values;
// NumericalError when no candidate can be fitted (the failures named);
// Interrupted.
ModelChoice choose_model(const DataView &data,
                         const ModelChoiceOptions &options = {});

struct AutoMapOptions : ModelChoiceOptions {
  // Kriging is global up to this many data; above, local in the nmax
  // nearest data, nmax chosen among local_nmax by leave-one-out RMSE.
  std::size_t global_limit = 2000;
  std::vector<std::size_t> local_nmax = {16, 32, 64};
  // In a distributed run, this process's part: the candidates (candidate k
  // fitted and cross-validated by part k mod parts, each round of them,
  // isotropic then anisotropic, exchanged), the leave-one-out of the
  // neighbourhood sizes (CrossValidationOptions::share) and the targets
  // (Share::first_block over the targets) are shared. Every process
  // returns the whole result, the same bit for bit for any number of parts.
  Share share;
};

struct AutoMap {
  ModelChoice choice;
  CrossValidation cv;  // leave-one-out of the chosen model as kriged
  std::optional<Neighbourhood> neighbourhood;  // set when kriged locally
  Prediction prediction;  // at the targets; NaN where local kriging had none
                          // (counted in prediction.missing)
};

// choose_model, then kriging at `targets` with the chosen model and trend.
// Throws as choose_model, KrigingFit, LocalKriging and predict do.
AutoMap auto_map(const DataView &data, PointsView targets,
                 const AutoMapOptions &options = {});

}  // namespace tesk

#endif  // TESK_AUTOMAP_HPP
