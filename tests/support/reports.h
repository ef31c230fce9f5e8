// Expectations on the host's report of one guarded call.
#ifndef TESK_TEST_REPORTS_H
#define TESK_TEST_REPORTS_H

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tesk_host.h"

namespace tesk_test {

// The two ways a host can treat a report: abandon the call (the statistical
// host's way) or hand control back.
inline std::vector<tesk_host::Policy> both_policies() {
  return {tesk_host::Policy{},
          tesk_host::Policy{.xerror_returns = true, .xerbla_returns = true}};
}

inline std::string policy_name(const tesk_host::Policy &p) {
  return p.xerror_returns ? "hooks return" : "host abandons";
}

// One report "Covariance matrix is not positive definite", length 42,
// level 2, with the given error number, and nothing else.
inline void expect_not_positive_definite(const tesk_host::Report &r, int number,
                                         const tesk_host::Policy &policy) {
  EXPECT_EQ(r.ending, policy.xerror_returns ? tesk_host::Ending::completed
                                            : tesk_host::Ending::xerror)
      << tesk_host::ending_name(r.ending);
  EXPECT_EQ(r.xerror_calls, 1);
  EXPECT_STREQ(r.message, "Covariance matrix is not positive definite");
  EXPECT_EQ(r.message_length, 42);
  EXPECT_EQ(r.message_chars, 42u);
  EXPECT_EQ(r.number, number);
  EXPECT_EQ(r.level, 2);
  EXPECT_EQ(r.xerbla_calls, 0) << "routine " << r.routine;
}

// One argument report from the named routine at the given position.
inline void expect_argument_report(const tesk_host::Report &r,
                                   const char *routine, int position,
                                   const tesk_host::Policy &policy) {
  EXPECT_EQ(r.ending, policy.xerbla_returns ? tesk_host::Ending::completed
                                            : tesk_host::Ending::xerbla)
      << tesk_host::ending_name(r.ending);
  EXPECT_EQ(r.xerbla_calls, 1);
  EXPECT_STREQ(r.routine, routine);
  EXPECT_EQ(r.routine_chars, std::strlen(routine));
  EXPECT_EQ(r.position, position);
  EXPECT_EQ(r.xerror_calls, 0) << r.message;
}

inline void expect_clean(const tesk_host::Report &r) {
  EXPECT_EQ(r.ending, tesk_host::Ending::completed) << tesk_host::ending_name(r.ending);
  EXPECT_EQ(r.xerror_calls, 0) << r.message << " number " << r.number;
  EXPECT_EQ(r.xerbla_calls, 0) << r.routine << " position " << r.position;
}

// Every value of v has the bits of `sentinel`.
inline bool all_bits(const std::vector<double> &v, double sentinel) {
  for (double e : v)
    if (std::memcmp(&e, &sentinel, sizeof e) != 0) return false;
  return true;
}

}  // namespace tesk_test

#endif  // TESK_TEST_REPORTS_H
