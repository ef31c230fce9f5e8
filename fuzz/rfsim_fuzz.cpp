// KV_rfsim on any points, deviates and covariance table (step > 0): it asks
// the host once for exactly n(n+1)/2 reals, completes or reports a matrix
// that is not positive definite, leaves the deviates alone on a failure,
// changes no other input, and gives the same bits when run again.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "kriging_input.h"
#include "tesk.h"
#include "tesk_host.h"

namespace {
constexpr const char *kName = "rfsim";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace tesk_fuzz;
  Input in(data, size);
  // A few points, or now and then a few hundred scattered ones.
  const bool large = in.byte() >= 240;
  const int n = large ? in.range(250, 330) : in.range(0, 32);
  const bool lattice = in.flag();
  Array<double> x(n), y(n), z(n);
  if (large) {
    scatter(in, n, x.get(), y.get(), z.get());
  } else {
    for (int i = 0; i < n; ++i) {
      x[i] = lattice ? in.range(0, 5) : in.real();
      y[i] = lattice ? in.range(0, 5) : in.real();
      z[i] = in.real();
    }
  }
  const Array<double> covtab = covariance_table(in, 40);
  const int ntab = static_cast<int>(covtab.size);
  const tesk_host::Policy policy{.xerror_returns = in.flag(), .xerbla_returns = false};
  const Array<double> x0 = copy_of(x), y0 = copy_of(y), z0 = copy_of(z),
                      covtab0 = copy_of(covtab);

  auto call = [&] { KV_rfsim(x.get(), y.get(), z.get(), &n, covtab.get(), &ntab); };
  const tesk_host::Report report = tesk_host::run(call, policy);

  TESK_FUZZ_CHECK(kName, report.xerbla_calls == 0);
  TESK_FUZZ_CHECK(kName, report.alloc_calls == 1 &&
                             report.alloc_bytes == std::size_t(n) * (n + 1) / 2 * 8);
  TESK_FUZZ_CHECK(kName, same_bits(x.get(), x0.get(), n) && same_bits(y.get(), y0.get(), n) &&
                             same_bits(covtab.get(), covtab0.get(), covtab.size));
  if (report.xerror_calls != 0) {
    TESK_FUZZ_CHECK(kName, report.xerror_calls == 1 && report.level == 2 &&
                               report.number >= 1 && report.number <= n);
    TESK_FUZZ_CHECK(kName, (report.ending == tesk_host::Ending::xerror) != policy.xerror_returns);
    TESK_FUZZ_CHECK(kName, same_bits(z.get(), z0.get(), n));
    return 0;
  }
  TESK_FUZZ_CHECK(kName, report.ending == tesk_host::Ending::completed);
  if (n == 0) return 0;

  Array<double> z2 = copy_of(z0);
  auto again = [&] { KV_rfsim(x.get(), y.get(), z2.get(), &n, covtab.get(), &ntab); };
  TESK_FUZZ_CHECK(kName, tesk_host::run(again, policy).ending == tesk_host::Ending::completed);
  TESK_FUZZ_CHECK(kName, same_bits(z.get(), z2.get(), n));
  return 0;
}
