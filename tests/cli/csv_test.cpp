// The command's CSV reader on the cases of RFC 4180 and on broken files, and
// the grid syntax.
#include "csv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "errors.hpp"
#include "grid_syntax.hpp"

namespace {

using tesk::cli::CsvError;
using tesk::cli::CsvTable;
using tesk::cli::read_csv;
using Rows = std::vector<std::vector<std::string>>;

struct GoodCase {
  const char *what;
  std::string text;
  std::vector<std::string> header;
  Rows rows;
  std::vector<std::size_t> lines;
};

TEST(CsvReader, ReadsTheCasesOfRfc4180) {
  // The byte-order mark stands in a literal of its own because a hex escape takes in every hex
  // digit that follows: joined to the header, \xBF would swallow its "a".
  const GoodCase cases[] = {
      {"LF line breaks",
       "a,b\n1,2\n3,4\n",
       {"a", "b"},
       {{"1", "2"}, {"3", "4"}},
       {2, 3}},
      {"CRLF line breaks",
       "a,b\r\n1,2\r\n3,4\r\n",
       {"a", "b"},
       {{"1", "2"}, {"3", "4"}},
       {2, 3}},
      {"no final line break", "a,b\n1,2", {"a", "b"}, {{"1", "2"}}, {2}},
      {"quoted header and fields",
       "\"a\",\"b\"\n\"1\",\"2\"\n",
       {"a", "b"},
       {{"1", "2"}},
       {2}},
      {"comma inside quotes",
       "a,b\n\"1,5\",2\n",
       {"a", "b"},
       {{"1,5", "2"}},
       {2}},
      {"line break inside quotes",
       "a,b\n\"x\r\ny\",2\n3,4\n",
       {"a", "b"},
       {{"x\r\ny", "2"}, {"3", "4"}},
       {2, 4}},
      {"doubled quote",
       "a,b\n\"say \"\"hi\"\"\",2\n",
       {"a", "b"},
       {{"say \"hi\"", "2"}},
       {2}},
      {"empty fields",
       "a,b,c\n,,\n1,,3\n",
       {"a", "b", "c"},
       {{"", "", ""}, {"1", "", "3"}},
       {2, 3}},
      {"empty last field at the end", "a,b\n1,", {"a", "b"}, {{"1", ""}}, {2}},
      {"spaces belong to the field",
       "a,b\n 1 , 2\n",
       {"a", "b"},
       {{" 1 ", " 2"}},
       {2}},
      {"empty quoted field", "a,b\n\"\",2\n", {"a", "b"}, {{"", "2"}}, {2}},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a,b\n1,2\n",
       {"a", "b"},
       {{"1", "2"}},
       {2}},
      {"blank lines skipped",
       "a,b\n\n1,2\n\r\n3,4\n\n",
       {"a", "b"},
       {{"1", "2"}, {"3", "4"}},
       {3, 5}},
  };
  for (const GoodCase &c : cases) {
    SCOPED_TRACE(c.what);
    const CsvTable table = read_csv(c.text, "t.csv");
    EXPECT_EQ(table.header, c.header);
    EXPECT_EQ(table.rows, c.rows);
    EXPECT_EQ(table.lines, c.lines);
  }
}

struct BadCase {
  const char *what;
  std::string text;
  // Both count from 1, and 0 means that the problem has no such place: a wrong number of fields
  // belongs to a line but to no column. The column counts fields, not characters: in 1,x"y the
  // quote is the fourth character but lies in column 2.
  std::size_t line, column;
  const char *message;
};

TEST(CsvReader, NamesFileLineAndColumnOfEachProblem) {
  const BadCase cases[] = {
      {"empty text", "", 0, 0, "t.csv: the file is empty"},
      {"only blank lines", "\n\r\n", 0, 0, "t.csv: the file is empty"},
      {"header only", "a,b\n", 0, 0,
       "t.csv: the file has a header but no rows of data"},
      {"too few fields", "a,b,c\n1,2,3\n1,2\n", 3, 0,
       "t.csv, line 3: the row has 2 fields, the header has 3"},
      {"too many fields", "a\n1,2\n", 2, 0,
       "t.csv, line 2: the row has 2 fields, the header has 1"},
      {"quote inside an unquoted field", "a,b\n1,x\"y\n", 2, 2,
       "t.csv, line 2, column 2: a quote inside an unquoted field"},
      {"text after the closing quote", "a,b\n\"1\"x,2\n", 2, 1,
       "t.csv, line 2, column 1: text after the closing quote"},
      {"unterminated quote", "a,b\n1,2\n3,\"4\n5,6\n", 3, 2,
       "t.csv, line 3, column 2: the quoted field is not closed"},
      {"line count after a quoted line break", "a,b\n\"1\n2\",3\n4\n", 4, 0,
       "t.csv, line 4: the row has 1 field, the header has 2"},
  };
  for (const BadCase &c : cases) {
    SCOPED_TRACE(c.what);
    try {
      read_csv(c.text, "t.csv");
      // Reached when read_csv returns normally. It records the failure without leaving the loop,
      // so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const CsvError &e) {
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.column(), c.column);
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what();
    }
  }
}

