// The command under MPI. Every collective call of a run is preceded by one
// agreement on failure (an all-reduce of the lowest failing rank), so that
// a rank that failed anywhere meets the others in that same call and no
// rank waits forever in another.
#include "mpi.hpp"
#include "mpi_collective.hpp"

// The C interface only (Open MPI's C++ bindings are deprecated).
#define OMPI_SKIP_MPICXX 1
#include <mpi.h>
// After mpi.h: FFTW's MPI part declares its functions with MPI's types.
#include <fftw3-mpi.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "errors.hpp"
#include "inputs.hpp"
#include "interrupt.hpp"
#include "output.hpp"

namespace tesk::cli::mpi {
namespace {

bool started = false;
int this_rank = 0, rank_count = 1;
int failed_rank = -1;  // the lowest failing rank, once the ranks agree on it
std::streambuf *saved_cerr = nullptr, *saved_cout = nullptr;
std::chrono::steady_clock::time_point run_start;  // of a distributed run
// Rank 0's stages so far (stage_done), and when the last one ended.
std::string stage_notes;
std::chrono::steady_clock::time_point stage_end;

// Takes every character and keeps none: the C++ streams of the ranks that
// do not print stay good.
struct Discard : std::streambuf {
  int overflow(int c) override { return traits_type::not_eof(c); }
};
// Never destroyed: the streams may be flushed at exit after every static.
Discard &discard = *new Discard;

using Clock = std::chrono::steady_clock;
double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Thrown where a collective call learns that another rank failed.
struct PeerFailed {};

// Each rank says whether it failed; all get the lowest failing rank
// (rank_count: none) and remember it.
// While waiting it polls for a signal: when a rank dies, mpirun sends the
// others SIGTERM (then SIGKILL), and a rank waiting here must stop at once
// (tesk::Interrupted) so that its temporary files are removed.
int agree(bool failed) {
  int mine = failed ? this_rank : rank_count, lowest = rank_count;
  MPI_Request request;
  MPI_Iallreduce(&mine, &lowest, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD, &request);
  for (int done = 0;;) {
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done) break;
    check_interrupt();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (lowest < rank_count) failed_rank = lowest;
  return lowest;
}

void throw_if_any_failed(bool failed) {
  if (agree(failed) < rank_count) throw PeerFailed{};
}

// A test-only fault: TESK_MPI_TEST_FAULT=RANK:kill makes that rank kill
// itself, RANK:error fail with an error, at the first fault point of the
// run (in the middle of the work).
void fault_point() {
  static bool done = false;
  const char *fault = std::getenv("TESK_MPI_TEST_FAULT");
  if (done || !fault) return;
  const std::string text = fault;
  const auto colon = text.find(':');
  if (colon == std::string::npos ||
      std::atoi(text.substr(0, colon).c_str()) != this_rank)
    return;
  done = true;
  if (text.substr(colon + 1) == "kill") std::raise(SIGKILL);
  throw tesk::Error("test fault on rank " + std::to_string(this_rank));
}

// The cores of this node shared by its ranks.
unsigned threads_per_rank() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max(1u, cores / ranks_on_node());
}

// FFTW's MPI transposes of n0 x n1 complex arrays held by rows in blocks
// of ceil(n / P) (GridSlabs): the numbers each rank's arrays must hold,
// and the transpose (in place when in == out).
ptrdiff_t rank_block(std::size_t n) {
  return ptrdiff_t((n + std::size_t(rank_count) - 1) / std::size_t(rank_count));
}

void start_fftw_mpi() {
  static const bool ready = (fftw_mpi_init(), true);
  (void)ready;
}

std::size_t transpose_room(std::size_t n0, std::size_t n1) {
  start_fftw_mpi();
  const ptrdiff_t sizes[2] = {ptrdiff_t(n0), ptrdiff_t(n1)};
  ptrdiff_t rows0, first0, rows1, first1;
  const ptrdiff_t doubles = fftw_mpi_local_size_many_transposed(
      2, sizes, 2, rank_block(n0), rank_block(n1), MPI_COMM_WORLD, &rows0,
      &first0, &rows1, &first1);
  return std::size_t(doubles + 1) / 2;
}

void fftw_transpose(std::size_t n0, std::size_t n1, double *in, double *out) {
  start_fftw_mpi();
  fftw_plan plan = fftw_mpi_plan_many_transpose(
      ptrdiff_t(n0), ptrdiff_t(n1), 2, rank_block(n0), rank_block(n1), in,
      out, MPI_COMM_WORLD, FFTW_ESTIMATE);
  if (plan == nullptr) throw std::logic_error("FFTW made no MPI transpose plan");
  fftw_mpi_execute_r2r(plan, in, out);
  fftw_destroy_plan(plan);
}

// GridSlabs::shift: `to_previous` to rank - 1, `from_next` from rank + 1.
void shift_to_previous(std::span<const double> to_previous,
                       std::span<double> from_next) {
  throw_if_any_failed(false);
  const std::size_t most = std::size_t(std::numeric_limits<int>::max());
  if (to_previous.size() > most || from_next.size() > most)
    throw ResourceError("MPI: a message of more than 2^31 values between "
                        "neighbouring slabs");
  const int previous = this_rank > 0 ? this_rank - 1 : MPI_PROC_NULL;
  const int next = this_rank + 1 < rank_count ? this_rank + 1 : MPI_PROC_NULL;
  MPI_Sendrecv(to_previous.data(), int(to_previous.size()), MPI_DOUBLE,
               previous, 0, from_next.data(), int(from_next.size()),
               MPI_DOUBLE, next, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
}

}  // namespace

Session::Session(int &argc, char **&argv) {
  // Only under a launcher: a plain run stays a plain process.
  if (!std::getenv("OMPI_COMM_WORLD_SIZE") && !std::getenv("PMIX_RANK")) return;
  // Threads beside the main one (the API's workers, the writer of
  // streamed blocks) make no MPI calls.
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  started = true;
  MPI_Comm_rank(MPI_COMM_WORLD, &this_rank);
  MPI_Comm_size(MPI_COMM_WORLD, &rank_count);
  if (this_rank != 0) {
    saved_cerr = std::cerr.rdbuf(&discard);
    saved_cout = std::cout.rdbuf(&discard);
  }
}

Session::~Session() {
  if (!started) return;
  MPI_Finalize();
  // The streams are flushed at exit, after `discard` is gone.
  if (saved_cout) std::cout.rdbuf(saved_cout);
  if (saved_cerr) std::cerr.rdbuf(saved_cerr);
}

unsigned rank() { return unsigned(this_rank); }
unsigned ranks() { return unsigned(rank_count); }
bool launched() { return started; }

void run(bool distributed, unsigned &threads,
         const std::vector<std::string> &inputs,
         const std::function<void()> &work) {
  if (rank_count == 1) return work();
  if (!distributed) {
    if (this_rank == 0) work();
    return;
  }
  std::exception_ptr error;
  try {
    for (const std::string &input : inputs)
      if (input == "-")
        throw UsageError(
            "under mpirun the data and targets must be files: standard "
            "input reaches rank 0 only");
    if (threads == 0) threads = threads_per_rank();
    run_start = stage_end = std::chrono::steady_clock::now();
    stage_notes.clear();
    work();
  } catch (const PeerFailed &) {
  } catch (...) {
    error = std::current_exception();
  }
  const int root = failed_rank >= 0 ? failed_rank : agree(error != nullptr);
  if (root == rank_count) return;
  if (this_rank != root) throw Silent{};
  std::rethrow_exception(error);
}

int agreed_status(const std::function<int()> &report) {
  if (rank_count == 1 || failed_rank < 0) return report();
  // The failing rank's message, printed by rank 0 as its own.
  int status = exit_data_error;
  std::string message;
  if (failed_rank == 0) {
    if (this_rank == 0) status = report();
    MPI_Bcast(&status, 1, MPI_INT, 0, MPI_COMM_WORLD);
    return status;
  }
  if (this_rank == failed_rank) {
    std::ostringstream text;
    std::streambuf *before = std::cerr.rdbuf(text.rdbuf());
    status = report();
    std::cerr.rdbuf(before);
    message = text.str();
  }
  int length = int(message.size());
  int head[2] = {status, length};
  MPI_Bcast(head, 2, MPI_INT, failed_rank, MPI_COMM_WORLD);
  message.resize(std::size_t(head[1]));
  MPI_Bcast(message.data(), head[1], MPI_CHAR, failed_rank, MPI_COMM_WORLD);
  if (this_rank == 0) std::cerr << message;
  return head[0];
}

void check_peers() {
  if (rank_count > 1) throw_if_any_failed(false);
}

Share share() {
  Share s;
  s.part = rank();
  s.parts = ranks();
  if (rank_count == 1) return s;
  s.all_gather = [](std::span<double> values,
                    std::span<const std::size_t> begin, bool failed) {
    if (!failed) fault_point();
    throw_if_any_failed(failed);
    std::vector<int> counts(rank_count), displacements(rank_count);
    for (int p = 0; p < rank_count; ++p) {
      counts[p] = int(begin[p + 1] - begin[p]);
      displacements[p] = int(begin[p]);
    }
    MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DATATYPE_NULL, values.data(),
                   counts.data(), displacements.data(), MPI_DOUBLE,
                   MPI_COMM_WORLD);
  };
  return s;
}

