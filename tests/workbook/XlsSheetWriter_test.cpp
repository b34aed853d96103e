/*
 * Checks that the sheet writer's record lists, joined in stream order, read back as one record
 * stream for both BIFF8 and BIFF5. The stream must open with BOF then INDEX and close with EOF.
 * The test collects each DBCELL's offset and the DIMENSIONS body from the reader. It then checks
 * them against the INDEX entries, shifted by the sheet position passed to Write, and against the
 * bounds of the two cells set on the sheet.
 */
#include "workbook/XlsSheetWriter.h"

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "workbook/XlsRecordIds.h"
#include "workbook/XlsRecordStream.h"
#include "workbook/XlsWorkbook.h"

namespace velmora {
namespace {

using namespace xls_record;

// Little-endian reads at byte `at`; U32At joins two 16-bit halves with the low half first.
unsigned U16At(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t U32At(std::span<const std::uint8_t> b, std::size_t at) {
  return U16At(b, at) | (static_cast<std::uint32_t>(U16At(b, at + 2)) << 16);
}

// The sheet's lists joined, as they follow each other in the stream.
std::vector<std::uint8_t> Joined(const TXlsSheetLists& lists) {
  std::vector<std::uint8_t> bytes;
  // The lists must be joined in this order because the DBCELL offsets the reader finds are
  // compared with INDEX positions the writer computed for this same order.
  for (const TXLSRecordList* list : {&lists.begin, &lists.before, &lists.table, &lists.after}) {
    bytes.insert(bytes.end(), list->Data(), list->Data() + list->Size());
  }
  return bytes;
}

// INDEX holds stream positions: the sheet's own position plus where each
// DBCELL lands after BOF, INDEX and the records before the cell table.
// DIMENSIONS covers the cells, its last row and column one past the end.
TEST(XlsSheetWriter, IndexPointsAtEachDbCellAndDimensionsCoverTheCells) {
  for (int format : {kXlsFormatBiff8, kXlsFormatBiff5}) {
    auto book = TXLSWorkbook::Create();
    IXLSWorksheet* sheet = book->Worksheets()->Add();
    sheet->Cells()->Item(3, 2)->SetValue(1.5);
    sheet->Cells()->Item(70, 5)->SetValue(u"x");
    TXlsWriteState state(*book, format);
    state.Prepare();
    const std::size_t sheet_position = 4096;
    TXlsSheetLists lists = TXlsSheetWriter(state).Write(*sheet, sheet_position);
    std::vector<std::uint8_t> bytes = Joined(lists);
    ASSERT_EQ(bytes.size(), lists.Size());

    std::vector<TXLSRecord> records;
    TXLSRecordReader reader(bytes);
    TXLSRecord record;
    while (reader.Next(&record) == TXLSRecordReader::TStatus::kRecord) records.push_back(record);
    ASSERT_GE(records.size(), 3u);
    EXPECT_EQ(records.front().id, kBof);
    EXPECT_EQ(records.back().id, kEof);
    ASSERT_EQ(records[1].id, kIndex);

    std::vector<std::size_t> dbcells;
    const TXLSRecord* dimensions = nullptr;
    for (const TXLSRecord& r : records) {
      if (r.id == kDbCell) dbcells.push_back(r.offset);
      if (r.id == kDimensions) dimensions = &r;
    }
    const bool biff8 = format == kXlsFormatBiff8;
    const std::span<const std::uint8_t> index = records[1].body;
    // BIFF8 stores the INDEX rows as 32-bit values at 4 and 8, so the DBCELL positions start at
    // 16. BIFF5 stores them as 16-bit values at 4 and 6, so they start at 12.
    const std::size_t first_offset = biff8 ? 16 : 12;
    ASSERT_EQ(dbcells.size(), 3u) << format;  // rows 2-33, 34-65, 66-69
    ASSERT_EQ(index.size(), first_offset + 4 * dbcells.size()) << format;
    // Item is 1-based, so the cells sit at rows 2 and 69; INDEX gives the first row, 2, and one
    // past the last, 70.
    EXPECT_EQ(biff8 ? U32At(index, 4) : U16At(index, 4), 2u);
    EXPECT_EQ(biff8 ? U32At(index, 8) : U16At(index, 6), 70u);
    for (std::size_t i = 0; i < dbcells.size(); ++i) {
      // Each entry is the sheet's stream position plus the DBCELL's offset within the joined
      // bytes; a DBCELL at offset 300 should read 4396.
      EXPECT_EQ(U32At(index, first_offset + 4 * i), sheet_position + dbcells[i])
          << format << " " << i;
    }

    ASSERT_NE(dimensions, nullptr);
    const std::span<const std::uint8_t> d = dimensions->body;
    // DIMENSIONS rows take 8 bytes in BIFF8 and 4 in BIFF5. The columns follow: Item columns 2 and
    // 5 are indexes 1 and 4, so 1 and one past the end, 5.
    const std::size_t columns = biff8 ? 8 : 4;
    EXPECT_EQ(biff8 ? U32At(d, 0) : U16At(d, 0), 2u) << format;
    EXPECT_EQ(biff8 ? U32At(d, 4) : U16At(d, 2), 70u) << format;
    EXPECT_EQ(U16At(d, columns), 1u) << format;
    EXPECT_EQ(U16At(d, columns + 2), 5u) << format;
  }
}

}  // namespace
}  // namespace velmora
