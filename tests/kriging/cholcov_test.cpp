// Packed covariance matrix of a point set and its Cholesky factor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "deviates.h"
#include "kriging_reference.h"
#include "reports.h"
#include "tesk.h"
#include "tesk_host.h"

namespace {

using tesk_host::Policy;
using tesk_host::Report;
using tesk_test::Deviates;

// Checks kvcholcov_, which fills a packed covariance matrix from points and a table and factors it
// in place. Each test builds Points and a table, runs the routine through factor() under the host
// guard, and compares the result with a worked value, a reference factor or an expected error
// report. Output arrays start filled with this value, so a test can tell that the routine wrote
// nothing. The failure tests run under both host policies, since the routine must behave when the
// error service returns as well as when it does not.
const double kSentinel = -7.25e101;

// The count comes from x alone, so y must have the same length.
struct Points {
  std::vector<double> x, y;
  int n() const { return static_cast<int>(x.size()); }
};

// The order and the table length are passed apart from the containers, so that a test can give 0,
// a negative order or fewer entries than the table holds. chol must have room for n (n + 1) / 2
// values when n is positive.
Report factor(const Points &p, int n, std::vector<double> &chol, double angle,
              double ratio, const std::vector<double> &tab, int ntab,
              Policy policy = {}) {
  auto call = [&] {
    kvcholcov_(p.x.data(), p.y.data(), &n, chol.data(), &angle, &ratio,
               tab.data(), &ntab);
  };
  return tesk_host::run(call, policy);
}

// Comparing bytes is stricter than ==: 0.0 and -0.0 differ here. The size check comes first
// because the loop indexes both vectors by the length of one.
void expect_bits(const std::vector<double> &got, const std::vector<double> &expected) {
  ASSERT_EQ(got.size(), expected.size());
  for (size_t m = 0; m < got.size(); ++m)
    EXPECT_EQ(std::memcmp(&got[m], &expected[m], sizeof(double)), 0)
        << "position " << m + 1 << ": got " << got[m] << ", expected " << expected[m];
}

TEST(CovarianceFactor, TwoPointsWorkedCase) {
  Points p{{0, 1}, {0, 0}};
  // The table holds the step 1, then C(0) = 2 and C(1) = 1, so the matrix is [2 1; 1 2]. Its
  // factor has sqrt(2), then 1 / sqrt(2), then sqrt(2 - 1/2) = sqrt(1.5).
  std::vector<double> tab = {1, 2, 1, 0}, chol(3, kSentinel);
  tesk_test::expect_clean(factor(p, 2, chol, 0.0, 1.0, tab, 4));
  EXPECT_NEAR(chol[0], std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(chol[1], 1.0 / std::sqrt(2.0), 1e-15);
  EXPECT_NEAR(chol[2], std::sqrt(1.5), 1e-15);
  tesk_test::Dense k(2, 2);
  k.v = {2, 1, 1, 2};
  int info = -1;
  expect_bits(chol, tesk_test::packed_factor(k, &info));
}

// The covariances go in packed order (1,1), (2,1), (3,1), (2,2), ... from
// the anisotropic distances and the table, and dpptrf factors them: the
// factor is fixed to the last bit.
TEST(CovarianceFactor, FactorOfTheAnisotropicCovarianceMatrix) {
  struct Case {
    int n;
    double angle, ratio;
    unsigned seed;
  } cases[] = {{3, 0.4, 2.0, 1}, {12, 1.1, 0.5, 2}, {25, -2.3, 3.0, 3}, {1, 0.0, 1.0, 4}};
  // The table reaches (1200 - 2.5) * 0.05 = 59.875. The points lie in a 10 by 10 square, so even
  // with ratio 3 no distance exceeds about 42.4, and no covariance is cut to 0.
  std::vector<double> tab = tesk_test::exponential_table(0.05, 1200, 1.0, 2.5, 0.1);
  for (const Case &c : cases) {
    Deviates rng(c.seed);
    Points p;
    for (int i = 0; i < c.n; ++i) {
      p.x.push_back(rng.uniform(0, 10));
      p.y.push_back(rng.uniform(-5, 5));
    }
    tesk_test::Dense k = tesk_test::anisotropic_covariance(p.x, p.y, c.angle, c.ratio, tab);
    int info = -1;
    std::vector<double> expected = tesk_test::packed_factor(k, &info);
    // Makes sure the reference itself succeeded before its bits are taken as the expected answer.
    ASSERT_EQ(info, 0);
    std::vector<double> chol(static_cast<size_t>(c.n) * (c.n + 1) / 2, kSentinel);
    tesk_test::expect_clean(factor(p, c.n, chol, c.angle, c.ratio, tab, 1200));
    SCOPED_TRACE(testing::Message() << "n " << c.n);
    expect_bits(chol, expected);
  }
}

TEST(CovarianceFactor, SinglePoint) {
  Points p{{3}, {-1}};
  // The distance of a point to itself is 0 whatever the angle and ratio, so the factor is
  // sqrt(C(0)) = sqrt(2.25) = 1.5 exactly.
  std::vector<double> tab = {0.5, 2.25, 1.0}, chol(1, kSentinel);
  tesk_test::expect_clean(factor(p, 1, chol, 0.3, 4.0, tab, 3));
  EXPECT_EQ(chol[0], 1.5);
}

// Not positive definite: one report with the order of the failing minor;
// when the service returns, the routine returns at once.
TEST(CovarianceFactor, NotPositiveDefinite) {
  // In the first case C(0) = 1 and C(1) = 2, so the second minor is 1 - 4 = -3. Tables with two
  // entries or fewer make every covariance 0, which fails at minor 1. In the last case the points
  // at 0 and 2 have covariance 0 and both have 0.95 with the point at 1: the second minor is 1,
  // the third 1 - 2 * 0.95^2 = -0.805.
  struct Case {
    const char *what;
    Points p;
    std::vector<double> tab;
    int ntab, number;
  } cases[] = {
      {"C(h) above C(0)", {{0, 1}, {0, 0}}, {1, 1, 2, 0}, 4, 2},
      {"two-entry table", {{0, 1}, {0, 0}}, {1, 5}, 2, 1},
      {"no table entries", {{0, 1, 2}, {0, 0, 0}}, {1}, 0, 1},
      {"one point, C(0) = 0", {{2}, {2}}, {1, 0, -1}, 3, 1},
      {"one point, C(0) < 0", {{2}, {2}}, {1, -3, 0, 0}, 4, 1},
      {"one point, short table", {{2}, {2}}, {1, 4}, 2, 1},
      {"third minor", {{0, 2, 1}, {0, 0, 0}}, {0.5, 1, 0.9, 0.95, 0, 0, 0, 0}, 8, 3},
  };
  for (const Case &c : cases)
    for (const Policy &policy : tesk_test::both_policies()) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << tesk_test::policy_name(policy));
      int n = c.p.n();
      std::vector<double> chol(static_cast<size_t>(n) * (n + 1) / 2, kSentinel);
      tesk_test::expect_not_positive_definite(
          factor(c.p, n, chol, 0.0, 1.0, c.tab, c.ntab, policy), c.number, policy);
    }
}

TEST(CovarianceFactor, NoPoints) {
  // One point and one output value exist although the order passed is 0, so a stray write would
  // show.
  Points p{{7}, {7}};
  std::vector<double> tab = {1, 2, 1, 0}, chol(1, kSentinel);
  tesk_test::expect_clean(factor(p, 0, chol, 0.0, 1.0, tab, 4));
  EXPECT_TRUE(tesk_test::all_bits(chol, kSentinel));
}

// A negative order fills nothing; dpptrf rejects it, and there is no
// second report.
TEST(CovarianceFactor, NegativeOrder) {
  Points p{{7}, {7}};
  std::vector<double> tab = {1, 2, 1, 0};
  for (const Policy &policy : tesk_test::both_policies()) {
    SCOPED_TRACE(tesk_test::policy_name(policy));
    // For order -2 the formula n (n + 1) / 2 gives 1, so a fill that trusted it would overwrite
    // this one value.
    std::vector<double> chol(1, kSentinel);
    tesk_test::expect_argument_report(factor(p, -2, chol, 0.0, 1.0, tab, 4, policy),
                                      "DPPTRF", 2, policy);
    EXPECT_TRUE(tesk_test::all_bits(chol, kSentinel));
  }
}

}  // namespace