unsigned ranks_on_node() {
  const char *local = std::getenv("OMPI_COMM_WORLD_LOCAL_SIZE");
  return local ? unsigned(std::max(1, std::atoi(local))) : unsigned(rank_count);
}

GridSlabs grid_slabs() {
  GridSlabs slabs;
  slabs.share = share();
  if (rank_count == 1) return slabs;
  slabs.transpose = [](std::size_t n0, std::size_t n1, double *in,
                       double *out) {
    throw_if_any_failed(false);
    fftw_transpose(n0, n1, in, out);
  };
  slabs.transpose_room = transpose_room;
  slabs.shift = shift_to_previous;
  return slabs;
}

namespace {

// Collective: each realisation of `rs` (of every rank's rows) gathered on
// rank 0 into `to(r)`, a whole grid's values.
void gather_each(const GridRealisations &part, const Grid &grid,
                 const std::vector<std::size_t> &rs,
                 const std::function<double *(std::size_t)> &to) {
  throw_if_any_failed(false);
  // In rows of the grid, so that counts stay within an int.
  int mine[2] = {int(part.grid.row0 - grid.row0), int(part.grid.ny)};
  std::vector<int> layout(this_rank == 0 ? 2 * rank_count : 0);
  MPI_Gather(mine, 2, MPI_INT, layout.data(), 2, MPI_INT, 0, MPI_COMM_WORLD);
  std::vector<int> first(rank_count), rows(rank_count);
  for (int p = 0; this_rank == 0 && p < rank_count; ++p) {
    first[p] = layout[2 * p];
    rows[p] = layout[2 * p + 1];
  }
  MPI_Datatype row;
  MPI_Type_contiguous(int(grid.nx), MPI_DOUBLE, &row);
  MPI_Type_commit(&row);
  for (std::size_t r : rs)
    MPI_Gatherv(part.values.data() + r * part.points, mine[1], row,
                this_rank == 0 ? to(r) : nullptr, rows.data(), first.data(),
                row, 0, MPI_COMM_WORLD);
  MPI_Type_free(&row);
}

}  // namespace

