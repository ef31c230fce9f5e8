// Calls the host abandons, many at once: several threads each run the API
// into the library's report (a covariance matrix that is not positive
// definite, in a fit, a simulation, local kriging and cross-validation,
// each on the API's own worker threads) and into a clearly negative
// variance raised on a worker, over and over. Nothing may leak, each
// thread's normal calls in between give the bits of a fresh process, and
// so do the calls after all threads have finished.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "kriging_system.hpp"
#include "api_fixtures.h"
#include "deviates.h"
#include "fresh_process.h"
#include "tesk/tesk.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define TESK_LEAK_CHECK 1
#endif

namespace {

using tesk_test::fields_of;

struct Data {
  tesk::Points points;
  std::vector<double> values;
};

// n points in [0, 10]^2 (every pair far enough apart for any table step),
// or, with `close`, 40 points within 0.4 of the origin, where a Gaussian
// model of range 50 makes the covariance matrix numerically singular.
Data data(int n, std::uint64_t seed, bool close = false) {
  tesk_test::Deviates random(seed);
  Data d;
  for (int i = 0; i < n; ++i) {
    const double scale = close ? 0.04 : 1.0;
    d.points.x.push_back(scale * (i % 10 + random.uniform(0, 0.5)));
    d.points.y.push_back(scale * (i / 10 + random.uniform(0, 0.5)));
    d.values.push_back(random.normal());
  }
  return d;
}

std::uint64_t digest(std::span<const double> v, std::uint64_t h = 1469598103934665603ULL) {
  const auto *bytes = reinterpret_cast<const unsigned char *>(v.data());
  for (std::size_t i = 0; i < v.size() * sizeof(double); ++i)
    h = (h ^ bytes[i]) * 1099511628211ULL;
  return h;
}

// The digest of a normal fit with predictions, a simulation and local
// kriging, each on two of the API's threads.
std::string normal_results() {
  const Data d = data(60, 5);
  const tesk::Model model = tesk::parse_model("0.1 Nug + 1 Exp(2)");
  const Data at = data(30, 6);
  const tesk::KrigingFit fit({d.points, d.values}, model, tesk::Trend::degree(1));
  const tesk::Prediction p = fit.predict(at.points, tesk_test::on_threads(2));
  tesk::SimulationOptions simulation;
  simulation.seed = 9;
  simulation.realisations = 2;
  simulation.threads = 2;
  std::uint64_t h = digest(p.se, digest(p.pred, digest(tesk::detail::system_of(fit).chol())));
  for (const auto &field : fields_of(tesk::simulate(d.points, model, simulation))) h = digest(field, h);
  const tesk::LocalKriging local({d.points, d.values}, model, tesk::Trend::degree(0),
                                 tesk::Neighbourhood{.nmax = 12});
  const tesk::Prediction lp = local.predict(at.points, tesk_test::on_threads(2));
  h = digest(lp.se, digest(lp.pred, h));
  char text[24];
  std::snprintf(text, sizeof text, "%016" PRIx64, h);
  return text;
}

// Run with this variable set, the test program prints normal_results() and
// exits before its tests start: the results of a fresh process.
constexpr const char *kPrintVariable = "TESK_PRINT_NORMAL_RESULTS";
const bool printed_and_exited =
    tesk_test::print_results_and_exit_if(kPrintVariable, normal_results);

// What one failing call threw: "" for none, else the type and message.
template <class F>
std::string failure_of(F &&call) {
  try {
    call();
  } catch (const tesk::NotPositiveDefinite &e) {
    return "not positive definite, order " + std::to_string(e.order()) + ": " + e.what();
  } catch (const tesk::NumericalError &e) {
    return std::string("numerical: ") + e.what();
  } catch (const tesk::Error &e) {
    return std::string("other: ") + e.what();
  }
  return "";
}

// One round of failing calls; returns what went wrong, "" when every call
// failed as it should.
std::string failing_round(int round) {
  const Data close = data(40, 100 + round, true);
  const tesk::Model singular = tesk::parse_model("1 Gau(50)");
  const std::string report = "not positive definite, order ";
  tesk::SimulationOptions simulation;
  simulation.threads = 2;
  simulation.realisations = 3;
  tesk::CrossValidationOptions cv;
  cv.threads = 2;
  cv.folds = 4;
  const std::string outcomes[] = {
      failure_of([&] {
        tesk::KrigingFit({close.points, close.values}, singular, tesk::Trend::degree(1));
      }),
      failure_of([&] { fields_of(tesk::simulate(close.points, singular, simulation)); }),
      failure_of([&] {
        tesk::LocalKriging({close.points, close.values}, singular, tesk::Trend::degree(0),
                           tesk::Neighbourhood{.nmax = 20})
            .predict(close.points, tesk_test::on_threads(2));
      }),
      failure_of([&] {
        tesk::cross_validate({close.points, close.values}, singular, tesk::Trend::degree(0), cv);
      }),
  };
  for (const std::string &o : outcomes)
    if (o.rfind(report, 0) != 0) return "expected the library's report, got '" + o + "'";

  // One datum, no trend, and a table no covariance function has: the
  // variance at distance 1 is 1 - 2.25; raised on one of three workers.
  const tesk::CovarianceTable impossible{{1.0, 1.0, 1.5, 0.0, 0.0}};
  const tesk::KrigingFit odd({tesk::Points{{0.0}, {0.0}}, std::vector<double>{3.0}}, singular, tesk::Trend::none(), impossible);
  tesk::Points far;
  for (int i = 0; i < 200; ++i) {
    far.x.push_back(i == 150 ? 1.0 : 0.0);
    far.y.push_back(0.0);
  }
  const std::string negative = failure_of([&] { odd.predict(far, tesk_test::on_threads(3)); });
  if (negative.rfind("numerical: kriging: the variance at new location 151 ", 0) != 0)
    return "expected a negative variance, got '" + negative + "'";
  return "";
}

TEST(ApiHostFaults, AbandonedCallsOnManyThreadsLeakNothingAndChangeNothing) {
  const std::string fresh = tesk_test::fresh_process_results(kPrintVariable);
  ASSERT_EQ(fresh.size(), 16u) << fresh;

  constexpr int kThreads = 4, kRounds = 10;
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t, &problems, &fresh] {
      for (int round = 0; round < kRounds && problems[t].empty(); ++round) {
        problems[t] = failing_round(kRounds * t + round);
        if (problems[t].empty() && normal_results() != fresh)
          problems[t] = "a normal call after round " + std::to_string(round) +
                        " gave other bits";
      }
    });
  for (std::thread &thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(problems[t], "") << "thread " << t;

  EXPECT_EQ(normal_results(), fresh);
#ifdef TESK_LEAK_CHECK
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
