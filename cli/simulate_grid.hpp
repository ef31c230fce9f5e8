// Simulation on a grid for `tesk simulate --grid/--cell`: the method's
// options, the call of the API's grid simulation, its GeoTIFF or table.
#ifndef TESK_CLI_SIMULATE_GRID_HPP
#define TESK_CLI_SIMULATE_GRID_HPP

#include <optional>

#include "commands.hpp"
#include "output.hpp"
#include "tesk/tesk.hpp"

namespace CLI {
class App;
}

namespace tesk::cli {

// --method, --embedding-factor, --clip-negative, --nmax, --maxdist.
void add_grid_simulation_options(CLI::App *simulate, GridSimulateArgs &args);

// Simulates on `grid` (conditioned on `sample` when given) and writes the
// realisations, one GeoTIFF band or table column each, to `output`, and the
// plot to `plot` when there is one; commits both. Under MPI every rank
// calls it: the embedding (and, with `sample`, the kriging of the
// differences) is shared among them by slabs and rank 0 (which alone has
// `output`) gathers and writes the fields. Throws UsageError, FileError, ResourceShortage and tesk::Error.
void run_simulate_grid(const CommonOptions &common, const SimulateArgs &args,
                       const Model &model, const Trend &trend,
                       const std::optional<Sample> &sample, const Grid &grid,
                       std::optional<Output> &output,
                       std::optional<OutputFile> &plot);

// Refuses the grid-only options for simulation at points (--at).
void check_point_simulation(const GridSimulateArgs &args);

}  // namespace tesk::cli

#endif  // TESK_CLI_SIMULATE_GRID_HPP
