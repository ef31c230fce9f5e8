// Universal kriging through the API: bit for bit what direct calls of the
// library give, close to a dense computation from the model itself, the
// anisotropy convention, and what the fit detects.
#include "kriging_system.hpp"
#include "tesk/kriging.hpp"
#include "tesk/local.hpp"
#include "tesk/crossval.hpp"
#include "tesk/conditional.hpp"
#include "tesk/simulation.hpp"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "api_fixtures.h"
#include "bad_input.h"
#include "dense.h"
#include "deviates.h"
#include "kriging_reference.h"
#include "tesk.h"

namespace {

using tesk_test::Data;
using tesk_test::Dense;
using tesk_test::Kind;
using tesk_test::same_bits;
using tesk_test::uniform_points;

// n points uniform in [0, 10]^2, values a smooth surface plus noise.
Data scattered(std::size_t n, std::uint64_t seed) {
  return tesk_test::scattered_data(
      n, 0, 0, 10, seed, [](double x, double y, tesk_test::Deviates &random) {
        return 2.0 + 0.5 * x - 0.3 * y + std::sin(x) * std::cos(y) +
               0.2 * random.normal();
      });
}

// The shortest text that reads back to the same double, as messages have.
std::string text(double v) {
  char buffer[32];
  return std::string(buffer,
                     std::to_chars(buffer, buffer + sizeof buffer, v).ptr);
}

struct Case {
  const char *model;
  int degree;  // -1: no trend
};

const Case cases[] = {
    {"1 Exp(2.5)", -1},
    {"0.1 Nug + 1 Exp(2.5)", 0},
    {"0.2 Nug + 1.5 Sph(4, anis = (30, 0.5))", 1},
    {"0.05 Nug + 1 Gau(3, anis = (120, 0.7))", 2},
    {"0.1 Nug + 1 Mat(2, nu = 1.5, anis = (75, 0.4))", 1},
};

tesk::Trend trend_of(int degree) {
  return degree < 0 ? tesk::Trend::none() : tesk::Trend::degree(degree);
}

// The fit's arrays and predictions are those of direct kvukrige_ and
// kvpredkrige_ calls with the same inputs, bit for bit, on any number of
// threads and for any split of the locations.
TEST(KrigingFit, SameBitsAsDirectLibraryCalls) {
  const Data d = scattered(60, 5);
  const tesk::Points locations = uniform_points(300, 0.0, 10.0, 6);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    const tesk::Model model = tesk::parse_model(c.model);
    const tesk::KrigingFit fit({d.points, d.values}, model, trend_of(c.degree));
    const tesk::detail::KrigingSystem &system = tesk::detail::system_of(fit);

    // The inputs as the library takes them, formed here from their
    // definitions.
    const tesk_test::Trend trend =
        tesk_test::polynomial_trend(c.degree, d.points.x, d.points.y);
    ASSERT_EQ(std::vector<int>(system.setup().powers.begin(),
                               system.setup().powers.end()),
              trend.powers);
    ASSERT_EQ(system.setup().xrange[0], trend.xrange[0]);
    ASSERT_EQ(system.setup().xrange[1], trend.xrange[1]);
    ASSERT_EQ(system.setup().yrange[0], trend.yrange[0]);
    ASSERT_EQ(system.setup().yrange[1], trend.yrange[1]);
    const double azimuth = model.anisotropy().azimuth;
    const double ratio = 1.0 / model.anisotropy().ratio;
    EXPECT_EQ(system.setup().anisotropy.azimuth, azimuth);
    EXPECT_EQ(system.setup().anisotropy.ratio, ratio);

    const int n = 60, m = trend.nterms(), nwork = std::max(1, 2 * m);
    const std::vector<double> &tab = fit.table().values;
    const int ntab = fit.table().size();
    std::vector<double> beta(m), resid(n), kinvres(n), linvres(n),
        chol(n * (n + 1) / 2), linvf(n * m), fmat(n * m), qr(n * m),
        work(nwork);
    int dummy_power = 0;
    double dummy = 0;
    const int *powers = m ? trend.powers.data() : &dummy_power;
    auto at = [&](std::vector<double> &v) {
      return v.empty() ? &dummy : v.data();
    };
    kvukrige_(d.points.x.data(), d.points.y.data(), d.values.data(), &n, powers,
              &m, trend.xrange, trend.yrange, &azimuth, &ratio, tab.data(),
              &ntab, at(beta), resid.data(), kinvres.data(), linvres.data(),
              chol.data(), at(linvf), at(fmat), at(qr), work.data(), &nwork);
    EXPECT_TRUE(same_bits(system.beta(), beta));
    EXPECT_TRUE(same_bits(system.resid(), resid));
    EXPECT_TRUE(same_bits(system.kinvres(), kinvres));
    EXPECT_TRUE(same_bits(system.linvres(), linvres));
    EXPECT_TRUE(same_bits(system.chol(), chol));
    EXPECT_TRUE(same_bits(system.linvf(), linvf));
    EXPECT_TRUE(same_bits(system.fmat(), fmat));
    EXPECT_TRUE(same_bits(system.qr(), qr));

    const int nnew = static_cast<int>(locations.size());
    std::vector<double> pred(nnew), se(nnew), cnew(n), linvc(n),
        fnew(std::max(m, 1));
    kvpredkrige_(d.points.x.data(), d.points.y.data(), &n, powers, &m,
                 trend.xrange, trend.yrange, &azimuth, &ratio, tab.data(),
                 &ntab, chol.data(), at(linvf), kinvres.data(), at(qr),
                 at(beta), locations.x.data(), locations.y.data(), &nnew,
                 pred.data(), se.data(), cnew.data(), linvc.data(),
                 fnew.data());
    for (unsigned threads : {1u, 3u, 0u}) {
      SCOPED_TRACE(threads);
      const tesk::Prediction p = fit.predict(locations, tesk_test::on_threads(threads));
      EXPECT_TRUE(same_bits(p.pred, pred));
      EXPECT_TRUE(same_bits(p.se, se));
    }
    // The last 7 locations on their own.
    tesk::Points tail;
    tail.x.assign(locations.x.end() - 7, locations.x.end());
    tail.y.assign(locations.y.end() - 7, locations.y.end());
    const tesk::Prediction p = fit.predict(tail, tesk_test::on_threads(2));
    EXPECT_TRUE(
        same_bits(p.pred, std::vector<double>(pred.end() - 7, pred.end())));
    EXPECT_TRUE(same_bits(p.se, std::vector<double>(se.end() - 7, se.end())));
  }
}

