// The arguments of a universal kriging fit built from fuzzer bytes, within
// the fit's limits (n >= 1, 0 <= nterms <= n, nwork at least the minimum,
// table step > 0, at least two table entries), each array in its own
// exactly sized allocation, and the fit run through the substitute host.
#ifndef TESK_FUZZ_KRIGING_INPUT_H
#define TESK_FUZZ_KRIGING_INPUT_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "fuzz_input.h"
#include "tesk.h"
#include "tesk_host.h"

namespace tesk_fuzz {

// A covariance table of ntab >= 2 entries with a positive step: either a
// decreasing exponential model (usually positive definite) or any values.
inline Array<double> covariance_table(Input &in, int most_entries) {
  const int ntab = in.range(2, most_entries);
  Array<double> covtab(ntab);
  covtab[0] = in.positive();
  if (in.flag()) {
    const double sill = in.positive(), range = in.positive(), nugget = in.flag() ? in.positive() : 0.0;
    for (int k = 1; k < ntab; ++k)
      covtab[k] = sill * std::exp(-(k - 1) * covtab[0] / range) + (k == 1 ? nugget : 0.0);
  } else {
    for (int k = 1; k < ntab; ++k) covtab[k] = in.real();
  }
  return covtab;
}

struct FitInput {
  FitInput(int n, int nterms)
      : n(n), nterms(nterms), x(n), y(n), z(n), powers(2 * nterms) {}
  int n, nterms;
  Array<double> x, y, z;
  Array<int> powers;
  double xrange[2] = {0, 1}, yrange[2] = {0, 1};
  double azimuth = 0, ratio = 1;
};

struct FitOutput {
  FitOutput(int n, int nterms, int nwork)
      : nwork(nwork), beta(nterms), resid(n), kinvres(n), linvres(n),
        chol(std::size_t(n) * (n + 1) / 2), linvf(std::size_t(n) * nterms),
        fmat(std::size_t(n) * nterms), qr(std::size_t(n) * nterms), work(nwork) {}
  int nwork;
  Array<double> beta, resid, kinvres, linvres, chol, linvf, fmat, qr, work;
};

// Points of a jittered lattice from a seed in the input, with a few values
// replaced by any reals: enough points for the factorisations' blocked
// paths without an input of that many bytes.
inline void scatter(Input &in, int n, double *x, double *y, double *z) {
  std::uint64_t state = in.u64();
  auto uniform = [&state] {
    std::uint64_t v = (state += 0x9e3779b97f4a7c15ULL);
    v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ULL;
    v = (v ^ (v >> 27)) * 0x94d049bb133111ebULL;
    return double((v ^ (v >> 31)) >> 11) * 0x1.0p-53;
  };
  int side = 1;
  while (side * side < n) ++side;
  for (int i = 0; i < n; ++i) {
    x[i] = i % side + 0.8 * uniform();
    y[i] = i / side + 0.8 * uniform();
    z[i] = uniform() - 0.5;
  }
  for (int k = in.range(0, 3); k > 0; --k) {
    double *target[] = {x, y, z};
    target[in.range(0, 2)][in.range(0, n - 1)] = in.real();
  }
}

// Draws a fit's inputs: n in [1, most_points] or, now and then, a few
// hundred scattered points; nterms in [0, min(n, 6)].
inline FitInput fit_input(Input &in, int most_points) {
  const bool large = in.byte() >= 240;
  const int n = large ? in.range(250, 330) : in.range(1, most_points);
  const int nterms = in.range(0, n < 6 ? n : 6);
  FitInput f(n, nterms);
  // Points on a small lattice (often coincident), anywhere, or scattered.
  const bool lattice = in.flag();
  if (large) {
    scatter(in, n, f.x.get(), f.y.get(), f.z.get());
  } else {
    for (int i = 0; i < n; ++i) {
      f.x[i] = lattice ? in.range(0, 5) : in.real();
      f.y[i] = lattice ? in.range(0, 5) : in.real();
      f.z[i] = in.real();
    }
  }
  // The usual exponents, or others, negative and high included (not so
  // high that the power's repeated multiplication takes long).
  for (int k = 0; k < 2 * nterms; ++k)
    f.powers[k] = in.flag() ? in.range(0, 2) : in.byte() < 16 ? std::numeric_limits<int>::min() : in.range(-3, 40);
  const bool plain_ranges = in.flag();
  f.xrange[0] = plain_ranges ? -1.0 : in.real();
  f.xrange[1] = plain_ranges ? 6.0 : in.real();
  f.yrange[0] = plain_ranges ? -1.0 : in.real();
  f.yrange[1] = plain_ranges ? 6.0 : in.real();
  f.azimuth = in.flag() ? 0.0 : in.real();
  f.ratio = in.flag() ? 1.0 : in.real();
  return f;
}

// LAPACK's minimum workspace for dgels with one right-hand side, and
// sometimes more, so that the blocked code runs too.
inline int work_size(Input &in, int nterms) {
  const int minimum = nterms == 0 ? 1 : 2 * nterms;
  return minimum + (in.flag() ? 0 : in.range(0, 256));
}

// Runs kvukrige_ through the host.
inline tesk_host::Report run_fit(const FitInput &f, const Array<double> &covtab,
                                 FitOutput &o, tesk_host::Policy policy = {}) {
  const int ntab = static_cast<int>(covtab.size);
  auto call = [&] {
    kvukrige_(f.x.get(), f.y.get(), f.z.get(), &f.n, f.powers.get(), &f.nterms,
              f.xrange, f.yrange, &f.azimuth, &f.ratio, covtab.get(), &ntab,
              o.beta.get(), o.resid.get(), o.kinvres.get(), o.linvres.get(),
              o.chol.get(), o.linvf.get(), o.fmat.get(), o.qr.get(), o.work.get(),
              &o.nwork);
  };
  return tesk_host::run(call, policy);
}

// Inputs of a fit unchanged, bit for bit.
inline bool same_fit_input(const FitInput &a, const FitInput &b) {
  return a.n == b.n && a.nterms == b.nterms && same_bits(a.x.get(), b.x.get(), a.n) &&
         same_bits(a.y.get(), b.y.get(), a.n) && same_bits(a.z.get(), b.z.get(), a.n) &&
         same_bits(a.powers.get(), b.powers.get(), 2 * a.nterms) &&
         same_bits(a.xrange, b.xrange, 2) && same_bits(a.yrange, b.yrange, 2) &&
         same_bits(&a.azimuth, &b.azimuth, 1) && same_bits(&a.ratio, &b.ratio, 1);
}

inline FitInput copy_of(const FitInput &f) {
  FitInput c(f.n, f.nterms);
  c.x = tesk_fuzz::copy_of(f.x);
  c.y = tesk_fuzz::copy_of(f.y);
  c.z = tesk_fuzz::copy_of(f.z);
  c.powers = tesk_fuzz::copy_of(f.powers);
  for (int k = 0; k < 2; ++k) {
    c.xrange[k] = f.xrange[k];
    c.yrange[k] = f.yrange[k];
  }
  c.azimuth = f.azimuth;
  c.ratio = f.ratio;
  return c;
}

// The report of a fit: it completed, or it met a matrix that is not
// positive definite (error number = order of the failing minor, 1..n).
inline bool fit_report_ok(const tesk_host::Report &r, int n, tesk_host::Policy policy) {
  if (r.xerbla_calls != 0 || r.alloc_calls != 0) return false;
  if (r.xerror_calls == 0) return r.ending == tesk_host::Ending::completed;
  const bool abandoned = r.ending == tesk_host::Ending::xerror;
  return r.xerror_calls == 1 && abandoned != policy.xerror_returns &&
         r.level == 2 && r.message_length == 42 && r.number >= 1 && r.number <= n;
}

}  // namespace tesk_fuzz

#endif  // TESK_FUZZ_KRIGING_INPUT_H
