// Covariance tables: step and length chosen for the distances in use and an
// error bound checked through the library's own lookup.
#include "tesk/covtab.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "number_text.hpp"
#include "tesk.h"
#include "tesk/errors.hpp"

namespace tesk {
namespace {

using detail::number_text;

// A little beyond the reach asked for, so that a distance computed with
// other rounding than the caller's still falls inside the table.
constexpr double reach_margin = 1e-8;
// The sampled error must stay below this share of the bound, so that the
// distances between the samples stay within it too.
constexpr double sampled_share = 0.5;
// Where the lookup is checked, as fractions of a step about each table
// point: the half step below (the farthest extrapolation, usually the
// largest error), points within the interval, and just short of the next
// half step.
constexpr double sample_offsets[] = {-0.5, -0.25, 0.25, 0.45};
// The first zones are checked before all of them: for most models the
// error is largest near 0, and a step that fails there is refined without
// evaluating the model along the whole table.
constexpr std::size_t leading_zones = 64;

std::size_t entries_for(double reach, double step) {
  // The lookup uses table point idx = floor(r/step + 0.5) up to ntab - 3.
  const double last = std::floor(reach / step + 0.5);
  if (!(last < 4e18)) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(last) + 4;
}

// Entries [from, to) of the table, with the continuous part of the model
// at 0 (the nugget is put into C(0) at the end), so that the check measures
// the interpolation itself.
void fill(const Model &model, std::vector<double> &table, std::size_t from,
          std::size_t to) {
  const double step = table[0];
  for (std::size_t k = std::max<std::size_t>(from, 1); k < to; ++k)
    table[k] = k == 1 ? model.sill() - model.nugget()
                      : model.covariance(static_cast<double>(k - 1) * step);
}

// Largest |lookup - model| at the sample points of zones [first, last).
double sampled_error(const Model &model, const std::vector<double> &table,
                     std::size_t first, std::size_t last) {
  const double step = table[0];
  const int ntab = static_cast<int>(table.size());
  constexpr std::size_t per_zone = std::size(sample_offsets);
  constexpr std::size_t block = 256;
  double dist2[block * per_zone], r[block * per_zone];
  double worst = 0.0;
  for (std::size_t begin = first; begin < last; begin += block) {
    const std::size_t end = std::min(last, begin + block);
    int count = 0;
    for (std::size_t zone = begin; zone < end; ++zone)
      for (double offset : sample_offsets) {
        const double at = (static_cast<double>(zone) + offset) * step;
        if (at <= 0.0) continue;
        r[count] = at;
        dist2[count] = at * at;
        ++count;
      }
    kvinterpcov_(dist2, &count, table.data(), &ntab);
    for (int i = 0; i < count; ++i)
      worst = std::max(worst, std::fabs(dist2[i] - model.covariance(r[i])));
  }
  return worst;
}

[[noreturn]] void too_large(const Model &model, double reach, double step,
                            bool nugget_rule, double min_separation,
                            double failed_step, double failed_error,
                            const TableOptions &options) {
  std::string why;
  if (nugget_rule && failed_step == 0.0)  // the first step was already too fine
    why = "the closest distinct points are " + number_text(min_separation) +
          " apart, so with a nugget the step can be at most " +
          number_text(step);
  else
    why = "a step of " + number_text(failed_step) +
          " leaves an interpolation error of " + number_text(failed_error) +
          ", more than relative_error " + number_text(options.relative_error) +
          " times the sill " + number_text(model.sill()) +
          ", and a smaller one is needed";
  const double entries = std::floor(reach / step + 0.5) + 4.0;
  throw ResourceError(
      "covariance table: " + why + "; to reach distance " + number_text(reach) +
      " that takes about " + number_text(entries) +
      " entries, more than max_entries " + std::to_string(options.max_entries));
}

}  // namespace

double CovarianceTable::reach() const { return (size() - 2.5) * step(); }

CovarianceTable make_covariance_table(const Model &model, double reach,
                                      double min_separation,
                                      const TableOptions &options) {
  check_model(model);
  if (!(std::isfinite(reach) && reach >= 0.0))
    throw InvalidArgument(
        "covariance table: reach must be finite and >= 0, got " +
        number_text(reach));
  if (std::isnan(min_separation))
    throw InvalidArgument("covariance table: min_separation is not a number");
  if (!(options.relative_error > 0.0 && options.relative_error < 1.0))
    throw InvalidArgument(
        "covariance table: relative_error must be in (0, 1), got " +
        number_text(options.relative_error));
  if (options.max_entries < 4 ||
      options.max_entries >
          static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw InvalidArgument(
        "covariance table: max_entries must be in [4, 2147483647], got " +
        std::to_string(options.max_entries));

  const double bound = options.relative_error * model.sill();
  std::size_t structures = 0;
  for (const Structure &s : model.structures)
    if (s.type != StructureType::nugget && s.psill > 0.0) ++structures;
  // Beyond `cut` every structure is below bound / structures, so the sum
  // is below the bound (all the correlations decrease with distance).
  const double cut =
      structures == 0 ? 0.0
                      : model.effective_range(options.relative_error /
                                              static_cast<double>(structures));
  CovarianceTable table;
  table.valid_to =
      cut < reach ? std::numeric_limits<double>::infinity() : reach;
  const double used = std::min(reach, cut);
  const double needed = used * (1.0 + reach_margin);

  const bool nugget_rule = model.nugget() > 0.0 && min_separation > 0.0 &&
                           std::isfinite(min_separation);
  // 2 * min_separation, a hair less so that a pair at exactly that distance
  // still rounds to the first step.
  const double largest_step = nugget_rule
                                  ? 2.0 * min_separation * (1.0 - 1e-9)
                                  : std::numeric_limits<double>::infinity();

  if (needed == 0.0 || structures == 0) {
    // Only distance 0 in use, or only a nugget: C(0) and zeros.
    // A nugget alone with no pair to keep apart: the smallest step, so that
    // every distance but 0 lies beyond the table.
    double step = std::isfinite(largest_step) ? largest_step
                  : structures == 0 ? std::numeric_limits<double>::min()
                                    : 1.0;
    table.values = {step, model.sill(), 0.0, 0.0};
    if (structures == 0)
      table.valid_to = std::numeric_limits<double>::infinity();
    return table;
  }

  double step = std::min(largest_step, needed / 8.0);
  double failed_step = 0.0, failed_error = 0.0;
  try {
    for (;;) {
      const std::size_t entries = entries_for(needed, step);
      if (entries > options.max_entries)
        too_large(model, used, step, nugget_rule, min_separation, failed_step,
                  failed_error, options);
      table.values.assign(entries, 0.0);
      table.values[0] = step;
      // Zone k reads entries k + 1 and k + 2 (0-based).
      const std::size_t zones = entries - 2;  // table points 0 .. ntab - 3
      const std::size_t leading = std::min(zones, leading_zones);
      fill(model, table.values, 0, leading + 2);
      double error = sampled_error(model, table.values, 0, leading);
      if (error <= sampled_share * bound && zones > leading) {
        fill(model, table.values, leading + 2, entries);
        error =
            std::max(error, sampled_error(model, table.values, leading, zones));
      }
      if (error <= sampled_share * bound) break;
      failed_step = step;
      failed_error = error;
      // The error of a linear interpolation falls with the square of the
      // step where the model is smooth; slower where it is not (0 for a
      // Matern with small nu), so take at least a tenth off each time.
      const double factor =
          std::clamp(0.9 * std::sqrt(sampled_share * bound / error), 0.01, 0.9);
      step *= factor;
    }
  } catch (const std::bad_alloc &) {
    throw ResourceError("covariance table: not enough memory for " +
                        std::to_string(entries_for(needed, step)) + " entries");
  }
  table.values[1] = model.sill();
  return table;
}

}  // namespace tesk