TEST(CsvReader, NumericColumnsKeepMissingValuesAsNaNAndRefuseText) {
  // Cells are converted for the column asked for, so the words in w and the 0x10 in z do not stop
  // id from being read.
  const CsvTable table = read_csv(
      "id,z,w\n1, 1.5 ,a\n2,NA,b\n3,NaN,c\n4,,d\n5,-2e3,e\n6,+7,f\n7,0x10,g\n",
      "t.csv");
  const std::vector<double> id = tesk::cli::numeric_column(table, "id");
  EXPECT_EQ(id, (std::vector<double>{1, 2, 3, 4, 5, 6, 7}));
  // The column k keeps the row with an empty z from being a blank line, which the reader would
  // skip; z would then have six values instead of seven.
  const CsvTable numbers =
      read_csv("z,k\n 1.5 ,1\nNA,1\nNaN,1\n,1\n-2e3,1\n+7,1\n0.1,1\n", "t.csv");
  const std::vector<double> z = tesk::cli::numeric_column(numbers, "z");
  // An assertion that ends the test, since the indexing below would read past the end of a shorter
  // vector.
  ASSERT_EQ(z.size(), 7u);
  EXPECT_EQ(z[0], 1.5);
  // NaN differs from itself, so an equality check could not confirm these three: NA, NaN and the
  // empty field.
  EXPECT_TRUE(std::isnan(z[1]) && std::isnan(z[2]) && std::isnan(z[3]));
  EXPECT_EQ(z[4], -2000);
  EXPECT_EQ(z[5], 7);
  EXPECT_EQ(z[6], 0.1);  // correctly rounded

  try {
    tesk::cli::numeric_column(table, "w");
    ADD_FAILURE() << "no error";
  } catch (const CsvError &e) {
    EXPECT_EQ(e.line(), 2u);
    EXPECT_EQ(e.column(), 3u);
    EXPECT_STREQ(
        e.what(),
        "t.csv, line 2, column 3: \"a\" in column \"w\" is not a number");
  }
  // Trailing text, a value beyond the range of double, two signs, a space between digits and a hex
  // number. Spaces around a number and a single plus sign are accepted above.
  for (const char *bad : {"1.5x", "1e999", "--1", "1 2", "0x10"}) {
    SCOPED_TRACE(bad);
    // Parsed outside EXPECT_THROW, so that an error from the reader cannot pass for the refusal by
    // numeric_column.
    const CsvTable one = read_csv(std::string("z\n") + bad + "\n", "t.csv");
    EXPECT_THROW(tesk::cli::numeric_column(one, "z"), CsvError);
  }
}

TEST(CsvReader, ColumnLookupNamesTheColumnsThereAre) {
  const CsvTable table = read_csv("x,y,x\n1,2,3\n", "t.csv");
  // The index counts from 0 while the messages count from 1: y is index 1 but column 2. A header
  // with x twice is no obstacle until x itself is looked up.
  EXPECT_EQ(table.column("y"), 1u);
  try {
    table.column("z");
    ADD_FAILURE();
  } catch (const CsvError &e) {
    EXPECT_STREQ(e.what(),
                 "t.csv: no column \"z\" (columns: \"x\", \"y\", \"x\")");
  }
  try {
    table.column("x");
    ADD_FAILURE();
  } catch (const CsvError &e) {
    EXPECT_STREQ(e.what(),
                 "t.csv, line 1, column 3: column \"x\" appears twice (columns "
                 "1 and 3)");
  }
}

