/*
 * Checks the globals writer and the file numbers it relies on. Each test builds a workbook, wraps
 * it in a TXlsWriteState and calls Prepare(). One test then writes the globals into the Head and
 * Tail record lists, which Records() parses back. The other reads state.numbers to check the gap
 * at font 4 and that XFs left unwritten map to 0.
 */
#include "workbook/XlsGlobalsWriter.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "workbook/XlsRecordIds.h"
#include "workbook/XlsRecordStream.h"
#include "workbook/XlsWorkbook.h"

namespace velmora {
namespace {

using namespace xls_record;

// Parses a record list back with the stream reader and stops at the first status other than
// kRecord, so a cut list gives fewer records instead of an error.
std::vector<TXLSRecord> Records(const TXLSRecordList& list) {
  std::vector<TXLSRecord> records;
  TXLSRecordReader reader(std::span<const std::uint8_t>(list.Data(), list.Size()));
  TXLSRecord record;
  while (reader.Next(&record) == TXLSRecordReader::TStatus::kRecord) records.push_back(record);
  return records;
}

// The BOUNDSHEET records are sized before they are written, to place the
// sheets; a wrong size shifts every sheet's position.
TEST(XlsGlobalsWriter, BoundSheetSizeIsTheWrittenSize) {
  // The sheet name mixes a Latin-1 letter and the euro sign, so its encoded length, and with it
  // the BOUNDSHEET size, depends on the format.
  for (int format : {kXlsFormatBiff8, kXlsFormatBiff5}) {
    auto book = TXLSWorkbook::Create();
    IXLSWorksheet* sheet = book->Worksheets()->Add();
    sheet->SetName(u"Caf\u00e9 \u20ac");
    TXlsWriteState state(*book, format);
    state.Prepare();
    TXlsGlobalsWriter writer(state);
    writer.Write();
    // The size is taken after Write(), so the difference covers only the one BOUNDSHEET appended
    // next.
    const std::size_t before = writer.Head().Size();
    writer.BoundSheet(*sheet, 0x12345);
    EXPECT_EQ(writer.Head().Size() - before, writer.BoundSheetSize(*sheet)) << format;

    std::vector<TXLSRecord> head = Records(writer.Head());
    ASSERT_FALSE(head.empty());
    EXPECT_EQ(head.front().id, kBof);
    // Bytes 2 and 3 of the BOF body, read little-endian, hold the substream type, which must be
    // the globals type.
    EXPECT_EQ(head.front().body[2] | (head.front().body[3] << 8), kBofGlobals);
    EXPECT_EQ(head.back().id, kBoundSheet);
    // The first three body bytes hold the position passed in, low byte first: 0x45, 0x23 and 0x01
    // reassemble to 0x12345.
    EXPECT_EQ(head.back().body[0] | (head.back().body[1] << 8) | (head.back().body[2] << 16),
              0x12345);
    std::vector<TXLSRecord> tail = Records(writer.Tail());
    ASSERT_FALSE(tail.empty());
    EXPECT_EQ(tail.back().id, kEof);
  }
}

// File font 4 does not exist: the fifth written font is number 5. Formats
// and fonts nothing uses are left out and later ones move up.
TEST(XlsGlobalsWriter, FontAndXfNumbersSkipWhatIsNotWritten) {
  auto book = TXLSWorkbook::Create();
  IXLSWorksheet* sheet = book->Worksheets()->Add();
  sheet->Range(u"A1", u"A1")->Font()->SetBold(true);
  sheet->Range(u"B1", u"B1")->Font()->SetSize(14);
  sheet->Range(u"C1", u"C1")->Font()->SetSize(20);
  TXlsWriteState state(*book, kXlsFormatBiff8);
  state.Prepare();
  const TXlsWriteNumbers& numbers = state.numbers;
  ASSERT_GE(numbers.written_fonts.size(), 6u);
  for (std::size_t n = 0; n < numbers.written_fonts.size(); ++n) {
    // Written fonts 0 to 3 keep their index and later ones gain one, so six written fonts get 0,
    // 1, 2, 3, 5, 6.
    EXPECT_EQ(numbers.font_numbers[numbers.written_fonts[n]], n < 4 ? int(n) : int(n) + 1) << n;
  }
  for (std::size_t n = 0; n < numbers.written_xfs.size(); ++n) {
    EXPECT_EQ(numbers.xf_numbers[numbers.written_xfs[n]], static_cast<int>(n)) << n;
  }
  // A model XF left unwritten has a negative number, and FileXf maps each such XF to 0.
  for (std::size_t i = 0; i < numbers.xf_numbers.size(); ++i) {
    if (numbers.xf_numbers[i] < 0) {
      EXPECT_EQ(numbers.FileXf(static_cast<int>(i)), 0) << i;
    }
  }
  // Indices outside the table, below zero or one past the end, also give 0.
  EXPECT_EQ(numbers.FileXf(-1), 0);
  EXPECT_EQ(numbers.FileXf(static_cast<int>(numbers.xf_numbers.size())), 0);
}

}  // namespace
}  // namespace velmora
