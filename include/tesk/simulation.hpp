// Unconditional Gaussian random fields.
#ifndef TESK_SIMULATION_HPP
#define TESK_SIMULATION_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tesk/covtab.hpp"
#include "tesk/data.hpp"
#include "tesk/kriging.hpp"
#include "tesk/model.hpp"

namespace tesk {

// Standard normal deviates from a documented generator that gives the
// same numbers on every machine for the same seed and stream.
class NormalGenerator {
 public:
  NormalGenerator(std::uint64_t seed, std::uint64_t stream = 0);
  double next();
  void fill(std::vector<double> &out);

 private:
  std::uint64_t state_[4];
  bool has_spare_ = false;
  double spare_ = 0;
  std::uint64_t next_u64();
};

struct SimulationOptions {
  std::uint64_t seed = 1;
  std::size_t realisations = 1;
  unsigned threads = 0;  // 0: all cores, 1: serial; result independent
  TableOptions table;
  Progress progress;
};

// Realisations of a zero-mean Gaussian field with the model's covariance
// at the points, one vector per realisation. Realisation r uses stream r of
// the generator seeded with options.seed.
// Throws InvalidArgument (bad points, check_model, coincident points
// without a nugget), ResourceError (n(n+1) beyond 4-byte counts, or more
// memory than available), NotPositiveDefinite.
std::vector<std::vector<double>> simulate(const Points &points,
                                          const Model &model,
                                          const SimulationOptions &options);
std::vector<std::vector<double>> simulate(const Grid &grid, const Model &model,
                                          const SimulationOptions &options);

}  // namespace tesk

#endif  // TESK_SIMULATION_HPP
