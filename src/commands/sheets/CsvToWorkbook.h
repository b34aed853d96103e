#pragma once
// The export layout of /getexcel: a query's rows as quoted text lines (the
// export lines) and CsvToWorkbook, which lays them out on a sheet "Data"
// with fixed formats and saves the workbook. All texts are host text
// (Windows-1252 bytes).

#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// The formatted rectangle: columns A to AZ, rows 1 to 5000. Columns after
// the 52nd are not written at all; rows after the 5000th keep the default
// format.
inline constexpr int kExportColumns = 52;
inline constexpr int kExportFormattedRows = 5000;
// Column width of A to AZ, in characters.
inline constexpr double kExportColumnWidth = 15;

// One export line: every field between double quotes, joined by commas.
// Nothing inside a field is escaped or doubled.
std::string ExportLine(const std::vector<std::string>& fields);

// The pieces of one export line as the field splitter sees them: the line is
// wrapped as "," + line + ","  and split at every "," (double quote, comma,
// double quote) and at every line break (CR LF, CR or LF). Piece 0 is the
// empty piece before the first separator, so pieces[c] is field c (1-based
// column); a field past the last piece is the empty text. Backslashes are
// doubled in every piece. `pieces` is overwritten; reusing one vector line
// after line saves most allocations.
void SplitExportLine(std::string_view line, std::vector<std::string>* pieces);

// Whether a column with this header text holds numbers: "Value", "Hits",
// "Turns", "Cost" and "Price" when equal to the header or contained in it
// after a blank; "Quantity" and " Quantity" by equality only; " Qty" (with
// the blank) by equality only. Letter case counts.
bool IsNumericColumnHeader(std::string_view header);

// Builds the export workbook from `lines` (the header line first) and saves
// it at `path` (host text; "\" separates folders) in BIFF8. True when the
// file was written. A cell that cannot be filled is left unset; rows past
// the sheet's last row are left out.
bool CsvToWorkbook(const std::vector<std::string>& lines, std::string_view path);

}  // namespace velmora