// The anisotropic distance in gstat's terms: the separation along the
// major axis (azimuth clockwise from north) and across it divided by the
// ratio of minor to major range.
double gstat_distance(const tesk::Anisotropy &a, double dx, double dy) {
  const double t = a.azimuth * std::numbers::pi / 180.0;
  const double along = dx * std::sin(t) + dy * std::cos(t);
  const double across = dx * std::cos(t) - dy * std::sin(t);
  return std::hypot(along, across / a.ratio);
}

// OpenBLAS (when it is the BLAS) on one thread for the dense reference:
// its threads only slow down matrices this small, badly so on a busy
// machine.
void serial_openblas() {
  static const bool done = [] {
    if (void *set = dlsym(RTLD_DEFAULT, "openblas_set_num_threads"))
      reinterpret_cast<void (*)(int)>(set)(1);
    return true;
  }();
  (void)done;
}

// Universal kriging from the model itself, by dense LAPACK solves.
tesk::Prediction dense_kriging(const Data &d, const tesk::Model &model,
                               int degree, const tesk::Points &at) {
  serial_openblas();
  const int n = static_cast<int>(d.values.size());
  const tesk::Anisotropy a = model.anisotropy();
  auto cov = [&](double x1, double y1, double x2, double y2) {
    return model.covariance(gstat_distance(a, x2 - x1, y2 - y1));
  };
  const tesk_test::Trend trend =
      tesk_test::polynomial_trend(degree, d.points.x, d.points.y);
  const int m = trend.nterms();
  const int q = static_cast<int>(at.size());
  Dense k(n, n), rhs(n, 1 + m + q);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      k(i, j) = cov(d.points.x[i], d.points.y[i], d.points.x[j], d.points.y[j]);
  const Dense f = tesk_test::design(trend, d.points.x, d.points.y);
  for (int i = 0; i < n; ++i) {
    rhs(i, 0) = d.values[i];
    for (int t = 0; t < m; ++t) rhs(i, 1 + t) = f(i, t);
    for (int l = 0; l < q; ++l)
      rhs(i, 1 + m + l) = cov(d.points.x[i], d.points.y[i], at.x[l], at.y[l]);
  }
  Dense kinv;  // K^-1 [z F c0...]
  EXPECT_TRUE(tesk_test::solve(k, rhs, kinv));
  Dense a_mat(m, m), b(m, 1);
  for (int s = 0; s < m; ++s) {
    for (int t = 0; t < m; ++t)
      for (int i = 0; i < n; ++i) a_mat(s, t) += f(i, s) * kinv(i, 1 + t);
    for (int i = 0; i < n; ++i) b(s, 0) += f(i, s) * kinv(i, 0);
  }
  Dense beta(m, 1);
  if (m > 0) {
    EXPECT_TRUE(tesk_test::solve(a_mat, b, beta));
  }
  // G = f0 - F^T K^-1 c0 for every location, one column each.
  Dense g(m, q);
  std::vector<double> pred(q, 0.0), cc(q, 0.0);
  for (int l = 0; l < q; ++l) {
    const Dense f0 = tesk_test::design(trend, {at.x[l]}, {at.y[l]});
    for (int t = 0; t < m; ++t) pred[l] += f0(0, t) * beta(t, 0);
    for (int i = 0; i < n; ++i) {
      double r = d.values[i];
      for (int t = 0; t < m; ++t) r -= f(i, t) * beta(t, 0);
      pred[l] += kinv(i, 1 + m + l) * r;  // c0^T K^-1 r (K symmetric)
      cc[l] += rhs(i, 1 + m + l) * kinv(i, 1 + m + l);
    }
    for (int t = 0; t < m; ++t) {
      g(t, l) = f0(0, t);
      for (int i = 0; i < n; ++i) g(t, l) -= f(i, t) * kinv(i, 1 + m + l);
    }
  }
  Dense ag(m, q);
  if (m > 0) {
    EXPECT_TRUE(tesk_test::solve(a_mat, g, ag));
  }
  tesk::Prediction out;
  for (int l = 0; l < q; ++l) {
    double extra = 0;
    for (int t = 0; t < m; ++t) extra += g(t, l) * ag(t, l);
    out.pred.push_back(pred[l]);
    out.se.push_back(std::sqrt(model.sill() - cc[l] + extra));
  }
  return out;
}

// Against the dense computation: the covariance table is within 1e-6 of the
// sill of the model, which moves predictions and standard errors by up to
// 1e-5 on these data (values and sills of order 1; the Gaussian model's
// matrix is the worst conditioned): the tolerance is 1e-4.
TEST(KrigingFit, CloseToDenseKrigingFromTheModel) {
  const Data d = scattered(60, 7);
  const tesk::Points locations = uniform_points(40, -1.0, 11.0, 8);
  tesk::KrigingOptions options;
  options.region = tesk::Box{-1.0, 11.0, -1.0, 11.0};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    const tesk::Model model = tesk::parse_model(c.model);
    const tesk::KrigingFit fit({d.points, d.values}, model, trend_of(c.degree),
                               options);
    const tesk::Prediction p = fit.predict(locations);
    const tesk::Prediction ref = dense_kriging(d, model, c.degree, locations);
    for (std::size_t l = 0; l < locations.size(); ++l) {
      EXPECT_NEAR(p.pred[l], ref.pred[l], 1e-4) << l;
      EXPECT_NEAR(p.se[l], ref.se[l], 1e-4) << l;
    }
  }
}

