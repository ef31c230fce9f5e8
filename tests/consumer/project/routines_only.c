/* Calls only C routines of tesk.h, from C, and none of the C++ API: the
 * program references nothing in libtesk_api.so, yet libtesk.so needs the
 * host services that it carries. (These routines call no service on valid
 * input; outside the substitute host's guard a service would end the
 * program with a message.) */
#include <stdio.h>

#include "tesk.h"

static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(void) {
  double x[] = {0, 3, 6}, y[] = {0, 4, 8}, drange[2] = {0, 0};
  int n = 3;
  KV_rangedist2(x, y, &n, drange);
  check(drange[0] == 5 && drange[1] == 10, "KV_rangedist2 gives 5..10");

  /* Squared distance 4 = (2 steps of 1)^2 on a table (step, C(0), C(1),
   * C(2), C(3)): the table's value at 2. */
  const double table[5] = {1.0, 1.0, 0.5, 0.25, 0.125};
  const int ntab = 5, one = 1;
  double cov = 4.0;
  kvinterpcov_(&cov, &one, table, &ntab);
  check(cov == 0.25, "kvinterpcov_ at a table point");

  if (failures == 0) printf("routines_only: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
