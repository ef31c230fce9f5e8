// Errors of the C++ API: one base class, one derived class per kind of
// problem. Every message names the argument and the values involved. After
// any error every object is as it was before the call, and the next call
// works.
#ifndef TESK_ERRORS_HPP
#define TESK_ERRORS_HPP

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tesk {

// Base of every exception the API throws.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An argument or a data set that the API refuses: mismatched lengths,
// non-finite coordinates, coincident points without a nugget, a lag size
// <= 0, an angle out of range, an unknown name, a trend that does not fit
// the data.
class InvalidArgument : public Error {
 public:
  using Error::Error;
};

// Two points at the same place where the covariance matrix cannot have
// them. among() says which points: the data (with values), or the points
// a simulation draws at. first() < second() are their 0-based places
// among those points as the caller passed them; what() names them
// 1-based: "data points <first> and <second> coincide<rest>" ("simulation
// points ..."). at() gives the same error at other places.
class CoincidentPoints : public InvalidArgument {
 public:
  enum class Among { data, simulation };
  CoincidentPoints(Among among, std::size_t first, std::size_t second,
                   const std::string &rest)
      : InvalidArgument(std::string(among == Among::data ? "data points"
                                                         : "simulation points") +
                        " " + std::to_string(first + 1) + " and " +
                        std::to_string(second + 1) + " coincide" + rest),
        among_(among),
        first_(first),
        second_(second),
        rest_(rest) {}
  Among among() const noexcept { return among_; }
  std::size_t first() const noexcept { return first_; }
  std::size_t second() const noexcept { return second_; }
  CoincidentPoints at(std::size_t first, std::size_t second) const {
    return {among_, first, second, rest_};
  }

 private:
  Among among_;
  std::size_t first_, second_;
  std::string rest_;
};

// A model text that does not parse. position() is the 0-based offset in the
// text where the problem was found.
class ParseError : public InvalidArgument {
 public:
  ParseError(const std::string &message, std::size_t position)
      : InvalidArgument(message), position_(position) {}
  std::size_t position() const noexcept { return position_; }

 private:
  std::size_t position_;
};

// A request that would need more memory than the documented limits allow
// (a covariance table or a grid too large, a matrix beyond 4-byte counts).
class ResourceError : public Error {
 public:
  using Error::Error;
};

// A numerical failure: a clearly negative kriging variance, a fit of a
// variogram model that does not converge.
class NumericalError : public Error {
 public:
  using Error::Error;
};

// The library's own report: the covariance matrix is not positive
// definite. report() is the library's text, "Covariance matrix is not
// positive definite"; order() is the order of the leading minor that
// failed (1-based); hint() says what to change when the API knows (a
// smooth model without a nugget), or is empty. what() is the report,
// followed by "; " and the hint when there is one.
class NotPositiveDefinite : public NumericalError {
 public:
  NotPositiveDefinite(const std::string &report, int order,
                      const std::string &hint = {})
      : NumericalError(hint.empty() ? report : report + "; " + hint),
        order_(order),
        report_(report),
        hint_(hint) {}
  int order() const noexcept { return order_; }
  const std::string &report() const noexcept { return report_; }
  const std::string &hint() const noexcept { return hint_; }

 private:
  int order_;
  std::string report_;
  std::string hint_;
};

// A clearly negative kriging variance at one location. location() is
// the location's 0-based place among the locations the caller passed (for
// a grid, its cell, x fastest); what() names it 1-based: "<subject> <n>
// <rest>", followed by "; " and hint() when there is one (what to change,
// as NotPositiveDefinite's). at() and with_hint() give the same error
// with another place (and subject) or a hint.
class NegativeVariance : public NumericalError {
 public:
  NegativeVariance(const std::string &subject, std::size_t location,
                   const std::string &rest, const std::string &hint = {})
      : NumericalError(subject + " " + std::to_string(location + 1) + rest +
                       (hint.empty() ? "" : "; " + hint)),
        subject_(subject),
        location_(location),
        rest_(rest),
        hint_(hint) {}
  std::size_t location() const noexcept { return location_; }
  const std::string &hint() const noexcept { return hint_; }
  NegativeVariance at(std::size_t location) const {
    return {subject_, location, rest_, hint_};
  }
  NegativeVariance at(std::size_t location, const std::string &subject) const {
    return {subject, location, rest_, hint_};
  }
  NegativeVariance with_hint(const std::string &hint) const {
    return {subject_, location_, rest_, hint};
  }

 private:
  std::string subject_;
  std::size_t location_;
  std::string rest_;
  std::string hint_;
};

// A call stopped because RunOptions::stop asked it to (an interrupt).
// Nothing the call was making is left behind.
class Interrupted : public Error {
 public:
  Interrupted() : Error("interrupted") {}
};

// A call into the library that the host abandoned for any other reason (a
// linear-algebra argument report, a storage shortage). Should not happen
// through the API: it means the API let an argument through that it should
// have refused.
class LibraryError : public Error {
 public:
  using Error::Error;
};

}  // namespace tesk

#endif  // TESK_ERRORS_HPP
