// Universal kriging fit and prediction against dense linear algebra, their
// properties, and their argument and factorisation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "dense.h"
#include "kriging_fixture.h"
#include "reports.h"

namespace {

using tesk_host::Policy;
using tesk_host::Report;
using tesk_test::Data;
using tesk_test::Dense;
using tesk_test::DenseKriging;
using tesk_test::FitArrays;
using tesk_test::kSentinel;
using tesk_test::Model;
using tesk_test::Prediction;

// Agreement with the dense reference: relative to the scale of the
// reference values (the covariance matrices here have condition numbers of
// a few thousand at most).
constexpr double kTolerance = 1e-9;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_close(const std::vector<double> &got, const std::vector<double> &ref,
                  const char *what, double scale = 0.0) {
  ASSERT_EQ(got.size(), ref.size()) << what;
  double bound = kTolerance * std::max({1.0, scale, tesk_test::max_abs(ref)});
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], ref[i], bound) << what << " entry " << i + 1;
}

std::vector<double> as_vector(const Dense &a) { return a.v; }

struct FitCase {
  const char *name;
  unsigned seed;
  int n, degree;  // degree -1: no trend term
  double azimuth, ratio;
  int extra_work;
};

const FitCase kFitCases[] = {
    {"constant trend", 1, 15, 0, 30.0, 2.5, 0},
    {"linear trend", 2, 20, 1, 120.0, 0.6, 0},
    {"quadratic trend", 3, 30, 2, 75.5, 1.8, 0},
    {"no trend", 4, 12, -1, 200.0, 1.0, 0},
    {"quadratic, large workspace", 5, 25, 2, -40.0, 3.0, 400},
    {"linear, isotropic north", 6, 18, 1, 0.0, 1.0, 0},
};

class KrigingAgainstDense : public testing::TestWithParam<FitCase> {};

TEST_P(KrigingAgainstDense, FitAndPrediction) {
  const FitCase &c = GetParam();
  Data d = tesk_test::random_data(c.seed, c.n);
  Model model = tesk_test::anisotropic_model(c.azimuth, c.ratio);
  tesk_test::Trend trend = tesk_test::polynomial_trend(c.degree, d.x, d.y);
  DenseKriging ref(d, trend, model);
  ASSERT_TRUE(ref.positive_definite);
  int m = trend.nterms();

  FitArrays fit(c.n, trend, c.extra_work);
  tesk_test::expect_clean(tesk_test::run_fit(d, fit, model));

  // Factor and design: fixed arithmetic, exact.
  int info = -1;
  std::vector<double> factor = tesk_test::packed_factor(ref.k, &info);
  ASSERT_EQ(info, 0);
  for (size_t i = 0; i < factor.size(); ++i)
    ASSERT_TRUE(same_bits(fit.chol[i], factor[i])) << "chol position " << i + 1;
  for (size_t i = 0; i < fit.fmat.size(); ++i)
    ASSERT_TRUE(same_bits(fit.fmat[i], ref.f.v[i])) << "fmat position " << i + 1;

  expect_close(fit.beta, as_vector(ref.beta), "beta");
  expect_close(fit.resid, as_vector(ref.resid), "resid", tesk_test::max_abs(d.z));
  expect_close(fit.kinvres, as_vector(ref.kinvres), "kinvres");
  expect_close(fit.linvres, as_vector(ref.linvres), "linvres");
  expect_close(fit.linvf, as_vector(ref.linvf), "linvf");

  // R'R = F'K^-1F, R upper triangular in the leading block of qr.
  Dense r(m, m);
  for (int j = 0; j < m; ++j)
    for (int i = 0; i <= j; ++i) r(i, j) = fit.qr[i + static_cast<size_t>(j) * c.n];
  expect_close(as_vector(multiply(transpose(r), r)), as_vector(ref.gram), "R'R");

  // The residual weights are orthogonal to the trend: F'K^-1 r = 0 and
  // W'L^-1 r = 0.
  Dense f = Dense::from_columns(fit.fmat.data(), c.n, m);
  Dense w = Dense::from_columns(fit.linvf.data(), c.n, m);
  expect_close(as_vector(multiply(transpose(f), Dense::column(fit.kinvres))),
               std::vector<double>(m, 0.0), "F'kinvres",
               c.n * tesk_test::max_abs(f) * tesk_test::max_abs(fit.kinvres));
  expect_close(as_vector(multiply(transpose(w), Dense::column(fit.linvres))),
               std::vector<double>(m, 0.0), "W'linvres",
               c.n * tesk_test::max_abs(w) * tesk_test::max_abs(fit.linvres));

  // Predictions inside and around the data.
  tesk_test::Deviates rng(c.seed + 100);
  std::vector<double> xnew, ynew;
  for (int i = 0; i < 15; ++i) {
    xnew.push_back(rng.uniform(-2, 12));
    ynew.push_back(rng.uniform(-2, 12));
  }
  int nnew = static_cast<int>(xnew.size());
  Prediction p(nnew, c.n, m);
  tesk_test::expect_clean(
      tesk_test::run_prediction(d, fit, model, xnew, ynew, nnew, p));
  for (int i = 0; i < nnew; ++i) {
    double pred, var;
    ref.predict(xnew[i], ynew[i], &pred, &var);
    EXPECT_NEAR(p.pred[i], pred, kTolerance * (1.0 + tesk_test::max_abs(d.z)))
        << "location " << i + 1;
    EXPECT_NEAR(p.se[i] * p.se[i], var, kTolerance * (1.0 + var)) << "location " << i + 1;
  }
  // Scratch: the covariances of the last location, and L^-1 of them.
  std::vector<double> c0 = tesk_test::covariances_to(
      d.x, d.y, xnew.back(), ynew.back(), model.angle(), model.ratio, model.covtab);
  for (int j = 0; j < c.n; ++j)
    EXPECT_TRUE(same_bits(p.cnew[j], c0[j])) << "cnew entry " << j + 1;
  Dense o;
  tesk_test::solve(ref.l, Dense::column(c0), o);
  expect_close(p.linvc, o.v, "linvc");
}

