/*
 * Turns values into text and text into values for the workbook. FormatFloat rounds a double to 15
 * significant digits and writes it plainly or in E notation. FormatDecimal trims trailing
 * fractional zeros from plain decimal text. The date and time functions write month/day/year and a
 * 12-hour clock with AM or PM. The parsers accept only a strict number grammar and read it in the
 * "C" locale, which is created once and shared by every call.
 */
#include "text/ValueText.h"

#include <locale.h>

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>

namespace velmora {

namespace {

constexpr int kSignificantDigits = 15;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the run of digits at text[pos].
std::size_t DigitRun(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && IsDigit(text[end])) ++end;
  return end - pos;
}

// strtod bound to the "C" locale, so a process locale with a decimal comma
// cannot change how numbers are read.
locale_t CLocale() {
  // Created on first use and kept for the life of the process.
  static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return locale;
}

}  // namespace

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  // Negative zero also compares equal here, so it is written as "0".
  if (value == 0) return "0";

  // d.dddddddddddddde[+-]x: the value rounded to 15 significant digits.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof(buffer), value,
                                     std::chars_format::scientific, kSignificantDigits - 1);
  const std::string_view scientific(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const bool negative = scientific.front() == '-';
  const std::size_t e_pos = scientific.find('e');
  int exponent = 0;
  // from_chars takes a leading '-' but not '+', so the '+' is stepped over.
  std::from_chars(scientific.data() + e_pos + (scientific[e_pos + 1] == '+' ? 2 : 1),
                  scientific.data() + scientific.size(), exponent);
  std::string digits;
  for (const char c : scientific.substr(0, e_pos)) {
    if (IsDigit(c)) digits.push_back(c);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string text = negative ? "-" : "";
  // Exponents from -5 through 14 are written plainly. For example 1234.5 has digits "12345" and
  // exponent 3, so its four integer digits give "1234.5". Values such as 1e15 give "1E15".
  if (exponent >= -5 && exponent < 15) {
    if (exponent < 0) {
      text += "0.";
      // For 0.00012 the exponent is -4, so three zeros follow "0." before "12".
      text.append(static_cast<std::size_t>(-exponent - 1), '0');
      text += digits;
    } else {
      const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= integer_digits) {
        text += digits;
        text.append(integer_digits - digits.size(), '0');
      } else {
        text.append(digits, 0, integer_digits);
        text += '.';
        text.append(digits, integer_digits);
      }
    }
  } else {
    text += digits.front();
    if (digits.size() > 1) {
      text += '.';
      text.append(digits, 1);
    }
    text += 'E';
    text += std::to_string(exponent);
  }
  return text;
}

std::string FormatDecimal(std::string_view digits) {
  // Only plain [sign]digits.digits text is trimmed; anything else (an
  // exponent, no point at all) would change its value.
  std::size_t pos = (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) ? 1 : 0;
  pos += DigitRun(digits, pos);
  // A dot must follow the optional sign and the first digits. For example "-12.3400" gives
  // "-12.34", "5.000" and "5." give "5", and ".50" gives ".5".
  if (pos >= digits.size() || digits[pos] != '.') return std::string(digits);
  const std::size_t point = pos;
  if (point + 1 + DigitRun(digits, point + 1) != digits.size()) return std::string(digits);
  std::size_t end = digits.size();
  while (end > point + 1 && digits[end - 1] == '0') --end;
  // When no fractional digits are left, the point goes too.
  if (end == point + 1) end = point;
  return std::string(digits.substr(0, end));
}

std::string FormatDate(int year, int month, int day) {
  return std::to_string(month) + "/" + std::to_string(day) + "/" + std::to_string(year);
}

std::string FormatTime(int hour, int minute, int second) {
  // Hour 0 reads as 12 AM, 12 as 12 PM and 13 as 1 PM. For example (13, 5, 9) gives "1:05:09 PM".
  // Minutes and seconds are assumed to be in 0..99.
  const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
  const auto two_digits = [](int value) {
    return std::string(1, static_cast<char>('0' + value / 10)) +
           static_cast<char>('0' + value % 10);
  };
  return std::to_string(hour12) + ":" + two_digits(minute) + ":" + two_digits(second) +
         (hour < 12 ? " AM" : " PM");
}

std::string FormatDateTime(int year, int month, int day, int hour, int minute, int second) {
  std::string text = FormatDate(year, month, day);
  // Midnight is written as the date alone.
  if (hour != 0 || minute != 0 || second != 0) {
    text += ' ';
    text += FormatTime(hour, minute, second);
  }
  return text;
}

std::optional<double> ParseNumber(std::string_view text) {
  // The grammar is [sign]digits[.digits][(E|e)[sign]digits], which has no leading or trailing
  // point and no spaces around the number.
  std::size_t pos = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  std::size_t run = DigitRun(text, pos);
  if (run == 0) return std::nullopt;
  pos += run;
  if (pos < text.size() && text[pos] == '.') {
    run = DigitRun(text, pos + 1);
    if (run == 0) return std::nullopt;
    pos += 1 + run;
  }
  if (pos < text.size() && (text[pos] == 'E' || text[pos] == 'e')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) ++pos;
    run = DigitRun(text, pos);
    if (run == 0) return std::nullopt;
    pos += run;
  }
  if (pos != text.size()) return std::nullopt;

  // The copy gives strtod_l the NUL terminator it needs.
  const std::string terminated(text);
  const double value = strtod_l(terminated.c_str(), nullptr, CLocale());
  // Too large for a double: no number. Too small rounds to zero as it should.
  if (std::isinf(value)) return std::nullopt;
  return value;
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  std::size_t pos = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  // Only an optional sign followed by digits is accepted, so "+" or "" fails here. A nonzero digit
  // run also means text[0] exists.
  if (DigitRun(text, pos) == 0 || pos + DigitRun(text, pos) != text.size()) return std::nullopt;
  // from_chars takes '-' but not '+'.
  if (text[0] == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value outside int64 gives an error and no number.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace velmora