// The nugget belongs to distance 0 only. Locations a quarter of the
// table's step from a datum (where the library's lookup would blend in
// three quarters of the nugget) agree with the dense computation, as do
// locations exactly at a datum (the datum's value, se 0). Global kriging
// and local kriging with every datum in the neighbourhood, on every model
// with a nugget; the tolerance is that of CloseToDenseKrigingFromTheModel.
TEST(KrigingFit, NuggetOnlyAtDistanceZero) {
  const Data d = scattered(60, 7);
  tesk::KrigingOptions options;
  options.region = tesk::Box{-1.0, 11.0, -1.0, 11.0};
  for (const Case &c : cases) {
    const tesk::Model model = tesk::parse_model(c.model);
    if (model.nugget() == 0.0) continue;
    SCOPED_TRACE(c.model);
    const tesk::KrigingFit fit({d.points, d.values}, model, trend_of(c.degree),
                               options);
    const double offset = 0.25 * fit.table().step();
    tesk::Points near, at;
    for (std::size_t i = 0; i < 60; i += 6) {
      const double turn = 0.7 * double(i);  // various directions
      near.x.push_back(d.points.x[i] + offset * std::cos(turn));
      near.y.push_back(d.points.y[i] + offset * std::sin(turn));
      at.x.push_back(d.points.x[i]);
      at.y.push_back(d.points.y[i]);
    }
    const tesk::Prediction ref = dense_kriging(d, model, c.degree, near);
    const tesk::LocalKriging local({d.points, d.values}, model,
                                   trend_of(c.degree), tesk::Neighbourhood{60},
                                   options);
    for (const tesk::Prediction &p : {fit.predict(near), local.predict(near)})
      for (std::size_t l = 0; l < near.size(); ++l) {
        EXPECT_NEAR(p.pred[l], ref.pred[l], 1e-4) << l;
        EXPECT_NEAR(p.se[l], ref.se[l], 1e-4) << l;
      }
    const tesk::Prediction exact = fit.predict(at);
    for (std::size_t l = 0; l < at.size(); ++l) {
      EXPECT_NEAR(exact.pred[l], d.values[6 * l], 1e-9) << l;
      EXPECT_LT(exact.se[l], 1e-6) << l;  // sqrt of rounding
    }
  }
}

// refit(values) reuses the factor: the arrays equal those of a fit to the
// new values, bit for bit, and so do its predictions.
TEST(KrigingSystem, RefitEqualsAFreshFit) {
  const Data d = scattered(60, 5);
  const tesk::Points locations = uniform_points(20, 0.0, 10.0, 6);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    const tesk::Model model = tesk::parse_model(c.model);
    const tesk::KrigingFit fit({d.points, d.values}, model, trend_of(c.degree));
    Data other = d;
    for (std::size_t i = 0; i < 60; ++i)
      other.values[i] = std::cos(0.37 * double(i)) * 3.0 - 1.0;
    const tesk::KrigingFit fresh({other.points, other.values}, model,
                                 trend_of(c.degree), fit.table());
    tesk::detail::KrigingSystem system = tesk::detail::system_of(fit);
    system.refit(other.values);
    const tesk::detail::KrigingSystem &want = tesk::detail::system_of(fresh);
    EXPECT_TRUE(same_bits(system.beta(), want.beta()));
    EXPECT_TRUE(same_bits(system.resid(), want.resid()));
    EXPECT_TRUE(same_bits(system.kinvres(), want.kinvres()));
    EXPECT_TRUE(same_bits(system.linvres(), want.linvres()));
    EXPECT_TRUE(same_bits(system.qr(), want.qr()));
    EXPECT_TRUE(same_bits(system.chol(), want.chol()));
    std::vector<double> pred(20), se(20);
    tesk::detail::PredictScratch scratch(60, system.terms());
    system.predict(locations.x.data(), locations.y.data(), 20, pred.data(),
                   se.data(), scratch, "test", 0);
    const tesk::Prediction p = fresh.predict(locations);
    EXPECT_TRUE(same_bits(pred, p.pred));
    EXPECT_TRUE(same_bits(se, p.se));
  }
}

// predict_values gives each value vector predict()'s predictions after a
// refit to that vector, bit for bit: at scattered locations, at data, a
// quarter of the table's step from data (the continuous table) and beyond
// the table's reach (the trend alone); one vector and several.
TEST(KrigingSystem, PredictValuesEqualsPredictPerVector) {
  const Data d = scattered(40, 9);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    const tesk::Model model = tesk::parse_model(c.model);
    const tesk::KrigingFit fit({d.points, d.values}, model, trend_of(c.degree));
    const tesk::detail::KrigingSystem &fitted = tesk::detail::system_of(fit);
    const double offset = 0.25 * fit.table().step();
    tesk::Points at = uniform_points(25, -1.0, 11.0, 4);
    for (std::size_t i = 0; i < 40; i += 8) {
      at.x.push_back(d.points.x[i]);
      at.y.push_back(d.points.y[i]);
      at.x.push_back(d.points.x[i] + 0.8 * offset);
      at.y.push_back(d.points.y[i] - 0.6 * offset);
    }
    at.x.push_back(1e4);
    at.y.push_back(-1e4);
    const std::size_t count = at.size();
    for (std::size_t vectors : {1, 5}) {
      tesk::detail::KrigingSystem system = fitted;
      tesk::detail::ValueCoefficients values(vectors, 40, system.terms());
      std::vector<std::vector<double>> want(vectors);
      tesk::detail::PredictScratch scratch(40, system.terms());
      for (std::size_t v = 0; v < vectors; ++v) {
        std::vector<double> z(40), se(count);
        for (std::size_t i = 0; i < 40; ++i)
          z[i] = d.values[i] * std::cos(0.9 * double(v * i)) + double(v);
        system.refit(z);
        system.keep_coefficients(values, v);
        want[v].resize(count);
        system.predict(at.x.data(), at.y.data(), count, want[v].data(),
                       se.data(), scratch, "test", 0);
      }
      std::vector<double> pred(count * vectors);
      fitted.predict_values(at.x.data(), at.y.data(), count, values,
                            pred.data(), scratch);
      for (std::size_t v = 0; v < vectors; ++v) {
        std::vector<double> got(count);
        for (std::size_t i = 0; i < count; ++i) got[i] = pred[i * vectors + v];
        EXPECT_TRUE(same_bits(got, want[v])) << "vector " << v;
      }
    }
  }
}

