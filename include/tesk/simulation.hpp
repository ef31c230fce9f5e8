// Unconditional Gaussian random fields.
#ifndef TESK_SIMULATION_HPP
#define TESK_SIMULATION_HPP

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tesk/common.hpp"
#include "tesk/covtab.hpp"
#include "tesk/data.hpp"
#include "tesk/kriging.hpp"
#include "tesk/model.hpp"

namespace tesk {

// Standard normal deviates that are the same on every machine for the same
// seed and stream. Uniform words come from xoshiro256**, whose four state
// words are successive splitmix64 outputs started from seed XOR
// mix(stream) (mix: splitmix64's finaliser, mix(0) = 0, so stream 0 is the
// usual splitmix64 seeding). Deviates come in pairs by Marsaglia's polar
// method: u = w1 2^-52 - 1, v = w2 2^-52 - 1 from the top 53 bits w1, w2 of
// two words, redrawn unless 0 < s = u^2 + v^2 < 1; then u f and v f (in
// that order) with f = sqrt(-2 log(s) / s). The logarithm is computed by
// basic IEEE operations, not the C library's log, whose last bit varies
// between systems.
class NormalGenerator {
 public:
  NormalGenerator(std::uint64_t seed, std::uint64_t stream = 0);
  // The next deviate.
  double next();
  // Overwrites every element of out with the next deviates, in order.
  void fill(std::span<double> out);

 private:
  std::uint64_t state_[4];
  bool has_spare_ = false;
  double spare_ = 0;
  std::uint64_t next_u64();
};

// How a simulation runs; threads, progress and stop from RunOptions
// (progress on the calling thread with (realisations done, realisations);
// results never depend on threads).
struct SimulationOptions : RunOptions {
  std::uint64_t seed = 1;
  std::size_t realisations = 1;
  TableOptions table;
  // Conditional simulation only: simple kriging (mean), external drift and
  // lognormal fields (KrigingVariant; not blocks), and the covariates at
  // the targets, in the order of variant.drift.
  KrigingVariant variant;
  std::vector<std::span<const double>> drift;
};

// Realisations as one block: realisation r at point k is
// values[r * points + k].
struct Realisations {
  std::size_t count = 0;   // realisations
  std::size_t points = 0;  // points per realisation
  std::vector<double> values;
  double at(std::size_t r, std::size_t k) const {
    return values[r * points + k];
  }
  // Realisation r, in the order of the points.
  std::span<const double> realisation(std::size_t r) const {
    return {values.data() + r * points, points};
  }
  std::span<double> realisation(std::size_t r) {
    return {values.data() + r * points, points};
  }
  bool operator==(const Realisations &) const = default;
};

// Realisations of a zero-mean Gaussian field with the model's covariance
// at the points. Realisation r uses stream r of the generator seeded with
// options.seed: it is L z_r, z_r the first n deviates of that stream and L
// the Cholesky factor of the points' covariance matrix. The library's
// simulation is isotropic, so the points go in through to_isotropic.
// Realisation 0 comes from kvrfsimchol_, the others from BLAS dtpmv_ on
// the factor it leaves, exactly as kvrfsimchol_ forms L z; they run on
// options.threads threads with results identical for every thread count
// (BLAS runs serially meanwhile). Above 1,024 points the covariance matrix
// is built and factored by tiles on options.threads threads, and every
// realisation, the first too, is L z_r by BLAS on the tiles: the same bits
// for any thread count and number of realisations, the last bits
// different from kvrfsimchol_'s.
// Throws InvalidArgument (a variant or drift in options: they are for
// simulate_conditional; bad points, check_model, coincident points:
// without a nugget "simulation points 3 and 7 coincide: add a nugget or
// remove one"; with one too, since the library gives coincident points the
// covariance at distance 0, nugget included), ResourceError (more than
// 46340 points, since n(n+1) must fit a 4-byte integer; a table too large;
// more memory than available), NotPositiveDefinite; Interrupted when
// options.stop asks.
Realisations simulate(PointsView points, const Model &model,
                      const SimulationOptions &options);
// The grid's cells, x fastest.
Realisations simulate(const Grid &grid, const Model &model,
                      const SimulationOptions &options);

}  // namespace tesk

#endif  // TESK_SIMULATION_HPP
