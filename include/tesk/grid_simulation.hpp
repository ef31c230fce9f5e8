// Gaussian simulation on regular grids: exact fields by circulant embedding
// (FFTW), or the joint Cholesky factor of simulate() on small grids;
// unconditional or conditioned on data by kriging the difference.
#ifndef TESK_GRID_SIMULATION_HPP
#define TESK_GRID_SIMULATION_HPP

#include <algorithm>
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
#include "tesk/share.hpp"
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

// A simulation by circulant embedding shared among the processes of a
// distributed run (the ranks of an MPI job), each holding a slab of the
// embedding, with collective exchanges the door supplies. An array of n
// rows is held in blocks of b = ceil(n / parts) rows: part p holds rows
// first_row(n, p) .. first_row(n, p + 1) - 1. The transforms, the deviates
// and every sum are the one process's, so the fields' bits do not depend
// on parts.
struct GridSlabs {
  // This process's part, the parts, and their all-gather (of the sums that
  // decide the embedding); parts 1: the whole embedding is held here.
  Share share;
  // Collective: the n0 x n1 array of complex numbers (re, im; row-major)
  // held by rows of n0, this part's rows in `in`, transposed to the n1 x n0
  // array held by rows of n1, this part's rows into `out`. in and out (the
  // same array, or apart) come from fftw_malloc and each hold at least
  // max(rows of n0 here * n1, rows of n1 here * n0, transpose_room(n0, n1))
  // complex numbers; `in` may be overwritten. What it throws ends the call.
  std::function<void(std::size_t n0, std::size_t n1, double *in, double *out)>
      transpose;
  // Optional: the complex numbers that in and out of transpose(n0, n1)
  // must each hold on this part when the transpose needs more room than
  // that. Not collective.
  std::function<std::size_t(std::size_t n0, std::size_t n1)> transpose_room;
  // Collective, needed by conditional fft when parts > 1: this part sends
  // `to_previous` to part - 1 and receives in `from_next` what part + 1
  // sends (part 0 sends nothing, the last part receives nothing); the sizes
  // agree between neighbours, and may be 0. What it throws ends the call.
  std::function<void(std::span<const double> to_previous,
                     std::span<double> from_next)>
      shift;
  std::size_t first_row(std::size_t n, unsigned p) const noexcept {
    if (share.parts <= 1) return p == 0 ? 0 : n;
    const std::size_t block = (n + share.parts - 1) / share.parts;
    return std::min(n, block * p);
  }
  // The part that holds row `row` (< n) of an array of n rows.
  unsigned part_of_row(std::size_t n, std::size_t row) const noexcept {
    if (share.parts <= 1) return 0;
    return unsigned(row / ((n + share.parts - 1) / share.parts));
  }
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
  // Shared among processes (parts > 1). Every process calls simulate_grid
  // (or simulate_grid_conditional) with the same arguments, and gets (and
  // hands to each) its rows of the grid: the result's grid is those rows
  // (Grid::rows), slabs.first_row(grid.ny, part) onwards, but for
  // conditional fft, whose rows are those of the grid within the part's
  // slab of the extended field (see simulate_grid_conditional). fft holds
  // per process its slab of the embedding and of each pair's transform,
  // and makes the pairs one at a time, each on all `threads`; cholesky is
  // computed whole by every process.
  GridSlabs slabs;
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
  // their neighbourhood, NaN in every realisation (of the whole grid when
  // shared among processes).
  std::size_t missing = 0;
};

// Realisations of the zero-mean Gaussian field with the model's covariance
// (any structures, nugget and anisotropy included) at the grid's cells.
// fft: circulant embedding. The model's covariance, evaluated exactly
// (Model::covariance at the anisotropic distance, not through a table), is
// laid on a periodic grid of embedding_nx x embedding_ny cells; its
// eigenvalues come from one 2-D FFT; realisations 2p and 2p+1 are the real
// and imaginary parts of one complex 2-D FFT of sqrt(eigenvalues / cells)
// times complex deviates: those of the spectrum's column kx (kx = 0 ..
// embedding_nx - 1) from NormalGenerator(seed, p * 2^32 + kx), real part
// then imaginary part, row by row upwards. Their covariance on the grid is
// the model's, up to rounding. Each 2-D FFT is 1-D FFTs of the rows and
// of the columns with one FFTW plan per length (FFTW_ESTIMATE, the same on
// every run); threads each take whole pairs (or, when few, share the 1-D
// FFTs of one), so the bytes are the same for any thread count and any
// number of processes (slabs), and realisation r does not depend on how
// many are asked for. Memory: 24 bytes per embedding cell while the
// eigenvalues are made, then 8 for them and 16 per grid row of the
// embedding's width (about half the embedding) per thread at work, and
// the result; shared, each process holds its slab of these. It is
// estimated before anything large is allocated, threads are reduced to
// fit, and a grid that does not fit with one thread is refused.
// cholesky: simulate(grid, model, options) (options.seed and its streams),
// limited to 46340 cells.
// options.progress gets (realisations done, realisations); options.stop is
// polled between pairs (and, when the pairs go one at a time, within
// one), always on the calling thread.
// Throws InvalidArgument (grid: dx, dy not > 0 or not finite, a non-finite
// origin, no cells; check_model; realisations = 0; bad embedding options;
// slabs: as check_share, or parts > 1 without a transpose),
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
// deviate (the deviates of realisations 2p and 2p+1, in order, from
// stream p * 2^32 + 2^32 - 1). It is an approximation of the joint
// distribution (exact for a datum at a cell centre, and for a model whose
// screening the window captures); the benchmarks measure its cost against cholesky. A datum
// at a cell centre without nugget is honoured there.
// The differences are kriged globally by the data's KrigingSystem,
// refitted per realisation, every realisation's predictions at a cell
// from one lookup of its covariances (prediction only: the standard error
// is not formed), or by LocalKriging per realisation.
// cholesky: simulate_conditional at the grid's cells.
// Shared among processes (options.slabs), fft: each process simulates its
// slab of rows of the extended field (first_row(ny of the extended grid,
// part) onwards) and returns the grid's rows within it. A datum belongs to
// the process whose slab holds its window's first row; that process gets
// the window rows beyond its slab from the next ones (slabs.shift, the
// field's data_window - 1 rows above the slab), makes the datum's simple
// kriging weights and simulates it. A datum whose window holds earlier
// data of another process waits for their values: the values other
// processes may need go to all in rounds (share.all_gather) until every
// datum is simulated, then every process gets the values at all data
// (16 bytes a datum per pair). Each process draws the data's deviates of
// every pair (2 n draws: the stream cannot skip). Globally every process
// refits the data's system with all differences (inherent: every cell
// uses every datum); locally each process builds its neighbourhood search
// per realisation over the data within reach of its rows only
// (LocalKriging::data_within_reach). It kriges at its own rows. The
// fields' bits do not depend on the number of processes.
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
