// Grid simulation: the covariance of circulant-embedding fields against the
// model, conditioning against kriging and against the Cholesky method,
// seeds and threads, and the inputs it refuses.
#include "tesk/grid_simulation.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cmath>
#include <cstring>
#include <exception>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "api_fixtures.h"
#include "tesk/errors.hpp"

namespace {

using tesk::Grid;
using tesk::GridMethod;
using tesk::GridSimulationOptions;

GridSimulationOptions options_of(std::uint64_t seed, std::size_t count,
                                 GridMethod method = GridMethod::fft,
                                 unsigned threads = 0) {
  GridSimulationOptions o;
  o.seed = seed;
  o.realisations = count;
  o.method = method;
  o.threads = threads;
  return o;
}

// The model's covariance for a separation (hx, hy), with the anisotropic
// distance worked out here from gstat's convention: the major axis at
// `azimuth` clockwise from north, distances across it divided by `ratio`.
double covariance_at(const tesk::Model &model, double hx, double hy) {
  const tesk::Anisotropy a = model.anisotropy();
  const double az = a.azimuth * std::numbers::pi / 180;
  const double along = hx * std::sin(az) + hy * std::cos(az);
  const double across = hx * std::cos(az) - hy * std::sin(az);
  return model.covariance(std::hypot(along, across / a.ratio));
}

// Mean over realisations of each realisation's average of Z(s) Z(s + h),
// (i, j) cells apart, and its standard error from the spread between
// realisations (which are independent).
struct Estimate {
  double mean, se;
};
Estimate lag_product(const tesk::GridRealisations &f, int di, int dj) {
  const Grid &g = f.grid;
  double sum = 0, sum2 = 0;
  for (std::size_t r = 0; r < f.count; ++r) {
    const auto z = f.realisation(r);
    double s = 0;
    std::size_t pairs = 0;
    for (int j = 0; j < int(g.ny); ++j)
      for (int i = 0; i < int(g.nx); ++i) {
        const int i2 = i + di, j2 = j + dj;
        if (i2 < 0 || j2 < 0 || i2 >= int(g.nx) || j2 >= int(g.ny)) continue;
        s += z[j * g.nx + i] * z[j2 * g.nx + i2];
        ++pairs;
      }
    s /= double(pairs);
    sum += s;
    sum2 += s * s;
  }
  const double n = double(f.count), mean = sum / n;
  return {mean, std::sqrt((sum2 / n - mean * mean) / (n - 1))};
}

// 3000 realisations on 32 x 24 cells of 1 x 1.5: at each lag (both signs
// and the diagonals, so anisotropy shows) the mean product is within four
// standard errors of the model's covariance, and within 3 % of the sill.
TEST(GridSimulation, CovarianceOfManyFieldsIsTheModels) {
  const char *models[] = {"1 Exp(4)", "2 Sph(10, anis = (30, 0.4))",
                          "0.3 Nug + 0.7 Gau(3)", "1 Mat(2, nu = 1.5)"};
  const int lags[][2] = {{0, 0}, {1, 0},  {0, 1}, {3, 0}, {0, 4},
                         {2, 2}, {2, -2}, {5, 1}, {-4, 3}};
  const Grid grid{0, 0, 1, 1.5, 32, 24};
  for (const char *text : models) {
    SCOPED_TRACE(text);
    const tesk::Model model = tesk::parse_model(text);
    const auto fields =
        tesk::simulate_grid(grid, model, options_of(11, 3000));
    EXPECT_EQ(fields.method, GridMethod::fft);
    EXPECT_EQ(fields.clipped_variance, 0);
    for (const auto &lag : lags) {
      const Estimate e = lag_product(fields, lag[0], lag[1]);
      const double expected =
          covariance_at(model, lag[0] * grid.dx, lag[1] * grid.dy);
      EXPECT_NEAR(e.mean, expected, 4 * e.se) << lag[0] << ", " << lag[1];
      EXPECT_NEAR(e.mean, expected, 0.03 * model.sill());
    }
  }
}

// One 512 x 512 field: its semivariogram along x and y at lags of 1 to 4
// cells within 6 % of the model's (range 6 cells: about (512/6)^2 nearly
// independent patches put the sampling error near 1.5 %).
TEST(GridSimulation, VariogramOfOneLargeField) {
  const tesk::Model model = tesk::parse_model("0.2 Nug + 1 Exp(6)");
  const Grid grid{0, 0, 1, 1, 512, 512};
  const auto f = tesk::simulate_grid(grid, model, options_of(3, 1));
  const auto z = f.realisation(0);
  for (int h = 1; h <= 4; ++h) {
    double gx = 0, gy = 0;
    for (std::size_t j = 0; j + h < grid.ny; ++j)
      for (std::size_t i = 0; i + h < grid.nx; ++i) {
        const double a = z[j * grid.nx + i];
        gx += std::pow(z[j * grid.nx + i + h] - a, 2);
        gy += std::pow(z[(j + h) * grid.nx + i] - a, 2);
      }
    const double pairs = double(grid.nx - h) * double(grid.ny - h);
    const double expected = model.semivariance(h);
    EXPECT_NEAR(gx / (2 * pairs), expected, 0.06 * expected) << h;
    EXPECT_NEAR(gy / (2 * pairs), expected, 0.06 * expected) << h;
  }
}

TEST(GridSimulation, SameSeedSameBytesForAnyThreadCount) {
  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Sph(9)");
  const Grid grid{10, 20, 2, 2, 40, 30};
  const auto one = tesk::simulate_grid(grid, model, options_of(5, 7, GridMethod::fft, 1));
  for (unsigned threads : {2u, 3u, 8u}) {
    const auto many =
        tesk::simulate_grid(grid, model, options_of(5, 7, GridMethod::fft, threads));
    EXPECT_TRUE(tesk_test::same_bits(many.values, one.values)) << threads;
  }
  // Handed to a sink in batches, in order, the same fields.
  auto streamed = options_of(5, 7, GridMethod::fft, 3);
  std::vector<double> received;
  std::size_t next = 0;
  streamed.each = [&](std::size_t r, std::span<const double> cells) {
    EXPECT_EQ(r, next++);
    received.insert(received.end(), cells.begin(), cells.end());
  };
  EXPECT_TRUE(tesk::simulate_grid(grid, model, streamed).values.empty());
  EXPECT_TRUE(tesk_test::same_bits(received, one.values));
  // Realisation r does not depend on how many are asked for.
  const auto fewer = tesk::simulate_grid(grid, model, options_of(5, 4));
  EXPECT_TRUE(tesk_test::same_bits(
      fewer.values,
      std::vector<double>(one.values.begin(), one.values.begin() + 4 * grid.size())));
  // Another seed, other fields; the two halves of a pair differ too.
  const auto other = tesk::simulate_grid(grid, model, options_of(6, 2));
  EXPECT_NE(other.values[0], one.values[0]);
  EXPECT_NE(one.values[0], one.values[grid.size()]);
}

// Conditional fields against theory: data at cell centres are honoured
// without a nugget; at a few cells the mean and variance of 2000
// realisations are within bounds of the kriged value and kriging
// variance: the mean within 4 se / sqrt(R) and the variance within
// 4 sqrt(2 / R) of it (Gaussian sampling), plus 0.02 of the sill for the
// approximation of the field at off-grid data.
TEST(GridSimulation, ConditionalHonoursDataAndMatchesKriging) {
  const tesk::Model model = tesk::parse_model("1 Exp(6, anis = (60, 0.6))");
  const Grid grid{0, 0, 1, 1, 30, 25};
  // Off-grid data, one outside the grid, and two at cell centres.
  tesk::Points p = tesk_test::uniform_points(12, 0, 29, 4);
  p.x.push_back(33.3);
  p.y.push_back(-2.2);
  p.x.push_back(7);
  p.y.push_back(9);
  p.x.push_back(20);
  p.y.push_back(3);
  std::vector<double> z;
  for (std::size_t i = 0; i < p.size(); ++i) z.push_back(std::sin(p.x[i] / 5) + 0.1 * p.y[i]);
  const tesk::Trend trend = tesk::Trend::degree(1);
  const std::size_t count = 2000;
  const auto f = tesk::simulate_grid_conditional(grid, tesk::DataView(p, z), model, trend,
                                                 options_of(8, count));
  ASSERT_EQ(f.method, GridMethod::fft);
  for (std::size_t r = 0; r < 5; ++r) {
    EXPECT_NEAR(f.realisation(r)[9 * 30 + 7], z[p.size() - 2], 1e-9);
    EXPECT_NEAR(f.realisation(r)[3 * 30 + 20], z[p.size() - 1], 1e-9);
  }
  // A block of a grid's rows has the whole grid's cell centres.
  const auto rows = tesk::simulate_grid_conditional(
      Grid{0, -5, 1, 1, 30, 40}.rows(8, 20), tesk::DataView(p, z), model, trend,
      options_of(8, 2));
  EXPECT_NEAR(rows.realisation(1)[6 * 30 + 7], z[p.size() - 2], 1e-9);
  const tesk::KrigingFit fit({p, z}, model, trend);
  const std::size_t cells[] = {0, 3 * 30 + 5, 12 * 30 + 14, 24 * 30 + 29, 10 * 30 + 8};
  for (std::size_t c : cells) {
    tesk::Points at;
    at.x.push_back(double(c % 30));
    at.y.push_back(double(c / 30));
    const tesk::Prediction k = fit.predict(at);
    double s = 0, s2 = 0;
    for (std::size_t r = 0; r < count; ++r) {
      const double v = f.realisation(r)[c];
      s += v;
      s2 += v * v;
    }
    const double mean = s / count, var = s2 / count - mean * mean;
    const double kv = k.se[0] * k.se[0];
    EXPECT_NEAR(mean, k.pred[0], 4 * k.se[0] / std::sqrt(double(count))) << c;
    EXPECT_NEAR(var, kv, 4 * kv * std::sqrt(2.0 / count) + 0.02) << c;
  }
}

// The fft and cholesky methods on a small grid with off-grid data and a
// nugget: at every cell the two means agree within 4 combined standard
// errors, and the variances within 4 combined standard errors plus 0.02
// of the sill.
TEST(GridSimulation, ConditionalAgreesWithCholesky) {
  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Sph(8)");
  const Grid grid{0.5, 0.5, 1, 1, 12, 10};
  const tesk::Points p = tesk_test::uniform_points(15, 0, 12, 9);
  std::vector<double> z;
  for (std::size_t i = 0; i < p.size(); ++i) z.push_back(p.x[i] * 0.1 - p.y[i] * 0.05);
  const std::size_t count = 2000;
  const tesk::DataView data(p, z);
  const auto a = tesk::simulate_grid_conditional(grid, data, model, tesk::Trend::degree(0),
                                                 options_of(1, count, GridMethod::fft));
  const auto b = tesk::simulate_grid_conditional(
      grid, data, model, tesk::Trend::degree(0), options_of(2, count, GridMethod::cholesky));
  ASSERT_EQ(b.method, GridMethod::cholesky);
  for (std::size_t c = 0; c < grid.size(); ++c) {
    double m[2] = {0, 0}, v[2] = {0, 0};
    int k = 0;
    for (const auto *f : {&a, &b}) {
      for (std::size_t r = 0; r < count; ++r) m[k] += f->realisation(r)[c];
      m[k] /= count;
      for (std::size_t r = 0; r < count; ++r) v[k] += std::pow(f->realisation(r)[c] - m[k], 2);
      v[k] /= count - 1;
      ++k;
    }
    const double se_mean = std::sqrt((v[0] + v[1]) / count);
    const double se_var = std::sqrt(2.0 / count) * std::hypot(v[0], v[1]);
    EXPECT_NEAR(m[0], m[1], 4 * se_mean) << c;
    EXPECT_NEAR(v[0], v[1], 4 * se_var + 0.02) << c;
  }
}

// The two krigings of the differences: global (all realisations' predictions
// together) and local with every datum in the neighbourhood agree to
// rounding; any thread count gives the same bytes.
TEST(GridSimulation, ConditionalKrigingRoutesAgree) {
  const tesk::Model model = tesk::parse_model("0.2 Nug + 1 Exp(5, anis = (100, 0.7))");
  const Grid grid{1, 2, 1.5, 1, 20, 16};
  const tesk::Points p = tesk_test::uniform_points(25, 0, 25, 3);
  std::vector<double> z;
  for (std::size_t i = 0; i < p.size(); ++i) z.push_back(std::cos(p.x[i] / 7) * p.y[i] / 10);
  const tesk::DataView data(p, z);
  const tesk::Trend trend = tesk::Trend::degree(2);
  const auto global = tesk::simulate_grid_conditional(grid, data, model, trend,
                                                      options_of(4, 5, GridMethod::fft, 1));
  auto o = options_of(4, 5, GridMethod::fft, 3);
  const auto threaded = tesk::simulate_grid_conditional(grid, data, model, trend, o);
  EXPECT_TRUE(tesk_test::same_bits(threaded.values, global.values));
  o.neighbourhood = tesk::Neighbourhood{p.size(), 1};
  const auto local = tesk::simulate_grid_conditional(grid, data, model, trend, o);
  // (LocalKriging makes its table for the data alone, KrigingFit for the
  // region: the lookups differ in the last bits.)
  for (std::size_t k = 0; k < local.values.size(); ++k)
    ASSERT_NEAR(local.values[k], global.values[k], 1e-12) << k;
}

// Lines of cells: a 1 x N and an N x 1 grid have the model's variance and
// lag-1 covariance.
TEST(GridSimulation, OneCellWideGrids) {
  const tesk::Model model = tesk::parse_model("1 Exp(3)");
  for (const Grid &grid : {Grid{0, 0, 1, 1, 1, 50}, Grid{0, 0, 1, 1, 50, 1}}) {
    const auto f = tesk::simulate_grid(grid, model, options_of(4, 2000));
    EXPECT_EQ(f.embedding_nx * f.embedding_ny, 100u);
    const bool along_x = grid.nx > 1;
    const Estimate v = lag_product(f, 0, 0);
    const Estimate c = lag_product(f, along_x ? 1 : 0, along_x ? 0 : 1);
    EXPECT_NEAR(v.mean, 1, 4 * v.se);
    EXPECT_NEAR(c.mean, std::exp(-1.0 / 3), 4 * c.se);
  }
}

TEST(GridSimulation, MethodChoice) {
  const tesk::Model model = tesk::parse_model("1 Exp(3)");
  auto o = options_of(1, 2, GridMethod::automatic);
  EXPECT_EQ(tesk::simulate_grid(Grid{0, 0, 1, 1, 10, 10}, model, o).method,
            GridMethod::cholesky);
  EXPECT_EQ(tesk::simulate_grid(Grid{0, 0, 1, 1, 40, 40}, model, o).method,
            GridMethod::fft);
  EXPECT_EQ(tesk::parse_grid_method("cholesky"), GridMethod::cholesky);
  EXPECT_THROW(tesk::parse_grid_method("fast"), tesk::InvalidArgument);
  // A long Gaussian range defeats the embedding; automatic falls back to
  // the Cholesky factor on a grid this small.
  o.embedding.max_factor = 2;
  EXPECT_EQ(tesk::simulate_grid(Grid{0, 0, 1, 1, 30, 30},
                                tesk::parse_model("0.01 Nug + 1 Gau(40)"), o)
                .method,
            GridMethod::cholesky);
}

// Parts of a shared simulation on threads of this process, exchanging
// through one staging array between barriers (the door's exchanges do
// the same over MPI).
class ThreadParts {
 public:
  explicit ThreadParts(unsigned parts)
      : parts_(parts), sync_(parts), outbox_(parts) {}

