// The kriging variants: known mean, external drift, blocks, lognormal
// back-transform; against dense computations from the model, against gstat
// on meuse (when R has gstat and sp), and their bad inputs.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api_fixtures.h"
#include "dense.h"
#include "tesk/tesk.hpp"

namespace {

using tesk_test::Dense;

// Looks the setter up in the running process instead of linking to it, so the tests also build and
// run on another BLAS: dlsym then returns null and nothing happens. The setting is process-wide
// and is not undone, so later solves through OpenBLAS keep the single thread too.
void serial_openblas() {
  // RTLD_DEFAULT searches the libraries already loaded. The cast must match the C signature, an
  // int argument and no result, because dlsym returns an untyped pointer that nothing checks.
  if (void *set = dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))
    reinterpret_cast<void (*)(int)>(set)(1);
}

// Universal kriging by dense solves with the model's own covariance and a
// design given column by column at the data and at the locations.
struct DenseResult {
  // One entry per location, in the order of the at argument.
  std::vector<double> pred, se;
};
// f_data and f_at must hold the same columns in the same order, the first with one value per
// datum, the second with one per location. With both empty the border vanishes and the system is K
// lambda = c0, simple kriging with mean zero; a caller with another mean subtracts it from z first
// and adds it back to pred.
DenseResult dense_universal(const tesk::Points &data,
                            const std::vector<double> &z,
                            const std::vector<std::vector<double>> &f_data,
                            const tesk::Model &model, const tesk::Points &at,
                            const std::vector<std::vector<double>> &f_at) {
  serial_openblas();
  const int n = int(z.size()), m = int(f_data.size()), q = int(at.size());
  // The covariance depends on the distance alone. On the diagonal the distance is 0, so K carries
  // the full variance there, nugget included.
  auto cov = [&](double x1, double y1, double x2, double y2) {
    return model.covariance(std::hypot(x2 - x1, y2 - y1));
  };
  // The bordered system [[K, F], [F', 0]] [lambda; mu] = [c0; f0].
  Dense a(n + m, n + m), b(n + m, q);
  // Fills K and the right-hand sides. The lower right m x m block of a is never written, so the
  // bordered system relies on a new Dense holding zeros.
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j)
      a(i, j) = cov(data.x[i], data.y[i], data.x[j], data.y[j]);
    // Writes F and its transpose together, which keeps the system symmetric.
    for (int k = 0; k < m; ++k) a(i, n + k) = a(n + k, i) = f_data[k][i];
    for (int l = 0; l < q; ++l)
      b(i, l) = cov(data.x[i], data.y[i], at.x[l], at.y[l]);
  }
  // The last m rows hold the unbiasedness conditions: the weights must reproduce each design
  // column's value at the location. With a column of ones this says that they sum to 1.
  for (int k = 0; k < m; ++k)
    for (int l = 0; l < q; ++l) b(n + k, l) = f_at[k][l];
  Dense w;
  // One solve handles all q locations as columns of b. EXPECT rather than ASSERT, since ASSERT can
  // only be used in a function that returns void.
  EXPECT_TRUE(tesk_test::solve(a, b, w));
  DenseResult r;
  for (int l = 0; l < q; ++l) {
    // The variance is C(0) - lambda'c0 - mu'f0. The prediction therefore sums over the n weights
    // alone, while the variance sums over all n + m rows, multipliers included; stopping at n
    // would drop the cost of estimating the trend.
    double p = 0, v = model.covariance(0.0);
    for (int i = 0; i < n; ++i) p += w(i, l) * z[i];
    for (int i = 0; i < n + m; ++i) v -= w(i, l) * b(i, l);
    r.pred.push_back(p);
    r.se.push_back(std::sqrt(v));
  }
  return r;
}

// Shared by most tests below. Its covariance at distance 0 is 0.1 + 1 = 1.1, so a table error of
// 1e-6 of the sill is about 1.1e-6, which leaves room under the 1e-5 tolerances of the dense
// comparisons.
const tesk::Model exponential = tesk::parse_model("0.1 Nug + 1 Exp(30)");

TEST(KrigingVariants, ExternalDriftWithTwoCovariatesAgainstDense) {
  const auto d = tesk_test::scattered_data(
      40, 0, 0, 100, 11, [](double x, double y, tesk_test::Deviates &r) {
        return 0.02 * x + std::sin(y / 20) + r.uniform(-0.3, 0.3);
      });
  // Both covariates are nonlinear in x and y, so with the linear trend they give a design of five
  // independent columns: 1, x, y, c1 and c2.
  auto c1 = [](double x, double y) { return std::sqrt(x * x + y) / 10; };
  auto c2 = [](double x, double y) { return std::cos(x / 15) * y / 50; };
  const tesk::Points at = tesk_test::uniform_points(9, 0, 100, 5);
  std::vector<double> d1, d2, a1, a2;
  for (std::size_t i = 0; i < d.values.size(); ++i) {
    d1.push_back(c1(d.points.x[i], d.points.y[i]));
    d2.push_back(c2(d.points.x[i], d.points.y[i]));
  }
  for (std::size_t i = 0; i < at.size(); ++i) {
    a1.push_back(c1(at.x[i], at.y[i]));
    a2.push_back(c2(at.x[i], at.y[i]));
  }
  tesk::KrigingOptions options;
  // The data's covariates carry names, those at the new locations do not: run.drift is matched by
  // position, so a1 must come first as c1 does here.
  options.variant.drift = {{"c1", d1}, {"c2", d2}};
  const tesk::KrigingFit fit({d.points, d.values}, exponential,
                             tesk::Trend::degree(1), options);
  tesk::PredictOptions run;
  run.drift = {a1, a2};
  const tesk::Prediction p = fit.predict(at, run);
  // The design's span does not depend on the scaling: raw columns here.
  std::vector<double> ones(d.values.size(), 1.0), ones_at(at.size(), 1.0);
  // The trend of degree 1 is written out as the columns 1, x and y, followed by the covariates.
  // The order is free, but it must be the same in both lists.
  const DenseResult r = dense_universal(
      d.points, d.values, {ones, d.points.x, d.points.y, d1, d2}, exponential,
      at, {ones_at, at.x, at.y, a1, a2});
  // The table interpolates the covariance within 1e-6 of the sill.
  for (std::size_t i = 0; i < at.size(); ++i) {
    EXPECT_NEAR(p.pred[i], r.pred[i], 1e-5) << i;
    EXPECT_NEAR(p.se[i], r.se[i], 1e-5) << i;
  }
  // Whatever the thread count, the same bits.
  tesk::PredictOptions serial = run;
  // p was predicted with the default thread count. Comparing bits, not values within a tolerance,
  // also catches a change in the order of summation between threads.
  serial.threads = 1;
  EXPECT_TRUE(tesk_test::same_bits(fit.predict(at, serial).pred, p.pred));
}

