// The command under MPI (mpirun -n P tesk ...): which rank does what, the
// handing out of fixed blocks of work, and one outcome for all ranks. In a
// build without MPI, or a run without mpirun, there is one rank and every
// function here does the single-process thing.
//
// Every rank reads the whole input (data and targets) and builds the same
// kriging system; the ranks share the targets (krige), the folds or data
// (cv), the variogram's blocks of pairs and the slabs of an unconditional
// grid simulation's embedding, and rank 0 alone writes the results and
// prints messages.
#ifndef TESK_CLI_MPI_HPP
#define TESK_CLI_MPI_HPP

#include <functional>
#include <memory>
#include <string>
#include <vector>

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
// the error and gives its exit status) runs on the rank that reports, and
// every rank returns the same status.
int agreed_status(const std::function<int()> &report);

// This rank's part of the API's fixed blocks (parts = ranks), exchanged
// among the ranks.
Share share();

// The API's grid simulation shared among the ranks (GridSlabs): share()'s
// all-gather and FFTW's MPI transpose, each after the agreement on
// failure.
GridSlabs grid_slabs();

// Ranks on this node, which share its memory.
unsigned ranks_on_node();

// Collective: every rank's rows of the grid (a GridRealisations each, as
// simulate_grid returns them with grid_slabs()) gathered on rank 0 into
// the realisations of the whole `grid`; the other ranks get theirs back
// without values.
GridRealisations gather_rows(GridRealisations part, const Grid &grid);

// Locations per block of a shared stream: `wanted`, or fewer so that each
// rank gets some 8 blocks of `targets` locations (at least 64 each).
std::size_t block_size(std::size_t wanted, std::size_t targets);

// A stream's blocks (stream_targets) shared among the ranks: every rank
// walks the same blocks, block b is computed by rank b mod P, and rank 0
// gets every block's columns in the stream's order, a round of P blocks
// gathered at once, so that it writes block by block. Elsewhere a block
// that is not the rank's own gets NaN (never written). `values` sees only
// this rank's blocks, in order.
class SharedBlocks {
 public:
  // `skipped`, when given, is called for each block that this rank does
  // not compute (for values that count the blocks they have seen).
  explicit SharedBlocks(
      BlockValues values,
      std::function<void(const Block &)> skipped = nullptr);
  ~SharedBlocks();
  BlockValues values();
  // Collective, after the stream: sums `count` over the ranks (the total
  // on rank 0) and notes the time each rank computed (the balance).
  std::size_t finish(std::size_t count);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tesk::cli::mpi

#endif  // TESK_CLI_MPI_HPP
