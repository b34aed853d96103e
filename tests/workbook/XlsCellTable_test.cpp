#include "workbook/XlsCellTable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/XlsInspect.h"
#include "text/CodePage.h"
#include "workbook/XlsReader.h"
#include "workbook/XlsRecordStream.h"
#include "workbook/XlsWorkbook.h"
#include "workbook/XlsWriter.h"

namespace velmora {
namespace {

constexpr std::uint16_t kRowId = 0x0208, kDbCellId = 0x00D7, kBlankId = 0x0201,
                        kMulBlankId = 0x00BE, kRkId = 0x027E, kMulRkId = 0x00BD,
                        kLabelSstId = 0x00FD, kMergedCellsId = 0x00E5;

unsigned U16At(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | (b[at + 1] << 8); }
std::uint32_t U32At(std::span<const std::uint8_t> b, std::size_t at) {
  return U16At(b, at) | (static_cast<std::uint32_t>(U16At(b, at + 2)) << 16);
}

// The number an RK value stands for, decoded independently of the writer.
double DecodeRk(std::uint32_t rk) {
  double value;
  if (rk & 2) {
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    std::uint64_t bits = static_cast<std::uint64_t>(rk & ~3u) << 32;
    std::memcpy(&value, &bits, 8);
  }
  return (rk & 1) ? value / 100 : value;
}

TEST(XlsCellTable, EachRkFormReadsBackExactly) {
  struct TCase {
    double value;
    int form;  // low two bits of the RK value; -1: none (written as NUMBER)
  } cases[] = {
      {0, 2},
      {1, 2},
      {-1, 2},
      {536870911.0, 2},
      {-536870912.0, 2},
      {1.23, 3},
      {0.5, 3},
      {0.3, 3},
      {-0.07, 3},
      {536870912.0, 0},
      {0.125, 0},
      {-0.375, 0},
      {10737418.24, 1},
      {-10737418.24, 1},
      {5368709.12, 1},
      {5368709.13, -1},
      {3.14159, -1},
      {1e-5, -1},
      {1e10, -1},
      {2147483647.0, -1},
      {-2147483648.0, -1},
      {1e300, -1},
      {INFINITY, -1},
      {NAN, -1},
  };
  for (const TCase& c : cases) {
    std::uint32_t rk = 0;
    bool encoded = XlsEncodeRk(c.value, &rk);
    ASSERT_EQ(encoded, c.form >= 0) << c.value;
    if (!encoded) continue;
    EXPECT_EQ(static_cast<int>(rk & 3), c.form) << c.value;
    EXPECT_EQ(DecodeRk(rk), c.value) << c.value;
  }
}

std::uint64_t Bits(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, 8);
  return bits;
}

std::string Described(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g (%a)", value, value);
  return text;
}

struct TTable {
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> dbcells;
  TXlsCellRange range;
  std::vector<TXLSRecord> records;
};

// The cell table of the first sheet of `book`, with its records.
TTable WriteTable(TXLSWorkbook& book, int format = kXlsFormatBiff8) {
  TXlsWriteState state(book, format);
  state.Prepare();
  TXlsCellTableWriter writer(state);
  TXLSRecordList list(state.max_body);
  TTable table;
  writer.Write(*book.Worksheets()->Item(1), &list, &table.dbcells);
  table.range = writer.Range();
  table.bytes.assign(list.Data(), list.Data() + list.Size());
  TXLSRecordReader reader(table.bytes);
  TXLSRecord record;
  while (reader.Next(&record) == TXLSRecordReader::TStatus::kRecord)
    table.records.push_back(record);
  return table;
}

std::vector<TXLSRecord> Only(const TTable& table, std::uint16_t id) {
  std::vector<TXLSRecord> found;
  for (const TXLSRecord& r : table.records) {
    if (r.id == id) found.push_back(r);
  }
  return found;
}

TEST(XlsCellTable, BlankRunsBreakAtNumbersAndGaps) {
  auto book = TXLSWorkbook::Create();
  auto cells = book->Worksheets()->Add()->Cells();
  for (int c = 1; c <= 5; ++c) cells->Item(1, c)->SetNumberFormat(u"0.0");  // A1:E1
  cells->Item(1, 6)->SetValue(4);                                           // F1 breaks the run
  cells->Item(1, 7)->SetNumberFormat(u"0.0");                               // G1: lone BLANK
  cells->Item(1, 9)->SetValue(u"");  // I1:J1 after a gap: XF 0 run
  cells->Item(1, 10)->SetValue(u"");
  cells->Item(1, 12)->SetValue(u"");  // L1: lone blank without format: nothing
  TTable table = WriteTable(*book);

  std::vector<TXLSRecord> runs = Only(table, kMulBlankId);
  ASSERT_EQ(runs.size(), 2u);
  // row, first column, one XF per cell, last column
  EXPECT_EQ(runs[0].body.size(), 6u + 2 * 5);
  EXPECT_EQ(U16At(runs[0].body, 2), 0u);
  EXPECT_EQ(U16At(runs[0].body, 14), 4u);
  EXPECT_NE(U16At(runs[0].body, 4), 0u);
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(U16At(runs[0].body, 4 + 2 * i), U16At(runs[0].body, 4)) << i;
  }
  EXPECT_EQ(U16At(runs[1].body, 2), 8u);
  EXPECT_EQ(U16At(runs[1].body, 4), 0u);
  EXPECT_EQ(U16At(runs[1].body, 6), 0u);
  EXPECT_EQ(U16At(runs[1].body, 8), 9u);