TEST(KrigingVariants, SimpleKrigingAgainstDense) {
  const auto d = tesk_test::scattered_data(
      30, 0, 0, 100, 3,
      [](double, double, tesk_test::Deviates &r) { return r.uniform(1, 3); });
  const tesk::Points at = tesk_test::uniform_points(6, 0, 100, 8);
  tesk::KrigingOptions options;
  // The values are drawn from 1 to 3, around 2. A mean of 2.5 is off that centre on purpose, so a
  // fit that estimated the mean from the data would not agree.
  options.variant.mean = 2.5;
  const tesk::KrigingFit fit({d.points, d.values}, exponential,
                             tesk::Trend::none(), options);
  const tesk::Prediction p = fit.predict(at);
  // The dense solve knows only a mean of zero. It gets z - 2.5 with an empty design, and 2.5 is
  // added back to its prediction; a constant shift leaves the standard error as it is.
  std::vector<double> residual;
  for (double v : d.values) residual.push_back(v - 2.5);
  const DenseResult r =
      dense_universal(d.points, residual, {}, exponential, at, {});
  for (std::size_t i = 0; i < at.size(); ++i) {
    EXPECT_NEAR(p.pred[i], 2.5 + r.pred[i], 1e-5);
    EXPECT_NEAR(p.se[i], r.se[i], 1e-5);
  }
}

// A known mean or the lognormal back-transform without covariates or a
// block is kriging with the polynomial trend: the same bits as the plain
// fit of z - mean (of log z), at a datum, next to one and elsewhere.
TEST(KrigingVariants, WithoutCovariatesTheyAreThePlainKrigingBits) {
  const auto d = tesk_test::scattered_data(
      30, 0, 0, 100, 3,
      [](double, double, tesk_test::Deviates &r) { return r.uniform(1, 3); });
  tesk::Points at = tesk_test::uniform_points(6, 0, 100, 8);
  // Location 6 is datum 4 itself and location 7 lies 1e-9 to the right of datum 7, to cover an
  // exact hit and a near miss besides the six general locations.
  at.x.insert(at.x.end(), {d.points.x[4], d.points.x[7] + 1e-9});
  at.y.insert(at.y.end(), {d.points.y[4], d.points.y[7]});
  // Takes z by value because it shifts its own copy; the callers' values are used again.
  auto plain = [&](std::vector<double> z, double shift) {
    for (double &v : z) v -= shift;
    return tesk::KrigingFit({d.points, z}, exponential, tesk::Trend::none())
        .predict(at);
  };
  // A mean of 0.0 is a known mean like any other and must take the same path as 2.5.
  for (const double mean : {0.0, 2.5}) {
    tesk::KrigingOptions options;
    options.variant.mean = mean;
    const tesk::Prediction p =
        tesk::KrigingFit({d.points, d.values}, exponential, tesk::Trend::none(),
                         options)
            .predict(at);
    const tesk::Prediction q = plain(d.values, mean);
    // The mean goes onto the finished prediction in a single addition. Adding it anywhere else
    // would round differently and break the comparison of bits.
    std::vector<double> moved;
    for (double v : q.pred) moved.push_back(mean + v);
    EXPECT_TRUE(tesk_test::same_bits(p.pred, moved)) << mean;
    EXPECT_TRUE(tesk_test::same_bits(p.se, q.se)) << mean;
  }
  // Simple lognormal kriging: exp(m + p + s^2/2), se = pred sqrt(e^(s^2) - 1).
  tesk::KrigingOptions options;
  options.variant.mean = 0.5;
  options.variant.lognormal = true;
  const tesk::Prediction p = tesk::KrigingFit({d.points, d.values}, exponential,
                                              tesk::Trend::none(), options)
                                 .predict(at);
  // The reference is the plain fit of log z - 0.5, back-transformed by hand below. The mean of 0.5
  // is thus on the log scale.
  std::vector<double> logs;
  for (double v : d.values) logs.push_back(std::log(v));
  const tesk::Prediction q = plain(logs, 0.5);
  for (std::size_t i = 0; i < at.size(); ++i) {
    // The comparisons are exact, so the order of operations is part of what is tested: the
    // variance is se times se, and the mean is added to the prediction before half the variance.
    // With a variance of 0.5 the prediction gains a factor e^0.25, about 1.284, and the standard
    // error is about 0.805 times it.
    const double variance = q.se[i] * q.se[i];
    const double pred = std::exp((0.5 + q.pred[i]) + 0.5 * variance);
    EXPECT_EQ(p.pred[i], pred) << i;
    // expm1 keeps its precision for a tiny variance, as near a datum, where exp(v) - 1 would
    // cancel to few digits or none.
    EXPECT_EQ(p.se[i], pred * std::sqrt(std::expm1(variance))) << i;
  }
}

