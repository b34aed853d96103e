#pragma once
// Internal to the workbook writer, not for callers: a sheet's cell table,
// the ROW records and cell records in blocks of 32 rows, each block closed
// by a DBCELL record.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "workbook/XlsWriteState.h"

namespace velmora {

// RK form of a number; false when it has none.
bool XlsEncodeRk(double x, std::uint32_t* rk);

// The rows and columns the cell records cover; -1 while there are none.
struct TXlsCellRange {
  int first_row = -1, last_row = -1, first_column = -1, last_column = -1;
  void Widen(int row, int column);
};

class TXlsCellTableWriter {
 public:
  explicit TXlsCellTableWriter(TXlsWriteState& state) : state_(state) {}

  // Appends the cell table of `sheet` to `t`; `dbcells` gets the offset in
  // `t` of each DBCELL record, in order.
  void Write(IXLSWorksheet& sheet, TXLSRecordList* t, std::vector<std::size_t>* dbcells);

  // What the records written so far cover, for the DIMENSIONS record.
  const TXlsCellRange& Range() const { return range_; }

 private:
  struct TCellRun {
    int first_column = -1;
    std::vector<std::uint16_t> xfs;
    std::vector<std::uint32_t> rks;
  };

  void CellHeader(TXLSRecordList* t, std::uint16_t id, std::size_t size, int row, int column,
                  int xf);
  void CloseNumbers(TXLSRecordList* t, int row);
  void CloseBlanks(TXLSRecordList* t, int row);
  std::size_t MaxRunCells(std::size_t per_cell) const;
  void Number(TXLSRecordList* t, int row, int column, int xf, double value);
  void Text(TXLSRecordList* t, int row, int column, int xf, const TXLSCellRef& cell);
  void FormulaResult(TXLSRecordList* t, const TXLSCellRef& cell);
  void FormulaString(TXLSRecordList* t, const TXLSCellRef& cell);
  void FormulaCell(TXLSRecordList* t, IXLSWorksheet& sheet, int row, int column, int xf,
                   const TXLSCellRef& cell);
  void SingleCell(TXLSRecordList* t, IXLSWorksheet& sheet, int row, int column,
                  const TXLSCellRef& cell);
  // A merged cell other than its rectangle's top-left one.
  bool HiddenByMerge(const TXLSCellRef& cell) const;
  void MergedCells(TXLSRecordList* t, const std::vector<TXLSMerge>& merges);
  void RowCells(TXLSRecordList* t, IXLSWorksheet& sheet, int row, const TXLSRowInfo& info);
  void RowRecord(TXLSRecordList* t, int row, const TXLSRowInfoList& rows, const TXLSRowInfo& info);
  void RowBlocks(IXLSWorksheet& sheet, TXLSRecordList* t, std::vector<std::size_t>* dbcells);

  TXlsWriteState& state_;
  TCellRun numbers_;
  TCellRun blanks_;
  TXlsCellRange range_;
  std::vector<std::uint32_t> merge_corners_;  // row << 8 | column of each top-left cell, sorted
};

}  // namespace velmora
