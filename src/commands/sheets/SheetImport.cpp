/*
 * Turns the cells of one worksheet into text and into a ListData document. ReadCell reads each
 * cell and also flags a number the model could not read as a date. HasText and IsDataRow use it to
 * find where records end, and the constructor uses it to read the header. WriteListData chooses,
 * per cell format, the date rule (DateCellText, yyyy-mm-dd) or the plain rule (PlainCellText and
 * AppendNumber), caching each format's traits. It hands the growing text to a flush callback after
 * any record that reaches the piece size.
 */
#include "commands/sheets/SheetImport.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include "text/CodePage.h"
#include "text/Tools.h"
#include "text/ValueText.h"
#include "workbook/XlsValue.h"

namespace velmora {

namespace {

// The constructor caps this again at kXlsMaxColumns.
constexpr int kHeaderColumns = 300;
// Only these first columns decide whether a row is a record, so a row with data only further right
// ends the document.
constexpr int kKeyColumns = 5;

// Day numbers of 0001-01-01 and of the day after 9999-12-31.
constexpr double kFirstDay = -693593.0;
constexpr double kDayAfterLast = 2958466.0;

// Calendar parts of a day number within the years 1 to 9999.
std::optional<TXLSDateParts> DayParts(double days) {
  // Rounding to the millisecond may still carry a day over an edge.
  if (!std::isfinite(days) || days <= kFirstDay - 1 || days >= kDayAfterLast) return std::nullopt;
  // The range is checked both before and after conversion. The first test keeps the converter's
  // input near the valid days, with one day of slack below the first; the year test catches
  // rounding that carries over an edge.
  const TXLSDateParts parts = XlsDateToParts(TXLSDate{days});
  if (parts.year < 1 || parts.year > 9999) return std::nullopt;
  return parts;
}

// An unknown code gives an empty view, which PlainCellText turns into a false result.
std::string_view ErrorText(std::uint8_t code) {
  switch (code) {
    case 0:
      return "#NULL!";
    case 7:
      return "#DIV/0!";
    case 15:
      return "#VALUE!";
    case 23:
      return "#REF!";
    case 29:
      return "#NAME?";
    case 36:
      return "#NUM!";
    case 42:
      return "#N/A";
    default:
      return {};
  }
}

// Reads an unsigned decimal number of 1 to `max_digits` digits at `at`.
bool ReadDigits(std::string_view text, std::size_t* at, int max_digits, int* value) {
  std::size_t i = *at;
  int result = 0;
  // At most max_digits digits are taken. For "123/…" with 2 it stops after "12", and the following
  // ReadChar for '/' then fails on "3".
  while (i < text.size() && i - *at < static_cast<std::size_t>(max_digits) && text[i] >= '0' &&
         text[i] <= '9') {
    result = result * 10 + (text[i] - '0');
    ++i;
  }
  // With no digit at `at`, the read fails and `at` does not move.
  if (i == *at) return false;
  *at = i;
  *value = result;
  return true;
}

bool ReadChar(std::string_view text, std::size_t* at, char c) {
  if (*at >= text.size() || text[*at] != c) return false;
  ++*at;
  return true;
}

// A day number from the form FormatDate and FormatDateTime write:
// "M/D/YYYY", optionally followed by " h:mm:ss AM" or " h:mm:ss PM".
std::optional<double> ParseDateText(std::string_view text) {
  std::size_t at = 0;
  int month = 0, day = 0, year = 0;
  if (!ReadDigits(text, &at, 2, &month) || !ReadChar(text, &at, '/') ||
      !ReadDigits(text, &at, 2, &day) || !ReadChar(text, &at, '/') ||
      !ReadDigits(text, &at, 4, &year)) {
    return std::nullopt;
  }
  static constexpr int kMonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // kMonthDays always allows February 29; the leap test then rejects it in years such as 1900,
  // which is divisible by 100 but not by 400.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] ||
      (month == 2 && day == 29 && !leap)) {
    return std::nullopt;
  }
  int hour = 0, minute = 0, second = 0;
  // Any text left after the year must be exactly the time part; anything else, even a trailing
  // blank, fails.
  if (at < text.size()) {
    // The size test requires exactly two characters after the last blank: "A" or "P", then "M".
    if (!ReadChar(text, &at, ' ') || !ReadDigits(text, &at, 2, &hour) ||
        !ReadChar(text, &at, ':') || !ReadDigits(text, &at, 2, &minute) ||
        !ReadChar(text, &at, ':') || !ReadDigits(text, &at, 2, &second) ||
        !ReadChar(text, &at, ' ') || text.size() - at != 2 || text[at + 1] != 'M' ||
        (text[at] != 'A' && text[at] != 'P')) {
      return std::nullopt;
    }
    if (hour < 1 || hour > 12 || minute > 59 || second > 59) return std::nullopt;
    // Converts the 12-hour clock: 12 AM becomes 0, 12 PM stays 12, and 1 PM becomes 1 % 12 + 12 =
    // 13.
    hour = hour % 12 + (text[at] == 'P' ? 12 : 0);
  }
  return XlsDateFromParts(year, month, day, hour, minute, second).days;
}

// Appends FormatFloat(value). Whole numbers below 1E15 are their decimal
// digits; a number whose shortest exact form has at most 15 significant
// digits has those digits after rounding to 15 as well (when it is a normal
// number, whose exact form is that close to it), laid out as
// FormatFloat lays them out; the others go through FormatFloat.
void AppendNumber(std::string& out, double value) {
  char buffer[32];
  // Whole numbers below 1e15 fit an int64 exactly, so 42.0 is written as "42" and -7.0 as "-7".
  if (value == std::trunc(value) && std::fabs(value) < 1e15) {
    const auto end =
        std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(value)).ptr;
    out.append(buffer, static_cast<std::size_t>(end - buffer));
    return;
  }
  // Subnormal numbers carry fewer digits than 15: rounding may add some.
  if (!std::isnormal(value)) {
    out += FormatFloat(value);
    return;
  }
  // d[.ddd]e[+-]x, shortest.
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e_pos = scientific.find('e');
  const bool negative = scientific.front() == '-';
  char digits[24];
  std::size_t count = 0;
  // Collects the mantissa digits and drops the sign and the point: "-1.25e+03" gives 125.
  for (char c : scientific.substr(0, e_pos)) {
    if (c >= '0' && c <= '9') digits[count++] = c;
  }
  if (count > 15) {
    out += FormatFloat(value);
    return;
  }
  while (count > 1 && digits[count - 1] == '0') --count;
  int exponent = 0;
  // from_chars does not accept a leading '+', so it is skipped; a '-' is left for from_chars to
  // read.
  const std::size_t exponent_start = e_pos + (scientific[e_pos + 1] == '+' ? 2 : 1);
  std::from_chars(scientific.data() + exponent_start, scientific.data() + scientific.size(),
                  exponent);
  if (negative) out.push_back('-');
  const std::string_view kept(digits, count);
  // Exponents from -5 to 14 use fixed notation. 1.25e-3 gives "0." plus -(-3)-1 = 2 zeros plus
  // "125", that is "0.00125". 1.25e+1 has 2 integer digits and gives "12.5".
  if (exponent >= -5 && exponent < 15) {
    if (exponent < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(kept);
    } else {
      const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
      if (count <= integer_digits) {
        out.append(kept);
        out.append(integer_digits - count, '0');
      } else {
        out.append(kept.substr(0, integer_digits));
        out.push_back('.');
        out.append(kept.substr(integer_digits));
      }
    }
    return;
  }
  // Other exponents give a mantissa, "E" and the exponent with no '+' or padding: 1.5e+20 becomes
  // "1.5E20" and 2e-7 becomes "2E-7".
  out.push_back(kept.front());
  if (count > 1) {
    out.push_back('.');
    out.append(kept.substr(1));
  }
  out.push_back('E');
  const auto exponent_end = std::to_chars(buffer, buffer + sizeof buffer, exponent).ptr;
  out.append(buffer, static_cast<std::size_t>(exponent_end - buffer));
}

