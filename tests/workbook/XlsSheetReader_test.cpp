#include "workbook/XlsSheetReader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <vector>

#include "XlsReadTestBytes.h"
#include "workbook/XlsFormula.h"
#include "workbook/XlsReadState.h"
#include "workbook/XlsRecordIds.h"
#include "workbook/XlsRecordStream.h"
#include "workbook/XlsWorkbook.h"

namespace velmora {
namespace {

using namespace xls_record;

// Row, column and file XF: the start of every cell record.
TBytes CellHead(unsigned row, unsigned column, unsigned xf) {
  TBytes b;
  Put16(b, row);
  Put16(b, column);
  Put16(b, xf);
  return b;
}

struct TSheetInput {
  std::uint16_t id;
  TBytes body;
};

// A BIFF8 open with one sheet, file XF 0 to 3 of number formats 1 to 4 and
// the file's strings "alpha" and "beta".
struct TReader {
  std::shared_ptr<TXLSWorkbook> book = TXLSWorkbook::Create();
  TXlsReadState state{*book, 4096};
  TXlsSheetReader reader{state};
  IXLSWorksheet* sheet = book->Worksheets()->Add();

  TReader() {
    state.biff = kBiff8;
    for (std::uint16_t number_format = 1; number_format <= 4; ++number_format) {
      TXLSFormatRecord record;
      record.number_format = number_format;
      state.file_xfs.push_back(book->Formats().Intern(record));
    }
    state.sst_numbers.push_back(book->Strings().Add(u"alpha"));
    state.sst_numbers.push_back(book->Strings().Add(u"beta"));
    reader.Begin(sheet);
  }
  ~TReader() { state.ReleaseSharedStrings(); }

