/*
 * Exercises the in-memory workbook through its public interfaces: sheet naming and lookup, range
 * parsing and bounds, value assignment, the shared string table, format records and fonts, column
 * widths, array fills, defined names, merges and file result codes. Most tests build a fresh
 * one-sheet workbook through TBook, call the interface, then inspect the cell heap, string table
 * or format list to see what was stored. Item and Cell take 1-based rows and columns, while
 * CellHeap().Find and Column take 0-based indexes.
 */
#include "workbook/XlsWorkbook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace {

// book is declared before sheet, so it already exists when sheet's initializer calls
// Worksheets()->Add().
struct TBook {
  std::shared_ptr<TXLSWorkbook> book = TXLSWorkbook::Create();
  IXLSWorksheet* sheet = book->Worksheets()->Add();
  std::shared_ptr<IXLSRange> Cell(int row, int column) { return sheet->Cells()->Item(row, column); }
};

// A sheet's default name is "Sheet" plus the sheet count plus one, moving to the next free number
// when that name is taken. Only the first sheet added starts selected.
TEST(XlsWorkbookSheets, NewWorkbookHasNoSheetsAndAddNamesByCount) {
  auto book = TXLSWorkbook::Create();
  IXLSWorkSheets* sheets = book->Worksheets();
  EXPECT_EQ(sheets->Count(), 0);
  IXLSWorksheet* first = sheets->Add();
  EXPECT_EQ(first->Name(), u"Sheet1");
  EXPECT_TRUE(first->Selected());
  EXPECT_EQ(sheets->ActiveIndex(), 0);
  IXLSWorksheet* second = sheets->Add();
  EXPECT_FALSE(second->Selected());
  second->SetName(u"Sheet3");
  // Count + 1 = 3 is taken, so the next free number is used.
  EXPECT_EQ(sheets->Add()->Name(), u"Sheet4");
  // Sheet positions are 1-based, so with three sheets Item accepts 1 to 3 and gives null for 0 and
  // 4.
  EXPECT_EQ(sheets->Item(3)->Position(), 3);
  EXPECT_EQ(sheets->Item(0), nullptr);
  EXPECT_EQ(sheets->Item(4), nullptr);
  EXPECT_NE(sheets->Item(1)->Id(), sheets->Item(2)->Id());
}

// A rejected name leaves the sheet's old name in place. A name is accepted at up to 31 characters,
// when not empty, when no other sheet has it exactly, and when it holds none of [ ] : * ? / \.
TEST(XlsWorkbookSheets, NameRules) {
  struct TCase {
    std::u16string name;
    bool accepted;
  } cases[] = {
      {std::u16string(31, u'x'), true},
      {std::u16string(32, u'x'), false},
      {u"Sheet2", false},  // the other sheet's name
      {u"sheet2", true},   // exact comparison
      {u"", false},
      {u"a[b", false},
      {u"a]b", false},
      {u"a:b", false},
      {u"a*b", false},
      {u"a?b", false},
      {u"a/b", false},
      {u"a\\b", false},
      {u"Data 2024", true},
  };
  for (const TCase& c : cases) {
    auto book = TXLSWorkbook::Create();
    IXLSWorksheet* sheet = book->Worksheets()->Add();
    // The second sheet is named Sheet2, which gives the duplicate-name case something to collide
    // with.
    book->Worksheets()->Add();
    sheet->SetName(c.name);
    // Each case uses a new workbook so that an accepted name never blocks a later case.
    EXPECT_EQ(sheet->Name(), c.accepted ? c.name : u"Sheet1")
        << std::string(c.name.begin(), c.name.end());
  }
}

