// Calls only the C routines of tesk.h, under the guard of the substitute
// host whose services come from libtesk_api.so: nothing of the C++ API.
// The program references no symbol of libtesk_api.so but the guard's.
#include <cstring>
#include <string>

#include "check.hpp"
#include "tesk.h"
#include "tesk_host.h"

int main() {
  // A routine that needs no service.
  double x[] = {0, 3, 6}, y[] = {0, 4, 8}, drange[2] = {0, 0};
  int n = 3;
  auto range = [&] { KV_rangedist2(x, y, &n, drange); };
  check(tesk_host::run(range).ending == tesk_host::Ending::completed, "KV_rangedist2 completes");
  check(drange[0] == 5 && drange[1] == 10, "KV_rangedist2 gives 5..10");

  // One that takes its scratch storage from the host's S_alloc: a field of
  // two points with the covariance table of 1 Exp(1) over [0, 10].
  double sx[] = {0, 1}, sy[] = {0, 0}, z[] = {0.5, -0.25};
  const int two = 2, ntab = 3;
  const double table[3] = {10.0, 1.0, 0.0};
  auto field = [&] { KV_rfsim(sx, sy, z, &two, table, &ntab); };
  const tesk_host::Report simulated = tesk_host::run(field);
  check(simulated.ending == tesk_host::Ending::completed && simulated.alloc_calls == 1,
        std::string("KV_rfsim ") + tesk_host::ending_name(simulated.ending));

  // An argument report from inside LAPACK reaches the host's xerbla_, not
  // the one inside BLAS (which would print, or end the process, and return
  // nothing to the guard): kvcholcov_ hands a negative order to dpptrf.
  auto bad_order = [] {
    const int order = -1, entries = 3;
    const double angle = 0.0, ratio = 1.0, tab[3] = {1.0, 1.0, 0.0};
    double p[1] = {0.0}, chol[1] = {0.0};
    kvcholcov_(p, p, &order, chol, &angle, &ratio, tab, &entries);
  };
  const tesk_host::Report lapack = tesk_host::run(bad_order);
  check(lapack.ending == tesk_host::Ending::xerbla && std::strncmp(lapack.routine, "DPPTRF", 6) == 0 &&
            lapack.position == 2,
        std::string("LAPACK report: ") + tesk_host::ending_name(lapack.ending) + " from " +
            lapack.routine);
  return report("routines_only");
}