  void Feed(std::initializer_list<TSheetInput> records) {
    for (const TSheetInput& input : records) {
      TXLSRecord record;
      record.id = input.id;
      record.body = input.body;
      record.parts.emplace_back(input.body);
      reader.Record(record);
    }
  }
  TXLSCellRef* At(int row, int column) { return sheet->CellHeap().Find(row, column); }
  std::u16string Text(int row, int column) {
    TXLSCellRef* cell = At(row, column);
    return cell ? std::u16string(book->Strings().Text(cell->string)) : u"(none)";
  }
  std::u16string FormulaAt(int row, int column) {
    TXLSCellRef* cell = At(row, column);
    const TXLSFormula* formula = cell ? sheet->Formula(*cell) : nullptr;
    return formula ? XlsRenderFormula(*formula, *book) : u"(none)";
  }
};

TBytes Rk(unsigned row, unsigned column, std::uint32_t rk) {
  TBytes b = CellHead(row, column, 0);
  Put32(b, rk);
  return b;
}

// Each RK form: integer or IEEE high bits, each either as is or divided by 100.
TEST(XlsSheetReader, RkForms) {
  struct TCase {
    std::uint32_t rk;
    double value;
  };
  const TCase cases[] = {
      {(1234u << 2) | 2, 1234},
      {(1234u << 2) | 3, 12.34},
      {static_cast<std::uint32_t>(-5 * 4) | 2, -5},
      {0x3FF00000u, 1.0},       // 1.0's high 32 bits
      {0x3FF00000u | 1, 0.01},  // 1.0 / 100
  };
  TReader r;
  int row = 0;
  for (const TCase& c : cases) r.Feed({{kRk, Rk(row++, 0, c.rk)}});
  row = 0;
  for (const TCase& c : cases) {
    TXLSCellRef* cell = r.At(row++, 0);
    ASSERT_NE(cell, nullptr) << c.rk;
    EXPECT_EQ(cell->kind, TXLSCellKind::kNumber) << c.rk;
    EXPECT_DOUBLE_EQ(cell->value, c.value) << c.rk;
  }
}

// NUMBER, MULRK, LABELSST (known and unknown string numbers), BOOLERR
// (a boolean and an error, which leaves the cell blank) and MULBLANK.
TEST(XlsSheetReader, CellRecords) {
  TReader r;
  TBytes number = CellHead(0, 0, 1);
  PutF64(number, 2.5);
  TBytes mulrk;
  Put16(mulrk, 1);
  Put16(mulrk, 2);
  for (std::uint32_t v : {7u, 8u}) {
    Put16(mulrk, 2);
    Put32(mulrk, (v << 2) | 2);
  }
  Put16(mulrk, 3);
  TBytes sst_known = CellHead(2, 0, 0), sst_unknown = CellHead(2, 1, 0);
  Put32(sst_known, 1);
  Put32(sst_unknown, 9);
  TBytes boolean = CellHead(3, 0, 0), error = CellHead(3, 1, 0);
  boolean.insert(boolean.end(), {1, 0});
  error.insert(error.end(), {0x07, 1});
  TBytes mulblank;
  Put16(mulblank, 4);
  Put16(mulblank, 254);
  Put16(mulblank, 3);
  Put16(mulblank, 3);
  Put16(mulblank, 3);
  Put16(mulblank, 255);
  r.Feed({{kNumber, number},
          {kMulRk, mulrk},
          {kLabelSst, sst_known},
          {kLabelSst, sst_unknown},
          {kBoolErr, boolean},
          {kBoolErr, error},
          {kMulBlank, mulblank}});

  ASSERT_NE(r.At(0, 0), nullptr);
  EXPECT_EQ(r.At(0, 0)->value, 2.5);
  EXPECT_EQ(r.At(0, 0)->format, r.state.file_xfs[1]);
  ASSERT_NE(r.At(1, 3), nullptr);
  EXPECT_EQ(r.At(1, 2)->value, 7);
  EXPECT_EQ(r.At(1, 3)->value, 8);
  EXPECT_EQ(r.At(1, 2)->format, r.state.file_xfs[2]);
  EXPECT_EQ(r.Text(2, 0), u"beta");
  EXPECT_EQ(r.Text(2, 1), u"");
  ASSERT_NE(r.At(3, 1), nullptr);
  EXPECT_EQ(r.At(3, 0)->kind, TXLSCellKind::kBoolean);
  EXPECT_EQ(r.At(3, 0)->value, 1);
  EXPECT_EQ(r.At(3, 1)->kind, TXLSCellKind::kBlank);
  // The third blank would be column 256, outside the sheet: it is left out.
  ASSERT_NE(r.At(4, 254), nullptr);
  ASSERT_NE(r.At(4, 255), nullptr);
  EXPECT_EQ(r.At(4, 254)->format, r.state.file_xfs[3]);
  EXPECT_EQ(r.At(4, 255)->format, r.state.file_xfs[3]);
  EXPECT_EQ(r.sheet->Rows().GetOrCreate(4).last_column, 255);
}

// A FORMULA record: cached result (a number, or a text completed by the
// following STRING record), option word, chn, then the tokens.
TBytes FormulaBody(unsigned row, unsigned column, bool text_result,
                   std::initializer_list<std::uint8_t> tokens) {
  TBytes b = CellHead(row, column, 0);
  if (text_result) {
    b.insert(b.end(), {0, 0, 0, 0, 0, 0, 0xFF, 0xFF});
  } else {
    PutF64(b, 42);
  }
  Put16(b, 0);
  Put32(b, 0);
  Put16(b, static_cast<unsigned>(tokens.size()));
  b.insert(b.end(), tokens);
  return b;
}

// Formula cells that point at a shared formula get its tokens, relative to
// each cell, whether the SHRFMLA comes before or after them; a text result
// comes from the STRING record after the first cell.
TEST(XlsSheetReader, SharedFormulaAndStringResult) {
  TReader r;
  // SHRFMLA over A1:A3: ptgRefN to the cell one column to the right.
  TBytes shared;
  Put16(shared, 0);
  Put16(shared, 2);
  shared.insert(shared.end(), {0, 0, 0, 3});
  Put16(shared, 7);
  shared.insert(shared.end(), {0x2C, 0, 0, 1, 0xC0});
  TBytes string;
  Put16(string, 2);
  string.push_back(0);
  string.insert(string.end(), {'h', 'i'});
  const std::initializer_list<std::uint8_t> exp = {0x01, 0, 0, 0, 0};
  r.Feed({{kFormula, FormulaBody(0, 0, true, exp)},
          {kShrFmla, shared},
          {kString, string},
          {kFormula, FormulaBody(1, 0, false, exp)},
          {kFormula, FormulaBody(2, 0, false, {0x1E, 9, 0})},
          {kFormula, FormulaBody(5, 0, false, exp)}});  // outside the range
  r.reader.End();

  EXPECT_EQ(r.FormulaAt(0, 0), u"B1");
  EXPECT_EQ(r.Text(0, 0), u"hi");
  EXPECT_EQ(r.FormulaAt(1, 0), u"B2");
  EXPECT_EQ(r.At(1, 0)->value, 42);
  EXPECT_EQ(r.FormulaAt(2, 0), u"9");
  // A cell whose formula never came keeps its cached result.
  EXPECT_EQ(r.FormulaAt(5, 0), u"(none)");
  ASSERT_NE(r.At(5, 0), nullptr);
  EXPECT_EQ(r.At(5, 0)->kind, TXLSCellKind::kNumber);
  EXPECT_EQ(r.At(5, 0)->value, 42);
}

// Merges are placed on the sheet at its end, not before.
TEST(XlsSheetReader, MergesAtTheEnd) {
  TReader r;
  TBytes merged;
  Put16(merged, 1);
  for (unsigned v : {1u, 2u, 0u, 3u}) Put16(merged, v);
  r.Feed({{kMergedCells, merged}});
  EXPECT_TRUE(r.sheet->Merges().empty());
  r.reader.End();
  ASSERT_EQ(r.sheet->Merges().size(), 1u);
  const TXLSMerge& merge = r.sheet->Merges()[0];
  EXPECT_EQ(merge.first_row, 1);
  EXPECT_EQ(merge.last_row, 2);
  EXPECT_EQ(merge.first_column, 0);
  EXPECT_EQ(merge.last_column, 3);
}

}  // namespace
}  // namespace velmora
