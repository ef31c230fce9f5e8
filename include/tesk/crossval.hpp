// Cross-validation of a kriging model.
#ifndef TESK_CROSSVAL_HPP
#define TESK_CROSSVAL_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tesk/kriging.hpp"
#include "tesk/local.hpp"

namespace tesk {

struct CrossValidation {
  // Per datum, in the order of the data.
  std::vector<double> observed, pred, error, se, zscore;  // error = pred - observed
  std::vector<int> fold;  // fold of each datum (leave-one-out: its index)
  // Summary.
  double mean_error = 0;
  double rmse = 0;
  double mean_z = 0;
  double var_z = 0;
  double share_within_2 = 0;  // share of |z| <= 2
  std::size_t missing = 0;    // data with no prediction (NaN)
};

struct CrossValidationOptions {
  std::size_t folds = 0;  // 0: leave-one-out; k >= 2: k-fold
  std::uint64_t seed = 1; // k-fold split
  std::optional<Neighbourhood> neighbourhood;  // local kriging
  unsigned threads = 0;
  Progress progress;
  TableOptions table;
};

// Leave-one-out of global kriging uses one factorisation (Dubrule's
// identity); k-fold and local neighbourhoods refit.
// Throws as KrigingFit does, and InvalidArgument for folds == 1 or folds >
// number of data.
CrossValidation cross_validate(const Points &points,
                               const std::vector<double> &values,
                               const Model &model, const Trend &trend,
                               const CrossValidationOptions &options = {});

}  // namespace tesk

#endif  // TESK_CROSSVAL_HPP
