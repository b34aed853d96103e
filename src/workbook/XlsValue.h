#pragma once
// The value a caller assigns to or reads from workbook cells: empty, null, a
// number, a date, a boolean, a text, an error code or an array of values.

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace velmora {

// A point in time as a day number: days since 1899-12-30, the fraction being
// the time of day.
struct TXLSDate {
  double days = 0;
  bool operator==(const TXLSDate&) const = default;
};

// Day number of a calendar date and time of day (proleptic Gregorian).
TXLSDate XlsDateFromParts(int year, int month, int day, int hour = 0, int minute = 0,
                          double second = 0);

struct TXLSDateParts {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0, millisecond = 0;
  bool operator==(const TXLSDateParts&) const = default;
};
// Calendar parts of a day number, rounded to the millisecond.
TXLSDateParts XlsDateToParts(TXLSDate date);

struct TXLSNull {
  bool operator==(const TXLSNull&) const = default;
};

// A spreadsheet error value; `code` is the [MS-XLS] error code (0 #NULL!,
// 7 #DIV/0!, 15 #VALUE!, 23 #REF!, 29 #NAME?, 36 #NUM!, 42 #N/A).
struct TXLSErrorValue {
  std::uint8_t code = 0;
  bool operator==(const TXLSErrorValue&) const = default;
};

class TXLSValue;

// A one- or two-dimensional array. A one-dimensional array is one row.
struct TXLSValueArray {
  int dimensions = 2;
  int rows = 0;
  int columns = 0;
  std::vector<TXLSValue> items;  // rows * columns, row by row
  const TXLSValue& At(int row, int column) const;
};

template <typename T>
concept XlsNumeric =
    std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
    !std::is_same_v<T, wchar_t>;

class TXLSValue {
 public:
  enum class TType : std::uint8_t {
    kEmpty,
    kNull,
    kNumber,
    kDate,
    kBoolean,
    kText,
    kError,
    kArray
  };

  TXLSValue() = default;
  template <XlsNumeric T>
  TXLSValue(T number) : value_(static_cast<double>(number)) {}
  TXLSValue(bool boolean) : value_(boolean) {}
  TXLSValue(TXLSDate date) : value_(date) {}
  TXLSValue(TXLSNull null) : value_(null) {}
  TXLSValue(TXLSErrorValue error) : value_(error) {}
  TXLSValue(std::u16string text) : value_(std::move(text)) {}
  TXLSValue(std::u16string_view text) : value_(std::u16string(text)) {}
  TXLSValue(const char16_t* text) : value_(std::u16string(text)) {}
  TXLSValue(TXLSValueArray array)
      : value_(std::make_shared<const TXLSValueArray>(std::move(array))) {}

  TType Type() const { return static_cast<TType>(value_.index()); }
  bool IsEmpty() const { return Type() == TType::kEmpty; }

  // Accessors; each requires the matching Type().
  double Number() const { return std::get<double>(value_); }
  TXLSDate Date() const { return std::get<TXLSDate>(value_); }
  bool Boolean() const { return std::get<bool>(value_); }
  const std::u16string& Text() const { return std::get<std::u16string>(value_); }
  TXLSErrorValue Error() const { return std::get<TXLSErrorValue>(value_); }
  const TXLSValueArray& Array() const { return *std::get<kArrayIndex>(value_); }

  bool operator==(const TXLSValue& other) const;

 private:
  static constexpr std::size_t kArrayIndex = 7;
  std::variant<std::monostate, TXLSNull, double, TXLSDate, bool, std::u16string, TXLSErrorValue,
               std::shared_ptr<const TXLSValueArray>>
      value_;
};

}  // namespace velmora
