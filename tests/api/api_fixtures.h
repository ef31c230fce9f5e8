// Data sets and helpers that the kriging, simulation and cross-validation
// tests share.
#ifndef TESK_TESTS_API_API_FIXTURES_H
#define TESK_TESTS_API_API_FIXTURES_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "deviates.h"
#include "tesk/data.hpp"
#include "tesk/kriging.hpp"
#include "tesk/simulation.hpp"

namespace tesk_test {

struct Data {
  tesk::Points points;
  std::vector<double> values;
};

// n points uniform in [x0, x0 + side] x [y0, y0 + side]; each point's value
// is surface(x, y, random), drawn after its coordinates.
template <class Surface>
Data scattered_data(std::size_t n, double x0, double y0, double side,
                    std::uint64_t seed, Surface surface) {
  Deviates random(seed);
  Data d;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = random.uniform(x0, x0 + side);
    const double y = random.uniform(y0, y0 + side);
    d.points.x.push_back(x);
    d.points.y.push_back(y);
    d.values.push_back(surface(x, y, random));
  }
  return d;
}

// n points uniform in [lo, hi]^2.
inline tesk::Points uniform_points(std::size_t n, double lo, double hi,
                                   std::uint64_t seed) {
  Deviates random(seed);
  tesk::Points p;
  for (std::size_t i = 0; i < n; ++i) {
    p.x.push_back(random.uniform(lo, hi));
    p.y.push_back(random.uniform(lo, hi));
  }
  return p;
}

// Realisations as one vector per realisation, for tests that compare them
// one by one.
inline std::vector<std::vector<double>> fields_of(
    const tesk::Realisations &block) {
  std::vector<std::vector<double>> fields;
  for (std::size_t r = 0; r < block.count; ++r) {
    const std::span<const double> f = block.realisation(r);
    fields.emplace_back(f.begin(), f.end());
  }
  return fields;
}

// Prediction options with a thread count.
inline tesk::PredictOptions on_threads(unsigned threads) {
  tesk::PredictOptions o;
  o.threads = threads;
  return o;
}

inline tesk::SimulationOptions simulation_options(std::uint64_t seed,
                                                  std::size_t realisations,
                                                  unsigned threads = 0) {
  tesk::SimulationOptions o;
  o.seed = seed;
  o.realisations = realisations;
  o.threads = threads;
  return o;
}

inline bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() &&
         (a.empty() ||
          std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}
inline bool same_bits(std::span<const double> a, const std::vector<double> &b) {
  return same_bits(a, std::span<const double>(b));
}

}  // namespace tesk_test

#endif  // TESK_TESTS_API_API_FIXTURES_H
