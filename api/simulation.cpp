// Unconditional simulation: the seeded normal generator, and realisations
// through kvrfsimchol_ (the first) and dtpmv_ on its kept factor (the rest).
#include "tesk/simulation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "kriging_rules.hpp"
#include "library_call.hpp"
#include "parallel.hpp"
#include "splitmix64.hpp"
#include "tiled_cholesky.hpp"
#include "tesk.h"
#include "tesk/errors.hpp"

namespace tesk {
namespace {

std::uint64_t rotl(std::uint64_t x, int k) {
  return (x << k) | (x >> (64 - k));
}

// Natural logarithm of s > 0 by basic IEEE operations only, so that the
// deviates are the same on every machine: std::log may differ in the last
// bit from one C library to another. s = m 2^e with m in [sqrt(1/2),
// sqrt(2)), log m = 2 atanh(f) with f = (m - 1)/(m + 1), |f| < 0.172, whose
// series is summed until its terms fall below 2^-53.
double portable_log(double s) {
  int e = 0;
  double m = std::frexp(s, &e);  // exact: m in [1/2, 1)
  if (m < 0.70710678118654752440) {
    m *= 2.0;
    --e;
  }
  const double f = (m - 1.0) / (m + 1.0);
  const double f2 = f * f;
  double p = 1.0 / 21.0;
  for (int k = 19; k >= 1; k -= 2) p = p * f2 + 1.0 / k;
  // ln 2 split as in fdlibm: e * ln2_hi is exact for every exponent.
  const double ln2_hi = 0x1.62e42fee00000p-1, ln2_lo = 0x1.a39ef35793c76p-33;
  const double de = static_cast<double>(e);
  return de * ln2_hi + (de * ln2_lo + 2.0 * f * p);
}

// The largest n with n(n+1) within a 4-byte signed integer: the library
// forms the packed matrix's size that way.
constexpr std::size_t most_points = 46340;

// Above tiled_above points: the covariances as kvrfsimchol_ forms them,
// entry by entry, factored by tiles on options.threads threads.
// NotPositiveDefinite as from kvrfsimchol_.
detail::TiledMatrix factor_by_tiles(const std::vector<double> &u,
                                    const std::vector<double> &v,
                                    const CovarianceTable &table,
                                    const RunOptions &options) {
  detail::TiledMatrix tiles(u.size(), "simulation");
  const int ntab = table.size();
  tiles.fill(options.threads, [&](std::size_t i, std::size_t j, double *tile) {
    const std::size_t ri = tiles.rows(i), rj = tiles.rows(j);
    const double *ui = &u[tiles.first(i)], *vi = &v[tiles.first(i)];
    const double *uj = &u[tiles.first(j)], *vj = &v[tiles.first(j)];
    for (std::size_t c = 0; c < rj; ++c)
      for (std::size_t r = i == j ? c : 0; r < ri; ++r) {  // 0 on the diagonal
        const double dx = ui[r] - uj[c], dy = vi[r] - vj[c];
        tile[c * ri + r] = dx * dx + dy * dy;
      }
    const int entries = static_cast<int>(ri * rj);
    kvinterpcov_(tile, &entries, table.values.data(), &ntab);
  });
  const int failing = tiles.factor(options.threads, options.stop);
  if (failing != 0)
    throw NotPositiveDefinite(detail::not_positive_definite_message, failing);
  return tiles;
}

// Every realisation as L z_r by the tiles, in groups of column_group
// realisations (the last group filled up with copies of the last one).
void realisations_by_tiles(const detail::TiledMatrix &tiles,
                           const SimulationOptions &options,
                           Realisations &fields) {
  const std::size_t n = fields.points, count = fields.count;
  const std::size_t group = detail::TiledMatrix::column_group;
  const std::size_t columns = (count + group - 1) / group * group;
  std::vector<double> z(n * columns), y(n * columns);
  detail::parallel_chunks(count, 1, options.threads,
                          [&](std::size_t begin, std::size_t end) {
                            for (std::size_t r = begin; r < end; ++r)
                              NormalGenerator(options.seed, r)
                                  .fill({z.data() + r * n, n});
                          });
  for (std::size_t r = count; r < columns; ++r)
    std::copy_n(z.data() + (count - 1) * n, n, z.data() + r * n);
  Progress progress;
  if (options.progress)
    progress = [&](std::size_t done, std::size_t total) {
      options.progress(done * count / total, count);
    };
  tiles.multiply_lower(z.data(), y.data(), columns, options.threads, progress,
                       options.stop);
  std::copy_n(y.data(), n * count, fields.values.data());
}

}  // namespace

NormalGenerator::NormalGenerator(std::uint64_t seed, std::uint64_t stream) {
  detail::SplitMix64 words(seed ^ detail::splitmix64_mix(stream));
  for (std::uint64_t &word : state_) word = words.next();
}

std::uint64_t NormalGenerator::next_u64() {
  // xoshiro256**
  const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
  const std::uint64_t t = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= t;
  state_[3] = rotl(state_[3], 45);
  return result;
}

double NormalGenerator::next() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  // Marsaglia's polar method on the square [-1, 1)^2.
  double u, v, s;
  do {
    u = static_cast<double>(next_u64() >> 11) * 0x1p-52 - 1.0;
    v = static_cast<double>(next_u64() >> 11) * 0x1p-52 - 1.0;
    s = u * u + v * v;
  } while (!(s < 1.0 && s > 0.0));
  const double factor = std::sqrt(-2.0 * portable_log(s) / s);
  spare_ = v * factor;
  has_spare_ = true;
  return u * factor;
}

