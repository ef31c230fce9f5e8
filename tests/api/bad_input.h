// A table of calls that must fail: each with the exception type it throws
// and its message.
#ifndef TESK_TESTS_API_BAD_INPUT_H
#define TESK_TESTS_API_BAD_INPUT_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tesk/errors.hpp"

namespace tesk_test {

enum class Kind { invalid, parse, resource, numerical, library };

inline const char *kind_name(Kind k) {
  switch (k) {
    case Kind::invalid:
      return "InvalidArgument";
    case Kind::parse:
      return "ParseError";
    case Kind::resource:
      return "ResourceError";
    case Kind::numerical:
      return "NumericalError";
    case Kind::library:
      return "LibraryError";
  }
  return "?";
}

// The most derived of the kinds above that the error is.
inline Kind kind_of(const tesk::Error &e) {
  if (dynamic_cast<const tesk::ParseError *>(&e)) return Kind::parse;
  if (dynamic_cast<const tesk::InvalidArgument *>(&e)) return Kind::invalid;
  if (dynamic_cast<const tesk::ResourceError *>(&e)) return Kind::resource;
  if (dynamic_cast<const tesk::NumericalError *>(&e)) return Kind::numerical;
  return Kind::library;
}

struct BadInput {
  const char *name;
  std::function<void()> call;
  Kind kind;
  std::string message;  // the whole message
};

inline void expect_failures(const std::vector<BadInput> &table) {
  for (const BadInput &c : table) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const tesk::Error &e) {
      EXPECT_STREQ(kind_name(kind_of(e)), kind_name(c.kind));
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace tesk_test

#endif  // TESK_TESTS_API_BAD_INPUT_H
