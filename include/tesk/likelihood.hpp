// Gaussian likelihood of data under a covariance model and a trend, and
// the fit of a model by restricted (REML) or ordinary maximum likelihood.
#ifndef TESK_LIKELIHOOD_HPP
#define TESK_LIKELIHOOD_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tesk/common.hpp"
#include "tesk/covtab.hpp"
#include "tesk/kriging.hpp"
#include "tesk/model.hpp"

namespace tesk {

enum class LikelihoodMethod {
  reml,  // restricted: the likelihood of the trend-free contrasts
  ml,    // ordinary, at the generalised least-squares trend
};

// -2 log-likelihood and its parts, for n data and p trend terms, K the
// covariance matrix of the data, F the trend design in the coordinates
// scaled as the kriging fit scales them (KrigingFit::xrange, yrange), r the
// generalised least-squares residuals:
//   ml:   n log(2 pi) + log|K| + r'K^-1 r
//   reml: (n - p) log(2 pi) + log|K| + log|F'K^-1 F| + r'K^-1 r
// (REML values of different trends, or of one trend on other coordinates,
// differ by constants and are not to be compared.)
struct LikelihoodValue {
  double minus2_log_likelihood = 0;
  double log_det_covariance = 0;  // log|K|, from the Cholesky factor L
  double log_det_trend = 0;       // log|F'K^-1F|, from R of L^-1 F = QR
  double quadratic_form = 0;      // r'K^-1 r = |L^-1 r|^2
  std::size_t data = 0, terms = 0;
};

// The likelihood through the library's own fit (kvukrige_, the same
// factorisation as KrigingFit, with its covariance table for the distances
// between the data, options.table): every part is read from the factors it
// leaves. Throws as KrigingFit does (bad data, coincident points, a trend
// without full column rank, NotPositiveDefinite), and InvalidArgument for
// REML with as many trend terms as data.
LikelihoodValue log_likelihood(const DataView &data, const Model &model,
                               const Trend &trend,
                               LikelihoodMethod method = LikelihoodMethod::reml,
                               const TableOptions &table = {});

// The generalised least-squares residuals r = z - F beta of the data under
// the model and trend (the r of the likelihood), in the order of the data:
// what a variogram of the model is to be compared with when there is a
// trend. Throws as log_likelihood does.
std::vector<double> trend_residuals(const DataView &data, const Model &model,
                                    const Trend &trend,
                                    const TableOptions &table = {});

struct LikelihoodFitOptions : RunOptions {
  LikelihoodMethod method = LikelihoodMethod::reml;
  // What is estimated besides the partial sills and ranges (each on its
  // logarithm): Matern nu within [nu_min, nu_max], and the anisotropy
  // (azimuth in degrees, ratio within [min_ratio, 1]). Parameters the model
  // marks fixed (Structure::fixed) stay as they are in every case.
  bool fit_nu = false;
  double nu_min = 0.5, nu_max = 2.5;
  bool fit_anisotropy = false;
  double min_ratio = 0.1;
  // Local searches (NLopt's BOBYQA) from the best `starts` of a fixed set
  // of starting points (the given model, and ranges of 1/10, 1/4 and 1/2 of
  // the data's diameter with nugget shares of 0.1 and 0.5 of the variance,
  // times four azimuths when the anisotropy is free; with it free, also the
  // isotropic estimate turned to those azimuths with ratio 0.6), then one
  // more search from the best end point. Each search stops when no parameter
  // moves by more than `tolerance` (relative) or after max_evaluations.
  std::size_t starts = 2;
  double tolerance = 1e-7;
  std::size_t max_evaluations = 2000;
  // Above this many data the searches run on a subsample of this size (a
  // seeded shuffle, the same on every machine), since every evaluation
  // factors the n x n covariance matrix (n = 5,000 takes seconds each);
  // the value and AIC are then those of the subsample. 0: never subsample.
  std::size_t max_points = 1000;
  std::uint64_t seed = 1;
  TableOptions table;
};

struct LikelihoodFit {
  Model model;                 // the estimate, fixed marks kept
  LikelihoodValue value;       // at the estimate, of the data searched
  double aic = 0;              // minus2_log_likelihood + 2 * parameters
  std::size_t parameters = 0;  // free covariance parameters + trend terms
  std::size_t evaluations = 0;
  std::size_t points_used = 0;  // in the searches (see max_points)
  // A parameter ended on (within 1e-6 of) a bound: a nugget or sill shrunk
  // to nothing, a range beyond ten times the data's diameter or below a
  // thousandth of it, nu or the ratio at its limit.
  bool on_bound = false;
};

// Fits the free parameters of `start` (its structure types; its values
// are one of the starting points, and a 0 sill or range takes one from the
// data as in the starting-point set) by maximising the likelihood.
// Bounds: partial sills from 1e-6 to 100 times the sample variance (times
// 1e-9 for a nugget, which may vanish), ranges from 1e-3 to 10 times the
// data's diameter (the diagonal of their bounding box).
// Throws InvalidArgument (fewer than 3 data; all values equal: "data: all
// 40 values equal 2.5: the likelihood has no maximum"; the checks of
// check_model on the filled model; nu_min/nu_max/min_ratio/starts out of
// range; as many trend terms as data for REML), the errors of
// log_likelihood for the data, and NumericalError when no starting point
// gives a finite likelihood. Interrupted when options.stop asks.
LikelihoodFit fit_likelihood(const DataView &data, const Model &start,
                             const Trend &trend,
                             const LikelihoodFitOptions &options = {});

}  // namespace tesk

#endif  // TESK_LIKELIHOOD_HPP