INSTANTIATE_TEST_SUITE_P(Cases, KrigingAgainstDense, testing::ValuesIn(kFitCases),
                         [](const testing::TestParamInfo<FitCase> &info) {
                           std::string s = info.param.name;
                           for (char &ch : s)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return s;
                         });

// A fitted model and predictions from it, for the properties below.
struct Fitted {
  Data d;
  Model model;
  tesk_test::Trend trend;
  FitArrays fit;
  Fitted(unsigned seed, int n, int degree, double azimuth, double ratio)
      : d(tesk_test::random_data(seed, n)),
        model(tesk_test::anisotropic_model(azimuth, ratio)),
        trend(tesk_test::polynomial_trend(degree, d.x, d.y)), fit(n, trend) {
    Report r = tesk_test::run_fit(d, fit, model);
    tesk_test::expect_clean(r);
  }
  Prediction predict(const std::vector<double> &xnew, const std::vector<double> &ynew) const {
    int nnew = static_cast<int>(xnew.size());
    Prediction p(nnew, d.n(), trend.nterms());
    tesk_test::expect_clean(tesk_test::run_prediction(d, fit, model, xnew, ynew, nnew, p));
    return p;
  }
};

// At a data point the kriging predictor interpolates, with zero variance up
// to rounding (a sum rounded below zero gives a standard error that is not
// a number).
TEST(KrigingPrediction, InterpolatesAtDataPoints) {
  for (int degree : {-1, 0, 2}) {
    Fitted f(31 + degree, 16, degree, 55.0, 2.0);
    Prediction p = f.predict(f.d.x, f.d.y);
    for (int j = 0; j < f.d.n(); ++j) {
      EXPECT_NEAR(p.pred[j], f.d.z[j], 1e-9 * (1.0 + std::fabs(f.d.z[j])))
          << "degree " << degree << " point " << j + 1;
      EXPECT_TRUE(std::isnan(p.se[j]) || p.se[j] < 1e-5)
          << "degree " << degree << " point " << j + 1 << " se " << p.se[j];
    }
  }
}

// Beyond the table's reach from every data point only the trend is left:
// the prediction is f0'beta and the variance C(0) + f0'(F'K^-1F)^-1 f0.
TEST(KrigingPrediction, FarFromTheDataOnlyTheTrendRemains) {
  for (int degree : {-1, 0, 1, 2}) {
    Fitted f(41 + degree, 14, degree, 160.0, 1.5);
    DenseKriging ref(f.d, f.trend, f.model);
    std::vector<double> xnew = {400.0, -300.0}, ynew = {-250.0, 90.0};
    Prediction p = f.predict(xnew, ynew);
    for (int i = 0; i < 2; ++i) {
      Dense f0 = tesk_test::design(f.trend, {xnew[i]}, {ynew[i]}), g;
      tesk_test::solve(ref.gram, transpose(f0), g);
      double trend = 0.0, var = f.model.covtab[1];
      for (int q = 0; q < f.trend.nterms(); ++q) {
        trend += f0(0, q) * f.fit.beta[q];
        var += f0(0, q) * g(q, 0);
      }
      EXPECT_NEAR(p.pred[i], trend, kTolerance * (1.0 + std::fabs(trend))) << degree;
      EXPECT_NEAR(p.se[i] * p.se[i], var, kTolerance * var) << degree;
      for (double c : p.cnew) EXPECT_EQ(c, 0.0);
    }
  }
}

