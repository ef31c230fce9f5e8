// Internal: splitmix64, the k-fold split's generator and the seeding of the
// simulation's.
#ifndef TESK_API_SPLITMIX64_HPP
#define TESK_API_SPLITMIX64_HPP

#include <cstdint>

namespace tesk::detail {

// The finaliser: a bijection of 64-bit words with splitmix64_mix(0) = 0.
inline std::uint64_t splitmix64_mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A small generator with a fixed output for every seed.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    return splitmix64_mix(state_ += 0x9e3779b97f4a7c15ULL);
  }
  // Uniform on 0 .. bound-1 without modulo bias: draws below 2^64 mod bound
  // are rejected.
  std::uint64_t below(std::uint64_t bound) {
    const std::uint64_t threshold = (0 - bound) % bound;
    std::uint64_t r = next();
    while (r < threshold) r = next();
    return r % bound;
  }

 private:
  std::uint64_t state_;
};

}  // namespace tesk::detail

#endif  // TESK_API_SPLITMIX64_HPP
