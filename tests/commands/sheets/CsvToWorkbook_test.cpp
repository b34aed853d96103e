/*
 * Tests for writing export lines to an .xls workbook: how a line splits into fields, which headers
 * mark numeric columns, how cells are typed and formatted, and how write failures are reported.
 * The workbook tests build lines with ExportLine and write them with CsvToWorkbook into a
 * temporary folder. They then read chosen cells back through inspect::ViewExport, which gives each
 * cell as type, value, number format, bold flag and row height.
 */
#include "commands/sheets/CsvToWorkbook.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/ExportInspect.h"
#include "text/Tools.h"
#include "workbook/XlsWorkbook.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using inspect::TTempDir;

// ------------------------------------------------------------ splitting --

// The splitter's definition, one field at a time through GetDelimitedField.
std::string DefinedField(const std::string& line, int c) {
  // The added closing quote-comma and comma-quote make the outer quotes of the line separators
  // too, so GetDelimitedField cuts the whole line at each "," sequence. Piece 1 is then the first
  // value, as the next test shows.
  return GetDelimitedField("\"," + line + ",\"", c, "\",\"");
}

TEST(SplitExportLine, CutsWhereTheFieldSplitterCuts) {
  const std::vector<std::string> lines = {
      "",
      "\"a\"",
      "\"a\",\"b\",\"c\"",
      "\"\",\"\",\"x\"",
      "\"C:\\temp\",\"\\\\server\"",
      "\"line\r\nbreak\",\"b\"",
      "\"cr\rlf\nmix\",\"b\"",
      "\"ends in cr\r\",\"b\"",
      "\"\r\",\"\n\",\"\r\n\"",
      "\"sep\",\"inside\",\"x\"",
      "\"quote \" here\",\"comma, here\"",
      "\",\",\",\"",
      "no quotes at all",
      "\"trailing\",",
  };
  std::vector<std::string> pieces;
  for (const std::string& line : lines) {
    SplitExportLine(line, &pieces);
    // Indexes run two past the last piece, so fields beyond the end must be empty both ways.
    for (int c = 0; c < static_cast<int>(pieces.size()) + 2; ++c) {
      const std::string got = c < static_cast<int>(pieces.size()) ? pieces[std::size_t(c)] : "";
      EXPECT_EQ(got, DefinedField(line, c))
          << "line " << ::testing::PrintToString(line) << " field " << c;
    }
  }
}

TEST(SplitExportLine, ShiftsFieldsAfterAValueWithASeparatorOrLineBreak) {
  std::vector<std::string> pieces;
  // A value holding the "," sequence becomes two pieces and shifts each later field. A line break
  // in a value does the same, and a backslash comes back doubled.
  SplitExportLine(ExportLine({"a\",\"b", "c"}), &pieces);
  ASSERT_GE(pieces.size(), 4u);
  EXPECT_EQ(pieces[1], "a");
  EXPECT_EQ(pieces[2], "b");
  EXPECT_EQ(pieces[3], "c");
  SplitExportLine(ExportLine({"x\ny", "z", "C:\\temp"}), &pieces);
  ASSERT_GE(pieces.size(), 4u);
  EXPECT_EQ(pieces[1], "x");
  EXPECT_EQ(pieces[2], "y");
  EXPECT_EQ(pieces[3], "z");
  EXPECT_EQ(pieces[4], "C:\\\\temp");
}

TEST(IsNumericColumnHeader, FollowsTheWordRules) {
  const struct {
    const char* header;
    bool numeric;
  } cases[] = {
      {"Value", true},       {"Net Value", true},  {"Values", false},     {"NetValue", false},
      {"value", false},      {"Hits", true},       {"Page Hits x", true}, {"Turns", true},
      {"Stock Turns", true}, {"Cost", true},       {"Unit Cost", true},   {"Price", true},
      {"Unit Price", true},  {"Quantity", true},   {" Quantity", true},   {"Total Quantity", false},
      {"Qty", false},        {"Order Qty", false}, {" Qty", true},        {"", false},
      {"Id", false},         {"Price ", false},    {" Value", true},
  };
  // Matching is case sensitive and exact about spaces: "Price" and "Unit Price" count but "Price "
  // does not. "Value" needs a space before it when not alone, and "Qty" counts only as " Qty".
  for (const auto& c : cases) {
    EXPECT_EQ(IsNumericColumnHeader(c.header), c.numeric) << '"' << c.header << '"';
  }
}

