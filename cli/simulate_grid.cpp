#include "simulate_grid.hpp"

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "errors.hpp"
#include "inputs.hpp"
#include "interrupt.hpp"
#include "mpi.hpp"
#include "output.hpp"
#include "plot.hpp"
#include "progress.hpp"
#include "resources.hpp"

namespace tesk::cli {
namespace {

std::string percent_text(double share) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.3g %%", 100 * share);
  return buffer;
}

GridSimulationOptions options_of(const CommonOptions &common,
                                 const SimulateArgs &args,
                                 std::size_t data_count) {
  GridSimulationOptions o;
  o.seed = args.seed;
  o.realisations = args.nsim;
  o.threads = common.threads;
  try {
    o.method = parse_grid_method(args.grid.method);
  } catch (const InvalidArgument &e) {
    throw UsageError(std::string("--method: ") + e.what());
  }
  o.embedding.max_factor = args.grid.embedding_factor;
  o.embedding.clip_negative = args.grid.clip_negative;
  // The run's memory (--max-memory, the process's limits, MemAvailable):
  // the API sizes its threads to it and refuses a grid beyond it.
  o.embedding.memory_limit = static_cast<std::size_t>(
      std::max(1.0, memory_available(common)));
  if (args.grid.nmax || args.grid.maxdist) {
    Neighbourhood n;
    n.nmax = args.grid.nmax.value_or(std::max<std::size_t>(data_count, 1));
    if (args.grid.maxdist) n.maxdist = *args.grid.maxdist;
    o.neighbourhood = n;
  }
  return o;
}

// `grid`: the whole grid (f may hold some of its rows).
void describe(const GridRealisations &f, const Grid &grid) {
  std::string text = std::to_string(f.count) + " realisation" +
                     (f.count == 1 ? "" : "s") + " of " +
                     std::to_string(grid.nx) + " x " +
                     std::to_string(grid.ny) + " cells ";
  if (f.method == GridMethod::cholesky)
    text += "from the joint Cholesky factor";
  else
    text += "by circulant embedding on a periodic grid of " +
            std::to_string(f.embedding_nx) + " x " +
            std::to_string(f.embedding_ny) + " cells";
  note(text);
  if (f.clipped_variance > 0)
    note("negative eigenvalues of the embedding were set to 0: the fields' "
         "variance is " +
         percent_text(f.clipped_variance) + " above the model's sill");
  if (f.missing > 0)
    note(std::to_string(f.missing) + " of " + std::to_string(grid.size()) +
         " cells have too few data in their neighbourhood: NaN there");
}

std::vector<std::string> band_names(std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t r = 0; r < count; ++r)
    names.push_back("sim" + std::to_string(r + 1));
  return names;
}

// The simulation plot: the realisations `fields` holds (its count says how
// many there are in all), with the data where it is conditional.
void draw_simulation(const CommonOptions &common, const SimulateArgs &args,
                     const std::optional<Sample> &sample,
                     const GridRealisations &fields, const Grid &grid,
                     OutputFile &plot) {
  const std::string label = sample ? variable_label(common) : "value";
  const std::vector<MapPanel> panels =
      simulation_panels(fields, bool(sample), args.seed, label);
  plot_maps(plot, grid, panels, sample ? sample->points : Points{},
            {common.x, common.y, label});
}

// Under MPI, a VRT: every rank writes its rows of every realisation as its
// part (collective). A plot gathers the realisations it shows on rank 0.
void write_parts(const CommonOptions &common, const SimulateArgs &args,
                 const std::optional<Sample> &sample, GridRealisations part,
                 const Grid &grid, Output &output,
                 std::optional<OutputFile> &plot) {
  output.set_slabs(mpi::slabs_of_ranks(part.grid, grid));
  output.begin_geotiff(grid, band_names(part.count), args.targets.crs, true);
  for (std::size_t r = 0; part.points > 0 && r < part.count; ++r)
    output.geotiff_band(r, part.grid.row0 - grid.row0, part.grid.ny,
                        part.realisation(r));
  if (mpi::writes_output()) describe(part, grid);
  if (!common.plot.empty()) {
    const std::size_t shown = std::min<std::size_t>(2, part.count);
    GridRealisations few = part;
    few.count = shown;
    few.values.resize(shown * part.points);
    GridRealisations fields = mpi::gather_rows(std::move(few), grid);
    if (plot) {
      // The panels show the first realisations and count them all.
      fields.count = part.count;
      draw_simulation(common, args, sample, fields, grid, *plot);
    }
  }
  check_interrupt();
  if (plot) plot->commit();
  output.commit();
}

