// Kriging in local neighbourhoods, against global kriging of the same
// neighbour sets.
#include "tesk/local.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "api_fixtures.h"
#include "bad_input.h"
#include "deviates.h"

namespace {

using tesk_test::Data;
using tesk_test::Kind;
using tesk_test::same_bits;

// n points uniform in [x0, x0 + side] x [y0, y0 + side], values a smooth
// surface plus noise.
Data scattered(std::size_t n, double x0, double y0, double side,
               std::uint64_t seed) {
  return tesk_test::scattered_data(
      n, x0, y0, side, seed,
      [](double x, double y, tesk_test::Deviates &random) {
        return 3.0 + 0.02 * x - 0.01 * y + std::sin(x / 7.0) +
               0.3 * random.normal();
      });
}

tesk::Points one_point(double x, double y) { return {{x}, {y}}; }

tesk::Points locations(std::size_t n, double x0, double y0, double side,
                       std::uint64_t seed) {
  return scattered(n, x0, y0, side, seed).points;
}

// A neighbourhood that holds every datum is global kriging: the same table,
// the data in the same order, the same trend ranges and workspace give the
// same bits.
TEST(LocalKriging, FullNeighbourhoodEqualsGlobal) {
  const Data d = scattered(60, 0, 0, 100, 1);
  const tesk::Points at = locations(40, 0, 0, 100, 2);
  struct Case {
    const char *model;
    int degree;
  };
  for (const Case &c :
       {Case{"0.2 Nug + 1 Exp(30)", 0}, Case{"1 Sph(50, anis = (30, 0.5))", 1},
        Case{"0.1 Nug + 2 Gau(25)", 2}}) {
    SCOPED_TRACE(c.model);
    const tesk::Model model = tesk::parse_model(c.model);
    const tesk::Trend trend = tesk::Trend::degree(c.degree);
    tesk::Neighbourhood all;
    all.nmax = 1000;
    const tesk::LocalKriging local({d.points, d.values}, model, trend, all);
    const tesk::KrigingFit global({d.points, d.values}, model, trend,
                                  local.table());
    const tesk::Prediction lp = local.predict(at, tesk_test::on_threads(1));
    const tesk::Prediction gp = global.predict(at, tesk_test::on_threads(1));
    EXPECT_EQ(lp.missing, 0u);
    for (std::size_t i = 0; i < at.size(); ++i) {
      EXPECT_EQ(lp.pred[i], gp.pred[i]) << i;
      EXPECT_EQ(lp.se[i], gp.se[i]) << i;
    }
  }
}

// Two clusters far apart compared with the range: with nmax the size of a
// cluster, a location in one cluster sees exactly that cluster, and its
// prediction is kriging of that cluster alone (a linear trend spans the
// same functions whatever the ranges that scale it).
TEST(LocalKriging, TwoClustersEachSeeOnlyTheirOwn) {
  const Data a = scattered(12, 0, 0, 20, 3);
  const Data b = scattered(12, 5000, 3000, 20, 4);
  Data both = a;
  both.points.x.insert(both.points.x.end(), b.points.x.begin(),
                       b.points.x.end());
  both.points.y.insert(both.points.y.end(), b.points.y.begin(),
                       b.points.y.end());
  both.values.insert(both.values.end(), b.values.begin(), b.values.end());
  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Exp(10)");
  const tesk::Trend trend = tesk::Trend::degree(1);
  tesk::Neighbourhood nb;
  nb.nmax = 12;
  const tesk::LocalKriging local({both.points, both.values}, model, trend, nb);
  for (const Data *cluster : {&a, &b}) {
    const double x0 = cluster->points.x[0] - 5, y0 = cluster->points.y[0] - 5;
    const tesk::Points at = locations(25, x0, y0, 10, 5);
    const tesk::KrigingFit alone({cluster->points, cluster->values}, model, trend,
                                 local.table());
    const tesk::Prediction lp = local.predict(at, tesk_test::on_threads(2));
    const tesk::Prediction gp = alone.predict(at, tesk_test::on_threads(1));
    for (std::size_t i = 0; i < at.size(); ++i) {
      EXPECT_NEAR(lp.pred[i], gp.pred[i], 1e-9) << i;
      EXPECT_NEAR(lp.se[i], gp.se[i], 1e-9) << i;
    }
  }
}

// Five data on a line at x = 0, 10, 20, 30, 40. Each row: a location, the
// neighbourhood, and which data the prediction must come from (none: NaN).
TEST(LocalKriging, NminMaxdistAndTrendRank) {
  const Data line{{{0, 10, 20, 30, 40}, {0, 0, 0, 0, 0}}, {1, 4, 2, 5, 3}};
  Data plane = line;  // one datum off the line for a linear trend
  plane.points.x.push_back(20);
  plane.points.y.push_back(30);
  plane.values.push_back(7);
  const tesk::Model model = tesk::parse_model("0.05 Nug + 1 Sph(35)");
  struct Case {
    const char *name;
    const Data *data;
    int degree;
    double x, y;
    tesk::Neighbourhood nb;
    std::vector<std::size_t> expected;  // empty: no prediction
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"nearest two", &line, 0, 12, 0, {2, 1, inf}, {1, 2}},
      {"maxdist keeps two", &line, 0, 12, 0, {5, 1, 9}, {1, 2}},
      {"maxdist is inclusive", &line, 0, 10, 0, {5, 1, 10}, {0, 1, 2}},
      {"too few within maxdist", &line, 0, 12, 0, {5, 3, 9}, {}},
      {"nothing within maxdist", &line, 0, 5, 12, {5, 1, 11}, {}},
      {"collinear neighbours, linear trend", &plane, 1, 20, 0, {3, 1, inf}, {}},
      {"off-line datum restores the rank",
       &plane,
       1,
       18,
       10,
       {4, 1, inf},
       {1, 2, 3, 5}},
      {"fewer than the trend's terms", &plane, 1, 20, 0, {5, 1, 5}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const tesk::Trend trend = tesk::Trend::degree(c.degree);
    tesk::KrigingOptions options;
    options.region = tesk::Box{0, 40, 0, 30};
    const tesk::LocalKriging local({c.data->points, c.data->values}, model, trend,
                                   c.nb, options);
    const tesk::Prediction lp = local.predict(one_point(c.x, c.y), tesk_test::on_threads(1));
    if (c.expected.empty()) {
      EXPECT_TRUE(std::isnan(lp.pred[0]) && std::isnan(lp.se[0]));
      EXPECT_EQ(lp.missing, 1u);
      continue;
    }
    EXPECT_EQ(lp.missing, 0u);
    Data used;
    for (std::size_t k : c.expected) {
      used.points.x.push_back(c.data->points.x[k]);
      used.points.y.push_back(c.data->points.y[k]);
      used.values.push_back(c.data->values[k]);
    }
    tesk::KrigingFit fit({used.points, used.values}, model, trend, local.table());
    const tesk::Prediction gp = fit.predict(one_point(c.x, c.y), tesk_test::on_threads(1));
    EXPECT_NEAR(lp.pred[0], gp.pred[0], 1e-10);
    EXPECT_NEAR(lp.se[0], gp.se[0], 1e-10);
  }
}

// The same bits for every thread count, every split of the locations and
// every order: a neighbour set fitted afresh gives what the kept fit gives.
TEST(LocalKriging, DeterministicForThreadsSplitsAndOrder) {
  const Data d = scattered(400, 0, 0, 100, 6);
  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Exp(20)");
  tesk::Neighbourhood nb;
  nb.nmax = 16;
  const tesk::LocalKriging local({d.points, d.values}, model,
                                 tesk::Trend::degree(1), nb);
  tesk::Grid grid{0.5, 0.5, 1.0, 1.0, 40, 30};
  const tesk::Prediction serial = local.predict(grid, tesk_test::on_threads(1));
  const tesk::Prediction parallel = local.predict(grid, tesk_test::on_threads(4));
  EXPECT_TRUE(same_bits(serial.pred, parallel.pred));
  EXPECT_TRUE(same_bits(serial.se, parallel.se));
  const tesk::Points cells = grid.points();
  tesk::Points reversed;
  reversed.x.assign(cells.x.rbegin(), cells.x.rend());
  reversed.y.assign(cells.y.rbegin(), cells.y.rend());
  const tesk::Prediction back = local.predict(reversed, tesk_test::on_threads(3));
  for (std::size_t i = 0; i < cells.size(); i += 7) {
    const tesk::Prediction one =
        local.predict(one_point(cells.x[i], cells.y[i]), tesk_test::on_threads(1));
    EXPECT_EQ(std::memcmp(&one.pred[0], &serial.pred[i], sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(&one.se[0], &serial.se[i], sizeof(double)), 0);
    const std::size_t j = cells.size() - 1 - i;
    EXPECT_EQ(std::memcmp(&back.pred[j], &serial.pred[i], sizeof(double)), 0);
  }
}

// Without a nugget kriging at a data location returns the datum with a
// variance of zero, which rounding may take below zero: se is 0 then, never
// NaN.
TEST(LocalKriging, ExactAtDataLocations) {
  const Data d = scattered(200, 0, 0, 100, 8);
  tesk::Neighbourhood nb;
  nb.nmax = 12;
  for (const char *text : {"1 Gau(15)", "1 Exp(20)", "1 Sph(30)"}) {
    SCOPED_TRACE(text);
    const tesk::LocalKriging local({d.points, d.values}, tesk::parse_model(text),
                                   tesk::Trend::degree(1), nb);
    const tesk::Prediction p = local.predict(d.points, tesk_test::on_threads(2));
    EXPECT_EQ(p.missing, 0u);
    for (std::size_t i = 0; i < d.values.size(); ++i) {
      EXPECT_NEAR(p.pred[i], d.values[i], 1e-6) << i;
      EXPECT_TRUE(p.se[i] >= 0.0 && p.se[i] < 1e-3) << i << " " << p.se[i];
    }
  }
}

// Leaving datum 1 out, its neighbourhood is the nmax nearest of the others.
TEST(LocalKriging, LeaveOneOutLeavesTheDatumOut) {
  const Data d{{{0, 10, 11, 20, 30, 60}, {0, 0, 1, 5, 0, 0}},
               {1, 2, 2.5, 3, 0, 4}};
  const tesk::Model model = tesk::parse_model("0.2 Nug + 1 Exp(15)");
  tesk::Neighbourhood nb;
  nb.nmax = 3;
  const tesk::LocalKriging local({d.points, d.values}, model,
                                 tesk::Trend::degree(0), nb);
  const tesk::Prediction loo = local.leave_one_out(tesk_test::on_threads(1));
  ASSERT_EQ(loo.pred.size(), 6u);
  EXPECT_EQ(loo.missing, 0u);
  const Data used = {{{0, 11, 20}, {0, 1, 5}}, {1, 2.5, 3}};
  const tesk::KrigingFit fit({used.points, used.values}, model,
                             tesk::Trend::degree(0), local.table());
  const tesk::Prediction gp = fit.predict(one_point(10, 0), tesk_test::on_threads(1));
  EXPECT_NEAR(loo.pred[1], gp.pred[0], 1e-12);
  EXPECT_NEAR(loo.se[1], gp.se[0], 1e-12);
}

// The smallest separation is that of all pairs: on scattered data, on a
// cluster with one far point (buckets too coarse to decide) and on a line.
TEST(LocalKriging, SmallestSeparationIsThatOfAllPairs) {
  Data cluster = scattered(400, 0, 0, 1e-3, 3);
  cluster.points.x.push_back(1e4);
  cluster.points.y.push_back(1e4);
  cluster.values.push_back(0);
  Data line = scattered(500, 0, 0, 100, 4);
  for (double &y : line.points.y) y = 7;
  Data near_pair = scattered(2000, 0, 0, 100, 5);
  near_pair.points.x[1500] = near_pair.points.x[20] + 1e-7;
  near_pair.points.y[1500] = near_pair.points.y[20];
  for (const Data *d : {&cluster, &line, &near_pair}) {
    const tesk::Points &p = d->points;
    double smallest = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < p.size(); ++i)
      for (std::size_t j = i + 1; j < p.size(); ++j)
        smallest = std::min(smallest, std::hypot(p.x[i] - p.x[j], p.y[i] - p.y[j]));
    const tesk::LocalKriging local({p, d->values}, tesk::parse_model("1 Exp(10)"),
                                   tesk::Trend::degree(0), {8});
    EXPECT_NEAR(local.whole().separation, smallest, 1e-12 * smallest);
  }
}

TEST(LocalKriging, BadInputs) {
  Data d;  // a 3 x 3 grid on [0, 10]^2
  for (int k = 0; k < 9; ++k) {
    d.points.x.push_back(5.0 * (k % 3));
    d.points.y.push_back(5.0 * (k / 3));
    d.values.push_back(k);
  }
  const tesk::Model model = tesk::parse_model("1 Sph(100)");
  const tesk::Model nugget = tesk::parse_model("0.1 Nug + 1 Sph(100)");
  auto make = [&](tesk::Neighbourhood nb, int degree = 0) {
    tesk::LocalKriging({d.points, d.values}, model, tesk::Trend::degree(degree),
                       nb);
  };
  Data twice = d;
  twice.points.x[7] = twice.points.x[2];
  twice.points.y[7] = twice.points.y[2];
  // Two pairs: the first in input order lies above the other.
  Data two_pairs = d;
  two_pairs.points.x[0] = two_pairs.points.x[6];
  two_pairs.points.y[0] = two_pairs.points.y[6];
  two_pairs.points.x[5] = two_pairs.points.x[2];
  two_pairs.points.y[5] = two_pairs.points.y[2];
  tesk::KrigingOptions in_box;
  in_box.region = tesk::Box{0, 10, 0, 10};
  const tesk::LocalKriging boxed({d.points, d.values}, model,
                                 tesk::Trend::degree(0), {}, in_box);
  tesk_test::expect_failures({
      {"nmax 0",
       [&] {
         make({0, 0});
       },
       Kind::invalid, "neighbourhood: nmax must be >= 1, got 0"},
      {"nmin above nmax",
       [&] {
         make({4, 5});
       },
       Kind::invalid, "neighbourhood: nmin (5) exceeds nmax (4)"},
      {"maxdist 0",
       [&] {
         make({4, 1, 0.0});
       },
       Kind::invalid, "neighbourhood: maxdist must be > 0, got 0"},
      {"maxdist NaN",
       [&] {
         make({4, 1, std::numeric_limits<double>::quiet_NaN()});
       },
       Kind::invalid, "neighbourhood: maxdist must be > 0, got nan"},
      {"trend beyond nmax",
       [&] {
         make({5, 1}, 2);
       },
       Kind::invalid, "trend: 6 terms need more than nmax = 5 neighbours"},
      {"values",
       [&] {
         tesk::LocalKriging({d.points, std::vector<double>{1, 2}}, model, tesk::Trend::degree(0),
                            {});
       },
       Kind::invalid, "values: 2 values for 9 data points"},
      {"coincident without nugget",
       [&] {
         tesk::LocalKriging({twice.points, twice.values}, model,
                            tesk::Trend::degree(0), {});
       },
       Kind::invalid,
       "data points 3 and 8 coincide: add a nugget or remove one"},
      {"coincident with nugget",
       [&] {
         tesk::LocalKriging({twice.points, twice.values}, nugget,
                            tesk::Trend::degree(0), {});
       },
       Kind::invalid,
       "data points 3 and 8 coincide at (10, 0): their covariance is that at "
       "distance 0, nugget included, so the covariance matrix is singular; "
       "remove one or average them"},
      {"two coincident pairs",
       [&] {
         tesk::LocalKriging({two_pairs.points, two_pairs.values}, model,
                            tesk::Trend::degree(0), {});
       },
       Kind::invalid,
       "data points 1 and 7 coincide: add a nugget or remove one"},
  });
  // With a region the table reaches its distances, not beyond; without
  // one it runs on to where the model has died out.
  const tesk::Points far{{5, 50}, {5, 5}};
  EXPECT_EQ(
      tesk::LocalKriging({d.points, d.values}, model, tesk::Trend::degree(0), {})
          .predict(far, tesk_test::on_threads(1))
          .missing,
      0u);
  try {
    boxed.predict(far);
    ADD_FAILURE() << "no exception";
  } catch (const tesk::InvalidArgument &e) {
    EXPECT_NE(std::string(e.what()).find(
                  "new locations: location 2 at (50, 5) is up to "),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
