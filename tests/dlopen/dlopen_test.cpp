// The library loaded at run time by a process that provides only the three
// host services: it is linked with neither the library nor LAPACK, and
// reaches every routine by name through the handle.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tesk.h"
#include "tesk_host.h"

namespace {

// Loads the shared library once for the whole suite, looks routines up by name in the shared
// handle and calls them through typed pointers. Each numerical call runs inside tesk_host::run,
// whose report tells whether the routine completed or ended in a host service. The inputs are
// small enough for the expected results to be worked out by hand.
class Loaded : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // RTLD_NOW resolves the library's undefined functions here, so a missing host service fails
    // the load rather than a later call. RTLD_LOCAL keeps its symbols out of the global scope.
    handle = dlopen(TESK_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
  }
  static void TearDownTestSuite() {
    if (handle != nullptr) dlclose(handle);
    handle = nullptr;
  }
  // F is a function type, given as decltype of a declaration in tesk.h; decltype does not evaluate
  // its operand, so no link-time reference arises. An unknown name gives a null pointer, which
  // callers must rule out before calling.
  template <class F>
  static F *find(const char *name) {
    return reinterpret_cast<F *>(dlsym(handle, name));
  }
  static void *handle;
};
void *Loaded::handle = nullptr;

TEST_F(Loaded, EveryRoutineResolvesThroughTheHandle) {
  for (const char *name :
       {"KV_rangedist2", "kvvgcloud_", "kvvariogrm_", "kvukrige_",
        "kvpredkrige_", "KV_rfsim", "kvanisdist2_", "kvinterpcov_",
        "kvcholcov_", "kvfmat_", "kvpowern_", "kvscale11_", "kvrfsimchol_",
        "dgels_", "dtpmv_"}) {
    // EXPECT rather than ASSERT, so one run names every missing routine.
    EXPECT_NE(dlsym(handle, name), nullptr) << name;
  }
}

TEST_F(Loaded, DistanceRangeOfThreePoints) {
  auto *rangedist = find<decltype(KV_rangedist2)>("KV_rangedist2");
  ASSERT_NE(rangedist, nullptr);
  // The pair distances are 5, 5 and 10. The result starts at -1, so a call that wrote nothing
  // would fail the checks.
  double x[] = {0, 3, 6}, y[] = {0, 4, 8}, drange[2] = {-1, -1};
  int n = 3;
  auto call = [&] { rangedist(x, y, &n, drange); };
  EXPECT_EQ(tesk_host::run(call).ending, tesk_host::Ending::completed);
  EXPECT_EQ(drange[0], 5.0);
  EXPECT_EQ(drange[1], 10.0);
}

TEST_F(Loaded, BinnedSemivariogramOfTwoPoints) {
  auto *variogram = find<decltype(kvvariogrm_)>("kvvariogrm_");
  ASSERT_NE(variogram, nullptr);
  int n = 2, nlags = 1, ndirs = 1, nvgrams = 1, robust = 0;
  float x[] = {0, 1}, y[] = {0, 0}, values[] = {1, 3};
  float trimlow = -1e30f, trimhigh = 1e30f, lagsize = 1, lagtol = 0;
  float azimuth = 0, angtol = 90, bandwidth = 1e30f;
  int tail = 1, head = 1, type = 1;
  // Each result array holds nlags + 2 = 3 entries: the zero lag first, the lag at distance 1 last.
  double np[3], dist[3], gamma[3], tm[3], hm[3], tv[3], hv[3];
  float dircos, dirsin, tolcos;
  auto call = [&] {
    variogram(&n, x, y, values, &trimlow, &trimhigh, &nlags, &lagsize, &lagtol,
              &ndirs, &azimuth, &angtol, &bandwidth, &nvgrams, &tail, &head,
              &type, np, dist, gamma, tm, hm, tv, hv, &dircos, &dirsin,
              &tolcos, &robust);
  };
  EXPECT_EQ(tesk_host::run(call).ending, tesk_host::Ending::completed);
  // The zero tolerance passed in comes back as half of lagsize, so lagtol must be writable.
  EXPECT_EQ(lagtol, 0.5f);
  // Zero lag: the two self-pairs; lag 1: the pair, half its squared jump.
  EXPECT_EQ(np[0], 2.0);
  EXPECT_EQ(gamma[0], 0.0);
  EXPECT_EQ(np[1], 0.0);
  EXPECT_EQ(np[2], 1.0);
  EXPECT_EQ(dist[2], 1.0);
  // (3 - 1)^2 / 2 = 2.
  EXPECT_EQ(gamma[2], 2.0);
}

