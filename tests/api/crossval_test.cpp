// Cross-validation: the leave-one-out identity against refits, the k-fold
// split, local leave-one-out, and z-scores of data drawn from the model.
#include "tesk/crossval.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "api_fixtures.h"
#include "bad_input.h"
#include "dense.h"
#include "deviates.h"

namespace {

using tesk_test::Data;
using tesk_test::Kind;
using tesk_test::same_bits;

// Across a side of 100 the values drift by 3 in x, wave in y with a period of 18 pi (about 57) and
// carry noise of standard deviation 0.4, so no trend used below fits them exactly.
Data scattered(std::size_t n, double side, std::uint64_t seed) {
  return tesk_test::scattered_data(
      n, 0, 0, side, seed, [](double x, double y, tesk_test::Deviates &random) {
        return 2.0 + 0.03 * x + std::cos(y / 9.0) + 0.4 * random.normal();
      });
}

Data without(const Data &d, std::size_t left_out) {
  Data out;
  for (std::size_t i = 0; i < d.values.size(); ++i)
    if (i != left_out) {
      out.points.x.push_back(d.points.x[i]);
      out.points.y.push_back(d.points.y[i]);
      out.values.push_back(d.values[i]);
    }
  return out;
}

// The fit cross_validate makes, for its table.
tesk::KrigingFit full_fit(const Data &d, const tesk::Model &model,
                          const tesk::Trend &trend) {
  tesk::KrigingOptions options;
  // The region is the box of all the data. Leaving out an outermost point would shrink a box taken
  // from the rest, and the table could change with it, so the refits are handed this fit's table.
  options.region = tesk::bounding_box(d.points);
  return tesk::KrigingFit({d.points, d.values}, model, trend, options);
}

// Dubrule's identity from one factorisation against n refits without the
// datum, with the same covariance table: agreement to 1e-11 on values of
// order 5 (observed: below 1e-14; the two take different roads through
// matrices with condition numbers up to ~1e4).
TEST(CrossValidation, LeaveOneOutIdentityEqualsRefits) {
  const Data d = scattered(30, 100, 11);
  struct Case {
    const char *model;
    int degree;  // -1: no trend
  };
  // No trend and degrees 0, 1 and 2 mean 0, 1, 3 and 6 terms, so the 29 data of a refit are enough
  // for each case.
  for (const Case &c : {Case{"0.2 Nug + 1 Exp(30)", 0}, Case{"1 Exp(20)", -1},
                        Case{"1 Sph(60, anis = (30, 0.5))", 1},
                        Case{"0.1 Nug + 2 Gau(25)", 2}}) {
    SCOPED_TRACE(c.model);
    const tesk::Model model = tesk::parse_model(c.model);
    const tesk::Trend trend =
        c.degree < 0 ? tesk::Trend::none() : tesk::Trend::degree(c.degree);
    const tesk::CrossValidation cv =
        tesk::cross_validate({d.points, d.values}, model, trend);
    const tesk::CovarianceTable table = full_fit(d, model, trend).table();
    EXPECT_EQ(cv.missing, 0u);
    for (std::size_t i = 0; i < d.values.size(); ++i) {
      const Data rest = without(d, i);
      const tesk::KrigingFit refit({rest.points, rest.values}, model, trend,
                                   table);
      const tesk::Prediction p =
          refit.predict(tesk::Points{{d.points.x[i]}, {d.points.y[i]}}, tesk_test::on_threads(1));
      EXPECT_NEAR(cv.pred[i], p.pred[0], 1e-11) << i;
      EXPECT_NEAR(cv.se[i], p.se[0], 1e-11) << i;
      // Compared exactly: the same operation on the same doubles. The sign is prediction minus
      // observation, so 5 predicted for 4 observed is +1.
      EXPECT_EQ(cv.error[i], cv.pred[i] - cv.observed[i]);
      EXPECT_EQ(cv.zscore[i], cv.error[i] / cv.se[i]);
    }
  }
}

// With as many data as trend terms no datum can be left out.
TEST(CrossValidation, NoPredictionWhereTheTrendIsUndetermined) {
  // Degree 1 has three terms (1, x, y). Dropping one of these points leaves two data for them,
  // which is reported through missing and NaN, not thrown as in the k-fold case of BadInputs.
  const Data d{{{0, 10, 0}, {0, 0, 10}}, {1, 2, 3}};
  const tesk::CrossValidation cv =
      tesk::cross_validate({d.points, d.values}, tesk::parse_model("1 Exp(10)"),
                           tesk::Trend::degree(1));
  EXPECT_EQ(cv.missing, 3u);
  for (double p : cv.pred) EXPECT_TRUE(std::isnan(p));
}

// Data drawn from the model by a dense Cholesky factor: their z-scores are
// near N(0, 1). Bounds are some five standard errors wide for 300 data.
TEST(CrossValidation, ZScoresOfDataFromTheModel) {
  const std::size_t n = 300;
  // Only the locations are used; the values are overwritten below.
  Data d = scattered(n, 100, 12);
  const tesk::Model model = tesk::parse_model("0.3 Nug + 1 Exp(15)");
  tesk_test::Dense k(n, n), l;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      k(i, j) = model.covariance(std::hypot(d.points.x[i] - d.points.x[j],
                                            d.points.y[i] - d.points.y[j]));
  // ASSERT, not EXPECT: without a factor the draws below would mean nothing.
  ASSERT_TRUE(tesk_test::cholesky_lower(k, l));
  tesk_test::Deviates random(13);
  std::vector<double> e(n);
  for (double &v : e) v = random.normal();
  // Each value is 5 plus row i of l times e. As l is lower triangular, j stops at i; the
  // covariance of l * e is l times its transpose, which is k. The mean of 5 is left for the degree
  // 0 trend to estimate.
  for (std::size_t i = 0; i < n; ++i) {
    d.values[i] = 5.0;
    for (std::size_t j = 0; j <= i; ++j) d.values[i] += l(i, j) * e[j];
  }
  tesk::CrossValidationOptions options;
  for (std::size_t folds : {0, 10}) {
    SCOPED_TRACE(folds);
    options.folds = folds;
    const tesk::CrossValidation cv = tesk::cross_validate(
        {d.points, d.values}, model, tesk::Trend::degree(0), options);
    EXPECT_EQ(cv.missing, 0u);
    // For 300 independent z-scores the mean has a standard error of 1 / sqrt(300) = 0.058 and the
    // variance one of sqrt(2 / 300) = 0.082, so 0.3 and 1.4 lie about five of them out.
    EXPECT_LT(std::fabs(cv.mean_z), 0.3);
    EXPECT_GT(cv.var_z, 0.7);
    EXPECT_LT(cv.var_z, 1.4);
    EXPECT_GT(cv.share_within_2, 0.9);
    double sum2 = 0;
    for (double v : cv.error) sum2 += v * v;
    // The divisor is n because missing is 0: all 300 errors count.
    EXPECT_DOUBLE_EQ(cv.rmse, std::sqrt(sum2 / double(n)));
  }
}

// The split is fixed by the seed on every machine (the expected folds come
// from a separate implementation of splitmix64 and the shuffle in Python),
// balanced, and each fold's predictions are those of a fit to the other
// folds.
TEST(CrossValidation, KFoldFromItsSeed) {
  EXPECT_EQ(tesk::kfold_split(10, 3, 42),
            (std::vector<int>{0, 2, 1, 0, 2, 2, 1, 0, 0, 1}));
  const std::vector<int> split = tesk::kfold_split(101, 7, 5);
  std::vector<int> sizes(7);
  // at() throws on a label outside 0 to 6, where [] would write out of bounds.
  for (int f : split) ++sizes.at(f);
  // 101 = 7 * 14 + 3, so three folds hold 15 data and four hold 14.
  for (int s : sizes) EXPECT_TRUE(s == 14 || s == 15);
  EXPECT_NE(split, tesk::kfold_split(101, 7, 6));

  const Data d = scattered(40, 100, 14);
  const tesk::Model model = tesk::parse_model("0.2 Nug + 1 Exp(30)");
  const tesk::Trend trend = tesk::Trend::degree(1);
  tesk::KrigingOptions fit_options;
  // The fits made by hand below must use the box of all 40 data. With a box of the training data
  // alone their covariance table could differ, and the exact comparisons at the end could fail.
  fit_options.region = tesk::bounding_box(d.points);
  for (bool local : {false, true}) {
    SCOPED_TRACE(local ? "local" : "global");
    tesk::CrossValidationOptions options;
    options.folds = 4;
    options.seed = 99;
    if (local) options.neighbourhood = tesk::Neighbourhood{8, 3};
    std::size_t last_done = 0, last_total = 0;
    // Each call overwrites the one before, so the checks after the run see the final report, which
    // must be all 40 data.
    options.progress = [&](std::size_t done, std::size_t total) {
      last_done = done;
      last_total = total;
    };
    const tesk::CrossValidation a =
        tesk::cross_validate({d.points, d.values}, model, trend, options);
    EXPECT_EQ(last_done, 40u);
    EXPECT_EQ(last_total, 40u);
    options.threads = 1;
    const tesk::CrossValidation b =
        tesk::cross_validate({d.points, d.values}, model, trend, options);
    EXPECT_EQ(a.fold, tesk::kfold_split(40, 4, 99));
    EXPECT_TRUE(same_bits(a.pred, b.pred) && same_bits(a.se, b.se));
    for (int f = 0; f < 4; ++f) {
      Data train, held;
      for (std::size_t i = 0; i < 40; ++i) {
        // Data go to either set in their original order; the loop that compares the predictions
        // relies on it.
        Data &to = a.fold[i] == f ? held : train;
        to.points.x.push_back(d.points.x[i]);
        to.points.y.push_back(d.points.y[i]);
        to.values.push_back(d.values[i]);
      }
      std::vector<double> pred, se;
      if (local) {
        const tesk::Prediction p =
            tesk::LocalKriging({train.points, train.values}, model, trend,
                               *options.neighbourhood, fit_options)
                .predict(held.points, tesk_test::on_threads(1));
        pred = p.pred;
        se = p.se;
      } else {
        const tesk::Prediction p = tesk::KrigingFit({train.points, train.values},
                                                    model, trend, fit_options)
                                       .predict(held.points, tesk_test::on_threads(1));
        pred = p.pred;
        se = p.se;
      }
      // k counts the members of fold f met so far, so pred[k] belongs to datum i. With labels 1,
      // 0, 1 and f = 1, data 0 and 2 take pred[0] and pred[1].
      for (std::size_t i = 0, k = 0; i < 40; ++i)
        if (a.fold[i] == f) {
          EXPECT_EQ(a.pred[i], pred[k]);
          EXPECT_EQ(a.se[i], se[k]);
          ++k;
        }
    }
  }
}

// Local leave-one-out refits each neighbourhood; with every datum in it,
// it is the global identity to 1e-10 (observed: below 1e-14; the two
// tables are made for reaches computed with different rounding).
TEST(CrossValidation, LocalLeaveOneOut) {
  const Data d = scattered(50, 100, 15);
  const tesk::Model model = tesk::parse_model("0.2 Nug + 1 Exp(30)");
  const tesk::Trend trend = tesk::Trend::degree(1);
  tesk::CrossValidationOptions options;
  // A limit of 100 neighbours exceeds the 49 other data, so every neighbourhood holds them all.
  options.neighbourhood = tesk::Neighbourhood{100, 1};
  const tesk::CrossValidation local =
      tesk::cross_validate({d.points, d.values}, model, trend, options);
  const tesk::CrossValidation global =
      tesk::cross_validate({d.points, d.values}, model, trend);
  for (std::size_t i = 0; i < 50; ++i) {
    EXPECT_NEAR(local.pred[i], global.pred[i], 1e-10) << i;
    EXPECT_NEAR(local.se[i], global.se[i], 1e-10) << i;
  }
  // The tight limits must leave some data without a prediction and some with one. Both bounds
  // depend on how seed 15 scatters the points, so a new seed or side may break them.
  options.neighbourhood = tesk::Neighbourhood{5, 4, 12.0};
  const tesk::CrossValidation sparse =
      tesk::cross_validate({d.points, d.values}, model, trend, options);
  EXPECT_GT(sparse.missing, 0u);
  EXPECT_LT(sparse.missing, 50u);
  // In leave-one-out each datum is its own fold, labelled with its index.
  EXPECT_EQ(sparse.fold[7], 7);
}

TEST(CrossValidation, BadInputs) {
  const Data d = scattered(5, 10, 16);
  const tesk::Model model = tesk::parse_model("1 Exp(3)");
  auto with_folds = [&](std::size_t folds) {
    tesk::CrossValidationOptions options;
    options.folds = folds;
    tesk::cross_validate({d.points, d.values}, model, tesk::Trend::degree(0),
                         options);
  };
  tesk_test::expect_failures({
      {"one fold", [&] { with_folds(1); }, Kind::invalid,
       "cross-validation: folds must be 0 (leave-one-out) or from 2 to the "
       "number of data (5), got 1"},
      {"more folds than data", [&] { with_folds(6); }, Kind::invalid,
       "cross-validation: folds must be 0 (leave-one-out) or from 2 to the "
       "number of data (5), got 6"},
      {"values",
       [&] {
         tesk::cross_validate({d.points, std::vector<double>{1, 2}}, model, tesk::Trend::degree(0));
       },
       Kind::invalid, "values: 2 values for 5 data points"},
      {"fold's trend",
       [&] {
         tesk::CrossValidationOptions options;
         // Five data in two folds split 3 and 2. Leaving out the first fold leaves 2 data for the
         // 6 terms of degree 2. The message counts folds from 1, the labels of kfold_split from 0.
         options.folds = 2;
         tesk::cross_validate({d.points, d.values}, model, tesk::Trend::degree(2),
                              options);
       },
       Kind::invalid,
       "fold 1 of 2: trend: 6 terms for 2 data points; a trend needs at least as "
       "many data points as terms"},
  });
}

}  // namespace
