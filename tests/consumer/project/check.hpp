// A check that counts failures, for the consumer programs.
#ifndef TESK_CONSUMER_CHECK_HPP
#define TESK_CONSUMER_CHECK_HPP

#include <cstdio>
#include <string>

inline int failures = 0;

inline void check(bool ok, const std::string &what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
}

inline int report(const char *program) {
  if (failures == 0) std::printf("%s: all checks passed\n", program);
  return failures == 0 ? 0 : 1;
}

#endif