  std::vector<TXLSRecord> blanks = Only(table, kBlankId);
  ASSERT_EQ(blanks.size(), 1u);
  EXPECT_EQ(U16At(blanks[0].body, 2), 6u);
  ASSERT_EQ(Only(table, kRkId).size(), 1u);
  EXPECT_TRUE(Only(table, kMulRkId).empty());
  EXPECT_EQ(table.range.first_column, 0);
  EXPECT_EQ(table.range.last_column, 9);  // L1 wrote nothing
}

// Rows 41 to 110 with gaps and cells of different sizes: blocks of 32 rows
// counted from the first row, and DBCELL offsets that lead to each row's
// first cell record.
TEST(XlsCellTable, RowBlocksAndDbCellOffsets) {
  auto book = TXLSWorkbook::Create();
  auto cells = book->Worksheets()->Add()->Cells();
  std::vector<int> rows;
  for (int r = 41; r <= 110; ++r) {
    if (r % 7 == 0) continue;
    rows.push_back(r - 1);
    for (int c = 1; c <= r % 5 + 1; ++c) {
      if ((r + c) % 3 == 0) {
        cells->Item(r, c)->SetValue(u"text");
      } else {
        cells->Item(r, c)->SetValue(r * 0.25 + c);
      }
    }
  }
  TTable table = WriteTable(*book);
  EXPECT_EQ(table.range.first_row, 40);
  EXPECT_EQ(table.range.last_row, 109);
  EXPECT_EQ(table.range.first_column, 0);
  EXPECT_EQ(table.range.last_column, 4);

  std::vector<TXLSRecord> row_records = Only(table, kRowId);
  ASSERT_EQ(row_records.size(), rows.size());
  ASSERT_EQ(table.dbcells.size(), 3u);  // 40-71, 72-103, 104-109
  std::size_t next_row = 0;
  for (std::size_t block = 0; block < table.dbcells.size(); ++block) {
    const int block_first = 40 + 32 * static_cast<int>(block);
    std::vector<std::size_t> in_block;
    while (next_row < rows.size() && rows[next_row] < block_first + 32)
      in_block.push_back(next_row++);

    const std::size_t dbcell_offset = table.dbcells[block];
    auto dbcell = std::find_if(table.records.begin(), table.records.end(),
                               [&](const TXLSRecord& r) { return r.offset == dbcell_offset; });
    ASSERT_NE(dbcell, table.records.end()) << block;
    ASSERT_EQ(dbcell->id, kDbCellId) << block;
    ASSERT_EQ(dbcell->body.size(), 4 + 2 * in_block.size()) << block;
    const TXLSRecord& first_row = row_records[in_block.front()];
    EXPECT_EQ(dbcell_offset - U32At(dbcell->body, 0), first_row.offset) << block;

    std::size_t position = first_row.offset + 20;
    for (std::size_t i = 0; i < in_block.size(); ++i) {
      position += U16At(dbcell->body, 4 + 2 * i);
      auto cell = std::find_if(table.records.begin(), table.records.end(),
                               [&](const TXLSRecord& r) { return r.offset == position; });
      ASSERT_NE(cell, table.records.end()) << block << " " << i;
      EXPECT_NE(cell->id, kRowId);
      EXPECT_EQ(U16At(cell->body, 0), static_cast<unsigned>(rows[in_block[i]]))
          << block << " " << i;
    }
  }
}

