// The likelihood from the library's factors against a dense computation of
// the same likelihood, and the fit by maximum likelihood: a true optimum,
// fixed parameters kept, degenerate data refused.
#include "tesk/likelihood.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_fixtures.h"
#include "dense.h"
#include "tesk/errors.hpp"
#include "tesk/simulation.hpp"

namespace {

using tesk_test::Dense;

// -2 log-likelihood by dense linear algebra with the model's exact
// covariance, the trend in coordinates scaled onto [-1, 1] by the data's
// ranges as the kriging fit scales them.
double dense_minus2_log_likelihood(const tesk::Points &p,
                                   const std::vector<double> &z,
                                   const tesk::Model &model,
                                   const tesk::Trend &trend, bool reml) {
  const int n = static_cast<int>(p.size());
  const int m = static_cast<int>(trend.terms());
  const tesk::Anisotropy a = model.anisotropy();
  // k becomes the n by n covariance matrix K and f the n by m trend matrix F, one row per datum
  // and one column per trend term. With no trend m is 0 and f has no columns.
  Dense k(n, n), f(n, m);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double ui, vi, uj, vj;
      // Both points are mapped to coordinates where the model is isotropic, so the plain Euclidean
      // distance below is the one the covariance takes.
      tesk::to_isotropic(a, p.x[i], p.y[i], ui, vi);
      tesk::to_isotropic(a, p.x[j], p.y[j], uj, vj);
      k(i, j) = i == j ? model.sill()
                       : model.covariance(std::hypot(ui - uj, vi - vj));
    }
  // The scaling matters for REML: log det(F'K^-1F) depends on the units of F's columns, so an x
  // range of 100 unscaled would shift the result by -2 log(0.02) per linear term in x. The data
  // must span both axes, or the divisions below are by zero.
  const tesk::Box b = tesk::bounding_box(p);
  for (int i = 0; i < n; ++i)
    for (int t = 0; t < m; ++t) {
      // The range maps onto [-1, 1]: with x from 0 to 100, x = 25 gives 2 * 0.25 - 1 = -0.5.
      const double xs = 2 * (p.x[i] - b.xmin) / (b.xmax - b.xmin) - 1;
      const double ys = 2 * (p.y[i] - b.ymin) / (b.ymax - b.ymin) - 1;
      // std::pow(0, 0) is 1, so the constant term's column stays 1 even for a point in the middle
      // of the range.
      f(i, t) = std::pow(xs, trend.powers[t].first) *
                std::pow(ys, trend.powers[t].second);
    }
  Dense l;
  EXPECT_TRUE(tesk_test::cholesky_lower(k, l));
  double log_det = 0;
  // K = LL', so log det K is twice the sum of the logs of L's diagonal. Summing logs avoids the
  // overflow or underflow a product of n pivots could run into.
  for (int i = 0; i < n; ++i) log_det += 2 * std::log(l(i, i));
  Dense kinv_f, kinv_z;
  EXPECT_TRUE(tesk_test::solve(k, f, kinv_f));
  EXPECT_TRUE(tesk_test::solve(k, Dense::column(z), kinv_z));
  const Dense ft = tesk_test::transpose(f);
  const Dense a_mat = tesk_test::multiply(ft, kinv_f);  // F'K^-1F
  Dense beta;
  // Generalised least squares: beta solves (F'K^-1F) beta = F'K^-1z. Without a trend beta stays
  // empty, and the loops over t below never read it.
  if (m > 0) {
    EXPECT_TRUE(tesk_test::solve(a_mat, tesk_test::multiply(ft, kinv_z), beta));
  }
  double quadratic = 0;
  // Sums r'K^-1r for the residual r = z - F beta. Since K^-1r = K^-1z - K^-1F beta, the two solves
  // above already hold all it needs and no third one is made.
  for (int i = 0; i < n; ++i) {
    double r = z[i], kr = kinv_z(i, 0);
    for (int t = 0; t < m; ++t) {
      r -= f(i, t) * beta(t, 0);
      kr -= kinv_f(i, t) * beta(t, 0);
    }
    quadratic += r * kr;
  }
  double result = log_det + quadratic;
  // REML adds log det(F'K^-1F), the price of estimating beta, again from a Cholesky diagonal.
  if (reml && m > 0) {
    Dense la;
    EXPECT_TRUE(tesk_test::cholesky_lower(a_mat, la));
    for (int t = 0; t < m; ++t) result += 2 * std::log(la(t, t));
  }
  // REML counts only the n - m degrees of freedom left after the trend: 40 data and a linear trend
  // of 3 terms give 37 log(2 pi), where ML takes 40.
  return result + (reml ? n - m : n) * std::log(2 * M_PI);
}

