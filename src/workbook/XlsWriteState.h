#pragma once
// Internal to the workbook writer, not for callers: what the globals, the
// sheets and the cell tables of one stream share while it is built.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "workbook/XlsRecordStream.h"
#include "workbook/XlsWorkbook.h"

namespace velmora {

// Longest text a record field holds.
inline constexpr std::size_t kXlsMaxTextLength = 32767;

// The file's numbers of the model's formats, fonts and strings: only what is
// used, and the formats and fonts the tables keep (the built-in ones, and
// those of a file that was read), is written, so the file numbers are
// compacted.
struct TXlsWriteNumbers {
  std::vector<int> xf_numbers;             // model record -> file XF number, -1 when not written
  std::vector<int> written_xfs;            // file order -> model record
  std::vector<int> font_numbers;           // model font -> file font number
  std::vector<int> written_fonts;          // file order -> model font
  std::vector<bool> date_formats;          // per model record
  std::vector<std::uint32_t> sst_numbers;  // model string -> SST index (BIFF8)

  // Numbers the formats and fonts of `formats`.
  void NumberFormats(const TXLSXFList& formats);
  // Numbers the strings of `strings` that are in use.
  void NumberStrings(const TXLSStringTable& strings);

  // The file XF of a model format; 0 for the default or one not written.
  int FileXf(int format) const {
    if (format <= 0 || format >= static_cast<int>(xf_numbers.size())) return 0;
    return xf_numbers[format] < 0 ? 0 : xf_numbers[format];
  }
  bool IsDate(int format) const { return format > 0 && date_formats[format]; }
};

// The workbook being written, its format and the numbering all units use.
struct TXlsWriteState {
  TXlsWriteState(TXLSWorkbook& workbook, int format)
      : workbook(workbook),
        biff8(format != kXlsFormatBiff5),
        max_body(biff8 ? kXlsMaxBodyBiff8 : kXlsMaxBodyBiff5) {}

  // Numbers formats, fonts and (BIFF8) strings, and collects the sheets
  // that names and formulas refer to.
  void Prepare();

  // Records kept from a file (drawings, comments, hyperlinks, conditional
  // formats, validations, autofilters) are written in that file's format
  // only.
  bool CarriesKeptRecords() const {
    return workbook.FileFormat() == (biff8 ? kXlsFormatBiff8 : kXlsFormatBiff5);
  }
  // Whether a sheet carries drawings, which need the file's drawing group.
  bool CarriesDrawings() const;

  std::string Host(std::u16string_view text) const;
  // 8-bit count, option byte 1, UTF-16 (BIFF8); 8-bit count, 8-bit text (BIFF5).
  void ShortString(TXLSRecordBody& body, std::u16string_view text) const;
  // 16-bit count, option byte 1, UTF-16 (BIFF8); 8-bit count, text (BIFF5).
  void LongString(TXLSRecordBody& body, std::u16string_view text) const;
  void Bof(TXLSRecordList& list, unsigned type) const;
  // A date serial number in the workbook's date system.
  double DateAdjusted(double value) const;

  // Workbook names first, then each sheet's names in sheet order, then the
  // built-in names.
  template <typename F>
  void ForEachName(const F& f) const {
    for (const auto& name : workbook.CustomNames().WorkbookNames()) f(*name);
    IXLSWorkSheets& sheets = *workbook.Worksheets();
    const auto& local = workbook.CustomNames().LocalNames();
    for (int i = 1; i <= sheets.Count(); ++i) {
      auto found = local.find(sheets.Item(i)->Id());
      if (found == local.end()) continue;
      for (const auto& name : found->second) f(*name);
    }
    for (const auto& name : workbook.CustomNames().BuiltinNames()) {
      if (name->SheetId() == 0 || sheets.ById(name->SheetId())) f(*name);
    }
  }

  TXLSWorkbook& workbook;
  bool biff8;
  std::size_t max_body;
  TXlsWriteNumbers numbers;
  TXLSExternSheets extern_sheets;
};

}  // namespace velmora