// Every RK form with its edges, negative zero, denormals and values whose
// product by 100 is rounded: each number is written in the form listed (-1:
// NUMBER) and comes back from our reader and from xlrd with the very bits it
// had.
TEST(XlsCellTable, NumbersComeBackBitForBit) {
  const double denormal_min = std::numeric_limits<double>::denorm_min();
  struct TCase {
    double value;
    int form;  // low two bits of the RK value; -1: NUMBER
  } cases[] = {
      {0.0, 2},
      {-0.0, 0},  // as an integer it would come back as +0
      {1, 2},
      {-1, 2},
      {536870911.0, 2},   // 2^29 - 1
      {-536870912.0, 2},  // -2^29
      {536870912.0, 0},   // 2^29
      {-536870913.0, -1},
      {1073741824.0, 0},  // 2^30
      {2147483648.0, -1},
      {0.01, 3},
      {0.1, 3},
      {1.23, 3},
      {-0.07, 3},  // -7.000000000000001 before rounding
      {5368709.11, 3},
      {1.005, -1},  // rounds to 100.49999999999999
      {1.0 / 32768, 0},
      {-0.375, 0},
      {10737418.24, 1},  // the product rounds to 2^30 and divides back exactly
      {-10737418.24, 1},
      {4.7683715820312496e-08, -1},  // the product's high bits divide back to ...503e-08
      {2.9802436074533037e-10, -1},
      {std::ldexp(1.0, -1040), 0},  // denormals
      {std::ldexp(1.0, -1042), 1},
      {-std::ldexp(1.0, -1042), 1},
      {denormal_min, -1},
      {3.14159, -1},
  };
  auto book = TXLSWorkbook::Create();
  auto cells = book->Worksheets()->Add()->Cells();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    cells->Item(static_cast<int>(i) + 1, 1)->SetValue(cases[i].value);
  }

  TTable table = WriteTable(*book);
  std::vector<int> forms(std::size(cases), -2);
  for (const TXLSRecord& r : table.records) {
    if (r.id == kRkId) forms.at(U16At(r.body, 0)) = static_cast<int>(U32At(r.body, 6) & 3);
    if (r.id == 0x0203) forms.at(U16At(r.body, 0)) = -1;
  }

  std::vector<std::uint8_t> file;
  ASSERT_EQ(XlsWriteBytes(*book, kXlsFormatBiff8, &file), 1);
  TXLSWorkbook ours;
  ASSERT_EQ(XlsReadBytes(ours, file, nullptr), 1);
  inspect::TTempDir dir;
  std::string path = dir.File("numbers.xls");
  inspect::WriteWholeFile(path, file);
  inspect::TXlsInspection xlrd = inspect::RunXlsInspect(path);
  ASSERT_TRUE(xlrd.ok) << xlrd.error;
  ASSERT_EQ(xlrd.sheets.size(), 1u);

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const TCase& c = cases[i];
    SCOPED_TRACE(Described(c.value));
    const int row = static_cast<int>(i);
    EXPECT_EQ(forms[i], c.form);
    const TXLSCellRef* read = ours.Worksheets()->Item(1)->CellHeap().Find(row, 0);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(Bits(read->value), Bits(c.value)) << Described(read->value);
    const inspect::TInspectCell* seen = xlrd.sheets[0].Cell(row, 0);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->type, "number");
    EXPECT_EQ(Bits(seen->value.number), Bits(c.value)) << Described(seen->value.number);
  }
}

// Gives the cell at a 0-based position the default cell format with
// `border` (line styles: left 0x1, right 0x10, top 0x100, bottom 0x1000).
int SetBorder(TXLSWorkbook& book, IXLSWorksheet& sheet, int row, int column, std::uint32_t border) {
  TXLSFormatRecord record = book.Formats().At(kXlsDefaultCellFormat);
  record.border1 = border;
  record.used_attributes |= kXlsUsedBorder;
  int format = book.Formats().Intern(record);
  sheet.SetCellFormat(sheet.GetOrCreateCell(row, column), format);
  return format;
}