GridRealisations gather_rows(GridRealisations part, const Grid &grid) {
  if (rank_count == 1) return part;
  std::vector<double> values = std::move(part.values);
  GridRealisations whole = part;  // without values
  part.values = std::move(values);
  if (this_rank == 0) {
    whole.grid = grid;
    whole.points = grid.size();
    whole.values.resize(whole.count * grid.size());
  }
  std::vector<std::size_t> all(part.count);
  for (std::size_t r = 0; r < part.count; ++r) all[r] = r;
  gather_each(part, grid, all, [&](std::size_t r) {
    return whole.values.data() + r * whole.points;
  });
  return whole;
}

std::vector<double> gather_realisation(const GridRealisations &part,
                                       const Grid &grid, std::size_t r) {
  if (rank_count == 1) {
    const auto values = part.realisation(r);
    return {values.begin(), values.end()};
  }
  std::vector<double> whole(this_rank == 0 ? grid.size() : 0);
  gather_each(part, grid, {r}, [&](std::size_t) { return whole.data(); });
  return whole;
}

void stream_rows(const GridRealisations &part, const Grid &grid,
                 const std::function<void(const GridRealisations &)> &write) {
  if (rank_count == 1) return write(part);
  throw_if_any_failed(false);
  unsigned long long mine[2] = {part.grid.row0 - grid.row0, part.grid.ny};
  std::vector<unsigned long long> layout(2 * std::size_t(rank_count));
  MPI_Allgather(mine, 2, MPI_UNSIGNED_LONG_LONG, layout.data(), 2,
                MPI_UNSIGNED_LONG_LONG, MPI_COMM_WORLD);
  std::vector<int> order(rank_count);
  for (int p = 0; p < rank_count; ++p) order[p] = p;
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return layout[2 * a] < layout[2 * b];
  });
  const std::size_t nx = grid.nx, count = part.count;
  // TESK_MPI_TEST_PIECE=N (tests only): pieces of some N values.
  const char *test_piece = std::getenv("TESK_MPI_TEST_PIECE");
  const std::size_t piece_values =
      test_piece ? std::size_t(std::atoll(test_piece)) : std::size_t(1) << 20;
  const std::size_t rows_per_piece = std::max<std::size_t>(
      1, piece_values / std::max<std::size_t>(1, nx * count));
  if (double(nx) * double(count) > double(INT_MAX))
    throw ResourceError("under MPI: a row of " + std::to_string(count) +
                        " realisations holds more values than one message "
                        "takes (2^31 - 1)");
  GridRealisations piece = part;  // without values
  piece.values.clear();
  std::vector<double> buffer;
  for (int p : order)
    for (std::size_t a = 0; a < layout[2 * p + 1]; a += rows_per_piece) {
      const std::size_t rows =
          std::min<std::size_t>(rows_per_piece, layout[2 * p + 1] - a);
      const std::size_t n = rows * nx;
      throw_if_any_failed(false);
      if (this_rank == p) {
        // Realisation by realisation, as a GridRealisations holds them.
        buffer.resize(count * n);
        for (std::size_t r = 0; r < count; ++r)
          std::copy_n(part.values.data() + r * part.points + a * nx, n,
                      buffer.data() + r * n);
        if (p != 0)
          MPI_Send(buffer.data(), int(count * n), MPI_DOUBLE, 0, 2,
                   MPI_COMM_WORLD);
      } else if (this_rank == 0) {
        buffer.resize(count * n);
        MPI_Recv(buffer.data(), int(count * n), MPI_DOUBLE, p, 2,
                 MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      }
      if (this_rank != 0) continue;
      piece.grid = grid;
      piece.grid.row0 = grid.row0 + std::size_t(layout[2 * p]) + a;
      piece.grid.ny = rows;
      piece.points = n;
      piece.values.swap(buffer);
      write(piece);
      piece.values.swap(buffer);
    }
}

RasterPart raster_part() {
  RasterPart part;
  part.part = rank();
  part.parts = ranks();
  part.agree = check_peers;
  // The run's name for the parts' temporary files: rank 0's process and
  // time.
  unsigned long long job =
      (unsigned long long)getpid() << 32 ^
      (unsigned long long)Clock::now().time_since_epoch().count();
  throw_if_any_failed(false);
  MPI_Bcast(&job, 1, MPI_UNSIGNED_LONG_LONG, 0, MPI_COMM_WORLD);
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", job);
  part.job = text;
  return part;
}

std::vector<RasterSlab> slabs_of_groups(
    const GridBlocks &blocks, const std::vector<std::size_t> &groups) {
  std::vector<RasterSlab> slabs;
  for (std::size_t g = 0; g + 1 < groups.size(); ++g) {
    if (!blocks.starts_row(groups[g]))
      throw std::logic_error("a group of blocks that starts within a row");
    const std::size_t top = blocks.first_row(groups[g]);
    slabs.push_back({top, blocks.first_row(groups[g + 1]) - top,
                     unsigned(g % std::size_t(rank_count))});
  }
  return slabs;
}

std::vector<std::size_t> groups_of_rows(const GridBlocks &blocks) {
  // Units of whole rows: a block of rows, or the segments of one row.
  const std::size_t units = blocks.blocks / blocks.blocks_per_row;
  const std::size_t count =
      std::max<std::size_t>(1, std::min(units, 4 * std::size_t(rank_count)));
  std::vector<std::size_t> first;
  for (std::size_t g = 0; g <= count; ++g)
    first.push_back(g * units / count * blocks.blocks_per_row);
  return first;
}

