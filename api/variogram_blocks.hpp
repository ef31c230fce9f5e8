// Internal: kvvariogrm_ on several threads. The pairs are split by fixed
// blocks of tail points, each block summed on its own by the library's own
// pair loop, and the blocks' sums added in the order of the blocks, so
// that the results do not depend on the number of threads.
#ifndef TESK_API_VARIOGRAM_BLOCKS_HPP
#define TESK_API_VARIOGRAM_BLOCKS_HPP

#include <cstdint>

#include "tesk/common.hpp"
#include "tesk/share.hpp"

namespace tesk::detail {

// The number of blocks of tail points for n points and a result block of
// `elements` elements: 1 up to 2^20 pairs (then the results are
// kvvariogrm_'s bit for bit), else one per 2^18 pairs or so, at most 256,
// and fewer where their sums would pass 64 MB. Depends on nothing else.
int variogram_block_count(int n, std::int64_t elements);

// Takes kvvariogrm_'s arguments and leaves what it leaves (the lag
// tolerance, the direction cosines, sines and tolerance cosines, and the
// results), running the blocks on `threads` threads (0: all cores). With
// one block the results are kvvariogrm_'s bit for bit; with more, its sums
// are formed in another order and agree with kvvariogrm_ to the rounding
// of 8-byte sums: in each block, for up to 4,096 result elements, each
// element keeps tesk_variogram::kSumLanes (4) partial sums, its pairs'
// contributions going round them in turn in the order of the pairs (i,
// then j), and the 4 are added in order; then the blocks in order. No part
// of that order depends on the instruction set or the threads. `bounds`,
// when not null, are the nlags + 2 class boundaries of the boundary rule
// (variogram_pairs.h). The blocks go to the threads as these come free;
// between blocks (and every 50 ms) `stop` is polled and `progress` called
// with the pairs (i, j), j >= i, done (counted by blocks) and their total
// n(n+1)/2, on the calling thread; a stop throws Interrupted with the
// results undefined. With share.parts > 1 this
// process sums only its part of the blocks (Share::first_block), the
// parts are exchanged by share.all_gather and every process adds all
// blocks in their order: the same results, bit for bit, on every process
// and for any number of parts. Throws std::bad_alloc when the blocks' sums
// cannot be had, and what all_gather throws; nothing else (the pair loop
// reports nothing).
void variogram_blocks(
    const int *n, const float *x, const float *y, const float *datavals,
    const float *trimlow, const float *trimhigh, const int *nlags,
    const float *lagsize, float *lagtol, const int *ndirs, const float *azimuth,
    const float *angtol, const float *bandwidth, const int *nvgrams,
    const int *tailstart, const int *headstart, const int *vgtype,
    double *npairs, double *meandist, double *vgvalue, double *tailmean,
    double *headmean, double *tailvar, double *headvar, float *dircos,
    float *dirsin, float *tolcos, const int *robust, unsigned threads,
    const float *bounds = nullptr, const Progress &progress = {},
    const StopRequested &stop = {}, const Share &share = {});

}  // namespace tesk::detail

#endif  // TESK_API_VARIOGRAM_BLOCKS_HPP