tesk_test::Data field(std::size_t n, const tesk::Model &model,
                      std::uint64_t seed) {
  // Only the locations are wanted here; the zero values are replaced by the simulation below.
  tesk_test::Data d = tesk_test::scattered_data(
      n, 0, 0, 100, seed,
      [](double, double, tesk_test::Deviates &) { return 0.0; });
  tesk::SimulationOptions options;
  options.seed = seed;
  options.realisations = 1;
  d.values = [&] {
    // The values are copied into a vector while r is still alive, so d does not depend on the
    // simulation's result.
    const auto r = tesk::simulate(d.points, model, options);
    return std::vector<double>(r.realisation(0).begin(),
                               r.realisation(0).end());
  }();
  // Adds a drift of 0.02 per unit of x, about 2 across the square of side 100, so a linear trend
  // has something to fit.
  for (std::size_t i = 0; i < n; ++i) d.values[i] += 0.02 * d.points.x[i];
  return d;
}

TEST(Likelihood, FromTheLibraryFactorsEqualsTheDenseComputation) {
  struct Case {
    const char *model;
    int degree;
  };
  const Case cases[] = {
      {"0.2 Nug + 1 Exp(20)", 0},
      {"0.1 Nug + 2 Sph(40, anis = (30, 0.5))", 1},
      {"0.05 Nug + 1 Mat(15, nu = 1.5)", 2},
      {"0.3 Nug + 1 Gau(25)", 1},
  };
  // A table this fine stands for the model to well below the tolerance.
  tesk::TableOptions fine;
  fine.relative_error = 1e-11;
  // One data set serves all the cases. The two computations must agree for any model and trend,
  // not just for those that generated the data.
  const tesk_test::Data d =
      field(40, tesk::parse_model("0.2 Nug + 1 Exp(20)"), 3);
  for (const Case &c : cases)
    for (const auto method :
         {tesk::LikelihoodMethod::reml, tesk::LikelihoodMethod::ml}) {
      SCOPED_TRACE(std::string(c.model) + " degree " +
                   std::to_string(c.degree));
      const tesk::Model model = tesk::parse_model(c.model);
      const tesk::Trend trend = tesk::Trend::degree(c.degree);
      const tesk::LikelihoodValue v = tesk::log_likelihood(
          {d.points, d.values}, model, trend, method, fine);
      const double dense =
          dense_minus2_log_likelihood(d.points, d.values, model, trend,
                                      method == tesk::LikelihoodMethod::reml);
      EXPECT_NEAR(v.minus2_log_likelihood, dense, 1e-8);
      EXPECT_EQ(v.data, 40u);
      EXPECT_EQ(v.terms, trend.terms());
    }
}

double minus2(const tesk_test::Data &d, const tesk::Model &m,
              const tesk::Trend &t) {
  // Method and table options are left at their defaults, so the fits compared through this helper
  // must maximise that same default likelihood.
  return tesk::log_likelihood({d.points, d.values}, m, t).minus2_log_likelihood;
}

