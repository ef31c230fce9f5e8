// Covariance tables: the tabulated covariance function the library reads,
// (step h, C(0), C(h), C(2h), ...).
#ifndef TESK_COVTAB_HPP
#define TESK_COVTAB_HPP

#include <cstddef>
#include <limits>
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
  // Largest distance up to which the lookup stands for the model: the
  // reach asked for, or infinity when the table runs on to where the model
  // stays below the error bound (beyond it the lookup's 0 is within the
  // bound too). Infinity for a table made by hand: its maker answers for it.
  double valid_to = std::numeric_limits<double>::infinity();
  double step() const { return values.at(0); }
  int size() const { return static_cast<int>(values.size()); }
  // Largest distance the table still resolves: (size - 2.5) * step.
  double reach() const;
};

// Builds the table for a model. The lookup takes the straight line from
// the table point nearest to a distance r through the next one, so it
// interpolates or extrapolates by up to half a step; below half a step it
// draws the line from C(0) to C(h). The table is made so that
//  - it reaches `reach` (the largest anisotropic distance in use), or the
//    model's effective range (where every structure together stays below
//    the error bound) when that is shorter;
//  - with a nugget, the step is at most 2 * min_separation, so that every
//    pair of distinct points is half a step or more apart and none has the
//    nugget blended into its covariance (min_separation <= 0 or infinite,
//    or a model without nugget: no such constraint);
//  - the lookup differs from the model by at most
//    options.relative_error * sill at every distance r > 0 up to the
//    reach, checked by evaluating the lookup (kvinterpcov_) between the
//    table points and refining the step until it holds. At 0 < r < step/2
//    the lookup adds (1 - r/step) * nugget on top: the nugget's share of
//    C(0) fades along the first line.
// Entries hold the model's covariance at k * step (C(0) with the nugget).
// Throws InvalidArgument (check_model; reach not finite or negative;
// min_separation NaN; relative_error not in (0, 1); max_entries below 4
// or above 2^31 - 1) and ResourceError when more than options.max_entries
// would be needed, naming the distances that force it. A Matern structure
// with small nu (below about 0.5) is not smooth at 0 and needs a larger
// relative_error.
CovarianceTable make_covariance_table(const Model &model, double reach,
                                      double min_separation,
                                      const TableOptions &options = {});

}  // namespace tesk

#endif  // TESK_COVTAB_HPP
