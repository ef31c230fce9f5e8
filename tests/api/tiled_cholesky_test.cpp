// The tiled factorisation of large covariance matrices: the same bits for
// any thread count, the library's blocked factor to rounding, a matrix that
// is not positive definite failing at the library's minor with its
// message; and global kriging and joint simulation above 1,024 points,
// which go through it.
#include "tiled_cholesky.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "api_fixtures.h"
#include "deviates.h"
#include "kriging_reference.h"
#include "kriging_system.hpp"
#include "reports.h"
#include "tesk.h"
#include "tesk/errors.hpp"
#include "tesk/kriging.hpp"
#include "tesk/model.hpp"
#include "tesk/simulation.hpp"
#include "tesk_host.h"

namespace {

using tesk::detail::TiledMatrix;
using tesk_test::Dense;
using tesk_test::same_bits;

const unsigned thread_counts[] = {1, 2, 7, 15};

// The lower triangle of k into tiles, factored on `threads` threads, as
// packed storage; *failing gets factor()'s result.
std::vector<double> tiled_factor(const Dense &k, unsigned threads,
                                 int *failing) {
  const std::size_t n = static_cast<std::size_t>(k.rows);
  TiledMatrix tiles(n, "test");
  tiles.fill(threads, [&](std::size_t i, std::size_t j, double *tile) {
    for (std::size_t c = 0; c < tiles.rows(j); ++c)
      for (std::size_t r = 0; r < tiles.rows(i); ++r)
        tile[c * tiles.rows(i) + r] =
            k(static_cast<int>(tiles.first(i) + r),
              static_cast<int>(tiles.first(j) + c));
  });
  *failing = tiles.factor(threads);
  std::vector<double> packed(n * (n + 1) / 2);
  if (*failing == 0) tiles.to_packed(packed.data(), threads);
  return packed;
}

// The library's factor of the covariance matrix of (x, y) (kvcholcov_).
tesk_host::Report library_factor(const std::vector<double> &x,
                                 const std::vector<double> &y, double angle,
                                 double ratio, const std::vector<double> &tab,
                                 std::vector<double> &chol) {
  int n = static_cast<int>(x.size()), ntab = static_cast<int>(tab.size());
  chol.assign(x.size() * (x.size() + 1) / 2, 0.0);
  auto call = [&] {
    kvcholcov_(x.data(), y.data(), &n, chol.data(), &angle, &ratio, tab.data(),
               &ntab);
  };
  return tesk_host::run(call);
}

// Orders of one partial tile, of whole tiles and of a partial last tile.
TEST(TiledCholesky, SameBitsOnAnyThreadCountAndTheLibrarysToRounding) {
  const std::vector<double> tab =
      tesk_test::exponential_table(0.05, 1200, 1.0, 2.5, 0.1);
  for (int n : {200, 768, 1100}) {
    SCOPED_TRACE(testing::Message() << "n " << n);
    tesk_test::Deviates rng(static_cast<unsigned>(n));
    std::vector<double> x, y;
    for (int i = 0; i < n; ++i) {
      x.push_back(rng.uniform(0, 30));
      y.push_back(rng.uniform(0, 30));
    }
    const Dense k = tesk_test::anisotropic_covariance(x, y, 0.7, 1.8, tab);
    int failing = -1;
    const std::vector<double> one = tiled_factor(k, 1, &failing);
    ASSERT_EQ(failing, 0);
    for (unsigned threads : thread_counts) {
      SCOPED_TRACE(threads);
      EXPECT_TRUE(same_bits(tiled_factor(k, threads, &failing), one));
    }
    std::vector<double> library;
    tesk_test::expect_clean(library_factor(x, y, 0.7, 1.8, tab, library));
    // Relative to the largest entry of L (sqrt(C(0)) = 1.05 here): two
    // orders of summation of a well-conditioned matrix.
    double worst = 0.0, largest = 0.0;
    for (std::size_t m = 0; m < one.size(); ++m) {
      worst = std::max(worst, std::fabs(one[m] - library[m]));
      largest = std::max(largest, std::fabs(library[m]));
    }
    EXPECT_LT(worst, 1e-12 * largest);
  }
}

// Points too far apart to correlate except one pair at a step, where the
// table rises above C(0): the failing minor is the later point's number,
// in the first tile, a middle one and the last; the library names the
// same, and so does the API's fit, with the library's message.
TEST(TiledCholesky, FailsAtTheMinorTheLibraryNames) {
  const std::vector<double> tab = {1.0, 1.0, 2.0, 0.0, 0.0};
  struct Case {
    int first, second;  // the correlated pair, numbered from 1
  } cases[] = {{3, 200}, {5, 700}, {1000, 1099}};
  const int n = 1100;
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << ", " << c.second);
    std::vector<double> x, y(n, 0.0);
    for (int i = 0; i < n; ++i) x.push_back(10.0 * i);
    x[c.second - 1] = x[c.first - 1];
    y[c.second - 1] = 1.0;
    std::vector<double> library;
    const tesk_host::Report report =
        library_factor(x, y, 0.0, 1.0, tab, library);
    tesk_test::expect_not_positive_definite(report, c.second, {});
    const Dense k = tesk_test::anisotropic_covariance(x, y, 0.0, 1.0, tab);
    for (unsigned threads : {1u, 7u}) {
      int failing = 0;
      tiled_factor(k, threads, &failing);
      EXPECT_EQ(failing, c.second) << threads << " threads";
    }
    tesk::CovarianceTable table;
    table.values = tab;
    try {
      tesk::KrigingFit fit({{x, y}, std::vector<double>(n, 1.0)},
                           tesk::parse_model("1 Exp(1)"),
                           tesk::Trend::degree(0), table);
      ADD_FAILURE() << "no error";
    } catch (const tesk::NotPositiveDefinite &e) {
      EXPECT_EQ(e.order(), c.second);
      EXPECT_EQ(std::string(e.what()), report.message);
    }
  }
}