// Corners may come in either order and in lower case, and are normalised to top-left and
// bottom-right. AZ is column 26 + 26 = 52, index 51, and row 5000 is index 4999. A corner that
// fails to parse reads as A1, so every bad corner paired with C3 gives rows 0-2 and columns 0-2.
TEST(XlsWorkbookRange, CornersAreParsedAndNormalised) {
  struct TCase {
    const char16_t* first;
    const char16_t* last;
    int r1, c1, r2, c2;
  } cases[] = {
      {u"A1", u"AZ5000", 0, 0, 4999, 51}, {u"AZ5000", u"A1", 0, 0, 4999, 51},
      {u"az5000", u"b2", 1, 1, 4999, 51}, {u"IV65536", u"IV65536", 65535, 255, 65535, 255},
      {u"$A$1", u"C3", 0, 0, 2, 2},                                   // "$" is not accepted: A1
      {u"C3", u"IW1", 0, 0, 2, 2},                                    // column 257
      {u"C3", u"A65537", 0, 0, 2, 2},                                 // row 65537
      {u"C3", u"A0", 0, 0, 2, 2},         {u"C3", u"B", 0, 0, 2, 2},  // too short
      {u"C3", u"B2x", 0, 0, 2, 2},        {u"C3", u"1A", 0, 0, 2, 2},
  };
  TBook b;
  for (const TCase& c : cases) {
    auto range = b.sheet->Range(c.first, c.last);
    EXPECT_EQ(range->FirstRow(), c.r1);
    EXPECT_EQ(range->FirstColumn(), c.c1);
    EXPECT_EQ(range->LastRow(), c.r2);
    EXPECT_EQ(range->LastColumn(), c.c2);
  }
}

// Valid Item arguments are rows 1 to 65536 and columns 1 to 256; anything else throws
// TXLSException with this message.
TEST(XlsWorkbookRange, ItemOutsideTheSheetRaises) {
  TBook b;
  struct TCase {
    int row, column;
  } bad[] = {{65537, 1}, {1, 257}, {0, 1}, {1, 0}, {-5, 3}};
  for (const TCase& c : bad) {
    try {
      b.sheet->Cells()->Item(c.row, c.column);
      ADD_FAILURE() << c.row << "," << c.column;
    } catch (const TXLSException& error) {
      EXPECT_STREQ(error.what(), "Invalid row/column index");
    }
  }
  // Relative to the range's top-left cell; may reach outside the range.
  auto item = b.sheet->Range(u"B2", u"C3")->Item(3, 1);
  // B2 is index (1, 1), so Item(3, 1) lands on 1 + 3 - 1 = 3 and 1 + 1 - 1 = 1, a cell below the
  // range.
  EXPECT_EQ(item->FirstRow(), 3);
  EXPECT_EQ(item->FirstColumn(), 1);
  // From IV1, column 2 of the range would be the 257th column, past the sheet's edge.
  EXPECT_THROW(b.sheet->Range(u"IV1", u"IV1")->Item(1, 2), TXLSException);
  // Neither the failed lookups nor the ranges taken above created any cell.
  EXPECT_EQ(b.sheet->CellHeap().Count(), 0u);
}

// Each case first stores "previous", so the check also shows that the old string is released.
// Whole numbers become numbers, empty text, null and error values leave a blank, and one leading
// apostrophe is stripped and forces text. A leading "=" makes a formula only when it parses with
// known functions; otherwise the text stays as typed.
TEST(XlsWorkbookValue, AssignmentRules) {
  using TType = TXLSValue::TType;
  struct TCase {
    const char* label;
    TXLSValue value;
    TXLSCellKind kind;
    TXLSValue read;
  } cases[] = {
      {"double", 12.5, TXLSCellKind::kNumber, 12.5},
      {"int", 7, TXLSCellKind::kNumber, 7.0},
      {"int64", std::int64_t{1} << 40, TXLSCellKind::kNumber, 1099511627776.0},
      {"bool", true, TXLSCellKind::kBoolean, true},
      {"text", u"abc", TXLSCellKind::kText, u"abc"},
      {"empty text", u"", TXLSCellKind::kBlank, TXLSValue()},
      {"apostrophe", u"'123", TXLSCellKind::kText, u"123"},
      {"apostrophe formula", u"'=x", TXLSCellKind::kText, u"=x"},
      {"one apostrophe only", u"''a", TXLSCellKind::kText, u"'a"},
      {"formula", u"=1+1", TXLSCellKind::kFormula, TXLSValue()},
      {"broken formula", u"=(", TXLSCellKind::kText, u"=("},
      {"unknown function", u"=FOO(1)", TXLSCellKind::kText, u"=FOO(1)"},
      {"null", TXLSNull{}, TXLSCellKind::kBlank, TXLSValue()},
      {"error value", TXLSErrorValue{7}, TXLSCellKind::kBlank, TXLSValue()},
      {"empty", TXLSValue(), TXLSCellKind::kBlank, TXLSValue()},
  };
  for (const TCase& c : cases) {
    TBook b;
    auto cell = b.Cell(1, 1);
    cell->SetValue(u"previous");
    cell->SetValue(c.value);
    // Cell(1, 1) is heap position (0, 0).
    const TXLSCellRef* ref = b.sheet->CellHeap().Find(0, 0);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->kind, c.kind) << c.label;
    // A formula cell reads back here as an empty value, not as its text.
    EXPECT_EQ(cell->Value(), c.read) << c.label;
    // "previous" was released; only a text result holds a string.
    EXPECT_EQ(b.book->Strings().DistinctCount(), c.kind == TXLSCellKind::kText ? 1u : 0u)
        << c.label;
    EXPECT_EQ(cell->Value().Type() == TType::kEmpty, c.read.IsEmpty()) << c.label;
  }
}

