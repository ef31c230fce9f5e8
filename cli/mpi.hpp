// The command under MPI (mpirun -n P tesk ...): which rank does what, the
// handing out of fixed blocks of work, and one outcome for all ranks. In a
// build without MPI, or a run without mpirun, there is one rank and every
// function here does the single-process thing.
//
// The ranks share the targets (krige), the folds or data (cv), the
// candidates, data and targets (map), the variogram's blocks of pairs, the
// cloud's tail points, the slabs of a grid simulation's embedding
// (conditional: with the kriging of the differences at the rows of each
// slab) and the realisations' conditioning at points. Rank 0 alone prints
// messages and writes the results, except a raster to a VRT, of which each
// rank writes its rows as its part (raster_part, Output). Every rank reads
// the whole input (data and targets) and builds
// the same kriging system, except in local kriging without a variant:
// there each rank reads a share of the data file (read_sample_share), and
// holds only the data within reach of its blocks (RegionKriging).
//
// For a subcommand that joins in: list it among the distributed ones in
// main.cpp (run_subcommand), so that run() runs it on every rank; make
// every collective call of this file (or of the API through share()) on
// every rank in the same order; a rank that fails just throws, and its
// peers learn of it in their next collective call, which throws for them.
#ifndef TESK_CLI_MPI_HPP
#define TESK_CLI_MPI_HPP

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "grid_stream.hpp"
#include "tesk/tesk.hpp"

