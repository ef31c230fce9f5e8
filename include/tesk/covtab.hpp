// Covariance tables: the tabulated covariance function the library reads,
// (step h, C(0), C(h), C(2h), ...).
#ifndef TESK_COVTAB_HPP
#define TESK_COVTAB_HPP

#include <cstddef>
#include <vector>

#include "tesk/model.hpp"

namespace tesk {

struct TableOptions {
  // Largest error of the table's linear interpolation against the model,
  // as a fraction of the total sill, over the distances in use.
  double relative_error = 1e-6;
  // Largest number of entries (2^24 entries, 128 MiB).
  std::size_t max_entries = std::size_t{1} << 24;
};

struct CovarianceTable {
  std::vector<double> values;  // values[0] = step, values[1] = C(0), ...
  double step() const { return values.at(0); }
  int size() const { return static_cast<int>(values.size()); }
  // Largest distance the table still resolves: (size - 2.5) * step.
  double reach() const;
};

// Builds the table for a model so that
//  - it reaches `reach` (the largest anisotropic distance in use), or the
//    model's effective range when that is shorter;
//  - the step is at most 2 * min_separation, so that every pair of distinct
//    points is at half a step or more and no pair blends in the nugget
//    (min_separation <= 0 or infinite: no such constraint);
//  - linear interpolation stays within options.relative_error * sill.
// Throws InvalidArgument (check_model, reach not finite or negative) and
// ResourceError when more than options.max_entries would be needed,
// naming the distances that force it.
CovarianceTable make_covariance_table(const Model &model, double reach,
                                      double min_separation,
                                      const TableOptions &options = {});

}  // namespace tesk

#endif  // TESK_COVTAB_HPP
