/*
 * Checks the host single-byte code page: its upper and lower case tables, the mapping of each host
 * byte to a Unicode code unit and back, conversions between host text, UTF-8 and UTF-16, UTF-8
 * validation, and decoding raw text that may start with a byte order mark. Each test stands alone
 * and compares results either with literal expected strings or with round trips over all 256 byte
 * values.
 */
#include "text/CodePage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// Each pair is checked in four directions: the lower byte maps up, the upper maps down, and each
// side stays unchanged under the table that would not move it. Several pairs lie above 127, so the
// tables are tested beyond ASCII.
TEST(CodePageTest, CaseTables) {
  struct TPair {
    std::uint8_t lower, upper;
  };
  const std::vector<TPair> pairs = {
      {'a', 'A'},   {'z', 'Z'},   {0xE0, 0xC0}, {0xE9, 0xC9}, {0xFE, 0xDE},
      {0xFF, 0x9F}, {0x9A, 0x8A}, {0x9C, 0x8C}, {0x9E, 0x8E},
  };
  for (const TPair& p : pairs) {
    EXPECT_EQ(UpperCaseTable[p.lower], p.upper) << int(p.lower);
    EXPECT_EQ(LowerCaseTable[p.upper], p.lower) << int(p.upper);
    EXPECT_EQ(UpperCaseTable[p.upper], p.upper) << int(p.upper);
    EXPECT_EQ(LowerCaseTable[p.lower], p.lower) << int(p.lower);
  }
  // These bytes have no case partner and must map to themselves in both tables. 0x40, 0x5B, 0x60
  // and 0x7B sit just outside the ASCII letter ranges, so a range check that is off by one would
  // change them.
  for (const int caseless : {0xDF, 0xB5, 0xD7, 0xF7, 0x80, 0xAA, 0x40, 0x5B, 0x60, 0x7B}) {
    EXPECT_EQ(UpperCaseTable[caseless], caseless) << int(caseless);
    EXPECT_EQ(LowerCaseTable[caseless], caseless) << int(caseless);
  }
  // 26 + 30 + 4 letters change in each table, and they pair up.
  int upper_changes = 0;
  int lower_changes = 0;
  // Counting every changed entry limits the total: exactly 60 per table means no byte is changed
  // apart from the letters. The round trip inside each branch shows that every change belongs to a
  // pair.
  for (int b = 0; b < 256; ++b) {
    if (UpperCaseTable[b] != b) {
      ++upper_changes;
      EXPECT_EQ(LowerCaseTable[UpperCaseTable[b]], b);
    }
    if (LowerCaseTable[b] != b) {
      ++lower_changes;
      EXPECT_EQ(UpperCaseTable[LowerCaseTable[b]], b);
    }
  }
  EXPECT_EQ(upper_changes, 60);
  EXPECT_EQ(lower_changes, 60);
}

TEST(CodePageTest, HostCharacters) {
  EXPECT_EQ(HostCharToUnicode(0x41), u'A');
  EXPECT_EQ(HostCharToUnicode(0x80), u'\u20AC');
  // 0x81 and 0x9D map to the C1 control with the same number, so even bytes with no printable
  // character have a code unit and survive the loop below.
  EXPECT_EQ(HostCharToUnicode(0x81), u'\u0081');
  EXPECT_EQ(HostCharToUnicode(0x9D), u'\u009D');
  EXPECT_EQ(HostCharToUnicode(0x9F), u'\u0178');
  EXPECT_EQ(HostCharToUnicode(0xE9), u'\u00E9');
  // All 256 bytes round trip, which makes the byte-to-Unicode mapping one-to-one.
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(UnicodeToHostChar(HostCharToUnicode(static_cast<std::uint8_t>(b))), b);
  }
  EXPECT_EQ(UnicodeToHostChar(0x80), '?');  // a C1 control the code page does not hold
  // Code points that no byte maps to become '?', both inside the 16-bit range and above it.
  EXPECT_EQ(UnicodeToHostChar(0x4E2D), '?');
  EXPECT_EQ(UnicodeToHostChar(0x1F600), '?');
}

