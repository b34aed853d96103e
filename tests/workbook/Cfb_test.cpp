/*
 * Checks a compound file against its own reader and writer. A tree is written with CfbWrite and
 * read back with CfbRead, then CfbFindChild must find each child under a query in any letter case.
 * CfbCompareNames is checked to order names by length first and then by letters compared as upper
 * case. CfbHasSignature is checked to reject a file that is cut short or has a changed header
 * byte.
 */
#include "workbook/Cfb.h"

#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "CfbTestFiles.h"

namespace velmora {
namespace {

using namespace cfb_test;

TEST(CfbTest, FindChildIgnoresCase) {
  // The names include accented Latin and Cyrillic letters, so the mixed-case queries below fail if
  // case folding covers only ASCII.
  TCfbNode root = Root({Stream(u"Workbook", {1}), Stream(u"\u00c4rger", {2}),
                        Storage(u"_VBA_PROJECT_CUR", {}), Stream(u"\u0416\u0443\u043a", {3})});
  Bytes file = CfbWrite(root);
  TCfbNode back;
  TCfbError error;
  ASSERT_TRUE(CfbRead(file, &back, &error)) << error.message;
  struct {
    std::u16string_view query;
    const char16_t* found;
  } rows[] = {
      {u"workbook", u"Workbook"},
      {u"WORKBOOK", u"Workbook"},
      {u"\u00e4RGER", u"\u00c4rger"},
      {u"_vba_project_cur", u"_VBA_PROJECT_CUR"},
      {u"\u0436\u0423\u041a", u"\u0416\u0443\u043a"},
      {u"Book", nullptr},
      {u"Workbook ", nullptr},
      {u"", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Utf8(row.query));
    const TCfbNode* hit = CfbFindChild(back, row.query);
    // A prefix, a trailing space and an empty query must all miss, so matching is on the whole
    // name.
    if (row.found == nullptr) {
      EXPECT_EQ(hit, nullptr);
    } else {
      ASSERT_NE(hit, nullptr);
      EXPECT_EQ(hit->name, row.found);
    }
  }
}

// For example, "Zz" comes before "aaa" because a shorter name always comes first, whatever its
// letters.
TEST(CfbTest, NameOrderIsLengthFirstThenUpperCase) {
  struct {
    std::u16string_view a, b;
    int sign;
  } rows[] = {
      {u"Zz", u"aaa", -1},       {u"abc", u"ABC", 0},       {u"abc", u"ABD", -1},
      {u"b", u"A", 1},           {u"_", u"a", 1},  // 'a' compares as 'A' (0x41), below '_' (0x5F)
      {u"\u00e9", u"\u00c9", 0}, {u"\u00ff", u"\u0178", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(Utf8(row.a) + " vs " + Utf8(row.b));
    int got = CfbCompareNames(row.a, row.b);
    // Only the sign is compared: (got > 0) - (got < 0) maps any result to -1, 0 or 1, and the
    // reversed call must give the opposite sign.
    EXPECT_EQ((got > 0) - (got < 0), row.sign);
    int reverse = CfbCompareNames(row.b, row.a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -row.sign);
  }
}
TEST(CfbTest, SignatureCheck) {
  Bytes file = CfbWrite(Root({}));
  EXPECT_TRUE(CfbHasSignature(file));
  // The seven-byte prefix fails and so does zeroing byte 7, so the check needs at least the first
  // eight bytes intact.
  EXPECT_FALSE(CfbHasSignature(std::span<const std::uint8_t>(file).first(7)));
  file[7] = 0;
  EXPECT_FALSE(CfbHasSignature(file));
}

}  // namespace
}  // namespace velmora
