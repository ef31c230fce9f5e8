// Weighted least-squares fit of a variogram model to an experimental
// semivariogram.
#ifndef TESK_FITTING_HPP
#define TESK_FITTING_HPP

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tesk/common.hpp"
#include "tesk/model.hpp"
#include "tesk/variogram.hpp"

namespace tesk {

enum class FitWeights {
  npairs_h2,  // N_j / h_j^2, gstat's default (fit.method 7)
  cressie,    // N_j / gamma_model(h_j)^2
  npairs,     // N_j
  equal,      // 1
};
// Parses "npairs_h2" (also "gstat"), "cressie", "npairs", "equal".
// Throws InvalidArgument naming the accepted names.
FitWeights parse_fit_weights(std::string_view name);

// A fit takes milliseconds: `stop` (RunOptions) is polled before and
// after the solver (Interrupted); threads and progress are not used.
struct FitOptions : RunOptions {
  FitWeights weights = FitWeights::npairs_h2;
  bool fit_sills = true;   // false: the partial sills stay as given
  bool fit_ranges = true;  // false: the ranges stay as given
  std::size_t max_iterations = 200;
};

// What a user must know about a fit, beside its values.
enum class FitIssue {
  not_converged,         // the solver stopped at max_iterations or stalled
  range_beyond_extent,   // practical range beyond the data's diagonal
  sill_dwarfs_variance,  // total sill above 5 times the sample variance
  sills_differ,          // anisotropy: the directions' sills differ (zonal)
};
struct FitDiagnostic {
  FitIssue issue;
  std::string message;  // one line, e.g. "variogram fit did not converge ..."
};

struct FittedModel {
  Model model;
  double weighted_sse = 0;  // weighted residual sum of squares
  std::size_t iterations = 0;
  bool converged = false;
  // Empty for a fit with nothing to report; doors show each message as a
  // warning.
  std::vector<FitDiagnostic> diagnostics;
};

// The model's semivariance at distance h as a variogram in `direction`
// sees it: along the direction's azimuth, with the model's anisotropy.
// An omnidirectional direction (angle_tol >= 90) has no azimuth: it sees
// semivariance(h), the model along its major axis (so a fit to it gives
// the major range), as an isotropic model is seen in every direction.
double semivariance_along(const Model &model, const Direction &direction,
                          double h);

// Fits the partial sills and ranges of `start` (its structures, anisotropy
// and nu are kept, and so are the values it marks fixed) to direction `direction` and variogram
// `variogram_index` of a semivariogram (estimator semivariogram, robust or
// not): the lags with pairs at a distance > 0, the zero lag left out.
// Minimises sum_j w_j (gamma_model(h_j) - gamma_j)^2, h_j the lag's mean
// distance and gamma_model the model seen along the direction
// (semivariance_along), by GSL's trust-region (Levenberg-Marquardt) solver
// on the logarithms of the parameters, so sills stay > 0 (a sill the data
// do not support shrinks towards 0) and ranges > 0. Parameters that are
// fitted and start at 0 or below take values from the data: the mean
// semivariance of the farthest third of the lags, less the partial sills
// given, shared equally by the structures without one; ranges a third of
// the farthest lag distance. A start far from the data (a range much
// shorter than the first lag) can end in a local minimum with the range
// shrunk towards 0: start from 0 to take the data's values.
// weighted_sse is the sum above with the unscaled weights at the result.
// A fit that does not converge returns its last values with converged
// false and the diagnostic "variogram fit did not converge after N
// iterations (...)". The diagnostics also flag a practical range
// (effective_range(0.05)) beyond the data's bounding-box diagonal and a
// total sill above 5 times the sample variance, where the table knows them.
// Throws InvalidArgument (index out of range, not a semivariogram,
// max_iterations 0, fewer usable lags than parameters, no lag, a flat
// semivariogram: 0 at every lag, or the same value at every lag, which a
// pure nugget describes; far semivariances <= 0 when a sill is to be taken
// from them, check_model on the starting model) and NumericalError when a
// parameter grows without bound.
FittedModel fit_variogram(const ExperimentalVariogram &variogram,
                          const Model &start, const FitOptions &options = {},
                          std::size_t direction = 0,
                          std::size_t variogram_index = 0);

// An anisotropic model from two directional semivariograms of one table:
// `start` (isotropic) is fitted along direction `major` and along
// direction `minor`; the result is the fit along the major direction with
// the anisotropy (major's azimuth, ratio), ratio the minor fit's range over
// the major fit's (of the first structure that is not a nugget), kept
// within [0.05, 1]. List the direction of the longest range as major.
// A geometric anisotropy has one sill: when the two fits' total sills
// differ by more than a quarter (the larger over the smaller above 1.25:
// zonal anisotropy, which the model does not represent) the ratio compares
// ranges of different sills, and `diagnostics` says so (sills_differ),
// with the minor direction's range and ratio refitted with the major
// fit's sills held; the model is still the one described above. Doors
// show each message as a warning, as those of the two fits.
struct AnisotropyEstimate {
  Model model;
  double ratio = 1;
  FittedModel along_major, along_minor;
  std::vector<FitDiagnostic> diagnostics;
};
// Throws as fit_variogram does, and InvalidArgument when major == minor,
// the start is anisotropic or has no structure but a nugget.
AnisotropyEstimate estimate_anisotropy(const ExperimentalVariogram &variogram,
                                       const Model &start,
                                       const FitOptions &options = {},
                                       std::size_t major = 0,
                                       std::size_t minor = 1,
                                       std::size_t variogram_index = 0);

}  // namespace tesk

#endif  // TESK_FITTING_HPP