// A bordered title A1:D2 whose cells all exist, each with its own border,
// and F1:IV65536 merged under a bold F1 with one more formatted cell, H3,
// inside: the table holds the cells that exist, each in its own row and
// with its own format, then both rectangles; nothing is written for the
// millions of positions the second merge covers.
TEST(XlsCellTable, MergesWriteTheirExistingCellsThenTheRectangles) {
  auto book = TXLSWorkbook::Create();
  IXLSWorksheet* sheet = book->Worksheets()->Add();
  auto cells = sheet->Cells();
  std::map<std::pair<int, int>, int> formats;  // (row, column) -> model format
  const std::uint32_t top_row[4] = {0x0101, 0x0100, 0x0100, 0x0110};
  const std::uint32_t bottom_row[4] = {0x1001, 0x1000, 0x1000, 0x1010};
  for (int c = 0; c < 4; ++c) {
    formats[{0, c}] = SetBorder(*book, *sheet, 0, c, top_row[c]);
    formats[{1, c}] = SetBorder(*book, *sheet, 1, c, bottom_row[c]);
  }
  cells->Item(1, 1)->SetValue(u"Title");
  cells->Item(1, 6)->Font()->SetBold(true);
  cells->Item(3, 8)->SetValue(5);  // set before the merge hides it
  cells->Item(3, 8)->SetNumberFormat(u"0.0");
  formats[{0, 5}] = sheet->CellHeap().Find(0, 5)->format;
  formats[{2, 7}] = sheet->CellHeap().Find(2, 7)->format;
  ASSERT_TRUE(sheet->Merge({0, 0, 1, 3}));
  ASSERT_TRUE(sheet->Merge({0, 5, kXlsMaxRows - 1, kXlsMaxColumns - 1}));

  TTable table = WriteTable(*book);
  TXlsWriteState state(*book, kXlsFormatBiff8);
  state.Prepare();
  EXPECT_LT(table.bytes.size(), 1000u);

  std::map<std::pair<int, int>, int> written;  // (row, column) -> file XF
  std::vector<std::uint32_t> rectangles;       // first row, last row, first and last column
  int last_row = -1;
  for (const TXLSRecord& r : table.records) {
    if (r.id == kMergedCellsId) {
      for (unsigned i = 0; i < U16At(r.body, 0); ++i) {
        std::uint32_t at = 2 + 8 * i;
        rectangles.insert(rectangles.end(), {U16At(r.body, at), U16At(r.body, at + 2),
                                             U16At(r.body, at + 4), U16At(r.body, at + 6)});
      }
      continue;
    }
    if (r.id != kBlankId && r.id != kMulBlankId && r.id != kLabelSstId) continue;
    const int row = static_cast<int>(U16At(r.body, 0));
    const int first = static_cast<int>(U16At(r.body, 2));
    EXPECT_GE(row, last_row) << "cells come row by row";
    last_row = row;
    if (r.id == kMulBlankId) {
      const int count = static_cast<int>(r.body.size() - 6) / 2;
      for (int i = 0; i < count; ++i) written[{row, first + i}] = U16At(r.body, 4 + 2 * i);
    } else {
      written[{row, first}] = U16At(r.body, 4);
    }
  }
  std::map<std::pair<int, int>, int> expected;
  for (const auto& [position, format] : formats) expected[position] = state.numbers.FileXf(format);
  EXPECT_EQ(written, expected);
  EXPECT_NE(expected.at({0, 1}), expected.at({0, 3}));
  EXPECT_EQ(rectangles, (std::vector<std::uint32_t>{0, 1, 0, 3, 0, 65535, 5, 255}));
  // The rectangles come after the last row block.
  ASSERT_FALSE(table.dbcells.empty());
  for (const TXLSRecord& r : table.records) {
    if (r.id == kMergedCellsId) {
      EXPECT_GT(r.offset, table.dbcells.back());
    }
  }
}