// Fit and predict with one data point and a constant trend: the prediction
// is the datum everywhere, with variance 2·(C(0) − c).
TEST_F(Loaded, KrigingWithOneDataPoint) {
  auto *fit = find<decltype(kvukrige_)>("kvukrige_");
  auto *predict = find<decltype(kvpredkrige_)>("kvpredkrige_");
  ASSERT_NE(fit, nullptr);
  ASSERT_NE(predict, nullptr);
  double x = 0, y = 0, z = 4.5, xrange[] = {-1, 1}, yrange[] = {-1, 1};
  double azimuth = 0, ratio = 1, covtab[] = {1, 10, 6, 3, 1};
  int n = 1, powers[] = {0, 0}, nterms = 1, ntab = 5, nwork = 2;
  // With one point and one trend term each of these arrays has a single element, so plain
  // variables serve.
  double beta, resid, kinvres, linvres, chol, linvf, fmat, qr, work[2];
  auto fit_call = [&] {
    fit(&x, &y, &z, &n, powers, &nterms, xrange, yrange, &azimuth, &ratio,
        covtab, &ntab, &beta, &resid, &kinvres, &linvres, &chol, &linvf, &fmat,
        &qr, work, &nwork);
  };
  // Fatal on failure, because the prediction reads chol, linvf, kinvres, qr and beta from this
  // fit.
  ASSERT_EQ(tesk_host::run(fit_call).ending, tesk_host::Ending::completed);
  EXPECT_DOUBLE_EQ(beta, 4.5);
  EXPECT_NEAR(resid, 0.0, 1e-12);

  double xnew[] = {1, 0}, ynew[] = {0, 2}, pred[2], se[2], cnew, linvc, fnew;
  int nnew = 2;
  auto predict_call = [&] {
    predict(&x, &y, &n, powers, &nterms, xrange, yrange, &azimuth, &ratio,
            covtab, &ntab, &chol, &linvf, &kinvres, &qr, &beta, xnew, ynew,
            &nnew, pred, se, &cnew, &linvc, &fnew);
  };
  ASSERT_EQ(tesk_host::run(predict_call).ending, tesk_host::Ending::completed);
  EXPECT_DOUBLE_EQ(pred[0], 4.5);
  EXPECT_DOUBLE_EQ(pred[1], 4.5);
  // The new locations lie 1 and 2 from the datum, where the table (step 1, C(0) = 10) holds 6 and
  // 3: variances 8 and 14.
  EXPECT_NEAR(se[0], std::sqrt(2 * (10 - 6.0)), 1e-12);
  EXPECT_NEAR(se[1], std::sqrt(2 * (10 - 3.0)), 1e-12);
}

TEST_F(Loaded, SimulationAndItsFailureReport) {
  auto *simulate = find<decltype(KV_rfsim)>("KV_rfsim");
  ASSERT_NE(simulate, nullptr);
  double x = 0, y = 0, z = 2, covtab[] = {1, 4, 1};
  int n = 1, ntab = 3;
  auto call = [&] { simulate(&x, &y, &z, &n, covtab, &ntab); };
  tesk_host::Report report = tesk_host::run(call);
  EXPECT_EQ(report.ending, tesk_host::Ending::completed);
  EXPECT_EQ(report.alloc_calls, 1);
  EXPECT_EQ(z, 4.0);  // sqrt(C(0)) * z

  // The lambda captures by reference, so the second call sees this change and starts from z = 4.
  covtab[1] = -1;  // a variance that is not positive
  report = tesk_host::run(call);
  EXPECT_EQ(report.ending, tesk_host::Ending::xerror);
  EXPECT_STREQ(report.message, "Covariance matrix is not positive definite");
  EXPECT_EQ(report.number, 1);
  EXPECT_EQ(report.level, 2);
  // The failed call leaves z as the first call set it.
  EXPECT_EQ(z, 4.0);
}

// LAPACK's least-squares solver, reached through the library's handle.
TEST_F(Loaded, LeastSquaresSolverOfTheLibrary) {
  auto *gels = find<decltype(dgels_)>("dgels_");
  ASSERT_NE(gels, nullptr);
  // The matrix is stored by columns: ones, then the abscissas 0, 1, 2. The solution overwrites the
  // first two entries of b.
  double a[] = {1, 1, 1, 0, 1, 2}, b[] = {1, 2, 4}, work[16];
  int m = 3, nc = 2, nrhs = 1, lwork = 16, info = -1;
  // The last argument is the hidden length of the Fortran character argument "N".
  auto call = [&] { gels("N", &m, &nc, &nrhs, a, &m, b, &m, work, &lwork, &info, 1); };
  EXPECT_EQ(tesk_host::run(call).ending, tesk_host::Ending::completed);
  EXPECT_EQ(info, 0);
  EXPECT_NEAR(b[0], 5.0 / 6.0, 1e-14);  // intercept of the line through the points
  EXPECT_NEAR(b[1], 1.5, 1e-14);        // slope
}

}  // namespace
