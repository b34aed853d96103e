/*
 * Writes a worksheet's cell table as BIFF records into a TXLSRecordList. Write sorts the merge
 * corners, reserves room and hands the rows to RowBlocks, which takes them 32 at a time: ROW
 * records for the rows present, then each row's cells through RowCells, then a DBCELL whose
 * position goes into dbcells. RowCells gathers adjacent RK-encodable numbers in numbers_ and
 * adjacent blanks, including cells hidden by a merge, in blanks_. It flushes these runs as
 * RK/MULRK or BLANK/MULBLANK records, and every other cell goes through SingleCell. range_ grows
 * with each cell record, and MERGEDCELLS records close the table.
 */
#include "workbook/XlsCellTable.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "workbook/XlsBytes.h"
#include "workbook/XlsRecordIds.h"

namespace velmora {

using namespace xls_record;

namespace {

// Raw bits, so comparisons tell -0.0 apart from 0.0.
std::uint64_t DoubleBits(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, 8);
  return bits;
}

}  // namespace

// RK form of a number; false when it has none. Forms in order of preference:
// an integer, an integer / 100, the high 32 bits of the double, the high 32
// bits of x * 100. A form is taken only when it decodes to exactly the bits
// of `x` (negative zero, and x * 100 whose division loses the last bit, do
// not).
bool XlsEncodeRk(double x, std::uint32_t* rk) {
  // Non-finite values and magnitudes of 2^31 or more are refused before any form is tried.
  if (!std::isfinite(x) || std::fabs(x) >= 2147483648.0) return false;
  // An integer form holds 30 bits, so shifting it left by 2 for the flag bits stays within 32
  // bits.
  constexpr double kLow = -536870912.0, kHigh = 536870911.0;  // 30-bit signed
  const std::uint64_t bits = DoubleBits(x);
  // Stores a candidate only when it decodes back to exactly the bits of x.
  auto exact = [rk, bits](std::uint32_t candidate) {
    if (DoubleBits(XlsDecodeRk(candidate)) != bits) return false;
    *rk = candidate;
    return true;
  };
  auto integer = [](double d) { return static_cast<std::uint32_t>(static_cast<std::int32_t>(d)); };
  // Integer form, flags 2: 42 becomes (42 << 2) | 2 = 170. -0.0 fails here because it decodes to
  // +0.0.
  if (x == std::trunc(x) && x >= kLow && x <= kHigh && exact((integer(x) << 2) | 2)) return true;
  const double d = std::round(x * 100);
  // Integer / 100 form, flags 3: 1.23 rounds to 123 and becomes (123 << 2) | 3 = 495, which
  // decodes to 123 / 100.
  if (d >= kLow && d <= kHigh && exact((integer(d) << 2) | 3)) return true;
  constexpr std::uint64_t kLow34 = 0x3FFFFFFFFull;
  // The double form keeps only the high 32 bits with both flag bits clear, so the low 34 bits must
  // be zero; for example, 0.5 becomes 0x3FE00000.
  if ((bits & kLow34) == 0 && exact(static_cast<std::uint32_t>(bits >> 32))) return true;
  const std::uint64_t scaled = DoubleBits(x * 100);
  // The last form is the high bits of x * 100 with flag 1. The decoder divides by 100, so this
  // form holds only when that division gives back x exactly.
  return (scaled & kLow34) == 0 && exact(static_cast<std::uint32_t>(scaled >> 32) | 1);
}

// A negative first_row or first_column marks an empty range, so the first cell sets both first
// bounds.
void TXlsCellRange::Widen(int row, int column) {
  if (first_row < 0 || row < first_row) first_row = row;
  if (row > last_row) last_row = row;
  if (first_column < 0 || column < first_column) first_column = column;
  if (column > last_column) last_column = column;
}

// Every single-cell record starts here, so range_ covers it.
void TXlsCellTableWriter::CellHeader(TXLSRecordList* t, std::uint16_t id, std::size_t size, int row,
                                     int column, int xf) {
  t->CellStart(id, size, row, column, xf);
  range_.Widen(row, column);
}

