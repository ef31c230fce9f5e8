// kvukrige_ on any data, trend and covariance table within the fit's
// limits: it completes or reports a matrix that is not positive definite,
// changes no input, computes nothing after a failed factorisation (when the
// host's xerror_ returns), and gives the same bits when run again.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "kriging_input.h"
#include "tesk.h"
#include "tesk_host.h"

namespace {
constexpr const char *kName = "ukrige";

bool all_zero(const tesk_fuzz::Array<double> &a) {
  for (std::size_t i = 0; i < a.size; ++i)
    if (a[i] != 0.0) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace tesk_fuzz;
  Input in(data, size);
  const FitInput f = fit_input(in, 24);
  const Array<double> covtab = covariance_table(in, 40);
  const int nwork = work_size(in, f.nterms);
  const tesk_host::Policy policy{.xerror_returns = in.flag(), .xerbla_returns = false};
  const FitInput f0 = copy_of(f);
  const Array<double> covtab0 = copy_of(covtab);

  FitOutput o(f.n, f.nterms, nwork);
  const tesk_host::Report report = run_fit(f, covtab, o, policy);
  TESK_FUZZ_CHECK(kName, fit_report_ok(report, f.n, policy));
  TESK_FUZZ_CHECK(kName, same_fit_input(f, f0));
  TESK_FUZZ_CHECK(kName, same_bits(covtab.get(), covtab0.get(), covtab.size));

  if (report.xerror_calls != 0) {
    // Only the factorisation ran: every other output is as it came.
    TESK_FUZZ_CHECK(kName, all_zero(o.beta) && all_zero(o.resid) && all_zero(o.kinvres) &&
                               all_zero(o.linvres) && all_zero(o.linvf) &&
                               all_zero(o.fmat) && all_zero(o.qr) && all_zero(o.work));
    return 0;
  }

  // Run again into fresh arrays: the same bits.
  FitOutput again(f.n, f.nterms, nwork);
  const tesk_host::Report second = run_fit(f, covtab, again, policy);
  TESK_FUZZ_CHECK(kName, second.ending == tesk_host::Ending::completed && second.xerror_calls == 0);
  TESK_FUZZ_CHECK(kName, same_bits(o.beta.get(), again.beta.get(), o.beta.size) &&
                             same_bits(o.resid.get(), again.resid.get(), o.resid.size) &&
                             same_bits(o.kinvres.get(), again.kinvres.get(), o.kinvres.size) &&
                             same_bits(o.linvres.get(), again.linvres.get(), o.linvres.size) &&
                             same_bits(o.chol.get(), again.chol.get(), o.chol.size) &&
                             same_bits(o.linvf.get(), again.linvf.get(), o.linvf.size) &&
                             same_bits(o.fmat.get(), again.fmat.get(), o.fmat.size) &&
                             same_bits(o.qr.get(), again.qr.get(), o.qr.size));
  return 0;
}
