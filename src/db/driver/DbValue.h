#pragma once
// One value of a result column as the database layer hands it to commands,
// and its text forms (NULL empty, dates as 9/25/2009, floats with up to 15
// significant digits, ...). Values are plain data: copy them freely.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Data type of a result column (and of one value of it).
enum class TFieldType {
  kNull,  // a NULL value, or a column whose type only its values tell
  kInt8,
  kInt16,
  kUInt16,
  kInt32,
  kInt64,    // 64-bit, signed or unsigned (see TDbValue::is_unsigned)
  kFloat,    // floating point (single or double precision)
  kDecimal,  // exact decimal, kept as the server's digits
  kDate,
  kTime,
  kDateTime,
  kBoolean,
  kText,
  kBinary,
};

// "Int32", "Text", ...: for messages and test output.
const char* FieldTypeName(TFieldType type);

// True for the integer types.
bool IsIntegerType(TFieldType type);

struct TDbValue {
  TFieldType type = TFieldType::kNull;  // kNull for NULL
  bool is_unsigned = false;             // integer types: `integer` holds uint64 bits
  std::int64_t integer = 0;             // integer types; boolean (0 or 1)
  double real = 0;                      // kFloat
  // kText: host text; kBinary: the bytes unchanged; kDecimal: digits with
  // trailing fractional zeros already removed.
  std::string text;
  int year = 0, month = 0, day = 0;      // kDate, kDateTime
  int hour = 0, minute = 0, second = 0;  // kTime, kDateTime

  bool IsNull() const { return type == TFieldType::kNull; }
};

// The value's host text: NULL "", integers decimal, floats per FormatFloat,
// decimals as stored, dates "9/25/2009", times "2:05:33 PM", date-times
// "9/25/2009 2:05:33 PM" (time left out at midnight), booleans "True"/"False",
// texts and binary data as they are.
std::string DbValueText(const TDbValue& value);

// The value as a number: integers, floats and decimals as such, booleans 1/0,
// dates and times as day serials counted from 12/30/1899 (the fraction is
// the time of day), NULL 0, texts that read as a number that number.
// nullopt for texts and binary data that are not a number.
std::optional<double> DbValueNumber(const TDbValue& value);

// ISO 8601 forms as databases store them: "2009-09-25", "14:05:33" and
// "2009-09-25 14:05:33" (or with 'T'); seconds may be left out and may carry
// a fraction, which is dropped. Out-of-range parts (month 13, hour 24, ...)
// and anything after the form make these fail.
bool ParseIsoDate(std::string_view text, TDbValue& value);
bool ParseIsoTime(std::string_view text, TDbValue& value);
bool ParseIsoDateTime(std::string_view text, TDbValue& value);

}  // namespace velmora
