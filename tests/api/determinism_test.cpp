// The same inputs give the same bits: in another process (whatever the
// number of BLAS threads there), for any number of the API's threads, and
// for any split of the new locations between calls. The data set has more
// than 256 points, so the fit and the simulation go through the blocked
// factorisation, whose BLAS calls may run on several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "kriging_system.hpp"
#include "api_fixtures.h"
#include "deviates.h"
#include "fresh_process.h"
#include "tesk/tesk.hpp"

namespace {

using tesk_test::fields_of;

struct Data {
  tesk::Points points;
  std::vector<double> values;
};

// 300 points of a jittered lattice on [0, 20] x [0, 15], smooth values
// with noise.
Data survey() {
  tesk_test::Deviates random(31);
  Data d;
  for (int i = 0; i < 300; ++i) {
    const double x = i % 20 + random.uniform(0, 0.9), y = i / 20 + random.uniform(0, 0.9);
    d.points.x.push_back(x);
    d.points.y.push_back(y);
    d.values.push_back(1.0 + 0.2 * x - 0.1 * y + std::sin(x / 3) + 0.3 * random.normal());
  }
  return d;
}

// New locations: random ones, and every 25th data point (where rounding
// can take the variance below zero).
tesk::Points locations(const Data &d) {
  tesk_test::Deviates random(32);
  tesk::Points p;
  for (int i = 0; i < 90; ++i) {
    p.x.push_back(random.uniform(0, 20));
    p.y.push_back(random.uniform(0, 15));
  }
  for (std::size_t i = 0; i < d.points.size(); i += 25) {
    p.x.push_back(d.points.x[i]);
    p.y.push_back(d.points.y[i]);
  }
  return p;
}

const char *const kModel = "0.1 Nug + 1 Exp(3, anis = (30, 0.5))";

// FNV-1a over the bytes of the values: equal digests, equal bits.
std::uint64_t digest(std::span<const double> v, std::uint64_t h = 1469598103934665603ULL) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(v.data());
  for (std::size_t i = 0; i < v.size() * sizeof(double); ++i)
    h = (h ^ bytes[i]) * 1099511628211ULL;
  return h;
}

std::string hex(std::uint64_t h) {
  char word[24];
  std::snprintf(word, sizeof word, "%016" PRIx64, h);
  return word;
}

// Every front end's results on `threads` threads, one digest per line.
std::string results(unsigned threads) {
  const Data d = survey();
  const tesk::Model model = tesk::parse_model(kModel);
  const tesk::Points at = locations(d);
  std::string out;
  auto add = [&out](const char *what, std::uint64_t h) {
    out += std::string(what) + " " + hex(h) + "\n";
  };

  const tesk::KrigingFit fit({d.points, d.values}, model, tesk::Trend::degree(1));
  add("fit chol", digest(tesk::detail::system_of(fit).chol()));
  add("fit beta", digest(tesk::detail::system_of(fit).beta()));
  add("fit kinvres", digest(tesk::detail::system_of(fit).kinvres()));
  const tesk::Prediction p = fit.predict(at, tesk_test::on_threads(threads));
  add("kriging", digest(p.se, digest(p.pred)));

  tesk::SimulationOptions simulation;
  simulation.seed = 77;
  simulation.realisations = 3;
  simulation.threads = threads;
  std::uint64_t h = digest({});
  for (const auto &field : fields_of(tesk::simulate(d.points, model, simulation))) h = digest(field, h);
  add("simulation", h);

  tesk::VariogramOptions vo;
  vo.directions = {tesk::Direction{}, tesk::Direction{}};
  vo.directions[1].azimuth = 30;
  vo.directions[1].angle_tol = 20;
  vo.threads = threads;
  const tesk::ExperimentalVariogram v = tesk::experimental_variogram(
      tesk::make_sample(d.points, d.values),
      {{0, 0, tesk::Estimator::semivariogram}, {0, 0, tesk::Estimator::correlogram}}, vo);
  add("variogram", digest(v.head_var, digest(v.tail_var, digest(v.gamma, digest(v.npairs)))));

  const tesk::LocalKriging local({d.points, d.values}, model, tesk::Trend::degree(0),
                                 tesk::Neighbourhood{.nmax = 16});
  const tesk::Prediction lp = local.predict(at, tesk_test::on_threads(threads));
  add("local kriging", digest(lp.se, digest(lp.pred)));

  tesk::CrossValidationOptions cv;
  cv.threads = threads;
  const tesk::CrossValidation loo = tesk::cross_validate({d.points, d.values}, model,
                                                         tesk::Trend::degree(1), cv);
  add("cross-validation", digest(loo.se, digest(loo.pred)));
  return out;
}