// Under MPI, one GeoTIFF: rank 0 gathers the ranks' rows of one
// realisation at a time and writes it as a band (collective), so that it
// holds one whole realisation beside its rows (and the first two for a
// plot).
void write_bands(const CommonOptions &common, const SimulateArgs &args,
                 const std::optional<Sample> &sample, GridRealisations part,
                 const Grid &grid, std::optional<Output> &output,
                 std::optional<OutputFile> &plot) {
  if (output) {
    describe(part, grid);
    output->begin_geotiff(grid, band_names(part.count), args.targets.crs, true);
  }
  std::vector<double> values = std::move(part.values);
  GridRealisations shown = part;  // rank 0: what the plot shows
  part.values = std::move(values);
  shown.grid = grid;
  shown.points = grid.size();
  for (std::size_t r = 0; r < part.count; ++r) {
    const std::vector<double> whole = mpi::gather_realisation(part, grid, r);
    if (!output) continue;
    output->geotiff_band(r, 0, grid.ny, whole);
    if (plot && r < 2) shown.values.insert(shown.values.end(), whole.begin(), whole.end());
  }
  if (!output) return;
  if (plot) {
    draw_simulation(common, args, sample, shown, grid, *plot);
  }
  check_interrupt();
  if (plot) plot->commit();
  output->commit();
}

// Under MPI, a CSV: rank 0 writes the ranks' rows in pieces of whole rows
// as they come (collective), holding one piece beside its own rows (and
// the first two realisations for a plot).
void write_csv_pieces(const CommonOptions &common, const SimulateArgs &args,
                      const std::optional<Sample> &sample,
                      const GridRealisations &part, const Grid &grid,
                      std::optional<Output> &output,
                      std::optional<OutputFile> &plot) {
  const std::size_t shown = plot ? std::min<std::size_t>(2, part.count) : 0;
  std::vector<std::vector<double>> first(shown);
  if (output) {
    describe(part, grid);
    std::vector<std::string> names{"x", "y"};
    for (const std::string &name : band_names(part.count)) names.push_back(name);
    output->begin_csv(names);
  }
  mpi::stream_rows(part, grid, [&](const GridRealisations &piece) {
    const Points cells = piece.grid.points();
    std::vector<std::span<const double>> columns{cells.x, cells.y};
    for (std::size_t r = 0; r < piece.count; ++r)
      columns.push_back(piece.realisation(r));
    output->csv_rows(columns);
    for (std::size_t r = 0; r < shown; ++r)
      first[r].insert(first[r].end(), columns[2 + r].begin(),
                      columns[2 + r].end());
  });
  if (!output) return;
  if (plot) {
    // The panels show the first realisations and count them all.
    GridRealisations fields = part;
    fields.grid = grid;
    fields.points = grid.size();
    fields.values.clear();
    for (const std::vector<double> &values : first)
      fields.values.insert(fields.values.end(), values.begin(), values.end());
    draw_simulation(common, args, sample, fields, grid, *plot);
  }
  check_interrupt();
  if (plot) plot->commit();
  output->commit();
}

}  // namespace

void add_grid_simulation_options(CLI::App *simulate, GridSimulateArgs &args) {
  simulate
      ->add_option("--method", args.method,
                   "on a grid: fft (circulant embedding), cholesky (joint "
                   "factor, small grids) or automatic")
      ->check(CLI::IsMember({"automatic", "fft", "cholesky"}))
      ->capture_default_str();
  simulate
      ->add_option("--embedding-factor", args.embedding_factor,
                   "fft: the periodic embedding may grow to this many times "
                   "the grid's sides")
      ->check(CLI::Range(2.0, 1e6))
      ->capture_default_str();
  simulate->add_flag("--clip-negative", args.clip_negative,
                     "fft: set the embedding's negative eigenvalues to 0 "
                     "(the variance grows by the share reported)");
  simulate
      ->add_option("--nmax", args.nmax,
                   "with --condition on a grid: krige the differences from "
                   "the N nearest data (default: all up to 1000 data, else 30)")
      ->check(CLI::PositiveNumber)
      ->type_name("N");
  simulate
      ->add_option("--maxdist", args.maxdist,
                   "with --condition on a grid: only data within this "
                   "(anisotropic) distance")
      ->check(CLI::PositiveNumber)
      ->type_name("D");
}

void check_point_simulation(const GridSimulateArgs &args) {
  const GridSimulateArgs defaults;
  if (args.method != defaults.method ||
      args.embedding_factor != defaults.embedding_factor ||
      args.clip_negative || args.nmax || args.maxdist)
    throw UsageError(
        "--method, --embedding-factor, --clip-negative, --nmax and --maxdist "
        "are for grids (--grid or --cell), not --at");
}

