// The command's own errors, by exit status. Errors of the API (tesk::Error)
// and of the CSV reader (CsvError) count as data errors.
#ifndef TESK_CLI_ERRORS_HPP
#define TESK_CLI_ERRORS_HPP

#include <stdexcept>

namespace tesk::cli {

inline constexpr int exit_data_error = 1;
inline constexpr int exit_usage_error = 2;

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

}  // namespace tesk::cli

#endif  // TESK_CLI_ERRORS_HPP
