// Calls abandoned by the host, many times over: by a fatal xerror_ report
// (a matrix that is not positive definite, in the small and in the blocked
// factorisation and in the simulation, whose scratch comes from S_alloc), by
// xerbla_ (the library's own argument checks and LAPACK's), and by a storage
// shortage with host storage outstanding. Nothing may leak, and a normal
// call afterwards gives the bits it gives in a fresh process.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "deviates.h"
#include "fresh_process.h"
#include "tesk.h"
#include "tesk_host.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define TESK_LEAK_CHECK 1
#endif

namespace {

using tesk_host::Ending;
using tesk_host::Policy;
using tesk_host::Report;

// Exponential covariance table: step h, C(0) = sill + nugget, then
// sill * exp(-k h / range).
std::vector<double> exponential_table(double step, int entries, double range,
                                      double nugget) {
  std::vector<double> t{step, 1.0 + nugget};
  for (int k = 1; k < entries - 1; ++k) t.push_back(std::exp(-k * step / range));
  return t;
}

struct Points {
  std::vector<double> x, y, z;
  int n() const { return static_cast<int>(x.size()); }
};

// n points of a jittered lattice of unit spacing (no two closer than 0.4)
// with values. With twin >= 0, point twin + 1 moves to 0.05 from point twin,
// where the table `singular_table` makes the covariance matrix fail at the
// column of the moved point, twin + 2 counted from 1.
Points points(int n, std::uint64_t seed, int twin = -1) {
  tesk_test::Deviates rng(seed);
  Points p;
  for (int i = 0; i < n; ++i) {
    p.x.push_back(i % 20 + rng.uniform(0, 0.3));
    p.y.push_back(i / 20 + rng.uniform(0, 0.3));
    p.z.push_back(rng.normal());
  }
  if (twin >= 0) {
    p.x[twin + 1] = p.x[twin] + 0.05;
    p.y[twin + 1] = p.y[twin];
  }
  return p;
}

// C(0) = 1, C(0.05) = 2, 0 from 0.075 on: two points 0.05 apart have the
// covariance block (1 2; 2 1), which is not positive definite.
const std::vector<double> singular_table = {0.05, 1.0, 2.0, 0.0};

// The arrays of one fit and one prediction, owned outside the guarded call.
struct Kriging {
  Kriging(const Points &p, int nterms, std::vector<double> covtab)
      : data(p), nterms(nterms), covtab(std::move(covtab)),
        powers{0, 0, 1, 0, 0, 1}, beta(3), resid(p.x.size()), kinvres(resid),
        linvres(resid), chol(p.x.size() * (p.x.size() + 1) / 2),
        linvf(p.x.size() * 3), fmat(linvf), qr(linvf), work(64) {}
  Points data;
  int nterms;
  std::vector<double> covtab;
  std::vector<int> powers;
  double xrange[2] = {0, 20}, yrange[2] = {0, 20};
  double azimuth = 30, ratio = 0.5;
  std::vector<double> beta, resid, kinvres, linvres, chol, linvf, fmat, qr, work;

