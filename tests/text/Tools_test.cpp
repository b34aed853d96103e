/*
 * Tests the text helpers: XML escaping, both against literal cases and against a slower model
 * built from chained replacements on random input; extraction of one field from delimited text;
 * and the shape of the version string.
 */
#include "text/Tools.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "text/CodePage.h"

namespace velmora {
namespace {

TEST(ToolsTest, XmlEscape) {
  struct TCase {
    std::string text, expected;
  };
  // '&' and '"' become named entities, the other markup characters and '/', '\' and '|' become
  // decimal references, and each byte above 127 becomes a reference to its Unicode value (0x80
  // gives 8364). 0xA0 becomes a plain blank, and NUL passes through unchanged.
  const std::vector<TCase> cases = {
      {"", ""},
      {"AT&T", "AT&amp;T"},
      {"a/b", "a&#47;b"},
      {"C:\\x", "C:&#92;x"},
      {"5 > 3", "5 &#62; 3"},
      {"<a href=\"x\">it's|</a>", "&#60;a href=&quot;x&quot;&#62;it&#39;s&#124;&#60;&#47;a&#62;"},
      {"caf\xE9", "caf&#233;"},  // the last byte too
      {"\x80 5", "&#8364; 5"},   // euro sign
      {"a\xA0"
       "b",
       "a b"},  // no-break space to a blank
      {"\xA9\xAE\xB0\xAB\xBB", "&#169;&#174;&#176;&#171;&#187;"},
      {"\x81\x8D\x8F\x90\x9D", "&#129;&#141;&#143;&#144;&#157;"},
      {"\x9F\xFF", "&#376;&#255;"},
      {"&amp;", "&amp;amp;"},
      {"plain text, 123 = ok?", "plain text, 123 = ok?"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  // The buffer starts out non-empty, so AppendXmlEscaped has to add to the existing text, not
  // replace it.
  std::string appended = "<v>";
  std::string expected = appended;
  for (const TCase& c : cases) {
    EXPECT_EQ(XmlEscape(c.text), c.expected) << c.text;
    AppendXmlEscaped(appended, c.text);
    expected += c.expected;
  }
  EXPECT_EQ(appended, expected) << "appended after what stands";
  // A second escape turns the '&' of the first result into "&amp;", so escaping must never be
  // applied twice.
  EXPECT_EQ(XmlEscape(XmlEscape("5 > 3")), "5 &amp;#62; 3");
}

// The escaping as a chain of replacements, each over the whole text, then
// every byte above 127 as a numeric reference.
std::string ChainedXmlEscape(const std::string& text) {
  // 0xA0 is replaced first so it can never reach the numeric pass. '&' is replaced before the
  // other entries, so the '&' they add is not escaped again.
  static const std::vector<std::pair<std::string, std::string>> kSteps = {
      {"\xA0", " "},      {"&", "&amp;"},     {"\xA9", "&#169;"}, {"\xAE", "&#174;"},
      {"\xB0", "&#176;"}, {"\xAB", "&#171;"}, {"\xBB", "&#187;"}, {"\"", "&quot;"},
      {"<", "&#60;"},     {">", "&#62;"},     {"'", "&#39;"},     {"/", "&#47;"},
      {"\\", "&#92;"},    {"|", "&#124;"},
  };
  std::string result = text;
  for (const auto& [pattern, replacement] : kSteps) {
    std::string next;
    std::size_t done = 0;
    // Each search resumes just past the occurrence it replaced, in the old text, so a step never
    // sees its own output.
    for (std::size_t at; (at = result.find(pattern, done)) != std::string::npos;
         done = at + pattern.size()) {
      next += result.substr(done, at - done) + replacement;
    }
    result = next + result.substr(done);
  }
  std::string escaped;
  for (const char c : result) {
    const auto byte = static_cast<std::uint8_t>(c);
    // A byte still above 127 after the steps becomes a decimal reference to its Unicode value, for
    // example 0x80 gives "&#8364;".
    if (byte > 127) {
      escaped += "&#" + std::to_string(HostCharToUnicode(byte)) + ";";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

TEST(ToolsTest, XmlEscapeEqualsTheChainOfReplacements) {
  // The fixed seed makes every run repeat the same 3000 texts. About 30% of the bytes are
  // arbitrary and the rest printable ASCII, so markup characters and high bytes appear mixed
  // together.
  std::mt19937 random(99);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> ascii(32, 126);
  std::uniform_int_distribution<std::size_t> length(0, 200);
  std::bernoulli_distribution any_byte(0.3);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const std::size_t n = length(random);
    for (std::size_t i = 0; i < n; ++i) {
      text += static_cast<char>(any_byte(random) ? byte(random) : ascii(random));
    }
    ASSERT_EQ(XmlEscape(text), ChainedXmlEscape(text)) << text;
  }
}

// Indexes count from zero, and an index that is negative or past the last field gives an empty
// string. Backslashes come back doubled. A line break also ends a field, so "one\ntwo;three" has
// "two" at index 1. The separator may be several bytes long.
TEST(ToolsTest, GetDelimitedField) {
  struct TCase {
    std::string text;
    int index;
    std::string separator, expected;
  };
  const std::vector<TCase> cases = {
      {"a;b;c", 0, ";", "a"},
      {"a;b;c", 1, ";", "b"},
      {"a;b;c", 2, ";", "c"},
      {"a;b;c", 3, ";", ""},
      {"a;b;c", -1, ";", ""},
      {"x\\y", 0, ";", "x\\\\y"},
      {"x\\y", 0, "\",\"", "x\\\\y"},
      {"", 0, ";", ""},
      {";b", 0, ";", ""},
      {";b", 1, ";", "b"},
      {"a;", 1, ";", ""},  // the break at the very end starts no line
      {"a;;", 1, ";", ""},
      {"a;;", 2, ";", ""},
      {"one\ntwo;three", 1, ";", "two"},  // a line break inside a field moves the rest
      {"one\rtwo;three", 2, ";", "three"},
      {"\",\"1\",\"x y\",\"3\",\"", 2, "\",\"", "x y"},
      {"\",\"1\",\"x y\",\"3\",\"", 0, "\",\"", ""},
      {"\",\"1\",\"x y\",\"3\",\"", 3, "\",\"", "3"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(GetDelimitedField(c.text, c.index, c.separator), c.expected)
        << c.text << " [" << c.index << "]";
  }
}

// Only the form of the text is checked, not particular numbers.
TEST(ToolsTest, VersionTextIsThreeNumbers) {
  EXPECT_TRUE(std::regex_match(VersionText(), std::regex("[0-9]+\\.[0-9]+\\.[0-9]+")))
      << VersionText();
}

}  // namespace
}  // namespace velmora