// Run with this variable set, the test program prints results(1) and exits
// before its tests start.
constexpr const char *kPrintVariable = "TESK_PRINT_DETERMINISM_RESULTS";
const bool printed_and_exited = tesk_test::print_results_and_exit_if(
    kPrintVariable, [] { return results(1); });

// results(1) of a new process of this program with the BLAS on
// blas_threads threads.
std::string other_process_results(int blas_threads) {
  return tesk_test::fresh_process_results(
      kPrintVariable, "OPENBLAS_NUM_THREADS=" + std::to_string(blas_threads));
}

TEST(Determinism, SameBitsInOtherProcessesAndOnAnyNumberOfThreads) {
  const std::string here = results(1);
  EXPECT_EQ(other_process_results(1), here);
  EXPECT_EQ(other_process_results(4), here);
  for (unsigned threads : {2u, 7u, 64u, 0u}) {
    SCOPED_TRACE(threads);
    EXPECT_EQ(results(threads), here);
  }
}

// Predictions asked for in pieces (sizes around the library's blocks of up
// to 16 locations and the API's chunks of 64) and in reverse order, global
// and local, are the predictions asked for at once.
TEST(Determinism, SameBitsForAnySplitOfTheNewLocations) {
  const Data d = survey();
  const tesk::Model model = tesk::parse_model(kModel);
  const tesk::Points at = locations(d);
  const tesk::KrigingFit fit({d.points, d.values}, model, tesk::Trend::degree(1));
  const tesk::LocalKriging local({d.points, d.values}, model, tesk::Trend::degree(0),
                                 tesk::Neighbourhood{.nmax = 16});
  const tesk::Prediction whole = fit.predict(at, tesk_test::on_threads(1));
  const tesk::Prediction whole_local = local.predict(at, tesk_test::on_threads(1));

  auto piece = [&at](std::size_t first, std::size_t count) {
    tesk::Points p;
    p.x.assign(at.x.begin() + first, at.x.begin() + first + count);
    p.y.assign(at.y.begin() + first, at.y.begin() + first + count);
    return p;
  };
  const std::size_t sizes[] = {1, 15, 16, 17, 2, 65, 3};
  std::vector<double> pred, se, local_pred, local_se;
  for (std::size_t first = 0, k = 0; first < at.size(); ++k) {
    const std::size_t count = std::min(sizes[k % std::size(sizes)], at.size() - first);
    const tesk::Points p = piece(first, count);
    const tesk::Prediction part = fit.predict(p, tesk_test::on_threads(3));
    const tesk::Prediction local_part = local.predict(p, tesk_test::on_threads(3));
    pred.insert(pred.end(), part.pred.begin(), part.pred.end());
    se.insert(se.end(), part.se.begin(), part.se.end());
    local_pred.insert(local_pred.end(), local_part.pred.begin(), local_part.pred.end());
    local_se.insert(local_se.end(), local_part.se.begin(), local_part.se.end());
    first += count;
  }
  EXPECT_EQ(digest(pred), digest(whole.pred));
  EXPECT_EQ(digest(se), digest(whole.se));
  EXPECT_EQ(digest(local_pred), digest(whole_local.pred));
  EXPECT_EQ(digest(local_se), digest(whole_local.se));

  tesk::Points reversed{{at.x.rbegin(), at.x.rend()}, {at.y.rbegin(), at.y.rend()}};
  const tesk::Prediction back = fit.predict(reversed, tesk_test::on_threads(2));
  const tesk::Prediction local_back = local.predict(reversed, tesk_test::on_threads(2));
  for (std::size_t i = 0, n = at.size(); i < n; ++i) {
    EXPECT_EQ(std::memcmp(&back.pred[n - 1 - i], &whole.pred[i], sizeof(double)), 0) << i;
    EXPECT_EQ(std::memcmp(&back.se[n - 1 - i], &whole.se[i], sizeof(double)), 0) << i;
    EXPECT_EQ(std::memcmp(&local_back.pred[n - 1 - i], &whole_local.pred[i], sizeof(double)), 0) << i;
    EXPECT_EQ(std::memcmp(&local_back.se[n - 1 - i], &whole_local.se[i], sizeof(double)), 0) << i;
  }
}

}  // namespace
