#pragma once
// Internal to the workbook writer, not for callers: the workbook globals
// substream. Its records come in two lists with the BOUNDSHEET records
// between them, added once the sheets' positions are known.

#include <cstddef>
#include <cstdint>

#include "workbook/XlsWriteState.h"

namespace velmora {

class TXlsGlobalsWriter {
 public:
  explicit TXlsGlobalsWriter(TXlsWriteState& state)
      : state_(state), head_(state.max_body), tail_(state.max_body) {}

  // Every globals record but the BOUNDSHEET records.
  void Write();
  // Size of the BOUNDSHEET record of `sheet`, header included.
  std::size_t BoundSheetSize(const IXLSWorksheet& sheet) const;
  // Adds the BOUNDSHEET record of a sheet whose BOF is at `position`.
  void BoundSheet(const IXLSWorksheet& sheet, std::uint32_t position);

  // The records before the first sheet's BOUNDSHEET, and those records.
  const TXLSRecordList& Head() const { return head_; }
  // The records after the BOUNDSHEET records, up to the globals' EOF.
  const TXLSRecordList& Tail() const { return tail_; }

 private:
  void Window1();
  void Fonts();
  void Formats();
  void Xfs();
  void Styles();
  void Palette();
  void Sst();
  void Names();
  void MsoDrawingGroup();
  void Protection();
  void MacroRecords();
  void WindowAndSettings();
  void FormatRecords();
  void GlobalsBiff8();
  void GlobalsBiff5();

  TXlsWriteState& state_;
  TXLSRecordList head_;
  TXLSRecordList tail_;
  TXLSRecordList* list_for_names_ = nullptr;
};

}  // namespace velmora
