// The model choice's rule on fitted candidates, its fallback where a trend
// cannot be fitted, degenerate data, and the automatic map.
#include "tesk/automap.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "api_fixtures.h"
#include "tesk/errors.hpp"
#include "tesk/simulation.hpp"

namespace {

// Draws one realisation of the model at n random points in a 100 by 100 square. The surface passed
// to scattered_data returns 0 just to fill the values, which the simulation then replaces. The one
// seed fixes both the points and the field, so a test sees the same data on every run.
tesk_test::Data field(std::size_t n, const char *model, std::uint64_t seed) {
  tesk_test::Data d = tesk_test::scattered_data(
      n, 0, 0, 100, seed,
      [](double, double, tesk_test::Deviates &) { return 0.0; });
  tesk::SimulationOptions options;
  options.seed = seed;
  // The lambda keeps the block r alive while its first realisation, a span, is copied into a
  // vector. Calling simulate separately for begin and end would pair iterators from two different
  // blocks.
  d.values = [&] {
    const auto r = tesk::simulate(d.points, tesk::parse_model(model), options);
    return std::vector<double>(r.realisation(0).begin(),
                               r.realisation(0).end());
  }();
  return d;
}

TEST(ChooseModel, FollowsItsRuleAndFindsTheFamily) {
  // A smooth field: the Gaussian model (or the smoothest Matern) should win.
  const tesk_test::Data d = field(150, "0.01 Nug + 1 Gau(25)", 4);
  tesk::ModelChoiceOptions options;
  // A constant trend alone keeps the list at five types times two, isotropic and anisotropic,
  // which the index arithmetic below relies on.
  options.max_trend_degree = 0;
  const tesk::ModelChoice choice =
      tesk::choose_model({d.points, d.values}, options);
  // Sph, Exp, Gau, Mat 1.5, Mat 2.5, then each anisotropic.
  ASSERT_EQ(choice.candidates.size(), 10u);
  double best_rmse = INFINITY;
  for (std::size_t k = 0; k < 10; ++k) {
    const tesk::Candidate &c = choice.candidates[k];
    ASSERT_TRUE(c.failure.empty()) << c.name << ": " << c.failure;
    // Candidate k is paired with the isotropic fit of the same type five places earlier, 7 with 2
    // for instance. A fall in ml_minus2 from 300 to 294 is 6 and counts as significant; a fall to
    // 295 does not.
    if (k >= 5) {
      const double drop = choice.candidates[k - 5].ml_minus2 - c.ml_minus2;
      EXPECT_EQ(c.significant, drop >= 5.99) << c.name;
    }
    // The minimum must be complete before any tie can be judged, hence the second loop.
    if (c.honest && c.significant) best_rmse = std::min(best_rmse, c.rmse);
  }
  const tesk::Candidate &best = choice.best();
  EXPECT_TRUE(best.honest && best.in_tie);
  for (const tesk::Candidate &c : choice.candidates) {
    // With a best rmse of 0.500 the tie reaches up to 0.505. The flag must match in both
    // directions.
    EXPECT_EQ(c.in_tie, c.honest && c.significant && c.rmse <= best_rmse * 1.01)
        << c.name;
    if (c.in_tie) {
      EXPECT_GE(c.ml_aic, best.ml_aic) << c.name;
    }
  }
  // Index 1 is the second structure, so the chosen model must have at least two.
  const tesk::StructureType family = best.model.structures[1].type;
  EXPECT_TRUE(family == tesk::StructureType::gaussian ||
              (family == tesk::StructureType::matern &&
               best.model.structures[1].nu == 2.5))
      << best.name;
}

TEST(ChooseModel, CollinearDataFallBackToTheTrendsTheyCarry) {
  // Points on a line: a linear trend in x and y has no full rank, so those
  // candidates fail with the reason, and a constant trend is chosen.
  tesk::Points p;
  std::vector<double> z;
  for (int k = 0; k < 30; ++k) {
    // Here y is always two thirds of x, so the columns 1, x and y of a linear trend are dependent.
    p.x.push_back(3.0 * k);
    p.y.push_back(2.0 * k);
    z.push_back(std::sin(k / 3.0) + 0.1 * std::cos(7.0 * k));
  }
  tesk::ModelChoiceOptions options;
  options.anisotropic = false;
  options.types = {tesk::StructureType::exponential};
  const tesk::ModelChoice choice = tesk::choose_model({p, z}, options);
  // One isotropic type leaves one candidate per trend degree, 0 and then 1. The failed one stays
  // in the list with its reason instead of ending the whole choice.
  ASSERT_EQ(choice.candidates.size(), 2u);
  EXPECT_TRUE(choice.candidates[0].failure.empty());
  EXPECT_NE(choice.candidates[1].failure.find("no full column rank"),
            std::string::npos)
      << choice.candidates[1].failure;
  EXPECT_EQ(choice.best().trend_degree, 0);
}

TEST(ChooseModel, DegenerateDataGiveAClearError) {
  const std::vector<double> x{0, 1, 2, 3}, y{0, 1, 0, 1}, same{5, 5, 5, 5};
  // Turns the outcome into text. Just InvalidArgument is caught, so an error of another type
  // escapes and fails the test.
  const auto message = [](const tesk::DataView &data) {
    try {
      tesk::choose_model(data);
    } catch (const tesk::InvalidArgument &e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message({{x, y}, same}),
            "data: all 4 values equal 5: the likelihood has no maximum");
  // These two values are equal as well, so the expected text also pins the order: the count is
  // checked before the spread.
  EXPECT_EQ(message({{std::span(x).first(2), std::span(y).first(2)},
                     std::span(same).first(2)}),
            "data: 2 data points are too few for a likelihood fit; at least 3 "
            "are needed");
}

TEST(AutoMap, KrigesLocallyAboveItsLimitWithTheBestNeighbourhood) {
  const tesk_test::Data d = field(120, "0.1 Nug + 1 Exp(20)", 9);
  tesk::AutoMapOptions options;
  options.anisotropic = false;
  options.max_trend_degree = 0;
  options.types = {tesk::StructureType::exponential};
  // The 120 data exceed this limit, which sends the map to local kriging with an nmax picked from
  // the two below.
  options.global_limit = 100;
  options.local_nmax = {8, 24};
  const tesk::Points targets{{10, 50, 90}, {10, 50, 90}};
  const tesk::AutoMap map =
      tesk::auto_map({d.points, d.values}, targets, options);
  ASSERT_TRUE(map.neighbourhood.has_value());
  EXPECT_TRUE(map.neighbourhood->nmax == 8 || map.neighbourhood->nmax == 24);
  // The chosen neighbourhood's cross-validation is the map's.
  tesk::CrossValidationOptions cv;
  cv.neighbourhood = map.neighbourhood;
  const tesk::CrossValidation again = tesk::cross_validate(
      {d.points, d.values}, map.choice.best().model, map.choice.trend(), cv);
  // Exact equality holds only if the rerun uses the same model, trend and neighbourhood as the map
  // did.
  EXPECT_EQ(again.rmse, map.cv.rmse);
  ASSERT_EQ(map.prediction.pred.size(), 3u);
  for (const double v : map.prediction.se) EXPECT_GT(v, 0.0);
}

}  // namespace