void NormalGenerator::fill(std::span<double> out) {
  for (double &value : out) value = next();
}

namespace {

Realisations simulate_points(PointsView points_view, const Model &model,
                             const SimulationOptions &options) {
  if (options.variant.active() || !options.drift.empty())
    throw InvalidArgument(
        "simulation: a kriging variant (mean, drift, lognormal) is for "
        "simulate_conditional; simulate gives zero-mean fields");
  const Points points = points_view.copy();
  check_points(points, "simulation points");
  check_model(model);
  const std::size_t count = points.size();
  if (count > most_points)
    throw ResourceError("simulation: " + std::to_string(count) +
                        " points are too many: the library counts n(n+1) for "
                        "its packed covariance matrix in a 4-byte integer; at "
                        "most " +
                        std::to_string(most_points) + " points are possible");
  const std::size_t realisations = options.realisations;
  Realisations fields;
  fields.count = realisations;
  fields.points = count;
  try {
    fields.values.assign(realisations * count, 0.0);
  } catch (const std::bad_alloc &) {
    throw ResourceError("simulation: not enough memory for " +
                        std::to_string(realisations) + " realisations at " +
                        std::to_string(count) + " points");
  }
  if (count == 0 || realisations == 0) return fields;

  // The library's simulation is isotropic: anisotropy goes into the
  // coordinates.
  const Anisotropy anisotropy = model.anisotropy();
  std::vector<double> u(count), v(count);
  for (std::size_t i = 0; i < count; ++i)
    to_isotropic(anisotropy, points.x[i], points.y[i], u[i], v[i]);

  // Smallest distance between points, as kvrfsimchol_ measures it.
  const detail::Separation separation = detail::smallest_separation(
      count, options.threads, [&](std::size_t j, std::size_t i) {
        return (u[i] - u[j]) * (u[i] - u[j]) + (v[i] - v[j]) * (v[i] - v[j]);
      });
  if (separation.coincide)  // simulation points have no values to average
    detail::throw_coincident(CoincidentPoints::Among::simulation,
                             separation.first + 1,
                             separation.second + 1, points.x[separation.first],
                             points.y[separation.first], model.nugget() > 0.0,
                             "remove one of them");
  const double smallest = std::sqrt(separation.smallest2);
  const auto [ulo, uhi] = std::minmax_element(u.begin(), u.end());
  const auto [vlo, vhi] = std::minmax_element(v.begin(), v.end());
  const double reach = std::hypot(*uhi - *ulo, *vhi - *vlo);
  const CovarianceTable table =
      make_covariance_table(model, reach, smallest, options.table);

  if (count > detail::tiled_above) {
    if (options.stop && options.stop()) throw Interrupted();
    const detail::SerialBlas serial_blas;
    realisations_by_tiles(factor_by_tiles(u, v, table, options), options,
                          fields);
    return fields;
  }
  std::vector<double> chol;
  try {
    chol.assign(count * (count + 1) / 2, 0.0);
  } catch (const std::bad_alloc &) {
    throw ResourceError(
        "simulation: not enough memory for the covariance "
        "factor of " +
        std::to_string(count) + " points (" +
        std::to_string(count * (count + 1) / 2) + " values)");
  }
  const int n = static_cast<int>(count), ntab = table.size();
  const detail::SerialBlas serial_blas;  // the same rounding for every count

  // The first realisation factors the matrix; the factor stays in chol.
  if (options.stop && options.stop()) throw Interrupted();
  NormalGenerator(options.seed, 0).fill(fields.realisation(0));
  detail::call_library("kvrfsimchol_", [&] {
    kvrfsimchol_(u.data(), v.data(), fields.realisation(0).data(), &n,
                 table.values.data(), &ntab, chol.data());
  });
  if (options.progress) options.progress(1, realisations);

  // The others: z becomes L z, as kvrfsimchol_ does it.
  auto more = [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin + 1; r < end + 1; ++r) {
      const std::span<double> z = fields.realisation(r);
      NormalGenerator(options.seed, r).fill(z);
      const int one = 1;
      detail::call_library("dtpmv_", [&] {
        dtpmv_("L", "N", "N", &n, chol.data(), z.data(), &one, 1, 1, 1);
      });
    }
  };
  Progress progress;
  if (options.progress)
    progress = [&](std::size_t done, std::size_t) {
      options.progress(done + 1, realisations);
    };
  detail::parallel_chunks(realisations - 1, 1, options.threads, more, progress,
                          options.stop);
  return fields;
}

}  // namespace

Realisations simulate(PointsView points, const Model &model,
                      const SimulationOptions &options) {
  return detail::with_smoothness_hint(
      model, [&] { return simulate_points(points, model, options); });
}

Realisations simulate(const Grid &grid, const Model &model,
                      const SimulationOptions &options) {
  return simulate(grid.points(), model, options);
}

}  // namespace tesk
