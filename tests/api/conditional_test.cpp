// Conditional simulation: realisations honour the data, and over many of
// them their mean and variance are the kriged value and kriging variance.
#include "tesk/conditional.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "api_fixtures.h"
#include "deviates.h"
#include "tesk/errors.hpp"

namespace {

using tesk_test::fields_of;

using tesk_test::Data;
using tesk_test::simulation_options;

Data scattered(std::size_t n, double side, std::uint64_t seed) {
  return tesk_test::scattered_data(
      n, 0, 0, side, seed, [](double, double, tesk_test::Deviates &random) {
        return 1.0 + 0.5 * random.normal();
      });
}

// Without a nugget every realisation passes through the data; targets at
// data locations, and coincident targets, share one value.
TEST(ConditionalSimulation, HonoursTheData) {
  const Data d = scattered(15, 50, 1);
  const tesk::Model model = tesk::parse_model("1 Sph(30, anis = (60, 0.5))");
  tesk::Points targets = scattered(10, 50, 2).points;
  for (std::size_t i : {3u, 7u, 3u}) {
    targets.x.push_back(d.points.x[i]);
    targets.y.push_back(d.points.y[i]);
  }
  const auto fields = fields_of(tesk::simulate_conditional(
      {d.points, d.values}, model, tesk::Trend::degree(1), targets,
      simulation_options(7, 5)));
  ASSERT_EQ(fields.size(), 5u);
  for (const std::vector<double> &f : fields) {
    ASSERT_EQ(f.size(), 13u);
    EXPECT_NEAR(f[10], d.values[3], 1e-9);
    EXPECT_NEAR(f[11], d.values[7], 1e-9);
    EXPECT_EQ(f[12], f[10]);
  }
  // Realisations differ at the targets away from the data.
  EXPECT_NE(fields[0][0], fields[1][0]);
}

// The same seed gives the same bits for any number of threads; another
// seed gives another field.
TEST(ConditionalSimulation, ReproducibleFromItsSeed) {
  const Data d = scattered(20, 50, 3);
  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Exp(15)");
  const tesk::Points targets = scattered(30, 50, 4).points;
  const tesk::Trend trend = tesk::Trend::degree(0);
  const auto a = fields_of(tesk::simulate_conditional(
      {d.points, d.values}, model, trend, targets, simulation_options(11, 6, 1)));
  const auto b = fields_of(tesk::simulate_conditional(
      {d.points, d.values}, model, trend, targets, simulation_options(11, 6, 4)));
  const auto c = fields_of(tesk::simulate_conditional(
      {d.points, d.values}, model, trend, targets, simulation_options(12, 6, 4)));
  for (std::size_t r = 0; r < 6; ++r) {
    EXPECT_EQ(std::memcmp(a[r].data(), b[r].data(), 30 * sizeof(double)), 0);
    EXPECT_NE(a[r], c[r]);
  }
}

// 4000 realisations at a few targets: the mean is within 4.5 standard
// errors (se / sqrt(4000)) of the kriged value, and the variance within
// 4.5 of its standard errors (about se^2 sqrt(2 / 4000)) of the kriging
// variance, for every target.
TEST(ConditionalSimulation, MeanAndVarianceApproachKriging) {
  const Data d = scattered(12, 40, 5);
  const tesk::Model model = tesk::parse_model("0.05 Nug + 1 Exp(12)");
  const tesk::Trend trend = tesk::Trend::degree(1);
  const tesk::Points targets = scattered(6, 40, 6).points;
  const std::size_t count = 4000;
  const auto fields = fields_of(tesk::simulate_conditional(
      {d.points, d.values}, model, trend, targets, simulation_options(3, count)));
  tesk::KrigingOptions options;
  options.region = tesk::bounding_box(d.points);
  options.region->xmin = options.region->ymin = 0;
  options.region->xmax = options.region->ymax = 40;
  const tesk::Prediction kriged =
      tesk::KrigingFit({d.points, d.values}, model, trend, options)
          .predict(targets, tesk_test::on_threads(1));
  for (std::size_t t = 0; t < targets.size(); ++t) {
    double sum = 0, sum2 = 0;
    for (const std::vector<double> &f : fields) sum += f[t];
    const double mean = sum / double(count);
    for (const std::vector<double> &f : fields)
      sum2 += (f[t] - mean) * (f[t] - mean);
    const double variance = sum2 / double(count - 1);
    const double kv = kriged.se[t] * kriged.se[t];
    EXPECT_NEAR(mean, kriged.pred[t],
                4.5 * kriged.se[t] / std::sqrt(double(count)))
        << t;
    EXPECT_NEAR(variance, kv, 4.5 * kv * std::sqrt(2.0 / double(count))) << t;
  }
}

TEST(ConditionalSimulation, RefusesMoreJointPointsThanOneSimulationTakes) {
  tesk::Points data, targets;
  for (std::size_t i = 0; i < 46000; ++i) {
    data.x.push_back(double(i % 200));
    data.y.push_back(double(i / 200));
  }
  for (std::size_t i = 0; i < 400; ++i) {
    targets.x.push_back(0.5 + double(i));
    targets.y.push_back(0.5);
  }
  targets.x.push_back(0);  // a data location adds no joint point
  targets.y.push_back(0);
  const std::vector<double> values(data.size(), 1.0);
  try {
    fields_of(tesk::simulate_conditional({data, values}, tesk::parse_model("1 Exp(5)"),
                               tesk::Trend::degree(0), targets,
                               simulation_options(1, 1)));
    ADD_FAILURE() << "no exception";
  } catch (const tesk::ResourceError &e) {
    EXPECT_STREQ(e.what(),
                 "conditional simulation: 46000 data and 400 distinct targets "
                 "make 46400 joint points; one joint simulation takes at most "
                 "46340 (n(n+1) < 2^31)");
  }
}

}  // namespace
