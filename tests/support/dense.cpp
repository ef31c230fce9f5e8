/*
 * Supplies dense column-major matrix operations for reference results. Solving and factorising
 * work on copies, since the LAPACK routines overwrite their arguments, and report success through
 * the return value. The packed conversions share one element order, so unpacking a packed lower
 * triangle restores it.
 */
#include "dense.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

extern "C" {
void dgesv_(const int *n, const int *nrhs, double *a, const int *lda,
            int *ipiv, double *b, const int *ldb, int *info);
void dpotrf_(const char *uplo, const int *n, double *a, const int *lda,
             int *info, size_t uplo_len);
}

namespace tesk_test {

Dense Dense::column(const std::vector<double> &x) {
  Dense c(static_cast<int>(x.size()), 1);
  c.v = x;
  return c;
}

Dense Dense::from_columns(const double *a, int r, int c) {
  Dense m(r, c);
  std::copy(a, a + static_cast<size_t>(r) * c, m.v.begin());
  return m;
}

Dense transpose(const Dense &a) {
  Dense t(a.cols, a.rows);
  for (int j = 0; j < a.cols; ++j)
    for (int i = 0; i < a.rows; ++i) t(j, i) = a(i, j);
  return t;
}

// Needs a.cols == b.rows. The inner loop runs down contiguous columns of c and a, accumulating
// into the zeros that c starts with.
Dense multiply(const Dense &a, const Dense &b) {
  Dense c(a.rows, b.cols);
  for (int j = 0; j < b.cols; ++j)
    for (int k = 0; k < a.cols; ++k)
      for (int i = 0; i < a.rows; ++i) c(i, j) += a(i, k) * b(k, j);
  return c;
}

Dense subtract(const Dense &a, const Dense &b) {
  Dense c = a;
  for (size_t k = 0; k < c.v.size(); ++k) c.v[k] -= b.v[k];
  return c;
}

// dgesv turns the copy of b in x into the solution. x must not be the same object as a, which is
// read again after x is assigned.
bool solve(const Dense &a, const Dense &b, Dense &x) {
  int n = a.rows, nrhs = b.cols, info = 0;
  x = b;
  if (n == 0 || nrhs == 0) return true;
  Dense lu = a;
  std::vector<int> ipiv(n);
  dgesv_(&n, &nrhs, lu.v.data(), &n, ipiv.data(), x.v.data(), &n, &info);
  return info == 0;
}

bool cholesky_lower(const Dense &a, Dense &l) {
  int n = a.rows, info = 0;
  l = a;
  if (n == 0) return true;
  dpotrf_("L", &n, l.v.data(), &n, &info, 1);
  // dpotrf with "L" leaves the strict upper triangle as it was copied from a, so it is cleared
  // here.
  for (int j = 1; j < n; ++j)
    for (int i = 0; i < j; ++i) l(i, j) = 0.0;
  return info == 0;
}

// For a 3 x 3 matrix the order is (0,0), (1,0), (2,0), (1,1), (2,1), (2,2).
std::vector<double> pack_lower(const Dense &a) {
  std::vector<double> ap;
  for (int j = 0; j < a.cols; ++j)
    for (int i = j; i < a.rows; ++i) ap.push_back(a(i, j));
  return ap;
}

Dense unpack_lower(const std::vector<double> &ap, int n) {
  Dense l(n, n);
  size_t m = 0;
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) l(i, j) = ap[m++];
  return l;
}

Dense unpack_symmetric(const std::vector<double> &ap, int n) {
  Dense s = unpack_lower(ap, n);
  for (int j = 0; j < n; ++j)
    for (int i = j + 1; i < n; ++i) s(j, i) = s(i, j);
  return s;
}

double max_abs(const Dense &a) { return max_abs(a.v); }

double max_abs(const std::vector<double> &x) {
  double m = 0.0;
  for (double e : x) m = std::max(m, std::fabs(e));
  return m;
}

}  // namespace tesk_test
