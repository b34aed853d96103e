/*
 * Turns the export lines of /getexcel into a one-sheet BIFF8 workbook. The first 5000 rows of
 * columns A to AZ are formatted as 10-point text, columns whose header reads as numeric get the
 * General format, and row 1 is bold. SplitExportLine breaks each line into fields. A field in a
 * numeric column that parses as a number is stored as a number, and every other field as converted
 * text. ExportLine builds the lines that this splitter takes apart.
 */
#include "commands/sheets/CsvToWorkbook.h"

#include <array>
#include <exception>
#include <optional>

#include "text/CodePage.h"
#include "text/ValueText.h"
#include "workbook/XlsWorkbook.h"

namespace velmora {

namespace {

// The separator between fields: double quote, comma, double quote.
constexpr std::string_view kFieldSeparator = "\",\"";

// True when `header` is `word` or contains a blank followed by `word`.
bool EqualsOrFollowsBlank(std::string_view header, std::string_view word) {
  if (header == word) return true;
  for (std::size_t at = header.find(word, 1); at != std::string_view::npos;
       at = header.find(word, at + 1)) {
    if (header[at - 1] == ' ') return true;
  }
  return false;
}

}  // namespace

std::string ExportLine(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) line.push_back(',');
    line.push_back('"');
    line.append(fields[i]);
    line.push_back('"');
  }
  return line;
}

void SplitExportLine(std::string_view line, std::vector<std::string>* pieces) {
  std::string wrapped;
  wrapped.reserve(line.size() + 4);
  // Wrapping puts a separator at each end: "a","b" becomes ","a","b"," and splits into "", "a",
  // "b" and "", so field c sits at pieces[c].
  wrapped.append("\",").append(line).append(",\"");
  const std::string_view text = wrapped;
  // One left-to-right pass: a separator or a line break ends a piece. The
  // separator holds no CR or LF, so finding separators first and line breaks
  // afterwards (the splitter's definition) cuts at the same places.
  std::size_t count = 0;
  const auto next_piece = [pieces, &count]() -> std::string& {
    // Existing strings are cleared and reused instead of reallocated; the vector grows only for a
    // line with more pieces than before.
    if (count == pieces->size()) pieces->emplace_back();
    std::string& piece = (*pieces)[count++];
    piece.clear();
    return piece;
  };
  std::string* piece = &next_piece();
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t stop = text.find_first_of("\"\r\n\\", i);
    if (stop == std::string_view::npos) {
      piece->append(text.substr(i));
      break;
    }
    piece->append(text.substr(i, stop - i));
    i = stop;
    const char c = text[i];
    if (c == '"' && text.substr(i, kFieldSeparator.size()) == kFieldSeparator) {
      piece = &next_piece();
      i += kFieldSeparator.size();
    } else if (c == '\r' || c == '\n') {
      piece = &next_piece();
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
    } else {
      // A double quote that does not start a separator stays in the piece as text.
      piece->push_back(c);
      if (c == '\\') piece->push_back('\\');
      ++i;
    }
  }
  // Drops pieces left over from an earlier line that had more pieces.
  pieces->resize(count);
}

bool IsNumericColumnHeader(std::string_view header) {
  for (std::string_view word : {"Value", "Hits", "Turns", "Cost", "Price"}) {
    if (EqualsOrFollowsBlank(header, word)) return true;
  }
  return header == "Quantity" || header == " Quantity" || header == " Qty";
}

bool CsvToWorkbook(const std::vector<std::string>& lines, std::string_view path) {
  TXLSWorkbook book;
  IXLSWorksheet* sheet = book.Worksheets()->Add();
  sheet->SetName(u"Data");
  {
    std::shared_ptr<IXLSRange> rectangle =
        sheet->RangeAt(1, 1, kExportFormattedRows, kExportColumns);
    rectangle->Font()->SetSize(10);
    rectangle->Font()->SetBold(false);
    rectangle->SetNumberFormat(u"@");
    rectangle->SetColumnWidth(kExportColumnWidth);
  }
  std::vector<std::string> pieces;
  std::array<bool, kExportColumns + 1> numeric{};
  if (!lines.empty()) SplitExportLine(lines.front(), &pieces);
  for (int c = 1; c <= kExportColumns; ++c) {
    const std::string_view header =
        static_cast<std::size_t>(c) < pieces.size() ? std::string_view(pieces[c]) : "";
    numeric[c] = IsNumericColumnHeader(header);
    if (numeric[c]) sheet->RangeAt(1, c, kExportFormattedRows, c)->SetNumberFormat(u"General");
  }
  sheet->RangeAt(1, 1, 1, kExportColumns)->Font()->SetBold(true);

  const std::size_t row_count =
      std::min(lines.size(), static_cast<std::size_t>(kXlsMaxRows));  // rows past the sheet
  for (std::size_t r = 0; r < row_count; ++r) {
    SplitExportLine(lines[r], &pieces);
    // Piece 0 is skipped, the trailing empty piece from the wrapping is passed over by the
    // empty-field check, and columns past 52 are dropped.
    const int last = std::min(static_cast<int>(pieces.size()) - 1, kExportColumns);
    for (int c = 1; c <= last; ++c) {
      const std::string& field = pieces[static_cast<std::size_t>(c)];
      // An empty field leaves its cell blank: nothing to assign.
      if (field.empty()) continue;
      try {
        // Rows and columns are 0-based here, so line r and field c land in row r, column c - 1.
        TXLSCellRef* cell = sheet->GetOrCreateCell(static_cast<int>(r), c - 1);
        std::optional<double> number;
        // A field in a numeric column is still stored as text when it does not parse as a number.
        if (numeric[c]) number = ParseNumber(field);
        if (number) {
          sheet->AssignCell(cell, TXLSValue(*number));
        } else {
          sheet->AssignCell(cell, TXLSValue(HostToUtf16(field)));
        }
      } catch (const std::exception&) {
        // A cell that cannot be filled stays as it is; the others go on.
      }
    }
  }
  book.CountChange();
  // True only when SaveAs reports kXlsOk.
  return book.SaveAs(HostToUtf16(path)) == kXlsOk;
}

}  // namespace velmora
