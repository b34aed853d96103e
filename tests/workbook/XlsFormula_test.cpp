/*
 * Checks how formula text becomes token bytes and turns back into text. XlsCompileFormula parses
 * text against a sheet directory. XlsEncodeFormula then writes the BIFF8 or BIFF5 byte layout,
 * filling an extern-sheet table for BIFF8 references to other sheets. XlsRenderFormula prints the
 * parsed form back as text. The tests also cover the order of extern-sheet pairs, text that must
 * not compile, and cell naming. TSheets is a fixed directory of two sheets that every test uses.
 */
#include "workbook/XlsFormula.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/Hex.h"

namespace velmora {
namespace {

// Two sheets: id 1 "Data" at position 0, id 2 "My Sheet" at position 1.
class TSheets final : public IXLSSheetDirectory {
 public:
  // The name must match exactly. An unknown name gives 0, which is why "Nowhere!A1" fails to
  // compile below.
  std::uint32_t SheetIdByName(std::u16string_view name) const override {
    for (const auto& [id, sheet] : sheets_) {
      if (sheet == name) return id;
    }
    return 0;
  }
  const std::u16string* SheetNameById(std::uint32_t id) const override {
    auto found = sheets_.find(id);
    return found == sheets_.end() ? nullptr : &found->second;
  }
  // The position is the id minus one, so "Data" is 0 and "My Sheet" is 1. An unknown id gives -1.
  int SheetIndexById(std::uint32_t id) const override {
    return sheets_.count(id) ? static_cast<int>(id) - 1 : -1;
  }