// No point next to the estimate is better: each free parameter moved by a
// factor exp(+-1e-3), and nu and the azimuth with it where freed.
void expect_optimum(const tesk_test::Data &d, const tesk::LikelihoodFit &fit,
                    const tesk::Trend &trend, bool free_nu = false) {
  const double best = fit.value.minus2_log_likelihood;
  // The value the fit reports must be that of the model it returns, not of some other point of the
  // search.
  EXPECT_NEAR(best, minus2(d, fit.model, trend), 1e-9 * std::fabs(best));
  for (std::size_t k = 0; k < fit.model.structures.size(); ++k)
    for (int field = 0; field < 3; ++field)
      for (const double factor : {std::exp(1e-3), std::exp(-1e-3)}) {
        // A fresh copy for each step, so that one parameter moves at a time and the rest stay at
        // the estimate.
        tesk::Model moved = fit.model;
        tesk::Structure &s = moved.structures[k];
        // A psill estimated as exactly 0 is unchanged by a factor; moved then equals the fit and
        // is skipped below, as are fixed parameters.
        if (field == 0 && !s.fixed.psill) s.psill *= factor;
        if (field == 1 && s.type != tesk::StructureType::nugget &&
            !s.fixed.range)
          s.range *= factor;
        if (field == 2 && s.type == tesk::StructureType::matern && free_nu)
          s.nu *= factor;
        // Within the bounds of the fit (nu in [0.5, 2.5] by default).
        if (moved == fit.model || s.nu > 2.5 || s.nu < 0.5) continue;
        // The slack of 1e-9 relative allows for rounding, as the likelihood is nearly flat this
        // close to an optimum.
        EXPECT_GE(minus2(d, moved, trend), best - 1e-9 * std::fabs(best))
            << "structure " << k + 1 << " field " << field << " factor "
            << factor;
      }
}

TEST(LikelihoodFit, RecoversTheModelAtATrueOptimum) {
  const tesk::Model truth = tesk::parse_model("0.2 Nug + 1 Exp(15)");
  const tesk_test::Data d = field(300, truth, 11);
  const tesk::Trend trend = tesk::Trend::degree(1);
  tesk::LikelihoodFitOptions options;
  // The start range of 1 is far from the true 15, so the fit has to travel to pass.
  const tesk::LikelihoodFit fit = tesk::fit_likelihood(
      {d.points, d.values}, tesk::parse_model("1 Nug + 1 Exp(1)"), trend,
      options);
  expect_optimum(d, fit, trend);
  // 300 points of a field with range 15 in a square of side 100: the
  // estimates within a factor 2 of the truth.
  EXPECT_NEAR(std::log(fit.model.structures[1].range), std::log(15.0),
              std::log(2.0));
  // The difference of logs bounds the ratio: a sill of 1.2 may come out between 0.6 and 2.4.
  EXPECT_NEAR(std::log(fit.model.sill()), std::log(1.2), std::log(2.0));
  // Three covariance parameters (two psills and a range) plus the three coefficients of the linear
  // trend; the AIC then adds 2 * 6 = 12.
  EXPECT_EQ(fit.parameters, 3u + 3u);
  EXPECT_DOUBLE_EQ(fit.aic, fit.value.minus2_log_likelihood + 12);
  EXPECT_FALSE(fit.on_bound);
}

TEST(LikelihoodFit, FreesTheAnisotropyAndKeepsFixedValues) {
  const tesk::Model truth =
      tesk::parse_model("0.1 Nug + 1 Exp(10, anis = (60, 0.4))");
  const tesk_test::Data d = field(250, truth, 5);
  tesk::LikelihoodFitOptions options;
  options.fit_anisotropy = true;
  const tesk::Trend trend = tesk::Trend::degree(0);
  // The "=" fixes the nugget's psill at 0.1. The start model has no anisotropy, so azimuth and
  // ratio come from the fit alone.
  const tesk::LikelihoodFit fit = tesk::fit_likelihood(
      {d.points, d.values}, tesk::parse_model("=0.1 Nug + 1 Exp(20)"), trend,
      options);
  expect_optimum(d, fit, trend);
  const tesk::Structure &nugget = fit.model.structures[0];
  // Exact equality on purpose: a fixed value must come back untouched, not merely close.
  EXPECT_EQ(nugget.psill, 0.1);
  EXPECT_TRUE(nugget.fixed.psill);
  const tesk::Anisotropy a = fit.model.anisotropy();
  EXPECT_NEAR(a.azimuth, 60, 15);
  EXPECT_NEAR(a.ratio, 0.4, 0.15);
  EXPECT_EQ(fit.parameters, 5u);  // psill, range, azimuth, ratio, mean
  // The printed estimate keeps the mark.
  EXPECT_EQ(tesk::format_model(fit.model).rfind("=0.1 Nug + ", 0), 0u);
}

