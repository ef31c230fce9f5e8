// kvvariogrm_ on any points, values and settings within the routine's
// limits (nlags >= 0, lagsize >= 0 or NaN, start positions inside the data,
// robust 0 or 1): it writes nothing outside its result block, work arrays
// and lagtol, changes no input, writes lagtol back as documented, and gives
// whole non-negative counts with all-zero classes where the count is 0.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "fuzz_input.h"
#include "tesk.h"
#include "tesk_host.h"

namespace {
constexpr const char *kName = "variogrm";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace tesk_fuzz;
  Input in(data, size);
  const int n = in.range(0, 24);
  // nlags mostly small, sometimes at the 4-byte rounding edge of 256.
  const int nlags = in.flag() ? in.range(0, 12) : in.range(250, 300);
  const int ndirs = in.range(0, 3);
  const int nvgrams = in.range(0, 4);
  const int robust = in.range(0, 1);
  const float trimlow = in.flag() ? -std::numeric_limits<float>::max() : in.real32();
  const float trimhigh = in.flag() ? std::numeric_limits<float>::max() : in.real32();
  float lagsize = in.real32();
  if (!(lagsize >= 0.0f) && !std::isnan(lagsize)) lagsize = -lagsize;
  const float lagtol_in = in.real32();
  float lagtol = lagtol_in;

  const int extra = in.range(0, 2 * n + 3);  // values beyond the first variable
  const int ndata = n + extra;
  Array<float> x(n), y(n), datavals(ndata);
  for (int i = 0; i < n; ++i) {
    x[i] = in.real32();
    y[i] = in.real32();
  }
  for (int i = 0; i < ndata; ++i) datavals[i] = in.real32();

  Array<float> azimuth(ndirs), angtol(ndirs), bandwidth(ndirs);
  for (int d = 0; d < ndirs; ++d) {
    azimuth[d] = in.real32();
    angtol[d] = in.real32();
    bandwidth[d] = in.flag() ? std::numeric_limits<float>::infinity() : in.real32();
  }
  Array<int> tailstart(nvgrams), headstart(nvgrams), vgtype(nvgrams);
  for (int v = 0; v < nvgrams; ++v) {
    // s >= 1 and s + n - 1 <= ndata.
    tailstart[v] = in.range(1, ndata - n + 1);
    headstart[v] = in.range(1, ndata - n + 1);
    vgtype[v] = in.code();
  }

  const std::size_t block = std::size_t(nlags + 2) * ndirs * nvgrams;
  Array<double> npairs(block), meandist(block), vgvalue(block), tailmean(block),
      headmean(block), tailvar(block), headvar(block);
  Array<float> dircos(ndirs), dirsin(ndirs), tolcos(ndirs);

  const Array<float> x0 = copy_of(x), y0 = copy_of(y), data0 = copy_of(datavals),
                     az0 = copy_of(azimuth), tol0 = copy_of(angtol),
                     band0 = copy_of(bandwidth);
  const Array<int> tail0 = copy_of(tailstart), head0 = copy_of(headstart),
                   type0 = copy_of(vgtype);

  auto call = [&] {
    kvvariogrm_(&n, x.get(), y.get(), datavals.get(), &trimlow, &trimhigh, &nlags,
                &lagsize, &lagtol, &ndirs, azimuth.get(), angtol.get(),
                bandwidth.get(), &nvgrams, tailstart.get(), headstart.get(),
                vgtype.get(), npairs.get(), meandist.get(), vgvalue.get(),
                tailmean.get(), headmean.get(), tailvar.get(), headvar.get(),
                dircos.get(), dirsin.get(), tolcos.get(), &robust);
  };
  const tesk_host::Report report = tesk_host::run(call);
  TESK_FUZZ_CHECK(kName, report.ending == tesk_host::Ending::completed);
  TESK_FUZZ_CHECK(kName, report.xerror_calls == 0 && report.xerbla_calls == 0 &&
                             report.alloc_calls == 0);

  TESK_FUZZ_CHECK(kName, same_bits(x.get(), x0.get(), n) && same_bits(y.get(), y0.get(), n));
  TESK_FUZZ_CHECK(kName, same_bits(datavals.get(), data0.get(), ndata));
  TESK_FUZZ_CHECK(kName, same_bits(azimuth.get(), az0.get(), ndirs) &&
                             same_bits(angtol.get(), tol0.get(), ndirs) &&
                             same_bits(bandwidth.get(), band0.get(), ndirs));
  TESK_FUZZ_CHECK(kName, same_bits(tailstart.get(), tail0.get(), nvgrams) &&
                             same_bits(headstart.get(), head0.get(), nvgrams) &&
                             same_bits(vgtype.get(), type0.get(), nvgrams));

  // lagtol: a value of 0 or less becomes lagsize/2, any other stays.
  const float expected_lagtol = lagtol_in <= 0.0f ? lagsize * 0.5f : lagtol_in;
  TESK_FUZZ_CHECK(kName, same_bits(&lagtol, &expected_lagtol, 1));

  // Each pair is used at most twice (two orientations), each self-pair too.
  const double most = 2.0 * (double(n) * (n + 1) / 2);
  for (std::size_t e = 0; e < block; ++e) {
    const double count = npairs[e];
    TESK_FUZZ_CHECK(kName, count >= 0.0 && count <= most && count == std::floor(count));
    if (count == 0.0)
      TESK_FUZZ_CHECK(kName, meandist[e] == 0.0 && vgvalue[e] == 0.0 &&
                                 tailmean[e] == 0.0 && headmean[e] == 0.0 &&
                                 tailvar[e] == 0.0 && headvar[e] == 0.0);
    else
      TESK_FUZZ_CHECK(kName, !(meandist[e] < 0.0));  // distances are >= 0
  }
  // A type code of 0 or less adds nothing, not even a count.
  for (int d = 0; d < ndirs; ++d)
    for (int v = 0; v < nvgrams; ++v)
      if (vgtype[v] <= 0)
        for (int l = 0; l < nlags + 2; ++l)
          TESK_FUZZ_CHECK(kName, npairs[std::size_t(nlags + 2) * (std::size_t(d) * nvgrams + v) + l] == 0.0);
  return 0;
}
