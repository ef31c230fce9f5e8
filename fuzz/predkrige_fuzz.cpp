// kvpredkrige_ after a fit of any data within the limits: predictions and
// standard errors do not depend on how the new locations are split between
// calls or on their order (bit for bit, any NaN counting as equal), the fit's
// arrays and every other input stay as they were, and scratch arrays of
// exactly n, n and nterms entries suffice.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "kriging_input.h"
#include "tesk.h"
#include "tesk_host.h"

namespace {
constexpr const char *kName = "predkrige";

struct Prediction {
  explicit Prediction(int n, int nterms, int nnew)
      : pred(nnew), se(nnew), cnew(n), linvc(n), fnew(nterms) {}
  tesk_fuzz::Array<double> pred, se, cnew, linvc, fnew;
};

// Predicts at locations [first, first + count) of xnew/ynew into
// out.pred/out.se at the same positions, through the host.
tesk_host::Report predict(const tesk_fuzz::FitInput &f, const tesk_fuzz::Array<double> &covtab,
                          const tesk_fuzz::FitOutput &o, const tesk_fuzz::Array<double> &xnew,
                          const tesk_fuzz::Array<double> &ynew, int first, int count,
                          Prediction &out) {
  const int ntab = static_cast<int>(covtab.size);
  // Each piece gets its own exactly sized locations and results.
  tesk_fuzz::Array<double> xs(count), ys(count), pred(count), se(count);
  for (int i = 0; i < count; ++i) {
    xs[i] = xnew[first + i];
    ys[i] = ynew[first + i];
  }
  auto call = [&] {
    kvpredkrige_(f.x.get(), f.y.get(), &f.n, f.powers.get(), &f.nterms, f.xrange,
                 f.yrange, &f.azimuth, &f.ratio, covtab.get(), &ntab, o.chol.get(),
                 o.linvf.get(), o.kinvres.get(), o.qr.get(), o.beta.get(), xs.get(),
                 ys.get(), &count, pred.get(), se.get(), out.cnew.get(),
                 out.linvc.get(), out.fnew.get());
  };
  const tesk_host::Report report = tesk_host::run(call);
  for (int i = 0; i < count; ++i) {
    out.pred[first + i] = pred[i];
    out.se[first + i] = se[i];
  }
  return report;
}

bool same_results(const Prediction &a, const Prediction &b) {
  for (std::size_t i = 0; i < a.pred.size; ++i)
    if (!tesk_fuzz::same_value(a.pred[i], b.pred[i]) || !tesk_fuzz::same_value(a.se[i], b.se[i]))
      return false;
  return true;
}

bool same_array(const tesk_fuzz::Array<double> &a, const tesk_fuzz::Array<double> &b) {
  return tesk_fuzz::same_bits(a.get(), b.get(), a.size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace tesk_fuzz;
  Input in(data, size);
  const FitInput f = fit_input(in, 16);
  const Array<double> covtab = covariance_table(in, 40);
  FitOutput o(f.n, f.nterms, work_size(in, f.nterms));
  if (run_fit(f, covtab, o).ending != tesk_host::Ending::completed) return 0;

  const int nnew = in.range(0, 24);
  Array<double> xnew(nnew), ynew(nnew);
  for (int i = 0; i < nnew; ++i) {
    // Often at a data point, so that the variance sum meets zero.
    const bool at_data = in.range(0, 3) == 0;
    const int j = in.range(0, f.n - 1);
    xnew[i] = at_data ? f.x[j] : in.real();
    ynew[i] = at_data ? f.y[j] : in.real();
  }
  const FitInput f0 = copy_of(f);
  const Array<double> covtab0 = copy_of(covtab), xnew0 = copy_of(xnew), ynew0 = copy_of(ynew);
  const Array<double> chol0 = copy_of(o.chol), linvf0 = copy_of(o.linvf),
                      kinvres0 = copy_of(o.kinvres), qr0 = copy_of(o.qr),
                      beta0 = copy_of(o.beta);

  // All at once.
  Prediction whole(f.n, f.nterms, nnew);
  const tesk_host::Report report = predict(f, covtab, o, xnew, ynew, 0, nnew, whole);
  TESK_FUZZ_CHECK(kName, report.ending == tesk_host::Ending::completed);
  TESK_FUZZ_CHECK(kName, report.xerror_calls == 0 && report.xerbla_calls == 0 &&
                             report.alloc_calls == 0);

  // In pieces whose sizes come from the input (0 included), then one at a
  // time from the last to the first.
  Prediction pieces(f.n, f.nterms, nnew);
  for (int first = 0; first < nnew;) {
    int count = in.range(0, nnew - first);
    if (count == 0 && in.empty()) count = nnew - first;
    TESK_FUZZ_CHECK(kName, predict(f, covtab, o, xnew, ynew, first, count, pieces).ending ==
                               tesk_host::Ending::completed);
    first += count;
  }
  Prediction backwards(f.n, f.nterms, nnew);
  for (int i = nnew - 1; i >= 0; --i) predict(f, covtab, o, xnew, ynew, i, 1, backwards);

  TESK_FUZZ_CHECK(kName, same_results(whole, pieces));
  TESK_FUZZ_CHECK(kName, same_results(whole, backwards));

  TESK_FUZZ_CHECK(kName, same_fit_input(f, f0));
  TESK_FUZZ_CHECK(kName, same_array(covtab, covtab0) && same_array(xnew, xnew0) &&
                             same_array(ynew, ynew0));
  TESK_FUZZ_CHECK(kName, same_array(o.chol, chol0) && same_array(o.linvf, linvf0) &&
                             same_array(o.kinvres, kinvres0) && same_array(o.qr, qr0) &&
                             same_array(o.beta, beta0));
  return 0;
}
