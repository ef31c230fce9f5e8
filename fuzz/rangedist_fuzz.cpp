// KV_rangedist2 on any point set: reads only its n points, writes only its
// two results, and the two are both NaN or an ordered pair of distances.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "tesk.h"
#include "tesk_host.h"

namespace {
constexpr const char *kName = "rangedist";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace tesk_fuzz;
  Input in(data, size);
  const int n = in.range(0, 48);
  Array<double> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = in.real();
    y[i] = in.real();
  }
  const Array<double> x0 = copy_of(x), y0 = copy_of(y);
  Array<double> drange(2);

  auto call = [&] { KV_rangedist2(x.get(), y.get(), &n, drange.get()); };
  const tesk_host::Report report = tesk_host::run(call);

  TESK_FUZZ_CHECK(kName, report.ending == tesk_host::Ending::completed);
  TESK_FUZZ_CHECK(kName, report.xerror_calls == 0 && report.xerbla_calls == 0);
  TESK_FUZZ_CHECK(kName, report.alloc_calls == 0);
  TESK_FUZZ_CHECK(kName, same_bits(x.get(), x0.get(), n) && same_bits(y.get(), y0.get(), n));
  const double lo = drange[0], hi = drange[1];
  TESK_FUZZ_CHECK(kName, std::isnan(lo) == std::isnan(hi));
  if (n < 2) TESK_FUZZ_CHECK(kName, std::isnan(lo));
  if (!std::isnan(lo)) TESK_FUZZ_CHECK(kName, 0.0 <= lo && lo <= hi);
  return 0;
}