// Each location is computed on its own: splitting the locations over calls
// or reversing their order gives the same bits; and of qr only R, on and
// above the diagonal of the leading block, is read.
TEST(KrigingPrediction, LocationsAreIndependentAndOnlyRIsRead) {
  Fitted f(51, 22, 2, 100.0, 2.2);
  tesk_test::Deviates rng(52);
  std::vector<double> xnew, ynew;
  for (int i = 0; i < 10; ++i) {
    xnew.push_back(rng.uniform(-1, 11));
    ynew.push_back(rng.uniform(-1, 11));
  }
  Prediction all = f.predict(xnew, ynew);

  size_t start = 0;
  for (size_t size : {3u, 1u, 6u}) {
    std::vector<double> xs(xnew.begin() + start, xnew.begin() + start + size);
    std::vector<double> ys(ynew.begin() + start, ynew.begin() + start + size);
    Prediction part = f.predict(xs, ys);
    for (size_t i = 0; i < size; ++i) {
      EXPECT_TRUE(same_bits(part.pred[i], all.pred[start + i])) << start + i;
      EXPECT_TRUE(same_bits(part.se[i], all.se[start + i])) << start + i;
    }
    start += size;
  }

  std::vector<double> xr(xnew.rbegin(), xnew.rend()), yr(ynew.rbegin(), ynew.rend());
  Prediction reversed = f.predict(xr, yr);
  for (size_t i = 0; i < xnew.size(); ++i) {
    EXPECT_TRUE(same_bits(reversed.pred[i], all.pred[xnew.size() - 1 - i])) << i;
    EXPECT_TRUE(same_bits(reversed.se[i], all.se[xnew.size() - 1 - i])) << i;
  }

  int n = f.d.n(), m = f.trend.nterms();
  for (int j = 0; j < m; ++j)
    for (int i = j + 1; i < n; ++i)
      f.fit.qr[i + static_cast<size_t>(j) * n] = std::nan("");
  Prediction only_r = f.predict(xnew, ynew);
  for (size_t i = 0; i < xnew.size(); ++i) {
    EXPECT_TRUE(same_bits(only_r.pred[i], all.pred[i])) << i;
    EXPECT_TRUE(same_bits(only_r.se[i], all.se[i])) << i;
  }
}

// As many terms as data: the trend passes through the data, the residuals
// vanish and every prediction at a data point is the data value.
TEST(KrigingFit, AsManyTermsAsDataReproducesTheData) {
  struct Case {
    int n, degree;
  } cases[] = {{1, 0}, {3, 1}, {6, 2}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n);
    Fitted f(61 + c.n, c.n, c.degree, 20.0, 1.3);
    ASSERT_EQ(f.trend.nterms(), c.n);
    double scale = kTolerance * (1.0 + tesk_test::max_abs(f.d.z));
    for (int j = 0; j < c.n; ++j) {
      EXPECT_NEAR(f.fit.resid[j], 0.0, scale);
      EXPECT_NEAR(f.fit.linvres[j], 0.0, scale);
      EXPECT_NEAR(f.fit.kinvres[j], 0.0, scale);
    }
    Prediction p = f.predict(f.d.x, f.d.y);
    for (int j = 0; j < c.n; ++j) EXPECT_NEAR(p.pred[j], f.d.z[j], scale);
  }
}

// One point and a constant: beta = z1, no residual, the prediction is z1
// everywhere and the variance 2 (C(0) - c1).
TEST(KrigingFit, OnePointWithAConstantTrend) {
  Data d{{3.0}, {4.0}, {-1.75}};
  Model model = tesk_test::anisotropic_model(45.0, 2.0);
  tesk_test::Trend trend{{0, 0}, {0.0, 10.0}, {0.0, 10.0}};
  FitArrays fit(1, trend);
  tesk_test::expect_clean(tesk_test::run_fit(d, fit, model));
  EXPECT_NEAR(fit.beta[0], -1.75, 1e-14);
  EXPECT_NEAR(fit.resid[0], 0.0, 1e-14);
  EXPECT_NEAR(fit.kinvres[0], 0.0, 1e-13);
  std::vector<double> xnew = {3.0, 3.5, 6.0, 100.0}, ynew = {4.0, 4.2, 0.0, 100.0};
  Prediction p(4, 1, 1);
  tesk_test::expect_clean(tesk_test::run_prediction(d, fit, model, xnew, ynew, 4, p));
  for (int i = 0; i < 4; ++i) {
    double c1 = tesk_test::covariances_to(d.x, d.y, xnew[i], ynew[i], model.angle(),
                                          model.ratio, model.covtab)[0];
    EXPECT_NEAR(p.pred[i], -1.75, 1e-13) << i;
    if (i > 0) {
      EXPECT_NEAR(p.se[i] * p.se[i], 2.0 * (model.covtab[1] - c1), 1e-12) << i;
    }
  }
}

