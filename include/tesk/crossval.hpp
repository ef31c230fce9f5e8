// Cross-validation of a kriging model.
#ifndef TESK_CROSSVAL_HPP
#define TESK_CROSSVAL_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tesk/kriging.hpp"
#include "tesk/local.hpp"
#include "tesk/share.hpp"

namespace tesk {

struct CrossValidation {
  // Per datum, in the order of the data: the observed value, its
  // prediction from the other data, error = pred - observed, the kriging
  // standard error and zscore = error / se. NaN where a datum got no
  // prediction (too few neighbours, or too few data left for the trend).
  std::vector<double> observed, pred, error, se, zscore;
  std::vector<int> fold;  // fold of each datum (leave-one-out: its index)
  // Summary over the data with a prediction (z-scores: with se > 0).
  double mean_error = 0;
  double rmse = 0;  // root mean square error
  double mean_z = 0;
  double var_z = 0;           // sample variance (divisor count - 1)
  double share_within_2 = 0;  // share of |z| <= 2
  std::size_t missing = 0;    // data with no prediction (NaN)
};

// How a cross-validation runs; threads, progress and stop from RunOptions.
// progress is called with (data done, number of data) on the calling
// thread: after each fold, or as local leave-one-out advances; global
// leave-one-out reports once at the end.
struct CrossValidationOptions : RunOptions {
  std::size_t folds = 0;  // 0: leave-one-out; k >= 2: k-fold
  // The k-fold split: a Fisher-Yates shuffle of the data indices driven by
  // splitmix64 seeded with `seed` (unbiased bounded draws by rejection),
  // then fold = shuffled position mod k. The same seed gives the same
  // split on every machine.
  std::uint64_t seed = 1;
  std::optional<Neighbourhood> neighbourhood;  // local kriging
  TableOptions table;
  // Simple kriging, external drift (covariates at the data) and lognormal
  // kriging (observed and predicted on the variable's own scale); not
  // blocks, whose means the data cannot check.
  KrigingVariant variant;
  // In a distributed run, this process's part: k-fold computes the folds
  // of its part (Share::first_block over the folds), local leave-one-out
  // the data of its part (over the data); global leave-one-out, one
  // factorisation, is computed whole by every process. The parts are
  // exchanged by share.all_gather, and every process returns the whole
  // result, the same bit for bit for any number of parts.
  Share share;
};

// Leave-one-out of global kriging uses one factorisation (Dubrule's
// identity on the bordered kriging matrix [[K, F], [F', 0]]: datum i's
// error is -(K^-1 r)_i / B_ii and its variance 1 / B_ii, B the top-left
// block of the inverse); it equals n refits to rounding, and needs a
// full n x n matrix of reals besides the fit. k-fold refits
// once per fold (global or local, each fold's fit with its own trend
// ranges); local leave-one-out refits every neighbourhood without the
// datum. With a known mean or external drift (options.variant) global
// leave-one-out uses the same identity on the variant's design; lognormal
// kriging refits once per datum, since its back-transform needs each
// refit's variance and Lagrange multiplier. Every fit uses the bounding
// box of all data as its region.
// Throws as KrigingFit (or LocalKriging) does, with "fold k: " before the
// message of a fold's InvalidArgument, and InvalidArgument for folds == 1
// or folds > number of data; Interrupted when options.stop asks (polled
// between folds and between chunks of local leave-one-out); InvalidArgument
// for a block in options.variant.
CrossValidation cross_validate(DataView data, const Model &model,
                               const Trend &trend,
                               const CrossValidationOptions &options = {});

// The split that k-fold cross-validation uses: fold (0 .. folds-1) of each
// of n data. Throws InvalidArgument for folds < 2 or folds > n.
std::vector<int> kfold_split(std::size_t n, std::size_t folds,
                             std::uint64_t seed);

}  // namespace tesk

#endif  // TESK_CROSSVAL_HPP
