// The command's own errors and its exit statuses. Errors of the API
// (tesk::Error) and of the CSV reader (CsvError) count as data errors,
// tesk::ResourceError and a lack of memory or disk space as resource errors.
#ifndef TESK_CLI_ERRORS_HPP
#define TESK_CLI_ERRORS_HPP

#include <stdexcept>

namespace tesk::cli {

inline constexpr int exit_data_error = 1;      // data, files, numbers
inline constexpr int exit_usage_error = 2;     // the command line
inline constexpr int exit_resource_error = 3;  // memory, disk space, limits
inline constexpr int exit_internal_error = 4;  // a fault of tesk itself
// An interrupt ends with 128 + the signal's number: 130 (SIGINT), 143
// (SIGTERM).

// What was typed is wrong: an option value, a model text, a grid, a
// combination of options. Exit status 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file cannot be read or written. Exit status 1.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The run would need more memory or disk space than there is (or than
// --max-memory allows). Exit status 3.
class ResourceShortage : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tesk::cli

#endif  // TESK_CLI_ERRORS_HPP
