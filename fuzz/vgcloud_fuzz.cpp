// kvvgcloud_ on any point set and settings: counting and listing agree, the
// list holds exactly the counted pairs (i < j, in order of acceptance), and
// neither call touches its inputs or, when only counting, the list.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "tesk.h"
#include "tesk_host.h"

namespace {
constexpr const char *kName = "vgcloud";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace tesk_fuzz;
  Input in(data, size);
  const int n = in.range(0, 40);
  const double azimuth = in.real(), angtol = in.real(), maxdist = in.real(),
               bandwidth = in.real();
  const int count_only = -in.range(0, 2);  // 0 or less: count only
  const int store = in.range(1, 3);        // greater than 0: list
  Array<double> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = in.real();
    y[i] = in.real();
  }
  const Array<double> x0 = copy_of(x), y0 = copy_of(y);

  // Counting: the list arrays have no room at all.
  Array<double> no_dist(0);
  Array<int> no_ipair(0), no_jpair(0);
  int counted = -1;
  auto count = [&] {
    kvvgcloud_(x.get(), y.get(), &n, &azimuth, &angtol, &maxdist, &bandwidth,
               no_dist.get(), no_ipair.get(), no_jpair.get(), &counted,
               &count_only);
  };
  const tesk_host::Report first = tesk_host::run(count);
  TESK_FUZZ_CHECK(kName, first.ending == tesk_host::Ending::completed);
  TESK_FUZZ_CHECK(kName, first.xerror_calls == 0 && first.xerbla_calls == 0);
  TESK_FUZZ_CHECK(kName, counted >= 0 && counted <= n * (n - 1) / 2);
  TESK_FUZZ_CHECK(kName, n >= 2 || counted == 0);

  // Listing into arrays of exactly the counted size.
  Array<double> dist(counted);
  Array<int> ipair(counted), jpair(counted);
  int listed = -1;
  auto list = [&] {
    kvvgcloud_(x.get(), y.get(), &n, &azimuth, &angtol, &maxdist, &bandwidth,
               dist.get(), ipair.get(), jpair.get(), &listed, &store);
  };
  const tesk_host::Report second = tesk_host::run(list);
  TESK_FUZZ_CHECK(kName, second.ending == tesk_host::Ending::completed);
  TESK_FUZZ_CHECK(kName, listed == counted);
  TESK_FUZZ_CHECK(kName, same_bits(x.get(), x0.get(), n) && same_bits(y.get(), y0.get(), n));

  const double limit2 = maxdist * maxdist;
  for (int k = 0; k < listed; ++k) {
    const int i = ipair[k], j = jpair[k];
    TESK_FUZZ_CHECK(kName, 1 <= i && i < j && j <= n);
    if (k > 0)
      TESK_FUZZ_CHECK(kName, ipair[k - 1] < i || (ipair[k - 1] == i && jpair[k - 1] < j));
    const double dx = x[i - 1] - x[j - 1], dy = y[i - 1] - y[j - 1];
    const double s = dx * dx + dy * dy;
    TESK_FUZZ_CHECK(kName, same_value(dist[k], std::sqrt(s)));
    TESK_FUZZ_CHECK(kName, !(limit2 < s));  // no pair beyond the limit
  }
  return 0;
}