// A bordered title A1:D2 whose cells exist with their own borders keeps
// them for our reader and for xlrd.
TEST(XlsCellTable, MergedTitleKeepsTheBordersOfItsCells) {
  auto book = TXLSWorkbook::Create();
  IXLSWorksheet* sheet = book->Worksheets()->Add();
  const std::uint32_t borders[2][4] = {{0x0101, 0x0100, 0x0100, 0x0110},
                                       {0x1001, 0x1000, 0x1000, 0x1010}};
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 4; ++c) SetBorder(*book, *sheet, r, c, borders[r][c]);
  }
  sheet->Cells()->Item(1, 1)->SetValue(u"Title");
  ASSERT_TRUE(sheet->Merge({0, 0, 1, 3}));
  inspect::TTempDir dir;
  std::string path = dir.File("title.xls");
  ASSERT_EQ(book->SaveAs(Utf8ToUtf16(path)), 1);

  auto read = TXLSWorkbook::Create();
  ASSERT_EQ(read->Open(Utf8ToUtf16(path)), 1);
  IXLSWorksheet* sheet2 = read->Worksheets()->Item(1);
  ASSERT_EQ(sheet2->Merges().size(), 1u);
  EXPECT_EQ(sheet2->Merges()[0].last_row, 1);
  EXPECT_EQ(sheet2->Merges()[0].last_column, 3);
  EXPECT_EQ(sheet2->CellValue(0, 0), TXLSValue(u"Title"));
  inspect::TXlsInspection seen = inspect::RunXlsInspect(path);
  ASSERT_TRUE(seen.ok) << seen.error;
  ASSERT_EQ(seen.sheets[0].merged.size(), 1u);
  EXPECT_EQ(seen.sheets[0].merged[0][1].AsInt(), 2);
  EXPECT_EQ(seen.sheets[0].merged[0][3].AsInt(), 4);
  std::map<std::uint32_t, int> xf_of_border;  // xlrd's XF of each border
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 4; ++c) {
      SCOPED_TRACE(testing::Message() << "row " << r << " column " << c);
      const TXLSCellRef* cell = sheet2->CellHeap().Find(r, c);
      ASSERT_NE(cell, nullptr);
      EXPECT_EQ(read->Formats().ForCell(cell->format).border1, borders[r][c]);
      const inspect::TInspectCell* theirs = seen.sheets[0].Cell(r, c);
      ASSERT_NE(theirs, nullptr);
      EXPECT_EQ(theirs->type, r == 0 && c == 0 ? "text" : "blank");
      auto known = xf_of_border.emplace(borders[r][c], theirs->xf).first;
      EXPECT_EQ(known->second, theirs->xf);
    }
  }
  EXPECT_EQ(xf_of_border.size(), 6u);
}

// A whole sheet merged under a formatted A1 (a template's page frame) makes
// a file of a few kilobytes that reads back with its merge, for our reader
// and for xlrd.
TEST(XlsCellTable, WholeSheetMergeStaysSmall) {
  auto book = TXLSWorkbook::Create();
  IXLSWorksheet* sheet = book->Worksheets()->Add();
  sheet->Cells()->Item(1, 1)->SetValue(u"Report");
  sheet->Cells()->Item(1, 1)->Font()->SetBold(true);
  ASSERT_TRUE(sheet->Merge({0, 0, kXlsMaxRows - 1, kXlsMaxColumns - 1}));
  inspect::TTempDir dir;
  std::string path = dir.File("frame.xls");
  ASSERT_EQ(book->SaveAs(Utf8ToUtf16(path)), 1);
  ASSERT_LT(std::filesystem::file_size(path), 16384u);

  auto read = TXLSWorkbook::Create();
  ASSERT_EQ(read->Open(Utf8ToUtf16(path)), 1);
  IXLSWorksheet* sheet2 = read->Worksheets()->Item(1);
  ASSERT_EQ(sheet2->Merges().size(), 1u);
  EXPECT_EQ(sheet2->Merges()[0].last_row, kXlsMaxRows - 1);
  EXPECT_EQ(sheet2->Merges()[0].last_column, kXlsMaxColumns - 1);
  EXPECT_EQ(sheet2->CellHeap().Count(), 1u);
  EXPECT_TRUE(sheet2->Cells()->Item(1, 1)->Font()->Bold());
  // xlrd stretches the sheet over the merge, so ask for these alone rather
  // than for every cell.
  inspect::TProcessResult seen = inspect::RunPython(
      "import sys, xlrd\n"
      "book = xlrd.open_workbook(sys.argv[1], formatting_info=True)\n"
      "sheet = book.sheet_by_index(0)\n"
      "font = book.font_list[book.xf_list[sheet.cell_xf_index(0, 0)].font_index]\n"
      "print(sheet.merged_cells, sheet.cell_value(0, 0), font.bold)\n",
      {path});
  ASSERT_EQ(seen.exit_code, 0) << seen.err;
  EXPECT_EQ(seen.out, "[(0, 65536, 0, 256)] Report 1\n");
}

}  // namespace
}  // namespace velmora
