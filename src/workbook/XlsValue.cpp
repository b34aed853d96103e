/*
 * Converts between calendar dates and the day numbers of TXLSDate, and gives TXLSValue arrays
 * their element lookup and equality. Both date directions go through a count of days since
 * 1970-01-01, which kEpochOffset shifts to days since 1899-12-30. Times of day are fractions of
 * 86400 seconds.
 */
#include "workbook/XlsValue.h"

#include <cmath>

namespace velmora {
namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // Counting years from March puts the leap day at the end of the year, so the day of year needs
  // no leap-year test. Trace for 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080,
  // and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

void CivilFromDays(long long z, int* year, int* month, int* day) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp + (mp < 10 ? 3 : -9);
  *year = static_cast<int>(y + (m <= 2));
  *month = static_cast<int>(m);
  *day = static_cast<int>(d);
}

constexpr long long kEpochOffset = -25569;  // 1899-12-30 relative to 1970-01-01

}  // namespace

TXLSDate XlsDateFromParts(int year, int month, int day, int hour, int minute, double second) {
  long long days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) - kEpochOffset;
  double time = (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
  // Before the epoch the fraction still counts forward within the day.
  double value = days >= 0 ? days + time : days - time;
  return TXLSDate{value};
}

TXLSDateParts XlsDateToParts(TXLSDate date) {
  TXLSDateParts parts;
  double whole = std::trunc(date.days);
  double fraction = std::fabs(date.days - whole);
  // Whole milliseconds of the day. A fraction within half a millisecond of a full day rounds to
  // 86400000 and carries over: 1.9999999999 gives day 2 at 00:00:00.000.
  long long ms = std::llround(fraction * 86400000.0);
  long long day_number = static_cast<long long>(whole);
  if (ms >= 86400000) {
    ms -= 86400000;
    day_number += date.days >= 0 ? 1 : -1;
  }
  CivilFromDays(day_number + kEpochOffset, &parts.year, &parts.month, &parts.day);
  parts.hour = static_cast<int>(ms / 3600000);
  parts.minute = static_cast<int>(ms / 60000 % 60);
  parts.second = static_cast<int>(ms / 1000 % 60);
  parts.millisecond = static_cast<int>(ms % 1000);
  return parts;
}

const TXLSValue& TXLSValueArray::At(int row, int column) const {
  // Row by row: with 3 columns, At(1, 2) is items[5]. Row and column must lie inside the array.
  return items[static_cast<std::size_t>(row) * columns + column];
}

bool TXLSValue::operator==(const TXLSValue& other) const {
  // Values of different kinds never match, so a number never equals a date with the same day
  // number. Arrays compare by their contents, not by the shared pointer.
  if (value_.index() != other.value_.index()) return false;
  if (Type() == TType::kArray) {
    const TXLSValueArray& a = Array();
    const TXLSValueArray& b = other.Array();
    return a.dimensions == b.dimensions && a.rows == b.rows && a.columns == b.columns &&
           a.items == b.items;
  }
  return value_ == other.value_;
}

}  // namespace velmora