TEST(TiledCholesky, StopsWhenAsked) {
  TiledMatrix tiles(600, "test");
  tiles.fill(2, [&](std::size_t i, std::size_t j, double *tile) {
    for (std::size_t c = 0; c < tiles.rows(j); ++c)
      for (std::size_t r = 0; r < tiles.rows(i); ++r)
        tile[c * tiles.rows(i) + r] = i == j && r == c ? 1.0 : 0.0;
  });
  EXPECT_THROW(tiles.factor(3, [] { return true; }), tesk::Interrupted);
}

// Global kriging of 1,100 data: the fit and the predictions the same bits
// for any thread count and any split of the locations, and close to the
// library's own fit and prediction on the same arrays.
TEST(TiledCholesky, GlobalKrigingAboveTheTiledOrder) {
  const std::size_t n = 1100;
  const tesk_test::Data d = tesk_test::scattered_data(
      n, 0, 0, 10, 8, [](double x, double y, tesk_test::Deviates &random) {
        return 1.0 + 0.3 * x + std::sin(x) * std::cos(y) + 0.2 * random.normal();
      });
  const tesk::Points locations = tesk_test::uniform_points(200, 0.0, 10.0, 9);
  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Exp(2.5)");
  tesk::KrigingOptions options;
  options.threads = 1;
  const tesk::KrigingFit one({d.points, d.values}, model,
                             tesk::Trend::degree(1), options);
  const tesk::Prediction expected =
      one.predict(locations, tesk_test::on_threads(1));
  for (unsigned threads : thread_counts) {
    SCOPED_TRACE(threads);
    options.threads = threads;
    const tesk::KrigingFit fit({d.points, d.values}, model,
                               tesk::Trend::degree(1), options);
    EXPECT_TRUE(same_bits(tesk::detail::system_of(fit).chol(),
                          tesk::detail::system_of(one).chol()));
    const tesk::Prediction p =
        fit.predict(locations, tesk_test::on_threads(threads));
    EXPECT_TRUE(same_bits(p.pred, expected.pred));
    EXPECT_TRUE(same_bits(p.se, expected.se));
  }
  // Any split of the locations: each alone, and blocks that start
  // elsewhere (the BLAS calls then see other block widths and positions).
  for (std::size_t first : {0, 5, 131}) {
    for (std::size_t size : {1, 2, 3, 15, 17, 69}) {
      const std::size_t last = std::min(first + size, locations.size());
      tesk::Points part;
      part.x.assign(locations.x.begin() + first, locations.x.begin() + last);
      part.y.assign(locations.y.begin() + first, locations.y.begin() + last);
      const tesk::Prediction p = one.predict(part, tesk_test::on_threads(1));
      for (std::size_t i = first; i < last; ++i) {
        EXPECT_EQ(p.pred[i - first], expected.pred[i]) << i;
        EXPECT_EQ(p.se[i - first], expected.se[i]) << i;
      }
    }
  }

  // The library's kvukrige_ and kvpredkrige_ on the system's own inputs.
  const tesk::detail::KrigingSystem &system = tesk::detail::system_of(one);
  const tesk::detail::SystemSetup &setup = system.setup();
  const int nd = static_cast<int>(n), m = static_cast<int>(system.terms());
  const int nwork = 2 * m, ntab = setup.table->size();
  const std::vector<double> &tab = setup.table->values;
  std::vector<double> beta(m), resid(n), kinvres(n), linvres(n),
      chol(n * (n + 1) / 2), linvf(n * m), fmat(n * m), qr(n * m), work(nwork);
  const double azimuth = setup.anisotropy.azimuth, ratio = setup.anisotropy.ratio;
  auto fit_call = [&] {
    kvukrige_(d.points.x.data(), d.points.y.data(), d.values.data(), &nd,
              setup.powers.data(), &m, setup.xrange.data(), setup.yrange.data(),
              &azimuth, &ratio, tab.data(), &ntab, beta.data(), resid.data(),
              kinvres.data(), linvres.data(), chol.data(), linvf.data(),
              fmat.data(), qr.data(), work.data(), &nwork);
  };
  tesk_test::expect_clean(tesk_host::run(fit_call));
  const int count = static_cast<int>(locations.size());
  std::vector<double> pred(count), se(count), cnew(n), linvc(n), fnew(m);
  auto predict_call = [&] {
    kvpredkrige_(d.points.x.data(), d.points.y.data(), &nd, setup.powers.data(),
                 &m, setup.xrange.data(), setup.yrange.data(), &azimuth, &ratio,
                 tab.data(), &ntab, chol.data(), linvf.data(), kinvres.data(),
                 qr.data(), beta.data(), locations.x.data(), locations.y.data(),
                 &count, pred.data(), se.data(), cnew.data(), linvc.data(),
                 fnew.data());
  };
  tesk_test::expect_clean(tesk_host::run(predict_call));
  // Values of order 1 and se of order 0.3: the factors' difference (below
  // 1e-12) through a covariance matrix conditioned by its 10 % nugget.
  double worst = 0.0;
  for (int i = 0; i < count; ++i)
    worst = std::max({worst, std::fabs(pred[i] - expected.pred[i]),
                      std::fabs(se[i] - expected.se[i])});
  EXPECT_LT(worst, 1e-10);
  for (int k = 0; k < m; ++k)
    EXPECT_NEAR(beta[k], system.beta()[k], 1e-10 * (1.0 + std::fabs(beta[k])));
}