// Appends "yyyy-mm-dd".
void AppendIsoDate(std::string& out, const TXLSDateParts& parts) {
  // Fixed width: after DayParts the year is 1 to 9999, so it always takes four digits with leading
  // zeros; year 987 gives "0987".
  char text[10] = {static_cast<char>('0' + parts.year / 1000),
                   static_cast<char>('0' + parts.year / 100 % 10),
                   static_cast<char>('0' + parts.year / 10 % 10),
                   static_cast<char>('0' + parts.year % 10),
                   '-',
                   static_cast<char>('0' + parts.month / 10),
                   static_cast<char>('0' + parts.month % 10),
                   '-',
                   static_cast<char>('0' + parts.day / 10),
                   static_cast<char>('0' + parts.day % 10)};
  out.append(text, sizeof text);
}

// Appends the host text of `text` XML-escaped; `scratch` is reused room.
void AppendEscapedText(std::string& out, std::u16string_view text, std::string& scratch) {
  scratch.clear();
  for (char16_t unit : text) {
    // A text of only ASCII units is copied byte by byte. At the first unit of 0x80 or above, the
    // whole text is converted through Utf16ToHost instead, replacing what was copied.
    if (unit >= 0x80) {
      scratch = Utf16ToHost(text);
      break;
    }
    scratch.push_back(static_cast<char>(unit));
  }
  AppendXmlEscaped(out, scratch);
}