// ------------------------------------------------------------- workbook --

// Export lines from rows of fields.
std::vector<std::string> Lines(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::string> lines;
  for (const auto& row : rows) lines.push_back(ExportLine(row));
  return lines;
}

// Checks chosen cells of the workbook at `path`: {row, col, "type|value|format|bold|height"}.
struct TCellCase {
  int row, col;
  std::string seen;
};

void ExpectCells(const std::string& path, const std::string& shape,
                 const std::vector<TCellCase>& cases) {
  std::vector<std::pair<int, int>> positions;
  for (const TCellCase& c : cases) positions.push_back({c.row, c.col});
  // Positions go in case order, so view.cells[i] answers cases[i].
  const inspect::TExportView view = inspect::ViewExport(path, positions);
  ASSERT_TRUE(view.ok) << view.error;
  EXPECT_EQ(view.shape, shape);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(view.cells[i], cases[i].seen) << "cell " << cases[i].row << "," << cases[i].col;
  }
  // Columns A to AZ are 15 characters wide, the others keep the default.
  for (int c = 0; c < kExportColumns; ++c) {
    EXPECT_EQ(view.widths[std::size_t(c)], XlsColumnWidthToUnits(kExportColumnWidth)) << c;
  }
  // The column after the formatted ones reports -1, the default width.
  EXPECT_EQ(view.widths[kExportColumns], -1);
}

TEST(CsvToWorkbook, LaysOutTheRowsWithTheExportFormats) {
  TTempDir dir;
  const std::string path = dir.File("export.xls");
  const std::vector<std::string> lines = Lines({
      {"Name", "Price", "Qty", " Qty", "Note"},
      {"pen", "12.5", "3", "4", "C:\\temp"},
      {"ink", "n/a", "", "-1.5E3", "=1+1"},
      {"caf\xE9", "", "x", " 7", "'quoted"},
  });
  // The header row is bold. Columns whose header passes IsNumericColumnHeader get the General
  // format and the rest get the text format "@", header cell included. In a numeric column a value
  // that reads as a number becomes one ("-1.5E3" gives -1500), while "n/a" and " 7" stay text; in
  // a text column "3" stays text. A leading apostrophe is dropped, and a backslash keeps the
  // doubling ExportLine gave it.
  ASSERT_TRUE(CsvToWorkbook(lines, path));
  // The formatted rectangle makes every cell of A1:AZ5000 exist.
  ExpectCells(path, "1 Data 5000 52",
              {
                  {0, 0, "text|'Name'|@|1|200"},
                  {0, 1, "text|'Price'|General|1|200"},  // numeric column, text header
                  {0, 3, "text|' Qty'|General|1|200"},
                  {0, 51, "blank|''|@|1|200"},
                  {1, 0, "text|'pen'|@|0|200"},
                  {1, 1, "number|12.5|General|0|200"},
                  {1, 2, "text|'3'|@|0|200"},  // "Qty" is a text column
                  {1, 3, "number|4.0|General|0|200"},
                  {1, 4, "text|'C:\\\\\\\\temp'|@|0|200"},  // C:\\temp
                  {2, 1, "text|'n/a'|General|0|200"},
                  {2, 2, "blank|''|@|0|200"},
                  {2, 3, "number|-1500.0|General|0|200"},
                  {3, 0, "text|'caf\xC3\xA9'|@|0|200"},
                  {3, 1, "blank|''|General|0|200"},
                  {3, 3, "text|' 7'|General|0|200"},  // not a number: kept as text
                  {3, 4, "text|'quoted'|@|0|200"},
                  {4, 0, "blank|''|@|0|200"},
                  {4999, 51, "blank|''|@|0|200"},
              });
}