// Empty text blanks the cell but keeps its format record. Text with a line feed turns on the wrap
// bit and marks alignment used, leaving the number format as it was.
TEST(XlsWorkbookValue, EmptyTextKeepsTheFormatAndLineFeedSetsWrap) {
  TBook b;
  auto cell = b.Cell(2, 2);
  cell->SetNumberFormat(u"0.00");
  // The format index is taken after SetNumberFormat, so it is the record holding "0.00".
  int format = b.sheet->CellHeap().Find(1, 1)->format;
  cell->SetValue(u"x");
  cell->SetValue(u"");
  EXPECT_EQ(b.sheet->CellHeap().Find(1, 1)->format, format);
  EXPECT_EQ(cell->NumberFormat(), u"0.00");

  cell->SetValue(u"two\nlines");
  const TXLSFormatRecord& record = b.book->Formats().At(b.sheet->CellHeap().Find(1, 1)->format);
  EXPECT_TRUE(record.alignment & kXlsWrapBit);
  EXPECT_TRUE(record.used_attributes & kXlsUsedAlignment);
  EXPECT_EQ(cell->NumberFormat(), u"0.00");
}

// Equal texts share one number: DistinctCount counts texts and TotalUses counts cells. Overwriting
// a text cell drops that use, and a number left with no uses is handed to the next new text.
TEST(XlsWorkbookValue, SharedStringsAreCountedAndReused) {
  TBook b;
  b.Cell(1, 1)->SetValue(u"same");
  b.Cell(1, 2)->SetValue(u"same");
  b.Cell(1, 3)->SetValue(u"other");
  TXLSStringTable& strings = b.book->Strings();
  EXPECT_EQ(strings.DistinctCount(), 2u);
  EXPECT_EQ(strings.TotalUses(), 3u);
  std::uint32_t other = b.sheet->CellHeap().Find(0, 2)->string;
  b.Cell(1, 3)->SetValue(1.0);
  EXPECT_EQ(strings.UseCount(other), 0);
  b.Cell(1, 4)->SetValue(u"new");  // takes the freed number
  EXPECT_EQ(b.sheet->CellHeap().Find(0, 3)->string, other);
  EXPECT_EQ(strings.Text(other), u"new");
}