TEST(GridSyntax, ReadsEachFormOfTheSyntax) {
  using tesk::cli::parse_grid;
  // The order is XMIN, XMAX, YMIN, YMAX. The box matters to the last form alone, as the others
  // state their own extent.
  const tesk::Box data{178605, 181390, 329714, 333611};
  // Extent and counts: cells of (XMAX - XMIN) / NX, values at the centres.
  tesk::Grid g = parse_grid("0:100:4,10:20:2", std::nullopt, data);
  EXPECT_EQ(g.nx, 4u);
  EXPECT_EQ(g.ny, 2u);
  EXPECT_EQ(g.dx, 25);
  EXPECT_EQ(g.dy, 5);
  // x0 and y0 are centres of the first cell: 0 + 25/2 and 10 + 5/2 both happen to give 12.5.
  EXPECT_EQ(g.x0, 12.5);
  EXPECT_EQ(g.y0, 12.5);
  // Extent and cell size: from XMIN, enough cells to reach XMAX.
  g = parse_grid("0:100,0:50", 30.0, data);
  // 100/30 is rounded up to 4 cells, which reach 120, and 50/30 to 2 cells, which reach 60.
  EXPECT_EQ(g.nx, 4u);
  EXPECT_EQ(g.ny, 2u);
  EXPECT_EQ(g.x0, 15);
  g = parse_grid("0:90,0:30", 30.0, data);  // an exact fit adds no cell
  EXPECT_EQ(g.nx, 3u);
  EXPECT_EQ(g.ny, 1u);
  // Cell size alone: the data's box, edges on multiples of the size.
  g = parse_grid("", 100.0, data);
  // XMIN 178605 goes down to the edge 178600, and half a cell more gives the centre.
  EXPECT_EQ(g.x0, 178650);
  EXPECT_EQ(g.nx, 28u);  // 178600 .. 181400
  EXPECT_EQ(g.y0, 329750);
  EXPECT_EQ(g.ny, 40u);  // 329700 .. 333700
}

TEST(GridSyntax, RefusesWhatDoesNotDescribeAGrid) {
  using tesk::cli::parse_grid;
  const tesk::Box data{0, 1, 0, 1};
  // An absent cell differs from a cell of 0, which is given but invalid. With 5.4e-312 the width 1
  // divided by the cell size is beyond the range of double, and the last case asks for 10^10
  // cells.
  const struct {
    const char *text;
    std::optional<double> cell;
    const char *message;
  } cases[] = {
      {"0:1:2", std::nullopt, "give two axes"},
      {"0:1:2,0:1", std::nullopt, "no cell count NY and no --cell"},
      {"1:0:2,0:1:2", std::nullopt, "XMIN must be smaller than XMAX"},
      {"0:1:0,0:1:2", std::nullopt, "NX \"0\" is not a whole number >= 1"},
      {"0:1:2.5,0:1:2", std::nullopt, "NX \"2.5\" is not a whole number"},
      {"a:1:2,0:1:2", std::nullopt, "XMIN \"a\" is not a finite number"},
      {"0:inf:2,0:1:2", std::nullopt, "XMAX \"inf\" is not a finite number"},
      {"0:1:2,0:1:2", 0.5, "either cell counts or --cell"},
      {"0:1,0:1", 0.0, "--cell: the cell size must be a number > 0"},
      {"", std::nullopt, "no grid"},
      {"", 5.4e-312, "too small for the size of the coordinates"},
      {"0:1:100000,0:1:100000", std::nullopt, "cells are more than"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse_grid(c.text, c.cell, data);
      ADD_FAILURE() << "no error";
    } catch (const tesk::cli::UsageError &e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what();
    }
  }
}

// Messages quote input in at most 40 characters, never cutting a UTF-8
// character, with control bytes shown as escapes.
TEST(QuoteInput, ShowsAtMostFortyCharacters) {
  using tesk::cli::quote_input;
  EXPECT_EQ(quote_input("abc"), "\"abc\"");
  // Exactly 40 are shown whole; the dots appear from 41 on.
  EXPECT_EQ(quote_input(std::string(40, 'a')), "\"" + std::string(40, 'a') + "\"");
  EXPECT_EQ(quote_input(std::string(41, 'a')), "\"" + std::string(40, 'a') + "...\"");
  // The two bytes of the accented letter are the 40th and 41st, so a cut after 40 bytes would
  // split it. It is dropped whole and 39 letters remain.
  EXPECT_EQ(quote_input(std::string(39, 'a') + "\xC3\xA9z"),
            "\"" + std::string(39, 'a') + "...\"");
  // The length is passed because a string built from the bare literal would end at its zero byte.
  EXPECT_EQ(quote_input(std::string("a\0b\n", 4)), "\"a\\x00b\\x0a\"");
}

// A field beyond the limit is refused with its start, not echoed whole.
TEST(ReadCsv, RefusesAFieldLongerThanTheLimit) {
  const std::string field(tesk::cli::max_field_bytes + 1, 'q');
  // The same field without and with quotes, as the limit has to hold for both forms.
  for (const std::string &text : {"x\n" + field + "\n", "x\n\"" + field + "\"\n"}) {
    try {
      tesk::cli::read_csv(text, "f.csv");
      ADD_FAILURE() << "no error";
    } catch (const tesk::cli::CsvError &e) {
      const std::string message = e.what();
      EXPECT_NE(message.find("f.csv, line 2, column 1: a field longer than 64 KiB"),
                std::string::npos) << message.substr(0, 200);
      EXPECT_LT(message.size(), 200u);
    }
  }
}

}  // namespace