TEST(CsvToWorkbook, WritesFiftyTwoColumnsAndFormatsOnlyTheFirstRows) {
  // 60 columns and 6000 rows: columns past AZ are dropped; rows past 5000
  // hold their values with the default format.
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> header;
  for (int c = 1; c <= 60; ++c) header.push_back(c == 1 ? "Price" : "C" + std::to_string(c));
  rows.push_back(header);
  for (int r = 1; r <= 6000; ++r) {
    std::vector<std::string> row;
    for (int c = 1; c <= 60; ++c) row.push_back(std::to_string(r * 100 + c));
    rows.push_back(row);
  }
  TTempDir dir;
  const std::string path = dir.File("big.xls");
  // Each value is row * 100 + column, so row index 4999 of column A holds 499901 and column 52 of
  // the last row holds 600052. Past row 5000 the format is General, yet column A still turns
  // values into numbers while column B keeps text.
  ASSERT_TRUE(CsvToWorkbook(Lines(rows), path));
  ExpectCells(path, "1 Data 6001 52",
              {
                  {0, 0, "text|'Price'|General|1|200"},
                  {0, 51, "text|'C52'|@|1|200"},
                  {1, 59, "none"},
                  {4999, 0, "number|499901.0|General|0|200"},
                  {5000, 0, "number|500001.0|General|0|200"},  // row 5001: default format
                  {5000, 1, "text|'500002'|General|0|200"},
                  {6000, 51, "text|'600052'|General|0|200"},
              });
}

TEST(CsvToWorkbook, HeaderOnlyCutTextsAndNoLines) {
  TTempDir dir;
  const std::string path = dir.File("header.xls");
  const std::string long_text(40000, 'x');
  // 32767 characters is the most a cell keeps, so the 40000-character value is cut to that.
  ASSERT_TRUE(CsvToWorkbook(Lines({{"id", "name"}, {long_text, "\x80 \x81"}}), path));
  ExpectCells(path, "1 Data 5000 52",
              {
                  {0, 1, "text|'name'|@|1|200"},
                  {1, 0, "text|'" + std::string(32767, 'x') + "'|@|0|200"},  // cut
                  {1, 1, "text|'\xE2\x82\xAC \\x81'|@|0|200"},               // U+20AC, U+0081
              });
  // No lines at all still give the formatted, empty sheet.
  ASSERT_TRUE(CsvToWorkbook({}, path));
  // Even without lines, the header row of the formatted area is bold.
  ExpectCells(path, "1 Data 5000 52", {{0, 0, "blank|''|@|1|200"}});
}

TEST(CsvToWorkbook, ReportsAFileThatCannotBeWritten) {
  TTempDir dir;
  const std::vector<std::string> lines = Lines({{"a"}, {"1"}});
  // A missing folder, a folder in place of the file, a backslash path into
  // a missing folder.
  for (const std::string& path :
       {dir.File("missing/x.xls"), dir.Path().string(), dir.Path().string() + "\\missing\\x.xls"}) {
    EXPECT_FALSE(CsvToWorkbook(lines, path)) << path;
  }
  // Backslashes separate folders.
  fs::create_directory(dir.Path() / "sub");
  // Backslashes become folder separators, so the file lands inside sub.
  EXPECT_TRUE(CsvToWorkbook(lines, dir.Path().string() + "\\sub\\x.xls"));
  EXPECT_TRUE(fs::exists(dir.Path() / "sub" / "x.xls"));
}

TEST(CsvToWorkbook, AFailedWriteLeavesNoFile) {
  // A file-size limit makes the write fail part-way, as a full disk does.
  TTempDir dir;
  const std::string path = dir.File("full.xls");
  std::vector<std::vector<std::string>> rows{{"a", "b"}};
  for (int r = 0; r < 3000; ++r) rows.push_back({std::to_string(r), "text " + std::to_string(r)});
  rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Under the lowered file-size limit, a write past 16384 bytes raises SIGXFSZ, which would end
  // the process. With the signal ignored, the write fails with an error instead.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  rlimit small = old_limit;
  small.rlim_cur = 16384;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = CsvToWorkbook(Lines(rows), path);
  // The limit and handler are restored before any expectation, so later tests write normally.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(written);
  EXPECT_TRUE(fs::is_empty(dir.Path())) << "a partial or temporary file was left";
}

}  // namespace
}  // namespace velmora
