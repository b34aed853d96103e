#include "workbook/XlsGlobalsReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "XlsReadTestBytes.h"
#include "workbook/XlsReadState.h"
#include "workbook/XlsRecordIds.h"
#include "workbook/XlsRecordStream.h"
#include "workbook/XlsResult.h"
#include "workbook/XlsWorkbook.h"

namespace velmora {
namespace {

using namespace xls_record;

// A record whose parts are `parts` (the body, then each CONTINUE).
struct TGlobalsInput {
  std::uint16_t id;
  std::vector<TBytes> parts;
};

// Feeds `records` to a globals reader of a BIFF8 open; the result of the
// first record that stops the open, else 0.
int Feed(TXlsGlobalsReader& reader, std::initializer_list<TGlobalsInput> records) {
  for (const TGlobalsInput& input : records) {
    TXLSRecord record;
    record.id = input.id;
    record.body = input.parts.front();
    for (const TBytes& part : input.parts) record.parts.emplace_back(part);
    int result = reader.Record(record);
    if (result != 0) return result;
  }
  return 0;
}

TBytes FontBody(unsigned height, unsigned weight, const std::string& name) {
  TBytes b;
  Put16(b, height);
  Put16(b, 0);  // options
  Put16(b, 0x7FFF);
  Put16(b, weight);
  Put16(b, 0);  // escapement
  b.insert(b.end(), {0, 0, 0, 0});
  b.push_back(static_cast<std::uint8_t>(name.size()));
  PutChars(b, name);
  return b;
}

// A BIFF8 XF: font, number format, type word (style flag, parent), alignment.
TBytes XfBody(unsigned font, unsigned number_format, unsigned type) {
  TBytes b;
  Put16(b, font);
  Put16(b, number_format);
  Put16(b, type);
  b.resize(20, 0);
  return b;
}

struct TReader {
  std::shared_ptr<TXLSWorkbook> book = TXLSWorkbook::Create();
  TXlsReadState state{*book, 4096};
  TXlsGlobalsReader reader{state};
  TReader() { state.biff = kBiff8; }
};

// There is no file font 4: the fifth FONT record is font 5, and an XF that
// names font 4 gets the default font.
TEST(XlsGlobalsReader, FontNumbersSkipFour) {
  TReader r;
  ASSERT_EQ(Feed(r.reader, {{kFont, {FontBody(200, 400, "Arial")}},
                            {kFont, {FontBody(240, 400, "Arial")}},
                            {kFont, {FontBody(280, 400, "Arial")}},
                            {kFont, {FontBody(320, 400, "Arial")}},
                            {kFont, {FontBody(360, 700, "Courier")}},
                            {kXf, {XfBody(5, 0, 0xFFF4)}},
                            {kXf, {XfBody(4, 0, 0xFFF4)}}}),
            0);
  ASSERT_EQ(r.state.file_fonts.size(), 5u);
  ASSERT_EQ(r.state.file_xfs.size(), 2u);
  const TXLSXFList& formats = r.book->Formats();
  const TXLSFontRecord& fifth = formats.Fonts().At(formats.At(r.state.file_xfs[0]).font);
  EXPECT_EQ(fifth.height, 360);
  EXPECT_TRUE(fifth.bold);
  EXPECT_EQ(fifth.name, u"Courier");
  EXPECT_EQ(formats.At(r.state.file_xfs[1]).font, 0);
  EXPECT_EQ(r.state.ModelFont(4), 0);
  EXPECT_EQ(r.state.ModelFont(5), r.state.file_fonts[4]);
}

// A file's XF n is the model's record n and its font n (n > 4) the model's
// font n - 1, equal records or not: the tables keep the file's order, so
// styles and parents keep their numbers. A short record holds its place as
// a default cell format; unknown numbers give the default cell format.
TEST(XlsGlobalsReader, XfNumbersAndParents) {
  TReader r;
  ASSERT_EQ(Feed(r.reader, {{kFont, {FontBody(240, 400, "Times New Roman")}},
                            {kFont, {FontBody(240, 400, "Times New Roman")}},
                            {kXf, {XfBody(0, 0, 0xFFF5)}},    // a style
                            {kXf, {XfBody(0, 0, 0xFFF5)}},    // the same again
                            {kXf, {XfBody(1, 14, 0x0000)}},   // a cell XF under XF 0
                            {kXf, {TBytes(10, 0)}},           // too short
                            {kXf, {XfBody(0, 3, 0x0010)}}}),  // a cell XF under XF 1
            0);
  ASSERT_EQ(r.state.file_xfs, (std::vector<int>{0, 1, 2, 3, 4}));
  ASSERT_EQ(r.state.file_fonts, (std::vector<int>{0, 1}));
  const TXLSXFList& formats = r.book->Formats();
  EXPECT_EQ(formats.Fonts().At(0).name, u"Times New Roman");
  EXPECT_EQ(formats.Fonts().At(1).name, u"Times New Roman");
  EXPECT_EQ(formats.Fonts().KeptCount(), 4);
  EXPECT_TRUE(formats.At(0).IsStyle());
  EXPECT_TRUE(formats.At(1).IsStyle());
  EXPECT_EQ(formats.At(2).number_format, 14);
  EXPECT_EQ(formats.At(2).font, 1);
  EXPECT_EQ(formats.At(2).parent, 0);
  EXPECT_EQ(formats.At(3), TXLSFormatRecord{});
  EXPECT_EQ(formats.At(4).parent, 1);
  EXPECT_EQ(formats.KeptCount(), kXlsBuiltinFormatCount);
  EXPECT_EQ(r.state.ModelXf(2), 2);
  EXPECT_EQ(r.state.ModelXf(999), kXlsDefaultCellFormat);
}

// SST strings run across CONTINUE records; a string cut by a CONTINUE
// starts its second part with a new option byte.
TEST(XlsGlobalsReader, SharedStringsAcrossContinue) {
  TReader r;
  TBytes first;
  Put32(first, 3);
  Put32(first, 3);
  Put16(first, 3);
  PutChars(first, "one");
  Put16(first, 6);
  PutChars(first, "two");  // "two" then "and" in the next part
  TBytes second;
  PutChars(second, "and");
  Put16(second, 5);
  PutChars(second, "three");
  ASSERT_EQ(Feed(r.reader, {{kSst, {first, second}}}), 0);
  ASSERT_EQ(r.state.sst_numbers.size(), 3u);
  const TXLSStringTable& strings = r.book->Strings();
  EXPECT_EQ(strings.Text(r.state.sst_numbers[0]), u"one");
  EXPECT_EQ(strings.Text(r.state.sst_numbers[1]), u"twoand");
  EXPECT_EQ(strings.Text(r.state.sst_numbers[2]), u"three");
  r.state.ReleaseSharedStrings();
  EXPECT_TRUE(r.state.sst_numbers.empty());
}

// EXTERNSHEET entries are internal only when their SUPBOOK is the own
// workbook's and their sheet range is in order.
TEST(XlsGlobalsReader, ExternSheetEntries) {
  TReader r;
  TBytes own = {1, 0, 1, 4};
  TBytes other = {2, 0};
  other.push_back(3);
  PutChars(other, "x.x");
  TBytes entries;
  Put16(entries, 3);
  for (unsigned v : {0u, 0u, 1u, 1u, 2u, 2u, 0u, 2u, 1u}) Put16(entries, v);
  ASSERT_EQ(Feed(r.reader, {{kSupBook, {own}}, {kSupBook, {other}}, {kExternSheet, {entries}}}), 0);
  ASSERT_EQ(r.state.supbooks, (std::vector<bool>{true, false}));
  ASSERT_EQ(r.state.extern_sheets.size(), 3u);
  EXPECT_TRUE(r.state.extern_sheets[0].internal);
  EXPECT_EQ(r.state.extern_sheets[0].first, 0);
  EXPECT_EQ(r.state.extern_sheets[0].last, 1);
  EXPECT_FALSE(r.state.extern_sheets[1].internal);
  EXPECT_FALSE(r.state.extern_sheets[2].internal);  // last sheet before first
}

// Worksheet BOUNDSHEET records add sheets; others keep their place with no sheet.
TEST(XlsGlobalsReader, BoundSheetsAndNamesAfterTheEnd) {
  TReader r;
  auto bound = [](unsigned type, const std::string& name) {
    TBytes b;
    Put32(b, 0);
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(type));
    b.push_back(static_cast<std::uint8_t>(name.size()));
    PutChars(b, name);
    return b;
  };
  // A name of the BOUNDSHEET at `position` (0: the workbook): ptgInt 7.
  auto name = [](const std::string& text, unsigned position) {
    TBytes b;
    Put16(b, 0);
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(text.size()));
    Put16(b, 3);
    Put16(b, 0);
    Put16(b, position);
    b.insert(b.end(), {0, 0, 0, 0});
    PutChars(b, text);
    b.insert(b.end(), {0x1E, 7, 0});
    return b;
  };
  ASSERT_EQ(Feed(r.reader, {{kName, {name("Kept", 3)}},
                            {kName, {name("Dropped", 2)}},
                            {kName, {name("Book", 0)}},
                            {kBoundSheet, {bound(0, "First")}},
                            {kBoundSheet, {bound(1, "Macro")}},
                            {kBoundSheet, {bound(0, "Second")}}}),
            0);
  ASSERT_EQ(r.state.sheet_ids.size(), 3u);
  EXPECT_NE(r.state.sheet_ids[0], 0u);
  EXPECT_EQ(r.state.sheet_ids[1], 0u);
  EXPECT_EQ(r.state.boundsheet_positions, (std::vector<int>{1, 0, 2}));
  EXPECT_EQ(r.book->Worksheets()->Item(2)->Name(), u"Second");
  // Names are held until the end of the globals, when every sheet is
  // known; one of a BOUNDSHEET with no model sheet is dropped.
  const TXLSCustomNames& names = r.book->CustomNames();
  EXPECT_TRUE(names.WorkbookNames().empty());
  EXPECT_FALSE(r.reader.Done());
  r.reader.End();
  EXPECT_TRUE(r.reader.Done());
  ASSERT_EQ(names.WorkbookNames().size(), 1u);
  EXPECT_EQ(names.WorkbookNames()[0]->Name(), u"Book");
  ASSERT_EQ(names.LocalNames().size(), 1u);
  auto local = names.LocalNames().find(r.state.sheet_ids[2]);
  ASSERT_NE(local, names.LocalNames().end());
  ASSERT_EQ(local->second.size(), 1u);
  EXPECT_EQ(local->second[0]->Name(), u"Kept");
}

// Records that end the open: an encrypted workbook and a malformed font.
TEST(XlsGlobalsReader, FailuresStopTheOpen) {
  struct TCase {
    std::uint16_t id;
    TBytes body;
    std::string why;
  };
  const TCase cases[] = {
      {kFilePass, TBytes(6, 0), "the workbook is encrypted"},
      {kFont, TBytes(14, 0), "a FONT record is malformed"},
  };
  for (const TCase& c : cases) {
    TReader r;
    EXPECT_EQ(Feed(r.reader, {{c.id, {c.body}}}), kXlsFailed) << c.why;
    EXPECT_EQ(r.state.failure, c.why);
  }
}

}  // namespace
}  // namespace velmora
