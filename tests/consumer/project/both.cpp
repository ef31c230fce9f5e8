// The C++ API and the C routines in one program: the API's model gives the
// covariance table that a direct routine call uses; under the substitute
// host's guard (tesk_host.h), S_alloc serves a simulation, and both the
// library's own argument report and LAPACK's reach the host's xerbla_
// (not the one inside BLAS, which would print, or end the process, and
// return nothing to the guard).
#include <cstring>
#include <string>

#include "check.hpp"
#include "tesk.h"
#include "tesk/tesk.hpp"
#include "tesk_host.h"

int main() {
  const tesk::Model model = tesk::parse_model("1 Exp(3)");
  check(model.covariance(0) == 1, "covariance at 0");

  // kvinterpcov_ on a table of the API's covariance: at the table points
  // the interpolation returns the table's values.
  // (step, C(0), C(step), C(2 step), ...); the squared distance 1 is on
  // the table's third point.
  const double table[5] = {0.5, model.covariance(0), model.covariance(0.5), model.covariance(1.0),
                           model.covariance(1.5)};
  const int ntab = 5, one = 1;
  double cov = 1.0;
  auto lookup = [&] { kvinterpcov_(&cov, &one, table, &ntab); };
  check(tesk_host::run(lookup).ending == tesk_host::Ending::completed, "kvinterpcov_ completes");
  check(cov == model.covariance(1.0), "covariance at 1: " + std::to_string(cov));

  auto no_points = [] {
    const int n = 0, nterms = 0, entries = 3, nwork = 1;
    double d[4] = {1.0, 1.0, 0.0, 0.0};
    int powers[2] = {0, 0};
    kvukrige_(d, d, d, &n, powers, &nterms, d, d, d, d, d, &entries, d, d, d, d, d, d, d, d, d, &nwork);
  };
  const tesk_host::Report own = tesk_host::run(no_points);
  check(own.ending == tesk_host::Ending::xerbla && std::strncmp(own.routine, "KVUKRIGE", 8) == 0,
        std::string("library report ") + tesk_host::ending_name(own.ending));

  // KV_rfsim takes its scratch storage from S_alloc: a field at two points
  // with the covariance table of the model.
  double sx[] = {0, 1}, sy[] = {0, 0}, z[] = {0.5, -0.25};
  const int two = 2;
  auto field = [&] { KV_rfsim(sx, sy, z, &two, table, &ntab); };
  const tesk_host::Report simulated = tesk_host::run(field);
  check(simulated.ending == tesk_host::Ending::completed && simulated.alloc_calls == 1,
        std::string("KV_rfsim ") + tesk_host::ending_name(simulated.ending));

  // kvcholcov_ hands a negative order to LAPACK's dpptrf.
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
  return report("both");
}