std::vector<RasterSlab> slabs_of_ranks(const Grid &rows, const Grid &grid) {
  std::vector<unsigned long long> layout(2 * std::size_t(rank_count));
  unsigned long long mine[2] = {rows.row0 - grid.row0, rows.ny};
  if (rank_count == 1) {
    layout.assign(mine, mine + 2);
  } else {
    throw_if_any_failed(false);
    MPI_Allgather(mine, 2, MPI_UNSIGNED_LONG_LONG, layout.data(), 2,
                  MPI_UNSIGNED_LONG_LONG, MPI_COMM_WORLD);
  }
  // From the raster's top: the ranks holding the last rows first.
  std::vector<RasterSlab> slabs;
  for (int p = rank_count - 1; p >= 0; --p) {
    const std::size_t first = layout[2 * p], count = layout[2 * p + 1];
    if (count > 0) slabs.push_back({grid.ny - (first + count), count, unsigned(p)});
  }
  return slabs;
}

namespace {
void keep_not_nan(void *in, void *inout, int *length, MPI_Datatype *) {
  const double *from = static_cast<const double *>(in);
  double *to = static_cast<double *>(inout);
  for (int k = 0; k < *length; ++k)
    if (!std::isnan(from[k])) to[k] = from[k];
}
}  // namespace

void join_plot(PlotCopy &copy) {
  if (rank_count == 1) return;
  MPI_Op op;
  MPI_Op_create(keep_not_nan, 1, &op);
  for (std::vector<double> &column : copy.columns) {
    throw_if_any_failed(false);
    std::vector<double> joined(this_rank == 0 ? column.size() : 0);
    MPI_Reduce(column.data(), joined.data(), int(column.size()), MPI_DOUBLE,
               op, 0, MPI_COMM_WORLD);
    if (this_rank == 0) column = std::move(joined);
  }
  MPI_Op_free(&op);
}

void rows_in_rank_order(std::span<const double> mine, std::size_t width,
                        const std::function<void(std::span<const double>)> &take) {
  if (rank_count == 1) return take(mine);
  fault_point();
  throw_if_any_failed(false);
  // Pieces of at most 2^24 numbers, within a message's int count.
  const std::size_t piece_rows = std::max<std::size_t>(1, (1u << 24) / width);
  if (this_rank != 0) {
    unsigned long long rows = mine.size() / width;
    MPI_Send(&rows, 1, MPI_UNSIGNED_LONG_LONG, 0, 10, MPI_COMM_WORLD);
    for (std::size_t done = 0; done < rows; done += piece_rows) {
      const std::size_t n = std::min<std::size_t>(piece_rows, rows - done);
      MPI_Send(mine.data() + done * width, int(n * width), MPI_DOUBLE, 0, 11,
               MPI_COMM_WORLD);
    }
    return;
  }
  // Rank 0 takes every piece even after `take` failed, so that no rank
  // waits in a send.
  std::exception_ptr error;
  const auto take_safely = [&](std::span<const double> rows) {
    if (error) return;
    try {
      take(rows);
    } catch (...) {
      error = std::current_exception();
    }
  };
  take_safely(mine);
  std::vector<double> piece;
  for (int r = 1; r < rank_count; ++r) {
    unsigned long long rows = 0;
    MPI_Recv(&rows, 1, MPI_UNSIGNED_LONG_LONG, r, 10, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
    for (std::size_t done = 0; done < rows; done += piece_rows) {
      const std::size_t n = std::min<std::size_t>(piece_rows, rows - done);
      piece.resize(n * width);
      MPI_Recv(piece.data(), int(n * width), MPI_DOUBLE, r, 11, MPI_COMM_WORLD,
               MPI_STATUS_IGNORE);
      take_safely(piece);
    }
  }
  if (error) std::rethrow_exception(error);
}

std::size_t block_size(std::size_t wanted, std::size_t targets) {
  if (rank_count == 1) return wanted;
  const std::size_t share = targets / (32 * std::size_t(rank_count));
  return std::max<std::size_t>(64, std::min(wanted, share));
}

// Round k holds blocks kP .. kP + P - 1, block kP + r computed by rank r.
// Rank r > 0 joins the round's gather when it has computed its block, rank
// 0 when the stream first asks for another rank's block of the round; a
// rank without a block in the last round joins it in finish().
struct SharedBlocks::State {
  BlockValues values;
  bool gather = true;
  std::function<void(const Block &)> skipped;
  // First block of each group, then the number of blocks; empty: one
  // block per group.
  std::vector<std::size_t> groups;
  std::size_t group = 0;         // the group of the last block asked for
  std::vector<std::size_t> taken;  // rank 0: of each rank's gathered values
  std::size_t calls = 0;         // blocks the stream has asked for
  long joined = -1;              // the last round this rank has joined
  std::vector<double> mine;      // this rank's block, by column
  std::vector<double> gathered;  // rank 0: the round's blocks
  std::vector<int> counts, displacements;  // rank 0: where each rank's is
  double seconds = 0;                      // computing this rank's blocks
  double waiting = 0;                      // in the rounds' gathers
  Clock::time_point first_call;

  void join(long round) {
    const auto start = Clock::now();
    joined = round;
    throw_if_any_failed(false);
    int count = int(mine.size());
    counts.assign(rank_count, 0);
    MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, 0,
               MPI_COMM_WORLD);
    displacements.assign(rank_count, 0);
    for (int p = 1; p < rank_count; ++p)
      displacements[p] = displacements[p - 1] + counts[p - 1];
    gathered.resize(
        this_rank == 0 ? std::size_t(displacements.back() + counts.back()) : 0);
    MPI_Gatherv(mine.data(), count, MPI_DOUBLE, gathered.data(), counts.data(),
                displacements.data(), MPI_DOUBLE, 0, MPI_COMM_WORLD);
    mine.clear();
    taken.assign(rank_count, 0);
    waiting += seconds_between(start, Clock::now());
  }

  std::size_t group_of(std::size_t b) {
    if (groups.empty()) return group = b;
    while (group + 2 < groups.size() && b >= groups[group + 1]) ++group;
    return group;
  }

  void compute(const Block &block, std::vector<std::vector<double>> &out) {
    const std::size_t b = calls++;
    if (b == 0) first_call = Clock::now();
    const std::size_t g = group_of(b);
    const long round = long(g / std::size_t(rank_count));
    const int owner = int(g % std::size_t(rank_count));
    if (owner == this_rank) {
      const auto start = Clock::now();
      values(block, out);
      seconds += seconds_between(start, Clock::now());
      fault_point();
      if (this_rank == 0 || !gather) return;
      for (const auto &column : out)
        mine.insert(mine.end(), column.begin(), column.end());
      if (groups.empty() || b + 1 == groups[g + 1]) join(round);
      return;
    }
    if (skipped) skipped(block);
    if (this_rank != 0 || !gather) {  // never written
      for (auto &column : out) column.assign(block.size(), std::nan(""));
      return;
    }
    if (joined < round) join(round);
    const double *from =
        gathered.data() + displacements[owner] + taken[owner];
    for (auto &column : out) {
      column.assign(from, from + block.size());
      from += block.size();
      taken[owner] += block.size();
    }
  }
};