// Many strings through growth, Reserve and deletions from the middle of
// probe runs: every live string keeps its number and is found again.
TEST(XlsWorkbookValue, StringTableKeepsNumbersThroughGrowthAndRelease) {
  TXLSStringTable strings;
  // The pair (i % 50, i / 50) picks the last two characters, so every i below 6000 gives a
  // distinct text. For example, i = 123 gives "s", four 'x', 'X' and U+0402.
  auto text = [](int i) {
    return u"s" + std::u16string(static_cast<std::size_t>(i % 7), u'x') +
           std::u16string(1, static_cast<char16_t>(u'A' + i % 50)) +
           std::u16string(1, static_cast<char16_t>(0x400 + i / 50));
  };
  constexpr int kCount = 6000;
  std::vector<std::uint32_t> numbers;
  for (int i = 0; i < kCount; ++i) {
    // Reserve is called with strings already in the table, so their numbers must survive it.
    if (i == 2000) strings.Reserve(3000);
    numbers.push_back(strings.Add(text(i)));
  }
  EXPECT_EQ(strings.DistinctCount(), static_cast<std::uint32_t>(kCount));
  // Releasing every third string leaves gaps in the middle of probe runs, which later lookups must
  // step over.
  for (int i = 0; i < kCount; i += 3) strings.Release(numbers[i]);
  for (int i = 0; i < kCount; ++i) {
    // Re-adding a live text finds its old number with a second use. A released text may come back
    // under any number, so only its text is checked.
    std::uint32_t number = strings.Add(text(i));
    if (i % 3 != 0) {
      EXPECT_EQ(number, numbers[i]) << i;
      EXPECT_EQ(strings.UseCount(number), 2) << i;
    }
    EXPECT_EQ(strings.Text(number), text(i)) << i;
  }
  EXPECT_EQ(strings.DistinctCount(), static_cast<std::uint32_t>(kCount));
  // Passing a precomputed Hash must find the same entry as the plain Add.
  EXPECT_EQ(strings.Add(text(5), TXLSStringTable::Hash(text(5))), numbers[5]);
}

// CellView gives what CellValue gives, its text a view of the shared string.
TEST(XlsWorkbookValue, CellViewMatchesCellValue) {
  using TType = TXLSValue::TType;
  TBook b;
  b.Cell(1, 1)->SetValue(12.5);
  b.Cell(1, 2)->SetValue(u"text");
  b.Cell(1, 3)->SetValue(true);
  b.Cell(1, 4)->SetValue(XlsDateFromParts(2009, 9, 25));
  b.Cell(1, 5)->SetValue(40081.0);
  b.Cell(1, 5)->SetNumberFormat(u"D-MM-YY");
  b.Cell(1, 6)->SetValue(u"=1+1");
  b.Cell(1, 7)->SetNumberFormat(u"0.00");  // a blank cell
  // Column 4 is a number under a date format and reads as a date, column 6 is a blank cell with
  // only a format, and columns 7 and 8 have no cell at all.
  for (int column = 0; column < 9; ++column) {
    TXLSValue value = b.sheet->CellValue(0, column);
    TXLSCellView view = b.sheet->CellView(0, column);
    ASSERT_EQ(view.Type(), value.Type()) << column;
    EXPECT_EQ(view.ToValue(), value) << column;
    switch (value.Type()) {
      case TType::kNumber:
        EXPECT_EQ(view.Number(), value.Number()) << column;
        break;
      case TType::kDate:
        EXPECT_EQ(view.Date(), value.Date()) << column;
        break;
      case TType::kBoolean:
        EXPECT_EQ(view.Boolean(), value.Boolean()) << column;
        break;
      case TType::kText:
        EXPECT_EQ(view.Text(), value.Text()) << column;
        // The view's text points into the string table's own storage rather than a copy.
        EXPECT_EQ(view.Text().data(),
                  b.book->Strings().Text(b.sheet->CellHeap().Find(0, column)->string).data());
        break;
      default:
        EXPECT_TRUE(view.IsEmpty()) << column;
        break;
    }
  }
  // An error value has no cell to come from, so the view is built from it directly and must give
  // it back unchanged.
  EXPECT_EQ(TXLSCellView(TXLSErrorValue{42}).ToValue(), TXLSValue(TXLSErrorValue{42}));
}

