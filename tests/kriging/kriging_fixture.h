// Arrays of one kriging fit and one prediction, sized exactly as a caller
// allocates them, and a dense reference of the universal kriging model.
#ifndef TESK_TEST_KRIGING_FIXTURE_H
#define TESK_TEST_KRIGING_FIXTURE_H

#include <algorithm>
#include <cmath>
#include <vector>

#include "deviates.h"
#include "kriging_reference.h"
#include "tesk.h"
#include "tesk_host.h"

namespace tesk_test {

// Builds the inputs of a kriging fit, runs kvukrige_ and kvpredkrige_ under the host guard, and
// computes the same quantities by dense algebra for comparison. Data and Model feed run_fit, which
// fills a FitArrays; run_prediction then reads that object with the same Data and Model and fills
// a Prediction. DenseKriging takes the same data, trend and model but uses none of the fitted
// arrays, so it can serve as an independent reference. Output arrays start at this value, which
// makes untouched entries recognizable.
inline constexpr double kSentinel = -7.25e101;

// covtab holds the step first and C(0) second, the entry that predict() reads. The routines under
// test receive azimuth as it stands; angle() is the converted form that the reference functions
// take.
struct Model {
  double azimuth = 0.0;
  double ratio = 1.0;
  std::vector<double> covtab;
  int ntab() const { return static_cast<int>(covtab.size()); }
  double angle() const { return kriging_angle(azimuth); }
};

// Exponential covariance, sill 1 and range 2.5, with a nugget of 0.1; it
// reaches about 50 units.
inline Model anisotropic_model(double azimuth, double ratio) {
  // The reach is (1000 - 2.5) * 0.05 = 49.875. Two points in the 10 by 10 square are at most about
  // 14.14 apart, so ratios up to 3.5 keep all their distances inside the table.
  return Model{azimuth, ratio, exponential_table(0.05, 1000, 1.0, 2.5, 0.1)};
}

struct Data {
  std::vector<double> x, y, z;
  int n() const { return static_cast<int>(x.size()); }
};

// Points in [0, 10]^2, values a smooth surface plus unit noise.
inline Data random_data(unsigned seed, int n) {
  Deviates rng(seed);
  Data d;
  for (int i = 0; i < n; ++i) {
    // Separate declarators fix the order of the draws: x, then y, then the noise. As arguments of
    // one call their order would be unspecified, and a seed could give different data.
    double x = rng.uniform(0, 10), y = rng.uniform(0, 10);
    d.x.push_back(x);
    d.y.push_back(y);
    d.z.push_back(2.0 + 0.5 * x - 0.3 * y + 0.05 * x * y + rng.normal());
  }
  return d;
}

// Turns a negative size into 0, so that arrays for invalid orders can still be constructed.
inline size_t count(long n) { return n > 0 ? static_cast<size_t>(n) : 0; }

struct FitArrays {
  // With one right-hand side and n >= nterms, dgels needs nterms + max(nterms, 1) work values: 6
  // for three terms, and 1 when there are none.
  int n, nterms, nwork;
  std::vector<int> powers;
  double xrange[2] = {0, 1}, yrange[2] = {0, 1};
  // Members are initialized in this order, and fmat and qr take their size from linvf, so linvf
  // must stay ahead of them.
  std::vector<double> beta, resid, kinvres, linvres, chol, linvf, fmat, qr, work;

  // Products of two negative numbers would pass count(), so the signs are handled first: order -2
  // would give -2 * -1 / 2 = 1 for chol, and -2 with -3 terms would give 6 for linvf.
  FitArrays(int n_, int nterms_, int nwork_)
      : n(n_), nterms(nterms_), nwork(nwork_), powers(count(2L * nterms_), 0),
        beta(count(nterms_), kSentinel), resid(count(n_), kSentinel),
        kinvres(count(n_), kSentinel), linvres(count(n_), kSentinel),
        chol(count(n_ > 0 ? static_cast<long>(n_) * (n_ + 1) / 2 : 0), kSentinel),
        linvf(count(static_cast<long>(n_) * std::max(nterms_, 0)), kSentinel),
        fmat(linvf.size(), kSentinel), qr(linvf.size(), kSentinel),
        work(count(nwork_), kSentinel) {}

  // The smallest workspace dgels accepts, plus `extra`.
  FitArrays(int n_, const Trend &trend, int extra = 0)
      : FitArrays(n_, trend.nterms(),
                  (trend.nterms() == 0 ? 1 : 2 * trend.nterms()) + extra) {
    powers = trend.powers;
    std::copy(trend.xrange, trend.xrange + 2, xrange);
    std::copy(trend.yrange, trend.yrange + 2, yrange);
  }

