/*
 * Computes the numbering that the globals writer and the sheet writers share, and writes the small
 * pieces they have in common: strings, the BOF record and date values. Prepare must run before any
 * writer reads `numbers` or `extern_sheets`. It fills the format, font and (BIFF8) string
 * numbering and gathers the sheets that names and formula cells refer to. The string helpers and
 * DateAdjusted depend only on `biff8` and the workbook's date system.
 */
#include "workbook/XlsWriteState.h"

#include "text/CodePage.h"
#include "workbook/XlsRecordIds.h"

namespace velmora {

using namespace xls_record;

// A model format gets a file XF number only if it is kept or in use, and the numbers run
// consecutively. Example: Count 5, KeptCount 2, only format 3 used: model 0, 1 and 3 become file
// 0, 1 and 2, while 2 and 4 stay -1.
void TXlsWriteNumbers::NumberFormats(const TXLSXFList& formats) {
  xf_numbers.assign(formats.Count(), -1);
  written_xfs.clear();
  std::vector<bool> font_used(formats.Fonts().Count(), false);
  // The kept fonts are taken to be the first KeptCount entries, so they are always written.
  for (int i = 0; i < formats.Fonts().KeptCount(); ++i) font_used[i] = true;
  for (int i = 0; i < formats.Count(); ++i) {
    if (i < formats.KeptCount() || formats.UseCount(i) > 0) {
      xf_numbers[i] = static_cast<int>(written_xfs.size());
      written_xfs.push_back(i);
      font_used[formats.At(i).font] = true;
    }
  }
  font_numbers.assign(formats.Fonts().Count(), 0);
  written_fonts.clear();
  for (int i = 0; i < formats.Fonts().Count(); ++i) {
    if (!font_used[i]) continue;
    int n = static_cast<int>(written_fonts.size());
    // File font numbers skip 4: the first four written fonts get 0 to 3, the fifth gets 5 and the
    // sixth gets 6.
    font_numbers[i] = n < 4 ? n : n + 1;
    written_fonts.push_back(i);
  }
  date_formats.assign(formats.Count(), false);
  for (int i = 0; i < formats.Count(); ++i) date_formats[i] = formats.IsDateFormat(i);
}

void TXlsWriteNumbers::NumberStrings(const TXLSStringTable& strings) {
  sst_numbers.assign(strings.End(), 0);
  std::uint32_t next = 0;
  // Index 0 is never numbered and keeps 0. Used strings get consecutive SST indices in model
  // order, so if only 2 and 5 are used they become 0 and 1.
  for (std::uint32_t i = 1; i < strings.End(); ++i) {
    if (strings.UseCount(i) > 0) sst_numbers[i] = next++;
  }
}

void TXlsWriteState::Prepare() {
  numbers.NumberFormats(workbook.Formats());
  if (biff8) numbers.NumberStrings(workbook.Strings());
  IXLSWorkSheets& sheets = *workbook.Worksheets();
  ForEachName([this](const TXLSCustomName& name) {
    if (name.Formula()) XlsCollectExternSheets(*name.Formula(), workbook, &extern_sheets);
  });
  for (int i = 1; i <= sheets.Count(); ++i) {
    IXLSWorksheet& sheet = *sheets.Item(i);
    const TXLSRowInfoList& rows = sheet.Rows();
    // Sheets with no rows, or with no formulas at all, are skipped without scanning any cells.
    if (rows.FirstRow() < 0 || !sheet.HasFormulas()) continue;
    for (int r = rows.FirstRow(); r <= rows.LastRow(); ++r) {
      const TXLSRowInfo* info = rows.Find(r);
      if (!info || info->first_column < 0) continue;
      for (int c = info->first_column; c <= info->last_column; ++c) {
        const TXLSCellRef* cell = sheet.CellHeap().Find(r, c);
        if (cell && cell->kind == TXLSCellKind::kFormula && sheet.Formula(*cell)) {
          XlsCollectExternSheets(*sheet.Formula(*cell), workbook, &extern_sheets);
        }
      }
    }
  }
}

bool TXlsWriteState::CarriesDrawings() const {
  // Drawings are written only when kept records are, the file's drawing group is not empty, and at
  // least one sheet kept drawings.
  if (!CarriesKeptRecords() || workbook.CarriedOver().drawing_group.Empty()) return false;
  IXLSWorkSheets& sheets = *workbook.Worksheets();
  for (int i = 1; i <= sheets.Count(); ++i) {
    if (!sheets.Item(i)->KeptDrawings().Empty()) return true;
  }
  return false;
}

std::string TXlsWriteState::Host(std::u16string_view text) const { return Utf16ToHost(text); }

void TXlsWriteState::ShortString(TXLSRecordBody& body, std::u16string_view text) const {
  if (biff8) {
    text = text.substr(0, 255);
    body.U8(static_cast<unsigned>(text.size())).U8(1).Utf16(text);
  } else {
    // Truncation happens after conversion, so the BIFF5 limit is 255 bytes, not 255 characters.
    std::string host = Host(text).substr(0, 255);
    body.U8(static_cast<unsigned>(host.size())).Host(host);
  }
}

void TXlsWriteState::LongString(TXLSRecordBody& body, std::u16string_view text) const {
  if (biff8) {
    text = text.substr(0, kXlsMaxTextLength);
    body.U16(static_cast<unsigned>(text.size())).U8(1).Utf16(text);
  } else {
    // BIFF5 has no 16-bit count here, so long text is also capped at 255 bytes.
    ShortString(body, text);
  }
}

void TXlsWriteState::Bof(TXLSRecordList& list, unsigned type) const {
  TXLSRecordBody body;
  if (biff8) {
    body.U16(kBiff8).U16(type).U16(6319).U16(1997).U32(0x000080C9).U32(0x00000106);
  } else {
    body.U16(kBiff5).U16(type).U16(2412).U16(1993);
  }
  list.Add(kBof, body);
}

double TXlsWriteState::DateAdjusted(double value) const {
  // In the other date system, serials below 1462 clamp to 0. For example, 45000 becomes 43538 and
  // 1000 becomes 0.
  if (!workbook.DateSystem()) return value;
  return value < 1462 ? 0 : value - 1462;
}

}  // namespace velmora
