// Built against an installed tesk: the C++ API works, the library's report
// arrives as an exception, and the host services in libtesk_api.so (not
// those inside BLAS) serve direct calls of the C routines.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tesk.h"
#include "tesk/tesk.hpp"
#include "tesk_host.h"

namespace {

int failures = 0;

void check(bool ok, const std::string &what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
}

}  // namespace

int main() {
  const tesk::Points two{{0.0, 1.0}, {0.0, 0.0}};
  const std::vector<double> values{1.0, 2.0};
  const tesk::Model model = tesk::parse_model("1 Exp(3)");

  // The library's own report through the API: K = [1 2; 2 1].
  try {
    tesk::KrigingFit({two, values}, model, tesk::Trend::degree(0),
                     tesk::CovarianceTable{{1.0, 1.0, 2.0, 0.0}});
    check(false, "no exception for a matrix that is not positive definite");
  } catch (const tesk::NotPositiveDefinite &e) {
    check(std::strcmp(e.what(), "Covariance matrix is not positive definite") ==
              0,
          std::string("message: ") + e.what());
    check(e.order() == 2, "order " + std::to_string(e.order()));
  }
  const tesk::KrigingFit fit({two, values}, model, tesk::Trend::degree(0));
  check(fit.predict(two).pred[1] == 2.0, "prediction at a data point");

  // An argument report from inside LAPACK reaches the host's xerbla_
  // (LAPACK's own would print, or end the process, and return nothing to
  // the guard): kvcholcov_ hands a negative order to dpptrf.
  auto bad_order = [] {
    const int n = -1, ntab = 3;
    const double angle = 0.0, ratio = 1.0, table[3] = {1.0, 1.0, 0.0};
    double x[1] = {0.0}, chol[1] = {0.0};
    kvcholcov_(x, x, &n, chol, &angle, &ratio, table, &ntab);
  };
  const tesk_host::Report lapack = tesk_host::run(bad_order);
  check(lapack.ending == tesk_host::Ending::xerbla,
        std::string("LAPACK report ended as ") +
            tesk_host::ending_name(lapack.ending));
  check(std::strncmp(lapack.routine, "DPPTRF", 6) == 0 && lapack.position == 2,
        std::string("LAPACK report from ") + lapack.routine + ", argument " +
            std::to_string(lapack.position));

  // And the library's own argument report.
  auto no_points = [] {
    const int n = 0, nterms = 0, ntab = 3, nwork = 1;
    double d[4] = {1.0, 1.0, 0.0, 0.0};
    int powers[2] = {0, 0};
    kvukrige_(d, d, d, &n, powers, &nterms, d, d, d, d, d, &ntab, d, d, d, d, d,
              d, d, d, d, &nwork);
  };
  const tesk_host::Report own = tesk_host::run(no_points);
  check(own.ending == tesk_host::Ending::xerbla &&
            std::strncmp(own.routine, "KVUKRIGE", 8) == 0,
        std::string("library report ended as ") +
            tesk_host::ending_name(own.ending));

  if (failures == 0) std::printf("consumer: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