void TXlsCellTableWriter::CloseNumbers(TXLSRecordList* t, int row) {
  if (numbers_.first_column < 0) return;
  std::size_t n = numbers_.xfs.size();
  // A run of one becomes a plain RK record. A longer run becomes MULRK: the row, the first column,
  // an xf and an RK for each cell, then the last column. Three numbers in columns 2 to 4 give a
  // 24-byte body ending in 4.
  if (n == 1) {
    CellHeader(t, kRk, 10, row, numbers_.first_column, numbers_.xfs[0]);
    t->U32(numbers_.rks[0]);
  } else {
    t->Header(kMulRk, 6 + 6 * n);
    std::uint8_t* p = t->Buffer().Extend(6 + 6 * n);
    Put16(p, row);
    Put16(p + 2, numbers_.first_column);
    p += 4;
    for (std::size_t i = 0; i < n; ++i, p += 6) {
      Put16(p, numbers_.xfs[i]);
      Put32(p + 2, numbers_.rks[i]);
    }
    Put16(p, static_cast<unsigned>(numbers_.first_column + n - 1));
    range_.Widen(row, numbers_.first_column);
    range_.Widen(row, static_cast<int>(numbers_.first_column + n - 1));
  }
  // A first_column of -1 marks that no run is open.
  numbers_.first_column = -1;
  numbers_.xfs.clear();
  numbers_.rks.clear();
}

void TXlsCellTableWriter::CloseBlanks(TXLSRecordList* t, int row) {
  if (blanks_.first_column < 0) return;
  std::size_t n = blanks_.xfs.size();
  if (n == 1) {
    // A lone blank with xf 0 writes no record and does not widen range_. A longer run is written
    // as MULBLANK whatever its xfs are.
    if (blanks_.xfs[0] != 0) CellHeader(t, kBlank, 6, row, blanks_.first_column, blanks_.xfs[0]);
  } else {
    t->Header(kMulBlank, 6 + 2 * n);
    std::uint8_t* p = t->Buffer().Extend(6 + 2 * n);
    Put16(p, row);
    Put16(p + 2, blanks_.first_column);
    p += 4;
    for (std::uint16_t xf : blanks_.xfs) {
      Put16(p, xf);
      p += 2;
    }
    Put16(p, static_cast<unsigned>(blanks_.first_column + n - 1));
    range_.Widen(row, blanks_.first_column);
    range_.Widen(row, static_cast<int>(blanks_.first_column + n - 1));
  }
  blanks_.first_column = -1;
  blanks_.xfs.clear();
}

// Splits a run that would not fit one record.
std::size_t TXlsCellTableWriter::MaxRunCells(std::size_t per_cell) const {
  // 6 bytes of row, first column and last column surround the cells, so a run closed at this count
  // keeps its body within max_body.
  return (state_.max_body - 6) / per_cell;
}

void TXlsCellTableWriter::Number(TXLSRecordList* t, int row, int column, int xf, double value) {
  // A full 8-byte double, used for values with no RK form and for kDate cells.
  CellHeader(t, kNumber, 14, row, column, xf);
  t->F64(value);
}

void TXlsCellTableWriter::Text(TXLSRecordList* t, int row, int column, int xf,
                               const TXLSCellRef& cell) {
  // BIFF8 refers to the shared string table by the number that state_.numbers gave this string.
  if (state_.biff8) {
    CellHeader(t, kLabelSst, 10, row, column, xf);
    t->U32(state_.numbers.sst_numbers[cell.string]);
    return;
  }
  std::u16string_view text = state_.workbook.Strings().Text(cell.string);
  std::u16string line;
  line.reserve(text.size());
  // CR LF pairs and lone LFs each become one CR, so a, CR LF, b, LF, c turns into a, CR, b, CR, c.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
      line += u'\r';
      ++i;
    } else {
      line += text[i] == u'\n' ? u'\r' : text[i];
    }
  }
  // The host-encoded text is cut to 255 bytes and its length written as 16 bits.
  std::string host = state_.Host(line).substr(0, 255);
  CellHeader(t, kLabel, 8 + host.size(), row, column, xf);
  t->U16(static_cast<unsigned>(host.size()));
  t->Host(host);
}

