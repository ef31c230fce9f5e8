// The kriging variants on the command line: --mean, --drift, --drift-raster,
// --block, --block-points, --lognormal; their values read from the data,
// the targets' file or rasters, and handed to the API as options.
#ifndef TESK_CLI_VARIANTS_HPP
#define TESK_CLI_VARIANTS_HPP

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands.hpp"
#include "inputs.hpp"
#include "tesk/tesk.hpp"

namespace CLI {
class App;
}

namespace tesk::cli {

// Which options a subcommand offers.
enum class VariantSet { krige, cv, simulate };

// Adds the options of `set` to the subcommand.
void add_variant_options(CLI::App *sub, VariantArgs &args, VariantSet set);

// The columns to read from the data: --z, then the --drift columns.
std::vector<std::string> data_variables(const CommonOptions &common,
                                        const VariantArgs &args);

// The trend the options ask for: none with --mean (a --trend above 0 is a
// usage error), else the degree of --trend.
Trend variant_trend(const VariantArgs &args, int trend_degree);

// The variant and the covariates at the targets. The sample holds --z and
// the --drift columns (data_variables); the kriged data are its first
// variable. targets/target_args are null for cross-validation. Throws
// UsageError (also for a block wider or higher than the targets' grid),
// CsvError and FileError naming the column, file or cell.
struct VariantInputs {
  KrigingVariant variant;
  std::vector<std::vector<double>> at_targets;
  // The covariates at targets [first, first + count), in the targets'
  // order (a grid's cells x fastest).
  std::vector<std::span<const double>> target_drift(std::size_t first,
                                                    std::size_t count) const {
    std::vector<std::span<const double>> columns;
    for (const auto &c : at_targets)
      columns.push_back(std::span<const double>(c).subspan(first, count));
    return columns;
  }
};
VariantInputs variant_inputs(const CommonOptions &common,
                             const VariantArgs &args, const Sample &sample,
                             const Targets *targets,
                             const TargetArgs *target_args);

// The kriged data: the sample's points and first variable.
inline DataView kriged_data(const Sample &sample) {
  return {sample.points, sample.variables.at(0)};
}

}  // namespace tesk::cli

#endif  // TESK_CLI_VARIANTS_HPP
