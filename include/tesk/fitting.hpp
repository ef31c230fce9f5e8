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
  npairs_h2,   // N_j / h_j^2, gstat's default (fit.method 7)
  cressie,     // N_j / gamma_model(h_j)^2
  npairs,      // N_j
  equal,       // 1
};
// Parses "npairs_h2" (also "gstat"), "cressie", "npairs", "equal".
// Throws InvalidArgument naming the accepted names.
FitWeights parse_fit_weights(std::string_view name);

struct FitOptions {
  FitWeights weights = FitWeights::npairs_h2;
  bool fit_sills = true;
  bool fit_ranges = true;
  std::size_t max_iterations = 200;
};

struct FittedModel {
  Model model;
  double weighted_sse = 0;  // weighted residual sum of squares
  std::size_t iterations = 0;
  bool converged = false;
};

// Fits the partial sills and ranges of `start` (its structures, anisotropy
// and nu are kept) to direction `direction` and variogram `variogram` of a
// semivariogram (estimator semivariogram), lag classes with pairs only.
// Zero or negative starting values are replaced by values from the data
// (sill from the mean semivariance of the far lags, range a third of the
// largest lag distance). Sills stay >= 0 and ranges > 0.
// Throws InvalidArgument (not a semivariogram, fewer non-empty lags than
// parameters, bad model) and NumericalError when the fit does not
// converge ("variogram fit did not converge after 200 iterations").
FittedModel fit_variogram(const ExperimentalVariogram &variogram,
                          const Model &start, const FitOptions &options = {},
                          std::size_t direction = 0,
                          std::size_t variogram_index = 0);

}  // namespace tesk

#endif  // TESK_FITTING_HPP
