// Gaussian random field values from standard normal deviates: z becomes L z
// for the Cholesky factor L of the points' Euclidean covariance matrix.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "dense.h"
#include "deviates.h"
#include "kriging_reference.h"
#include "reports.h"
#include "tesk.h"
#include "tesk_host.h"

namespace {

using tesk_host::Policy;
using tesk_host::Report;
using tesk_test::Dense;
using tesk_test::Deviates;

const double kSentinel = -7.25e101;

struct Field {
  std::vector<double> x, y, z;
  int n() const { return static_cast<int>(x.size()); }
};

Field random_field(unsigned seed, int n, double extent) {
  Deviates rng(seed);
  Field f;
  for (int i = 0; i < n; ++i) {
    f.x.push_back(rng.uniform(0, extent));
    f.y.push_back(rng.uniform(-extent, 0));
    f.z.push_back(rng.normal());
  }
  return f;
}

// Exponential covariance, sill 2 and range 1.5, nugget 0.05.
std::vector<double> field_table() {
  return tesk_test::exponential_table(0.02, 2000, 2.0, 1.5, 0.05);
}

Report simulate(Field &f, int n, const std::vector<double> &tab, Policy policy = {}) {
  int ntab = static_cast<int>(tab.size());
  auto call = [&] { KV_rfsim(f.x.data(), f.y.data(), f.z.data(), &n, tab.data(), &ntab); };
  return tesk_host::run(call, policy);
}

Report simulate_core(Field &f, int n, const std::vector<double> &tab,
                     std::vector<double> &chol, Policy policy = {}) {
  int ntab = static_cast<int>(tab.size());
  auto call = [&] {
    kvrfsimchol_(f.x.data(), f.y.data(), f.z.data(), &n, tab.data(), &ntab, chol.data());
  };
  return tesk_host::run(call, policy);
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// L z by the dense factor of the same covariance matrix (LAPACK dpotrf).
std::vector<double> dense_field(const Field &f, const std::vector<double> &tab) {
  Dense k = tesk_test::euclidean_covariance(f.x, f.y, tab), l;
  EXPECT_TRUE(tesk_test::cholesky_lower(k, l));
  return tesk_test::multiply(l, Dense::column(f.z)).v;
}

void expect_close(const std::vector<double> &got, const std::vector<double> &ref) {
  ASSERT_EQ(got.size(), ref.size());
  double bound = 1e-12 * (1.0 + tesk_test::max_abs(ref));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], ref[i], bound) << "entry " << i + 1;
}

TEST(RandomField, DeviatesBecomeTheFactorTimesThem) {
  std::vector<double> tab = field_table();
  for (int n : {2, 9, 40}) {
    SCOPED_TRACE(testing::Message() << "n " << n);
    Field f = random_field(static_cast<unsigned>(n), n, 6.0);
    std::vector<double> expected = dense_field(f, tab);
    size_t count = static_cast<size_t>(n) * (n + 1) / 2;

    // The core leaves the factor of the plain Euclidean covariance matrix,
    // exactly as dpptrf makes it.
    Field core = f;
    std::vector<double> chol(count, kSentinel);
    tesk_test::expect_clean(simulate_core(core, n, tab, chol));
    int info = -1;
    std::vector<double> factor =
        tesk_test::packed_factor(tesk_test::euclidean_covariance(f.x, f.y, tab), &info);
    ASSERT_EQ(info, 0);
    EXPECT_TRUE(same_bits(chol, factor));
    expect_close(core.z, expected);

    // The entry point obtains the scratch matrix from the host, once.
    Report r = simulate(f, n, tab);
    tesk_test::expect_clean(r);
    EXPECT_EQ(r.alloc_calls, 1);
    EXPECT_EQ(r.alloc_bytes, count * 8);
    expect_close(f.z, expected);
  }
}

TEST(RandomField, NoPoints) {
  Field f{{1.0}, {2.0}, {kSentinel}};
  Report r = simulate(f, 0, field_table());
  tesk_test::expect_clean(r);
  EXPECT_EQ(r.alloc_calls, 1);
  EXPECT_EQ(r.alloc_bytes, 0u);
  EXPECT_TRUE(tesk_test::all_bits(f.z, kSentinel));
}

TEST(RandomField, OnePointIsScaledByTheStandardDeviation) {
  for (double c0 : {2.25, 2.0, 1e-300}) {
    Field f{{4.0}, {-3.0}, {-0.8125}};
    std::vector<double> tab = {0.5, c0, 0.5 * c0, 0.0};
    Report r = simulate(f, 1, tab);
    tesk_test::expect_clean(r);
    EXPECT_EQ(r.alloc_bytes, 8u);
    EXPECT_EQ(f.z[0], std::sqrt(c0) * -0.8125) << "C(0) " << c0;
  }
}