SharedBlocks::SharedBlocks(BlockValues values,
                           std::function<void(const Block &)> skipped,
                           std::vector<std::size_t> groups, bool gather)
    : state_(std::make_unique<State>()) {
  state_->values = std::move(values);
  state_->gather = gather;
  state_->skipped = std::move(skipped);
  state_->groups = std::move(groups);
}

SharedBlocks::~SharedBlocks() = default;

BlockValues SharedBlocks::values() {
  if (rank_count == 1) return state_->values;
  return [this](const Block &block, std::vector<std::vector<double>> &out) {
    state_->compute(block, out);
  };
}

std::size_t SharedBlocks::finish(std::size_t count) {
  if (rank_count == 1) return count;
  State &s = *state_;
  const long last =
      s.calls == 0 ? -1 : long(s.group_of(s.calls - 1) / rank_count);
  if (s.gather && s.joined < last) s.join(last);
  const auto end = Clock::now();
  if (s.calls == 0) s.first_call = end;
  throw_if_any_failed(false);
  unsigned long long mine = count, total = 0;
  MPI_Reduce(&mine, &total, 1, MPI_UNSIGNED_LONG_LONG, MPI_SUM, 0,
             MPI_COMM_WORLD);
  std::vector<double> times(this_rank == 0 ? rank_count : 0);
  MPI_Gather(&s.seconds, 1, MPI_DOUBLE, times.data(), 1, MPI_DOUBLE, 0,
             MPI_COMM_WORLD);
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  double peak = double(usage.ru_maxrss) / 1024.0;  // MB
  std::vector<double> peaks(this_rank == 0 ? rank_count : 0);
  MPI_Gather(&peak, 1, MPI_DOUBLE, peaks.data(), 1, MPI_DOUBLE, 0,
             MPI_COMM_WORLD);
  if (this_rank != 0) return 0;
  double slowest = 0, sum = 0;
  for (double t : times) {
    slowest = std::max(slowest, t);
    sum += t;
  }
  const double mean = sum / rank_count;
  const std::string dealt =
      s.groups.empty()
          ? std::to_string(s.calls) + " blocks dealt in turn"
          : std::to_string(s.calls) + " blocks in " +
                std::to_string(s.groups.size() - 1) +
                " groups of even work dealt in turn";
  note("kriging on " + std::to_string(rank_count) + " ranks, " + dealt + ": " +
       format_number(mean, 3) + " s per rank on average, the slowest " +
       format_number(slowest, 3) + " s (" +
       format_number(mean > 0 ? slowest / mean : 1.0, 3) + " times the mean)");
  note("stages on rank 0: " +
       (stage_notes.empty()
            ? "reading and set-up " +
                  format_number(seconds_between(run_start, s.first_call), 3) +
                  " s"
            : stage_notes) +
       ", then kriging " + format_number(s.seconds, 3) + " s, gathering " +
       format_number(s.waiting, 3) + " s and writing " +
       (s.gather ? "" : "rank 0's part ") +
       format_number(seconds_between(s.first_call, end) - s.seconds - s.waiting,
                     3) +
       " s");
  const auto [low, high] = std::minmax_element(peaks.begin() + 1, peaks.end());
  note("peak resident set: rank 0 " + format_number(peaks[0], 4) +
       " MB, the others " + format_number(*low, 4) + " to " +
       format_number(*high, 4) + " MB");
  return std::size_t(total);
}

std::vector<unsigned long long> all_gather(
    std::span<const unsigned long long> mine) {
  std::vector<unsigned long long> all(mine.size() * std::size_t(rank_count));
  if (rank_count == 1) return {mine.begin(), mine.end()};
  throw_if_any_failed(false);
  MPI_Allgather(mine.data(), int(mine.size()), MPI_UNSIGNED_LONG_LONG,
                all.data(), int(mine.size()), MPI_UNSIGNED_LONG_LONG,
                MPI_COMM_WORLD);
  return all;
}