namespace tesk::cli::mpi {

// Starts MPI when the program was launched by mpirun (an MPI build), and
// ends it. On ranks other than 0 the standard streams of C++ are silenced.
class Session {
 public:
  Session(int &argc, char **&argv);
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
};

unsigned rank();
unsigned ranks();
// True when launched by mpirun (any number of ranks, 1 included).
bool launched();
// True on the one process that writes files and messages (rank 0).
inline bool writes_output() { return rank() == 0; }

// Thrown on the ranks that end a failed run without a message: the rank
// whose error it was reports it.
struct Silent {};

// Runs a subcommand's work. When `distributed`, every rank runs it (they
// meet in the collective calls within), else rank 0 alone. With several
// ranks: `threads` 0 becomes the cores per rank on the node, `inputs` must
// be files (standard input reaches rank 0 only: a UsageError), and when a
// rank fails the lowest failing rank rethrows its error and every other
// rank throws Silent.
void run(bool distributed, unsigned &threads,
         const std::vector<std::string> &inputs,
         const std::function<void()> &work);

// Called while handling the error that run threw: `report` (which prints
// the error on std::cerr and gives its exit status) runs on the lowest
// failing rank, rank 0 prints what it printed, and every rank returns the
// same status.
int agreed_status(const std::function<int()> &report);

// Collective: returns when no rank has failed, and throws (what run()
// takes as a peer's failure) when one has. Call it before any collective
// MPI call of your own (FFTW's MPI plans and transforms, say), so that no
// rank waits forever for one that failed.
void check_peers();

// This rank's part of the API's fixed blocks (parts = ranks), exchanged
// among the ranks.
Share share();

// The API's grid simulation shared among the ranks (GridSlabs): share()'s
// all-gather, FFTW's MPI transpose and the shift of rows between
// neighbouring ranks, each after the agreement on failure.
GridSlabs grid_slabs();

// Ranks on this node, which share its memory.
unsigned ranks_on_node();

// Collective: every rank's rows of the grid (a GridRealisations each, as
// simulate_grid returns them with grid_slabs()) gathered on rank 0 into
// the realisations of the whole `grid`; the other ranks get theirs back
// without values.
GridRealisations gather_rows(GridRealisations part, const Grid &grid);
// Collective: realisation `r` of every rank's rows gathered on rank 0
// (values over the whole `grid`, x fastest, rows upwards); empty elsewhere.
std::vector<double> gather_realisation(const GridRealisations &part,
                                       const Grid &grid, std::size_t r);
// Collective: every rank's rows of all realisations to rank 0 in pieces
// of whole rows (some 2^20 values each), in the grid's order of rows;
// rank 0 calls `write` with each piece (its realisations over the piece's
// rows), holding one piece at a time beside its own rows.
void stream_rows(const GridRealisations &part, const Grid &grid,
                 const std::function<void(const GridRealisations &)> &write);

// This rank's part of a raster that every rank writes (a VRT and its
// GeoTIFF parts, Output): part = rank, agreeing through check_peers().
RasterPart raster_part();

// The slabs of a stream's groups (as SharedBlocks takes them; every group
// of whole rows) over the blocks `blocks`: group g's rows are rank g mod
// P's.
std::vector<RasterSlab> slabs_of_groups(const GridBlocks &blocks,
                                        const std::vector<std::size_t> &groups);

// Groups of whole rows, some 4 per rank of about equal numbers of blocks,
// for a stream whose blocks cost about the same.
std::vector<std::size_t> groups_of_rows(const GridBlocks &blocks);

// Collective: the slabs of the ranks' rows of `grid` (each rank's
// `rows`, a Grid::rows of it, as simulate_grid returns them with
// grid_slabs()), rank r's rows in part r.
std::vector<RasterSlab> slabs_of_ranks(const Grid &rows, const Grid &grid);

// Collective: the plot copies of the ranks, each with NaN where its
// blocks were not its own, joined on rank 0 (a cell takes the value that
// is not NaN).
void join_plot(PlotCopy &copy);

// Collective: every rank's rows (`mine`, `width` numbers a row, a rank's
// part of a table) handed to `take` on rank 0 in the order of the ranks,
// rank 0's first, in pieces of whole rows; elsewhere `take` is not called.
// An error of `take` is rethrown once every piece has arrived.
void rows_in_rank_order(std::span<const double> mine, std::size_t width,
                        const std::function<void(std::span<const double>)> &take);

// Locations per block of a shared stream: `wanted`, or fewer so that each
// rank gets some 32 blocks of `targets` locations (at least 64 each).
std::size_t block_size(std::size_t wanted, std::size_t targets);

// A stream's blocks (stream_targets) shared among the ranks: every rank
// walks the same blocks, block b is computed by rank b mod P, and rank 0
// gets every block's columns in the stream's order, a round of P blocks
// gathered at once, so that it writes block by block. Elsewhere a block
// that is not the rank's own gets NaN (never written). `values` sees only
// this rank's blocks, in order.
//
// With `groups` (group g: blocks [groups[g], groups[g + 1]), the last
// entry the number of blocks), groups take the place of blocks: group g
// is computed by rank g mod P, a round is P groups.
//
// Without `gather`, nothing is gathered: every rank gets NaN for the
// blocks not its own (each writes its own part of the output).
class SharedBlocks {
 public:
  // `skipped`, when given, is called for each block that this rank does
  // not compute (for values that count the blocks they have seen).
  explicit SharedBlocks(
      BlockValues values,
      std::function<void(const Block &)> skipped = nullptr,
      std::vector<std::size_t> groups = {}, bool gather = true);
  ~SharedBlocks();
  BlockValues values();
  // Collective, after the stream: sums `count` over the ranks (the total
  // on rank 0) and notes the time each rank computed (the balance).
  std::size_t finish(std::size_t count);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A rank's share of a data file (read_sample_share): the sample of its
// rows, in the file's order; the index in the whole sample of its first
// datum; the whole sample's count and box.
struct SampleShare {
  Sample part;
  std::size_t first = 0;
  std::size_t count = 0;
  Box box;
};

// Collective: read_sample (inputs.hpp) shared by the ranks. Each reads
// about 1/P of the file's bytes, cut where records start (after a line
// break with an even count of quotes before it; the header read by all),
// and keeps the rows that start there: the ranks' shares are consecutive
// runs of rows. Every step that may fail ends in the ranks' agreement, so
// that the message is the single process's (of the first bad row in the
// file's order, the count of rows dropped, the whole data's box), except
// that the limits of size and memory hold for each rank's share. A file
// that is not a regular one (a pipe) is read by rank 0 and handed out.
// One rank: read_sample.
SampleShare read_sample_share(const CommonOptions &common,
                              const std::string &path,
                              const std::vector<std::string> &variables,
                              const char *others);

// Local kriging with the data handed out by region. Collective. From
// every rank's share of the data: the whole set's facts computed together
// (LocalKriging::Whole: count and box reduced; the smallest separation and
// first coincident pair over strips of the data), a shared count of data
// per cell (DataDensity) for the work of each block of the stream, the
// blocks cut into groups of consecutive blocks of equal work (some 4 per
// rank, whole rows on a grid), and each datum sent from the rank that
// read it to every rank whose groups' reach holds it (DataDensity::
// within_reach). Each rank builds its own kriging on what it holds, in
// the data's order, and predicts the blocks of its groups with the whole
// set's bits. No rank holds all data (unless its reach covers them).
class RegionKriging {
 public:
  // The targets, output order (`geotiff`) and block size as
  // stream_targets gets them.
  RegionKriging(const SampleShare &share, const Model &model,
                const Trend &trend, const Neighbourhood &neighbourhood,
                const KrigingOptions &options, const Targets &targets,
                bool geotiff, std::size_t block);
  // This rank's kriging, of the data it holds.
  const LocalKriging &kriging() const;
  // The groups for SharedBlocks, of whole rows on a grid.
  const std::vector<std::size_t> &groups() const { return groups_; }
  // Rank 0: the data each rank holds, and the stages' times.
  std::string notes() const { return notes_; }

 private:
  std::optional<LocalKriging> part_;
  std::vector<std::size_t> groups_;
  std::string notes_;
};

// Rank 0 notes a stage of the run as done: its time since the last one
// (or the run's start) is listed in the stages note (SharedBlocks).
void stage_done(const std::string &stage);

}  // namespace tesk::cli::mpi

#endif  // TESK_CLI_MPI_HPP
