#pragma once
// Internal to the workbook writer, not for callers: one worksheet substream,
// from its BOF to its EOF.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "workbook/XlsWriteState.h"

namespace velmora {

struct TXlsCellRange;

// A sheet's records in the order they are written: BOF and INDEX, the
// records before the cell table, the cell table, the records after it.
struct TXlsSheetLists {
  explicit TXlsSheetLists(std::size_t max_body)
      : begin(max_body), before(max_body), table(max_body), drawings(max_body), after(max_body) {}
  TXLSRecordList begin, before, table, drawings, after;
  std::size_t Size() const {
    return begin.Size() + before.Size() + table.Size() + drawings.Size() + after.Size();
  }
};

class TXlsSheetWriter {
 public:
  explicit TXlsSheetWriter(TXlsWriteState& state) : state_(state) {}

  // The records of `sheet`, whose BOF is at `sheet_position` in the stream
  // (the INDEX record holds the stream positions of the DBCELL records).
  TXlsSheetLists Write(IXLSWorksheet& sheet, std::size_t sheet_position);

 private:
  void BeforeCells(IXLSWorksheet& sheet, const TXlsCellRange& cells, TXLSRecordList* list);
  void PageBreaks(const std::vector<int>& breaks, std::uint16_t id, unsigned end,
                  TXLSRecordList* list);
  void ColumnInfos(IXLSWorksheet& sheet, TXLSRecordList* list);
  void AfterCells(IXLSWorksheet& sheet, TXLSRecordList* list);

  TXlsWriteState& state_;
};

}  // namespace velmora
