// The pair loop of kvvariogrm_ split in steps, so that the C++ API can run
// it over blocks of tail points on several threads with the same code.
// Internal to the library and the API; nothing here is exported.
#ifndef TESK_VARIOGRAM_PAIRS_H
#define TESK_VARIOGRAM_PAIRS_H

#include <cstdint>

// The build of the pair loop the routines' names refer to: `loaded`, whose
// decisions run on the instruction set chosen when the library is loaded;
// tests build others with one instruction set pinned (variogram_pairs.cpp).
#ifndef TESK_PAIR_LOOP_VARIANT
#define TESK_PAIR_LOOP_VARIANT loaded
#endif

namespace tesk_variogram {

// kvvariogrm_'s arguments, as it receives them.
struct Call {
  const int *n;
  const float *x, *y, *datavals, *trimlow, *trimhigh;
  const int *nlags;
  const float *lagsize;
  float *lagtol;
  const int *ndirs;
  const float *azimuth, *angtol, *bandwidth;
  const int *nvgrams, *tailstart, *headstart, *vgtype;
  float *dircos, *dirsin, *tolcos;
  const int *robust;
  // The class rule. Null: kvvariogrm_'s classes centred on multiples of the
  // lag size. Otherwise nlags + 2 increasing boundaries b_0 < ... <
  // b_{nlags+1}: lag class k + 1 (k = 0..nlags) holds b_k < d <= b_{k+1},
  // so a pair at d <= b_0 or beyond the last boundary is not used; the zero
  // lag (d <= 1e-5) is the same under both rules, and lagsize and lagtol
  // are not read.
  const float *bounds = nullptr;
};

// The seven result arrays; during the pair loop they hold sums.
struct Sums {
  double *npairs, *meandist, *vgvalue, *tailmean, *headmean, *tailvar, *headvar;
};

// Partial sums per result element in the API's blocked sums.
inline constexpr int kSumLanes = 4;

inline namespace TESK_PAIR_LOOP_VARIANT {

// Sets the default lag tolerance, the direction cosines, sines and
// tolerance cosines, and the number of result elements (lag class
// fastest, then variogram, then direction) into *block. Returns false when
// no array can hold that many elements: then nothing else is to be done.
bool prepare(const Call &call, std::int64_t *block);

// Sets the block's elements to 0.
void clear(const Sums &sums, std::int64_t block);

// Adds the pairs (i, j), first_tail <= i < end_tail, i <= j < n (from 0),
// to the sums, in the order of i, then j: so the sums of consecutive
// ranges of tail points equal those of one range. Needs prepare().
// lanes is 1 (kvvariogrm_'s sums: element e at e) or kSumLanes: element e
// then has kSumLanes partial sums at e * kSumLanes + l, and its
// contributions (one per pair and orientation it takes) go round them in
// turn in the order they come, the first to lane 0 (a later call goes on
// where the lanes' counts left off); the sum arrays are kSumLanes times
// as long. Neither the lanes nor the order within a lane depend on the
// instruction set the decisions run on.
void add_pairs(const Call &call, int first_tail, int end_tail,
               const Sums &sums, int lanes = 1);

// Turns the sums into the results of each estimator type.
void finish(const Call &call, const Sums &sums);

}  // namespace TESK_PAIR_LOOP_VARIANT

}  // namespace tesk_variogram

#endif  // TESK_VARIOGRAM_PAIRS_H