// C_BB of a block beyond the range from every datum: the block-to-block
// average itself, against the mean of the model's covariance over the
// pairs of a regular discretisation's points, without the nugget.
TEST(KrigingVariants, BlockToBlockCovarianceOfAKnownModel) {
  const tesk::Model model = tesk::parse_model("0.2 Nug + 1 Sph(50)");
  // The data sit in a 10 x 10 square and the block is centred on (300, 300), some 410 from the
  // nearest datum and far beyond the range of 50. All covariances with the data are zero, so the
  // prediction falls back to the mean and the kriging variance is C_BB alone.
  const tesk::Points data{{0, 10, 0, 10}, {0, 0, 10, 10}};
  const std::vector<double> z{1, 2, 3, 4};
  // A square block with 4 x 4 points, then an oblong one with 3 x 3, so that a mix-up of width and
  // height would show.
  for (const auto &[w, h, k] : {std::tuple{40.0, 40.0, 4}, {30.0, 12.0, 3}}) {
    tesk::KrigingOptions options;
    options.variant.mean = 0.0;
    // The rule is named because the points built below reproduce the regular one; the other tests
    // leave it at its default.
    options.variant.block =
        tesk::Block{w, h, std::size_t(k), tesk::Block::Rule::regular};
    // The region is widened to hold the distant target, which the data's own 10 x 10 box does not.
    options.region = tesk::Box{0, 400, 0, 400};
    const tesk::KrigingFit fit({data, z}, model, tesk::Trend::none(), options);
    const tesk::Prediction p = fit.predict(tesk::Points{{300}, {300}});
    std::vector<double> px, py;
    for (int j = 0; j < k; ++j)
      for (int i = 0; i < k; ++i) {
        // The centres of k equal cells, relative to the block's centre. For w = 40 and k = 4 they
        // are -15, -5, 5 and 15; for w = 30 and k = 3 they are -10, 0 and 10.
        px.push_back(w * ((i + 0.5) / k - 0.5));
        py.push_back(h * ((j + 0.5) / k - 0.5));
      }
    double sum = 0;
    // Averages over all ordered pairs, a point with itself included. For such a pair the nugget is
    // taken off C(0), 1.2 - 0.2 = 1; at a positive distance the covariance holds no nugget to
    // begin with. With 16 points, 16 of the 256 pairs are of this kind, so the nugget would
    // otherwise raise the average by 0.2 / 16 = 0.0125, far above the tolerance.
    for (std::size_t a = 0; a < px.size(); ++a)
      for (std::size_t b = 0; b < px.size(); ++b)
        if (a != b)
          sum += model.covariance(std::hypot(px[a] - px[b], py[a] - py[b]));
        else
          sum += model.covariance(0) - model.nugget();
    const double cbb = sum / double(px.size() * px.size());
    // Compared as a variance, since C_BB is one; the tolerance is the table's error relative to
    // the sill.
    EXPECT_NEAR(p.pred[0], 0.0, 1e-12);
    EXPECT_NEAR(p.se[0] * p.se[0], cbb, 1e-6 * model.sill()) << w << "x" << h;
  }
}

TEST(KrigingVariants, SmallBlocksTendToPointKrigingAndBlocksVaryLess) {
  const auto d = tesk_test::scattered_data(
      50, 0, 0, 200, 21, [](double x, double y, tesk_test::Deviates &r) {
        return std::sin(x / 40) + std::cos(y / 30) + r.uniform(-0.2, 0.2);
      });
  // Away from the data: cell centres that no datum is near.
  const tesk::Points at{{13.3, 101.7, 187.1}, {55.5, 99.9, 150.2}};
  // No nugget here: a block average leaves the nugget out however small the block, so with one the
  // block's variance would not tend to the point's.
  const tesk::Model smooth = tesk::parse_model("1 Sph(80)");
  const tesk::KrigingFit point({d.points, d.values}, smooth,
                               tesk::Trend::degree(1));
  const tesk::Prediction p = point.predict(at);
  tesk::KrigingOptions tiny;
  // A side of 1e-6 against a range of 80: the block's points practically coincide, and their
  // average covariance is that of the centre to well within the tolerance.
  tiny.variant.block = tesk::Block{1e-6, 1e-6, 4};
  const tesk::Prediction b = tesk::KrigingFit({d.points, d.values}, smooth,
                                              tesk::Trend::degree(1), tiny)
                                 .predict(at);
  for (std::size_t i = 0; i < at.size(); ++i) {
    EXPECT_NEAR(b.pred[i], p.pred[i], 1e-6);
    EXPECT_NEAR(b.se[i], p.se[i], 1e-6);
  }
  // A 20 x 20 block's mean varies less than a point, nugget or not.
  for (const char *text : {"1 Sph(80)", "0.3 Nug + 1 Sph(80)"}) {
    const tesk::Model model = tesk::parse_model(text);
    tesk::KrigingOptions block;
    block.variant.block = tesk::Block{20, 20, 4};
    const tesk::Prediction pp =
        tesk::KrigingFit({d.points, d.values}, model, tesk::Trend::degree(0))
            .predict(at);
    const tesk::Prediction bb = tesk::KrigingFit({d.points, d.values}, model,
                                                 tesk::Trend::degree(0), block)
                                    .predict(at);
    for (std::size_t i = 0; i < at.size(); ++i)
      EXPECT_LT(bb.se[i], pp.se[i]) << text;
  }
}