  tesk::GridSlabs slabs(unsigned part) {
    tesk::GridSlabs s;
    s.share.part = part;
    s.share.parts = parts_;
    s.share.all_gather = [this, part](std::span<double> values,
                                std::span<const std::size_t> begin, bool) {
      if (part == 0) staging_.assign(values.size(), 0);
      sync_.arrive_and_wait();
      std::copy(values.begin() + begin[part], values.begin() + begin[part + 1],
                staging_.begin() + begin[part]);
      sync_.arrive_and_wait();
      std::copy(staging_.begin(), staging_.end(), values.begin());
      sync_.arrive_and_wait();
    };
    s.transpose = [this, s](std::size_t n0, std::size_t n1, double *in,
                            double *out) {
      if (s.share.part == 0) staging_.assign(2 * n0 * n1, 0);
      sync_.arrive_and_wait();
      const std::size_t r0 = s.first_row(n0, s.share.part),
                        r1 = s.first_row(n0, s.share.part + 1);
      for (std::size_t r = r0; r < r1; ++r)
        for (std::size_t c = 0; c < n1; ++c)
          for (int k = 0; k < 2; ++k)
            staging_[2 * (r * n1 + c) + k] = in[2 * ((r - r0) * n1 + c) + k];
      sync_.arrive_and_wait();
      const std::size_t c0 = s.first_row(n1, s.share.part),
                        c1 = s.first_row(n1, s.share.part + 1);
      for (std::size_t c = c0; c < c1; ++c)
        for (std::size_t r = 0; r < n0; ++r)
          for (int k = 0; k < 2; ++k)
            out[2 * ((c - c0) * n0 + r) + k] = staging_[2 * (r * n1 + c) + k];
      sync_.arrive_and_wait();
    };
    s.shift = [this, part](std::span<const double> to_previous,
                           std::span<double> from_next) {
      outbox_[part].assign(to_previous.begin(), to_previous.end());
      sync_.arrive_and_wait();
      if (part + 1 < parts_) {
        const std::vector<double> &sent = outbox_[part + 1];
        EXPECT_EQ(sent.size(), from_next.size()) << "shift to part " << part;
        std::copy_n(sent.begin(), std::min(sent.size(), from_next.size()),
                    from_next.begin());
      }
      sync_.arrive_and_wait();
    };
    return s;
  }

