// Binned experimental variograms by direction and lag, in single precision,
// with double-precision sums and results.
#include <cstdint>

#include "tesk.h"
#include "variogram_pairs.h"

// Runs the shared pair loop in one pass on the calling thread: the caller's arrays serve first as
// running sums, then finish turns them into results in place.
extern "C" void kvvariogrm_(
    const int *n, const float *x, const float *y, const float *datavals,
    const float *trimlow, const float *trimhigh, const int *nlags,
    const float *lagsize, float *lagtol, const int *ndirs, const float *azimuth,
    const float *angtol, const float *bandwidth, const int *nvgrams,
    const int *tailstart, const int *headstart, const int *vgtype,
    double *npairs, double *meandist, double *vgvalue, double *tailmean,
    double *headmean, double *tailvar, double *headvar, float *dircos,
    float *dirsin, float *tolcos, const int *robust) {
  // The initializers are positional, so they must keep the member order of Call; bounds is left
  // out and stays null, which selects classes centred on multiples of the lag size.
  const tesk_variogram::Call call{
      n,         x,         y,      datavals, trimlow, trimhigh,  nlags,
      lagsize,   lagtol,    ndirs,  azimuth,  angtol,  bandwidth, nvgrams,
      tailstart, headstart, vgtype, dircos,   dirsin,  tolcos,    robust};
  const tesk_variogram::Sums sums{npairs,   meandist, vgvalue, tailmean,
                                  headmean, tailvar,  headvar};
  std::int64_t block = 0;
  // On false the seven result arrays keep their earlier contents, as clear has not run.
  if (!tesk_variogram::prepare(call, &block)) return;
  tesk_variogram::clear(sums, block);
  if (block == 0) return;
  // With lanes left at 1, each array needs just block elements.
  tesk_variogram::add_pairs(call, 0, *n, sums);
  tesk_variogram::finish(call, sums);
}