// The 8-byte result field of a FORMULA record.
void TXlsCellTableWriter::FormulaResult(TXLSRecordList* t, const TXLSCellRef& cell) {
  // A non-number result: type, value and two zero bytes, then 0xFFFF in the last two bytes. The
  // types used below are 0 for text, 1 for boolean, 2 for error and 3 for empty text.
  auto special = [t](unsigned type, unsigned value) {
    t->U16(type);
    t->U16(value);
    t->U16(0);
    t->U16(0xFFFF);
  };
  switch (cell.result) {
    case TXLSFormulaResult::kNumber: {
      double value = cell.value;
      // Results in a date format are adjusted the same way number cells are.
      if (state_.numbers.IsDate(cell.format)) value = state_.DateAdjusted(value);
      t->F64(value);
      break;
    }
    case TXLSFormulaResult::kText:
      special(state_.workbook.Strings().Text(cell.string).empty() ? 3 : 0, 0);
      break;
    case TXLSFormulaResult::kBoolean:
      special(1, cell.value > 0 ? 1 : 0);
      break;
    case TXLSFormulaResult::kError:
      special(2, static_cast<unsigned>(cell.value));
      break;
    case TXLSFormulaResult::kNone:
      t->F64(0.0);
      break;
  }
}

// The STRING record after a formula whose result is a non-empty text (cut
// to what one record holds).
void TXlsCellTableWriter::FormulaString(TXLSRecordList* t, const TXLSCellRef& cell) {
  // Only a non-empty text result gets a STRING record; FormulaResult wrote an empty one as type 3.
  if (cell.result != TXLSFormulaResult::kText) return;
  std::u16string_view text = state_.workbook.Strings().Text(cell.string);
  if (text.empty()) return;
  TXLSRecordBody body;
  if (state_.biff8) {
    // The BIFF8 body is a 2-byte length, a flag byte of 1, then 2 bytes per character, which
    // allows at most (max_body - 3) / 2 characters.
    text = text.substr(0, (state_.max_body - 3) / 2);
    body.U16(static_cast<unsigned>(text.size())).U8(1).Utf16(text);
  } else {
    // Other versions use a 2-byte length followed by host-encoded bytes.
    std::string host = state_.Host(text).substr(0, state_.max_body - 2);
    body.U16(static_cast<unsigned>(host.size())).Host(host);
  }
  t->Add(kString, body);
}

void TXlsCellTableWriter::FormulaCell(TXLSRecordList* t, IXLSWorksheet& sheet, int row, int column,
                                      int xf, const TXLSCellRef& cell) {
  std::vector<std::uint8_t> tokens;
  // With no formula the token list is empty, and the record still carries the cached result.
  if (const TXLSFormula* formula = sheet.Formula(cell)) {
    tokens = XlsEncodeFormula(*formula, state_.workbook, state_.biff8, &state_.extern_sheets);
  }
  // No calculator: the result the cell carried from the file it was read
  // from, else 0.0. The options ask for the formula to be calculated
  // whenever the workbook is (always-calculate, 0x0001), which makes Excel
  // recalculate it on load, and carry the older calculate-on-load bit
  // (0x0002): cached results from a template are stale once cells are
  // filled.
  CellHeader(t, kFormula, 22 + tokens.size(), row, column, xf);
  FormulaResult(t, cell);
  t->U16(0x0003);
  t->U32(0);
  t->U16(static_cast<unsigned>(tokens.size()));
  t->Bytes(tokens);
}

// One cell that is not part of a number or blank run.
void TXlsCellTableWriter::SingleCell(TXLSRecordList* t, IXLSWorksheet& sheet, int row, int column,
                                     const TXLSCellRef& cell) {
  // Numbers in a date format are adjusted before the RK attempt. kDate cells are adjusted and
  // always written as NUMBER.
  int xf = state_.numbers.FileXf(cell.format);
  switch (cell.kind) {
    case TXLSCellKind::kBlank:
      if (xf != 0) CellHeader(t, kBlank, 6, row, column, xf);
      break;
    case TXLSCellKind::kNumber: {
      double value = cell.value;
      if (state_.numbers.IsDate(cell.format)) value = state_.DateAdjusted(value);
      std::uint32_t rk;
      if (XlsEncodeRk(value, &rk)) {
        CellHeader(t, kRk, 10, row, column, xf);
        t->U32(rk);
      } else {
        Number(t, row, column, xf, value);
      }
      break;
    }
    case TXLSCellKind::kDate:
      Number(t, row, column, xf, state_.DateAdjusted(cell.value));
      break;
    case TXLSCellKind::kText:
      Text(t, row, column, xf, cell);
      break;
    case TXLSCellKind::kBoolean:
      CellHeader(t, kBoolErr, 8, row, column, xf);
      t->U16(cell.value > 0 ? 1 : 0);  // value byte, then 0: not an error
      break;
    case TXLSCellKind::kFormula:
      // When the result is text, FORMULA is followed at once by its STRING record.
      FormulaCell(t, sheet, row, column, xf, cell);
      FormulaString(t, cell);
      break;
  }
}