// A grid is predicted by blocks of rows: the same bits as its list of
// cells, whether whole (more cells than one block) or a block of rows at a
// time; for local kriging too.
TEST(KrigingFit, GridByBlocksOfRows) {
  const Data d = scattered(30, 12);
  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Exp(3)");
  const tesk::KrigingFit fit({d.points, d.values}, model,
                             tesk::Trend::degree(1));
  const tesk::LocalKriging local({d.points, d.values}, model,
                                 tesk::Trend::degree(0),
                                 tesk::Neighbourhood{12});
  const tesk::Grid grid{0.02, 0.03, 0.04, 0.037, 263, 260};  // 68380 cells
  const tesk::Points cells = grid.points();
  const tesk::Prediction whole = fit.predict(grid);
  const tesk::Prediction listed = fit.predict(cells);
  EXPECT_TRUE(same_bits(whole.pred, listed.pred));
  EXPECT_TRUE(same_bits(whole.se, listed.se));
  const tesk::Prediction local_whole = local.predict(grid);
  const tesk::Prediction local_listed = local.predict(cells);
  EXPECT_TRUE(same_bits(local_whole.pred, local_listed.pred));
  EXPECT_TRUE(same_bits(local_whole.se, local_listed.se));
  for (const auto &[first, count] : {std::pair<std::size_t, std::size_t>{0, 1},
                                    {17, 40}, {259, 1}, {100, 0}}) {
    const tesk::Grid block = grid.rows(first, count);
    const tesk::Points block_cells = block.points();
    ASSERT_EQ(block_cells.size(), count * grid.nx);
    const auto from = static_cast<long>(first * grid.nx);
    const auto to = from + static_cast<long>(count * grid.nx);
    EXPECT_TRUE(same_bits(block_cells.y,
                          std::vector<double>(cells.y.begin() + from,
                                              cells.y.begin() + to)));
    const tesk::Prediction p = fit.predict(block);
    EXPECT_TRUE(same_bits(p.pred, std::vector<double>(whole.pred.begin() + from,
                                                      whole.pred.begin() + to)));
    const tesk::Prediction lp = local.predict(block);
    EXPECT_TRUE(same_bits(lp.se, std::vector<double>(local_whole.se.begin() + from,
                                                     local_whole.se.begin() + to)));
  }
  EXPECT_THROW(grid.rows(250, 11), tesk::InvalidArgument);
}

// A stop request ends a call with Interrupted: on one thread at the third
// poll (between chunks), on several at the first.
TEST(KrigingFit, StopRequestedThrowsInterrupted) {
  const Data d = scattered(30, 12);
  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Exp(3)");
  const tesk::KrigingFit fit({d.points, d.values}, model,
                             tesk::Trend::degree(1));
  const tesk::LocalKriging local({d.points, d.values}, model,
                                 tesk::Trend::degree(0),
                                 tesk::Neighbourhood{12});
  const tesk::Grid grid{0, 0, 0.1, 0.1, 100, 100};
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    tesk::PredictOptions options = tesk_test::on_threads(threads);
    std::size_t polls = 0;
    options.stop = [&] { return ++polls > (threads == 1 ? 2u : 0u); };
    EXPECT_THROW(fit.predict(grid, options), tesk::Interrupted);
    polls = 0;
    EXPECT_THROW(local.predict(grid, options), tesk::Interrupted);
    tesk::SimulationOptions simulation = tesk_test::simulation_options(1, 8, threads);
    simulation.stop = options.stop;
    polls = 0;
    EXPECT_THROW(tesk::simulate(d.points, model, simulation), tesk::Interrupted);
    polls = 0;
    EXPECT_THROW(tesk::simulate_conditional({d.points, d.values}, model,
                                            tesk::Trend::degree(0),
                                            grid.rows(0, 2).points(), simulation),
                 tesk::Interrupted);
    tesk::CrossValidationOptions cv;
    cv.threads = threads;
    cv.folds = 5;
    cv.stop = options.stop;
    polls = 0;
    EXPECT_THROW(tesk::cross_validate({d.points, d.values}, model,
                                      tesk::Trend::degree(0), cv),
                 tesk::Interrupted);
  }
}

// Making a fit polls the stop between its stages, a global fit before and
// after its factorisation: asked at any poll, the constructor throws
// Interrupted.
TEST(KrigingFit, ConstructorsStopWhenAsked) {
  const Data d = scattered(30, 12);
  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Exp(3)");
  std::size_t polls = 0, stop_at = 0;
  tesk::KrigingOptions options;
  options.stop = [&] { return ++polls == stop_at; };
  const struct {
    const char *name;
    std::function<void()> make;
  } fits[] = {
      {"global",
       [&] {
         tesk::KrigingFit({d.points, d.values}, model, tesk::Trend::degree(1),
                          options);
       }},
      {"local",
       [&] {
         tesk::LocalKriging({d.points, d.values}, model, tesk::Trend::degree(0),
                            tesk::Neighbourhood{12}, options);
       }},
  };
  for (const auto &fit : fits) {
    SCOPED_TRACE(fit.name);
    polls = stop_at = 0;
    fit.make();
    const std::size_t stages = polls;
    EXPECT_GE(stages, 2u);
    for (stop_at = 1; stop_at <= stages; ++stop_at) {
      polls = 0;
      EXPECT_THROW(fit.make(), tesk::Interrupted) << "poll " << stop_at;
      EXPECT_EQ(polls, stop_at);
    }
  }
}

