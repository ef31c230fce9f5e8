// The bad inputs every front end must refuse, as they reach the API's
// entry points: empty and mismatched point sets, coordinates that are not
// finite, coincident points without a nugget, models that are not models,
// text where a number belongs and grids too large, at each entry point the
// other API tests do not already try them on. Each gets its exception type
// and whole message, and the objects the failing calls used predict as
// before.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "api_fixtures.h"
#include "bad_input.h"
#include "tesk/tesk.hpp"

namespace {

using tesk_test::Kind;
// Both constants also end up in expected messages, where they print as nan and -inf.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

bool same_bits(const std::vector<double> &a, const std::vector<double> &b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

TEST(BadInput, EveryEntryPointRefusesWithAMessage) {
  // The alternating y keeps these six points off a single line, so the degree 1 trend fitted below
  // has full column rank.
  const tesk::Points good{{0, 1, 2, 3, 4, 5}, {0, 1, 0, 1, 0, 1}};
  const std::vector<double> values{1, 2, 3, 4, 5, 6};
  const tesk::Points empty;
  // The bad coordinate is at index 2, but messages count points from 1, so it is reported as point
  // 3. In the next set index 3 is point 4 in the same way.
  const tesk::Points nan_point{{0, 1, nan, 3, 4, 5}, {0, 1, 0, 1, 0, 1}};
  const tesk::Points inf_point{{0, 1, 2, 3, 4, 5}, {0, 1, 0, -inf, 0, 1}};
  const tesk::Points mismatched{{1, 2}, {1}};
  tesk::Points twin = good;  // points 2 and 6 coincide
  // Index 5 takes the place of index 1, so both lie at (1, 1) and the message names them as points
  // 2 and 6. The copy leaves good itself unchanged for the other rows.
  twin.x[5] = twin.x[1];
  twin.y[5] = twin.y[1];
  tesk::Sample nan_sample;  // built by hand, past make_sample's checks
  nan_sample.points = nan_point;
  nan_sample.variables = {values};
  tesk::Grid huge;
  // That makes 10^10 cells, past the limit of 2147483647. The refusal has to come from the count,
  // before storage is requested, since one double per cell would already take 80 GB.
  huge.nx = huge.ny = 100000;
  // This grid is well below the cell limit, so it is the packed matrix that rules it out: 60000 *
  // 60001 is 3600060000, more than 2^31 - 1. The largest n that fits is 46340, with 46340 * 46341
  // = 2147441940, while 46341 * 46342 = 2147534622 is too large.
  tesk::Grid too_many;  // 60000 points
  too_many.nx = 300;
  too_many.ny = 200;

  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Exp(3)");
  // Used with the coincident points: without a nugget two data at one place give two equal rows in
  // the covariance matrix, which is then singular. The other rows use the model with a nugget, so
  // that this refusal cannot hide the one they are after.
  const tesk::Model no_nugget = tesk::parse_model("1 Exp(3)");
  // The two kriging objects are built from good data and then shared by the rows below, so a
  // refused predict has a live object whose state it could disturb.
  const tesk::KrigingFit fit({good, values}, model, tesk::Trend::degree(1));
  const tesk::LocalKriging local({good, values}, model, tesk::Trend::degree(0),
                                 tesk::Neighbourhood{});
  const tesk::Points at{{0.5, 2.5, 4.5}, {0.5, 0.2, 0.9}};
  // The reference predictions must be taken before the table runs. One thread is used here and
  // again at the end, so the thread count cannot explain a difference in bits.
  const tesk::Prediction before = fit.predict(at, tesk_test::on_threads(1));
  const tesk::Prediction local_before = local.predict(at, tesk_test::on_threads(1));
  tesk::SimulationOptions simulation;
  simulation.threads = 1;
  tesk::CrossValidationOptions cv;
  cv.threads = 1;

  // The coordinates are part of the expected text. The rows prepend their own context, such as
  // "data: " or "new locations: ", so one string serves several entry points.
  const std::string not_finite_3 = "point 3 has a coordinate that is not finite: (nan, 0)";
  const std::string not_finite_4 = "point 4 has a coordinate that is not finite: (3, -inf)";
  // The lambdas capture the locals by reference, which is sound because the table is run to its
  // end inside this call. The kind is matched on the most derived type: a range of 0 must be a
  // plain InvalidArgument, while "1 Sph(abc)" must be a ParseError. Position 6 in that message is
  // the a of abc with characters counted from 0, unlike the points, which count from 1.
  tesk_test::expect_failures({
      // Empty input.
      {"variogram, no points", [&] { tesk::experimental_variogram(tesk::Sample{}); },
       Kind::invalid, "variogram: 2 or more points are needed, got 0"},
      {"distance range, no points", [&] { tesk::distance_range(empty); }, Kind::invalid,
       "distance range: 2 or more points are needed, got 0"},
      {"local kriging, no data",
       [&] { tesk::LocalKriging({empty, std::vector<double>{}}, model, tesk::Trend::degree(0), tesk::Neighbourhood{}); },
       Kind::invalid, "data: kriging needs at least one data point"},
      {"cross-validation, no data",
       [&] { tesk::cross_validate({empty, std::vector<double>{}}, model, tesk::Trend::degree(0), cv); },
       Kind::invalid, "data: kriging needs at least one data point"},
      // Mismatched lengths.
      {"kriging, new locations", [&] { fit.predict(mismatched); }, Kind::invalid,
       "new locations: x and y differ in length: 2 and 1"},
      {"local kriging, new locations", [&] { local.predict(mismatched); }, Kind::invalid,
       "new locations: x and y differ in length: 2 and 1"},
      {"cloud, values", [&] { const std::vector<double> two{1.0, 2.0};
         tesk::variogram_cloud({good, two}, {}); }, Kind::invalid,
       "variogram cloud: values: 2 values for 6 points"},
      {"cross-validation, values",
       [&] { tesk::cross_validate({good, std::vector<double>{1.0, 2.0}}, model, tesk::Trend::degree(0), cv); },
       Kind::invalid, "values: 2 values for 6 data points"},
      // Coordinates that are not finite.
      {"kriging, data", [&] { tesk::KrigingFit({nan_point, values}, model, tesk::Trend::degree(0)); },
       Kind::invalid, "data: " + not_finite_3},
      {"kriging, new locations", [&] { fit.predict(inf_point); }, Kind::invalid,
       "new locations: " + not_finite_4},
      {"local kriging, data",
       [&] {
         // The constructor itself has to throw, as no predict follows; bad data must not survive
         // until the first prediction.
         tesk::LocalKriging({nan_point, values}, model, tesk::Trend::degree(0), tesk::Neighbourhood{});
       },
       Kind::invalid, "data: " + not_finite_3},
      {"local kriging, new locations", [&] { local.predict(inf_point); }, Kind::invalid,
       "new locations: " + not_finite_4},
      {"simulation", [&] { tesk::simulate(inf_point, model, simulation); }, Kind::invalid,
       "simulation points: " + not_finite_4},
      {"variogram", [&] { tesk::experimental_variogram(nan_sample); }, Kind::invalid,
       "data: " + not_finite_3},
      {"distance range", [&] { tesk::distance_range(inf_point); }, Kind::invalid,
       "distance range: " + not_finite_4},
      {"cloud", [&] { tesk::variogram_cloud({inf_point, values}, {}); }, Kind::invalid,
       "variogram cloud: " + not_finite_4},
      {"cross-validation",
       [&] { tesk::cross_validate({nan_point, values}, model, tesk::Trend::degree(0), cv); },
       Kind::invalid, "data: " + not_finite_3},
      // Coincident points without a nugget.
      {"local kriging, twins",
       [&] { tesk::LocalKriging({twin, values}, no_nugget, tesk::Trend::degree(0), tesk::Neighbourhood{}); },
       Kind::invalid, "data points 2 and 6 coincide: add a nugget or remove one"},
      {"cross-validation, twins",
       [&] { tesk::cross_validate({twin, values}, no_nugget, tesk::Trend::degree(0), cv); },
       Kind::invalid, "data points 2 and 6 coincide: add a nugget or remove one"},
      // A model that is not one, text where a number belongs.
      {"range 0", [] { tesk::parse_model("1 Exp(0)"); }, Kind::invalid,
       "model structure 1 (Exp): range must be > 0, got 0"},
      {"text for a number", [] { tesk::parse_model("1 Sph(abc)"); }, Kind::parse,
       "model text, position 6: expected a number (range of Sph)"},
      // Grids too large.
      {"kriging, grid", [&] { fit.predict(huge); }, Kind::resource,
       "grid: 100000 x 100000 cells exceed the limit of 2147483647"},
      {"local kriging, grid", [&] { local.predict(huge); }, Kind::resource,
       "grid: 100000 x 100000 cells exceed the limit of 2147483647"},
      {"simulation, grid", [&] { tesk::simulate(too_many, model, simulation); }, Kind::resource,
       "simulation: 60000 points are too many: the library counts n(n+1) for its packed "
       "covariance matrix in a 4-byte integer; at most 46340 points are possible"},
  });

  // Nothing the failing calls touched has changed.
  const tesk::Prediction after = fit.predict(at, tesk_test::on_threads(1));
  // Same targets and same thread count as before the table, so a changed bit in the values or the
  // standard errors means that a refused call left something behind in the fit.
  EXPECT_TRUE(same_bits(after.pred, before.pred) && same_bits(after.se, before.se));
  const tesk::Prediction local_after = local.predict(at, tesk_test::on_threads(1));
  EXPECT_TRUE(same_bits(local_after.pred, local_before.pred) &&
              same_bits(local_after.se, local_before.se));
}

}  // namespace