// Serials run one below the day number until February 1900 ends, because the series counts a 29
// February 1900. From serial 61, 1 March, the two agree. The time 14:05:33 adds 50733 / 86400,
// about 0.5872, to the serial.
TEST(XlsWorkbookValue, DatesCountTheMissingLeapDay) {
  struct TCase {
    int year, month, day;
    double serial;
  } cases[] = {
      {1900, 1, 1, 1},    // day number 2
      {1900, 2, 28, 59},  // day number 60
      {1900, 3, 1, 61},   // day number 61: no adjustment from here on
      {2009, 9, 25, 40081},
  };
  for (const TCase& c : cases) {
    TBook b;
    TXLSDate date = XlsDateFromParts(c.year, c.month, c.day, 14, 5, 33);
    b.Cell(1, 1)->SetValue(date);
    const TXLSCellRef* ref = b.sheet->CellHeap().Find(0, 0);
    EXPECT_EQ(ref->kind, TXLSCellKind::kDate);
    EXPECT_NEAR(ref->value, c.serial + (14 * 3600 + 5 * 60 + 33) / 86400.0, 1e-9) << c.year;
    TXLSValue read = b.Cell(1, 1)->Value();
    ASSERT_EQ(read.Type(), TXLSValue::TType::kDate);
    TXLSDateParts parts = XlsDateToParts(read.Date());
    EXPECT_EQ(parts, (TXLSDateParts{c.year, c.month, c.day, 14, 5, 33, 0}));
  }
}

// Under D-MM-YY the stored 12.5 is read as serial 12, 12 January 1900, plus half a day, 12:00.
TEST(XlsWorkbookValue, NumberUnderADateFormatReadsAsDate) {
  TBook b;
  auto cell = b.Cell(1, 1);
  cell->SetValue(12.5);
  EXPECT_EQ(cell->Value(), TXLSValue(12.5));
  cell->SetNumberFormat(u"D-MM-YY");
  TXLSValue read = cell->Value();
  ASSERT_EQ(read.Type(), TXLSValue::TType::kDate);
  EXPECT_EQ(XlsDateToParts(read.Date()), (TXLSDateParts{1900, 1, 12, 12, 0, 0, 0}));
}

// Built-in texts map to their built-in indexes, and each new text gets the next index from 164 on.
// Asking for a known text again returns its existing index. IsDateFormat follows the text, not the
// index range.
TEST(XlsWorkbookFormats, NumberFormatTexts) {
  struct TCase {
    const char16_t* text;
    int index;
    bool date;
  } cases[] = {
      {u"@", 49, false},        {u"General", 0, false},
      {u"0.000", 164, false},   {u"yyyy-mm-dd", 165, true},
      {u"0.000", 164, false},                                               // found again
      {u"D-MM-YY", 15, true},   {u"(\"$\"#,##0_);(\"$\"#,##0)", 5, false},  // the override at 5
      {u"[h]:mm:ss", 46, true},
  };
  TBook b;
  for (const TCase& c : cases) {
    auto cell = b.Cell(1, 1);
    cell->SetNumberFormat(c.text);
    EXPECT_EQ(cell->NumberFormat(), c.text);
    int format = b.sheet->CellHeap().Find(0, 0)->format;
    EXPECT_EQ(b.book->Formats().At(format).number_format, c.index);
    EXPECT_EQ(b.book->Formats().IsDateFormat(format), c.date);
  }
  // An untouched position reads the default cell format.
  EXPECT_EQ(b.Cell(9, 9)->NumberFormat(), u"General");
}

TEST(XlsWorkbookFormats, FontSizeAndBold) {
  TBook b;
  TXLSXFList& formats = b.book->Formats();
  b.sheet->Range(u"A1", u"B2")->Font()->SetSize(10);
  EXPECT_EQ(formats.Fonts().Count(), 4);  // equal to built-in font 0
  EXPECT_EQ(formats.Count(), 22);         // but the font-used flag makes a new record
  b.sheet->Range(u"A1", u"B1")->Font()->SetBold(true);
  EXPECT_EQ(formats.Fonts().Count(), 5);
  EXPECT_TRUE(b.sheet->Range(u"A1", u"A1")->Font()->Bold());
  EXPECT_FALSE(b.sheet->Range(u"A2", u"A2")->Font()->Bold());
  b.sheet->Range(u"A2", u"A2")->Font()->SetSize(12.26f);
  // Sizes are kept in twentieths of a point: 12.26 × 20 = 245.2 is stored as 245, which reads back
  // as 12.25.
  EXPECT_EQ(b.sheet->Range(u"A2", u"A2")->Font()->Size(), 12.25f);  // 245 twips
  // Use counts follow the cells.
  int bold_record = b.sheet->CellHeap().Find(0, 0)->format;
  // A1 and B1 share the bold record.
  EXPECT_EQ(formats.UseCount(bold_record), 2);
  EXPECT_EQ(formats.UseCount(21), 1);  // B2 only
}