void all_reduce(std::span<double> values, bool largest) {
  if (rank_count == 1) return;
  throw_if_any_failed(false);
  MPI_Allreduce(MPI_IN_PLACE, values.data(), int(values.size()), MPI_DOUBLE,
                largest ? MPI_MAX : MPI_MIN, MPI_COMM_WORLD);
}

void all_sum(std::span<std::uint32_t> values) {
  if (rank_count == 1) return;
  throw_if_any_failed(false);
  constexpr std::size_t piece = std::size_t(1) << 24;
  for (std::size_t done = 0; done < values.size(); done += piece)
    MPI_Allreduce(MPI_IN_PLACE, values.data() + done,
                  int(std::min(piece, values.size() - done)), MPI_UINT32_T,
                  MPI_SUM, MPI_COMM_WORLD);
}

std::vector<double> exchange(const std::vector<std::vector<double>> &to) {
  if (rank_count == 1) return to.at(0);
  const std::size_t P = std::size_t(rank_count);
  std::vector<unsigned long long> sizes(P);
  for (std::size_t d = 0; d < P; ++d) sizes[d] = to[d].size();
  const std::vector<unsigned long long> all = all_gather(sizes);
  // from[s]: what rank s sends this one; rounds of at most 2^30 / P
  // numbers between any two ranks (2^30 to or from one), as many as the
  // largest needs.
  const unsigned long long piece = std::max(1ull << 10, (1ull << 30) / P);
  std::vector<std::size_t> from(P), offset(P + 1, 0);
  unsigned long long rounds = 0;
  for (std::size_t s = 0; s < P; ++s) {
    from[s] = std::size_t(all[s * P + std::size_t(this_rank)]);
    offset[s + 1] = offset[s] + from[s];
  }
  for (unsigned long long v : all) rounds = std::max(rounds, (v + piece - 1) / piece);
  std::vector<double> received(offset[P]), out_piece, in_piece;
  std::vector<int> send_counts(P), send_at(P), receive_counts(P), receive_at(P);
  for (unsigned long long k = 0; k < rounds; ++k) {
    const std::size_t start = std::size_t(k * piece);
    out_piece.clear();
    int in_total = 0;
    for (std::size_t d = 0; d < P; ++d) {
      const std::size_t a = std::min(start, to[d].size()),
                        b = std::min(start + std::size_t(piece), to[d].size());
      send_at[d] = int(out_piece.size());
      send_counts[d] = int(b - a);
      out_piece.insert(out_piece.end(), to[d].begin() + long(a),
                       to[d].begin() + long(b));
      const std::size_t ra = std::min(start, from[d]),
                        rb = std::min(start + std::size_t(piece), from[d]);
      receive_at[d] = in_total;
      receive_counts[d] = int(rb - ra);
      in_total += int(rb - ra);
    }
    in_piece.resize(std::size_t(in_total));
    throw_if_any_failed(false);
    MPI_Alltoallv(out_piece.data(), send_counts.data(), send_at.data(),
                  MPI_DOUBLE, in_piece.data(), receive_counts.data(),
                  receive_at.data(), MPI_DOUBLE, MPI_COMM_WORLD);
    for (std::size_t s = 0; s < P; ++s)
      std::copy_n(in_piece.begin() + receive_at[s], receive_counts[s],
                  received.begin() + long(offset[s] + std::min(start, from[s])));
  }
  return received;
}

void stage_done(const std::string &stage) {
  if (rank_count == 1) return;
  const auto now = Clock::now();
  stage_notes += (stage_notes.empty() ? "" : ", ") + stage + " " +
                 format_number(seconds_between(stage_end, now), 3) + " s";
  stage_end = now;
}

namespace {

// The box of a block's locations.
Box box_of(const Block &block) {
  if (!block.rows) return bounding_box(block.points);
  const Grid &g = *block.rows;
  const double y0 = g.y0 + double(g.row0) * g.dy;
  return {g.x0, g.x0 + double(g.nx - 1) * g.dx, y0,
          y0 + double(g.ny - 1) * g.dy};
}

// Consecutive blocks cut into `wanted` groups (fewer for fewer blocks) of
// about equal work: group g's first block, then the number of blocks.
std::vector<std::size_t> groups_of_equal_work(const std::vector<double> &work,
                                              std::size_t wanted) {
  const std::size_t blocks = work.size();
  const std::size_t count = std::max<std::size_t>(1, std::min(wanted, blocks));
  double total = 0;
  for (double w : work) total += w;
  std::vector<std::size_t> first{0};
  double done = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    // A group ends when its work reaches its share, leaving a block for
    // each group still to come.
    done += work[b];
    const std::size_t g = first.size();
    if (g < count && b + 1 < blocks &&
        (done >= total * double(g) / double(count) ||
         blocks - (b + 1) == count - g))
      first.push_back(b + 1);
  }
  first.push_back(blocks);
  return first;
}