// A table that is no valid covariance, C(h) = 2 above C(0) = 1: one data
// point still gives a positive definite K, but at distance h the variance
// sum is 1 - 4 = -3 without a trend and 2 (1 - 2) = -2 with a constant.
// The sum goes to the square root as it is: not a number, no clamping.
TEST(KrigingPrediction, NegativeVarianceSumIsNotClamped) {
  Data d{{0.0}, {0.0}, {5.0}};
  Model model{90.0, 1.0, {1.0, 1.0, 2.0, 0.0}};
  std::vector<double> xnew = {1.0}, ynew = {0.0};
  for (int degree : {-1, 0}) {
    tesk_test::Trend trend{degree < 0 ? std::vector<int>{} : std::vector<int>{0, 0},
                           {-1.0, 1.0}, {-1.0, 1.0}};
    FitArrays fit(1, trend);
    tesk_test::expect_clean(tesk_test::run_fit(d, fit, model));
    Prediction p(1, 1, trend.nterms());
    tesk_test::expect_clean(tesk_test::run_prediction(d, fit, model, xnew, ynew, 1, p));
    EXPECT_TRUE(std::isnan(p.se[0])) << "degree " << degree << ": se " << p.se[0];
    EXPECT_NEAR(p.pred[0], degree < 0 ? 10.0 : 5.0, 1e-13);
  }
}

// Data points further apart than the table reaches: K = C(0) I, and the
// coefficients are those of ordinary least squares.
TEST(KrigingFit, UncorrelatedDataGiveOrdinaryLeastSquares) {
  Data d;
  tesk_test::Deviates rng(71);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) {
      d.x.push_back(3.0 * i);
      d.y.push_back(3.0 * j);
      d.z.push_back(1.0 + 0.2 * i - 0.4 * j + rng.normal());
    }
  Model model{0.0, 1.0, {0.5, 2.0, 1.5, 1.0, 0.5}};  // reach 1.25
  tesk_test::Trend trend = tesk_test::polynomial_trend(1, d.x, d.y);
  FitArrays fit(d.n(), trend);
  tesk_test::expect_clean(tesk_test::run_fit(d, fit, model));
  Dense f = tesk_test::design(trend, d.x, d.y), ft = transpose(f), beta;
  tesk_test::solve(multiply(ft, f), multiply(ft, Dense::column(d.z)), beta);
  expect_close(fit.beta, beta.v, "beta");
  const double root = std::sqrt(2.0);
  for (int j = 0, m = 0; j < d.n(); ++j)
    for (int k = j; k < d.n(); ++k, ++m)
      EXPECT_EQ(fit.chol[m], k == j ? root : 0.0) << "position " << m + 1;
}

// ---- failures ------------------------------------------------------------

// Argument checks in the order n, nterms, nwork, before anything is written.
TEST(KrigingFit, ArgumentChecks) {
  struct Case {
    int n, nterms, nwork, position;
  } cases[] = {
      {0, 0, 1, 4},  {-2, 1, 2, 4}, {0, 5, 0, 4},  {3, -1, 2, 6}, {3, 5, 10, 6},
      {3, 4, 0, 6},  {3, 2, 3, 22}, {3, 0, 0, 22}, {3, 3, 5, 22}, {2, 1, -1, 22},
  };
  Model model = tesk_test::anisotropic_model(0.0, 1.0);
  for (const Case &c : cases)
    for (const Policy &policy : tesk_test::both_policies()) {
      SCOPED_TRACE(testing::Message() << "n " << c.n << " nterms " << c.nterms << " nwork "
                                      << c.nwork << ", " << tesk_test::policy_name(policy));
      Data d = tesk_test::random_data(81, std::max(c.n, 0));
      FitArrays fit(c.n, c.nterms, c.nwork);
      tesk_test::expect_argument_report(tesk_test::run_fit(d, fit, model, policy),
                                        "KVUKRIGE", c.position, policy);
      EXPECT_TRUE(tesk_test::all_bits(fit.chol, kSentinel));
      for (const std::vector<double> *v : fit.after_factor())
        EXPECT_TRUE(tesk_test::all_bits(*v, kSentinel));
    }
}

