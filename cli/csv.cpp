/*
 * Reads CSV text into a table of strings and turns its columns into doubles, with messages that
 * name the line and column of a problem. Size and memory limits are checked while the input is
 * being read, so too large an input is refused before any parsing. One record parser serves the
 * whole-text, header-only and rows-only entry points; the rows-only one needs a table whose header
 * is already filled, or its first record would become the header. Fields stay text until a numeric
 * column is asked for.
 */
#include "csv.hpp"

#include "errors.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>

// Our own parser rather than libcsv: messages must name the line and the
// column of a problem, which libcsv does not track.

namespace tesk::cli {
namespace {

[[noreturn]] void fail(const std::string &name, std::size_t line,
                       std::size_t column, const std::string &what) {
  std::string message = name;
  if (line > 0) message += ", line " + std::to_string(line);
  if (column > 0) message += ", column " + std::to_string(column);
  throw CsvError(message + ": " + what, line, column);
}

// The result is a view into the caller's characters, so it must not outlive them. Text of only
// blanks gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// Needs pos < text.size(). A carriage return without a line feed after it is ordinary field text.
bool at_line_break(std::string_view text, std::size_t pos) {
  return text[pos] == '\n' ||
         (text[pos] == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n');
}

// Moves past a line break at pos (LF or CRLF).
std::size_t skip_line_break(std::string_view text, std::size_t pos) {
  // Valid only where at_line_break holds: a carriage return is then known to have its line feed,
  // so 2 stays within the text.
  return pos + (text[pos] == '\r' ? 2 : 1);
}

[[noreturn]] void field_too_long(const std::string &name, std::size_t line,
                                 std::size_t column, const std::string &field) {
  fail(name, line, column,
       "a field longer than " + std::to_string(max_field_bytes / 1024) +
           " KiB (it starts " + quote_input(field) + ")");
}

}  // namespace

std::string quote_input(std::string_view text) {
  constexpr std::size_t shown = 40;
  std::string out = "\"";
  // If byte 40 continues a character, the cut moves back to that character's first byte: a
  // two-byte character at bytes 39 and 40 is left out whole, and end becomes 39.
  std::size_t end = std::min(text.size(), shown);
  // Do not cut a UTF-8 character in two.
  if (end < text.size())
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      --end;
  for (std::size_t k = 0; k < end; ++k) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the test for control
    // characters and break up UTF-8 text.
    const unsigned char c = static_cast<unsigned char>(text[k]);
    if (c < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else {
      out += char(c);
    }
  }
  if (end < text.size()) out += "...";
  return out + "\"";
}

std::size_t CsvTable::column(std::string_view wanted) const {
  // header.size() stands for "not found". The scan goes on after a match so that a duplicate is
  // reported instead of silently taking the first; duplicates among columns nobody asks for do no
  // harm. Names must match exactly, blanks included.
  std::size_t found = header.size();
  for (std::size_t k = 0; k < header.size(); ++k) {
    if (header[k] != wanted) continue;
    if (found != header.size())
      fail(name, 1, k + 1,
           "column " + quote_input(wanted) + " appears twice (columns " +
               std::to_string(found + 1) + " and " + std::to_string(k + 1) +
               ")");
    found = k;
  }
  if (found != header.size()) return found;
  std::string there;
  for (std::size_t k = 0; k < header.size(); ++k)
    there += (k ? ", " : "") + quote_input(header[k]);
  fail(name, 0, 0,
       "no column " + quote_input(wanted) + " (columns: " + there + ")");
}

namespace {

// Parses the records of `text` from `pos`, a record's start on line
// `line`: the first into table.header when it has none (and then stops,
// with `header_only`), the others as rows. Returns where it stopped, and
// the line there.
std::pair<std::size_t, std::size_t> parse_records(std::string_view text,
                                                  std::size_t pos,
                                                  std::size_t line,
                                                  CsvTable &table,
                                                  bool header_only) {
  const std::string &name = table.name;
  const std::size_t n = text.size();
  while (pos < n) {
    // Tested only at the start of a record, so empty lines inside a quoted field are kept. A line
    // of spaces is not blank: it is a record with one field.
    if (at_line_break(text, pos)) {  // blank line
      pos = skip_line_break(text, pos);
      ++line;
      continue;
    }
    // Quoted fields can span lines, so line may have moved on by the time the record is complete;
    // messages about the row name where it starts.
    const std::size_t record_line = line;
    std::vector<std::string> fields;
    for (;;) {
      std::string field;
      const std::size_t column = fields.size() + 1;
      if (pos < n && text[pos] == '"') {
        const std::size_t quote_line = line;
        ++pos;
        for (;;) {
          if (pos >= n)
            fail(name, quote_line, column,
                 "the quoted field is not closed (a \" is missing)");
          const char c = text[pos];
          if (c == '"') {
            // A doubled quote stands for one quote: "a""b" in the text gives a"b.
            if (pos + 1 < n && text[pos + 1] == '"') {
              field += '"';
              pos += 2;
              continue;
            }
            ++pos;
            break;
          }
          // Only the line feed counts, so a CRLF inside quotes is one line. Both characters stay
          // in the field.
          if (c == '\n') ++line;
          if (field.size() >= max_field_bytes)
            field_too_long(name, quote_line, column, field);
          field += c;
          ++pos;
        }
        if (pos < n && text[pos] != ',' && !at_line_break(text, pos))
          fail(name, line, column,
               "text after the closing quote of a quoted field");
      } else {
        while (pos < n && text[pos] != ',' && !at_line_break(text, pos)) {
          if (text[pos] == '"')
            fail(name, line, column,
                 "a quote inside an unquoted field (quote the whole field "
                 "and double the quote)");
          if (field.size() >= max_field_bytes)
            field_too_long(name, line, column, field);
          field += text[pos++];
        }
      }
      fields.push_back(std::move(field));
      if (pos >= n) break;
      if (text[pos] == ',') {
        ++pos;
        continue;  // at the end of the text this gives a last empty field
      }
      pos = skip_line_break(text, pos);
      ++line;
      break;
    }

    // Every record has at least one field, so an empty header can only mean that it has not been
    // read yet.
    if (table.header.empty()) {
      table.header = std::move(fields);
      // pos and line are already past the header's line break, so the caller gets the start of the
      // next line.
      if (header_only) break;
      continue;
    }
    if (fields.size() != table.header.size())
      fail(name, record_line, 0,
           "the row has " + std::to_string(fields.size()) +
               (fields.size() == 1 ? " field" : " fields") +
               ", the header has " + std::to_string(table.header.size()));
    // rows and lines grow together: lines[r] is where rows[r] starts, which numeric_column uses in
    // its messages.
    table.rows.push_back(std::move(fields));
    table.lines.push_back(record_line);
  }
  return {pos, line};
}

}  // namespace

CsvTable read_csv(std::string_view text, const std::string &name) {
  CsvTable table;
  table.name = name;
  // A UTF-8 byte order mark is skipped, or it would become part of the first column's name.
  parse_records(text, text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0, 1, table,
                false);
  if (table.header.empty()) fail(name, 0, 0, "the file is empty");
  if (table.rows.empty())
    fail(name, 0, 0, "the file has a header but no rows of data");
  return table;
}

CsvHeader read_csv_header(std::string_view text, const std::string &name) {
  CsvTable table;
  table.name = name;
  const auto [end, line] = parse_records(
      text, text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0, 1, table, true);
  // A header that runs to the end of a part of the file may go on.
  const bool whole = !table.header.empty() && end < text.size();
  // For "x,y\n1" end is 4 of 5 bytes and the header is whole. For "x,y\r" it runs to the end and
  // is not: the line feed may still come, and the last name now holds the carriage return.
  return {std::move(table.header), end, line, whole};
}

// The text must start at the start of a record, and line is that record's number in the whole
// input. Rows are added to those already there; the end of the text also ends the last record.
void read_csv_rows(std::string_view text, std::size_t line, CsvTable &table) {
  parse_records(text, 0, line, table, false);
}

namespace {

std::string megabytes(double bytes) {
  char text[32];
  if (bytes < 1e6)
    std::snprintf(text, sizeof text, "%.0f kB", bytes / 1e3);
  else
    std::snprintf(text, sizeof text, bytes < 1e7 ? "%.1f MB" : "%.0f MB",
                  bytes / 1e6);
  return text;
}

}  // namespace

void input_too_large(const std::string &name) {
  fail(name, 0, 0,
       "more than " + std::to_string(max_input_bytes >> 30) +
           " GiB of input: split the data or thin it out");
}

void line_too_long(const std::string &name, std::size_t line,
                   std::string_view start) {
  fail(name, line, 0,
       "a line longer than " + std::to_string(max_line_bytes >> 20) +
           " MiB (it starts " + quote_input(start) + "): is this a CSV file?");
}

// Counts the text twice, 48 bytes for each field (one more per line than its commas) and 64 for
// each line. 20000 bytes with 2000 commas on 1000 lines come to 40000 + 144000 + 64000 = 248000
// bytes, shown as 248 kB. Commas inside quotes count too.
void check_table_memory(const std::string &name, std::size_t bytes,
                        std::size_t commas, std::size_t lines, double budget) {
  // What the text and its table of strings will take.
  const double memory = 2.0 * double(bytes) +
                        48.0 * double(commas + lines) + 64.0 * double(lines);
  if (memory > budget)
    throw ResourceShortage(name + ": the input read so far would take " +
                           megabytes(memory) + " as a table, more than the " +
                           megabytes(budget) + " of memory available");
}

namespace {

// The whole input of `fd`, within the limits: a line longer than
// max_line_bytes or more than max_input_bytes in all is refused as soon as
// it is read.
std::string read_bounded(int fd, const std::string &name, double budget) {
  std::string text;
  std::size_t line_start = 0, line = 1, commas = 0;
  std::vector<char> piece(std::size_t(1) << 20);
  for (;;) {
    const ssize_t n = read(fd, piece.data(), piece.size());
    // A signal interrupted the read before any data came; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      fail(name, 0, 0, std::string("cannot read the file: ") + std::strerror(errno));
    if (n == 0) break;
    // Checked before appending, so the text never grows past the limit.
    if (text.size() + std::size_t(n) > max_input_bytes) input_too_large(name);
    // Only the new bytes are scanned; line_start, line and commas carry over from piece to piece.
    const std::size_t from = text.size();
    text.append(piece.data(), std::size_t(n));
    for (std::size_t k = from; k < text.size(); ++k)
      if (text[k] == '\n') {
        line_start = k + 1;
        ++line;
      } else if (text[k] == ',') {
        ++commas;
      }
    check_table_memory(name, text.size(), commas, line, budget);
    if (text.size() - line_start > max_line_bytes)
      line_too_long(name, line, std::string_view(text).substr(line_start, 40));
  }
  return text;
}

}  // namespace

int open_csv_file(const std::string &path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    fail(path, 0, 0,
         errno == ENOENT ? std::string("cannot open the file")
                         : std::string("cannot open the file: ") + std::strerror(errno));
  struct stat info;
  // Opening a folder for reading succeeds, so it has to be asked for here. The descriptor is
  // closed first because fail throws; on success the caller must close it.
  if (fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
    close(fd);
    fail(path, 0, 0, "it is a folder, not a CSV file");
  }
  return fd;
}

CsvTable read_csv_file(const std::string &path, double memory_budget) {
  if (path == "-")
    return read_csv(read_bounded(0, "standard input", memory_budget),
                    "standard input");
  const int fd = open_csv_file(path);
  std::string text;
  // read_bounded throws on every refusal and leaves the descriptor open, so it is closed on both
  // ways out, before parsing begins.
  try {
    text = read_bounded(fd, path, memory_budget);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  return read_csv(text, path);
}

// The case matters: "na" is not missing and numeric_column refuses it as not a number.
bool is_missing(std::string_view field) {
  field = trim(field);
  return field.empty() || field == "NA" || field == "NaN";
}

std::vector<double> numeric_column(const CsvTable &table,
                                   std::string_view column) {
  const std::size_t k = table.column(column);
  std::vector<double> values;
  // One value per row, NaN where it is missing, so that values[r] belongs to rows[r] in every
  // column.
  values.reserve(table.rows.size());
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    const std::string &field = table.rows[r][k];
    if (is_missing(field)) {
      values.push_back(std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    std::string_view s = trim(field);
    // from_chars takes no leading plus, so "+5" is read as "5". "+-5" and a lone "+" keep theirs
    // and are refused.
    if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
    double value = 0;
    const auto [end, ec] =
        std::from_chars(s.data(), s.data() + s.size(), value);
    // The whole field must be used up: "1.5abc" stops at the a. For a number out of range
    // from_chars still moves past its digits, so "1e999" gets through to the next check and its
    // own message.
    if (end != s.data() + s.size() || ec == std::errc::invalid_argument)
      fail(table.name, table.lines[r], k + 1,
           quote_input(field) + " in column " + quote_input(column) +
               " is not a number");
    if (ec == std::errc::result_out_of_range)
      fail(table.name, table.lines[r], k + 1,
           quote_input(field) + " in column " + quote_input(column) +
               " is out of the range of a double");
    values.push_back(value);
  }
  return values;
}

}  // namespace tesk::cli
