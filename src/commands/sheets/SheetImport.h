#pragma once
// Reading a sheet back as rows: the part of /importexcel that works on the
// open workbook. Row 1 names the columns; each following row is a record,
// up to the first row whose columns 1 to 5 are all empty.
//
// Element names are the header texts exactly as they stand, not escaped and
// not checked: a header that is no XML name (empty, with a blank or "<",
// starting with a digit as the number 2009 does) gives a document that XML
// parsers refuse, while front ends that read it line by line take it as
// it is. Error values (#DIV/0! from a formula) are written as Excel shows
// them.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "workbook/XlsWorkbook.h"

namespace velmora {

// The text of a cell under the plain rule: empty for an empty cell, a text
// cell's text, a number in general notation (FormatFloat), a date as
// "9/25/2009 2:05:33 PM" (no time part at midnight), "True" or "False", an
// error value as Excel shows it ("#DIV/0!"). Host text. False when there is
// no text to give: a date outside the years 1 to 9999, an unknown error code.
bool PlainCellText(const TXLSCellView& value, std::string* text);

// The text of a cell under the date rule: its value read as a day number
// and written as "yyyy-mm-dd". An empty cell is day 0 (1899-12-30); a text
// counts when it reads as a number (ParseNumber) or as a date the plain rule
// writes ("9/25/2009", with or without "2:05:33 PM"). False for anything
// else (other texts, booleans, error values) and for a day outside the
// years 1 to 9999.
bool DateCellText(const TXLSCellView& value, std::string* text);

// Whether a number format text takes the date rule: it contains "MM" or
// "YY" (upper-case letters only).
bool TakesDateRule(std::u16string_view number_format);

// One sheet read as a ListData document. `workbook` and `sheet` must outlive
// this object and stay unchanged while it is used.
class TSheetImport {
 public:
  // Reads the header row: the column count is the last of columns 1 to 300
  // whose row-1 cell has a non-empty plain text (cells beyond the sheet's
  // 256 columns count as empty); empty header cells before it are columns
  // with the empty name.
  TSheetImport(const TXLSWorkbook& workbook, const IXLSWorksheet& sheet);

  int FieldCount() const { return static_cast<int>(names_.size()); }

  // The document: "<ListData>", for each data row "<Record>", one
  // "<name>text</name>" line per column (the text XML-escaped, the name as
  // it is; an element is empty when its cell has no text under its rule),
  // "</Record>", and "</ListData>", every line ended by CR LF. A sheet
  // without data rows gives "<ListData>" and "</ListData>" only.
  std::string ListData() const;

  // The same document in pieces: appended to `out`, and whenever `out` holds
  // `piece_size` bytes or more after a record, and once at the end,
  // `flush(out)` is called, which takes the text out of `out` (and may
  // clear it).
  void WriteListData(std::string& out, std::size_t piece_size,
                     const std::function<void(std::string&)>& flush) const;

 private:
  // Whether row `row` (0-based) is a data row: one of its columns 1 to 5
  // has a non-empty plain text.
  bool IsDataRow(int row) const;
  // The value of a cell (0-based position); false when it cannot be read
  // (a number in a date format outside the days the model reads).
  bool ReadCell(int row, int column, TXLSCellView* value) const;
  // Whether a cell can be read and has a non-empty plain text.
  bool HasText(int row, int column) const;

  const TXLSWorkbook& workbook_;
  const IXLSWorksheet& sheet_;
  std::vector<std::string> names_;  // header texts, host text
};

}  // namespace velmora
