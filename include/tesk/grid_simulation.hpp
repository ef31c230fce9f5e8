// Gaussian simulation on regular grids: exact fields by circulant embedding
// (FFTW), or the joint Cholesky factor of simulate() on small grids;
// unconditional or conditioned on data by kriging the difference.
#ifndef TESK_GRID_SIMULATION_HPP
#define TESK_GRID_SIMULATION_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tesk/common.hpp"
#include "tesk/covtab.hpp"
#include "tesk/data.hpp"
#include "tesk/kriging.hpp"
#include "tesk/local.hpp"
#include "tesk/model.hpp"
#include "tesk/simulation.hpp"

namespace tesk {

// How a grid is simulated. automatic: cholesky for grids of at most
// cholesky_cells cells (data included, when conditional), fft otherwise;
// and cholesky also when the embedding cannot be made non-negative and the
// grid has at most fallback_cells cells.
enum class GridMethod { automatic, fft, cholesky };

// "automatic", "fft", "cholesky"; parse_grid_method throws InvalidArgument
// for any other text ("grid method: unknown \"x\" (automatic, fft or
// cholesky)").
std::string_view grid_method_name(GridMethod method);
GridMethod parse_grid_method(std::string_view text);

// The circulant embedding. Each side of the periodic grid is at least
// `factor` times the grid's side (factor starts at 2), rounded up to a
// product of 2, 3, 5 and 7. Where the embedding has negative eigenvalues
// beyond rounding, factor grows through 3, 4, 6, 8, 12, 16, ... while it is
// at most max_factor.
struct EmbeddingOptions {
  double max_factor = 8;
  // Negative eigenvalues left at max_factor: false, a NumericalError that
  // says how negative they are and what to do; true, they are set to 0 and
  // GridRealisations::clipped_variance reports what that adds to the
  // variance. Eigenvalues within rounding of zero are set to 0 either way.
  bool clip_negative = false;
  // Bytes the call may use; 0: the memory the system reports available.
  std::size_t memory_limit = 0;
};

// SimulationOptions (seed, realisations, the tables; threads, progress,
// stop) and what grids add. A kriging variant (SimulationOptions::variant,
// drift) is an InvalidArgument here: simulate_conditional takes it.
struct GridSimulationOptions : SimulationOptions {
  GridMethod method = GridMethod::automatic;
  EmbeddingOptions embedding;
  std::size_t cholesky_cells = 100;   // automatic: cholesky up to this
  std::size_t fallback_cells = 4096;  // automatic: cholesky after a failed
                                      // embedding up to this
  // Conditional only. The kriging of the differences: in this local
  // neighbourhood when set; otherwise global kriging up to
  // global_kriging_data data and, beyond, the 30 nearest data.
  std::optional<Neighbourhood> neighbourhood;
  std::size_t global_kriging_data = 1000;
  // Conditional fft only: the unconditional field at a datum is simulated
  // given the field at the data_window x data_window cells around it (and
  // the data simulated before it within that window), see
  // simulate_grid_conditional. Even, at least 2.
  std::size_t data_window = 6;
  // When set, each realisation r is handed to it, in the order of r on
  // the calling thread, and not kept (GridRealisations::values stays
  // empty). fft: memory is then the embedding's and two fields per
  // thread; cholesky hands them over once all are made.
  // What it throws ends the call.
  std::function<void(std::size_t r, std::span<const double> cells)> each;
};

// Realisations on a grid, in one block (Realisations, points =
// grid.size()): cell k (x fastest, as Grid lists them) of realisation r is
// values[r * grid.size() + k], realisation(r) its cells.
struct GridRealisations : Realisations {
  Grid grid;
  GridMethod method = GridMethod::fft;  // the method used (never automatic)
  // fft: the sides of the periodic grid used, and the share of the sill
  // that setting negative eigenvalues to 0 added to the field's variance
  // (0 without clip_negative).
  std::size_t embedding_nx = 0, embedding_ny = 0;
  double clipped_variance = 0;
  // Conditional with a local neighbourhood: cells with too few data in
  // their neighbourhood, NaN in every realisation.
  std::size_t missing = 0;
};

// Realisations of the zero-mean Gaussian field with the model's covariance
// (any structures, nugget and anisotropy included) at the grid's cells.
// fft: circulant embedding. The model's covariance, evaluated exactly
// (Model::covariance at the anisotropic distance, not through a table), is
// laid on a periodic grid of embedding_nx x embedding_ny cells; its
// eigenvalues come from one FFT; realisations 2p and 2p+1 are the real and
// imaginary parts of one complex FFT of sqrt(eigenvalues / cells) times
// complex deviates, taken from NormalGenerator(seed, p) (real part, then
// imaginary part, cell by cell). Their covariance on the grid is the
// model's, up to rounding. One FFTW plan (FFTW_ESTIMATE, the same on every
// run) serves every realisation; threads each take whole pairs, so the
// bytes are the same for any thread count, and realisation r does not
// depend on how many are asked for. Memory: 8 bytes per embedding cell for
// the eigenvalues, 16 per embedding cell per thread at work, and the
// result; it is estimated before anything large is allocated, threads are
// reduced to fit, and a grid that does not fit with one thread is refused.
// cholesky: simulate(grid, model, options) (options.seed and its streams),
// limited to 46340 cells.
// options.progress gets (realisations done, realisations); options.stop is
// polled between pairs.
// Throws InvalidArgument (grid: dx, dy not > 0 or not finite, a non-finite
// origin, no cells; check_model; realisations = 0; bad embedding options),
// ResourceError (memory, with the bytes needed and available),
// NumericalError (negative eigenvalues, see EmbeddingOptions), Interrupted,
// and what simulate() throws for cholesky.
GridRealisations simulate_grid(const Grid &grid, const Model &model,
                               const GridSimulationOptions &options);

// Realisations on the grid that honour the data, by kriging the
// difference: an unconditional field u, its values u(x_i) at the data, the
// universal kriging (same model and trend; global or local, see
// GridSimulationOptions::neighbourhood) of z_i - u(x_i) onto the grid,
// added to u. Over many realisations the mean at a cell approaches the
// kriged value and the variance the kriging variance.
// fft: u is simulated on the grid extended by whole cells to hold every
// datum with data_window / 2 cells to spare. The data are off the grid:
// u(x_i) is simulated, datum by datum in their order, from u's values at
// the data_window^2 cells around x_i and the data before i within that
// window (at most 16 of them, the nearest), by simple kriging with the
// model's exact covariance plus sqrt(simple kriging variance) times a
// deviate (the deviates of realisations 2p and 2p+1 follow the field's in
// stream p). It is an approximation of the joint distribution (exact for
// a datum at a cell centre, and for a model whose screening the window
// captures); the benchmarks measure its cost against cholesky. A datum
// at a cell centre without nugget is honoured there.
// The differences are kriged globally by the data's KrigingSystem,
// refitted per realisation, every realisation's predictions at a cell
// from one lookup of its covariances (prediction only: the standard error
// is not formed), or by LocalKriging per realisation.
// cholesky: simulate_conditional at the grid's cells.
// Throws as simulate_grid does, and InvalidArgument for bad data (as
// KrigingFit and LocalKriging do: coordinates, values, coincident points,
// the trend).
GridRealisations simulate_grid_conditional(const Grid &grid,
                                           const DataView &data,
                                           const Model &model,
                                           const Trend &trend,
                                           const GridSimulationOptions &options);

}  // namespace tesk

#endif  // TESK_GRID_SIMULATION_HPP