// Lognormal kriging is unbiased on the variable's own scale: over many
// lognormal fields (fixed seed), the mean error of the back-transformed
// prediction is within 4 standard errors of the mean of zero, for simple
// and for ordinary kriging, at a location amid the data and at one beyond
// them, where ordinary kriging's Lagrange multiplier matters.
TEST(KrigingVariants, LognormalPredictionIsUnbiased) {
  const tesk::Model model = tesk::parse_model("0.05 Nug + 0.5 Exp(40)");
  const tesk::Points data = tesk_test::uniform_points(15, 0, 100, 4);
  // The data come first and the two targets after them, so in a realisation indices 0 to 14 are
  // data and 15 and 16 the targets. Simulating them together gives each target a true value
  // correlated with the data it is predicted from.
  tesk::Points all = data;
  // Listed as all x, then all y: the targets are (51.3, 47.9), amid the data, and (160, 150),
  // beyond them.
  const tesk::Points targets{{51.3, 160.0}, {47.9, 150.0}};
  all.x.insert(all.x.end(), targets.x.begin(), targets.x.end());
  all.y.insert(all.y.end(), targets.y.begin(), targets.y.end());
  constexpr std::size_t fields = 1500;
  // These fields are on the log scale with mean zero; log_mean is added before each exponential,
  // for the data and for the truth alike.
  const tesk::Realisations sims = tesk::simulate(
      all, model, tesk_test::simulation_options(20261221, fields));
  const double log_mean = 1.0;
  for (const bool simple : {true, false}) {
    // Running sums of the error and its square, one for each target, started afresh for simple and
    // for ordinary kriging.
    double sum[2] = {0, 0}, sum2[2] = {0, 0};
    for (std::size_t r = 0; r < fields; ++r) {
      std::vector<double> z(data.size());
      for (std::size_t i = 0; i < z.size(); ++i)
        z[i] = std::exp(log_mean + sims.at(r, i));
      tesk::KrigingOptions options;
      options.variant.lognormal = true;
      options.table.relative_error = 1e-4;  // a shorter table: faster
      // Reaches exactly as far as the second target at (160, 150), which lies outside the square
      // of the data.
      options.region = tesk::Box{0, 160, 0, 150};
      // Only simple kriging is told the mean; ordinary kriging has to estimate it through the
      // constant trend, and the correction for that is what the outer target puts to the test.
      if (simple) options.variant.mean = log_mean;
      const tesk::KrigingFit fit(
          {data, z}, model,
          simple ? tesk::Trend::none() : tesk::Trend::degree(0), options);
      const tesk::Prediction p = fit.predict(targets);
      for (std::size_t t = 0; t < 2; ++t) {
        // Prediction minus truth on the variable's own scale, not the log scale, where agreement
        // would say nothing about the back-transform.
        const double e =
            p.pred[t] - std::exp(log_mean + sims.at(r, data.size() + t));
        sum[t] += e;
        sum2[t] += e * e;
      }
    }
    for (std::size_t t = 0; t < 2; ++t) {
      const double mean = sum[t] / fields;
      // The sample variance from the two sums, with fields - 1 as divisor. The bound that follows
      // is 4 / sqrt(1500), about 0.103 of this standard deviation.
      const double sd = std::sqrt((sum2[t] - sum[t] * mean) / (fields - 1));
      EXPECT_LT(std::fabs(mean), 4 * sd / std::sqrt(double(fields)))
          << (simple ? "simple" : "ordinary") << " at target " << t
          << ": mean error " << mean;
    }
  }
}

TEST(KrigingVariants, LognormalAtADatumGivesTheDatum) {
  const tesk::Points data{{0, 10, 20}, {0, 5, 0}};
  const std::vector<double> z{2, 5, 3};
  tesk::KrigingOptions options;
  options.variant.lognormal = true;
  const tesk::KrigingFit fit({data, z}, exponential, tesk::Trend::degree(0),
                             options);
  // The location is the second datum, whose value is 5. Kriging returns log 5 there with variance
  // zero despite the nugget, so the back-transform must add nothing: exp(log 5 + 0) = 5.
  const tesk::Prediction p = fit.predict(tesk::Points{{10}, {5}});
  EXPECT_NEAR(p.pred[0], 5.0, 1e-9);
  EXPECT_NEAR(p.se[0], 0.0, 1e-6);
}

