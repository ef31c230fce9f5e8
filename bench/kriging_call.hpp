// The arrays of one universal kriging fit and one prediction, sized as a
// caller allocates them, and the two calls into the library.
#ifndef TESK_BENCH_KRIGING_CALL_HPP
#define TESK_BENCH_KRIGING_CALL_HPP

#include <algorithm>
#include <cstddef>
#include <vector>

#include "bench_inputs.hpp"
#include "tesk.h"
#include "tesk_host.h"

namespace tesk_bench {

// Exponent pairs of the first nterms trend terms: 1, x, y, x^2, xy, y^2.
inline std::vector<int> trend_powers(int nterms) {
  const int all[] = {0, 0, 1, 0, 0, 1, 2, 0, 1, 1, 0, 2};
  return std::vector<int>(all, all + 2 * nterms);
}

struct KrigingArrays {
  int n, nterms, nwork, ntab;
  std::vector<int> powers;
  double xrange[2] = {0.0, kSide}, yrange[2] = {0.0, kSide};
  double azimuth = 0.0, ratio = 1.0;
  std::vector<double> covtab, beta, resid, kinvres, linvres, chol, linvf, fmat,
      qr, work;
  KrigingArrays(int n_, int nterms_)
      : n(n_),
        nterms(nterms_),
        nwork(std::max(1, 64 * nterms_)),
        powers(trend_powers(nterms_)),
        covtab(exponential_table()),
        beta(nterms_),
        resid(n_),
        kinvres(n_),
        linvres(n_),
        chol(static_cast<std::size_t>(n_) * (n_ + 1) / 2),
        linvf(static_cast<std::size_t>(n_) * nterms_),
        fmat(linvf.size()),
        qr(linvf.size()),
        work(nwork) {
    ntab = static_cast<int>(covtab.size());
  }

  tesk_host::Report fit(const Survey &s) {
    auto call = [&] {
      kvukrige_(s.x.data(), s.y.data(), s.z.data(), &n, powers.data(), &nterms,
                xrange, yrange, &azimuth, &ratio, covtab.data(), &ntab,
                beta.data(), resid.data(), kinvres.data(), linvres.data(),
                chol.data(), linvf.data(), fmat.data(), qr.data(), work.data(),
                &nwork);
    };
    return tesk_host::run(call);
  }

  // pred and se of the locations, with scratch of the caller's size.
  tesk_host::Report predict(const Survey &s, const Survey &at,
                            std::vector<double> &pred,
                            std::vector<double> &se) {
    const int nnew = at.n();
    pred.assign(nnew, 0.0);
    se.assign(nnew, 0.0);
    std::vector<double> cnew(n), linvc(n), fnew(std::max(nterms, 1));
    auto call = [&] {
      kvpredkrige_(s.x.data(), s.y.data(), &n, powers.data(), &nterms, xrange,
                   yrange, &azimuth, &ratio, covtab.data(), &ntab, chol.data(),
                   linvf.data(), kinvres.data(), qr.data(), beta.data(),
                   at.x.data(), at.y.data(), &nnew, pred.data(), se.data(),
                   cnew.data(), linvc.data(), fnew.data());
    };
    return tesk_host::run(call);
  }
};

}  // namespace tesk_bench

#endif  // TESK_BENCH_KRIGING_CALL_HPP