// Turning the data clockwise by an angle and the model's azimuth with it
// leaves every distance, so every prediction, as it was (the same table
// serves both fits; a linear trend spans the same functions after a
// rotation).
TEST(KrigingFit, AnisotropyTurnsWithTheData) {
  const Data d = scattered(50, 9);
  const tesk::Points locations = uniform_points(30, 1.0, 9.0, 10);
  const tesk::Model model =
      tesk::parse_model("0.1 Nug + 1 Exp(3, anis = (20, 0.3))");
  const double turn = 65.0;  // degrees clockwise
  const double t = turn * std::numbers::pi / 180.0;
  auto rotate = [&](const tesk::Points &p) {
    tesk::Points r;
    for (std::size_t i = 0; i < p.size(); ++i) {
      r.x.push_back(p.x[i] * std::cos(t) + p.y[i] * std::sin(t));
      r.y.push_back(-p.x[i] * std::sin(t) + p.y[i] * std::cos(t));
    }
    return r;
  };
  tesk::Model turned = model;
  for (tesk::Structure &s : turned.structures)
    if (s.type != tesk::StructureType::nugget) s.anisotropy.azimuth += turn;
  const tesk::KrigingFit fit({d.points, d.values}, model, tesk::Trend::degree(1));
  const tesk::KrigingFit fit_turned({rotate(d.points), d.values}, turned,
                                    tesk::Trend::degree(1), fit.table());
  const tesk::Prediction p = fit.predict(locations);
  const tesk::Prediction q = fit_turned.predict(rotate(locations));
  for (std::size_t l = 0; l < locations.size(); ++l) {
    EXPECT_NEAR(p.pred[l], q.pred[l], 1e-9) << l;
    EXPECT_NEAR(p.se[l], q.se[l], 1e-9) << l;
  }
  // The model's azimuth matters: without turning it the predictions move.
  const tesk::KrigingFit unturned({rotate(d.points), d.values}, model,
                                  tesk::Trend::degree(1), fit.table());
  EXPECT_GT(std::fabs(unturned.predict(rotate(locations)).pred[0] - p.pred[0]),
            1e-3);
}

TEST(KrigingFit, TrendWithoutFullColumnRankIsRefused) {
  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Exp(3)");
  Data line;  // every point on y = 2x + 1: x, y and 1 are dependent
  for (int i = 0; i < 12; ++i) {
    line.points.x.push_back(0.7 * i);
    line.points.y.push_back(1.4 * i + 1.0);
    line.values.push_back(std::sin(i));
  }
  Data column = line;  // x the same everywhere
  std::fill(column.points.x.begin(), column.points.x.end(), 3.0);
  const Data d = scattered(30, 3);
  tesk::Trend twice;
  twice.powers = {{0, 0}, {1, 0}, {1, 0}};
  struct {
    const char *name;
    const Data &data;
    tesk::Trend trend;
    const char *message_start;
  } refused[] = {
      {"points on a line", line, tesk::Trend::degree(1),
       "trend: the design has no full column rank over the 12 data points: "
       "|R(3,3)| = "},
      {"x constant", column, tesk::Trend::degree(1),
       "trend: the design has no full column rank over the 12 data points: "
       "|R(2,2)| = "},
      {"a term twice", d, twice,
       "trend: the design has no full column rank over the 30 data points: "
       "|R(3,3)| = "},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.name);
    try {
      tesk::KrigingFit({c.data.points, c.data.values}, model, c.trend);
      ADD_FAILURE() << "no exception";
    } catch (const tesk::InvalidArgument &e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u)
          << e.what();
    }
  }
  // A constant trend on the same line is fine, and so is x alone.
  EXPECT_NO_THROW(tesk::KrigingFit({line.points, line.values}, model,
                                   tesk::Trend::degree(0)));
  tesk::Trend linear_in_y;
  linear_in_y.powers = {{0, 0}, {0, 1}};
  EXPECT_NO_THROW(
      tesk::KrigingFit({column.points, column.values}, model, linear_in_y));
}