// Local kriging with every datum in the neighbourhood is global kriging;
// leave-one-out of a variant (closed form for a mean and drift, refits for
// lognormal) agrees with a fit without the datum, globally and locally.
TEST(KrigingVariants, LocalAndCrossValidationAgreeWithGlobalFits) {
  const auto d = tesk_test::scattered_data(
      25, 0, 0, 100, 17, [](double x, double y, tesk_test::Deviates &r) {
        return 3 + 0.01 * x + std::cos(y / 25) + r.uniform(-0.2, 0.2);
      });
  std::vector<double> cov;
  for (std::size_t i = 0; i < d.values.size(); ++i)
    cov.push_back(std::sin(d.points.x[i] / 30) + d.points.y[i] / 100);
  const tesk::Points at = tesk_test::uniform_points(5, 0, 100, 2);
  std::vector<double> cov_at;
  for (std::size_t i = 0; i < at.size(); ++i)
    cov_at.push_back(std::sin(at.x[i] / 30) + at.y[i] / 100);
  // Each entry sets one option alone: a covariate, a known mean, the lognormal back-transform. The
  // index v is printed with a failure to tell which.
  std::vector<tesk::KrigingVariant> variants(3);
  variants[0].drift = {{"c", cov}};
  variants[1].mean = 3.5;
  variants[2].lognormal = true;
  for (std::size_t v = 0; v < variants.size(); ++v) {
    // A known mean excludes a trend and is refused with one; the other two variants need the
    // constant term.
    const tesk::Trend trend =
        variants[v].mean ? tesk::Trend::none() : tesk::Trend::degree(0);
    tesk::KrigingOptions options;
    options.variant = variants[v];
    // Global and local kriging get the same region, so that both work under the same settings and
    // can be held to 1e-12.
    options.region = tesk::Box{0, 100, 0, 100};
    tesk::PredictOptions run;
    if (!variants[v].drift.empty()) run.drift = {cov_at};
    const tesk::Prediction global =
        tesk::KrigingFit({d.points, d.values}, exponential, trend, options)
            .predict(at, run);
    // nmax = 100 exceeds the 25 data, so each neighbourhood holds them all.
    const tesk::Prediction local =
        tesk::LocalKriging({d.points, d.values}, exponential, trend,
                           {.nmax = 100}, options)
            .predict(at, run);
    for (std::size_t i = 0; i < at.size(); ++i) {
      EXPECT_NEAR(local.pred[i], global.pred[i], 1e-12) << v;
      EXPECT_NEAR(local.se[i], global.se[i], 1e-12) << v;
    }
    // The first run has no neighbourhood and is global; the same options with a neighbourhood of
    // up to 100 give the local run. Both are checked against the one fit made by hand below.
    tesk::CrossValidationOptions cvo;
    cvo.variant = variants[v];
    const tesk::CrossValidation cv =
        tesk::cross_validate({d.points, d.values}, exponential, trend, cvo);
    cvo.neighbourhood = tesk::Neighbourhood{.nmax = 100};
    const tesk::CrossValidation cvl =
        tesk::cross_validate({d.points, d.values}, exponential, trend, cvo);
    // Datum 7 left out by hand.
    const std::size_t out = 6;
    tesk::Points rest;
    std::vector<double> z, c;
    for (std::size_t i = 0; i < d.values.size(); ++i)
      if (i != out) {
        rest.x.push_back(d.points.x[i]);
        rest.y.push_back(d.points.y[i]);
        z.push_back(d.values[i]);
        c.push_back(cov[i]);
      }
    tesk::KrigingOptions without = options;
    // The box of all 25 data, not of the 24 that remain: it must still hold the datum left out if
    // that one lies on the edge.
    without.region = tesk::bounding_box(d.points);
    // The covariate column has to lose the same datum as the points and values, or its rows would
    // no longer line up with them.
    if (!without.variant.drift.empty()) without.variant.drift[0].values = c;
    tesk::PredictOptions at_out;
    const std::vector<double> c_out{cov[out]};
    if (!without.variant.drift.empty()) at_out.drift = {c_out};
    const tesk::Prediction p =
        tesk::KrigingFit({rest, z}, exponential, trend, without)
            .predict(tesk::Points{{d.points.x[out]}, {d.points.y[out]}},
                     at_out);
    // Dubrule's identity (mean, drift) to rounding; lognormal refits.
    EXPECT_NEAR(cv.pred[out], p.pred[0], 1e-9) << v;
    EXPECT_NEAR(cv.se[out], p.se[0], 1e-9) << v;
    EXPECT_NEAR(cvl.pred[out], p.pred[0], 1e-9) << v;
    EXPECT_NEAR(cvl.se[out], p.se[0], 1e-9) << v;
    EXPECT_EQ(cv.missing, 0u);
    // k-fold, globally and locally: each fold with its own covariates.
    cvo.folds = 5;
    for (const bool local : {false, true}) {
      if (!local) cvo.neighbourhood.reset();
      const tesk::CrossValidation folds =
          tesk::cross_validate({d.points, d.values}, exponential, trend, cvo);
      EXPECT_EQ(folds.missing, 0u) << v;
      EXPECT_LT(folds.rmse, 3 * cv.rmse) << v;
    }
  }
}

// Conditional simulation with a known mean and with external drift: over
// many realisations (fixed seed) the mean at a target approaches the
// kriged value and the variance the kriging variance; bounds of 4
// standard errors of the mean and 15 % of the variance for 2000
// realisations.
TEST(KrigingVariants, ConditionalSimulationMatchesTheKrigedMoments) {
  const auto d = tesk_test::scattered_data(
      12, 0, 0, 100, 23, [](double x, double, tesk_test::Deviates &r) {
        return 2 + 0.01 * x + r.uniform(-0.5, 0.5);
      });
  std::vector<double> cov;
  for (double x : d.points.x) cov.push_back(std::sqrt(x + 1));
  // Listed as all x, then all y: the targets are (37.5, 62.5) and (80.1, 15.3).
  const tesk::Points at{{37.5, 80.1}, {62.5, 15.3}};
  std::vector<double> cov_at;
  for (double x : at.x) cov_at.push_back(std::sqrt(x + 1));
  const tesk::Model model = tesk::parse_model("0.05 Nug + 1 Exp(30)");
  std::vector<tesk::KrigingVariant> variants(2);
  variants[0].mean = 2.5;
  variants[1].drift = {{"c", cov}};
  for (const tesk::KrigingVariant &variant : variants) {
    const tesk::Trend trend =
        variant.mean ? tesk::Trend::none() : tesk::Trend::degree(0);
    // The simulation and the kriging fit below get the same variant, trend and covariates at the
    // targets; the moments can agree only if both describe the same conditional distribution.
    tesk::SimulationOptions sim = tesk_test::simulation_options(99, 2000);
    sim.variant = variant;
    if (!variant.drift.empty()) sim.drift = {cov_at};
    const tesk::Realisations r =
        tesk::simulate_conditional({d.points, d.values}, model, trend, at, sim);
    tesk::KrigingOptions options;
    options.variant = variant;
    tesk::PredictOptions run;
    // Empty for the known mean, which has no covariate to supply.
    run.drift = sim.drift;
    const tesk::Prediction k =
        tesk::KrigingFit({d.points, d.values}, model, trend, options)
            .predict(at, run);
    for (std::size_t t = 0; t < at.size(); ++t) {
      double sum = 0, sum2 = 0;
      for (std::size_t i = 0; i < r.count; ++i) {
        sum += r.at(i, t);
        sum2 += r.at(i, t) * r.at(i, t);
      }
      const double mean = sum / double(r.count);
      // The unbiased sample variance from the two sums.
      const double var = (sum2 - sum * mean) / double(r.count - 1);
      // With 2000 realisations the allowed gap in the mean is 4 / sqrt(2000), about 0.09 of the
      // kriging standard error. For a normal variable the sample variance has a relative standard
      // error of sqrt(2 / 1999), about 3.2 %, so 15 % is between 4 and 5 of those.
      EXPECT_NEAR(mean, k.pred[t], 4 * k.se[t] / std::sqrt(double(r.count)));
      EXPECT_NEAR(var, k.se[t] * k.se[t], 0.15 * k.se[t] * k.se[t]);
    }
  }
}