// The smallest separation and the first coincident pair of the data the
// ranks hold (LocalKriging::Whole's), as one process finds them: the data
// in strips of their isotropic u of about equal counts (a shared count of
// 64 P bins), each rank one strip; the nearest other of each datum within
// its strip gives a bound, and the data of other strips within it of a
// strip's range complete the search for the data near them.
void separation_of(const SampleShare &share, const Model &model,
                   LocalKriging::Whole &whole) {
  const std::size_t P = std::size_t(rank_count), n = share.part.size();
  const Points &points = share.part.points;
  std::vector<double> u(n), v(n);
  for (std::size_t k = 0; k < n; ++k)
    LocalKriging::isotropic(model, points.x[k], points.y[k], u[k], v[k]);
  std::vector<double> range{std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::infinity()};
  for (double value : u) range = {std::min(range[0], value), std::min(range[1], -value)};
  all_reduce(range, false);
  const double u0 = range[0], extent = -range[1] - range[0];
  const std::size_t bins = 64 * P;
  const auto bin_of = [&](double value) {
    const double b = extent > 0 ? std::floor((value - u0) / extent * double(bins)) : 0.0;
    return b < 0 ? std::size_t(0) : b >= double(bins - 1) ? bins - 1 : std::size_t(b);
  };
  std::vector<std::uint32_t> histogram(bins, 0);
  for (double value : u) ++histogram[bin_of(value)];
  all_sum(histogram);
  // strip_of[b]: the rank of bin b, strips of about count / P data.
  std::vector<std::size_t> strip_of(bins);
  {
    std::size_t done = 0, strip = 0;
    for (std::size_t b = 0; b < bins; ++b) {
      while (strip + 1 < P && double(done) >= double(whole.count) * double(strip + 1) / double(P))
        ++strip;
      strip_of[b] = strip;
      done += histogram[b];
    }
  }
  std::vector<std::vector<double>> to(P);
  for (std::size_t k = 0; k < n; ++k) {
    auto &out = to[strip_of[bin_of(u[k])]];
    out.insert(out.end(), {points.x[k], points.y[k], double(share.first + k)});
  }
  std::vector<double> strip = exchange(to);
  Points mine;
  std::vector<std::size_t> index;
  for (std::size_t k = 0; k < strip.size(); k += 3) {
    mine.x.push_back(strip[k]);
    mine.y.push_back(strip[k + 1]);
    index.push_back(std::size_t(strip[k + 2]));
  }
  std::vector<double>().swap(strip);
  const std::size_t own = mine.size();
  std::vector<double> bound{LocalKriging::nearest_other_d2(mine, own, model)};
  all_reduce(bound, false);
  // Each strip's range of u, and the data within the bound of another's.
  std::vector<double> mine_u(own);
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (std::size_t k = 0; k < own; ++k) {
    double vv;
    LocalKriging::isotropic(model, mine.x[k], mine.y[k], mine_u[k], vv);
    lo = std::min(lo, mine_u[k]);
    hi = std::max(hi, mine_u[k]);
  }
  std::vector<double> ranges(2 * P, -std::numeric_limits<double>::infinity());
  ranges[2 * std::size_t(this_rank)] = -lo;
  ranges[2 * std::size_t(this_rank) + 1] = hi;
  all_reduce(ranges, true);
  const double reach = std::sqrt(bound[0]) * (1 + 1e-9) +
                       1e-12 * (std::fabs(u0) + std::fabs(u0 + extent));
  // Only a pair across strips can be nearer than the bound: the data near
  // another strip's range (first, searched) among those of this strip (then)
  // and of the others near this one's (last).
  for (auto &out : to) out.clear();
  Points near, inner;
  for (std::size_t k = 0; k < own; ++k) {
    bool edge = false;
    for (std::size_t t = 0; t < P; ++t)
      if (t != std::size_t(this_rank) && mine_u[k] >= -ranges[2 * t] - reach &&
          mine_u[k] <= ranges[2 * t + 1] + reach) {
        to[t].insert(to[t].end(), {mine.x[k], mine.y[k]});
        edge = true;
      }
    Points &into = edge ? near : inner;
    into.x.push_back(mine.x[k]);
    into.y.push_back(mine.y[k]);
  }
  const std::size_t searched = near.size();
  near.x.insert(near.x.end(), inner.x.begin(), inner.x.end());
  near.y.insert(near.y.end(), inner.y.begin(), inner.y.end());
  inner = Points();
  const std::vector<double> halo = exchange(to);
  for (std::size_t k = 0; k < halo.size(); k += 2) {
    near.x.push_back(halo[k]);
    near.y.push_back(halo[k + 1]);
  }
  std::vector<double> smallest{std::min(
      bound[0], LocalKriging::nearest_other_d2(near, searched, model))};
  all_reduce(smallest, false);
  whole.separation = std::sqrt(smallest[0]);
  // The first coincident pair: a strip holds every datum at its place.
  const auto twins = LocalKriging::first_twins(mine, index);
  unsigned long long found[4] = {twins.first, twins.second, 0, 0};
  if (twins.first != LocalKriging::Whole::none) {
    const std::size_t k = std::size_t(
        std::find(index.begin(), index.end(), twins.first) - index.begin());
    std::memcpy(&found[2], &mine.x[k], sizeof(double));
    std::memcpy(&found[3], &mine.y[k], sizeof(double));
  }
  const std::vector<unsigned long long> all = all_gather(found);
  for (std::size_t p = 0; p < P; ++p)
    if (all[4 * p] < whole.first_twin) {
      whole.first_twin = std::size_t(all[4 * p]);
      whole.second_twin = std::size_t(all[4 * p + 1]);
      std::memcpy(&whole.twin_x, &all[4 * p + 2], sizeof(double));
      std::memcpy(&whole.twin_y, &all[4 * p + 3], sizeof(double));
    }
}

}  // namespace