// A1:AZ5000 is 5000 rows × 52 columns = 260000 cells, all created by the formatting calls.
// SetBold(false) matches the current state, so it adds no record.
TEST(XlsWorkbookFormats, FormattingARectangleCreatesItsCellsWithFewRecords) {
  TBook b;
  auto range = b.sheet->Range(u"A1", u"AZ5000");
  range->Font()->SetSize(10);
  range->Font()->SetBold(false);
  range->SetNumberFormat(u"@");
  EXPECT_EQ(b.sheet->CellHeap().Count(), 260000u);
  EXPECT_EQ(b.book->Formats().Count(), 23);  // size -> 21, "@" -> 22
  EXPECT_EQ(b.sheet->CellHeap().LastRow(), 4999);
  EXPECT_EQ(b.sheet->CellHeap().LastColumn(), 51);
  EXPECT_EQ(b.sheet->Rows().Find(4999)->last_column, 51);
  EXPECT_EQ(b.book->Formats().UseCount(22), 260000);
  // Record 21 stays in the list but has no uses once "@" moves every cell to record 22.
  EXPECT_EQ(b.book->Formats().UseCount(21), 0);
}

// A range spanning all 65536 rows of a column sets the column's format. It changes only the cells
// that already exist, and cells created later in that column start from it.
TEST(XlsWorkbookFormats, WholeColumnFormatIsInheritedByNewCells) {
  TBook b;
  b.Cell(3, 2)->SetValue(1.0);  // existing cell in column B
  b.sheet->Range(u"B1", u"B65536")->SetNumberFormat(u"0.0");
  EXPECT_EQ(b.sheet->CellHeap().Count(), 1u);  // only existing cells change
  EXPECT_EQ(b.Cell(3, 2)->NumberFormat(), u"0.0");
  EXPECT_EQ(b.Cell(100, 2)->NumberFormat(), u"0.0");  // column format, no cell
  b.Cell(100, 2)->SetValue(2.0);
  // Column(1) is 0-based, so it is column B.
  EXPECT_EQ(b.sheet->CellHeap().Find(99, 1)->format, b.sheet->Column(1).format);
  EXPECT_EQ(b.Cell(100, 3)->NumberFormat(), u"General");
}

// The expected units are the writer's fixed results for these widths. Widths of 255 or more clamp
// to 255 * 256 + 182, and negative widths give 0.
TEST(XlsWorkbookColumns, WidthUnits) {
  struct TCase {
    double width;
    int units;
  } cases[] = {
      {15, 4022}, {300, 255 * 256 + 182}, {255, 255 * 256 + 182}, {0.5, 230}, {0, 0}, {8.43, 2340},
      {-3, 0}};
  for (const TCase& c : cases) {
    TBook b;
    b.sheet->Range(u"A1", u"C1")->SetColumnWidth(c.width);
    EXPECT_EQ(b.sheet->Column(2).width, c.units) << c.width;
    // A1:C1 covers columns 0 to 2; Column(2) is C, and D beyond the range gets no column entry.
    EXPECT_FALSE(b.sheet->Column(3).exists);
  }
  TBook b;
  // An untouched column reads the default width of 8.43.
  EXPECT_DOUBLE_EQ(b.Cell(1, 1)->ColumnWidth(), 8.43);
  b.sheet->Range(u"A1", u"A1")->SetColumnWidth(15);
  EXPECT_DOUBLE_EQ(b.Cell(1, 1)->ColumnWidth(), 15);
  EXPECT_DOUBLE_EQ(XlsColumnUnitsToWidth(230), 0.5);
}