bool TXlsCellTableWriter::HiddenByMerge(const TXLSCellRef& cell) const {
  if (!cell.merged) return false;
  // The key is row << 8 | column, the same packing Write uses for merge corners; row 3, column 5
  // gives 773. A merged cell is hidden unless its key is a corner, and keys stay distinct only for
  // columns below 256.
  const std::uint32_t key = (static_cast<std::uint32_t>(cell.row) << 8) | cell.column;
  return !std::binary_search(merge_corners_.begin(), merge_corners_.end(), key);
}

// MERGEDCELLS records after the cell table: the sheet's rectangles in their
// order, at most 1026 a record as Excel writes them.
void TXlsCellTableWriter::MergedCells(TXLSRecordList* t, const std::vector<TXLSMerge>& merges) {
  // Each record body holds a 2-byte count and 8 bytes per rectangle, with at most 1026 rectangles.
  // A sheet with no merges gets no record.
  const std::size_t per_record = std::min<std::size_t>(1026, (state_.max_body - 2) / 8);
  for (std::size_t first = 0; first < merges.size(); first += per_record) {
    const std::size_t n = std::min(per_record, merges.size() - first);
    t->Header(kMergedCells, 2 + 8 * n);
    t->U16(static_cast<unsigned>(n));
    for (std::size_t i = first; i < first + n; ++i) {
      t->U16(merges[i].first_row);
      t->U16(merges[i].last_row);
      t->U16(merges[i].first_column);
      t->U16(merges[i].last_column);
    }
  }
}

void TXlsCellTableWriter::RowCells(TXLSRecordList* t, IXLSWorksheet& sheet, int row,
                                   const TXLSRowInfo& info) {
  const TXLSCellHeap& heap = sheet.CellHeap();
  const std::size_t max_numbers = MaxRunCells(6);
  const std::size_t max_blanks = MaxRunCells(2);
  // c >= 0 skips rows whose first_column is negative. A missing cell closes both runs, because
  // MULRK and MULBLANK cover only consecutive columns.
  for (int c = info.first_column; c >= 0 && c <= info.last_column; ++c) {
    const TXLSCellRef* cell = heap.Find(row, c);
    if (!cell) {
      CloseNumbers(t, row);
      CloseBlanks(t, row);
      continue;
    }
    int xf = state_.numbers.FileXf(cell->format);
    // A merged cell other than the top-left one keeps only its format.
    if (cell->kind == TXLSCellKind::kBlank || HiddenByMerge(*cell)) {
      CloseNumbers(t, row);
      if (blanks_.first_column < 0) blanks_.first_column = c;
      blanks_.xfs.push_back(static_cast<std::uint16_t>(xf));
      // A full run is written at once, and the next cell starts a new run.
      if (blanks_.xfs.size() >= max_blanks) CloseBlanks(t, row);
      continue;
    }
    if (cell->kind == TXLSCellKind::kNumber) {
      CloseBlanks(t, row);
      double value = cell->value;
      if (state_.numbers.IsDate(cell->format)) value = state_.DateAdjusted(value);
      std::uint32_t rk;
      if (XlsEncodeRk(value, &rk)) {
        if (numbers_.first_column < 0) numbers_.first_column = c;
        numbers_.xfs.push_back(static_cast<std::uint16_t>(xf));
        numbers_.rks.push_back(rk);
        if (numbers_.xfs.size() >= max_numbers) CloseNumbers(t, row);
      } else {
        CloseNumbers(t, row);
        Number(t, row, c, xf, value);
      }
      continue;
    }
    // Both runs close first so that records stay in column order.
    CloseNumbers(t, row);
    CloseBlanks(t, row);
    SingleCell(t, sheet, row, c, *cell);
  }
  // Nothing stays open past the row, since each run record carries a single row.
  CloseNumbers(t, row);
  CloseBlanks(t, row);
}

