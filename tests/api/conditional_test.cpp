// Conditional simulation: realisations honour the data, and over many of
// them their mean and variance are the kriged value and kriging variance.
#include "tesk/conditional.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>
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
  // With a variant too, whatever the threads; stop and progress are asked
  // on the calling thread only (R's interrupt check must not run elsewhere).
  for (const bool known_mean : {false, true}) {
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> elsewhere = false;
    auto with = [&](unsigned threads) {
      tesk::SimulationOptions o = simulation_options(11, 6, threads);
      if (known_mean) o.variant.mean = 1.0;
      o.stop = [&] {
        if (std::this_thread::get_id() != caller) elsewhere = true;
        return false;
      };
      o.progress = [&](std::size_t, std::size_t) {
        if (std::this_thread::get_id() != caller) elsewhere = true;
      };
      return fields_of(tesk::simulate_conditional(
          {d.points, d.values}, model,
          known_mean ? tesk::Trend::none() : trend, targets, o));
    };
    EXPECT_EQ(with(1), with(4)) << known_mean;
    EXPECT_FALSE(elsewhere) << known_mean;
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

// A target a quarter of the table's step from a datum: the conditioning
// gives it the covariance without the nugget, as kriging does, so over
// 4000 realisations its mean and variance approach the kriged value and
// variance (same bounds as above). Sharing the datum's nugget, the
// conditioning would leave a variance far above the kriging variance.
TEST(ConditionalSimulation, TargetNearADatumGetsNoNugget) {
  const Data d = scattered(12, 40, 5);
  const tesk::Model model = tesk::parse_model("0.3 Nug + 1 Exp(12)");
  const tesk::Trend trend = tesk::Trend::degree(0);
  // A datum inside the data's box, so that the target leaves the box (the
  // region of the conditioning's fit, and so its table) as it is.
  const tesk::Box box = tesk::bounding_box(d.points);
  std::size_t i = 0;
  while (!(d.points.x[i] > box.xmin && d.points.x[i] < box.xmax &&
           d.points.y[i] > box.ymin && d.points.y[i] < box.ymax))
    ++i;
  tesk::KrigingOptions options;
  options.region = box;
  const tesk::KrigingFit fit({d.points, d.values}, model, trend, options);
  const double offset = 0.25 * fit.table().step();
  const tesk::Points target{{d.points.x[i] + offset}, {d.points.y[i] - offset}};
  ASSERT_LT(target.x[0], box.xmax);
  ASSERT_GT(target.y[0], box.ymin);
  const tesk::Prediction kriged = fit.predict(target);
  const std::size_t count = 4000;
  const auto fields = fields_of(tesk::simulate_conditional(
      {d.points, d.values}, model, trend, target, simulation_options(8, count)));
  double sum = 0, sum2 = 0;
  for (const std::vector<double> &f : fields) sum += f[0];
  const double mean = sum / double(count);
  for (const std::vector<double> &f : fields)
    sum2 += (f[0] - mean) * (f[0] - mean);
  const double variance = sum2 / double(count - 1);
  const double kv = kriged.se[0] * kriged.se[0];
  EXPECT_NEAR(mean, kriged.pred[0], 4.5 * kriged.se[0] / std::sqrt(double(count)));
  EXPECT_NEAR(variance, kv, 4.5 * kv * std::sqrt(2.0 / double(count)));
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
