// Weighted least-squares fit of a variogram model to an experimental
// semivariogram.
#ifndef TESK_FITTING_HPP
#define TESK_FITTING_HPP

#include <cstddef>
#include <string_view>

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

struct FitOptions {
  FitWeights weights = FitWeights::npairs_h2;
  bool fit_sills = true;   // false: the partial sills stay as given
  bool fit_ranges = true;  // false: the ranges stay as given
  std::size_t max_iterations = 200;
};

struct FittedModel {
  Model model;
  double weighted_sse = 0;  // weighted residual sum of squares
  std::size_t iterations = 0;
  bool converged = false;  // always true: a fit that does not converge throws
};

// Fits the partial sills and ranges of `start` (its structures, anisotropy
// and nu are kept) to direction `direction` and variogram
// `variogram_index` of a semivariogram (estimator semivariogram, robust or
// not): the lag classes with pairs at a distance > 0, the zero lag left
// out. Minimises sum_j w_j (gamma_model(h_j) - gamma_j)^2, h_j the lag's
// mean distance, by GSL's trust-region (Levenberg-Marquardt) solver on the
// logarithms of the parameters, so sills stay > 0 (a sill the data do not
// support shrinks towards 0) and ranges > 0. Parameters that are fitted
// and start at 0 or below take values from the data: the mean
// semivariance of the farthest third of the lags, less the partial sills
// given, shared equally by the structures without one; ranges a third of
// the farthest lag distance. A start far from the data (a range much
// shorter than the first lag) can end in a local minimum with the range
// shrunk towards 0: start from 0 to take the data's values.
// weighted_sse is the sum above with the unscaled weights at the result.
// Throws InvalidArgument (index out of range, not a semivariogram,
// max_iterations 0, fewer usable lags than parameters, no lag, far
// semivariances <= 0 when a sill is to be taken from them, check_model on
// the starting model) and
// NumericalError when the fit does not converge ("variogram fit did not
// converge after 200 iterations (...); current model ...") or a parameter
// grows without bound.
FittedModel fit_variogram(const ExperimentalVariogram &variogram,
                          const Model &start, const FitOptions &options = {},
                          std::size_t direction = 0,
                          std::size_t variogram_index = 0);

}  // namespace tesk

#endif  // TESK_FITTING_HPP