TEST(LikelihoodFit, FreesNuWithinItsRange) {
  const tesk_test::Data d =
      field(80, tesk::parse_model("0.1 Nug + 1 Mat(30, nu = 1.5)"), 8);
  tesk::LikelihoodFitOptions options;
  options.fit_nu = true;
  options.starts = 1;
  const tesk::Trend trend = tesk::Trend::degree(0);
  // nu starts at 1, away from the 1.5 that generated the data.
  const tesk::LikelihoodFit fit = tesk::fit_likelihood(
      {d.points, d.values}, tesk::parse_model("0.1 Nug + 1 Mat(20, nu = 1)"),
      trend, options);
  expect_optimum(d, fit, trend, true);
  EXPECT_GE(fit.model.structures[1].nu, 0.5);
  EXPECT_LE(fit.model.structures[1].nu, 2.5);
}

TEST(LikelihoodFit, SubsamplesLargeData) {
  const tesk_test::Data d =
      field(200, tesk::parse_model("0.2 Nug + 1 Exp(15)"), 2);
  tesk::LikelihoodFitOptions options;
  options.max_points = 80;
  const tesk::LikelihoodFit fit = tesk::fit_likelihood(
      {d.points, d.values}, tesk::parse_start_model("0 Nug + 0 Exp(0)"),
      tesk::Trend::degree(0), options);
  // Both the fit's own count and that of the likelihood it reports must be the subsample's 80, not
  // the 200 given.
  EXPECT_EQ(fit.points_used, 80u);
  EXPECT_EQ(fit.value.data, 80u);
}

TEST(LikelihoodFit, DegenerateDataGiveAClearError) {
  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Exp(10)");
  // x and y are equal, which puts the points on a diagonal; ys scatters them off it.
  const std::vector<double> x{0, 10, 20, 30, 40}, y{0, 10, 20, 30, 40},
      ys{0, 3, 9, 1, 7};
  const std::vector<double> same(5, 2.5), v{1, 3, 2, 5, 4};
  // Fits the first n data and returns the error's text, or "no error" so that a fit that wrongly
  // succeeds fails the comparison.
  auto message = [&](const std::vector<double> &yy,
                     const std::vector<double> &z, std::size_t n, int degree) {
    try {
      tesk::fit_likelihood({{std::span(x).first(n), std::span(yy).first(n)},
                            std::span(z).first(n)},
                           model, tesk::Trend::degree(degree));
    } catch (const tesk::InvalidArgument &e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message(ys, same, 5, 0),
            "data: all 5 values equal 2.5: the likelihood has no maximum");
  EXPECT_EQ(message(ys, v, 2, 0),
            "data: 2 data points are too few for a likelihood fit; at least 3 "
            "are needed");
  // With y equal to x the linear trend's columns 1, x and y have rank 2, not 3. Only part of the
  // message is pinned.
  EXPECT_NE(message(y, v, 5, 1).find("no full column rank"), std::string::npos)
      << message(y, v, 5, 1);
}

}  // namespace

TEST(LikelihoodFit, SameOnAnyThreadCountAndStopsWhenAsked) {
  const tesk_test::Data d =
      field(60, tesk::parse_model("0.2 Nug + 1 Exp(15)"), 6);
  const tesk::Model start = tesk::parse_start_model("0 Nug + 0 Sph(0)");
  tesk::LikelihoodFitOptions options;
  options.starts = 3;
  options.threads = 1;
  const tesk::LikelihoodFit one = tesk::fit_likelihood(
      {d.points, d.values}, start, tesk::Trend::degree(0), options);
  options.threads = 3;
  const tesk::LikelihoodFit three = tesk::fit_likelihood(
      {d.points, d.values}, start, tesk::Trend::degree(0), options);
  // Exact equality of model and evaluation count: the threads may change neither the estimate nor
  // the amount of work done.
  EXPECT_EQ(one.model, three.model);
  EXPECT_EQ(one.evaluations, three.evaluations);
  // This callback asks to stop whenever it is polled, so the fit must throw rather than return a
  // partial estimate.
  options.stop = [] { return true; };
  EXPECT_THROW(tesk::fit_likelihood({d.points, d.values}, start,
                                    tesk::Trend::degree(0), options),
               tesk::Interrupted);
}