TEST(KrigingFit, BadInputsNameTheArgumentAndTheValues) {
  Data d = scattered(20, 4);
  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Exp(3)");
  const tesk::Model no_nugget = tesk::parse_model("1 Exp(3)");
  Data twin = d;  // points 3 and 7 coincide
  twin.points.x[6] = twin.points.x[2];
  twin.points.y[6] = twin.points.y[2];
  const std::string at =
      "(" + text(d.points.x[2]) + ", " + text(d.points.y[2]) + ")";
  Data nan_value = d;
  nan_value.values[4] = NAN;
  tesk::Trend negative;
  negative.powers = {{0, 0}, {-1, 0}};
  tesk::KrigingOptions open_region;
  open_region.region = tesk::Box{0, INFINITY, 0, 1};
  tesk::CovarianceTable short_table{{1.0, 1.0}};
  tesk::CovarianceTable zero_step{{0.0, 1.0, 0.5, 0.0}};
  const tesk::Points one_point{{5.0}, {5.0}};
  tesk_test::expect_failures({
      {"two variables",
       [&] {
         tesk::KrigingFit(tesk::DataView(d.points, {d.values, d.values}),
                          model, tesk::Trend::degree(0));
       },
       Kind::invalid, "values: kriging takes one variable, got 2"},
      {"no variable",
       [&] {
         tesk::KrigingFit(tesk::DataView(d.points, std::vector<std::span<const double>>{}),
                          model, tesk::Trend::degree(0));
       },
       Kind::invalid, "values: kriging takes one variable, got 0"},
      {"coincident, no nugget",
       [&] {
         tesk::KrigingFit({twin.points, twin.values}, no_nugget,
                          tesk::Trend::degree(0));
       },
       Kind::invalid,
       "data points 3 and 7 coincide: add a nugget or remove one"},
      {"coincident, nugget",
       [&] {
         tesk::KrigingFit({twin.points, twin.values}, model,
                          tesk::Trend::degree(0));
       },
       Kind::invalid,
       "data points 3 and 7 coincide at " + at +
           ": their covariance is that at distance 0, nugget included, so the "
           "covariance matrix is singular; remove one or average them"},
      {"values short",
       [&] {
         tesk::KrigingFit({d.points, std::vector<double>(19, 1.0)}, model,
                          tesk::Trend::degree(0));
       },
       Kind::invalid, "values: 19 values for 20 data points"},
      {"value NaN",
       [&] {
         tesk::KrigingFit({nan_value.points, nan_value.values}, model,
                          tesk::Trend::degree(0));
       },
       Kind::invalid, "values: value 5 is not finite: nan"},
      {"more terms than points",
       [&] {
         tesk::KrigingFit({one_point, std::vector<double>{1.0}}, model, tesk::Trend::degree(1));
       },
       Kind::invalid,
       "trend: 3 terms for 1 data points; a trend needs at least as many data "
       "points as terms"},
      {"negative exponent",
       [&] { tesk::KrigingFit({d.points, d.values}, model, negative); },
       Kind::invalid, "trend: term 2 has a negative exponent: (-1, 0)"},
      {"degree 3", [&] { tesk::Trend::degree(3); }, Kind::invalid,
       "trend: degree must be 0, 1 or 2, got 3"},
      {"no data",
       [&] {
         tesk::KrigingFit({tesk::Points{}, std::vector<double>{}}, model, tesk::Trend::none());
       },
       Kind::invalid, "data: kriging needs at least one data point"},
      {"region",
       [&] {
         tesk::KrigingFit({d.points, d.values}, model, tesk::Trend::degree(0),
                          open_region);
       },
       Kind::invalid, "region: [0, inf] x [0, 1] is not a finite box"},
      {"table too short",
       [&] {
         tesk::KrigingFit({d.points, d.values}, model, tesk::Trend::degree(0),
                          short_table);
       },
       Kind::invalid, "covariance table: needs 3 to 2147483647 entries, has 2"},
      {"table step 0",
       [&] {
         tesk::KrigingFit({d.points, d.values}, model, tesk::Trend::degree(0),
                          zero_step);
       },
       Kind::invalid, "covariance table: step must be finite and > 0, got 0"},
      {"too many points",
       [&] {
         tesk::KrigingFit({uniform_points(65536, 0, 1, 1), std::vector<double>(65536, 0.0)}, model,
                          tesk::Trend::none());
       },
       Kind::resource,
       "data: 65536 points need a packed covariance matrix of 2147516416 "
       "values, "
       "beyond 4-byte counts; at most 65535 points are possible"},
  });
}

// The library's report reaches the caller with its text and order, and
// the next call works.
TEST(KrigingFit, LibraryReportThenTheNextCallWorks) {
  // K = [1 2; 2 1] at distance 1: the second minor fails.
  const tesk::CovarianceTable bad{{1.0, 1.0, 2.0, 0.0}};
  const tesk::Model model = tesk::parse_model("1 Exp(3)");
  const tesk::Points two{{0.0, 1.0}, {0.0, 0.0}};
  try {
    tesk::KrigingFit({two, std::vector<double>{1.0, 2.0}}, model, tesk::Trend::degree(0), bad);
    ADD_FAILURE() << "no exception";
  } catch (const tesk::NotPositiveDefinite &e) {
    EXPECT_STREQ(e.what(), "Covariance matrix is not positive definite");
    EXPECT_EQ(e.order(), 2);
  }
  const tesk::KrigingFit fit({two, std::vector<double>{1.0, 2.0}}, model, tesk::Trend::degree(0));
  EXPECT_EQ(fit.predict(two, tesk_test::on_threads(1)).pred, (std::vector<double>{1.0, 2.0}));
}

