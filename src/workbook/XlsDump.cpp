/*
 * Renders an opened workbook as one JSON text built by appending to a string. XlsDumpJson walks
 * the sheets, the rows and the cells through the worksheet and format interfaces. The helpers
 * above turn each piece into JSON: UTF-16 text becomes escaped UTF-8 through JsonString and
 * AppendUtf8, numbers go through std::to_chars, dates through DateText and error codes through
 * ErrorText. Each cell is first assembled in a string of its own, so a cell without a value can be
 * dropped without leaving a stray comma.
 */
#include "workbook/XlsDump.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "workbook/XlsFormula.h"
#include "workbook/XlsResult.h"
#include "workbook/XlsWorkbook.h"

namespace velmora {
namespace {

// Encodes one code point as one to four UTF-8 bytes, chosen by its range; for example U+00E9 takes
// the two-byte branch and gives C3 A9.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// A JSON string of UTF-16 text; unpaired surrogates become U+FFFD.
void JsonString(std::u16string_view text, std::string* out) {
  out->push_back('"');
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Joins a high surrogate with the low one after it, and i skips the low unit; for example D83D
    // DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A surrogate of either kind that is not
    // part of such a pair becomes U+FFFD.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(c));
          *out += escape;
        } else {
          AppendUtf8(c, out);
        }
    }
  }
  out->push_back('"');
}

// Widens each char to one UTF-16 unit, so it suits ASCII text such as the fixed labels written
// here.
void JsonString(std::string_view ascii, std::string* out) {
  JsonString(std::u16string(ascii.begin(), ascii.end()), out);
}

// JSON has no NaN or infinity, so those become null; to_chars without a precision gives the
// shortest text that reads back as the same double.
void JsonNumber(double value, std::string* out) {
  if (!std::isfinite(value)) {
    *out += "null";
    return;
  }
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out->append(buffer, error == std::errc() ? end : buffer);
}

std::string DateText(TXLSDate date) {
  // Rounds the serial to the nearest whole second before it is split into parts.
  double seconds = std::round(date.days * 86400.0);
  TXLSDateParts parts = XlsDateToParts(TXLSDate{seconds / 86400.0});
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", parts.year, parts.month,
                parts.day, parts.hour, parts.minute, parts.second);
  return text;
}

// Maps a stored error code to its display text; any code not listed gives #ERROR!.
std::string_view ErrorText(std::uint8_t code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    case 0x2A:
      return "#N/A";
  }
  return "#ERROR!";
}

// Appends "type" (unless `formula`) and "value" of a cell's value; false for
// an empty value of a cell that is not a formula.
bool JsonValue(const TXLSValue& value, bool formula, std::string* out) {
  using TType = TXLSValue::TType;
  const char* type = nullptr;
  std::string text;
  switch (value.Type()) {
    case TType::kText:
      type = "text";
      JsonString(value.Text(), &text);
      break;
    case TType::kNumber:
      type = "number";
      JsonNumber(value.Number(), &text);
      break;
    case TType::kDate:
      type = "date";
      JsonString(DateText(value.Date()), &text);
      break;
    case TType::kBoolean:
      type = "boolean";
      text = value.Boolean() ? "true" : "false";
      break;
    case TType::kError:
      type = "error";
      JsonString(ErrorText(value.Error().code), &text);
      break;
    // A value of none of these types: a formula reports it as null, and any other cell is left out
    // by the caller.
    default:
      if (!formula) return false;
      text = "null";
      break;
  }
  *out += "\"type\": ";
  // A formula cell is always typed "formula", whatever kind of cached result its value holds.
  JsonString(std::string_view(formula ? "formula" : type), out);
  *out += ", \"value\": ";
  *out += text;
  return true;
}

}  // namespace

std::string XlsDumpJson(TXLSWorkbook& workbook, int result) {
  std::string out = "{\"result\": " + std::to_string(result);
  // Any other result code means there is no workbook to describe, so only the code is written.
  if (result != kXlsOk && result != kXlsStreamEnded) return out + "}\n";
  out += ", \"format\": ";
  JsonString(std::string_view(workbook.FileFormat() == kXlsFormatBiff5 ? "BIFF5" : "BIFF8"), &out);
  out += ", \"sheets\": [";
  const TXLSXFList& formats = workbook.Formats();
  IXLSWorkSheets& sheets = *workbook.Worksheets();
  // Worksheets, like names, are numbered from 1.
  for (int i = 1; i <= sheets.Count(); ++i) {
    IXLSWorksheet& sheet = *sheets.Item(i);
    if (i > 1) out += ", ";
    out += "{\"name\": ";
    JsonString(sheet.Name(), &out);
    out += ", \"visibility\": " + std::to_string(sheet.Visibility()) + ", \"cells\": [";
    bool first_cell = true;
    const TXLSRowInfoList& rows = sheet.Rows();
    // FirstRow may be -1 for a sheet without rows, and the r >= 0 test then ends the loop at once.
    for (int r = rows.FirstRow(); r >= 0 && r <= rows.LastRow(); ++r) {
      const TXLSRowInfo* info = rows.Find(r);
      // Skips rows that have no row entry or that hold no cells.
      if (!info || info->first_column < 0) continue;
      for (int c = info->first_column; c <= info->last_column; ++c) {
        const TXLSCellRef* cell = sheet.CellHeap().Find(r, c);
        if (!cell) continue;
        bool formula = cell->kind == TXLSCellKind::kFormula;
        std::string entry = "{\"cell\": ";
        JsonString(XlsCellName(r, c), &entry);
        entry += ", ";
        // A non-formula cell without a value is dropped whole, along with its partly built entry.
        if (!JsonValue(sheet.CellValue(r, c), formula, &entry)) continue;
        if (formula) {
          entry += ", \"formula\": ";
          const TXLSFormula* tokens = sheet.Formula(*cell);
          // A formula whose tokens are not available is written with an empty text.
          JsonString(tokens ? XlsJoin({u"=", XlsRenderFormula(*tokens, workbook)}) : u"", &entry);
        }
        entry += ", \"numberFormat\": ";
        // The number format is resolved through the cell's effective format record, so a format
        // inherited from a style is reported.
        JsonString(formats.NumberFormats().Text(
                       formats.EffectiveNumberFormat(sheet.EffectiveFormat(r, c))),
                   &entry);
        entry += "}";
        // The separator is added only before a cell that is kept, so dropped cells leave no empty
        // slots.
        if (!first_cell) out += ", ";
        first_cell = false;
        out += entry;
      }
    }
    out += "]}";
  }
  out += "], \"names\": [";
  auto names = workbook.Names();
  for (int i = 1; i <= names->Count(); ++i) {
    // Names are looked up by their 1-based position, wrapped in a TXLSValue.
    auto name = names->Item(TXLSValue(i));
    if (i > 1) out += ", ";
    out += "{\"name\": ";
    JsonString(name->Name(), &out);
    out += ", \"refersTo\": ";
    JsonString(name->RefersTo(), &out);
    out += "}";
  }
  out += "]}\n";
  return out;
}

}  // namespace velmora