TEST(CodePageTest, EveryHostByteSurvivesUtf8AndUtf16) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // The string holds every byte, including NUL, so both conversions must keep embedded zeros and
  // every high byte.
  EXPECT_EQ(Utf8ToHost(HostToUtf8(all)), all);
  EXPECT_EQ(Utf16ToHost(HostToUtf16(all)), all);
  EXPECT_TRUE(IsValidUtf8(HostToUtf8(all)));
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(HostToUtf8(all))), HostToUtf8(all));
  // 0xE9 becomes two UTF-8 bytes and 0x80, the euro sign, becomes three.
  EXPECT_EQ(HostToUtf8("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");
}

TEST(CodePageTest, Utf8ToHostReplacesWhatItCannotHold) {
  struct TCase {
    std::string utf8, host;
  };
  const std::vector<TCase> cases = {
      {"caf\xC3\xA9", "caf\xE9"},
      {"\xE2\x82\xAC", "\x80"},
      {"\xF0\x9F\x98\x80!", "?!"},  // outside the code page
      {"\xE4\xB8\xAD", "?"},
      {"\xC3", "?"},  // cut short
      {"\xE2\x82", "?"},
      {"\xC0\xAF", "??"},            // overlong
      {"\xED\xA0\x80", "???"},       // surrogate
      {"\xF4\x90\x80\x80", "????"},  // above U+10FFFF
      {"\xFF"
       "a",
       "?a"},
      {"\x80"
       "a",
       "?a"},
  };
  // A truncated sequence at the end gives one '?', but a malformed sequence gives one '?' per
  // byte: the overlong pair gives two, the encoded surrogate three and the value above U+10FFFF
  // four. A stray lead or continuation byte replaces only itself, so the following 'a' is kept.
  for (const TCase& c : cases) EXPECT_EQ(Utf8ToHost(c.utf8), c.host) << c.utf8;
}

TEST(CodePageTest, Utf16) {
  EXPECT_EQ(Utf16ToHost(u"a\U0001F600b"), "a?b");
  // A lone high surrogate gives a single '?', the same as a proper pair whose code point the code
  // page cannot hold.
  EXPECT_EQ(Utf16ToHost(std::u16string(u"a") + char16_t(0xD800) + u"b"), "a?b");
  EXPECT_EQ(Utf16ToHost(u"\u20AC\u0178\u4E2D"), "\x80\x9F?");
  EXPECT_EQ(Utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
  EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  // Converting between the two Unicode forms turns a lone surrogate or a cut-short sequence into
  // U+FFFD rather than '?'.
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf8ToUtf16("\xC3"), u"\uFFFD");
}

TEST(CodePageTest, IsValidUtf8) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"plain", true},
      {"caf\xC3\xA9", true},
      {"\xEF\xBF\xBD", true},
      {"\xF0\x9F\x98\x80", true},
      {"caf\xE9", false},
      {"\xC3", false},
      {"\xC0\x80", false},
      {"\xED\xA0\x80", false},
      {"\xF8\x88\x80\x80\x80", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(IsValidUtf8(bytes), valid) << bytes;
}

// A byte order mark picks the encoding and wins over the flag: UTF-8 with EF BB BF, UTF-16
// little-endian with FF FE, big-endian with FE FF. Without a mark, the flag decides whether valid
// UTF-8 is decoded, and bytes that are not valid UTF-8 are kept as host bytes.
TEST(CodePageTest, DecodeTextToHost) {
  struct TCase {
    std::string bytes;
    bool utf8_without_bom;
    std::string host;
  };
  const std::vector<TCase> cases = {
      {"\xEF\xBB\xBF"
       "caf\xC3\xA9",
       false, "caf\xE9"},
      {std::string("\xFF\xFE"
                   "a\0\xE9\0\xAC\x20",
                   8),
       false, "a\xE9\x80"},
      {std::string("\xFE\xFF\0a\0\xE9\x20\xAC", 8), false, "a\xE9\x80"},
      {std::string("\xFF\xFE"
                   "a\0b",
                   5),
       false, "a?"},  // dangling odd byte
      {"caf\xC3\xA9", true, "caf\xE9"},
      {"caf\xC3\xA9", false, "caf\xC3\xA9"},
      {"caf\xE9", true, "caf\xE9"},  // not UTF-8: taken as host bytes
      {"", true, ""},
      {"\xEF\xBB\xBF", true, ""},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(DecodeTextToHost(c.bytes, c.utf8_without_bom), c.host) << c.bytes;
  }
}

}  // namespace
}  // namespace velmora
