// Reading CSV tables: a header row, then records of the same number of
// fields, quoted as RFC 4180 has them.
#ifndef TESK_CLI_CSV_HPP
#define TESK_CLI_CSV_HPP

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tesk::cli {

// A problem in a CSV file. what() names the file, and the line and column
// (field number) where there is one; line() and column() are 1-based, 0
// when the problem has no position (an empty file).
class CsvError : public std::runtime_error {
 public:
  CsvError(const std::string &message, std::size_t line, std::size_t column)
      : std::runtime_error(message), line_(line), column_(column) {}
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  std::size_t line_, column_;
};

struct CsvTable {
  std::string name;  // the file's name, for messages
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::size_t> lines;  // line on which each row starts (1-based)

  // Index of the column called `column`. Throws CsvError naming the
  // columns there are when there is none, and when two have the name.
  std::size_t column(std::string_view column) const;
};

// Parses `text` as CSV. Fields are separated by commas and records by LF or
// CRLF; a field in double quotes may hold commas, line breaks and doubled
// quotes (""); spaces belong to the field. A byte-order mark at the start
// and blank lines are skipped, a final line break is optional. `name` is
// used in messages only.
// Throws CsvError: an empty text or one without records, a field longer
// than max_field_bytes, a quote inside an
// unquoted field, text after a closing quote, an unterminated quote, a
// record whose field count differs from the header's.
CsvTable read_csv(std::string_view text, const std::string &name);

// The header of a CSV text (its first record): the fields, where the
// rows begin and their line; `complete` false when the text ends within
// the header (or before it), which a longer text may complete. Throws
// CsvError as read_csv does for the header.
struct CsvHeader {
  std::vector<std::string> fields;
  std::size_t end = 0, line = 1;
  bool complete = false;
};
CsvHeader read_csv_header(std::string_view text, const std::string &name);

// Parses `text`, whole records starting on line `line` of a file whose
// table (name, header) is `table`, into its rows. Throws CsvError as
// read_csv does for rows.
void read_csv_rows(std::string_view text, std::size_t line, CsvTable &table);

// Limits of what is read, so that no input (a device, a pipe that never
// ends, a file without line breaks) makes the reader grow without bound.
inline constexpr std::size_t max_input_bytes = std::size_t(2) << 30;  // 2 GiB
inline constexpr std::size_t max_line_bytes = std::size_t(1) << 20;   // 1 MiB
inline constexpr std::size_t max_field_bytes = std::size_t(64) << 10; // 64 KiB

// The limits' errors: CsvError for more than max_input_bytes, for a line
// (on `line`, beginning with `start`) longer than max_line_bytes;
// ResourceShortage when `bytes` of text with these commas and lines would
// take more than `budget` as a table.
[[noreturn]] void input_too_large(const std::string &name);
[[noreturn]] void line_too_long(const std::string &name, std::size_t line,
                                std::string_view start);
void check_table_memory(const std::string &name, std::size_t bytes,
                        std::size_t commas, std::size_t lines, double budget);

// A piece of input as messages quote it: in double quotes, at most the
// first 40 characters, "..." marking what was left out.
std::string quote_input(std::string_view text);

// Reads a whole file (or standard input for "-") and parses it. When the
// text and its table would need more than `memory_budget` bytes (twice the
// text, 48 bytes a field and 64 a line), reading stops with
// ResourceShortage (errors.hpp). Throws CsvError when the file cannot be read, is a
// folder, or passes the limits above, and as read_csv does.
CsvTable read_csv_file(const std::string &path,
                       double memory_budget = 1.0 / 0.0);

// Opens a file for reading (a descriptor the caller closes). Throws
// CsvError, as read_csv_file does, when it cannot be opened or is a
// folder.
int open_csv_file(const std::string &path);

// True for the field texts that stand for a missing value: empty, "NA",
// "NaN" (spaces around them ignored).
bool is_missing(std::string_view field);

// The column as numbers: surrounding spaces are ignored, missing values
// (is_missing) become NaN, and anything else must be a whole C number
// ("1.5", "-2e3", "inf"). Throws CsvError naming file, line and column for
// text that is not a number.
std::vector<double> numeric_column(const CsvTable &table,
                                   std::string_view column);

}  // namespace tesk::cli

#endif  // TESK_CLI_CSV_HPP
