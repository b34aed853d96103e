/*
 * Tests the DbValue helpers. ParseIsoDate, ParseIsoTime and ParseIsoDateTime each accept one
 * strict ISO form and return false for anything else. DbValueText renders a TDbValue as
 * month/day/year with 12-hour time, and DbValueNumber renders it as a day-serial number. Each
 * table row names an input, the parser to try, and the text expected when parsing succeeds.
 */
#include "db/driver/DbValue.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(DbValue, IsoFormsParseOrRefuse) {
  struct TCase {
    const char* text;
    // A pointer to the parser under test, so one table covers all three.
    bool (*parse)(std::string_view, TDbValue&);
    bool ok;
    // Checked only when ok is true; the rows that fail leave it empty.
    const char* shown;  // text form when parsed
  };
  const TCase cases[] = {
      {"2009-09-25", ParseIsoDate, true, "9/25/2009"},
      {"2008-02-29", ParseIsoDate, true, "2/29/2008"},
      {"2009-02-29", ParseIsoDate, false, ""},
      {"2009-13-01", ParseIsoDate, false, ""},
      {"0000-00-00", ParseIsoDate, false, ""},
      {"2009-09-25x", ParseIsoDate, false, ""},
      {"2009-9-25", ParseIsoDate, false, ""},
      {"14:05:33", ParseIsoTime, true, "2:05:33 PM"},
      {"00:00", ParseIsoTime, true, "12:00:00 AM"},
      {"14:05:33.999", ParseIsoTime, true, "2:05:33 PM"},
      {"24:00:00", ParseIsoTime, false, ""},
      {"-01:00:00", ParseIsoTime, false, ""},
      {"100:00:00", ParseIsoTime, false, ""},
      {"14:05:", ParseIsoTime, false, ""},
      {"2009-09-25 14:05:33", ParseIsoDateTime, true, "9/25/2009 2:05:33 PM"},
      {"2009-09-25T14:05", ParseIsoDateTime, true, "9/25/2009 2:05:00 PM"},
      {"2009-09-25 00:00:00.000000", ParseIsoDateTime, true, "9/25/2009"},
      {"2009-09-25 14:05:33Z", ParseIsoDateTime, false, ""},
      {"2009-09-25", ParseIsoDateTime, false, ""},
  };
  for (const TCase& c : cases) {
    TDbValue value;
    // The parsers return false instead of throwing, so one loop can check both outcomes.
    EXPECT_EQ(c.parse(c.text, value), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(DbValueText(value), c.shown) << c.text;
    }
  }
}

TEST(DbValue, NumbersOfEachKind) {
  TDbValue date;
  ASSERT_TRUE(ParseIsoDateTime("2009-09-25 18:00:00", date));
  // 2009-09-25 is day 40081 counted from 12/30/1899, and 18:00 adds 18/24 = 0.75 of a day.
  EXPECT_DOUBLE_EQ(*DbValueNumber(date), 40081.75);  // day serial from 12/30/1899

  TDbValue old;
  ASSERT_TRUE(ParseIsoDate("1899-12-29", old));
  // The day before the base date gives -1, so earlier dates count negative.
  EXPECT_DOUBLE_EQ(*DbValueNumber(old), -1);

  TDbValue big;
  big.type = TFieldType::kInt64;
  big.is_unsigned = true;
  // With is_unsigned set, the same 64 set bits read as 2^64 - 1 in both text and number.
  big.integer = -1;  // all bits set
  EXPECT_EQ(DbValueText(big), "18446744073709551615");
  EXPECT_DOUBLE_EQ(*DbValueNumber(big), 18446744073709551615.0);

  TDbValue text;
  text.type = TFieldType::kText;
  text.text = "12.5";
  EXPECT_DOUBLE_EQ(*DbValueNumber(text), 12.5);
  text.text = "12,5";
  // A comma is not taken as a decimal separator, and text that does not parse yields an empty
  // optional, not zero.
  EXPECT_FALSE(DbValueNumber(text).has_value());

  // A default TDbValue counts as 0 and reads as empty text.
  EXPECT_EQ(*DbValueNumber(TDbValue{}), 0);
  EXPECT_EQ(DbValueText(TDbValue{}), "");
}

}  // namespace
}  // namespace velmora
