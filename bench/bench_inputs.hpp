// Inputs shared by the benchmarks and the side-by-side run: points uniform
// in [0, 100]^2 with a smooth surface plus noise, from a fixed seed, and an
// exponential covariance table (sill 1, range 10, no nugget).
#ifndef TESK_BENCH_INPUTS_HPP
#define TESK_BENCH_INPUTS_HPP

#include <malloc.h>
#include <sys/resource.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "splitmix64.hpp"

namespace tesk_bench {

// The API's splitmix64: the same numbers on every platform, unlike the
// standard library's distributions.
struct Random {
  tesk::detail::SplitMix64 bits;
  explicit Random(std::uint64_t seed) : bits(seed) {}
  std::uint64_t next() { return bits.next(); }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Box-Muller; good enough for inputs.
  double normal() {
    const double u = 1.0 - uniform(), v = uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }
};

struct Survey {
  std::vector<double> x, y, z;
  int n() const { return static_cast<int>(x.size()); }
};

inline constexpr double kSide = 100.0;

inline Survey survey(int n, std::uint64_t seed = 1) {
  Random rng(seed);
  Survey s;
  for (int i = 0; i < n; ++i) {
    const double x = kSide * rng.uniform(), y = kSide * rng.uniform();
    s.x.push_back(x);
    s.y.push_back(y);
    s.z.push_back(std::sin(x / 15.0) + std::cos(y / 20.0) + 0.01 * x +
                  0.3 * rng.normal());
  }
  return s;
}

// New locations: a regular grid of side * side cells' centres (z = 0).
inline Survey grid(int side) {
  Survey g;
  for (int j = 0; j < side; ++j)
    for (int i = 0; i < side; ++i) {
      g.x.push_back((i + 0.5) * kSide / side);
      g.y.push_back((j + 0.5) * kSide / side);
      g.z.push_back(0.0);
    }
  return g;
}

inline constexpr double kRange = 10.0;
inline constexpr double kTableStep = 0.01;

// covtab = (step, C(0), C(step), ...), reaching the square's diagonal.
inline std::vector<double> exponential_table() {
  const int entries = static_cast<int>(1.5 * kSide / kTableStep) + 2;
  std::vector<double> tab{kTableStep};
  for (int k = 0; k < entries; ++k)
    tab.push_back(std::exp(-(k * kTableStep) / kRange));
  return tab;
}

// Peak resident memory of the process so far, in MB.
inline double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Starts a new peak: hands freed heap back to the system, then resets the
// kernel's high-water mark of resident memory (VmHWM) to the current
// resident size (Linux; elsewhere nothing happens).
inline void reset_peak_rss() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Peak resident memory since the last reset_peak_rss (or the start), in MB;
// NaN where the kernel does not say.
inline double peak_rss_since_reset_mb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key)
    if (key == "VmHWM:") {
      double kb = 0;
      status >> kb;
      return kb / 1024.0;
    }
  return std::nan("");
}

}  // namespace tesk_bench

#endif  // TESK_BENCH_INPUTS_HPP
