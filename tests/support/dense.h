// Small dense linear algebra for reference computations in the tests: full
// column-major matrices, products, a general solver (LAPACK dgesv) and a
// Cholesky factorisation (LAPACK dpotrf), plus conversions to and from the
// packed lower-triangle storage of the library.
#ifndef TESK_TEST_DENSE_H
#define TESK_TEST_DENSE_H

#include <cstddef>
#include <vector>

namespace tesk_test {

struct Dense {
  int rows = 0;
  int cols = 0;
  std::vector<double> v;  // column by column

  Dense() = default;
  Dense(int r, int c) : rows(r), cols(c), v(static_cast<std::size_t>(r) * c, 0.0) {}
  double &operator()(int i, int j) { return v[i + static_cast<std::size_t>(j) * rows]; }
  double operator()(int i, int j) const { return v[i + static_cast<std::size_t>(j) * rows]; }

  static Dense column(const std::vector<double> &x);
  // An r x c matrix whose storage is a copy of the first r*c values of a.
  static Dense from_columns(const double *a, int r, int c);
};

Dense transpose(const Dense &a);
Dense multiply(const Dense &a, const Dense &b);
Dense subtract(const Dense &a, const Dense &b);

// X with A X = B by LU factorisation with partial pivoting; false if A is
// singular.
bool solve(const Dense &a, const Dense &b, Dense &x);

// Lower Cholesky factor of a symmetric positive definite matrix (upper part
// zeroed); false if the matrix is not positive definite.
bool cholesky_lower(const Dense &a, Dense &l);

// Packed lower triangle (column by column) of a square matrix, and back.
std::vector<double> pack_lower(const Dense &a);
Dense unpack_lower(const std::vector<double> &ap, int n);       // triangular
Dense unpack_symmetric(const std::vector<double> &ap, int n);   // mirrored

double max_abs(const Dense &a);
double max_abs(const std::vector<double> &x);

}  // namespace tesk_test

#endif  // TESK_TEST_DENSE_H
