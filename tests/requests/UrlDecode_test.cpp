/*
 * Tests percent-decoding of URL text and form fields. Escapes become raw bytes, plus becomes a
 * blank unless switched off, and a broken escape fails with a position and message or, through
 * UrlDecodeOrKeep, leaves the text as it was. Form fields are appended in order with
 * case-insensitive, first-wins lookup, and request targets split into a decoded path and a raw
 * query.
 */
#include "requests/UrlDecode.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(UrlDecodeTest, DecodesEscapesAndPlus) {
  struct Case {
    std::string_view input;
    TUrlDecodeOptions options;
    std::string_view expected;
  };
  // With double_percent on, %% gives one literal percent sign, so %%41 decodes to %41 rather than
  // A.
  const Case cases[] = {
      {"a+b%20c", {}, "a b c"},
      {"a+b", {.plus_as_blank = false}, "a+b"},
      {"%41%62%7e%7E", {}, "Ab~~"},
      {"%e9t%E9", {}, "\xE9t\xE9"},  // host text: the byte itself
      {"%00x", {}, std::string_view("\0x", 2)},
      {"%%41", {.plus_as_blank = true, .double_percent = true}, "%41"},
      {"100%25", {}, "100%"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string> decoded = UrlDecode(c.input, c.options);
    ASSERT_TRUE(decoded.has_value()) << c.input;
    EXPECT_EQ(*decoded, c.expected) << c.input;
  }
}

TEST(UrlDecodeTest, BrokenEscapesSayWhere) {
  struct Case {
    std::string_view input;
    std::size_t position;
    std::string_view message;
  };
  // The position is the index just after the percent sign. Fewer than two characters after it give
  // the decoding error, and two non-hex characters give the invalid-character error. With default
  // options %% is no escape, so its second percent sign is read as a digit.
  const Case cases[] = {
      {"abc%", 4, "Error decoding URL style (%XX) encoded string at position 4"},
      {"abc%4", 4, "Error decoding URL style (%XX) encoded string at position 4"},
      {"%zz", 1, "Invalid URL encoded character (zz) at position 1"},
      {"a%4g", 2, "Invalid URL encoded character (4g) at position 2"},
      {"%%", 1, "Error decoding URL style (%XX) encoded string at position 1"},
      {"%%41", 1, "Invalid URL encoded character (%4) at position 1"},
  };
  for (const Case& c : cases) {
    TUrlDecodeError error;
    EXPECT_FALSE(UrlDecode(c.input, {}, &error).has_value()) << c.input;
    EXPECT_EQ(error.position, c.position) << c.input;
    EXPECT_EQ(error.message, c.message) << c.input;
    // On any failure UrlDecodeOrKeep returns its input unchanged.
    EXPECT_EQ(UrlDecodeOrKeep(c.input), c.input);
  }
}

TEST(UrlDecodeTest, FormFieldsKeepOrderAndFirstWins) {
  TParamList params;
  // The empty piece between && adds no field, leaving 7. flag without = gets an empty value, %26
  // and %3D are decoded only after splitting, and the bad value is kept raw while its field still
  // counts.
  AppendFormFields("Name=J%F6rg+M&x=1&&flag&x=2&a%26b=c%3Dd&bad=%zz+1", params);
  AppendFormFields("name=later", params);
  ASSERT_EQ(params.Size(), 7u);
  // Lookup ignores case and returns the first match, so name=later is stored at the back but never
  // returned by Value.
  EXPECT_EQ(params.Value("name"), "J\xF6rg M");
  EXPECT_EQ(params.Value("NAME"), "J\xF6rg M");
  EXPECT_EQ(params.Value("x"), "1");
  EXPECT_TRUE(params.Has("flag"));
  EXPECT_EQ(params.Value("flag"), "");
  EXPECT_EQ(params.Value("a&b"), "c=d");
  EXPECT_EQ(params.Value("bad"), "%zz+1");  // a broken part stays undecoded
  EXPECT_FALSE(params.Has("missing"));
  EXPECT_EQ(params.Value("missing"), "");
  EXPECT_EQ(params.Fields().back().second, "later");
}

TEST(UrlDecodeTest, NamesCompareWithHostCodePageCasing) {
  TParamList params;
  AppendFormFields("%C9t%E9=1", params);  // "Été" in Windows-1252
  // Case folding follows the host code page, so the bytes 0xC9 and 0xE9 count as one letter in two
  // cases.
  EXPECT_EQ(params.Value("\xE9T\xC9"), "1");
  EXPECT_TRUE(SameTextIgnoringCase("Content-TYPE", "content-type"));
  EXPECT_FALSE(SameTextIgnoringCase("abc", "abd"));
  EXPECT_FALSE(SameTextIgnoringCase("abc", "ab"));
}

TEST(UrlDecodeTest, SplitsTargets) {
  struct Case {
    std::string_view target;
    std::string_view path;
    std::string_view query;
  };
  // The path is decoded and the query kept raw; the first ? splits them. A bad escape leaves the
  // path undecoded, and %2e becomes a dot without resolving the dots. An absolute URL loses its
  // scheme, matched in any case, and its host, so the path is empty when none follows.
  const Case cases[] = {
      {"/index.html", "/index.html", ""},
      {"/", "/", ""},
      {"/a%20b+c?x=1&y=%20", "/a b+c", "x=1&y=%20"},
      {"/q?", "/q", ""},
      {"/a?b?c", "/a", "b?c"},
      {"/bad%zz?x", "/bad%zz", "x"},
      {"/%2e%2E/x", "/../x", ""},
      {"http://example.com/p%41th?q=1", "/pAth", "q=1"},
      {"HTTP://example.com", "", ""},
      {"https://example.com?x", "", "x"},
  };
  for (const Case& c : cases) {
    const TRequestTarget split = SplitRequestTarget(c.target);
    EXPECT_EQ(split.path, c.path) << c.target;
    EXPECT_EQ(split.query, c.query) << c.target;
  }
}

}  // namespace
}  // namespace velmora