// A covariance matrix that is not positive definite: one report, and
// nothing computed from the failed factor, whether the host abandons the
// call or the service hands control back.
TEST(KrigingFit, NotPositiveDefinite) {
  struct Case {
    const char *what;
    Data d;
    std::vector<double> covtab;
    int number;
  } cases[] = {
      {"C(h) above C(0)", {{0, 1, 5}, {0, 0, 0}, {1, 2, 3}}, {1, 1, 2, 0}, 2},
      {"short table", {{0, 1, 5}, {0, 0, 0}, {1, 2, 3}}, {1, 4}, 1},
      {"C(0) zero, one point", {{2}, {2}, {1}}, {1, 0, 0}, 1},
  };
  for (const Case &c : cases)
    for (const Policy &policy : tesk_test::both_policies()) {
      SCOPED_TRACE(testing::Message() << c.what << ", " << tesk_test::policy_name(policy));
      Model model{90.0, 1.0, c.covtab};
      tesk_test::Trend trend = tesk_test::polynomial_trend(0, c.d.x, c.d.y);
      trend.xrange[1] += 1.0;
      trend.yrange[1] += 1.0;
      FitArrays fit(c.d.n(), trend);
      tesk_test::expect_not_positive_definite(tesk_test::run_fit(c.d, fit, model, policy),
                                              c.number, policy);
      for (const std::vector<double> *v : fit.after_factor())
        EXPECT_TRUE(tesk_test::all_bits(*v, kSentinel));
    }
}

// A covariance that is not a number is not a failed factorisation: it just
// propagates into the results.
TEST(KrigingFit, NotANumberPropagatesWithoutReport) {
  Data d = tesk_test::random_data(91, 5);
  Model model = tesk_test::anisotropic_model(10.0, 1.0);
  model.covtab[1] = std::nan("");
  tesk_test::Trend trend = tesk_test::polynomial_trend(0, d.x, d.y);
  FitArrays fit(d.n(), trend);
  tesk_test::expect_clean(tesk_test::run_fit(d, fit, model));
  EXPECT_TRUE(std::isnan(fit.beta[0]));
  EXPECT_TRUE(std::isnan(fit.kinvres[0]));
}

TEST(KrigingPrediction, ArgumentChecks) {
  struct Case {
    int n, nterms, position;
  } cases[] = {{0, 0, 3}, {-1, 2, 3}, {0, 4, 3}, {2, -1, 5}, {2, 3, 5}, {-4, -4, 3}};
  Model model = tesk_test::anisotropic_model(0.0, 1.0);
  std::vector<double> xnew = {1.0, 2.0}, ynew = {3.0, 4.0};
  for (const Case &c : cases)
    for (const Policy &policy : tesk_test::both_policies()) {
      SCOPED_TRACE(testing::Message() << "n " << c.n << " nterms " << c.nterms << ", "
                                      << tesk_test::policy_name(policy));
      Data d = tesk_test::random_data(101, std::max(c.n, 0));
      FitArrays fit(c.n, c.nterms, 2 * std::max(c.nterms, 1));
      Prediction p(2, c.n, c.nterms);
      tesk_test::expect_argument_report(
          tesk_test::run_prediction(d, fit, model, xnew, ynew, 2, p, policy), "KVPREDKRIGE",
          c.position, policy);
      for (const std::vector<double> *v : {&p.pred, &p.se, &p.cnew, &p.linvc, &p.fnew})
        EXPECT_TRUE(tesk_test::all_bits(*v, kSentinel));
    }
}

TEST(KrigingPrediction, NoLocationsWriteNothing) {
  Fitted f(111, 8, 1, 0.0, 1.0);
  std::vector<double> xnew = {1.0}, ynew = {1.0};
  for (int nnew : {0, -3}) {
    Prediction p(1, f.d.n(), f.trend.nterms());
    tesk_test::expect_clean(
        tesk_test::run_prediction(f.d, f.fit, f.model, xnew, ynew, nnew, p));
    for (const std::vector<double> *v : {&p.pred, &p.se, &p.cnew, &p.linvc, &p.fnew})
      EXPECT_TRUE(tesk_test::all_bits(*v, kSentinel)) << "nnew " << nnew;
  }
}

}  // namespace