// The whole SetValue counts as one change. Positions of A1:C3 outside the 2 × 2 array read the
// text "#N/D", and the array fills in row order, so C... B2 holds 4.
TEST(XlsWorkbookValue, ArraysFillRangesAndChangesAreCounted) {
  TBook b;
  TXLSValueArray array{2, 2, 2, {1, 2, 3, 4}};
  std::uint64_t before = b.book->ChangeCount();
  b.sheet->Range(u"A1", u"C3")->SetValue(array);
  EXPECT_EQ(b.book->ChangeCount(), before + 1);
  EXPECT_EQ(b.Cell(2, 2)->Value(), TXLSValue(4.0));
  EXPECT_EQ(b.Cell(1, 3)->Value(), TXLSValue(u"#N/D"));
  EXPECT_EQ(b.Cell(3, 1)->Value(), TXLSValue(u"#N/D"));

  TXLSValueArray row{1, 1, 2, {u"x", u"y"}};  // one row repeats downwards
  b.sheet->Range(u"E1", u"F3")->SetValue(row);
  EXPECT_EQ(b.Cell(3, 6)->Value(), TXLSValue(u"y"));

  // Reading A1:B2 returns a 2 × 2 array in the same row order, with A2 at (1, 0) holding 3.
  TXLSValue read = b.sheet->Range(u"A1", u"B2")->Value();
  ASSERT_EQ(read.Type(), TXLSValue::TType::kArray);
  EXPECT_EQ(read.Array().rows, 2);
  EXPECT_EQ(read.Array().At(1, 0), TXLSValue(3.0));
}

// RefersTo re-renders the stored formula rather than echoing the input. Sheet names come back
// quoted, rectangles are normalised to top-left first, and 3D ranges keep both sheet names.
TEST(XlsWorkbookNames, RefersToRendering) {
  auto book = TXLSWorkbook::Create();
  IXLSWorksheet* data = book->Worksheets()->Add();
  data->SetName(u"Data");
  book->Worksheets()->Add()->SetName(u"Last");
  struct TCase {
    const char16_t* name;
    const char16_t* text;
    const char16_t* refers_to;
  } cases[] = {
      {u"One", u"=Data!$B$3", u"='Data'!$B$3"},
      {u"Box", u"='Data'!$C$9:$A$1", u"='Data'!$A$1:$C$9"},
      {u"Mixed", u"Data!B$3", u"='Data'!B$3"},
      {u"Both", u"='Data':'Last'!$A$1", u"='Data':'Last'!$A$1"},
      {u"Both2", u"Data:Last!$A$1:$B$2", u"='Data':'Last'!$A$1:$B$2"},
  };
  for (const TCase& c : cases) {
    TXLSCustomName* name = book->CustomNames().Add(c.name);
    ASSERT_TRUE(book->SetNameRefersTo(name, c.text)) << std::u16string(c.name).size();
  }
  book->CustomNames().Add(u"Empty");
  // A name given a sheet's Id is local to it. It can still take a formula, but it is not listed in
  // Names().
  TXLSCustomName* local = book->CustomNames().Add(u"Local", data->Id());
  ASSERT_TRUE(book->SetNameRefersTo(local, u"=Data!$A$1"));
  EXPECT_FALSE(book->SetNameRefersTo(local, u"=$A$1"));  // names need a sheet
  EXPECT_FALSE(book->SetNameRefersTo(local, u"=Nowhere!$A$1"));
  // Adding a name that already exists returns null.
  EXPECT_EQ(book->CustomNames().Add(u"One"), nullptr);

  auto names = book->Names();
  ASSERT_EQ(names->Count(), 6);  // the local name is not listed
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Names are numbered from 1 in the order they were added, and lookup by text matches case
    // exactly.
    auto by_position = names->Item(static_cast<int>(i + 1));
    ASSERT_NE(by_position, nullptr);
    EXPECT_EQ(by_position->Name(), cases[i].name);
    EXPECT_EQ(by_position->RefersTo(), cases[i].refers_to);
    EXPECT_EQ(names->Item(cases[i].name)->RefersTo(), cases[i].refers_to);
  }
  // A name that never got a formula renders as empty text.
  EXPECT_EQ(names->Item(u"Empty")->RefersTo(), u"");
  EXPECT_EQ(names->Item(u"Local"), nullptr);
  EXPECT_EQ(names->Item(u"one"), nullptr);
  EXPECT_EQ(names->Item(0), nullptr);
  EXPECT_EQ(names->Item(7), nullptr);

  // A reference whose sheet is gone renders as #REF!.
  TXLSFormula gone;
  TXLSToken token;
  token.kind = TXLSTokenKind::kReference;
  token.sheet_first = token.sheet_last = 99;
  gone.tokens.push_back(token);
  TXLSCustomName* lost = book->CustomNames().Add(u"Lost");
  lost->SetFormula(gone);
  EXPECT_EQ(names->Item(u"Lost")->RefersTo(), u"=#REF!");
}

