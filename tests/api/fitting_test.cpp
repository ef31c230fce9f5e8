// Variogram model fitting: recovery of known parameters, optimality of the
// result against the weighted sum of squares computed here, starting
// values, and errors.
#include "api_fixtures.h"
#include "tesk/fitting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "bad_input.h"
#include "tesk/simulation.hpp"

namespace {

using tesk_test::fields_of;

using tesk::FitWeights;
using tesk::Model;
using tesk_test::Kind;

// A semivariogram table of one direction: the zero lag (skipped by the
// fit), then lags at h = 1, 2, ..., 20 with 40 + 10 h pairs and the
// model's semivariance times (1 + noise(h)).
tesk::ExperimentalVariogram table(
    const Model &m, double (*noise)(int h),
    tesk::Estimator e = tesk::Estimator::semivariogram) {
  tesk::ExperimentalVariogram v;
  v.lag_size = 1;
  v.n_lags = 19;
  v.directions = {tesk::Direction{}};
  v.variograms = {{0, 0, e}};
  for (auto *a : {&v.npairs, &v.dist, &v.gamma, &v.tail_mean, &v.head_mean,
                  &v.tail_var, &v.head_var})
    a->assign(v.classes(), 0.0);
  v.npairs[0] = 25;  // self-pairs at distance 0
  for (int h = 1; h <= 20; ++h) {
    v.npairs[h] = 40 + 10 * h;
    v.dist[h] = h;
    v.gamma[h] = m.semivariance(h) * (1 + noise(h));
  }
  return v;
}

double no_noise(int) { return 0; }
// A fixed pattern of +-4 %, the same for every run.
double known_noise(int h) { return 0.04 * std::sin(2.3 * h * h); }

double weighted_sse(const tesk::ExperimentalVariogram &v, const Model &m,
                    FitWeights w) {
  double sse = 0;
  for (std::size_t l = 1; l < v.classes(); ++l) {
    const double g = m.semivariance(v.dist[l]), r = g - v.gamma[l];
    const double weight = w == FitWeights::cressie
                              ? v.npairs[l] / (g * g)
                              : v.npairs[l] / (v.dist[l] * v.dist[l]);
    sse += weight * r * r;
  }
  return sse;
}

void expect_parameters(const Model &fitted, const Model &truth,
                       double tolerance) {
  ASSERT_EQ(fitted.structures.size(), truth.structures.size());
  for (std::size_t k = 0; k < truth.structures.size(); ++k) {
    const auto &f = fitted.structures[k], &t = truth.structures[k];
    EXPECT_NEAR(f.psill, t.psill, tolerance * truth.sill()) << k;
    if (t.type != tesk::StructureType::nugget) {
      EXPECT_NEAR(f.range, t.range, tolerance * t.range) << k;
    }
  }
}

// The truth's structures with every partial sill and range 0: the fit
// takes its starting values from the data.
Model zero_start(const Model &truth) {
  Model m = truth;
  for (auto &s : m.structures) s.psill = s.range = 0;
  return m;
}

TEST(Fit, StartModelTextTakesZerosForValuesFromTheData) {
  EXPECT_EQ(
      tesk::parse_start_model("0 Nug + 0 Sph(0, anis = (30, 0.5))"),
      zero_start(tesk::parse_model("1 Nug + 1 Sph(1, anis = (30, 0.5))")));
  EXPECT_EQ(tesk::parse_start_model("1 Nug + 2 Exp(3)"),
            tesk::parse_model("1 Nug + 2 Exp(3)"));
  tesk_test::expect_failures({
      {"negative", [] { tesk::parse_start_model("0 Nug + 1 Sph(-1)"); },
       Kind::invalid, "model structure 2 (Sph): range must be > 0, got -1"},
      {"syntax", [] { tesk::parse_start_model("0 Nug + Sph(0)"); }, Kind::parse,
       "model text, position 8: expected a number (partial sill)"},
  });
}

// Exact semivariances: the fit ends at the model that made them. 1e-6 is
// far above the solver's stopping tolerances (1e-10 on the logarithms)
// and far below any wrong answer.
TEST(Fit, RecoversTheModelFromExactSemivariances) {
  struct Case {
    const char *truth, *start;  // start nullptr: from the data
  } cases[] = {
      {"0.2 Nug + 1.5 Sph(12)", "0.1 Nug + 1 Sph(5)"},
      {"0.3 Nug + 2 Exp(4)", "1 Nug + 1 Exp(10)"},
      {"1 Gau(6)", "3 Gau(2)"},
      {"0.1 Nug + 1 Mat(3, nu = 1.5)", "0.5 Nug + 0.5 Mat(8, nu = 1.5)"},
      {"0.5 Nug + 1 Exp(3)", nullptr},
      {"2 Sph(9, anis = (30, 0.5))", nullptr},
  };
  for (const Case &c : cases)
    for (FitWeights w : {FitWeights::npairs_h2, FitWeights::cressie}) {
      SCOPED_TRACE(testing::Message() << c.truth << ", weights " << int(w));
      const Model truth = tesk::parse_model(c.truth);
      const Model start =
          c.start ? tesk::parse_model(c.start) : zero_start(truth);
      tesk::FitOptions o;
      o.weights = w;
      const tesk::FittedModel f =
          tesk::fit_variogram(table(truth, no_noise), start, o);
      EXPECT_TRUE(f.converged);
      EXPECT_GT(f.iterations, 0u);
      expect_parameters(f.model, truth, 1e-6);
      EXPECT_EQ(f.model.anisotropy(), truth.anisotropy());
      EXPECT_LT(f.weighted_sse, 1e-12);
    }
}

// With noise the answer is the minimum of the weighted sum of squares:
// moving any parameter by 0.1 % either way does not lower the sum
// computed here. With +-4 % noise on 20 lags the parameters stay within
// 10 % of the truth.
TEST(Fit, NoisySemivariancesGiveTheWeightedLeastSquaresMinimum) {
  const Model truth = tesk::parse_model("0.2 Nug + 1.5 Sph(12)");
  const tesk::ExperimentalVariogram v = table(truth, known_noise);
  for (FitWeights w : {FitWeights::npairs_h2, FitWeights::cressie}) {
    SCOPED_TRACE(int(w));
    tesk::FitOptions o;
    o.weights = w;
    const tesk::FittedModel f = tesk::fit_variogram(v, zero_start(truth), o);
    expect_parameters(f.model, truth, 0.1);
    const double sse = weighted_sse(v, f.model, w);
    EXPECT_NEAR(f.weighted_sse, sse, 1e-12 * sse);
    for (std::size_t k = 0; k < truth.structures.size(); ++k)
      for (int is_range = 0; is_range < 2; ++is_range)
        for (double step : {0.999, 1.001}) {
          Model moved = f.model;
          auto &s = moved.structures[k];
          if (is_range && s.type == tesk::StructureType::nugget) continue;
          (is_range ? s.range : s.psill) *= step;
          EXPECT_GE(weighted_sse(v, moved, w), sse)
              << "structure " << k << (is_range ? " range" : " sill") << step;
        }
  }
}

// A nugget the data do not have goes to 0 (it cannot reach it: the fit
// works on logarithms) and the fit still converges.
TEST(Fit, AbsentNuggetShrinksToZero) {
  const tesk::FittedModel f =
      tesk::fit_variogram(table(tesk::parse_model("1.5 Sph(12)"), no_noise),
                          tesk::parse_model("0.5 Nug + 1 Sph(5)"));
  EXPECT_TRUE(f.converged);
  EXPECT_LT(f.model.structures[0].psill, 1e-6);
  EXPECT_NEAR(f.model.structures[1].psill, 1.5, 1e-6);
  EXPECT_NEAR(f.model.structures[1].range, 12, 1e-5);
}

TEST(Fit, FixedParametersStay) {
  const Model truth = tesk::parse_model("0.2 Nug + 1.5 Exp(4)");
  const tesk::ExperimentalVariogram v = table(truth, no_noise);
  tesk::FitOptions sills_only;
  sills_only.fit_ranges = false;
  tesk::FittedModel f =
      tesk::fit_variogram(v, tesk::parse_model("1 Nug + 1 Exp(4)"), sills_only);
  expect_parameters(f.model, truth, 1e-6);
  tesk::FitOptions nothing = sills_only;
  nothing.fit_sills = false;
  const Model start = tesk::parse_model("1 Nug + 1 Exp(8)");
  f = tesk::fit_variogram(v, start, nothing);
  EXPECT_EQ(f.model, start);
  EXPECT_EQ(f.iterations, 0u);
  EXPECT_DOUBLE_EQ(f.weighted_sse,
                   weighted_sse(v, start, FitWeights::npairs_h2));
}

// A start already at the weighted least-squares minimum is converged: the
// solver finds no step that lowers the sum, which is what a minimum is.
// Exact semivariances put the minimum at the truth; noisy ones where a
// first fit ended.
TEST(Fit, StartAtTheMinimumIsConverged) {
  const Model truth = tesk::parse_model("0.2 Nug + 1.5 Exp(4)");
  for (double (*noise)(int) : {no_noise, known_noise})
    for (bool ranges : {false, true}) {
      SCOPED_TRACE(std::string(noise == no_noise ? "exact" : "noisy") +
                   (ranges ? ", sills and ranges" : ", sills"));
      const tesk::ExperimentalVariogram v = table(truth, noise);
      tesk::FitOptions o;
      o.fit_ranges = ranges;
      const tesk::FittedModel first = tesk::fit_variogram(v, truth, o);
      EXPECT_TRUE(first.converged);
      const tesk::FittedModel again = tesk::fit_variogram(v, first.model, o);
      EXPECT_TRUE(again.converged);
      EXPECT_TRUE(again.diagnostics.empty())
          << again.diagnostics.front().message;
      expect_parameters(again.model, first.model, 1e-6);
      EXPECT_LE(again.weighted_sse, first.weighted_sse);
    }
}

// Semivariograms of 64 seeded realisations on a 20 x 20 grid of spacing
// 3, averaged lag by lag, then fitted from starting values taken from the
// data. Over other seeds the estimates spread by a few percent; the
// tolerances are about three times that spread. The minor range gets 15 %:
// its direction holds fewer pairs at short lags.
TEST(Fit, RecoversParametersFromSimulatedFields) {
  tesk::Grid grid;
  grid.dx = grid.dy = 3;
  grid.nx = grid.ny = 20;
  const tesk::Points points = grid.points();
  auto averaged = [&](const Model &truth, const tesk::VariogramOptions &o) {
    tesk::SimulationOptions so;
    so.seed = 1;
    so.realisations = 64;
    const auto fields = fields_of(tesk::simulate(points, truth, so));
    tesk::ExperimentalVariogram mean;
    for (std::size_t r = 0; r < fields.size(); ++r) {
      const tesk::ExperimentalVariogram v =
          tesk::experimental_variogram(tesk::make_sample(points, fields[r]),
                                       tesk::Estimator::semivariogram, o);
      if (r == 0) {
        mean = v;
      } else {
        for (std::size_t e = 0; e < v.gamma.size(); ++e)
          mean.gamma[e] += v.gamma[e];
      }
    }
    for (double &g : mean.gamma) g /= double(fields.size());
    return mean;
  };
  tesk::VariogramOptions o;
  o.lag_size = 2;
  o.n_lags = 15;

  const Model truth = tesk::parse_model("0.1 Nug + 1 Sph(15)");
  const tesk::FittedModel f =
      tesk::fit_variogram(averaged(truth, o), zero_start(truth));
  expect_parameters(f.model, truth, 0.1);

  // Along and across the major axis of an anisotropic field: the major
  // range, and the minor range = ratio * major range.
  const Model anisotropic = tesk::parse_model("1 Exp(6, anis = (30, 0.5))");
  o.directions = {{30, 10, tesk::unlimited}, {120, 10, tesk::unlimited}};
  const tesk::ExperimentalVariogram v = averaged(anisotropic, o);
  const Model isotropic = zero_start(tesk::parse_model("1 Exp(1)"));
  const Model major = tesk::fit_variogram(v, isotropic, {}, 0).model;
  const Model minor = tesk::fit_variogram(v, isotropic, {}, 1).model;
  EXPECT_NEAR(major.sill(), 1, 0.1);
  EXPECT_NEAR(minor.sill(), 1, 0.1);
  EXPECT_NEAR(major.structures[0].range, 6, 0.6);
  EXPECT_NEAR(minor.structures[0].range, 3, 0.45);
  // The same as one call: the major fit with the ranges' ratio.
  const tesk::AnisotropyEstimate a = tesk::estimate_anisotropy(v, isotropic);
  EXPECT_EQ(a.along_major.model, major);
  EXPECT_EQ(a.ratio, minor.structures[0].range / major.structures[0].range);
  EXPECT_EQ(a.model.structures[0].anisotropy, (tesk::Anisotropy{30, a.ratio}));
  EXPECT_EQ(a.model.structures[0].range, major.structures[0].range);
}

// Two directions whose variograms differ in range only (geometric
// anisotropy) give their ranges' ratio and nothing to report; differing
// in sill (zonal), the estimate says so, with the minor range refitted at
// the major's sill.
TEST(Fit, AnisotropyEstimateReportsDifferentSills) {
  const auto two = [](const Model &along0, const Model &along90) {
    tesk::ExperimentalVariogram v = table(Model{}, no_noise);
    v.directions = {{0, 45, tesk::unlimited}, {90, 45, tesk::unlimited}};
    for (auto *a : {&v.npairs, &v.dist, &v.gamma, &v.tail_mean, &v.head_mean,
                    &v.tail_var, &v.head_var})
      a->assign(2 * v.classes(), 0.0);
    for (std::size_t d = 0; d < 2; ++d)
      for (int h = 1; h <= 20; ++h) {
        const std::size_t k = v.index(d, 0, std::size_t(h));
        v.npairs[k] = 40 + 10 * h;
        v.dist[k] = h;
        v.gamma[k] = (d == 0 ? along0 : along90).semivariance(h);
      }
    return v;
  };
  const Model start = zero_start(tesk::parse_model("1 Sph(1)"));
  const tesk::AnisotropyEstimate geometric = tesk::estimate_anisotropy(
      two(tesk::parse_model("1 Sph(12)"), tesk::parse_model("1 Sph(6)")), start);
  EXPECT_NEAR(geometric.ratio, 0.5, 1e-3);
  EXPECT_TRUE(geometric.diagnostics.empty());

  const tesk::AnisotropyEstimate zonal = tesk::estimate_anisotropy(
      two(tesk::parse_model("1 Sph(12)"), tesk::parse_model("2 Sph(12)")), start);
  EXPECT_NEAR(zonal.ratio, 1, 1e-3);
  ASSERT_EQ(zonal.diagnostics.size(), 1u);
  EXPECT_EQ(zonal.diagnostics[0].issue, tesk::FitIssue::sills_differ);
  const std::string &m = zonal.diagnostics[0].message;
  EXPECT_NE(m.find("differ (1 and 2): zonal anisotropy"), std::string::npos) << m;
  EXPECT_NE(m.find("the range ratio 1 compares"), std::string::npos) << m;
  // At sill 1 the curve 2 Sph(12) reaches 1 at h = 3.9 (1.5 u - 0.5 u^3 =
  // 0.5, u = h / 12): the held fit's range is far shorter than 12.
  const std::size_t at = m.find("along azimuth 90 is ");
  ASSERT_NE(at, std::string::npos) << m;
  const double held = std::stod(m.substr(at + 20));
  EXPECT_GT(held, 3.0);
  EXPECT_LT(held, 9.0);
  // The model is the major fit with the ranges' ratio, as before.
  EXPECT_EQ(zonal.model.structures[0].range,
            zonal.along_major.model.structures[0].range);
}

// An anisotropic model fitted along an azimuth 45 degrees off its major
// axis: the semivariances there are those of the distance scaled by
// sqrt(cos^2 45 + sin^2 45 / 0.5^2) = sqrt(2.5), written out here rather
// than through the API's transformation. The fit must find the model's
// own range, not the range seen along that azimuth.
TEST(Fit, AnisotropicModelIsSeenAlongTheDirection) {
  const double stretch = std::sqrt(2.5);
  auto seen = [&](double h) {
    return 0.2 + 1.0 * (1 - std::exp(-h * stretch / 10));
  };
  tesk::ExperimentalVariogram v = table(Model{}, no_noise);
  v.directions = {{75, 15, tesk::unlimited}};
  for (int h = 1; h <= 20; ++h) v.gamma[h] = seen(h);
  const Model truth =
      tesk::parse_model("0.2 Nug + 1 Exp(10, anis = (30, 0.5))");
  for (double h : {0.5, 3.0, 17.0})
    EXPECT_NEAR(tesk::semivariance_along(truth, v.directions[0], h), seen(h),
                1e-14);
  const tesk::FittedModel f = tesk::fit_variogram(
      v, tesk::parse_start_model("0 Nug + 0 Exp(0, anis = (30, 0.5))"));
  EXPECT_TRUE(f.converged);
  EXPECT_TRUE(f.diagnostics.empty());
  expect_parameters(f.model, truth, 1e-6);

  // Over all directions: along the major axis.
  EXPECT_EQ(tesk::semivariance_along(truth, tesk::Direction{}, 5.0),
            truth.semivariance(5.0));
  const Model isotropic = tesk::parse_model("0.2 Nug + 1 Exp(10)");
  EXPECT_EQ(tesk::semivariance_along(isotropic, v.directions[0], 5.0),
            isotropic.semivariance(5.0));
}

// A semivariogram that keeps rising: the spherical fit runs beyond the
// data's extent with a sill far above the sample variance, and says so.
TEST(Fit, DiagnosticsFlagARunawayFit) {
  tesk::ExperimentalVariogram v = table(Model{}, no_noise);
  for (int h = 1; h <= 20; ++h) v.gamma[h] = 0.1 * h;
  v.extent = 25;
  v.variances = {0.2};
  const tesk::FittedModel f =
      tesk::fit_variogram(v, tesk::parse_start_model("0 Sph(0)"));
  auto has = [&](tesk::FitIssue issue) {
    for (const tesk::FitDiagnostic &d : f.diagnostics)
      if (d.issue == issue) return true;
    return false;
  };
  EXPECT_GT(f.model.structures[0].range, 25);
  EXPECT_TRUE(has(tesk::FitIssue::range_beyond_extent));
  EXPECT_TRUE(has(tesk::FitIssue::sill_dwarfs_variance));
  // The model the data support draws no warning.
  const Model sph = tesk::parse_model("0.1 Nug + 1 Sph(8)");
  tesk::ExperimentalVariogram good = table(sph, known_noise);
  good.extent = 25;
  good.variances = {1.0};
  EXPECT_TRUE(tesk::fit_variogram(good, zero_start(sph)).diagnostics.empty());
}

TEST(Fit, BadInputs) {
  const Model sph = tesk::parse_model("1 Sph(5)");
  const tesk::ExperimentalVariogram v = table(sph, no_noise);
  tesk::ExperimentalVariogram cov =
      table(sph, no_noise, tesk::Estimator::covariance);
  tesk::ExperimentalVariogram sparse = v;
  for (std::size_t l = 2; l < sparse.classes(); ++l) sparse.npairs[l] = 0;
  Model bad_nu = tesk::parse_model("1 Mat(5)");
  bad_nu.structures[0].nu = -1;
  tesk::FitOptions brief;
  brief.max_iterations = 2;
  tesk::ExperimentalVariogram zero = v, flat = v;
  for (std::size_t l = 1; l < v.classes(); ++l) {
    zero.gamma[l] = 0;
    flat.gamma[l] = 0.5;
  }
  tesk_test::expect_failures({
      {"not a semivariogram", [&] { tesk::fit_variogram(cov, sph); },
       Kind::invalid,
       "variogram fit: a semivariogram is needed, got a covariance"},
      {"direction", [&] { tesk::fit_variogram(v, sph, {}, 1); }, Kind::invalid,
       "variogram fit: direction 1, variogram 0 is not in a table of 1 "
       "directions and 1 variograms"},
      {"too few lags", [&] { tesk::fit_variogram(sparse, sph); }, Kind::invalid,
       "variogram fit: 1 lags with pairs are fewer than the 2 parameters to "
       "fit"},
      {"empty model", [&] { tesk::fit_variogram(v, Model{}); }, Kind::invalid,
       "variogram fit: the model has no structure"},
      {"model", [&] { tesk::fit_variogram(v, bad_nu); }, Kind::invalid,
       "model structure 1 (Mat): nu must be in (0, 100], got -1"},
      {"no iteration",
       [&] {
         tesk::FitOptions none;
         none.max_iterations = 0;
         tesk::fit_variogram(v, sph, none);
       },
       Kind::invalid, "variogram fit: max_iterations must be >= 1, got 0"},
      {"all zero", [&] { tesk::fit_variogram(zero, sph); }, Kind::invalid,
       "variogram fit: the semivariogram is 0 at every lag"},
      {"flat", [&] { tesk::fit_variogram(flat, sph); }, Kind::invalid,
       "variogram fit: the semivariogram is flat (0.5 at every lag): a pure "
       "nugget model, 0.5 Nug, describes it"},
      {"anisotropy, one direction",
       [&] { tesk::estimate_anisotropy(v, sph, {}, 0, 0); }, Kind::invalid,
       "anisotropy estimate: the major and the minor direction are both "
       "direction 0"},
      {"anisotropy, anisotropic start",
       [&] {
         tesk::estimate_anisotropy(
             v, tesk::parse_model("1 Sph(5, anis = (30, 0.5))"));
       },
       Kind::invalid,
       "anisotropy estimate: the starting model must be isotropic"},
      {"weights name", [] { tesk::parse_fit_weights("ols"); }, Kind::invalid,
       "unknown fit weights 'ols'; expected one of npairs_h2 (or gstat), "
       "cressie, npairs, equal"},
  });
  // A fit that does not converge gives its last values and says so.
  const tesk::FittedModel stopped =
      tesk::fit_variogram(v, tesk::parse_model("100 Sph(0.1)"), brief);
  EXPECT_FALSE(stopped.converged);
  ASSERT_EQ(stopped.diagnostics.size(), 1u);
  EXPECT_EQ(stopped.diagnostics[0].issue, tesk::FitIssue::not_converged);
  EXPECT_EQ(stopped.diagnostics[0].message.rfind(
                "variogram fit did not converge after 2 iterations", 0),
            0u)
      << stopped.diagnostics[0].message;
  tesk::FitOptions stopped_early;
  stopped_early.stop = [] { return true; };
  EXPECT_THROW(tesk::fit_variogram(v, sph, stopped_early), tesk::Interrupted);
  EXPECT_THROW(
      tesk::estimate_anisotropy(v, tesk::parse_model("1 Nug")),
      tesk::InvalidArgument);
  EXPECT_EQ(tesk::parse_fit_weights("Gstat"), FitWeights::npairs_h2);
  EXPECT_EQ(tesk::parse_fit_weights("cressie"), FitWeights::cressie);
}

}  // namespace