RegionKriging::RegionKriging(const SampleShare &share, const Model &model,
                             const Trend &trend,
                             const Neighbourhood &neighbourhood,
                             const KrigingOptions &options,
                             const Targets &targets, bool geotiff,
                             std::size_t block) {
  const auto start = Clock::now();
  const std::size_t P = std::size_t(rank_count);
  LocalKriging::Whole whole;
  whole.count = share.count;
  whole.box = share.box;
  separation_of(share, model, whole);
  const auto facts = Clock::now();
  // The data's density, counted by every rank over its share.
  DataDensity density(model, trend, neighbourhood, whole);
  density.add(share.part.points);
  all_sum(density.counts());
  // The blocks' boxes, walked as the stream will walk them.
  std::vector<Box> boxes;
  std::vector<std::size_t> sizes;
  {
    ProgressBar quiet("", false);
    stream_targets(
        targets, {"work"}, nullptr, geotiff, "",
        [&](const Block &b, std::vector<std::vector<double>> &out) {
          boxes.push_back(box_of(b));
          sizes.push_back(b.size());
          out[0].assign(b.size(), 0.0);
        },
        quiet, false, block);
  }
  // Groups of whole rows on a grid (each rank may write its own rows).
  const std::size_t unit =
      targets.grid ? grid_blocks(*targets.grid, block).blocks_per_row : 1;
  const std::vector<double> work = density.work_in(boxes, sizes);
  std::vector<double> unit_work((work.size() + unit - 1) / unit, 0.0);
  for (std::size_t b = 0; b < work.size(); ++b) unit_work[b / unit] += work[b];
  groups_ = groups_of_equal_work(unit_work, 4 * P);
  for (std::size_t &first : groups_) first = std::min(first * unit, work.size());
  // Rank 0 gathers a round of groups, pred and se, in one message.
  for (std::size_t g0 = 0; g0 + 1 < groups_.size(); g0 += P) {
    std::size_t values = 0;
    for (std::size_t g = g0; g < std::min(g0 + P, groups_.size() - 1); ++g)
      for (std::size_t b = groups_[g]; b < groups_[g + 1]; ++b)
        values += 2 * sizes[b];
    if (values > std::size_t(INT_MAX))
      throw ResourceError(
          "under MPI: a round of " + std::to_string(P) + " groups of cells "
          "holds " + std::to_string(values) + " values, more than one "
          "message to rank 0 takes (2^31 - 1); use fewer ranks");
  }
  const auto planned = Clock::now();
  // Each datum to every rank whose groups' reach holds it, as x, y, the
  // value and its index in the whole set.
  const Points &points = share.part.points;
  const std::vector<double> &values = share.part.values();
  std::vector<std::vector<double>> to(P);
  for (std::size_t r = 0; r < P; ++r) {
    std::vector<Box> reach;
    for (std::size_t g = r; g + 1 < groups_.size(); g += P)
      for (std::size_t b = groups_[g]; b < groups_[g + 1]; ++b)
        reach.push_back(boxes[b]);
    for (std::size_t k : density.within_reach(points, reach))
      to[r].insert(to[r].end(), {points.x[k], points.y[k], values[k],
                                 double(share.first + k)});
  }
  const auto reached = Clock::now();
  std::vector<double> mine = exchange(to);
  to.clear();
  // In the data's order.
  const std::size_t n = mine.size() / 4;
  std::vector<std::size_t> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = k;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return mine[4 * a + 3] < mine[4 * b + 3];
  });
  Points held;
  std::vector<double> held_values(n);
  held.x.resize(n);
  held.y.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    held.x[k] = mine[4 * order[k]];
    held.y[k] = mine[4 * order[k] + 1];
    held_values[k] = mine[4 * order[k] + 2];
  }
  std::vector<double>().swap(mine);
  const auto handed = Clock::now();
  part_.emplace(DataView(held, held_values), model, trend, neighbourhood, whole,
                options);
  const double tree = seconds_between(handed, Clock::now());
  // Each rank's stages: reading (since the run's start), the facts, the
  // plan, handing out (finding the data within reach, the exchange), its
  // tree; the fewest and most seconds of each.
  const double stages[6] = {seconds_between(run_start, start),
                            seconds_between(start, facts),
                            seconds_between(facts, planned),
                            seconds_between(planned, reached),
                            seconds_between(reached, handed), tree};
  std::vector<double> fastest(stages, stages + 6), slowest = fastest;
  all_reduce(fastest, false);
  all_reduce(slowest, true);
  const unsigned long long count[1] = {n};
  const std::vector<unsigned long long> each = all_gather(count);
  if (this_rank != 0) return;
  std::size_t fewest = whole.count, most = 0, sum = 0;
  for (unsigned long long c : each) {
    fewest = std::min(fewest, std::size_t(c));
    most = std::max(most, std::size_t(c));
    sum += std::size_t(c);
  }
  notes_ = "data handed out by region: the ranks hold " +
           std::to_string(fewest) + " to " + std::to_string(most) + " of the " +
           std::to_string(whole.count) + " data (" +
           format_number(100.0 * double(sum) /
                             (double(P) * double(whole.count)),
                         3) +
           " % on average), rank 0 " + std::to_string(each[0]) +
           "; each rank's read, facts, plan, distribute (reach, exchange) "
           "and tree took ";
  const char *names[6] = {"read", "facts", "plan", "reach", "exchange", "tree"};
  for (int k = 0; k < 6; ++k)
    notes_ += std::string(k ? ", " : "") + names[k] + " " +
              format_number(fastest[k], 3) + " to " +
              format_number(slowest[k], 3) + " s";
  stage_notes += (stage_notes.empty() ? "" : ", ") + std::string("facts ") +
                 format_number(seconds_between(start, facts), 3) + " s, plan " +
                 format_number(seconds_between(facts, planned), 3) +
                 " s, distribute " +
                 format_number(seconds_between(planned, handed), 3) +
                 " s, trees of the parts " + format_number(slowest[5], 3) + " s";
  stage_end = Clock::now();
}

const LocalKriging &RegionKriging::kriging() const { return *part_; }

}  // namespace tesk::cli::mpi