void TXlsCellTableWriter::RowRecord(TXLSRecordList* t, int row, const TXLSRowInfoList& rows,
                                    const TXLSRowInfo& info) {
  unsigned options = 0x0100 | info.outline_level;
  if (info.has_format) options |= 0x0080;
  if (info.hidden) options |= 0x0020;
  if (info.set_by_caller && !info.hidden) options |= 0x0040;
  auto level_of = [&rows](int r) {
    const TXLSRowInfo* other = (r >= 0 && r < kXlsMaxRows) ? rows.Find(r) : nullptr;
    return other ? other->outline_level : 0;
  };
  // The 0x0010 bit is set when the row above or below has a different outline level, with absent
  // rows counting as level 0. Row 5 at level 1 with no row 4 gets the bit.
  if (level_of(row - 1) != info.outline_level || level_of(row + 1) != info.outline_level) {
    options |= 0x0010;
  }
  t->Header(kRow, 16);
  t->U16(row);
  t->U16(info.first_column < 0 ? 0 : info.first_column);
  // The second column field is one past the last column; a row without cells writes 0 and 0.
  t->U16(info.last_column < 0 ? 0 : info.last_column + 1);
  // A row without its own height has the sheet's default one.
  t->U16(info.height_set ? info.height : (rows.Default().height | 0x8000));
  t->U16(0);
  t->U16(0);
  t->U16(options);
  t->U16(info.has_format ? state_.numbers.FileXf(info.format) : 15);
}

void TXlsCellTableWriter::Write(IXLSWorksheet& sheet, TXLSRecordList* t,
                                std::vector<std::size_t>* dbcells) {
  const TXLSRowInfoList& rows = sheet.Rows();
  const std::vector<TXLSMerge>& merges = sheet.Merges();
  // Rebuilt for each sheet and sorted so that HiddenByMerge can binary search it.
  merge_corners_.clear();
  for (const TXLSMerge& merge : merges) {
    merge_corners_.push_back((static_cast<std::uint32_t>(merge.first_row) << 8) |
                             static_cast<std::uint32_t>(merge.first_column));
  }
  std::sort(merge_corners_.begin(), merge_corners_.end());
  // A sheet without rows writes no ROW or DBCELL records but still gets its MERGEDCELLS.
  if (rows.FirstRow() >= 0) {
    // Room for the common case without regrowing: MULBLANK and MULRK
    // cells, labels, and the ROW and DBCELL records.
    t->Reserve(sheet.CellHeap().Count() * 8 +
               static_cast<std::size_t>(rows.LastRow() - rows.FirstRow() + 1) * 30 +
               merges.size() * 8 + 64);
    RowBlocks(sheet, t, dbcells);
  }
  MergedCells(t, merges);
}

void TXlsCellTableWriter::RowBlocks(IXLSWorksheet& sheet, TXLSRecordList* t,
                                    std::vector<std::size_t>* dbcells) {
  const TXLSRowInfoList& rows = sheet.Rows();
  std::vector<int> block_rows;
  std::vector<std::size_t> cell_starts;
  // Rows are taken in blocks of 32: FirstRow 5 and LastRow 70 give blocks 5-36, 37-68 and 69-70. A
  // block with no rows present still writes a DBCELL, with 0 as its only field.
  for (int start = rows.FirstRow(); start <= rows.LastRow(); start += 32) {
    int end = std::min(start + 31, rows.LastRow());
    block_rows.clear();
    for (int r = start; r <= end; ++r) {
      if (rows.Find(r)) block_rows.push_back(r);
    }
    std::size_t first_row_position = t->Size();
    for (int r : block_rows) RowRecord(t, r, rows, *rows.Find(r));
    cell_starts.clear();
    for (int r : block_rows) {
      cell_starts.push_back(t->Size());
      RowCells(t, sheet, r, *rows.Find(r));
    }
    std::size_t dbcell_position = t->Size();
    // Each DBCELL's position in the record list goes to the caller.
    dbcells->push_back(dbcell_position);
    if (block_rows.empty()) {
      t->Header(kDbCell, 4);
      t->U32(0);
      continue;
    }
    t->Header(kDbCell, 4 + 2 * block_rows.size());
    // The first field is the distance from the block's first ROW record to this DBCELL.
    t->U32(static_cast<std::uint32_t>(dbcell_position - first_row_position));
    bool overflow = false;
    for (std::size_t i = 0; i < cell_starts.size(); ++i) {
      std::size_t offset =
          i == 0 ? cell_starts[0] - (first_row_position + 20) : cell_starts[i] - cell_starts[i - 1];
      if (offset > 65535) overflow = true;
      // Once one offset exceeds 65535, that offset and every later one in the block are written as
      // 0.
      t->U16(overflow ? 0 : static_cast<unsigned>(offset));
    }
  }
}

}  // namespace velmora