  // The outputs that the fit writes after the covariance factor.
  std::vector<const std::vector<double> *> after_factor() const {
    // The pointers refer to members of this object and are valid only while it lives. chol is left
    // out because it is the factor itself.
    return {&beta, &resid, &kinvres, &linvres, &linvf, &fmat, &qr, &work};
  }
};

// Results land in f, whose chol, linvf, kinvres, qr and beta are inputs of run_prediction, so a
// successful fit has to come first.
inline tesk_host::Report run_fit(const Data &d, FitArrays &f, const Model &m,
                                 tesk_host::Policy policy = {}) {
  int ntab = m.ntab();
  auto call = [&] {
    kvukrige_(d.x.data(), d.y.data(), d.z.data(), &f.n, f.powers.data(),
              &f.nterms, f.xrange, f.yrange, &m.azimuth, &m.ratio,
              m.covtab.data(), &ntab, f.beta.data(), f.resid.data(),
              f.kinvres.data(), f.linvres.data(), f.chol.data(), f.linvf.data(),
              f.fmat.data(), f.qr.data(), f.work.data(), &f.nwork);
  };
  return tesk_host::run(call, policy);
}

// pred and se have one entry per new location. The other arrays are scratch for a single location,
// so their sizes do not depend on nnew.
struct Prediction {
  std::vector<double> pred, se, cnew, linvc, fnew;
  Prediction(int nnew, int n, int nterms)
      : pred(count(nnew), kSentinel), se(count(nnew), kSentinel),
        cnew(count(n), kSentinel), linvc(count(n), kSentinel),
        fnew(count(nterms), kSentinel) {}
};

// The values d.z are not passed: they enter only through kinvres and beta of the fit. xnew and
// ynew need at least nnew entries.
inline tesk_host::Report run_prediction(const Data &d, const FitArrays &f,
                                        const Model &m,
                                        const std::vector<double> &xnew,
                                        const std::vector<double> &ynew,
                                        int nnew, Prediction &p,
                                        tesk_host::Policy policy = {}) {
  int ntab = m.ntab();
  auto call = [&] {
    kvpredkrige_(d.x.data(), d.y.data(), &f.n, f.powers.data(), &f.nterms,
                 f.xrange, f.yrange, &m.azimuth, &m.ratio, m.covtab.data(),
                 &ntab, f.chol.data(), f.linvf.data(), f.kinvres.data(),
                 f.qr.data(), f.beta.data(), xnew.data(), ynew.data(), &nnew,
                 p.pred.data(), p.se.data(), p.cnew.data(), p.linvc.data(),
                 p.fnew.data());
  };
  return tesk_host::run(call, policy);
}

// Universal kriging by dense linear algebra: GLS coefficients from the
// normal equations, predictions and variances from the bordered kriging
// system [K F; F' 0] [lambda; mu] = [c0; f0].
struct DenseKriging {
  Data data;
  Trend trend;
  Model model;
  Dense k, l, f, beta, resid, kinvres, linvres, linvf, gram;  // gram = F'K^-1F
  bool positive_definite = false;

  DenseKriging(const Data &d, const Trend &t, const Model &m)
      : data(d), trend(t), model(m) {
    k = anisotropic_covariance(d.x, d.y, m.angle(), m.ratio, m.covtab);
    // The constructor goes on whatever the outcome, so check this flag before relying on linvres
    // and linvf, which are solved with l.
    positive_definite = cholesky_lower(k, l);
    f = design(t, d.x, d.y);
    Dense z = Dense::column(d.z), kinvf, kinvz;
    solve(k, f, kinvf);
    solve(k, z, kinvz);
    Dense ft = transpose(f);
    gram = multiply(ft, kinvf);
    // These are the normal equations (F'K^-1F) beta = F'K^-1z. The residuals need beta, so the
    // order of the steps matters.
    solve(gram, multiply(ft, kinvz), beta);
    resid = subtract(z, multiply(f, beta));
    solve(k, resid, kinvres);
    // Since K = LL', the squared length of linvres equals the product of resid and kinvres.
    solve(l, resid, linvres);
    solve(l, f, linvf);
  }

  // Solves the bordered system afresh from k and f, without beta or the residuals, so it also
  // checks the route through the coefficients.
  void predict(double x0, double y0, double *pred, double *var) const {
    int n = data.n(), m = trend.nterms();
    std::vector<double> c0 = covariances_to(data.x, data.y, x0, y0, model.angle(),
                                            model.ratio, model.covtab);
    Dense f0 = design(trend, {x0}, {y0});
    // The lower-right m by m block is never assigned below, so the system relies on a new Dense
    // holding zeros.
    Dense a(n + m, n + m), rhs(n + m, 1), sol;
    for (int j = 0; j < n; ++j) {
      for (int i = 0; i < n; ++i) a(i, j) = k(i, j);
      for (int q = 0; q < m; ++q) a(j, n + q) = a(n + q, j) = f(j, q);
      rhs(j, 0) = c0[j];
    }
    for (int q = 0; q < m; ++q) rhs(n + q, 0) = f0(0, q);
    solve(a, rhs, sol);
    // The variance is C(0) - lambda'c0 - mu'f0. With one data point, a constant trend, C(0) = 2
    // and c0 = 1, the system gives lambda = 1 and mu = -1: the prediction is the data value and
    // the variance 2 - 1 + 1 = 2.
    double p = 0.0, v = model.covtab[1];
    for (int j = 0; j < n; ++j) {
      p += sol(j, 0) * data.z[j];
      v -= sol(j, 0) * c0[j];
    }
    for (int q = 0; q < m; ++q) v -= sol(n + q, 0) * f0(0, q);
    *pred = p;
    *var = v;
  }
};

}  // namespace tesk_test

#endif  // TESK_TEST_KRIGING_FIXTURE_H