std::optional<double> DayNumber(const TXLSCellView& value) {
  switch (value.Type()) {
    case TXLSCellView::TType::kEmpty:
      // An empty cell counts as day 0.
      return 0.0;
    case TXLSCellView::TType::kNumber:
      return value.Number();
    case TXLSCellView::TType::kDate:
      return value.Date().days;
    case TXLSCellView::TType::kText: {
      const std::string text = Utf16ToHost(value.Text());
      // A text is tried first as a number and then as a date in the plain rule's form.
      if (std::optional<double> number = ParseNumber(text)) return number;
      return ParseDateText(text);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

bool PlainCellText(const TXLSCellView& value, std::string* text) {
  // Every false result leaves `text` empty: a bad date and an array never set it, and an unknown
  // error assigns the empty view.
  text->clear();
  switch (value.Type()) {
    case TXLSCellView::TType::kEmpty:
    // A null cell gives an empty text and true, like an empty cell.
    case TXLSCellView::TType::kNull:
      return true;
    case TXLSCellView::TType::kText:
      *text = Utf16ToHost(value.Text());
      return true;
    case TXLSCellView::TType::kNumber:
      AppendNumber(*text, value.Number());
      return true;
    case TXLSCellView::TType::kDate: {
      const std::optional<TXLSDateParts> parts = DayParts(value.Date().days);
      if (!parts) return false;
      *text = FormatDateTime(parts->year, parts->month, parts->day, parts->hour, parts->minute,
                             parts->second);
      return true;
    }
    case TXLSCellView::TType::kBoolean:
      *text = value.Boolean() ? "True" : "False";
      return true;
    case TXLSCellView::TType::kError: {
      const std::string_view error = ErrorText(value.Error().code);
      *text = error;
      return !error.empty();
    }
    // An array value leaves the switch and gives false.
    case TXLSCellView::TType::kArray:
      break;
  }
  return false;
}

bool DateCellText(const TXLSCellView& value, std::string* text) {
  text->clear();
  const std::optional<double> days = DayNumber(value);
  if (!days) return false;
  const std::optional<TXLSDateParts> parts = DayParts(*days);
  if (!parts) return false;
  AppendIsoDate(*text, *parts);
  return true;
}

bool TakesDateRule(std::u16string_view number_format) {
  // The match is case-sensitive. "dd/mm/yyyy" holds neither "MM" nor "YY" and keeps the plain
  // rule; "MM/DD/YYYY" takes the date rule.
  return number_format.find(u"MM") != std::u16string_view::npos ||
         number_format.find(u"YY") != std::u16string_view::npos;
}

bool TSheetImport::ReadCell(int row, int column, TXLSCellView* value) const {
  *value = sheet_.CellView(row, column);
  // An empty view counts as truly empty unless the heap holds a number, a date or a formula with a
  // numeric result at that spot. In that case the model could not convert the cell, and reading
  // fails.
  if (!value->IsEmpty()) return true;
  // A number that reads as no value: a date serial outside the days the
  // model reads.
  const TXLSCellRef* cell = sheet_.CellHeap().Find(row, column);
  return cell == nullptr ||
         !(cell->kind == TXLSCellKind::kNumber || cell->kind == TXLSCellKind::kDate ||
           (cell->kind == TXLSCellKind::kFormula && cell->result == TXLSFormulaResult::kNumber));
}

bool TSheetImport::HasText(int row, int column) const {
  TXLSCellView value;
  if (!ReadCell(row, column, &value)) return false;
  switch (value.Type()) {
    case TXLSCellView::TType::kText:
      // Numbers and booleans always have text, so they are decided without formatting them.
      return !value.Text().empty();
    case TXLSCellView::TType::kNumber:
    case TXLSCellView::TType::kBoolean:
      return true;
    default: {
      std::string text;
      return PlainCellText(value, &text) && !text.empty();
    }
  }
}

TSheetImport::TSheetImport(const TXLSWorkbook& workbook, const IXLSWorksheet& sheet)
    : workbook_(workbook), sheet_(sheet) {
  TXLSCellView value;
  std::string text;
  const int columns = std::min(kHeaderColumns, kXlsMaxColumns);
  std::vector<std::string> names(static_cast<std::size_t>(columns));
  std::size_t count = 0;
  // Example: A1 "Id", B1 empty and C1 "Name" give three names, "Id", "" and "Name". count records
  // the last non-empty column, so trailing empty cells are cut off.
  for (int column = 0; column < columns; ++column) {
    if (ReadCell(0, column, &value) && PlainCellText(value, &text) && !text.empty()) {
      names[static_cast<std::size_t>(column)] = text;
      count = static_cast<std::size_t>(column) + 1;
    }
  }
  names.resize(count);
  names_ = std::move(names);
}

bool TSheetImport::IsDataRow(int row) const {
  for (int column = 0; column < kKeyColumns; ++column) {
    if (HasText(row, column)) return true;
  }
  return false;
}

std::string TSheetImport::ListData() const {
  std::string document;
  // A piece size of npos means no flush fires before the end, and the no-op flush leaves the whole
  // document in `document`.
  WriteListData(document, std::string::npos, [](std::string&) {});
  return document;
}

void TSheetImport::WriteListData(std::string& out, std::size_t piece_size,
                                 const std::function<void(std::string&)>& flush) const {
  const std::size_t columns = names_.size();
  std::vector<std::string> opening(columns), closing(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    // Tags are built once per column instead of once per cell; the names go in as they stand.
    opening[c] = "<" + names_[c] + ">";
    closing[c] = "</" + names_[c] + ">\r\n";
  }
  // For each cell format, known on first use: bit 1 whether it takes the
  // date rule, bit 2 whether the model reads its numbers as dates; 0 not
  // yet known.
  const TXLSXFList& formats = workbook_.Formats();
  std::vector<std::uint8_t> traits(static_cast<std::size_t>(formats.Count()), 0);
  constexpr std::uint8_t kKnown = 1, kDateRule = 2, kModelDate = 4;
  const auto traits_of = [&](int format) {
    const auto decide = [&] {
      const std::u16string text =
          formats.NumberFormats().Text(formats.EffectiveNumberFormat(format));
      return static_cast<std::uint8_t>(kKnown | (TakesDateRule(text) ? kDateRule : 0) |
                                       (formats.IsDateFormat(format) ? kModelDate : 0));
    };
    // A format outside the list is decided again on every use and is never cached.
    if (format < 0 || static_cast<std::size_t>(format) >= traits.size()) return decide();
    std::uint8_t& known = traits[static_cast<std::size_t>(format)];
    if (known == 0) known = decide();
    return known;
  };

  std::string& document = out;
  document.append("<ListData>\r\n");
  const TXLSCellHeap& cells = sheet_.CellHeap();
  TXLSCellView value;
  std::string text;
  // Records start at row index 1, the row after the header. They stop at the first row that is not
  // a data row, or at the sheet's row limit.
  for (int row = 1; row < kXlsMaxRows && IsDataRow(row); ++row) {
    // Only in whole-document mode: the size after row 1, including the opening tag, is taken as
    // one row's cost. With 300 bytes and a last row of 1000, the reserve is 300 + 300*1000/8*9 =
    // 337,800 bytes.
    if (row == 2 && piece_size == std::string::npos) {
      // Room for as many rows as the first took, up to the sheet's last
      // row; room not written to costs no memory.
      const std::size_t first = document.size();
      document.reserve(first +
                       first * static_cast<std::size_t>(std::max(cells.LastRow(), 1)) / 8 * 9);
    }
    document.append("<Record>\r\n");
    for (std::size_t c = 0; c < columns; ++c) {
      const int column = static_cast<int>(c);
      document.append(opening[c]);
      const TXLSCellRef* cell = cells.Find(row, column);
      // A stored cell with a format of 0 or less takes the default cell format. A cell missing
      // from the heap takes the format the sheet gives its row and column.
      const int format = cell != nullptr ? (cell->format > 0 ? cell->format : kXlsDefaultCellFormat)
                                         : sheet_.EffectiveFormat(row, column);
      const std::uint8_t format_traits = traits_of(format);
      // Text cells and numbers the model does not read as dates are read
      // here in one step; every other cell as the model reads it.
      if (cell != nullptr && cell->kind == TXLSCellKind::kText) {
        value = TXLSCellView(workbook_.Strings().Text(cell->string));
      } else if (cell != nullptr && cell->kind == TXLSCellKind::kNumber &&
                 !(format_traits & kModelDate)) {
        value = TXLSCellView(cell->value);
      } else if (!ReadCell(row, column, &value)) {
        document.append(closing[c]);
        continue;
      }
      // The date rule overrides the value's type. Even an absent cell reads as empty and is
      // written as day 0; a value that does not read as a day leaves the element empty.
      if (format_traits & kDateRule) {
        if (DateCellText(value, &text)) document.append(text);
      } else if (value.Type() == TXLSCellView::TType::kText) {
        AppendEscapedText(document, value.Text(), text);
      } else if (value.Type() == TXLSCellView::TType::kNumber) {
        AppendNumber(document, value.Number());
      } else if (PlainCellText(value, &text)) {
        AppendXmlEscaped(document, text);
      }
      document.append(closing[c]);
    }
    document.append("</Record>\r\n");
    // Flushes happen only between records, so a piece never ends inside a record; with npos this
    // never fires.
    if (document.size() >= piece_size) flush(document);
  }
  document.append("</ListData>\r\n");
  // The final flush always runs, even for a document without records, so the closing tag always
  // reaches the callback.
  flush(document);
}

}  // namespace velmora
