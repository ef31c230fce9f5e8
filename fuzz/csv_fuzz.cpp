// The command's CSV reader on any text: a table that reads has records of
// the header's width starting on increasing lines, every column reads as
// numbers or is refused with a CsvError naming a line and column inside
// the table; a text that does not read is refused with a CsvError, and
// nothing else is thrown.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "csv.hpp"
#include "fuzz_input.h"

namespace {
constexpr const char *kName = "csv";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char *>(data), size);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';

  tesk::cli::CsvTable table;
  try {
    table = tesk::cli::read_csv(text, "fuzz.csv");
  } catch (const tesk::cli::CsvError &e) {
    TESK_FUZZ_CHECK(kName, e.line() <= lines);
    return 0;
  }
  TESK_FUZZ_CHECK(kName, !table.header.empty());
  TESK_FUZZ_CHECK(kName, table.lines.size() == table.rows.size());
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    TESK_FUZZ_CHECK(kName, table.rows[r].size() == table.header.size());
    TESK_FUZZ_CHECK(kName, table.lines[r] >= 2 && table.lines[r] <= lines);
    if (r > 0) TESK_FUZZ_CHECK(kName, table.lines[r] > table.lines[r - 1]);
  }
  for (std::size_t c = 0; c < table.header.size(); ++c) {
    try {
      const std::size_t found = table.column(table.header[c]);
      TESK_FUZZ_CHECK(kName, table.header[found] == table.header[c]);
      const std::vector<double> column = tesk::cli::numeric_column(table, table.header[c]);
      TESK_FUZZ_CHECK(kName, column.size() == table.rows.size());
    } catch (const tesk::cli::CsvError &e) {
      TESK_FUZZ_CHECK(kName, e.line() <= lines && e.column() <= table.header.size());
    }
  }
  return 0;
}
