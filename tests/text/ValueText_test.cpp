/*
 * Tests conversions between values and text: doubles printed with up to 15 significant digits and
 * switching to an exponent outside a range, decimal digit strings trimmed of trailing zeros,
 * month/day/year dates and 12-hour times, and strict parsing of numbers and 64-bit integers that
 * returns an empty optional on bad input.
 */
#include "text/ValueText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velmora {
namespace {

TEST(ValueTextTest, FormatFloat) {
  // Plain form covers magnitudes from 1e-5 up to just below 1e15, and anything outside uses an
  // exponent with no '+' and no leading zeros. Rounding to 15 digits happens first:
  // 999999999999999.9 rounds to 1e15 and therefore prints "1E15". Negative zero prints without a
  // sign.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {100.0, "100"},
      {123456.789, "123456.789"},
      {1e20, "1E20"},
      {1.5e-7, "1.5E-7"},
      {-1.5e-7, "-1.5E-7"},
      {123456789012345678.0, "1.23456789012346E17"},
      {1e-5, "0.00001"},
      {9.99e-6, "9.99E-6"},
      {999999999999999.0, "999999999999999"},
      {1e15, "1E15"},
      {999999999999999.9, "1E15"},  // rounds up across the boundary
      {0.1 + 0.2, "0.3"},
      {1e300, "1E300"},
      {5e-324, "4.94065645841247E-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NAN"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(FormatFloat(value), text) << text;
}

TEST(ValueTextTest, FormatDecimal) {
  // Zeros after the point are dropped, and so is a point left bare ("7." gives "7", "0.00" gives
  // "0"). Zeros before the point stay, and text with an exponent is returned unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"12.500", "12.5"},     {"12.000", "12"}, {"100", "100"},
      {"-0.50", "-0.5"},      {"0.00", "0"},    {"7.", "7"},
      {"1200.0", "1200"},     {"3.14", "3.14"}, {"", ""},
      {"1.50E10", "1.50E10"},
  };
  for (const auto& [digits, text] : cases) EXPECT_EQ(FormatDecimal(digits), text) << digits;
}

TEST(ValueTextTest, DatesAndTimes) {
  // Month and day have no leading zero, minutes and seconds always have two digits, hour 0 prints
  // as 12 AM and hour 12 as 12 PM.
  EXPECT_EQ(FormatDate(2009, 9, 25), "9/25/2009");
  EXPECT_EQ(FormatTime(14, 5, 33), "2:05:33 PM");
  EXPECT_EQ(FormatTime(0, 0, 0), "12:00:00 AM");
  EXPECT_EQ(FormatTime(12, 30, 0), "12:30:00 PM");
  EXPECT_EQ(FormatTime(11, 59, 59), "11:59:59 AM");
  EXPECT_EQ(FormatDateTime(2009, 9, 25, 14, 5, 33), "9/25/2009 2:05:33 PM");
  // A date-time at exactly midnight prints the date alone, while one second later prints the time
  // as well.
  EXPECT_EQ(FormatDateTime(2009, 12, 1, 0, 0, 0), "12/1/2009");
  EXPECT_EQ(FormatDateTime(2009, 12, 1, 0, 0, 1), "12/1/2009 12:00:01 AM");
}

TEST(ValueTextTest, ParseNumber) {
  // A leading sign, leading zeros and a signed exponent are accepted. Underflow such as "1e-400"
  // gives 0, while overflow such as "1e400" is rejected.
  const std::vector<std::pair<std::string, double>> good = {
      {"0", 0},      {"42", 42},     {"-42", -42},      {"+4.5", 4.5}, {"3.25", 3.25},
      {"1e3", 1000}, {"1E-2", 0.01}, {"-2.5e+2", -250}, {"1e-400", 0}, {"007", 7},
  };
  for (const auto& [text, value] : good) {
    const auto parsed = ParseNumber(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_DOUBLE_EQ(*parsed, value) << text;
  }
  // Digits are needed on both sides of a point and after an exponent mark. Surrounding blanks, a
  // comma, hexadecimal, "nan", "inf" and a non-ASCII digit are all rejected.
  for (const std::string bad : {"", "-", "+", ".5", "5.", "1e", "1e+", " 1", "1 ", "1,5", "nan",
                                "inf", "0x10", "1.2.3", "--1", "1e400", "١"}) {
    EXPECT_FALSE(ParseNumber(bad).has_value()) << bad;
  }
}

TEST(ValueTextTest, ParseInteger) {
  // The full int64 range parses, with at most one sign.
  const std::vector<std::pair<std::string, std::int64_t>> good = {
      {"0", 0},
      {"-17", -17},
      {"+17", 17},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const auto& [text, value] : good) EXPECT_EQ(ParseInteger(text), value) << text;
  // One past either end of the range is rejected rather than wrapped, and so is any point or
  // exponent.
  for (const std::string bad : {"", "-", "+", "+-1", "-+1", "1.0", "1e3", " 1", "1 ", "0x1",
                                "9223372036854775808", "-9223372036854775809"}) {
    EXPECT_FALSE(ParseInteger(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace velmora
