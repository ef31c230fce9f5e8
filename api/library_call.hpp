// Internal: one call into the library through the substitute host, with the
// host's report turned into an exception.
#ifndef TESK_API_LIBRARY_CALL_HPP
#define TESK_API_LIBRARY_CALL_HPP

#include <string>

#include "tesk/errors.hpp"
#include "tesk_host.h"

namespace tesk::detail {

// Throws the exception that matches how a guarded call ended.
inline void throw_report(const char *routine, const tesk_host::Report &report) {
  switch (report.ending) {
    case tesk_host::Ending::completed:
      return;
    case tesk_host::Ending::xerror:
      throw NotPositiveDefinite(report.message, report.number);
    case tesk_host::Ending::storage:
      throw ResourceError(std::string(routine) +
                          ": not enough memory for the library's scratch "
                          "storage");
    case tesk_host::Ending::xerbla:
      throw LibraryError(std::string(routine) +
                         ": the linear-algebra routine " + report.routine +
                         " refused argument " +
                         std::to_string(report.position));
  }
}

// Runs call() as one call into the library. The host may leave call() by
// longjmp, so it must hold no object with a destructor: capture what it
// needs by reference and keep the storage in the caller's frame.
template <class F>
void call_library(const char *routine, F &&call) {
  const tesk_host::Report report = tesk_host::run(call);
  throw_report(routine, report);
}

}  // namespace tesk::detail

#endif  // TESK_API_LIBRARY_CALL_HPP