  void fit() {
    const int n = data.n(), ntab = int(covtab.size()), nwork = int(work.size());
    kvukrige_(data.x.data(), data.y.data(), data.z.data(), &n, powers.data(),
              &nterms, xrange, yrange, &azimuth, &ratio, covtab.data(), &ntab,
              beta.data(), resid.data(), kinvres.data(), linvres.data(),
              chol.data(), linvf.data(), fmat.data(), qr.data(), work.data(),
              &nwork);
  }
};

// Every bit of a normal fit, prediction, simulation and variogram, as hex.
std::string normal_results() {
  std::string out;
  auto add = [&out](const std::vector<double> &v) {
    char word[24];
    for (double e : v) {
      std::uint64_t bits;
      std::memcpy(&bits, &e, sizeof bits);
      std::snprintf(word, sizeof word, "%016" PRIx64, bits);
      out += word;
    }
    out += '\n';
  };
  for (int n : {12, 300}) {  // 300: the blocked factorisation
    Kriging k(points(n, 7), 3, exponential_table(0.05, 800, 3.0, 0.1));
    const Points at = points(20, 8);
    const int nnew = at.n(), ntab = int(k.covtab.size());
    std::vector<double> pred(nnew), se(nnew), cnew(n), linvc(n), fnew(3);
    auto call = [&] {
      k.fit();
      kvpredkrige_(k.data.x.data(), k.data.y.data(), &n, k.powers.data(), &k.nterms,
                   k.xrange, k.yrange, &k.azimuth, &k.ratio, k.covtab.data(), &ntab,
                   k.chol.data(), k.linvf.data(), k.kinvres.data(), k.qr.data(),
                   k.beta.data(), at.x.data(), at.y.data(), &nnew, pred.data(),
                   se.data(), cnew.data(), linvc.data(), fnew.data());
    };
    if (tesk_host::run(call).ending != Ending::completed) out += "kriging failed";
    add(k.beta), add(k.kinvres), add(k.chol), add(pred), add(se);
  }
  {
    Points p = points(40, 9);
    const std::vector<double> covtab = exponential_table(0.05, 800, 3.0, 0.0);
    const int n = p.n(), ntab = int(covtab.size());
    auto call = [&] { KV_rfsim(p.x.data(), p.y.data(), p.z.data(), &n, covtab.data(), &ntab); };
    if (tesk_host::run(call).ending != Ending::completed) out += "simulation failed";
    add(p.z);
  }
  {
    const Points p = points(30, 10);
    std::vector<float> x(p.x.begin(), p.x.end()), y(p.y.begin(), p.y.end()),
        z(p.z.begin(), p.z.end());
    const int n = 30, nlags = 6, ndirs = 1, nvgrams = 1, start = 1, type = 1, robust = 0;
    const float low = -1e30f, high = 1e30f, lagsize = 2, az = 45, tol = 30, band = 5;
    float lagtol = 0, dircos, dirsin, tolcos;
    std::vector<double> r[7];
    for (auto &a : r) a.assign(nlags + 2, 0.0);
    auto call = [&] {
      kvvariogrm_(&n, x.data(), y.data(), z.data(), &low, &high, &nlags, &lagsize,
                  &lagtol, &ndirs, &az, &tol, &band, &nvgrams, &start, &start, &type,
                  r[0].data(), r[1].data(), r[2].data(), r[3].data(), r[4].data(),
                  r[5].data(), r[6].data(), &dircos, &dirsin, &tolcos, &robust);
    };
    if (tesk_host::run(call).ending != Ending::completed) out += "variogram failed";
    for (const auto &a : r) add(a);
  }
  return out;
}

// Run with this variable set, the test program prints normal_results() and
// exits before its tests start: the results of a fresh process.
constexpr const char *kPrintVariable = "TESK_PRINT_NORMAL_RESULTS";
const bool printed_and_exited =
    tesk_test::print_results_and_exit_if(kPrintVariable, normal_results);

// One abandoned (or, with the returning policy, refused) call of each kind.
void fault_round(int round) {
  const Policy policy = round % 2 == 0 ? Policy{}
                                       : Policy{.xerror_returns = true, .xerbla_returns = true};
  const bool abandons = round % 2 == 0;

  {  // not positive definite, small order
    Kriging k(points(10, 100 + round, 4), 3, singular_table);
    auto call = [&] { k.fit(); };
    const Report r = tesk_host::run(call, policy);
    EXPECT_EQ(r.ending, abandons ? Ending::xerror : Ending::completed);
    EXPECT_EQ(r.xerror_calls, 1);
    EXPECT_EQ(r.number, 6);
  }
  if (round % 8 == 0) {  // the blocked factorisation, failing in its second block
    Kriging k(points(300, 200 + round, 170), 3, singular_table);
    auto call = [&] { k.fit(); };
    const Report r = tesk_host::run(call, policy);
    EXPECT_EQ(r.ending, abandons ? Ending::xerror : Ending::completed);
    EXPECT_EQ(r.number, 172);
  }
  {  // the simulation's scratch from S_alloc, then a failed factorisation
    Points p = points(25, 300 + round, 11);
    const int n = p.n(), ntab = int(singular_table.size());
    auto call = [&] {
      KV_rfsim(p.x.data(), p.y.data(), p.z.data(), &n, singular_table.data(), &ntab);
    };
    const Report r = tesk_host::run(call, policy);
    EXPECT_EQ(r.ending, abandons ? Ending::xerror : Ending::completed);
    EXPECT_EQ(r.alloc_calls, 1);
    EXPECT_EQ(r.number, 13);
  }
  {  // the fit's own argument check: more terms than points
    Kriging k(points(2, 400 + round), 3, singular_table);
    auto call = [&] { k.fit(); };
    const Report r = tesk_host::run(call, policy);
    EXPECT_EQ(r.ending, abandons ? Ending::xerbla : Ending::completed);
    EXPECT_STREQ(r.routine, "KVUKRIGE");
  }
  {  // LAPACK's argument check, reached through the library
    const int n = -1, ntab = int(singular_table.size());
    double x = 0, y = 0, chol = 0, angle = 0, ratio = 1;
    auto call = [&] { kvcholcov_(&x, &y, &n, &chol, &angle, &ratio, singular_table.data(), &ntab); };
    const Report r = tesk_host::run(call, policy);
    EXPECT_EQ(r.ending, abandons ? Ending::xerbla : Ending::completed);
    EXPECT_STREQ(r.routine, "DPPTRF");
  }
  {  // a storage shortage with host storage outstanding from a simulation
    Points p = points(25, 500 + round);
    const std::vector<double> covtab = exponential_table(0.05, 800, 3.0, 0.1);
    const int n = p.n(), ntab = int(covtab.size());
    auto call = [&] {
      KV_rfsim(p.x.data(), p.y.data(), p.z.data(), &n, covtab.data(), &ntab);
      S_alloc(-1, 8);
    };
    const Report r = tesk_host::run(call, policy);
    EXPECT_EQ(r.ending, Ending::storage);
    EXPECT_EQ(r.alloc_calls, 2);
  }
}

TEST(HostFaults, AbandonedCallsLeakNothingAndChangeNothing) {
  const std::string fresh = tesk_test::fresh_process_results(kPrintVariable);
  ASSERT_GT(fresh.size(), 1000u) << fresh;

  // Rounds 0 and 1 are the first use of each path (lazy buffers of the BLAS,
  // of the test framework); heap use is measured from there on.
  std::size_t heap_before = 0;
  for (int round = 0; round < 82; ++round) {
    {
      SCOPED_TRACE(round);
      fault_round(round);
    }
    if (round == 1) heap_before = mallinfo2().uordblks;
    if (HasFailure()) break;
  }
  // Heap use is back where it was; the sanitizer build checks for leaks
  // directly (its allocator keeps no such count).
  EXPECT_EQ(mallinfo2().uordblks, heap_before);
#ifdef TESK_LEAK_CHECK
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif

  EXPECT_EQ(normal_results(), fresh);
}

// The library obtains storage from the host for the simulation's scratch
// matrix only: a prediction works in the caller's arrays, however many
// data points and new locations (here enough for any block of locations
// to outgrow a fixed buffer), so that no storage shortage can end it.
TEST(HostServices, PredictionAsksTheHostForNoStorage) {
  const int n = 1100;
  Kriging k(points(n, 600), 1, exponential_table(0.05, 1200, 3.0, 0.1));
  const Points at = points(40, 601);
  const int nnew = at.n(), ntab = int(k.covtab.size());
  std::vector<double> pred(nnew), se(nnew), cnew(n), linvc(n), fnew(1);
  auto fit = [&] { k.fit(); };
  ASSERT_EQ(tesk_host::run(fit).ending, Ending::completed);
  auto predict = [&] {
    kvpredkrige_(k.data.x.data(), k.data.y.data(), &n, k.powers.data(), &k.nterms,
                 k.xrange, k.yrange, &k.azimuth, &k.ratio, k.covtab.data(), &ntab,
                 k.chol.data(), k.linvf.data(), k.kinvres.data(), k.qr.data(),
                 k.beta.data(), at.x.data(), at.y.data(), &nnew, pred.data(),
                 se.data(), cnew.data(), linvc.data(), fnew.data());
  };
  const Report r = tesk_host::run(predict);
  EXPECT_EQ(r.ending, Ending::completed);
  EXPECT_EQ(r.alloc_calls, 0);
  EXPECT_EQ(r.alloc_bytes, 0u);
}

}  // namespace