void run_simulate_grid(const CommonOptions &common, const SimulateArgs &args,
                       const Model &model, const Trend &trend,
                       const std::optional<Sample> &sample, const Grid &grid,
                       std::optional<Output> &output,
                       std::optional<OutputFile> &plot) {
  if (!sample && (args.grid.nmax || args.grid.maxdist))
    throw UsageError("--nmax and --maxdist need --condition DATA.csv");
  GridSimulationOptions options =
      options_of(common, args, sample ? sample->size() : 0);
  const bool shared = mpi::ranks() > 1;
  if (shared) {
    options.slabs = mpi::grid_slabs();
    // The ranks of a node share its memory; --max-memory is per rank.
    if (common.max_memory_bytes <= 0)
      options.embedding.memory_limit = static_cast<std::size_t>(std::max(
          1.0, memory_available(common) / double(mpi::ranks_on_node())));
  }
  // The realisations' block: each rank its rows of them when it writes its
  // part of a VRT; rank 0 its rows and one whole realisation at a time
  // (two for a plot) when it writes one GeoTIFF, or its rows and the
  // first two for a plot when it writes a CSV piece by piece; one process
  // all of them. The API checks what its method needs beside.
  const bool parted = shared && is_vrt_path(common.output);
  const bool by_band = shared && !parted && is_geotiff_path(common.output);
  const bool streamed = shared && !parted && !by_band;
  const double rows = std::ceil(double(grid.ny) / mpi::ranks()) * double(grid.nx);
  const double held =
      parted ? double(args.nsim) * rows
      : shared ? double(args.nsim) * rows + 2.0 * double(grid.size())
               : double(args.nsim) * double(grid.size());
  if (mpi::writes_output() || parted)
    check_memory(8.0 * held,
                 std::to_string(args.nsim) + " realisations at " +
                     std::to_string(grid.size()) + " locations" +
                     (shared ? " shared by " + std::to_string(mpi::ranks()) +
                                   " ranks"
                             : ""),
                 common);
  ProgressBar bar("simulating",
                  mpi::writes_output() && args.nsim * grid.size() >= 5000);
  options.progress = bar.callback();
  options.stop = stop_requested();
  GridRealisations fields;
  try {
    const auto start = std::chrono::steady_clock::now();
    fields = sample ? simulate_grid_conditional(grid, *sample, model, trend,
                                                options)
                    : simulate_grid(grid, model, options);
    // Under mpirun: rank 0's time simulating, and gathering.
    if (mpi::launched()) {
      const std::chrono::duration<double> computing =
          std::chrono::steady_clock::now() - start;
      note("simulation on " + std::to_string(mpi::ranks()) +
           (mpi::ranks() == 1 ? " rank: " : " ranks: ") +
           format_number(computing.count(), 3) + " s on rank 0" +
           (parted    ? ", each rank writing its rows"
            : by_band ? ", then gathering and writing one realisation at a "
                        "time there"
            : shared  ? ", then writing the ranks' rows there piece by piece"
                      : ""));
    }
  } catch (const NotPositiveDefinite &) {
    throw;
  } catch (const NumericalError &e) {
    const std::string text = e.what();
    if (text.find("negative eigenvalues") == std::string::npos) throw;
    throw NumericalError(text +
                         ". On the command line: --embedding-factor F or "
                         "--clip-negative");
  }
  check_interrupt();
  if (parted)
    return write_parts(common, args, sample, std::move(fields), grid, *output,
                       plot);
  if (by_band)
    return write_bands(common, args, sample, std::move(fields), grid, output,
                       plot);
  if (streamed)
    return write_csv_pieces(common, args, sample, fields, grid, output, plot);
  if (!output) return;  // under MPI, a rank that does not write
  describe(fields, grid);

  const std::vector<std::string> names = band_names(fields.count);
  std::vector<Column> columns;
  for (std::size_t r = 0; r < fields.count; ++r)
    columns.push_back({names[r], fields.realisation(r)});
  if (output->to_geotiff()) {
    // Band by band, as under MPI (write_bands): the same file.
    output->begin_geotiff(grid, names, args.targets.crs, true);
    for (std::size_t r = 0; r < fields.count; ++r)
      output->geotiff_band(r, 0, grid.ny, fields.realisation(r));
  } else {
    const Points cells = grid.points();
    columns.insert(columns.begin(), {{"x", cells.x}, {"y", cells.y}});
    output->write_csv(columns);
  }
  if (plot) {
    draw_simulation(common, args, sample, fields, grid, *plot);
  }
  check_interrupt();
  if (plot) plot->commit();
  output->commit();
}

}  // namespace tesk::cli
