/* The header compiles as C and its declarations take C arguments: built
 * with -std=c99 -pedantic -Werror, this file fails the build otherwise. */
#include "tesk.h"

double header_check(void) {
  double x[2] = {0, 3}, y[2] = {0, 4}, range[2];
  int n = 2, exponent = 2;
  double base = 1.5;
  void (*entry)(const double *, const double *, double *, const int *,
                const double *, const int *) = KV_rfsim;
  (void)entry;
  KV_rangedist2(x, y, &n, range);
  return range[1] + kvpowern_(&base, &exponent);
}