// The field depends on the points only through their distances: rotating
// and shifting the whole set leaves the result, up to rounding.
TEST(RandomField, RotationInvariance) {
  std::vector<double> tab = field_table();
  Field f = random_field(77, 14, 5.0);
  Field plain = f;
  tesk_test::expect_clean(simulate(plain, f.n(), tab));
  for (double turn : {0.6457718232379019, 3.141592653589793, -1.2}) {
    Field moved = f;
    for (int i = 0; i < f.n(); ++i) {
      double dx = f.x[i] - 3.0, dy = f.y[i] + 2.0;
      moved.x[i] = 3.0 + std::cos(turn) * dx - std::sin(turn) * dy;
      moved.y[i] = -2.0 + std::sin(turn) * dx + std::cos(turn) * dy;
    }
    tesk_test::expect_clean(simulate(moved, f.n(), tab));
    for (int i = 0; i < f.n(); ++i) EXPECT_NEAR(moved.z[i], plain.z[i], 1e-10) << turn;
  }
}

// Over many fields from independent deviates, the empirical covariance
// (mean zero known) of each pair of points is within five standard errors
// of K(i, j), the standard error being sqrt((K(i,i) K(j,j) + K(i,j)^2) / N)
// for Gaussian values; the means are within five of sqrt(K(i,i) / N).
TEST(RandomField, EmpiricalCovarianceMatchesTheModel) {
  std::vector<double> tab = field_table();
  Field points = random_field(88, 6, 2.0);
  int n = points.n();
  Dense k = tesk_test::euclidean_covariance(points.x, points.y, tab);
  const int fields = 20000;
  Deviates rng(89);
  Dense sum(n, n);
  std::vector<double> mean(n, 0.0);
  for (int s = 0; s < fields; ++s) {
    Field f = points;
    for (double &z : f.z) z = rng.normal();
    Report r = simulate(f, n, tab);
    ASSERT_EQ(r.ending, tesk_host::Ending::completed);
    for (int j = 0; j < n; ++j) {
      mean[j] += f.z[j] / fields;
      for (int i = 0; i < n; ++i) sum(i, j) += f.z[i] * f.z[j];
    }
  }
  for (int j = 0; j < n; ++j) {
    EXPECT_LT(std::fabs(mean[j]), 5.0 * std::sqrt(k(j, j) / fields)) << "point " << j + 1;
    for (int i = j; i < n; ++i) {
      double se = std::sqrt((k(i, i) * k(j, j) + k(i, j) * k(i, j)) / fields);
      EXPECT_NEAR(sum(i, j) / fields, k(i, j), 5.0 * se) << "pair " << i + 1 << ", " << j + 1;
    }
  }
}

// A matrix that is not positive definite: one report with the order of the
// failing minor, the deviates left as they came.
TEST(RandomField, NotPositiveDefinite) {
  struct Case {
    const char *what;
    Field f;
    std::vector<double> tab;
    int number;
  } cases[] = {
      {"C(0) zero", {{1}, {1}, {0.5}}, {1, 0, 0}, 1},
      {"C(0) negative", {{1}, {1}, {0.5}}, {1, -1, 0, 0}, 1},
      {"two-entry table", {{0, 1, 2}, {0, 0, 0}, {0.5, -1, 2}}, {1, 3}, 1},
      {"C(h) above C(0)", {{0, 0}, {0, 1}, {0.5, -1}}, {1, 1, 2, 0}, 2},
      {"third minor", {{0, 2, 1}, {0, 0, 0}, {1, 2, 3}}, {0.5, 1, 0.9, 0.95, 0, 0, 0, 0}, 3},
  };
  for (const Case &c : cases)
    for (const Policy &policy : tesk_test::both_policies()) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << tesk_test::policy_name(policy));
      Field f = c.f;
      Report r = simulate(f, f.n(), c.tab, policy);
      tesk_test::expect_not_positive_definite(r, c.number, policy);
      EXPECT_EQ(r.alloc_calls, 1);
      EXPECT_TRUE(same_bits(f.z, c.f.z));
    }
}

// A negative n, or one whose n(n+1) does not fit a 4-byte integer, is
// rejected before any storage is asked for.
TEST(RandomField, RejectedCounts) {
  for (int n : {-1, INT_MIN, 46341, INT_MAX})
    for (const Policy &policy : tesk_test::both_policies()) {
      SCOPED_TRACE(testing::Message() << "n " << n << ", " << tesk_test::policy_name(policy));
      size_t size = n == 46341 ? 46341 : 1;
      Field f{std::vector<double>(size, 1.0), std::vector<double>(size, 2.0),
              std::vector<double>(size, kSentinel)};
      Report r = simulate(f, n, field_table(), policy);
      tesk_test::expect_argument_report(r, "KV_RFSIM", 4, policy);
      EXPECT_EQ(r.alloc_calls, 0);
      EXPECT_TRUE(tesk_test::all_bits(f.z, kSentinel));
    }
}

// The core with a negative n: dpptrf rejects the order, and the deviates
// are not multiplied (no second report from the product).
TEST(RandomField, CoreWithNegativeOrder) {
  for (const Policy &policy : tesk_test::both_policies()) {
    SCOPED_TRACE(tesk_test::policy_name(policy));
    Field f{{1.0}, {2.0}, {kSentinel}};
    std::vector<double> chol(1, kSentinel);
    Report r = simulate_core(f, -3, field_table(), chol, policy);
    tesk_test::expect_argument_report(r, "DPPTRF", 2, policy);
    EXPECT_TRUE(tesk_test::all_bits(f.z, kSentinel));
    EXPECT_TRUE(tesk_test::all_bits(chol, kSentinel));
  }
}

}  // namespace