 private:
  std::map<std::uint32_t, std::u16string> sheets_{{1, u"Data"}, {2, u"My Sheet"}};
};

using test::Hex;

// Each code unit is cut to one char, so only ASCII survives. It is used only in failure messages.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Rendering normalises the text. Function names become upper case, spaces are dropped, a reversed
// range such as C3:A1 becomes A1:C3, and sheet names are quoted.
TEST(XlsFormula, CompilesToBiff8Tokens) {
  struct TCase {
    const char16_t* text;
    const char* tokens;  // BIFF8 ptg bytes
    const char16_t* rendered;
  } cases[] = {
      {u"1+1", "1E 01 00 1E 01 00 03", u"1+1"},
      {u"1.5*-2", "1F 00 00 00 00 00 00 F8 3F 1E 02 00 13 05", u"1.5*-2"},
      {u"70000", "1F 00 00 00 00 00 17 F1 40", u"70000"},
      {u"\"a\"\"b\"&TRUE", "17 03 01 61 00 22 00 62 00 1D 01 08", u"\"a\"\"b\"&TRUE"},
      {u"(1+2)^2%", "1E 01 00 1E 02 00 03 15 1E 02 00 14 07", u"(1+2)^2%"},
      {u"A1<>$B$2", "44 00 00 00 C0 44 01 00 01 00 0E", u"A1<>$B$2"},
      {u"1<=2", "1E 01 00 1E 02 00 0A", u"1<=2"},
      {u"IV65536", "44 FF FF FF C0", u"IV65536"},
      {u"SUM(A1:B$2)", "25 00 00 01 00 00 C0 01 40 42 01 04 00", u"SUM(A1:B$2)"},
      {u"sum( 1 , 2 )", "1E 01 00 1E 02 00 42 02 04 00", u"SUM(1,2)"},
      {u"AVERAGE(C3:A1)", "25 00 00 02 00 00 C0 02 C0 42 01 05 00", u"AVERAGE(A1:C3)"},
      {u"MIN(1)+MAX(2)+COUNT(A1)",
       "1E 01 00 42 01 06 00 1E 02 00 42 01 07 00 03 24 00 00 00 C0 42 01 00 00 03",
       u"MIN(1)+MAX(2)+COUNT(A1)"},
      {u"IF(A1>0,\"y\",)", "44 00 00 00 C0 1E 00 00 0D 17 01 01 79 00 16 42 03 01 00",
       u"IF(A1>0,\"y\",)"},
      {u"ROUND(ABS(-1.25),1)", "1F 00 00 00 00 00 00 F4 3F 13 41 18 00 1E 01 00 41 1B 00",
       u"ROUND(ABS(-1.25),1)"},
      {u"CONCATENATE(\"x\",A1)", "17 01 01 78 00 44 00 00 00 C0 42 02 50 01",
       u"CONCATENATE(\"x\",A1)"},
      {u"Data!A1+'My Sheet'!$B$2:C3", "5A 00 00 00 00 00 C0 5B 01 00 01 00 02 00 01 00 02 C0 03",
       u"'Data'!A1+'My Sheet'!$B$2:C3"},
      {u"SUM('Data:My Sheet'!A1)", "3A 00 00 00 00 00 C0 42 01 04 00",
       u"SUM('Data':'My Sheet'!A1)"},
  };
  TSheets sheets;
  for (const TCase& c : cases) {
    std::optional<TXLSFormula> formula = XlsCompileFormula(c.text, sheets);
    ASSERT_TRUE(formula) << Narrow(c.text);
    // A fresh table for each case keeps each case's sheet numbering from depending on the cases
    // before it.
    TXLSExternSheets extern_sheets;
    // The argument true selects the BIFF8 layout. Biff5Layouts passes false together with a null
    // table.
    EXPECT_EQ(Hex(XlsEncodeFormula(*formula, sheets, true, &extern_sheets)), c.tokens)
        << Narrow(c.text);
    EXPECT_EQ(XlsRenderFormula(*formula, sheets), c.rendered);
  }
}

// Each sheet used gets one pair when it first appears. 'My Sheet' comes first and gets pair (1,
// 1), then Data gets (0, 0). The second 'My Sheet' reference reuses its pair, so there are only
// two pairs.
TEST(XlsFormula, SheetPairsAreNumberedInOrderOfUse) {
  TSheets sheets;
  auto formula = XlsCompileFormula(u"'My Sheet'!A1+Data!A1+'My Sheet'!B2", sheets);
  ASSERT_TRUE(formula);
  TXLSExternSheets extern_sheets;
  XlsCollectExternSheets(*formula, sheets, &extern_sheets);
  ASSERT_EQ(extern_sheets.Pairs().size(), 2u);
  EXPECT_EQ(extern_sheets.Pairs()[0], std::make_pair(1, 1));
  EXPECT_EQ(extern_sheets.Pairs()[1], std::make_pair(0, 0));
}

TEST(XlsFormula, Biff5Layouts) {
  struct TCase {
    const char16_t* text;
    const char* tokens;
  } cases[] = {
      {u"A1+$B$2", "44 00 C0 00 44 01 00 01 03"},
      {u"SUM(A1:B2)", "25 00 C0 01 C0 00 01 42 01 04 00"},
      {u"\"\xE9\"", "17 01 E9"},  // 8-bit text
      {u"A20000", "1C 17"},       // beyond BIFF5 rows: #REF!
      {u"'My Sheet'!A1", "5A FE FF 00 00 00 00 00 00 00 00 01 00 01 00 00 C0 00"},
  };
  TSheets sheets;
  for (const TCase& c : cases) {
    auto formula = XlsCompileFormula(c.text, sheets);
    ASSERT_TRUE(formula) << Narrow(c.text);
    // BIFF5 encoding is given no extern-sheet table, yet a reference to another sheet still
    // encodes.
    EXPECT_EQ(Hex(XlsEncodeFormula(*formula, sheets, false, nullptr)), c.tokens) << Narrow(c.text);
  }
}

// The rejected texts include unbalanced input, an unknown function, wrong argument counts, row 0
// and rows or columns past the last cell, an unknown sheet, a bare name, a leading '=' and a ';'
// separator.
TEST(XlsFormula, TextsThatDoNotCompile) {
  const char16_t* cases[] = {
      u"",
      u"(",
      u"1+",
      u"1 2",
      u"FOO(1)",
      u"SUM()",
      u"ROUND(1)",
      u"ABS(1,2)",
      u"IF(1)",
      u"A0",
      u"IW1",
      u"A65537",
      u"Nowhere!A1",
      u"\"open",
      u"'Data!A1",
      u"1A",
      u"A1:",
      u"Name",
      u"=1",
      u"1)",
      u"SUM(1;2)",
      u"#REF!",
      u"\""
      u"0123456789012345678901234567890123456789012345678901234567890123456789"
      u"0123456789012345678901234567890123456789012345678901234567890123456789"
      u"0123456789012345678901234567890123456789012345678901234567890123456789"
      u"01234567890123456789012345678901234567890123456"
      u"\"",  // 257 characters
  };
  TSheets sheets;
  for (const char16_t* text : cases) {
    EXPECT_FALSE(XlsCompileFormula(text, sheets)) << Narrow(text);
  }
  // Two hundred nested parentheses are rejected while two levels compile, so the depth limit lies
  // somewhere between the two.
  std::u16string deep(200, u'(');
  deep += u"1" + std::u16string(200, u')');
  EXPECT_FALSE(XlsCompileFormula(deep, sheets));  // nesting is bounded
  EXPECT_TRUE(XlsCompileFormula(u"((1))", sheets));
}

// Arguments are a 0-based row and then a 0-based column. (65535, 255) is the last cell, and column
// 26 is the first column with two letters.
TEST(XlsFormula, CellNames) {
  EXPECT_EQ(XlsCellName(0, 0), u"A1");
  EXPECT_EQ(XlsCellName(4999, 51), u"AZ5000");
  EXPECT_EQ(XlsCellName(65535, 255), u"IV65536");
  EXPECT_EQ(XlsColumnLetters(26), u"AA");
}

}  // namespace
}  // namespace velmora