  // Every part's result of simulate_grid (simulate_grid_conditional with
  // `data`), run on its own thread.
  std::vector<tesk::GridRealisations> run(
      const Grid &grid, const tesk::Model &model, GridSimulationOptions options,
      const tesk::DataView *data = nullptr,
      const tesk::Trend &trend = tesk::Trend::degree(0)) {
    std::vector<tesk::GridRealisations> results(parts_);
    std::vector<std::exception_ptr> errors(parts_);
    std::vector<std::thread> threads;
    for (unsigned p = 0; p < parts_; ++p)
      threads.emplace_back([&, p, options]() mutable {
        options.slabs = slabs(p);
        try {
          results[p] =
              data ? tesk::simulate_grid_conditional(grid, *data, model, trend,
                                                     options)
                   : tesk::simulate_grid(grid, model, options);
        } catch (...) {
          errors[p] = std::current_exception();
        }
      });
    for (auto &t : threads) t.join();
    for (const auto &e : errors)
      if (e) std::rethrow_exception(e);
    return results;
  }

 private:
  unsigned parts_;
  std::barrier<> sync_;
  std::vector<double> staging_;
  std::vector<std::vector<double>> outbox_;
};

// Shared among 2, 3 and 5 parts (one with no columns of the embedding or no
// rows of the grid), each part's rows are the one process's bit for bit:
// fft with the embedding grown and clipped (the sums over all parts decide
// that), fft on a one-row grid, and cholesky.
TEST(GridSimulation, SharedAmongPartsSameBits) {
  struct Case {
    const char *model;
    Grid grid;
    GridMethod method;
    bool clip;
  };
  const Case cases[] = {
      {"0.1 Nug + 1 Sph(9, anis = (30, 0.5))", Grid{5, 7, 2, 1.5, 37, 23},
       GridMethod::fft, false},
      {"1 Gau(30)", Grid{0, 0, 1, 1, 21, 18}, GridMethod::fft, true},
      {"1 Exp(4)", Grid{0, 0, 1, 1, 40, 1}, GridMethod::fft, false},
      {"1 Exp(4)", Grid{0, 0, 1, 1, 9, 7}, GridMethod::cholesky, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.model);
    const tesk::Model model = tesk::parse_model(c.model);
    auto o = options_of(9, 5, c.method, 1);
    o.embedding.clip_negative = c.clip;
    o.embedding.max_factor = c.clip ? 3 : 8;
    const auto one = tesk::simulate_grid(c.grid, model, o);
    if (c.clip) {
      EXPECT_GT(one.clipped_variance, 0);
    }
    for (unsigned parts : {2u, 3u, 5u}) {
      SCOPED_TRACE(parts);
      o.threads = parts == 3 ? 2 : 1;
      const auto shared = ThreadParts(parts).run(c.grid, model, o);
      std::size_t row = 0;
      for (const auto &part : shared) {
        EXPECT_EQ(part.grid.row0, row);
        EXPECT_EQ(part.embedding_nx, one.embedding_nx);
        EXPECT_EQ(part.clipped_variance, one.clipped_variance);
        for (std::size_t r = 0; r < o.realisations; ++r) {
          const auto all = one.realisation(r);
          EXPECT_TRUE(tesk_test::same_bits(
              part.realisation(r),
              std::vector<double>(all.begin() + row * c.grid.nx,
                                  all.begin() + (row + part.grid.ny) * c.grid.nx)))
              << r;
        }
        row += part.grid.ny;
      }
      EXPECT_EQ(row, c.grid.ny);
    }
  }
  // Several parts without an exchange, or a part beyond the parts: refused.
  auto o = options_of(1, 1);
  o.slabs.share.parts = 2;
  const tesk::Points two{{1, 2}, {3, 1}};
  const std::vector<double> z{1, 2};
  EXPECT_THROW(tesk::simulate_grid_conditional(Grid{0, 0, 1, 1, 9, 9},
                                               tesk::DataView(two, z),
                                               tesk::parse_model("1 Exp(3)"),
                                               tesk::Trend::degree(0), o),
               tesk::InvalidArgument);
  o.slabs = ThreadParts(2).slabs(0);
  o.slabs.share.part = 2;
  EXPECT_THROW(tesk::simulate_grid(Grid{0, 0, 1, 1, 9, 9},
                                   tesk::parse_model("1 Exp(3)"), o),
               tesk::InvalidArgument);
}

// Conditional fft shared among 2, 3 and 5 parts: the parts' rows put
// together are the one process's grid bit for bit, globally (with a trend)
// and locally (cells without data within maxdist: missing counted over the
// whole grid), with data outside the grid (the extended field's rows
// below it fall to the first parts, which then hold few of the grid's)
// and a datum at a cell centre; with dense data, whose windows straddle
// the slabs and hold earlier data of other parts (waiting for them), and
// windows of 8 rows, more than a slab of 5 parts holds (the halo passed
// on over two parts); and by the joint factor (every part computes it
// whole and keeps its rows).
TEST(GridSimulation, ConditionalSharedAmongPartsSameBits) {
  const Grid grid{0, 0, 2, 2, 24, 19};
  tesk::Points points;
  std::vector<double> z;
  for (int i = 0; i < 30; ++i) {
    points.x.push_back(std::fmod(7.3 * i, 40.0) - 3);
    points.y.push_back(std::fmod(5.9 * i + 1, 30.0) - 9);
    z.push_back(std::sin(0.3 * i) + 0.05 * points.x.back());
  }
  points.x.push_back(10);  // at the centre of cell (5, 3)
  points.y.push_back(6);
  z.push_back(0.5);
  const tesk::DataView data(points, z);
  tesk::Points dense_points;
  std::vector<double> dense_z;
  for (int i = 0; i < 300; ++i) {
    dense_points.x.push_back(std::fmod(13.7 * i, 50.0) - 1);
    dense_points.y.push_back(std::fmod(7.1 * i + 0.5, 44.0) - 2);
    dense_z.push_back(std::cos(0.2 * i) + 0.02 * dense_points.y.back());
  }
  const tesk::DataView dense(dense_points, dense_z);
  const tesk::Model model = tesk::parse_model("0.05 Nug + 1 Exp(6)");
  struct Case {
    const char *name;
    const tesk::DataView *data;
    int trend;
    std::optional<tesk::Neighbourhood> local;
    GridMethod method;
    std::size_t window;
  };
  tesk::Neighbourhood near;
  near.nmax = 8;
  near.maxdist = 7;
  const Case cases[] = {
      {"global", &data, 1, std::nullopt, GridMethod::fft, 6},
      {"local", &data, 0, near, GridMethod::fft, 6},
      {"dense global", &dense, 0, std::nullopt, GridMethod::fft, 8},
      {"dense local", &dense, 1, near, GridMethod::fft, 6},
      {"cholesky", &data, 1, std::nullopt, GridMethod::cholesky, 6}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto o = options_of(11, 3, c.method, 1);
    o.neighbourhood = c.local;
    o.data_window = c.window;
    const tesk::Trend trend = tesk::Trend::degree(c.trend);
    const auto one =
        tesk::simulate_grid_conditional(grid, *c.data, model, trend, o);
    if (c.local && c.data == &data) {
      EXPECT_GT(one.missing, 0u);
    }
    for (unsigned parts : {2u, 3u, 5u}) {
      SCOPED_TRACE(parts);
      o.threads = parts == 3 ? 2 : 1;
      const auto shared = ThreadParts(parts).run(grid, model, o, c.data, trend);
      std::size_t row = 0;
      for (const auto &part : shared) {
        EXPECT_EQ(part.grid.row0, row);
        EXPECT_EQ(part.missing, one.missing);
        for (std::size_t r = 0; r < o.realisations; ++r) {
          const auto all = one.realisation(r);
          EXPECT_TRUE(tesk_test::same_bits(
              part.realisation(r),
              std::vector<double>(all.begin() + row * grid.nx,
                                  all.begin() + (row + part.grid.ny) * grid.nx)))
              << r;
        }
        row += part.grid.ny;
      }
      EXPECT_EQ(row, grid.ny);
    }
  }
}

std::string message_of(auto &&call) {
  try {
    call();
  } catch (const tesk::Error &e) {
    return e.what();
  }
  return "no error";
}

TEST(GridSimulation, RefusesWhatItCannotDo) {
  const tesk::Model model = tesk::parse_model("1 Exp(30)");
  // Far beyond memory: refused with the size, before any allocation.
  const std::string huge = message_of([&] {
    tesk::simulate_grid(Grid{0, 0, 1, 1, 40000, 40000}, model, options_of(1, 1));
  });
  EXPECT_NE(huge.find("embedding of 80000 x 80000 cells and at least 166 GB"),
            std::string::npos)
      << huge;
  auto limited = options_of(1, 1);
  limited.embedding.memory_limit = 1000000;
  const std::string small = message_of(
      [&] { tesk::simulate_grid(Grid{0, 0, 1, 1, 200, 200}, model, limited); });
  EXPECT_NE(small.find("the limit of 1 MB"), std::string::npos) << small;
  EXPECT_NE(small.find("at least 4.16 MB"), std::string::npos) << small;

  // Negative eigenvalues at the largest embedding allowed.
  auto fft = options_of(1, 2);
  fft.embedding.max_factor = 4;
  const tesk::Model long_range = tesk::parse_model("1 Gau(100)");
  const Grid grid{0, 0, 1, 1, 40, 40};
  const std::string negative =
      message_of([&] { tesk::simulate_grid(grid, long_range, fft); });
  EXPECT_NE(negative.find("negative eigenvalues even at 160 x 160"), std::string::npos)
      << negative;
  EXPECT_NE(negative.find("shorter range"), std::string::npos);
  EXPECT_THROW(tesk::simulate_grid(grid, long_range, fft), tesk::NumericalError);
  fft.embedding.clip_negative = true;
  const auto clipped = tesk::simulate_grid(grid, long_range, fft);
  EXPECT_GT(clipped.clipped_variance, 0);
  EXPECT_LT(clipped.clipped_variance, 0.5);

  EXPECT_THROW(tesk::simulate_grid(grid, model, options_of(1, 0)), tesk::InvalidArgument);
  EXPECT_THROW(tesk::simulate_grid(Grid{0, 0, 1, 1, 0, 5}, model, options_of(1, 1)),
               tesk::InvalidArgument);
  EXPECT_THROW(tesk::simulate_grid(Grid{0, 0, -1, 1, 5, 5}, model, options_of(1, 1)),
               tesk::InvalidArgument);
  const tesk::Points two{{1, 1}, {2, 2}};
  const std::vector<double> z{1, 2};
  EXPECT_THROW(tesk::simulate_grid_conditional(grid, tesk::DataView(two, z), model,
                                               tesk::Trend::degree(0), options_of(1, 1)),
               tesk::InvalidArgument);  // coincident data
}

TEST(GridSimulation, StopsWhenAsked) {
  // Polled on the calling thread only (R's check of an interrupt must be):
  // pairs side by side, and one pair's FFTs on several threads.
  const auto caller = std::this_thread::get_id();
  std::atomic<int> polls_elsewhere{0}, polls_here{0};
  for (std::size_t count : {8u, 2u}) {
    auto watched = options_of(1, count, GridMethod::fft, 4);
    watched.stop = [&] {
      ++(std::this_thread::get_id() == caller ? polls_here : polls_elsewhere);
      return false;
    };
    tesk::simulate_grid(Grid{0, 0, 1, 1, 64, 64}, tesk::parse_model("1 Exp(5)"),
                        watched);
  }
  EXPECT_EQ(polls_elsewhere, 0);
  EXPECT_GT(polls_here, 0);
  auto o = options_of(1, 20, GridMethod::fft, 2);
  o.stop = [] { return true; };
  EXPECT_THROW(tesk::simulate_grid(Grid{0, 0, 1, 1, 64, 64}, tesk::parse_model("1 Exp(5)"), o),
               tesk::Interrupted);
  // Conditional: a stop asked for part-way, at the third poll.
  int polls = 0;
  o.stop = [&] { return ++polls > 2; };
  const tesk::Points p = tesk_test::uniform_points(10, 0, 60, 2);
  const std::vector<double> z(10, 1.0);
  EXPECT_THROW(tesk::simulate_grid_conditional(Grid{0, 0, 1, 1, 64, 64}, tesk::DataView(p, z),
                                               tesk::parse_model("1 Exp(5)"),
                                               tesk::Trend::degree(0), o),
               tesk::Interrupted);
}

}  // namespace
