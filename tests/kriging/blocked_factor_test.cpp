// Orders above 256 are factored by blocks of columns with Level-3 BLAS:
// the factor equals dpptrf's to rounding, and a matrix that is not
// positive definite fails at the minor dpptrf names, in any block.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "deviates.h"
#include "kriging_reference.h"
#include "reports.h"
#include "tesk.h"
#include "tesk_host.h"

namespace {

using tesk_host::Policy;
using tesk_host::Report;

Report factor(const std::vector<double> &x, const std::vector<double> &y,
              std::vector<double> &chol, double angle, double ratio,
              const std::vector<double> &tab, Policy policy = {}) {
  int n = static_cast<int>(x.size()), ntab = static_cast<int>(tab.size());
  auto call = [&] {
    kvcholcov_(x.data(), y.data(), &n, chol.data(), &angle, &ratio, tab.data(), &ntab);
  };
  return tesk_host::run(call, policy);
}

// Orders that fill the last block of 256 columns partly and exactly, and
// one (1400) whose trailing update needs a second tile of 1,024 rows below
// the diagonal one.
TEST(BlockedFactor, EqualsDpptrfToRounding) {
  std::vector<double> tab = tesk_test::exponential_table(0.05, 1200, 1.0, 2.5, 0.1);
  for (int n : {257, 512, 1100, 1400}) {
    SCOPED_TRACE(testing::Message() << "n " << n);
    tesk_test::Deviates rng(static_cast<unsigned>(n));
    std::vector<double> x, y;
    for (int i = 0; i < n; ++i) {
      x.push_back(rng.uniform(0, 30));
      y.push_back(rng.uniform(0, 30));
    }
    std::vector<double> chol(static_cast<size_t>(n) * (n + 1) / 2);
    tesk_test::expect_clean(factor(x, y, chol, 0.7, 1.8, tab));
    int info = -1;
    std::vector<double> expected = tesk_test::packed_factor(
        tesk_test::anisotropic_covariance(x, y, 0.7, 1.8, tab), &info);
    ASSERT_EQ(info, 0);
    // Entries of L are at most sqrt(C(0)) ~ 1; the condition number of this
    // matrix keeps the difference of the two summation orders far below.
    double worst = 0.0;
    for (size_t m = 0; m < chol.size(); ++m)
      worst = std::max(worst, std::fabs(chol[m] - expected[m]));
    EXPECT_LT(worst, 1e-12);
  }
}

// Points too far apart to correlate except one pair at a step, where the
// table rises above C(0): the failing minor is the later point's number.
TEST(BlockedFactor, FailsAtTheMinorDpptrfNames) {
  const std::vector<double> tab = {1.0, 1.0, 2.0, 0.0, 0.0};
  struct Case {
    int n, first, second;  // the correlated pair, numbered from 1
  } cases[] = {{300, 101, 300}, {300, 5, 129}, {600, 3, 400}};
  for (const Case &c : cases)
    for (const Policy &policy : tesk_test::both_policies()) {
      SCOPED_TRACE(testing::Message() << c.n << " " << c.second << ", "
                                      << tesk_test::policy_name(policy));
      std::vector<double> x, y(c.n, 0.0);
      for (int i = 0; i < c.n; ++i) x.push_back(10.0 * i);
      x[c.second - 1] = x[c.first - 1];
      y[c.second - 1] = 1.0;
      std::vector<double> chol(static_cast<size_t>(c.n) * (c.n + 1) / 2);
      tesk_test::expect_not_positive_definite(factor(x, y, chol, 0.0, 1.0, tab, policy),
                                              c.second, policy);
      if (policy.xerror_returns) {
        // As from dpptrf: the failing diagonal entry holds its value <= 0.
        const size_t j = c.second - 1;
        const size_t diag = j * c.n - j * (j - 1) / 2;
        EXPECT_LE(chol[diag], 0.0);
      }
    }
}

}  // namespace
