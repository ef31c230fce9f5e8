// kvvariogrm_ on several threads, through the library's own pair loop.
#include "variogram_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <vector>

#include "parallel.hpp"
#include "tesk/errors.hpp"
#include "variogram_pairs.h"

namespace tesk::detail {

namespace {

// Up to kOneBlock pairs one block (the routine's own sums); beyond, blocks
// of some 3 ms of work each, so many that the cores finish close together
// (the last blocks handed out leave few cores idle).
constexpr double kOneBlock = 1048576.0;
constexpr double kPairsPerBlock = 262144.0;
constexpr int kMaxBlocks = 256;
constexpr double kMaxSumBytes = 64.0 * 1024 * 1024;
constexpr int kStats = 7;
// Most result elements a block sums in lanes (tesk_variogram::kSumLanes
// partial sums each, 0.9 MB per thread at this size).
constexpr std::int64_t kMostLaneElements = 4096;

// First tail point of block k of `blocks`: the pairs (i, j), j >= i, of
// tail points below it are about k / blocks of all, n(n+1)/2.
int first_tail(int n, int k, int blocks) {
  if (k >= blocks) return n;
  const double rest = std::sqrt(1.0 - static_cast<double>(k) / blocks);
  const int i = static_cast<int>(std::floor(n - n * rest));
  return std::clamp(i, 0, n);
}

}  // namespace

int variogram_block_count(int n, std::int64_t elements) {
  const double pairs = 0.5 * n * (n + 1.0);
  double blocks =
      pairs <= kOneBlock
          ? 1.0
          : std::min<double>(std::ceil(pairs / kPairsPerBlock), kMaxBlocks);
  const double bytes_per_block = kStats * 8.0 * static_cast<double>(elements);
  blocks = std::min(blocks,
                    std::floor(kMaxSumBytes / std::max(bytes_per_block, 1.0)));
  blocks = std::min<double>(blocks, n);
  return blocks < 1.0 ? 1 : static_cast<int>(blocks);
}

void variogram_blocks(
    const int *n, const float *x, const float *y, const float *datavals,
    const float *trimlow, const float *trimhigh, const int *nlags,
    const float *lagsize, float *lagtol, const int *ndirs, const float *azimuth,
    const float *angtol, const float *bandwidth, const int *nvgrams,
    const int *tailstart, const int *headstart, const int *vgtype,
    double *npairs, double *meandist, double *vgvalue, double *tailmean,
    double *headmean, double *tailvar, double *headvar, float *dircos,
    float *dirsin, float *tolcos, const int *robust, unsigned threads,
    const float *bounds, const Progress &progress, const StopRequested &stop,
    const Share &share) {
  const tesk_variogram::Call call{
      n,         x,       y,         datavals,  trimlow, trimhigh,
      nlags,     lagsize, lagtol,    ndirs,     azimuth, angtol,
      bandwidth, nvgrams, tailstart, headstart, vgtype,  dircos,
      dirsin,    tolcos,  robust,    bounds};
  const tesk_variogram::Sums out{npairs,   meandist, vgvalue, tailmean,
                                 headmean, tailvar,  headvar};
  std::int64_t block = 0;
  if (!tesk_variogram::prepare(call, &block)) return;
  tesk_variogram::clear(out, block);
  if (block == 0) return;

  const int np = *n;
  const int blocks = variogram_block_count(np, block);
  auto stop_if_asked = [&] {
    if (stop && stop()) throw Interrupted();
  };
  stop_if_asked();
  if (blocks == 1 && share.parts == 1) {
    tesk_variogram::add_pairs(call, 0, np, out);
  } else {
    // Block k's seven sums, each `block` long, at sums[k * 7 * block].
    const std::size_t stride = static_cast<std::size_t>(block);
    const std::size_t block_values = kStats * stride;
    std::vector<double> sums(static_cast<std::size_t>(blocks) * block_values);
    const auto sums_at = [](double *s, std::size_t length) {
      return tesk_variogram::Sums{s,
                                  s + length,
                                  s + 2 * length,
                                  s + 3 * length,
                                  s + 4 * length,
                                  s + 5 * length,
                                  s + 6 * length};
    };
    // One block (shared among processes, all on one) is summed as
    // kvvariogrm_ sums it, without lanes.
    const bool in_lanes = blocks > 1 && block <= kMostLaneElements;
    // Block k's sums: with lanes, the pairs summed in kSumLanes partial
    // sums per element, then these added in the order of the lanes.
    auto sum_block = [&](std::size_t k) {
      const int begin = first_tail(np, static_cast<int>(k), blocks);
      const int end = first_tail(np, static_cast<int>(k) + 1, blocks);
      double *s = sums.data() + k * block_values;
      if (!in_lanes) {
        tesk_variogram::add_pairs(call, begin, end, sums_at(s, stride));
        return;
      }
      constexpr std::size_t lanes = tesk_variogram::kSumLanes;
      std::vector<double> partial(kStats * lanes * stride, 0.0);
      tesk_variogram::add_pairs(call, begin, end,
                                sums_at(partial.data(), lanes * stride),
                                static_cast<int>(lanes));
      for (std::size_t e = 0; e < kStats * stride; ++e) {
        const double *p = &partial[e * lanes];
        double total = p[0];
        for (std::size_t l = 1; l < lanes; ++l) total += p[l];
        s[e] = total;
      }
    };
    const std::size_t own_first = share.first_block(blocks, share.part);
    const std::size_t own_last = share.first_block(blocks, share.part + 1);
    // The own blocks handed out to the threads as they come free (no
    // round waits for its slowest block); the calling thread polls the
    // stop and reports progress between them, in pairs: the blocks hold
    // about equal numbers.
    auto sum_own_blocks = [&] {
      const std::size_t all = std::size_t(np);
      auto pairs_below = [all](std::size_t i) {
        return i * all - i * (i - 1) / 2;
      };
      const std::size_t own_pairs =
          pairs_below(std::size_t(first_tail(np, int(own_last), blocks))) -
          pairs_below(std::size_t(first_tail(np, int(own_first), blocks)));
      const std::size_t count = own_last - own_first;
      Progress in_pairs;
      if (progress)
        in_pairs = [&](std::size_t done, std::size_t) {
          progress(done == count ? own_pairs
                                 : std::size_t(double(own_pairs) * double(done) /
                                               double(count)),
                   own_pairs);
        };
      parallel_chunks(
          count, 1, threads,
          [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = own_first + begin; k < own_first + end; ++k)
              sum_block(k);
          },
          in_pairs, stop);
    };
    if (share.parts == 1) {
      sum_own_blocks();
    } else {
      bool failed = false;
      std::exception_ptr error;
      try {
        sum_own_blocks();
      } catch (...) {
        failed = true;
        error = std::current_exception();
      }
      std::vector<std::size_t> begin(share.parts + 1);
      for (unsigned p = 0; p <= share.parts; ++p)
        begin[p] = share.first_block(blocks, p) * block_values;
      try {
        share.all_gather(sums, begin, failed);
      } catch (...) {
        if (!error) throw;
      }
      if (error) std::rethrow_exception(error);
    }
    // In the order of the blocks, whatever thread or process summed each;
    // one block is taken as it is.
    double *const targets[kStats] = {npairs,   meandist, vgvalue, tailmean,
                                     headmean, tailvar,  headvar};
    for (int k = 0; k < blocks; ++k) {
      const double *s = sums.data() + static_cast<std::size_t>(k) * block_values;
      for (int stat = 0; stat < kStats; ++stat)
        for (std::size_t e = 0; e < stride; ++e)
          targets[stat][e] = blocks == 1 ? s[stat * stride + e]
                                         : targets[stat][e] + s[stat * stride + e];
    }
  }
  tesk_variogram::finish(call, out);
}

}  // namespace tesk::detail
