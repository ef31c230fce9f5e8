// The command without MPI: one process does everything.
#include "mpi.hpp"

#include <stdexcept>

#include "inputs.hpp"

namespace tesk::cli::mpi {

Session::Session(int &, char **&) {}
Session::~Session() = default;
unsigned rank() { return 0; }
unsigned ranks() { return 1; }
bool launched() { return false; }

// The unsigned reference keeps the value the caller gave it. Nothing is caught here, so an
// exception from work goes straight to the caller.
void run(bool, unsigned &, const std::vector<std::string> &,
         const std::function<void()> &work) {
  work();
}

int agreed_status(const std::function<int()> &report) { return report(); }

// No other rank can have failed, so there is nothing to wait for; a failure of this process
// travels as its own exception.
void check_peers() {}

Share share() { return {}; }

GridSlabs grid_slabs() { return {}; }
unsigned ranks_on_node() { return 1; }
GridRealisations gather_rows(GridRealisations part, const Grid &) {
  return part;
}
// The values are copied into a vector of their own, so the result stays usable after part is gone.
std::vector<double> gather_realisation(const GridRealisations &part,
                                       const Grid &, std::size_t r) {
  const auto values = part.realisation(r);
  return {values.begin(), values.end()};
}
void stream_rows(const GridRealisations &part, const Grid &,
                 const std::function<void(const GridRealisations &)> &write) {
  write(part);
}

RasterPart raster_part() { return {}; }
std::vector<RasterSlab> slabs_of_groups(const GridBlocks &,
                                        const std::vector<std::size_t> &) {
  return {};
}
std::vector<std::size_t> groups_of_rows(const GridBlocks &) { return {}; }
std::vector<RasterSlab> slabs_of_ranks(const Grid &, const Grid &) {
  return {};
}
void join_plot(PlotCopy &) {}

// take is called once, even when mine is empty.
void rows_in_rank_order(std::span<const double> mine, std::size_t,
                        const std::function<void(std::span<const double>)> &take) {
  take(mine);
}

std::size_t block_size(std::size_t wanted, std::size_t) { return wanted; }

struct SharedBlocks::State {
  BlockValues values;
};
// The function and the two arguments after it are dropped: no block is computed here, and values()
// hands back what was passed in.
SharedBlocks::SharedBlocks(BlockValues values,
                           std::function<void(const Block &)>,
                           std::vector<std::size_t>, bool)
    : state_(std::make_unique<State>(State{std::move(values)})) {}
SharedBlocks::~SharedBlocks() = default;
BlockValues SharedBlocks::values() { return state_->values; }
std::size_t SharedBlocks::finish(std::size_t count) { return count; }

void stage_done(const std::string &) {}
SampleShare read_sample_share(const CommonOptions &common,
                              const std::string &path,
                              const std::vector<std::string> &variables,
                              const char *others) {
  // One process holds all the rows, so the count is that of its own part, the box needs no
  // reduction over ranks, and first keeps its initial value.
  SampleShare share;
  share.part = read_sample(common, path, variables, others);
  share.count = share.part.size();
  share.box = bounding_box(share.part.points);
  return share;
}

// Never built with one rank (the whole kriging is used).
RegionKriging::RegionKriging(const SampleShare &, const Model &,
                             const Trend &, const Neighbourhood &,
                             const KrigingOptions &, const Targets &, bool,
                             std::size_t) {
  throw std::logic_error("local kriging by region needs MPI");
}
// The constructor throws whatever its arguments, so no object exists on which this could be called
// and part_ is not dereferenced.
const LocalKriging &RegionKriging::kriging() const { return *part_; }

}  // namespace tesk::cli::mpi
