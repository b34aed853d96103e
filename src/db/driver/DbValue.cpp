/*
 * Turns a TDbValue into its host text or a number, and reads ISO 8601 date, time and date-time
 * strings into one. Text and number conversion switch on the value's type and read only the fields
 * that type uses. Number conversion turns dates into day serials by way of a
 * civil-date-to-day-count routine. Parsing goes through small cursor helpers that advance a shared
 * position only on success; each public parser then requires that position to reach the end of the
 * input.
 */
#include "db/driver/DbValue.h"

#include <string>

#include "text/ValueText.h"

namespace velmora {

// The "?" fallback covers an enum value outside the listed cases.
const char* FieldTypeName(TFieldType type) {
  switch (type) {
    case TFieldType::kNull:
      return "Null";
    case TFieldType::kInt8:
      return "Int8";
    case TFieldType::kInt16:
      return "Int16";
    case TFieldType::kUInt16:
      return "UInt16";
    case TFieldType::kInt32:
      return "Int32";
    case TFieldType::kInt64:
      return "Int64";
    case TFieldType::kFloat:
      return "Float";
    case TFieldType::kDecimal:
      return "Decimal";
    case TFieldType::kDate:
      return "Date";
    case TFieldType::kTime:
      return "Time";
    case TFieldType::kDateTime:
      return "DateTime";
    case TFieldType::kBoolean:
      return "Boolean";
    case TFieldType::kText:
      return "Text";
    case TFieldType::kBinary:
      return "Binary";
  }
  return "?";
}

// kBoolean is not an integer type here, although it also keeps its value in `integer`.
bool IsIntegerType(TFieldType type) {
  switch (type) {
    case TFieldType::kInt8:
    case TFieldType::kInt16:
    case TFieldType::kUInt16:
    case TFieldType::kInt32:
    case TFieldType::kInt64:
      return true;
    default:
      return false;
  }
}

std::string DbValueText(const TDbValue& value) {
  switch (value.type) {
    case TFieldType::kNull:
      return std::string();
    case TFieldType::kInt8:
    case TFieldType::kInt16:
    case TFieldType::kUInt16:
    case TFieldType::kInt32:
    case TFieldType::kInt64:
      // With is_unsigned the stored bits are read as uint64, so integer -1 prints as
      // "18446744073709551615".
      return value.is_unsigned ? std::to_string(static_cast<std::uint64_t>(value.integer))
                               : std::to_string(value.integer);
    case TFieldType::kFloat:
      return FormatFloat(value.real);
    case TFieldType::kDecimal:
    case TFieldType::kText:
    case TFieldType::kBinary:
      return value.text;
    case TFieldType::kDate:
      return FormatDate(value.year, value.month, value.day);
    case TFieldType::kTime:
      return FormatTime(value.hour, value.minute, value.second);
    case TFieldType::kDateTime:
      return FormatDateTime(value.year, value.month, value.day, value.hour, value.minute,
                            value.second);
    case TFieldType::kBoolean:
      return value.integer != 0 ? "True" : "False";
  }
  // Reached only for an enum value outside the listed cases.
  return std::string();
}

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Counts years from March so that February, with its leap day, ends the year. Worked example:
  // 1970-01-01 gives y=1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468 = 0.
  y -= m <= 2 ? 1 : 0;
  // Rounds the division toward negative infinity, so years before 0 fall into the right 400-year
  // era.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

double DaySerial(const TDbValue& v) {
  // DaysFromCivil(1899,12,30) is -25569, so 1899-12-30 is serial 0 and 1900-01-01 is 2.
  return double(DaysFromCivil(v.year, v.month, v.day) - DaysFromCivil(1899, 12, 30));
}

double DayFraction(const TDbValue& v) {
  // 14:05:33 gives 50733/86400, about 0.587; noon gives 0.5.
  return (v.hour * 3600.0 + v.minute * 60.0 + v.second) / 86400.0;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; DatePart checks the month before calling this.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `count` digits at `pos`.
bool Digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  // On failure neither pos nor out changes, so the caller can try another form.
  if (pos + count > text.size()) return false;
  int n = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  pos += count;
  out = n;
  return true;
}

bool Char(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

bool DatePart(std::string_view text, std::size_t& pos, TDbValue& v) {
  if (!Digits(text, pos, 4, v.year) || !Char(text, pos, '-') || !Digits(text, pos, 2, v.month) ||
      !Char(text, pos, '-') || !Digits(text, pos, 2, v.day)) {
    return false;
  }
  // The day is checked against the real month length, so 2009-02-29 fails and 2008-02-29 passes.
  return v.year >= 1 && v.month >= 1 && v.month <= 12 && v.day >= 1 &&
         v.day <= DaysInMonth(v.year, v.month);
}

bool TimePart(std::string_view text, std::size_t& pos, TDbValue& v) {
  // Seconds are optional, so they are cleared first; "14:05" yields second 0.
  v.second = 0;
  if (!Digits(text, pos, 2, v.hour) || !Char(text, pos, ':') || !Digits(text, pos, 2, v.minute)) {
    return false;
  }
  if (Char(text, pos, ':')) {
    if (!Digits(text, pos, 2, v.second)) return false;
    // The fraction's digits are skipped and dropped; "14:05:33." with no digit after the dot
    // fails.
    if (Char(text, pos, '.')) {
      const std::size_t start = pos;
      while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
      if (pos == start) return false;
    }
  }
  return v.hour < 24 && v.minute < 60 && v.second < 60;
}

}  // namespace

std::optional<double> DbValueNumber(const TDbValue& value) {
  switch (value.type) {
    case TFieldType::kNull:
      // NULL counts as 0 rather than as no number.
      return 0.0;
    case TFieldType::kInt8:
    case TFieldType::kInt16:
    case TFieldType::kUInt16:
    case TFieldType::kInt32:
    case TFieldType::kInt64:
      return value.is_unsigned ? double(static_cast<std::uint64_t>(value.integer))
                               : double(value.integer);
    case TFieldType::kBoolean:
      return value.integer != 0 ? 1.0 : 0.0;
    case TFieldType::kFloat:
      return value.real;
    case TFieldType::kDate:
      return DaySerial(value);
    case TFieldType::kTime:
      return DayFraction(value);
    case TFieldType::kDateTime:
      return DaySerial(value) + DayFraction(value);
    case TFieldType::kDecimal:
    case TFieldType::kText:
    case TFieldType::kBinary:
      // Decimals are stored as text, so they take the same parse as texts.
      return ParseNumber(value.text);
  }
  return std::nullopt;
}

bool ParseIsoDate(std::string_view text, TDbValue& value) {
  // Parses into a local copy, so `value` is left as it was when the text does not match.
  TDbValue v;
  std::size_t pos = 0;
  if (!DatePart(text, pos, v) || pos != text.size()) return false;
  v.type = TFieldType::kDate;
  value = v;
  return true;
}

bool ParseIsoTime(std::string_view text, TDbValue& value) {
  TDbValue v;
  std::size_t pos = 0;
  if (!TimePart(text, pos, v) || pos != text.size()) return false;
  v.type = TFieldType::kTime;
  value = v;
  return true;
}

bool ParseIsoDateTime(std::string_view text, TDbValue& value) {
  TDbValue v;
  std::size_t pos = 0;
  // Date and time may be joined by a blank or by 'T'.
  if (!DatePart(text, pos, v) || !(Char(text, pos, ' ') || Char(text, pos, 'T')) ||
      !TimePart(text, pos, v) || pos != text.size()) {
    return false;
  }
  v.type = TFieldType::kDateTime;
  value = v;
  return true;
}

}  // namespace velmora