// At the data points the variance is zero up to rounding: where rounding
// takes it below zero the library's se is NaN and the API's is 0;
// everywhere else they are the same bits. A clearly negative variance is
// an error, and the fit works on after it.
TEST(KrigingFit, VarianceBelowZero) {
  const Data d = scattered(80, 12);
  const tesk::Model model = tesk::parse_model("1 Exp(4)");
  const tesk::KrigingFit fit({d.points, d.values}, model, tesk::Trend::degree(1));
  const tesk::Prediction p = fit.predict(d.points, tesk_test::on_threads(2));
  const tesk::detail::KrigingSystem &system = tesk::detail::system_of(fit);

  const int n = 80, m = 3, ntab = fit.table().size();
  const int nnew = n;
  std::vector<double> pred(n), se(n), cnew(n), linvc(n), fnew(m);
  const double azimuth = 0.0, ratio = 1.0;
  kvpredkrige_(d.points.x.data(), d.points.y.data(), &n, system.setup().powers.data(),
               &m, system.setup().xrange.data(), system.setup().yrange.data(), &azimuth, &ratio,
               fit.table().values.data(), &ntab, system.chol().data(),
               system.linvf().data(), system.kinvres().data(), system.qr().data(),
               system.beta().data(), d.points.x.data(), d.points.y.data(), &nnew,
               pred.data(), se.data(), cnew.data(), linvc.data(), fnew.data());
  int recovered = 0;
  for (int i = 0; i < n; ++i) {
    EXPECT_TRUE(same_bits(std::span<const double>(&p.pred[i], 1), {pred[i]}));
    if (std::isnan(se[i])) {
      EXPECT_EQ(p.se[i], 0.0);
      ++recovered;
    } else {
      EXPECT_TRUE(same_bits(std::span<const double>(&p.se[i], 1), {se[i]}));
      EXPECT_LT(se[i], 1e-6);
    }
  }
  EXPECT_GT(recovered, 0) << "no location exercised the recovery";

  // One data point, no trend: the variance is C(0) - C(1)^2 / C(0) =
  // 1 - 2.25, from a table that no covariance function can have.
  const tesk::CovarianceTable impossible{{1.0, 1.0, 1.5, 0.0, 0.0}};
  const tesk::KrigingFit odd({tesk::Points{{0.0}, {0.0}}, std::vector<double>{3.0}}, model, tesk::Trend::none(),
                             impossible);
  tesk_test::expect_failures({
      {"clearly negative",
       [&] {
         odd.predict(tesk::Points{{0.0, 1.0}, {0.0, 0.0}});
       },
       Kind::numerical,
       "kriging: the variance at new location 2 (1, 0) is negative: -1.25 with "
       "C(0) = 1; the covariance matrix is too ill-conditioned for this model"},
  });
  EXPECT_EQ(odd.predict(tesk::Points{{0.0}, {0.0}}).se,
            std::vector<double>{0.0});

  // The error carries the location's place, also for a grid's cell beyond
  // the first block of rows (65,536 cells): here the last of 66,001.
  try {
    odd.predict(tesk::Grid{1.0, -66000.0, 1.0, 1.0, 1, 66001});
    ADD_FAILURE() << "no error";
  } catch (const tesk::NegativeVariance &e) {
    EXPECT_EQ(e.location(), 66000u);
    EXPECT_EQ(std::string(e.what()).rfind(
                  "kriging: the variance at new location 66001 (1, 0) is "
                  "negative: -1.25",
                  0),
              0u)
        << e.what();
    EXPECT_TRUE(e.hint().empty());  // an Exp model: no smoothness hint
  }
}

// Coincident data: both places, 0-based, and the message's 1-based text,
// globally and in a local neighbourhood.
TEST(KrigingFit, CoincidentDataCarryTheirPlaces) {
  const tesk::Points points{{0.0, 1.0, 2.0, 1.0}, {0.0, 0.0, 1.0, 0.0}};
  const std::vector<double> values{1.0, 2.0, 3.0, 4.0};
  const tesk::Model model = tesk::parse_model("1 Exp(3)");
  tesk::Neighbourhood near;
  near.nmax = 2;
  const std::function<void()> fits[] = {
      [&] { tesk::KrigingFit({points, values}, model, tesk::Trend::none()); },
      [&] {
        tesk::LocalKriging({points, values}, model, tesk::Trend::none(), near);
      }};
  for (const auto &fit : fits) {
    try {
      fit();
      ADD_FAILURE() << "no error";
    } catch (const tesk::CoincidentPoints &e) {
      EXPECT_EQ(e.among(), tesk::CoincidentPoints::Among::data);
      EXPECT_EQ(e.first(), 1u);
      EXPECT_EQ(e.second(), 3u);
      EXPECT_STREQ(e.what(),
                   "data points 2 and 4 coincide: add a nugget or remove one");
      EXPECT_STREQ(e.at(5, 9).what(),
                   "data points 6 and 10 coincide: add a nugget or remove one");
    }
  }
}

// Without a region the table runs to the model's effective range and any
// location can be predicted; with a region too small for the locations and
// a model that reaches beyond it, a location beyond the table is refused.
TEST(KrigingFit, LocationsBeyondTheTable) {
  const Data d = scattered(25, 13);
  const tesk::Model long_range = tesk::parse_model("0.1 Nug + 1 Exp(100)");
  const tesk::Points far{{5.0, 30.0}, {5.0, -2.0}};
  tesk::KrigingOptions small;
  small.region = tesk::Box{0.0, 10.0, 0.0, 10.0};
  const tesk::KrigingFit fit({d.points, d.values}, long_range,
                             tesk::Trend::degree(0), small);
  EXPECT_LT(fit.table().valid_to, 15.0);
  const tesk::Points near{{5.0, 1.0}, {5.0, 9.0}};
  const tesk::Prediction before = fit.predict(near);
  try {
    fit.predict(far);
    ADD_FAILURE() << "no exception";
  } catch (const tesk::InvalidArgument &e) {
    EXPECT_EQ(std::string(e.what()).rfind(
                  "new locations: location 2 at (30, -2) is up to ", 0),
              0u)
        << e.what();
  }
  const tesk::Prediction after = fit.predict(near);  // the fit is unchanged
  EXPECT_TRUE(same_bits(after.pred, before.pred));
  EXPECT_TRUE(same_bits(after.se, before.se));
  tesk::KrigingOptions wide_region;
  wide_region.region = tesk::Box{0.0, 30.0, -2.0, 10.0};
  const tesk::KrigingFit wide({d.points, d.values}, long_range,
                              tesk::Trend::degree(0), wide_region);
  EXPECT_NO_THROW(wide.predict(far));
  const tesk::KrigingFit everywhere({d.points, d.values}, long_range,
                                    tesk::Trend::degree(0));
  EXPECT_EQ(everywhere.table().valid_to, INFINITY);
  const tesk::Prediction p = everywhere.predict(tesk::Points{{1e5}, {-1e5}});
  EXPECT_DOUBLE_EQ(p.pred[0], tesk::detail::system_of(everywhere).beta()[0]);  // the trend alone
  // When the table to the effective range would be too large, the default
  // falls back to the data's extent.
  tesk::KrigingOptions few_entries;
  few_entries.table.max_entries = 2000;
  const tesk::KrigingFit bounded({d.points, d.values}, long_range,
                                 tesk::Trend::degree(0), few_entries);
  EXPECT_LT(bounded.table().valid_to, 15.0);
  EXPECT_THROW(bounded.predict(far), tesk::InvalidArgument);
}