// Each bad input with the words its message must carry.
TEST(KrigingVariants, BadInputsAreRefusedByName) {
  const tesk::Points data{{0, 10, 20, 30, 5}, {0, 5, 0, 8, 20}};
  // The third value is zero for the lognormal case. The case of a lognormal fit with a linear
  // trend uses these values too, so its expected message also requires the trend to be checked
  // before the values.
  const std::vector<double> z{2, 5, 0, 3, 1};
  // dist is a valid covariate, used further down. flat is a multiple of the constant term, so the
  // design cannot tell the two apart.
  const std::vector<double> dist{1, 2, 3, 4, 5}, flat(5, 7.0);
  // Exactly twice the x of each point, hence collinear only with a trend that contains x.
  const std::vector<double> twice_x{0, 20, 40, 60, 10};
  // The NaN is at index 2, which the message counts from 1 as data point 3.
  const std::vector<double> with_nan{1, 2, NAN, 4, 5};
  // message is a part of the expected text, not the whole; what labels the case in a failure.
  struct Case {
    const char *what;
    tesk::KrigingVariant variant;
    tesk::Trend trend;
    const char *message;
  };
  // Applies set to a default variant, so each case departs from the defaults in just the field it
  // names.
  auto variant = [](auto set) {
    tesk::KrigingVariant v;
    set(v);
    return v;
  };
  const std::vector<Case> cases{
      {"mean with a trend", variant([](auto &v) { v.mean = 1.0; }),
       tesk::Trend::degree(1), "no trend, got 3 trend terms"},
      {"constant covariate", variant([&](auto &v) {
         v.drift = {{"flat", flat}};
       }),
       tesk::Trend::degree(0), "covariate 'flat' is the same at every"},
      {"covariate collinear with x", variant([&](auto &v) {
         // A linear trend contributes the columns 1, x and y, which makes the covariate column 4
         // of 4; the constant and y alone would leave it independent.
         v.drift = {{"twice_x", twice_x}};
       }),
       tesk::Trend::degree(1), "covariate 'twice_x' (design column 4 of 4)"},
      {"NaN in a covariate", variant([&](auto &v) {
         v.drift = {{"dist", with_nan}};
       }),
       tesk::Trend::degree(0), "'dist' at data point 3 is not finite"},
      {"lognormal with a zero", variant([](auto &v) { v.lognormal = true; }),
       tesk::Trend::degree(0), "value 3 is 0; the logarithm needs values > 0"},
      {"lognormal with a linear trend",
       variant([](auto &v) { v.lognormal = true; }), tesk::Trend::degree(1),
       "the trend must be the constant alone"},
      {"an empty block", variant([](auto &v) {
         v.block = tesk::Block{0, 10, 4};
       }),
       tesk::Trend::degree(0), "block: width and height must be finite"},
  };
  for (const Case &c : cases) {
    tesk::KrigingOptions options;
    options.variant = c.variant;
    // The fit must throw at construction. An exception of another type is not caught here and
    // fails the test as well.
    try {
      const tesk::KrigingFit fit({data, z}, exponential, c.trend, options);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const tesk::InvalidArgument &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
  // Covariates missing at the new locations, or not finite there.
  tesk::KrigingOptions options;
  options.variant.drift = {{"dist", dist}};
  // Built outside any try block: this fit is valid, and only its predictions are to be refused.
  const tesk::KrigingFit fit({data, z}, exponential, tesk::Trend::degree(0),
                             options);
  const tesk::Points at{{1, 2}, {1, 2}};
  try {
    fit.predict(at);
    ADD_FAILURE() << "no covariates at the new locations accepted";
  } catch (const tesk::InvalidArgument &e) {
    // The full text is compared here, so any change of wording in the library must be made here
    // too.
    EXPECT_STREQ(e.what(),
                 "drift: the data have 1 covariate ('dist'), the new "
                 "locations 0 covariates; give the new locations the same "
                 "covariates as the data");
  }
  tesk::PredictOptions run;
  // An infinity is refused, while a NaN counts as missing. The message must therefore name
  // location 2, counted from 1, although location 3 is not finite either.
  const std::vector<double> infinite_at{1, INFINITY, NAN};
  run.drift = {infinite_at};
  try {
    fit.predict(tesk::Points{{1, 2, 3}, {1, 2, 3}}, run);
    ADD_FAILURE() << "an infinite covariate accepted";
  } catch (const tesk::InvalidArgument &e) {
    EXPECT_NE(std::string(e.what()).find("'dist' at new location 2 is not finite: inf"),
              std::string::npos)
        << e.what();
  }
}

// A missing (NaN) covariate at a new location: no prediction there,
// counted, and the other locations as predicted without it, in global and
// local kriging, on points and on a grid.
TEST(KrigingVariants, MissingCovariatesLeaveTheirLocationsOut) {
  const tesk::Points data = tesk_test::uniform_points(40, 0, 10, 7);
  std::vector<double> z(40), dist(40);
  for (std::size_t i = 0; i < 40; ++i) {
    dist[i] = std::sqrt(1 + data.x[i] * data.y[i]);
    z[i] = std::sin(data.x[i]) + 0.3 * dist[i];
  }
  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Exp(3)");
  tesk::KrigingOptions options;
  options.variant.drift = {{"dist", dist}};
  const tesk::KrigingFit global({data, z}, model, tesk::Trend::degree(0), options);
  tesk::Neighbourhood near;
  // 15 of the 40 data, so neighbourhoods are true subsets here and the local path differs from the
  // global one.
  near.nmax = 15;
  const tesk::LocalKriging local({data, z}, model, tesk::Trend::degree(0), near,
                                 options);
  const tesk::Grid grid{0.5, 0.5, 2, 2, 4, 3};  // 12 cells, x fastest
  const tesk::Points cells = grid.points();
  // covariate covers all 12 cells, with gaps; kept and kept_covariate hold the 9 cells that have a
  // value, in the same order.
  std::vector<double> covariate(12), kept_covariate;
  tesk::Points kept;
  for (std::size_t i = 0; i < 12; ++i) {
    covariate[i] = std::sqrt(1 + cells.x[i] * cells.y[i]);
    // The first cell, one inside and the last, so that gaps at both ends and in the middle of the
    // run are covered.
    if (i == 0 || i == 5 || i == 11) {
      covariate[i] = NAN;
      continue;
    }
    kept.x.push_back(cells.x[i]);
    kept.y.push_back(cells.y[i]);
    kept_covariate.push_back(covariate[i]);
  }
  // Both runs use two threads; only their covariates differ.
  tesk::PredictOptions all = tesk_test::on_threads(2), some = all;
  all.drift = {covariate};
  some.drift = {kept_covariate};
  // p comes from all 12 cells, alone from the 9 kept ones. missing counts every location without a
  // prediction, so it must be the 3 gaps plus whatever the run without them already misses.
  const auto check = [&](const tesk::Prediction &p, const tesk::Prediction &alone) {
    EXPECT_EQ(p.missing_drift, 3u);
    EXPECT_EQ(p.missing, 3u + alone.missing);
    // i walks all cells and j only the kept ones: i = 1 pairs with j = 0, i = 4 with j = 3, i = 6
    // with j = 4 and i = 10 with j = 8.
    for (std::size_t i = 0, j = 0; i < 12; ++i) {
      if (std::isnan(covariate[i])) {
        EXPECT_TRUE(std::isnan(p.pred[i]) && std::isnan(p.se[i])) << i;
        continue;
      }
      EXPECT_TRUE(tesk_test::same_bits({&p.pred[i], 1}, {&alone.pred[j], 1})) << i;
      // j advances here, in the last use of the pair; the check of pred before it needs the old
      // value.
      EXPECT_TRUE(tesk_test::same_bits({&p.se[i], 1}, {&alone.se[j++], 1})) << i;
    }
  };
  check(global.predict(cells, all), global.predict(kept, some));
  // The same 12 cells given as a grid; the reference is still the list of points, so both forms of
  // input must agree to the bit.
  check(global.predict(grid, all), global.predict(kept, some));
  check(local.predict(cells, all), local.predict(kept, some));
  // Every covariate missing: nothing predicted, nothing refused.
  const std::vector<double> none(12, NAN);
  all.drift = {none};
  const tesk::Prediction empty = global.predict(cells, all);
  EXPECT_EQ(empty.missing_drift, 12u);
  EXPECT_TRUE(std::all_of(empty.pred.begin(), empty.pred.end(),
                          [](double v) { return std::isnan(v); }));
}

// Columns of a CSV file written by R's write.csv, by header name.
std::vector<std::vector<double>> read_columns(
    const std::string &path, const std::vector<std::string> &names) {
  // A file that cannot be opened gives an empty column for each name, not an error.
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  std::vector<std::string> header;
  // The stream keeps its own copy of the text, so line can be reused for the fields. write.csv
  // puts header names in quotes, and substr strips them: "zinc" with its quotes has 6 characters,
  // of which the middle 4 are kept. No field may contain a comma.
  for (std::stringstream s(line); std::getline(s, line, ',');)
    header.push_back(line.substr(1, line.size() - 2));
  // A name not found gets the index header.size(), one past the last column; row.at below then
  // throws on the first row instead of returning a wrong column.
  std::vector<int> index;
  for (const std::string &name : names)
    index.push_back(
        int(std::find(header.begin(), header.end(), name) - header.begin()));
  std::vector<std::vector<double>> columns(names.size());
  while (std::getline(in, line)) {
    // Every field is parsed, needed or not, so that positions in the row match those in the
    // header. strtod gives 0 for text such as a quoted row name.
    std::vector<double> row;
    for (std::stringstream s(line); std::getline(s, line, ',');)
      row.push_back(std::strtod(line.c_str(), nullptr));
    for (std::size_t k = 0; k < names.size(); ++k)
      columns[k].push_back(row.at(index[k]));
  }
  return columns;
}

// gstat on meuse: the data, a tenth of meuse.grid and gstat's results,
// written once by variants_gstat.R; empty when R, gstat or sp is missing.
struct Meuse {
  // Set only once the script has succeeded, so an empty folder marks the results as unavailable.
  std::string folder;
  tesk::Points data, grid;
  // The first two follow the order of data, the third that of grid.
  std::vector<double> log_zinc, sqrt_dist, grid_sqrt_dist;
  bool available() const { return !folder.empty(); }
  struct Result {
    std::vector<double> pred, se;
  };
  // Reads the file on each call. gstat reports kriging variances, so their roots are taken to
  // compare with se.
  Result gstat(const std::string &name) const {
    const auto c = read_columns(folder + "/" + name + ".csv", {"pred", "var"});
    Result r{c[0], {}};
    for (double v : c[1]) r.se.push_back(std::sqrt(v));
    return r;
  }
};

// The static local runs the R script on the first call only, and later callers share the result.
// It lasts until the program ends, so references and views into it stay valid throughout a test.
const Meuse &meuse() {
  static const Meuse m = [] {
    Meuse m;
    // A writable array, not a pointer to a literal: mkdtemp replaces the six X in place with a
    // unique suffix.
    char folder[] = "/tmp/tesk-variants-XXXXXX";
    if (mkdtemp(folder) == nullptr) return m;
    // TESK_GSTAT_SCRIPT is a macro with the path of the script, set outside this code. The script
    // gets the folder as its argument, and its output is discarded because a failure only leads to
    // a skip.
    const std::string command = std::string("Rscript ") + TESK_GSTAT_SCRIPT +
                                " " + folder + " > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return m;
    m.folder = folder;
    const auto d =
        read_columns(m.folder + "/meuse.csv", {"x", "y", "zinc", "dist"});
    m.data = {d[0], d[1]};
    for (std::size_t i = 0; i < d[0].size(); ++i) {
      // The variable is kriged as log zinc and the covariate is the root of the distance; the
      // grid's distances below get the same root, as the drift must mean the same at the data and
      // at the new locations.
      m.log_zinc.push_back(std::log(d[2][i]));
      m.sqrt_dist.push_back(std::sqrt(d[3][i]));
    }
    const auto g = read_columns(m.folder + "/grid.csv", {"x", "y", "dist"});
    m.grid = {g[0], g[1]};
    for (double v : g[2]) m.grid_sqrt_dist.push_back(std::sqrt(v));
    return m;
  }();
  return m;
}

// Predictions and standard errors within 1e-4 of gstat's: the covariance
// table interpolates within 1e-6 of the sill, and the kriging weights
// amplify that error by the conditioning of the system (gstat evaluates
// the model exactly).
void expect_as_gstat(const tesk::Prediction &p, const Meuse::Result &g,
                     const char *what) {
  // Stops this helper before the loop would read past the shorter vector; the calling test goes
  // on.
  ASSERT_EQ(p.pred.size(), g.pred.size()) << what;
  // Keeps only the largest deviations, so a mismatch is reported once for each quantity rather
  // than once per grid cell.
  double worst_pred = 0, worst_se = 0;
  for (std::size_t i = 0; i < g.pred.size(); ++i) {
    worst_pred = std::max(worst_pred, std::fabs(p.pred[i] - g.pred[i]));
    worst_se = std::max(worst_se, std::fabs(p.se[i] - g.se[i]));
  }
  EXPECT_LT(worst_pred, 1e-4) << what;
  EXPECT_LT(worst_se, 1e-4) << what;
}

const tesk::Model meuse_model = tesk::parse_model("0.05 Nug + 0.59 Sph(897)");

TEST(KrigingVariantsAgainstGstat, MeuseSimpleDriftAndBlocks) {
  const Meuse &m = meuse();
  // Skipped rather than failed: the dense comparisons above do not need R.
  if (!m.available()) GTEST_SKIP() << "R with gstat and sp is not installed";
  const tesk::DataView data{m.data, m.log_zinc};
  {
    tesk::KrigingOptions o;
    o.variant.mean = 5.9;
    expect_as_gstat(tesk::KrigingFit(data, meuse_model, tesk::Trend::none(), o)
                        .predict(m.grid),
                    m.gstat("simple"), "simple kriging, beta = 5.9");
  }
  {
    // The trend is the constant alone; the covariate adds the second design column. The root is
    // already taken on both sides, so the name is only a label.
    tesk::KrigingOptions o;
    o.variant.drift = {{"sqrt(dist)", m.sqrt_dist}};
    tesk::PredictOptions run;
    run.drift = {m.grid_sqrt_dist};
    expect_as_gstat(
        tesk::KrigingFit(data, meuse_model, tesk::Trend::degree(0), o)
            .predict(m.grid, run),
        m.gstat("drift"), "external drift on sqrt(dist)");
  }
  // One set of block options serves both the global and the local fit below.
  tesk::KrigingOptions o;
  o.variant.block = tesk::Block{40, 40, 4};
  expect_as_gstat(tesk::KrigingFit(data, meuse_model, tesk::Trend::degree(0), o)
                      .predict(m.grid),
                  m.gstat("block"), "block = c(40, 40)");
  // Unlike the earlier test of local against global kriging, nmax = 30 restricts the data here, so
  // the choice of neighbours has to agree with gstat's as well.
  expect_as_gstat(tesk::LocalKriging(data, meuse_model, tesk::Trend::degree(0),
                                     {.nmax = 30}, o)
                      .predict(m.grid),
                  m.gstat("block_local"), "block = c(40, 40), nmax = 30");
}

}  // namespace
