// Turns a fuzzer's bytes into the arguments of one library call: counts in
// a range, and reals drawn mostly from the values that break numerical code
// (NaN, infinities, the largest and smallest magnitudes, signed zeros,
// repeated small whole numbers that make points coincide).
//
// Hand-written rather than libFuzzer's FuzzedDataProvider: the same
// harnesses are built by GCC for the everyday corpus replay, where clang's
// fuzzer headers are not available.
#ifndef TESK_FUZZ_INPUT_H
#define TESK_FUZZ_INPUT_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace tesk_fuzz {

class Input {
 public:
  Input(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }

  // The next byte; 0 once the input is used up.
  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }

  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | byte();
    return v;
  }

  std::uint64_t u64() { return (std::uint64_t{u32()} << 32) | u32(); }

  // A whole number in [lo, hi] (hi - lo < 2^32).
  int range(int lo, int hi) {
    const std::uint64_t span = std::uint64_t(std::int64_t{hi} - lo) + 1;
    const std::uint64_t draw = span <= 256 ? byte() : u32();
    return static_cast<int>(lo + std::int64_t(draw % span));
  }

  bool flag() { return (byte() & 1) != 0; }

  // Any real: special values, small whole numbers and halves (so that
  // points coincide and distances hit table and lag boundaries), moderate
  // values, and arbitrary bit patterns.
  double real() {
    const std::uint8_t kind = byte();
    constexpr double inf = std::numeric_limits<double>::infinity();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    static const double special[] = {
        0.0, -0.0, 1.0, -1.0, nan, inf, -inf,
        std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
        std::numeric_limits<double>::min(),
        std::numeric_limits<double>::denorm_min(), 1e-300, 1e300, 1e-5, 1e154,
        0.5};
    constexpr int nspecial = sizeof special / sizeof special[0];
    if (kind < 2 * nspecial) return special[kind % nspecial];
    if (kind < 160) return static_cast<int>(byte() % 16) - 4.0;
    if (kind < 200) return (static_cast<int>(byte() % 64) - 16) * 0.5;
    if (kind < 240) return static_cast<std::int16_t>(u32() >> 16) / 64.0;
    double v;
    const std::uint64_t bits = u64();
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

  // A real that is positive (possibly tiny, huge or infinite).
  double positive() {
    const double v = std::fabs(real());
    return v > 0.0 ? v : 1.0;  // NaN and 0 become 1
  }

  // A real of the same kinds in 4-byte precision, drawn in 4-byte terms so
  // that no conversion overflows.
  float real32() {
    const std::uint8_t kind = byte();
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    static const float special[] = {
        0.0f, -0.0f, 1.0f, -1.0f, nan, inf, -inf,
        std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
        std::numeric_limits<float>::min(),
        std::numeric_limits<float>::denorm_min(), 1e-5f, 1e-7f, 90.0f, 180.0f,
        0.5f};
    constexpr int nspecial = sizeof special / sizeof special[0];
    if (kind < 2 * nspecial) return special[kind % nspecial];
    if (kind < 160) return static_cast<float>(static_cast<int>(byte() % 16) - 4);
    if (kind < 200) return static_cast<float>(static_cast<int>(byte() % 64) - 16) * 0.5f;
    if (kind < 240) return static_cast<float>(static_cast<std::int16_t>(u32() >> 16)) / 64.0f;
    float v;
    const std::uint32_t bits = u32();
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }

  // A whole number from a list that reaches every type code and the
  // extremes, or a small one.
  int code() {
    const std::uint8_t kind = byte();
    if (kind < 16) return kind < 8 ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
    return static_cast<int>(kind % 16) - 3;  // -3 .. 12
  }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// An array in a heap allocation of exactly its length, so that
// AddressSanitizer reports any access past either end; length 0 gives a
// valid pointer that may not be dereferenced.
template <class T>
struct Array {
  explicit Array(std::size_t n) : size(n), data(new T[n]()) {}
  std::size_t size;
  std::unique_ptr<T[]> data;
  T *get() { return data.get(); }
  const T *get() const { return data.get(); }
  T &operator[](std::size_t i) { return data[i]; }
  const T &operator[](std::size_t i) const { return data[i]; }
};

template <class T>
Array<T> copy_of(const Array<T> &a) {
  Array<T> c(a.size);
  if (a.size > 0) std::memcpy(c.get(), a.get(), a.size * sizeof(T));
  return c;
}

// Bitwise equality of two arrays (a NaN equals the same NaN).
template <class T>
bool same_bits(const T *a, const T *b, std::size_t n) {
  return n == 0 || std::memcmp(a, b, n * sizeof(T)) == 0;
}

// Equal bits, or both a NaN of any payload.
inline bool same_value(double a, double b) {
  if (std::isnan(a) && std::isnan(b)) return true;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A broken invariant: says which, and aborts so that the fuzzer (or the
// replay test) reports the input.
[[noreturn]] inline void fail(const char *harness, const char *what) {
  std::fprintf(stderr, "%s: invariant broken: %s\n", harness, what);
  std::abort();
}

}  // namespace tesk_fuzz

#define TESK_FUZZ_CHECK(harness, condition) \
  do {                                      \
    if (!(condition)) ::tesk_fuzz::fail(harness, #condition); \
  } while (0)

#endif  // TESK_FUZZ_INPUT_H