TEST(KrigingFit, GridAndProgress) {
  const Data d = scattered(30, 14);
  const tesk::KrigingFit fit({d.points, d.values},
                             tesk::parse_model("0.1 Nug + 1 Exp(3)"),
                             tesk::Trend::degree(1));
  const tesk::Grid grid{0.5, 0.5, 0.75, 1.0, 13, 9};
  std::size_t last_done = 0, calls = 0;
  tesk::PredictOptions options = tesk_test::on_threads(3);
  options.progress = [&](std::size_t done, std::size_t total) {
    EXPECT_EQ(total, grid.size());
    EXPECT_GT(done, last_done);
    last_done = done;
    ++calls;
  };
  const tesk::Prediction g = fit.predict(grid, options);
  EXPECT_EQ(last_done, grid.size());
  EXPECT_EQ(calls, 2u);  // 117 locations in chunks of 64
  const tesk::Prediction p = fit.predict(grid.points(), tesk_test::on_threads(1));
  EXPECT_TRUE(same_bits(g.pred, p.pred));
  EXPECT_TRUE(same_bits(g.se, p.se));
  EXPECT_TRUE(fit.predict(tesk::Points{}).pred.empty());
}

}  // namespace

// A smooth model without a nugget fails on close data with the library's
// report and a hint naming the structure and a nugget that works; other
// failures carry the report alone.
TEST(KrigingFit, NotPositiveDefiniteHintsAtANuggetForSmoothModels) {
  tesk::Points close;
  std::vector<double> values;
  for (int i = 0; i < 40; ++i) {
    close.x.push_back(0.05 * i / 39);
    close.y.push_back(0.03 * i / 39 * 0.03 * i / 39);
    values.push_back(std::sin(i * 0.7));
  }
  const tesk::DataView data(close, values);
  const std::string report = "Covariance matrix is not positive definite";
  struct Case {
    const char *model;
    const char *names;  // in the hint, or "" for none
    std::function<void(const tesk::Model &)> call;
  };
  const auto global = [&](const tesk::Model &m) {
    tesk::KrigingFit(data, m, tesk::Trend::degree(0));
  };
  const auto local = [&](const tesk::Model &m) {
    tesk::Neighbourhood near;
    near.nmax = 30;
    tesk::LocalKriging(data, m, tesk::Trend::degree(0), near)
        .predict(close, tesk_test::on_threads(1));
  };
  const auto simulation = [&](const tesk::Model &m) {
    tesk::SimulationOptions o;
    o.realisations = 1;
    tesk::simulate(close, m, o);
  };
  const Case cases[] = {
      {"2 Gau(10)", "a Gau structure", global},
      {"2 Mat(10, nu = 3)", "a Mat with nu = 3 structure", global},
      {"2 Gau(10)", "a Gau structure", local},
      {"2 Gau(10)", "a Gau structure", simulation},
      {"1 Exp(1e300)", "", global},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    try {
      c.call(tesk::parse_model(c.model));
      ADD_FAILURE() << "no exception";
    } catch (const tesk::NotPositiveDefinite &e) {
      EXPECT_EQ(e.report(), report);
      EXPECT_GT(e.order(), 1);
      if (*c.names == '\0') {
        EXPECT_EQ(e.what(), report);
        EXPECT_TRUE(e.hint().empty());
      } else {
        EXPECT_EQ(e.what(), report + "; " + e.hint());
        EXPECT_EQ(e.hint().rfind(c.names, 0), 0u) << e.hint();
        EXPECT_NE(e.hint().find("(e.g. 0.002 Nug, a thousandth of the sill)"),
                  std::string::npos)
            << e.hint();
      }
    }
  }
  // The nugget the hint names makes the same data krige.
  const tesk::KrigingFit fit(data, tesk::parse_model("0.002 Nug + 2 Gau(10)"),
                             tesk::Trend::degree(0));
  const tesk::Prediction p = fit.predict(close, tesk_test::on_threads(1));
  for (double v : p.pred) EXPECT_TRUE(std::isfinite(v));
}

// The hint's nugget is a thousandth of the sill, to 3 digits, in a form a
// user pastes into a model text: positional where that reads well.
TEST(KrigingFit, SmoothnessHintWritesItsNuggetForPasting) {
  tesk::Points close;
  for (int i = 0; i < 40; ++i) {
    close.x.push_back(0.05 * i / 39);
    close.y.push_back(0.03 * i / 39 * 0.03 * i / 39);
  }
  const struct {
    const char *model, *nugget;
  } cases[] = {{"0.6 Gau(10)", "0.0006"},   {"0.01 Gau(10)", "0.00001"},
               {"3e-5 Gau(10)", "3e-08"},   {"2500 Gau(10)", "2.5"},
               {"0.3 Gau(10)", "0.0003"},   {"7e9 Gau(10)", "7000000"},
               {"1e22 Gau(10)", "1e+19"},   {"1.23456 Gau(10)", "0.00123"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.model);
    const tesk::Model model = tesk::parse_model(c.model);
    try {
      tesk::SimulationOptions o;
      o.realisations = 1;
      tesk::simulate(close, model, o);
      ADD_FAILURE() << "no exception";
    } catch (const tesk::NotPositiveDefinite &e) {
      const std::string hint = e.hint();
      const std::string named = std::string("(e.g. ") + c.nugget + " Nug,";
      EXPECT_NE(hint.find(named), std::string::npos) << hint;
      const tesk::Model pasted =
          tesk::parse_model(std::string(c.nugget) + " Nug + " + c.model);
      EXPECT_NEAR(pasted.nugget(), model.sill() / 1000.0,
                  5e-3 * model.sill() / 1000.0);
    }
  }
}
