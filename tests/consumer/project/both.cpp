// The C++ API and the C routines in one program: the API's model gives the
// covariance table that a direct routine call uses, and the library's own
// argument report reaches the substitute host.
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
  return report("both");
}