// Merge marks the cells it covers and no others, new cells inside included;
// it costs the cells covered, not the positions: 64 whole-sheet merges take
// milliseconds where visiting each position took seconds.
TEST(XlsWorkbookMerge, MarksTheCoveredCellsAtTheirCost) {
  TBook t;
  // B2:D4 with cells inside, around it, and a row (3) whose used columns
  // span the merge without a cell inside it.
  const std::pair<int, int> inside[] = {{1, 1}, {2, 2}, {3, 3}};
  const std::pair<int, int> outside[] = {{0, 0}, {2, 0}, {2, 4}, {3, 4}, {4, 2}};
  for (auto [r, c] : inside) t.Cell(r + 1, c + 1)->SetValue(r * 10 + c);
  for (auto [r, c] : outside) t.Cell(r + 1, c + 1)->SetValue(r * 10 + c);
  // The merge rectangle is given in 0-based indexes and here covers rows and columns 1 to 3. Merge
  // returns false when a rectangle overlaps an existing merge.
  ASSERT_TRUE(t.sheet->Merge({1, 1, 3, 3}));
  for (auto [r, c] : inside) EXPECT_TRUE(t.sheet->CellHeap().Find(r, c)->merged) << r << c;
  for (auto [r, c] : outside) EXPECT_FALSE(t.sheet->CellHeap().Find(r, c)->merged) << r << c;
  // Index (2, 1) is inside the merge but had no cell; creating it afterwards still marks it as
  // merged.
  EXPECT_TRUE(t.sheet->GetOrCreateCell(2, 1)->merged);
  EXPECT_FALSE(t.sheet->Merge({3, 3, 5, 5}));  // overlaps

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 64; ++i) {
    IXLSWorksheet* sheet = t.book->Worksheets()->Add();
    sheet->Cells()->Item(1, 1)->SetValue(u"frame");
    // Item is 1-based, so this is the sheet's last cell. Each sheet therefore has just two cells,
    // and the whole-sheet merge needs to visit only those.
    sheet->Cells()->Item(kXlsMaxRows, kXlsMaxColumns)->SetValue(1);
    ASSERT_TRUE(sheet->Merge({0, 0, kXlsMaxRows - 1, kXlsMaxColumns - 1}));
    EXPECT_TRUE(sheet->CellHeap().Find(kXlsMaxRows - 1, kXlsMaxColumns - 1)->merged);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Close on a new book gives 1, Save on a book that was never saved gives -4, and SaveAs with an
// empty or all-space name gives -1.
TEST(XlsWorkbookFile, ResultCodesWithoutWriting) {
  auto book = TXLSWorkbook::Create();
  EXPECT_EQ(book->Close(), 1);
  EXPECT_EQ(book->Save(), -4);
  EXPECT_EQ(book->SaveAs(u""), -1);
  EXPECT_EQ(book->SaveAs(u"   "), -1);
  EXPECT_EQ(book->Worksheets()->Count(), 0);  // nothing was written
}

}  // namespace
}  // namespace velmora
