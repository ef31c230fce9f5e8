// Unconditional simulation: the seeded generator, reproducibility, thread
// counts, and the covariance of many realisations against the model.
#include "tesk/simulation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "api_fixtures.h"
#include "bad_input.h"
#include "deviates.h"

namespace {

using tesk_test::fields_of;

using tesk_test::Kind;
using tesk_test::simulation_options;
using tesk_test::uniform_points;

// The documented generator's first deviates, the same on every machine.
TEST(NormalGenerator, FixedNumbersForASeedAndStream) {
  // Hexadecimal literals state each double exactly, so the loop below can compare for equality
  // instead of within a tolerance.
  struct {
    std::uint64_t seed, stream;
    double first[4];
  } cases[] = {
      {1,
       0,
       {0x1.e267c87ac62ebp+0, 0x1.84abd879d0e18p-3, 0x1.4d55c9633557cp+0,
        -0x1.e8d0b0399ee9cp+0}},
      {42,
       7,
       {-0x1.ff0161bd37959p-3, -0x1.f58985728f02ap+0, 0x1.b6618bb38a91cp-1,
        -0x1.9b219a102c11p-2}},
  };
  for (const auto &c : cases) {
    tesk::NormalGenerator g(c.seed, c.stream);
    for (double expected : c.first) EXPECT_EQ(g.next(), expected);
  }
  // fill continues the same sequence.
  tesk::NormalGenerator a(9, 2), b(9, 2);
  std::vector<double> filled(5);
  // One draw before fill makes it start in the middle of the sequence: filled must hold deviates 2
  // to 6, which b then draws one at a time.
  a.next();
  a.fill(filled);
  b.next();
  for (double v : filled) EXPECT_EQ(v, b.next());
}

// Mean, variance and the fourth moment of 200000 deviates within four
// standard errors of 0, 1 and 3; neighbouring streams uncorrelated.
TEST(NormalGenerator, MomentsAndStreams) {
  const int n = 200000;
  // Both generators have the same seed and differ in the stream, so cross measures dependence
  // between streams alone.
  tesk::NormalGenerator g(5), h(5, 1);
  double s1 = 0, s2 = 0, s4 = 0, cross = 0;
  for (int i = 0; i < n; ++i) {
    const double v = g.next(), w = h.next();
    s1 += v;
    s2 += v * v;
    s4 += v * v * v * v;
    cross += v * w;
  }
  // Each bound is 4 sqrt(Var / n) with the variance of the averaged term under a standard normal:
  // 1 for v, 3 - 1 = 2 for its square, 105 - 9 = 96 for its fourth power and 1 for the product of
  // two independent deviates. The first comes to about 0.009 and the third to about 0.088.
  EXPECT_NEAR(s1 / n, 0.0, 4.0 / std::sqrt(n));
  EXPECT_NEAR(s2 / n, 1.0, 4.0 * std::sqrt(2.0 / n));
  EXPECT_NEAR(s4 / n, 3.0, 4.0 * std::sqrt(96.0 / n));
  EXPECT_NEAR(cross / n, 0.0, 4.0 / std::sqrt(n));
}

TEST(Simulate, ReproducibleFromTheSeedOnAnyNumberOfThreads) {
  const tesk::Points points = uniform_points(150, 0, 20, 3);
  const tesk::Model model =
      tesk::parse_model("0.1 Nug + 1 Sph(8, anis = (40, 0.5))");
  // The run on one thread is the reference; the fields of the other runs must equal it exactly,
  // not just to rounding.
  const auto serial =
      fields_of(tesk::simulate(points, model, simulation_options(17, 9, 1)));
  ASSERT_EQ(serial.size(), 9u);
  for (unsigned threads : {2u, 4u, 0u}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(fields_of(tesk::simulate(points, model, simulation_options(17, 9, threads))),
              serial);
  }
  // Realisation r depends on the seed and r only.
  const auto three =
      fields_of(tesk::simulate(points, model, simulation_options(17, 3, 3)));
  EXPECT_EQ(three, std::vector<std::vector<double>>(serial.begin(),
                                                    serial.begin() + 3));
  // Another seed must change realisation 0, and two realisations of one run must differ. Without
  // these two checks a simulation that ignored the seed or r would still pass the equalities
  // above.
  EXPECT_NE(fields_of(tesk::simulate(points, model, simulation_options(18, 1, 1)))[0],
            serial[0]);
  EXPECT_NE(serial[1], serial[0]);
  // A grid is its list of points.
  const tesk::Grid grid{0.0, 0.0, 1.5, 2.0, 8, 5};
  EXPECT_EQ(fields_of(tesk::simulate(grid, model, simulation_options(4, 2, 2))),
            fields_of(tesk::simulate(grid.points(), model, simulation_options(4, 2, 1))));
}

// The model's covariance in gstat's terms, written here from its definition.
double exponential_cov(const tesk::Anisotropy &a, double nugget, double psill,
                       double range, double dx, double dy) {
  // The nugget counts at zero separation only, so the covariance jumps there: with nugget 0.2 and
  // psill 1 it is 1.2 at distance 0 and just below 1 close by.
  if (dx == 0 && dy == 0) return nugget + psill;
  const double t = a.azimuth * std::numbers::pi / 180.0;
  // The azimuth runs clockwise from the y axis: at 0 degrees along is dy, at 90 degrees it is dx.
  const double along = dx * std::sin(t) + dy * std::cos(t);
  const double across = dx * std::cos(t) - dy * std::sin(t);
  // Dividing by the ratio stretches distances across the major axis. With ratio 0.4 and range 3, a
  // step of 2 along the axis gives exp(-2/3) = 0.51, while the same step across counts as 5 and
  // gives exp(-5/3) = 0.19.
  return psill * std::exp(-std::hypot(along, across / a.ratio) / range);
}

// 8 points, some along the major axis and some across it: the sample
// covariance of 6000 realisations is within four standard errors of the
// model's, sqrt((K_ii K_jj + K_ij^2) / R) for entry (i, j), and the sample
// means within four of 0.
TEST(Simulate, SampleCovarianceMatchesTheModel) {
  const tesk::Model model =
      tesk::parse_model("0.2 Nug + 1 Exp(3, anis = (30, 0.4))");
  const double s = std::sin(std::numbers::pi / 6),
               c = std::cos(std::numbers::pi / 6);
  // With the origin as the first point, the second and third lie 2 and 4 along the 30 degree axis,
  // the fourth and fifth 2 and 1 across it on opposite sides. Swapped axes or a wrong sense of
  // rotation would therefore change the expected covariances.
  const tesk::Points points{{0.0, 2 * s, 4 * s, 2 * c, -1 * c, 1.0, 3.0, -2.0},
                            {0.0, 2 * c, 4 * c, -2 * s, 1 * s, 0.5, -1.0, 2.0}};
  const std::size_t n = points.size(), r = 6000;
  const auto fields =
      fields_of(tesk::simulate(points, model, simulation_options(23, r, 0)));
  const tesk::Anisotropy a{30, 0.4};
  for (std::size_t i = 0; i < n; ++i) {
    double mean = 0;
    for (const auto &f : fields) mean += f[i];
    mean /= r;
    const double kii = exponential_cov(a, 0.2, 1.0, 3.0, 0, 0);
    EXPECT_NEAR(mean, 0.0, 4.0 * std::sqrt(kii / r));
    for (std::size_t j = 0; j <= i; ++j) {
      // The products are not centred on the sample mean, because the model's mean is known to be
      // 0; hence the division by r and not r - 1. On the diagonal kij is 1.2, so the tolerance is
      // 4 sqrt(2 * 1.44 / 6000), about 0.088.
      double sum = 0;
      for (const auto &f : fields) sum += f[i] * f[j];
      const double kij =
          exponential_cov(a, 0.2, 1.0, 3.0, points.x[i] - points.x[j],
                          points.y[i] - points.y[j]);
      const double se = std::sqrt((kii * kii + kij * kij) / r);
      EXPECT_NEAR(sum / r, kij, 4.0 * se) << i << ", " << j;
    }
  }
}

TEST(Simulate, ErrorsLeaveTheNextCallWorking) {
  const tesk::Model model = tesk::parse_model("1 Exp(3)");
  const tesk::Model nugget = tesk::parse_model("0.3 Nug + 1 Exp(3)");
  tesk::Points twin = uniform_points(10, 0, 5, 1);
  // Indices 2 and 6 count from 0; the messages number the same points 3 and 7.
  twin.x[6] = twin.x[2];
  twin.y[6] = twin.y[2];
  // Points so close for so smooth a model that the matrix is singular to
  // rounding.
  const tesk::Points crowded = uniform_points(40, 0, 0.05, 2);
  const tesk::Model smooth = tesk::parse_model("1 Gau(10)");
  tesk::Points many;
  // 46341 * 46342 = 2147534622 exceeds the 4-byte limit of 2147483647, while 46340 * 46341 =
  // 2147441940 fits. These points all coincide too, so the expected message also requires the size
  // to be reported ahead of coincidences.
  many.x.assign(46341, 0.0);
  many.y.assign(46341, 0.0);
  tesk_test::expect_failures({
      {"coincident",
       [&] { fields_of(tesk::simulate(twin, model, simulation_options(1, 1, 1))); },
       Kind::invalid,
       "simulation points 3 and 7 coincide: add a nugget or remove one"},
      {"too many points",
       [&] { fields_of(tesk::simulate(many, model, simulation_options(1, 1, 1))); },
       Kind::resource,
       "simulation: 46341 points are too many: the library counts n(n+1) for "
       "its "
       "packed covariance matrix in a 4-byte integer; at most 46340 points are "
       "possible"},
      {"lengths",
       [&] {
         fields_of(tesk::simulate(tesk::Points{{1, 2}, {1}}, model,
                        simulation_options(1, 1, 1)));
       },
       Kind::invalid, "simulation points: x and y differ in length: 2 and 1"},
  });
  try {
    fields_of(tesk::simulate(twin, nugget, simulation_options(1, 1, 1)));
    ADD_FAILURE() << "no exception";
  } catch (const tesk::CoincidentPoints &e) {
    // Simulation points, not data: a door renumbers each by its own rows.
    EXPECT_EQ(e.among(), tesk::CoincidentPoints::Among::simulation);
    // The accessors count from 0 and what() from 1. at(0, 4) puts other indices into the message,
    // which then reads 1 and 5.
    EXPECT_EQ(e.first(), 2u);
    EXPECT_EQ(e.second(), 6u);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // coordinates after it unchecked.
    EXPECT_EQ(std::string(e.what()).rfind(
                  "simulation points 3 and 7 coincide at (", 0),
              0u);
    EXPECT_EQ(std::string(e.at(0, 4).what()).rfind(
                  "simulation points 1 and 5 coincide at (", 0),
              0u);
  }
  try {
    fields_of(tesk::simulate(crowded, smooth, simulation_options(1, 3, 2)));
    ADD_FAILURE() << "no exception";
  } catch (const tesk::NotPositiveDefinite &e) {
    EXPECT_EQ(e.report(), "Covariance matrix is not positive definite");
    // The first minor is C(0) = 1, which is positive, so the failure must come at a later one;
    // which one depends on rounding.
    EXPECT_GT(e.order(), 1);
  }
  const tesk::Points fine = uniform_points(10, 0, 5, 1);
  EXPECT_EQ(fields_of(tesk::simulate(fine, model, simulation_options(1, 2, 2))).size(),
            2u);
  // Nothing to do.
  EXPECT_TRUE(fields_of(tesk::simulate(fine, model, simulation_options(1, 0, 2))).empty());
  // No points still gives one field per realisation, each empty, unlike no realisations, which
  // gives no fields.
  EXPECT_EQ(fields_of(tesk::simulate(tesk::Points{}, model, simulation_options(1, 2, 2))),
            std::vector<std::vector<double>>(2));
}

TEST(Simulate, ProgressCountsRealisations) {
  tesk::SimulationOptions o = simulation_options(3, 5, 2);
  std::vector<std::size_t> seen;
  // The callback appends to seen without a lock, so calls to it must not overlap although two
  // threads are asked for.
  o.progress = [&](std::size_t done, std::size_t total) {
    EXPECT_EQ(total, 5u);
    seen.push_back(done);
  };
  fields_of(tesk::simulate(uniform_points(20, 0, 5, 4), tesk::parse_model("1 Exp(2)"), o));
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.front(), 1u);
  EXPECT_EQ(seen.back(), 5u);
}

}  // namespace
