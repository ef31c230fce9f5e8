// The substitute host: what its three services and its guard do.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "tesk.h"
#include "tesk_host.h"
#include "tesk_linalg.h"

namespace {

using tesk_host::Ending;
using tesk_host::Policy;
using tesk_host::Report;

// Runs small callables under tesk_host::run and checks the Report that comes back. A callable
// reaches the host through xerror_, xerbla_ or S_alloc, and the host either returns into it or
// abandons it, as the Policy and the kind of request decide. A flag set after the host call shows
// which happened: it stays false when the call was abandoned. The Report then gives the ending,
// the number of calls to each service and the details of the error.
const char kMessage[] = "Covariance matrix is not positive definite";

// The flag is written only if xerror_ returns. The text has 42 characters, and that length goes in
// twice: by address as an argument and by value at the end, as Fortran passes character lengths.
void report_level(int level, int number, bool *after) {
  int length = 42;
  xerror_(kMessage, &length, &number, &level, 42);
  *after = true;
}

TEST(HostGuard, CompletedCallReportsNothing) {
  int calls = 0;
  auto call = [&] { ++calls; };
  Report report = tesk_host::run(call);
  EXPECT_EQ(report.ending, Ending::completed);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(report.xerror_calls, 0);
  EXPECT_EQ(report.xerbla_calls, 0);
  EXPECT_EQ(report.alloc_calls, 0);
}

TEST(HostGuard, FatalErrorAbandonsTheCallAtOnce) {
  bool after = false;
  auto call = [&] { report_level(2, 7, &after); };
  Report report = tesk_host::run(call);
  EXPECT_EQ(report.ending, Ending::xerror);
  EXPECT_FALSE(after) << "the call went on after a level-2 report";
  EXPECT_EQ(report.xerror_calls, 1);
  EXPECT_STREQ(report.message, kMessage);
  EXPECT_EQ(report.message_length, 42);
  EXPECT_EQ(report.message_chars, 42u);
  EXPECT_EQ(report.number, 7);
  EXPECT_EQ(report.level, 2);
}

TEST(HostGuard, ReportsReturnWhenThePolicySaysSo) {
  bool after = false;
  auto call = [&] {
    report_level(2, 3, &after);
    report_level(2, 4, &after);
  };
  // Both level-2 reports return under this policy, so the count reaches 2 while the stored number
  // stays 3, not 4.
  Report report = tesk_host::run(call, Policy{.xerror_returns = true});
  EXPECT_EQ(report.ending, Ending::completed);
  EXPECT_TRUE(after);
  EXPECT_EQ(report.xerror_calls, 2);
  EXPECT_EQ(report.number, 3) << "the first report is kept";
}

TEST(HostGuard, LevelBelowTwoIsNotFatal) {
  bool after = false;
  auto call = [&] { report_level(1, 5, &after); };
  Report report = tesk_host::run(call);
  EXPECT_EQ(report.ending, Ending::completed);
  EXPECT_TRUE(after);
  // A report that is not fatal is still recorded, although the call completes.
  EXPECT_EQ(report.level, 1);
}

// LAPACK's own argument check reaches the host's xerbla_, not LAPACK's,
// which would end the process.
TEST(HostGuard, LinearAlgebraArgumentErrorAbandonsTheCall) {
  bool after = false;
  double ap[1] = {1.0};
  // The order is the second argument of dpptrf, so -1 there gives position 2 in the report and
  // info = -2.
  int n = -1, info = 0;
  auto call = [&] {
    dpptrf_("L", &n, ap, &info, 1);
    after = true;
  };
  Report report = tesk_host::run(call);
  EXPECT_EQ(report.ending, Ending::xerbla);
  EXPECT_FALSE(after);
  EXPECT_EQ(report.xerbla_calls, 1);
  EXPECT_STREQ(report.routine, "DPPTRF");
  EXPECT_EQ(report.routine_chars, 6u);
  EXPECT_EQ(report.position, 2);

  // The flag is still false from the first run, so this run alone can set it. With xerbla_
  // returning, dpptrf returns to its caller too, and info can be read.
  report = tesk_host::run(call, Policy{.xerbla_returns = true});
  EXPECT_EQ(report.ending, Ending::completed);
  EXPECT_TRUE(after);
  EXPECT_EQ(info, -2);
}

TEST(HostStorage, ZeroFilledAlignedAndCounted) {
  // Declared outside the callable so that the address can be tested after the run. By then the
  // storage has been reclaimed, so the pointer must not be dereferenced.
  double *block = nullptr;
  bool zero = true;
  auto call = [&] {
    block = static_cast<double *>(S_alloc(1000, 8));
    for (int i = 0; i < 1000; ++i) zero = zero && block[i] == 0.0;
    block[999] = 1.0;  // the whole block is writable
    // An empty request still yields a non-null pointer and counts as a call: two calls, but 1000 *
    // 8 + 0 * 8 = 8000 bytes.
    void *empty = S_alloc(0, 8);
    zero = zero && empty != nullptr;
  };
  Report report = tesk_host::run(call);
  EXPECT_EQ(report.ending, Ending::completed);
  EXPECT_TRUE(zero);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(double), 0u);
  EXPECT_EQ(report.alloc_calls, 2);
  EXPECT_EQ(report.alloc_bytes, 8000u);
}

// Storage is reclaimed when an abandoned call ends too; the leak checker of
// the sanitizer build sees any block left behind.
TEST(HostStorage, ReclaimedWhenTheCallIsAbandoned) {
  bool after = false;
  auto call = [&] {
    S_alloc(100, 8);
    report_level(2, 1, &after);
  };
  Report report = tesk_host::run(call);
  EXPECT_EQ(report.ending, Ending::xerror);
  EXPECT_EQ(report.alloc_calls, 1);
}

TEST(HostStorage, ImpossibleRequestAbandonsInsteadOfReturning) {
  bool after = false;
  auto call = [&] {
    S_alloc(-1, 8);
    after = true;
  };
  Report report = tesk_host::run(call);
  EXPECT_EQ(report.ending, Ending::storage);
  EXPECT_FALSE(after);
}

TEST(HostGuard, NestedCallsReportToTheirOwnGuard) {
  bool inner_after = false, outer_after = false;
  // Filled from inside the outer callable, so it must outlive that callable to be checked below.
  // The inner fatal report ends only the inner run, and the outer count stays 0.
  Report inner;
  auto inner_call = [&] { report_level(2, 9, &inner_after); };
  auto outer_call = [&] {
    inner = tesk_host::run(inner_call);
    outer_after = true;
  };
  Report outer = tesk_host::run(outer_call);
  EXPECT_EQ(inner.ending, Ending::xerror);
  EXPECT_EQ(inner.number, 9);
  EXPECT_EQ(outer.ending, Ending::completed);
  EXPECT_EQ(outer.xerror_calls, 0);
  EXPECT_TRUE(outer_after);
  EXPECT_FALSE(inner_after);
}

}  // namespace