// Joint simulation at 1,100 points: the same bits on any thread count and
// number of realisations, and
// L z of the library's own factor (kvrfsimchol_, the same deviates) to
// rounding.
TEST(TiledCholesky, SimulationAboveTheTiledOrder) {
  const tesk::Points points = tesk_test::uniform_points(1100, 0, 40, 4);
  const tesk::Model model = tesk::parse_model("0.05 Nug + 1 Sph(12)");
  const tesk::Realisations one =
      tesk::simulate(points, model, tesk_test::simulation_options(11, 3, 1));
  for (unsigned threads : thread_counts) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(tesk::simulate(points, model,
                             tesk_test::simulation_options(11, 3, threads)),
              one);
  }
  // Realisation r is the same in a run of 17 (another group of columns).
  const tesk::Realisations more =
      tesk::simulate(points, model, tesk_test::simulation_options(11, 17, 7));
  for (std::size_t r = 0; r < 3; ++r)
    EXPECT_TRUE(same_bits(more.realisation(r), one.realisation(r))) << r;
  // The library's simulation of realisation 1 from its deviates. The table
  // is the API's (make_covariance_table as simulate makes it).
  const std::size_t n = points.size();
  std::vector<double> u(n), v(n);
  for (std::size_t i = 0; i < n; ++i)
    tesk::to_isotropic(model.anisotropy(), points.x[i], points.y[i], u[i], v[i]);
  double smallest = INFINITY;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = j + 1; i < n; ++i)
      smallest = std::min(smallest, std::sqrt((u[i] - u[j]) * (u[i] - u[j]) +
                                              (v[i] - v[j]) * (v[i] - v[j])));
  const auto [ulo, uhi] = std::minmax_element(u.begin(), u.end());
  const auto [vlo, vhi] = std::minmax_element(v.begin(), v.end());
  const tesk::CovarianceTable table = tesk::make_covariance_table(
      model, std::hypot(*uhi - *ulo, *vhi - *vlo), smallest, {});
  std::vector<double> z(n), chol(n * (n + 1) / 2);
  tesk::NormalGenerator(11, 1).fill(z);
  int nd = static_cast<int>(n), ntab = table.size();
  auto simulate_call = [&] {
    kvrfsimchol_(u.data(), v.data(), z.data(), &nd, table.values.data(), &ntab,
                 chol.data());
  };
  tesk_test::expect_clean(tesk_host::run(simulate_call));
  // Each value sums up to 1,100 products of entries below 1.03 with
  // deviates below 5 in size.
  double worst = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    worst = std::max(worst, std::fabs(z[i] - one.at(1, i)));
  EXPECT_LT(worst, 1e-11);
}

}  // namespace
