#pragma once
// Text forms of values, shared by the database answers, the workbook
// commands and the log. All texts are ASCII (and therefore host text).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Up to 15 significant digits, shortest form; fixed notation when
// 1E-5 <= |x| < 1E15, else scientific as 1E20 or 1.5E-7 (no '+', no leading
// zeros in the exponent). NaN and infinities give "NAN", "INF", "-INF".
std::string FormatFloat(double value);

// DECIMAL text from a server: trailing fractional zeros and a bare '.' removed.
std::string FormatDecimal(std::string_view digits);

// "9/25/2009"
std::string FormatDate(int year, int month, int day);
// "2:05:33 PM"
std::string FormatTime(int hour, int minute, int second);
// "9/25/2009 2:05:33 PM"; the time part left out at midnight.
std::string FormatDateTime(int year, int month, int day, int hour, int minute, int second);

// Reads only [+-]digits[.digits][(E|e)[+-]digits]; anything else is nullopt.
std::optional<double> ParseNumber(std::string_view text);

// An optional sign followed by decimal digits and nothing else, within the
// range of int64; anything else is nullopt.
std::optional<std::int64_t> ParseInteger(std::string_view text);

}  // namespace velmora
