// Internal: the seeded subsample that likelihood fits and the model choice
// use above their data limit.
#ifndef TESK_API_SUBSAMPLE_HPP
#define TESK_API_SUBSAMPLE_HPP

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "splitmix64.hpp"

namespace tesk::detail {

// `size` of the indices 0..n-1 (size <= n), in increasing order: the first
// `size` of a Fisher-Yates shuffle driven by splitmix64 from `seed`.
inline std::vector<std::size_t> subsample(std::size_t n, std::size_t size,
                                          std::uint64_t seed) {
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  SplitMix64 generator(seed);
  for (std::size_t i = n; i > 1; --i)
    std::swap(order[i - 1], order[generator.below(i)]);
  order.resize(size);
  std::sort(order.begin(), order.end());
  return order;
}

}  // namespace tesk::detail

#endif  // TESK_API_SUBSAMPLE_HPP
