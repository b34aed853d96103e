/*
 * Tests for TSheetImport, which reads a worksheet into a ListData document. The first row names
 * the elements, each following row with a key cell becomes one Record, and the data ends at the
 * first row without one. Cell text comes from the plain rule, or from the date rule under formats
 * with upper-case month or year codes. Sheets are built in memory through TSheet with 1-based
 * positions, and output is compared with text built by Document; WriteListData yields the same
 * document in pieces through a callback.
 */
#include "commands/sheets/SheetImport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "text/ValueText.h"
#include "workbook/XlsValue.h"
#include "workbook/XlsWorkbook.h"

namespace velmora {
namespace {

// A workbook with one sheet, filled cell by cell (1-based positions).
struct TSheet {
  TXLSWorkbook book;
  // book is declared first, so it already exists when this initializer adds the sheet.
  IXLSWorksheet* sheet = book.Worksheets()->Add();

  TXLSCellRef* Cell(int row, int column) { return sheet->GetOrCreateCell(row - 1, column - 1); }
  void Put(int row, int column, const TXLSValue& value) {
    sheet->AssignCell(Cell(row, column), value);
  }
  void Text(int row, int column, std::u16string_view text) {
    sheet->SetCellText(Cell(row, column), text);
  }
  void Format(int row, int column, std::u16string_view format) {
    sheet->SetNumberFormat(row - 1, column - 1, row - 1, column - 1, format);
  }
  // A new TSheetImport is built on each call, so it sees every cell set so far.
  std::string ListData() const { return TSheetImport(book, *sheet).ListData(); }
};

// "<ListData>", one record per row of elements, "</ListData>".
std::string Document(const std::vector<std::vector<std::pair<std::string, std::string>>>& rows) {
  std::string text = "<ListData>\r\n";
  for (const auto& row : rows) {
    text += "<Record>\r\n";
    // Names and values are pasted as given, so expectations must already be escaped.
    for (const auto& [name, value] : row) text += "<" + name + ">" + value + "</" + name + ">\r\n";
    text += "</Record>\r\n";
  }
  return text + "</ListData>\r\n";
}

// Each case is one cell below the header "v", beside a key cell that keeps
// its row a data row; `expected` is its element's content.
TEST(SheetImport, CellTextUnderThePlainAndTheDateRule) {
  const TXLSDate september_25 = XlsDateFromParts(2009, 9, 25);
  const TXLSDate with_time = XlsDateFromParts(2009, 9, 25, 14, 5, 33);
  struct TCase {
    const char* what;
    TXLSValue value;  // text values are stored as text cells, exactly
    std::u16string format;
    std::string expected;
  };
  // Without the date rule, numbers are written as FormatFloat writes them whatever the format's
  // digits, dates take the regional form with "/" written as &#47;, and characters the conversion
  // cannot hold become "?". Under the date rule the value is read as a date serial and written as
  // year-month-day without its time: 40081 gives 2009-09-25, and an empty cell, serial 0, gives
  // 1899-12-30. Text must read as a number or a whole valid date; other text, booleans and
  // out-of-range serials give an empty element.
  const TCase cases[] = {
      {"integer", 1, u"", "1"},
      {"fraction", 9.5, u"", "9.5"},
      {"large number", 1e20, u"", "1E20"},
      {"small number", 1.5e-7, u"0.00", "1.5E-7"},
      {"fifteen digits", 0.1 + 0.2, u"", "0.3"},
      {"text", u"Widget", u"", "Widget"},
      {"text escaped", u"a<b & \"c\"", u"", "a&#60;b &amp; &quot;c&quot;"},
      {"text beyond ASCII", u"caf\u00e9 \u20ac \u0416", u"", "caf&#233; &#8364; ?"},
      {"true", true, u"", "True"},
      {"false", false, u"", "False"},
      {"empty", TXLSValue(), u"", ""},
      {"date, regional form", september_25, u"dd/mm/yyyy", "9&#47;25&#47;2009"},
      {"date-time, regional form", with_time, u"h:mm", "9&#47;25&#47;2009 2:05:33 PM"},
      {"date M/D/YY", september_25, u"M/D/YY", "2009-09-25"},
      {"date-time M/D/YY h:mm", with_time, u"M/D/YY h:mm", "2009-09-25"},
      {"date D-MMM", september_25, u"D-MMM", "2009-09-25"},
      {"date YYYY only", september_25, u"YYYY", "2009-09-25"},
      {"number under MM", 40081, u"MM", "2009-09-25"},
      {"empty under a date format", TXLSValue(), u"M/D/YY", "1899-12-30"},
      {"text under a date format", u"n/a", u"M/D/YY", ""},
      {"number text under a date format", u"40081.5", u"M/D/YY", "2009-09-25"},
      {"date text under a date format", u"9/25/2009", u"M/D/YY", "2009-09-25"},
      {"date-time text under a date format", u"12/31/1999 11:59:59 PM", u"YY", "1999-12-31"},
      {"half a date text under a date format", u"9/25/", u"M/D/YY", ""},
      {"30 February under a date format", u"2/30/2009", u"M/D/YY", ""},
      {"boolean under a date format", true, u"M/D/YY", ""},
      // Date serials the model reads run from 100-01-01 to 9999-12-31;
      // beyond, the cell cannot be read.
      {"last day under a date format", 2958465.0, u"M/D/YY", "9999-12-31"},
      {"year 10000 under a date format", 2958466.0, u"M/D/YY", ""},
      {"year 100 under a date format", -657434.0, u"M/D/YY", "0100-01-01"},
      {"year 99 under a date format", -657435.0, u"M/D/YY", ""},
      {"year 10000 read as plain", 2958466.0, u"mm", ""},
      // Texts reach the years 1 to 9999.
      {"first day as text", u"-693593", u"YY", "0001-01-01"},
      {"day before as text", u"-693594", u"YY", ""},
      {"last day as text", u"2958465.99", u"YY", "9999-12-31"},
      {"day after as text", u"2958466", u"YY", ""},
  };
  for (const TCase& c : cases) {
    TSheet t;
    t.Text(1, 1, u"key");
    t.Text(1, 2, u"v");
    t.Text(2, 1, u"k");
    // Text goes through SetCellText because AssignCell interprets text, as "=1/0" becoming a
    // formula in a later test shows. A text such as "40081.5" must stay a text cell.
    if (c.value.Type() == TXLSValue::TType::kText) {
      t.Text(2, 2, c.value.Text());
    } else {
      t.Put(2, 2, c.value);
    }
    if (!c.format.empty()) t.Format(2, 2, c.format);
    EXPECT_EQ(t.ListData(), Document({{{"key", "k"}, {"v", c.expected}}})) << c.what;
  }
}

// Numbers are written as FormatFloat writes them, whatever their size.
TEST(SheetImport, NumbersInGeneralNotation) {
  std::vector<double> values = {0.0,
                                -0.0,
                                1e15,
                                1e15 - 1,
                                -1e15,
                                999999999999999.9,
                                0.1 + 0.2,
                                1e-5,
                                9.99999999999999e-6,
                                1.0000000000000002,
                                123456789012345.67,
                                5e-324,
                                1.7976931348623157e308,
                                -2.5e-7,
                                100,
                                4.35,
                                0.000123};
  // The fixed seed gives the same 60000 values on each run. Each round adds a value between -10
  // and 10 scaled by a power of ten from -25 to 25, its rounded whole number, and a two-decimal
  // value below 1000.
  std::mt19937_64 random(11);
  for (int i = 0; i < 20000; ++i) {
    const double mantissa = std::uniform_real_distribution<double>(-10, 10)(random);
    const int exponent = std::uniform_int_distribution<int>(-25, 25)(random);
    values.push_back(mantissa * std::pow(10.0, exponent));
    values.push_back(std::round(values.back()));
    values.push_back(static_cast<double>(random() % 100000) / 100);
  }
  std::string text;
  for (double value : values) {
    ASSERT_TRUE(PlainCellText(TXLSCellView(value), &text));
    // hexfloat prints the exact bits of a failing value, which decimal output could round.
    ASSERT_EQ(text, FormatFloat(value)) << std::hexfloat << value;
  }
}

TEST(SheetImport, FormulaResultsAndErrorValues) {
  TSheet t;
  t.Text(1, 1, u"a");
  t.Text(1, 2, u"b");
  const struct {
    std::uint8_t code;
    const char* text;
  } errors[] = {{0, "#NULL!"},  {7, "#DIV&#47;0!"}, {15, "#VALUE!"},  {23, "#REF!"},
                {29, "#NAME?"}, {36, "#NUM!"},      {42, "#N&#47;A"}, {99, ""}};
  int row = 2;
  // Each formula cell is made by assigning "=1/0" and then forced to an error result with the
  // case's code. Known codes give the error texts with "/" escaped, and code 99 gives an empty
  // element.
  for (const auto& error : errors) {
    t.Text(row, 1, u"k");
    t.Put(row, 2, u"=1/0");
    TXLSCellRef* cell = t.Cell(row, 2);
    ASSERT_EQ(cell->kind, TXLSCellKind::kFormula);
    cell->result = TXLSFormulaResult::kError;
    cell->value = error.code;
    ++row;
  }
  std::vector<std::vector<std::pair<std::string, std::string>>> rows;
  for (const auto& error : errors) rows.push_back({{"a", "k"}, {"b", error.text}});
  EXPECT_EQ(t.ListData(), Document(rows));
}

TEST(SheetImport, HeaderRowGivesTheColumns) {
  TSheet t;
  t.Text(1, 1, u"id");
  t.Text(1, 3, u"a<b");  // not escaped
  t.Put(1, 4, 2009);
  t.Put(2, 1, 1);
  t.Text(2, 2, u"between");
  t.Put(2, 3, 9.5);
  t.Text(2, 4, u"x");
  t.Text(2, 5, u"after the last header: not read");
  // FieldCount is the column of the last header cell, 4 here. The empty header between keeps its
  // column with an empty element name, header text is not escaped, a number header gives its
  // digits, and column 5 is not read.
  EXPECT_EQ(TSheetImport(t.book, *t.sheet).FieldCount(), 4);
  EXPECT_EQ(t.ListData(),
            Document({{{"id", "1"}, {"", "between"}, {"a<b", "9.5"}, {"2009", "x"}}}));

  // Every column of the sheet can be a header; the last is column IV.
  TSheet wide;
  wide.Text(1, kXlsMaxColumns, u"last");
  wide.Text(2, 1, u"k");
  wide.Text(2, kXlsMaxColumns, u"z");
  const TSheetImport rows(wide.book, *wide.sheet);
  // Only the last column has a header, so every earlier column becomes an element with an empty
  // name.
  EXPECT_EQ(rows.FieldCount(), kXlsMaxColumns);
  const std::string data = rows.ListData();
  EXPECT_NE(data.find("<>k</>\r\n<></>\r\n"), std::string::npos);
  EXPECT_NE(data.find("<last>z</last>\r\n</Record>"), std::string::npos);

  // An empty text in the header counts as empty.
  TSheet none;
  none.Text(1, 1, u"");
  none.Text(2, 1, u"data");
  EXPECT_EQ(TSheetImport(none.book, *none.sheet).FieldCount(), 0);
  // With no fields left, the row with a key cell still gives one empty Record.
  EXPECT_EQ(none.ListData(), Document({{}}));
}

TEST(SheetImport, DataEndsAtTheFirstRowWithoutKeyCells) {
  TSheet t;
  for (int c = 1; c <= 6; ++c) t.Text(1, c, std::u16string(1, char16_t(u'a' + c - 1)));
  t.Put(2, 3, 7);         // a number in column 3 alone keeps the row
  t.Text(3, 5, u"e");     // column 5 is the last key column
  t.Text(4, 6, u"only");  // column 6 alone ends the data
  t.Text(5, 1, u"never read");
  const auto row = [](const char* c, const char* e, const char* f) {
    return std::vector<std::pair<std::string, std::string>>{{"a", ""}, {"b", ""}, {"c", c},
                                                            {"d", ""}, {"e", e},  {"f", f}};
  };
  // Rows 2 and 3 are kept by column 3 and column 5. Row 4, filled only in column 6, ends the data,
  // so row 5 is never read.
  EXPECT_EQ(t.ListData(), Document({row("7", "", ""), row("", "e", "")}));

  // A key cell holding an empty text or a format only counts as empty.
  TSheet blank;
  blank.Text(1, 1, u"a");
  blank.Text(2, 1, u"");
  blank.Format(2, 2, u"M/D/YY");
  EXPECT_EQ(blank.ListData(), Document({}));

  // Only a header: no record at all.
  TSheet header;
  header.Text(1, 1, u"id");
  EXPECT_EQ(header.ListData(), Document({}));
}

TEST(SheetImport, RowsReachTheSheetsLastRow) {
  TSheet t;
  t.Text(1, 1, u"n");
  // Row values equal row numbers, so a last record of 65536 shows that rows are read up to
  // kXlsMaxRows.
  for (int row = 2; row <= kXlsMaxRows; ++row) t.Put(row, 1, row);
  const std::string data = t.ListData();
  EXPECT_NE(data.find("<n>2</n>"), std::string::npos);
  EXPECT_TRUE(data.ends_with("<n>65536</n>\r\n</Record>\r\n</ListData>\r\n"));
}

// The document in pieces is the document: each piece ends after a record
// (or is the end), and none stays smaller than asked before the end.
TEST(SheetImport, PiecesMakeTheDocument) {
  TSheet t;
  t.Text(1, 1, u"n");
  t.Text(1, 2, u"text");
  for (int row = 2; row <= 300; ++row) {
    t.Put(row, 1, row);
    t.Text(row, 2, u"value <" + std::u16string(static_cast<std::size_t>(row % 13), u'x') + u">");
  }
  const TSheetImport rows(t.book, *t.sheet);
  const std::string whole = rows.ListData();
  for (std::size_t piece_size : {std::size_t{1}, std::size_t{100}, std::size_t{4096}}) {
    std::vector<std::string> pieces;
    std::string out;
    // The callback gets the buffer of pending text. It copies the piece and clears the buffer so
    // the next piece starts empty.
    rows.WriteListData(out, piece_size, [&](std::string& text) {
      pieces.push_back(text);
      text.clear();
    });
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      joined += pieces[i];
      if (i + 1 < pieces.size()) {
        EXPECT_TRUE(pieces[i].ends_with("</Record>\r\n")) << piece_size << " " << i;
        EXPECT_GE(pieces[i].size(), piece_size);
      }
    }
    EXPECT_EQ(joined, whole) << piece_size;
    // The bound lets each piece run 200 bytes past piece_size, more than one record of this sheet
    // needs. The count fails if pieces are cut much later than the first record end past the size.
    EXPECT_GT(pieces.size(), whole.size() / (piece_size + 200)) << piece_size;
  }
}

TEST(SheetImport, DateRuleReadsTheCellsOwnFormatTheRowsOrTheColumns) {
  TSheet t;
  t.Text(1, 1, u"k");
  t.Text(1, 2, u"col");
  t.Text(1, 3, u"plain");
  // Rows 0 to kXlsMaxRows - 1 of column index 1 cover all of column B, including cells never
  // created.
  t.sheet->SetNumberFormat(0, 1, kXlsMaxRows - 1, 1, u"YYYY-MM-DD");  // column B
  t.Text(2, 1, u"x");
  t.Put(2, 2, 40081);
  t.Put(2, 3, 40081);
  t.Text(3, 1, u"y");  // B3 has no cell: the column's format
  // B3 has no cell, yet the column's date format reads it as serial 0. Column C has no format, so
  // 40081 stays a number and the missing C3 stays empty.
  EXPECT_EQ(t.ListData(), Document({{{"k", "x"}, {"col", "2009-09-25"}, {"plain", "40081"}},
                                    {{"k", "y"}, {"col", "1899-12-30"}, {"plain", ""}}}));
}

TEST(SheetImport, DateRuleNeedsUpperCaseMonthsOrYears) {
  // The rule needs "MM" or "YY" in upper case. A single "M" or "Y", lower-case codes and time-only
  // formats do not take it, and a bracketed prefix before "MMMM" does not stop it.
  EXPECT_TRUE(TakesDateRule(u"M/D/YY"));
  EXPECT_TRUE(TakesDateRule(u"D-MM-YY"));
  EXPECT_TRUE(TakesDateRule(u"MMM-YY"));
  EXPECT_TRUE(TakesDateRule(u"[$-409]MMMM"));
  EXPECT_FALSE(TakesDateRule(u"dd/mm/yyyy"));
  EXPECT_FALSE(TakesDateRule(u"h:mm"));
  EXPECT_FALSE(TakesDateRule(u"M/D/Y"));
  EXPECT_FALSE(TakesDateRule(u"General"));
  EXPECT_FALSE(TakesDateRule(u""));
}

}  // namespace
}  // namespace velmora
