/*
 * Reads one worksheet substream into an IXLSWorksheet. Begin clears the per-sheet state, Record is
 * called with each record of the substream in order, and End applies the collected merges and
 * hands the kept raw records (drawings, autofilter, conditional formats, hyperlinks, validations)
 * to the sheet. Formulas that point at a shared or array formula are resolved through shared_,
 * keyed by base cell; cells that arrive before their SHRFMLA or ARRAY wait in pending_ until
 * Shared sees it. string_result_ names the formula cell whose text result a following STRING
 * record supplies.
 */
#include "workbook/XlsSheetReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "workbook/XlsBytes.h"
#include "workbook/XlsRecordIds.h"

namespace velmora {
namespace {

// Merges kept per sheet; overlap checks make each one cost the number kept.
constexpr std::size_t kMaxMergesPerSheet = 8192;
// Base cells with formula cells waiting for their SHRFMLA or ARRAY.
constexpr std::size_t kMaxPendingFormulas = 65536;

}  // namespace

using namespace xls_record;

// Resets all per-sheet state so nothing carries over from the previous sheet. validations_ok_
// starts true because a sheet's validations form one group, while cond_format_ok_ starts false so
// CF records seen before any CONDFMT are dropped.
void TXlsSheetReader::Begin(IXLSWorksheet* sheet) {
  sheet_ = sheet;
  shared_.clear();
  pending_.clear();
  merges_.clear();
  string_result_ = nullptr;
  drawings_.Clear();
  after_window_.Clear();
  before_columns_.Clear();
  cond_format_.Clear();
  cond_format_ok_ = false;
  validations_.Clear();
  validations_ok_ = true;
  embedded_chart_ = false;
}

void TXlsSheetReader::End() {
  // Cells whose shared formula never came keep their cached results.
  pending_.clear();
  // Merges are applied only here, after every MERGEDCELLS record, capped at kMaxMergesPerSheet.
  for (const TXLSMerge& merge : merges_) sheet_->Merge(merge);
  merges_.clear();
  string_result_ = nullptr;
  // The last conditional-format group is closed so that it lands in after_window_ before the
  // validations.
  CloseConditionalFormat();
  // One DV that cannot be carried drops every validation of the sheet, DVAL included.
  if (validations_ok_) after_window_.Append(validations_);
  sheet_->KeptAfterWindow() = std::move(after_window_);
  sheet_->KeptBeforeColumns() = std::move(before_columns_);
  // An embedded chart's substream is not kept, and its drawing object
  // without it would be damage: such a sheet loses its drawings.
  if (!embedded_chart_) sheet_->KeptDrawings() = std::move(drawings_);
  // The moved-from members are cleared so the next sheet starts from a known empty state.
  after_window_.Clear();
  before_columns_.Clear();
  drawings_.Clear();
}

void TXlsSheetReader::Keep(const TXLSRecord& r, TXLSKeptRecords* to) {
  // The first part goes under the record's own id and each later part as CONTINUE, so the kept
  // bytes keep the file's split; r.body is used when parts is empty.
  to->Append(r.id, r.parts.empty() ? r.body : r.parts[0]);
  for (std::size_t i = 1; i < r.parts.size(); ++i) to->Append(kContinue, r.parts[i]);
}

// Token data of a conditional format or validation is carried only when it
// needs nothing that a save renumbers: no defined names, no 3-D references
// (the tables they index are rebuilt), nothing the decoder refuses.
bool TXlsSheetReader::TokensCarry(std::span<const std::uint8_t> tokens) const {
  if (tokens.empty()) return true;
  static const std::vector<TXLSExternSheetEntry> kNoExternSheets;
  // Only whether decoding succeeds matters: the position 0, 0 and the empty extern-sheet table
  // serve the test, and the decoded formula is thrown away.
  TXLSFormulaContext context = state_.Context(0, 0, false);
  context.extern_sheets = &kNoExternSheets;
  return XlsDecodeFormula(tokens, context).has_value();
}

// CF: type, operator, the two formulas' sizes, the formatting block, then
// the two formulas, which end the record.
bool TXlsSheetReader::ConditionalFormatCarries(std::span<const std::uint8_t> b) const {
  if (b.size() < 6) return false;
  std::size_t first = Get16(b.data() + 2), second = Get16(b.data() + 4);
  // Both formulas must fit after the six fixed bytes, or the record is not carried.
  if (first + second > b.size() - 6) return false;
  // Example: a 50-byte body with sizes 7 and 3 puts the first formula at bytes 40 to 46 and the
  // second at 47 to 49.
  std::size_t start = b.size() - first - second;
  return TokensCarry(b.subspan(start, first)) && TokensCarry(b.subspan(start + first, second));
}

// DV: flags, four strings (prompt title, error title, prompt, error), then
// each formula as its size, 2 unused bytes and the tokens; the ranges last.
bool TXlsSheetReader::ValidationCarries(std::span<const std::uint8_t> b) const {
  // The first four bytes are the flags.
  std::size_t at = 4;
  for (int i = 0; i < 4; ++i) {
    // A string that ran past the end is caught here on the next pass, or by the formula checks,
    // since at only grows.
    if (at + 3 > b.size()) return false;
    std::size_t count = Get16(b.data() + at);
    // Bit 0 of the option byte marks 16-bit characters: a count of 5 with option 0x01 takes 3 + 10
    // = 13 bytes.
    std::size_t bytes = (b[at + 2] & 0x01) ? 2 * count : count;
    at += 3 + bytes;
  }
  for (int i = 0; i < 2; ++i) {
    if (at + 4 > b.size()) return false;
    std::size_t size = Get16(b.data() + at);
    at += 4;
    // at + 4 was checked against the size, so b.size() - at does not wrap.
    if (size > b.size() - at || !TokensCarry(b.subspan(at, size))) return false;
    at += size;
  }
  // The ranges after the formulas are not checked.
  return true;
}

void TXlsSheetReader::CloseConditionalFormat() {
  // A group is a CONDFMT and the CF records after it; it is kept only when every CF carried, and
  // is otherwise dropped whole.
  if (cond_format_ok_) after_window_.Append(cond_format_);
  cond_format_.Clear();
  cond_format_ok_ = false;
}

// A LABELSST cell; an unknown string number gives an empty text.
void TXlsSheetReader::SetSharedString(int row, int column, std::uint16_t xf, std::uint32_t index) {
  TXLSCellRef* cell = Cell(row, column, xf);
  if (!cell) return;
  // The cell is created with its format even when the index is past sst_numbers.
  if (index < state_.sst_numbers.size()) {
    sheet_->SetCellString(cell, state_.sst_numbers[index]);
  } else {
    sheet_->SetCellText(cell, u"");
  }
}

// The cell at a record's row and column with the record's format; nullptr
// outside the sheet (columns above 255).
TXLSCellRef* TXlsSheetReader::Cell(int row, int column, std::uint16_t file_xf) {
  // Row and column come from 16-bit fields, so only the upper limits need checking. The format is
  // set on every cell record, BLANK and MULBLANK included.
  if (column >= kXlsMaxColumns || row >= kXlsMaxRows) return nullptr;
  TXLSCellRef* cell = sheet_->GetOrCreateCell(row, column);
  sheet_->SetCellFormat(cell, state_.ModelXf(file_xf));
  return cell;
}

// Numbers under a date format of a 1904-system file are moved to the 1900 system.
double TXlsSheetReader::DateAdjusted(double value, const TXLSCellRef* cell) const {
  // Cell() has already set the record's format, so the test sees this record's XF. A 1904 serial
  // of 100 becomes 1562.
  if (state_.workbook.DateSystem() && state_.workbook.Formats().IsDateFormat(cell->format)) {
    return value + 1462;
  }
  return value;
}

void TXlsSheetReader::SetNumber(int row, int column, std::uint16_t xf, double value) {
  TXLSCellRef* cell = Cell(row, column, xf);
  if (!cell) return;
  sheet_->AssignCell(cell, TXLSValue(DateAdjusted(value, cell)));
}

void TXlsSheetReader::SetText(int row, int column, std::uint16_t xf, std::u16string_view text) {
  TXLSCellRef* cell = Cell(row, column, xf);
  if (cell) sheet_->SetCellText(cell, text);
}

void TXlsSheetReader::Record(const TXLSRecord& r) {
  std::span<const std::uint8_t> b = r.body;
  const std::uint8_t* p = b.data();
  std::size_t n = b.size();
  // A STRING may come after the SHRFMLA or ARRAY that follows its FORMULA, as in FORMULA (ptgExp),
  // SHRFMLA, STRING; any other record clears the target.
  if (r.id != kString && r.id != kShrFmla && r.id != kArray) string_result_ = nullptr;
  switch (r.id) {
    case kNumber:
      // 14 bytes: row, column and XF (6), then the 8-byte double.
      if (n >= 14) SetNumber(Get16(p), Get16(p + 2), Get16(p + 4), GetF64(p + 6));
      return;
    case kRk:
      if (n >= 10) SetNumber(Get16(p), Get16(p + 2), Get16(p + 4), XlsDecodeRk(Get32(p + 6)));
      return;
    case kMulRk: {
      if (n < 6) return;
      int row = Get16(p), column = Get16(p + 2);
      // After row and first column come 6-byte XF/RK pairs and a 2-byte last column, which is not
      // read; a 24-byte body gives (24 - 6) / 6 = 3 cells.
      std::size_t count = (n - 6) / 6;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* q = p + 4 + 6 * i;
        SetNumber(row, column + static_cast<int>(i), Get16(q), XlsDecodeRk(Get32(q + 2)));
      }
      return;
    }
    case kLabelSst:
      if (n >= 10) SetSharedString(Get16(p), Get16(p + 2), Get16(p + 4), Get32(p + 6));
      return;
    case kLabel:
    case kRString: {
      if (n < 8) return;
      std::u16string text;
      // In BIFF8 the option byte at 8 may have only bit 0 set; the formatting runs of an RSTRING
      // are not read.
      if (state_.Biff8() && n >= 9 && (p[8] & 0xFE) != 0) {
        text.clear();  // an option byte of another kind gives an empty text
      } else {
        state_.ReadString(b, 6, 2, &text);
      }
      SetText(Get16(p), Get16(p + 2), Get16(p + 4), text);
      return;
    }
    case kBlank:
      if (n >= 6) Cell(Get16(p), Get16(p + 2), Get16(p + 4));
      return;
    case kMulBlank: {
      if (n < 6) return;
      int row = Get16(p), column = Get16(p + 2);
      // Each cell is one 2-byte XF; a 12-byte body gives (12 - 6) / 2 = 3 cells.
      std::size_t count = (n - 6) / 2;
      for (std::size_t i = 0; i < count; ++i) {
        Cell(row, column + static_cast<int>(i), Get16(p + 4 + 2 * i));
      }
      return;
    }
    case kBoolErr: {
      if (n < 8) return;
      TXLSCellRef* cell = Cell(Get16(p), Get16(p + 2), Get16(p + 4));
      // p[7] zero means p[6] is a boolean; an error code leaves the cell with only its format.
      if (cell && p[7] == 0) sheet_->AssignCell(cell, TXLSValue(p[6] != 0));
      return;
    }
    case kFormula:
      Formula(b);
      return;
    case kShrFmla:
    case kArray:
      Shared(b, r.id == kArray);
      return;
    case kString:
      StringResult(b);
      return;
    case kRow:
      Row(b);
      return;
    case kColInfo:
      ColInfo(b);
      return;
    case kDefColWidth:
      // Eight characters is the model's own default (2340 units).
      if (n >= 2 && Get16(p) <= 255) {
        sheet_->SetDefaultColumnCharacters(Get16(p));
        if (!sheet_->StandardWidthRead()) {
          // STANDARDWIDTH wins whatever the order: once it is read, DEFCOLWIDTH sets only the
          // character count. 8 maps to kXlsDefaultColumnWidth since 8 * 296 is 2368; 10 characters
          // give 2960.
          sheet_->SetDefaultColumnWidth(Get16(p) == 8 ? kXlsDefaultColumnWidth
                                                      : static_cast<std::uint16_t>(Get16(p) * 296));
        }
      }
      return;
    case kStandardWidth:
      if (n >= 2) {
        sheet_->SetDefaultColumnWidth(Get16(p));
        sheet_->SetStandardWidthRead(true);
      }
      return;
    case kAutoFilterInfo:
    case kFilterMode:
    case kAutoFilter:
      Keep(r, &before_columns_);
      return;
    case kDefaultRowHeight:
      // A zero height is ignored.
      if (n >= 4 && Get16(p + 2) != 0) sheet_->Rows().Default().height = Get16(p + 2);
      return;
    case kMergedCells: {
      if (n < 2) return;
      // The declared count is bounded by the 8-byte ranges that fit the body, and
      // kMaxMergesPerSheet caps the total across records.
      std::size_t count = std::min<std::size_t>(Get16(p), (n - 2) / 8);
      for (std::size_t i = 0; i < count && merges_.size() < kMaxMergesPerSheet; ++i) {
        const std::uint8_t* q = p + 2 + 8 * i;
        // The braces take the 16-bit fields at offsets 0, 4, 2 and 6 of each range, in that order.
        merges_.push_back({Get16(q), Get16(q + 4), Get16(q + 2), Get16(q + 6)});
      }
      return;
    }
    case kWindow2:
      if (n >= 2) {
        sheet_->SetSelected((Get16(p) & 0x0200) != 0);
        TXLSSheetView& view = sheet_->View();
        // The state bits are dropped from the stored options; selection is kept separately from
        // bit 0x0200.
        view.options = Get16(p) & ~TXLSSheetView::kStateBits;
        if (n >= 6) view.top_row = Get16(p + 2), view.left_column = Get16(p + 4);
        // The gridline colour index is read only in BIFF8 and keeps its low 7 bits.
        if (n >= 8 && state_.Biff8()) view.gridline_color = Get16(p + 6) & 0x7F;
      }
      return;
    case kPane:
      if (n >= 10) sheet_->View().pane.assign(p, p + 10);
      return;
    case kSelection:
      // At most four SELECTION bodies are kept, raw.
      if (n >= 9 && sheet_->View().selections.size() < 4) {
        sheet_->View().selections.emplace_back(p, p + n);
      }
      return;
    case kScl:
      if (n >= 4 && Get16(p + 2) != 0) {
        // Integer percent of numerator over denominator: 3 / 4 gives 75, then clamped to 10..400.
        int zoom = Get16(p) * 100 / Get16(p + 2);
        sheet_->SetZoom(std::clamp(zoom, 10, 400));
      }
      return;
    case kHeader:
    case kFooter: {
      std::u16string text;
      // BIFF8 strings have a 2-byte count, BIFF5 a 1-byte one; an empty body or a failed read
      // leaves the existing parts untouched.
      if (n > 0 && state_.ReadString(b, 0, state_.Biff8() ? 2 : 1, &text)) {
        TXLSPageSetup& page = sheet_->PageSetup();
        SplitHeader(text, r.id == kHeader ? page.header : page.footer);
      }
      return;
    }
    case kLeftMargin:
    case kRightMargin:
    case kTopMargin:
    case kBottomMargin: {
      if (n < 8) return;
      double value = GetF64(p);
      // A non-finite margin is ignored and the previous value stays.
      if (!std::isfinite(value)) return;
      TXLSPageSetup& page = sheet_->PageSetup();
      double* target = r.id == kLeftMargin    ? &page.left_margin
                       : r.id == kRightMargin ? &page.right_margin
                       : r.id == kTopMargin   ? &page.top_margin
                                              : &page.bottom_margin;
      *target = value;
      return;
    }
    case kHCenter:
      if (n >= 2) sheet_->PageSetup().center_horizontally = Get16(p) != 0;
      return;
    case kVCenter:
      if (n >= 2) sheet_->PageSetup().center_vertically = Get16(p) != 0;
      return;
    case kPrintHeaders:
      if (n >= 2) sheet_->PageSetup().print_headers = Get16(p) != 0;
      return;
    case kPrintGridlines:
      if (n >= 2) sheet_->PageSetup().print_gridlines = Get16(p) != 0;
      return;
    case kWsBool:
      if (n >= 2) sheet_->PageSetup().fit_to_pages = (Get16(p) & 0x0100) != 0;
      return;
    case kSetup: {
      if (n < 34) return;
      TXLSPageSetup& page = sheet_->PageSetup();
      page.paper_size = Get16(p);
      page.scale = Get16(p + 2);
      // Header and footer margins sit at offsets 16 and 24; non-finite ones are ignored.
      double header = GetF64(p + 16), footer = GetF64(p + 24);
      if (std::isfinite(header)) page.header_margin = header;
      if (std::isfinite(footer)) page.footer_margin = footer;
      return;
    }
    case kHorizontalPageBreaks:
    case kVerticalPageBreaks: {
      if (n < 2) return;
      // BIFF8 entries are 6 bytes, BIFF5 2; only each entry's first 16-bit index is kept. Clearing
      // first lets the last record of a kind win.
      std::size_t size = state_.Biff8() ? 6 : 2;
      std::size_t count = std::min<std::size_t>(Get16(p), (n - 2) / size);
      auto& breaks = r.id == kHorizontalPageBreaks ? sheet_->PageSetup().row_breaks
                                                   : sheet_->PageSetup().column_breaks;
      breaks.clear();
      for (std::size_t i = 0; i < count; ++i) breaks.push_back(Get16(p + 2 + size * i));
      return;
    }
    case kProtect:
      if (n >= 2) {
        // PROTECT resets both settings to -1, so only SCENPROTECT and OBJPROTECT records after it
        // set them.
        sheet_->SetProtected(Get16(p) != 0);
        // Settings absent from the file stay absent.
        sheet_->Protection().scenarios = -1;
        sheet_->Protection().objects = -1;
      }
      return;
    case kPassword:
      if (n >= 2) sheet_->Protection().password_hash = Get16(p);
      return;
    case kScenProtect:
      if (n >= 2) sheet_->Protection().scenarios = Get16(p) != 0;
      return;
    case kObjProtect:
      if (n >= 2) sheet_->Protection().objects = Get16(p) != 0;
      return;
    case kFeatHeadr:
      // Kept raw only in BIFF8 and only with a body of 12 to 64 bytes.
      if (state_.Biff8() && n >= 12 && n <= 64)
        sheet_->Protection().feature_header.assign(p, p + n);
      return;
    case kMsoDrawing:
    case kObj:
    case kTxo:
    case kNote:
    case kMsoDrawingSelection:
      Keep(r, &drawings_);
      return;
    case kCondFmt:
      if (!state_.Biff8()) return;
      // A new CONDFMT ends the previous group first.
      CloseConditionalFormat();
      Keep(r, &cond_format_);
      cond_format_ok_ = true;
      return;
    case kCf:
      if (!state_.Biff8()) return;
      // A CF without an open group finds cond_format_ok_ false and is dropped at the next close.
      cond_format_ok_ = cond_format_ok_ && ConditionalFormatCarries(b);
      Keep(r, &cond_format_);
      return;
    case kHLink:
    case kHLinkTooltip:
      if (!state_.Biff8()) return;
      // Closing here puts the open CF group before the hyperlinks in after_window_.
      CloseConditionalFormat();
      Keep(r, &after_window_);
      return;
    case kDVal:
      if (state_.Biff8()) Keep(r, &validations_);
      return;
    case kDv:
      if (!state_.Biff8()) return;
      // Validations carry only while every DV so far carried.
      validations_ok_ = validations_ok_ && ValidationCarries(b);
      Keep(r, &validations_);
      return;
    case kCodeName: {
      std::u16string name;
      if (state_.ReadString(b, 0, 2, &name)) sheet_->CodeName() = name;
      return;
    }
    default:
      return;
  }
}

// "&L", "&C", "&R" start the left, centre and right parts; "&&" is kept.
void TXlsSheetReader::SplitHeader(std::u16string_view text, std::u16string (&parts)[3]) {
  for (auto& part : parts) part.clear();
  int current = 1;  // text before any section code is centred
  // Example: "&LPage &P&RTotal" gives left "Page &P", an empty centre and right "Total".
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A trailing '&' has no following character and is copied as plain text.
    if (text[i] == u'&' && i + 1 < text.size()) {
      char16_t code = text[i + 1];
      int section = code == u'L' ? 0 : code == u'C' ? 1 : code == u'R' ? 2 : -1;
      if (section >= 0) {
        current = section;
        ++i;
        continue;
      }
      parts[current] += text[i];
      parts[current] += text[i + 1];  // "&&" and other codes stay as written
      ++i;
      continue;
    }
    parts[current] += text[i];
  }
}

void TXlsSheetReader::Row(std::span<const std::uint8_t> b) {
  // Needs 16 bytes: height at 6, options at 12, XF field at 14.
  if (b.size() < 16) return;
  const std::uint8_t* p = b.data();
  TXLSRowInfo& info = sheet_->Rows().GetOrCreate(Get16(p));
  std::uint16_t height = Get16(p + 6);
  std::uint16_t options = Get16(p + 12);
  info.height = height & 0x7FFF;
  // Bit 15 of the height field clear means the height was set.
  info.height_set = (height & 0x8000) == 0;
  info.set_by_caller = (options & 0x40) != 0;
  info.outline_level = options & 0x07;
  info.hidden = (options & 0x20) != 0;
  std::uint16_t xf = Get16(p + 14) & 0x0FFF;
  // Options bit 0x80 says the row has a format; XF 0x0FFF is passed over.
  if ((options & 0x80) && xf != 0x0FFF) {
    int format = state_.ModelXf(xf);
    TXLSXFList& formats = state_.workbook.Formats();
    // The new format's use is added before the old one's is released, so a row given the same
    // format again never drops its count to zero.
    formats.AddUse(format);
    if (info.has_format) formats.ReleaseUse(info.format);
    info.format = format;
    info.has_format = true;
  }
}

void TXlsSheetReader::ColInfo(std::span<const std::uint8_t> b) {
  if (b.size() < 10) return;
  const std::uint8_t* p = b.data();
  // The last column is clamped to the sheet; a first column beyond the last writes nothing.
  int first = Get16(p), last = std::min<int>(Get16(p + 2), kXlsMaxColumns - 1);
  std::uint16_t xf = Get16(p + 6);
  std::uint16_t options = Get16(p + 8);
  // XF 0 (a style) and 15 (the default cell format) mean no column format.
  int format = (xf == 0 || xf == kXlsDefaultCellFormat) ? 0 : state_.ModelXf(xf);
  TXLSXFList& formats = state_.workbook.Formats();
  for (int c = first; c <= last; ++c) {
    TXLSColumnInfo& info = sheet_->ColumnForUpdate(c);
    info.width = Get16(p + 4);
    // Same add-then-release order as Row, for each column of the range.
    formats.AddUse(format);
    formats.ReleaseUse(info.format);
    info.format = format;
    info.hidden = (options & 0x0001) != 0;
    // Bit 0 of options hides the column; bits 8 to 10 hold the outline level.
    info.outline_level = (options >> 8) & 0x07;
  }
}

TXlsSheetReader::TCachedResult TXlsSheetReader::CachedResult(const std::uint8_t* p) {
  TCachedResult result;
  // Bytes 6 and 7 of the 8-byte result are 0xFFFF only for a non-numeric result; anything else is
  // a double.
  if (Get16(p + 6) != 0xFFFF) {
    result.kind = TXLSFormulaResult::kNumber;
    result.value = GetF64(p);
    return result;
  }
  // Byte 0 gives the kind and byte 2 the boolean or error code; any other type leaves the default
  // kind.
  switch (p[0]) {
    case 0:
      result.kind = TXLSFormulaResult::kText;  // the STRING record follows
      break;
    case 1:
      result.kind = TXLSFormulaResult::kBoolean;
      result.value = p[2] ? 1 : 0;
      break;
    case 2:
      result.kind = TXLSFormulaResult::kError;
      result.value = p[2];
      break;
    case 3:
      result.kind = TXLSFormulaResult::kText;  // an empty text, no STRING record
      break;
    default:
      break;
  }
  return result;
}

void TXlsSheetReader::Formula(std::span<const std::uint8_t> b) {
  // 22 bytes: row, column, XF, the 8-byte result at 6, and the token size at 20, which is bounded
  // by what the body holds.
  if (b.size() < 22) return;
  const std::uint8_t* p = b.data();
  int row = Get16(p), column = Get16(p + 2);
  TXLSCellRef* cell = Cell(row, column, Get16(p + 4));
  if (!cell) return;
  TCachedResult result = CachedResult(p + 6);
  // Cached numbers get the same 1904 adjustment as plain numbers.
  if (result.kind == TXLSFormulaResult::kNumber) result.value = DateAdjusted(result.value, cell);
  std::size_t count = std::min<std::size_t>(Get16(p + 20), b.size() - 22);
  std::span<const std::uint8_t> tokens = b.subspan(22, count);
  std::optional<TXLSFormula> formula;
  if (count == 5 && tokens[0] == 0x01) {
    // ptgExp: the tokens are those of the shared or array formula based
    // at that cell, which may come in the next record.
    TPendingFormula pending{row, column, Get16(tokens.data() + 1), Get16(tokens.data() + 3)};
    formula = FromShared(pending);
    // The cell waits only when its formula is not known yet; kMaxPendingFormulas counts base
    // cells, and once reached no further cell waits.
    if (!formula && pending_.size() < kMaxPendingFormulas) {
      pending_[{pending.base_row, pending.base_column}].push_back(pending);
    }
  } else {
    formula = state_.Decode(tokens, state_.Context(row, column, false));
  }
  // A STRING follows when the result's first byte is 0 and its bytes 6 and 7 are 0xFFFF, the case
  // CachedResult gives kText.
  StoreFormula(cell, std::move(formula), result, p[6] == 0 && Get16(p + 12) == 0xFFFF);
}

// A formula cell with its tokens, or (when they cannot be kept) its result.
void TXlsSheetReader::StoreFormula(TXLSCellRef* cell, std::optional<TXLSFormula> formula,
                                   TCachedResult result, bool string_follows) {
  // Kept tokens go in with an empty text that StringResult fills; without tokens the cached result
  // becomes a plain value.
  if (formula) {
    sheet_->SetCellFormula(cell, std::move(*formula), result.kind, result.value, u"");
  } else {
    switch (result.kind) {
      case TXLSFormulaResult::kNumber:
        sheet_->AssignCell(cell, TXLSValue(result.value));
        break;
      case TXLSFormulaResult::kBoolean:
        sheet_->AssignCell(cell, TXLSValue(result.value != 0));
        break;
      case TXLSFormulaResult::kText:
        sheet_->SetCellText(cell, u"");  // completed by the STRING record
        break;
      default:
        // Errors and unknown kinds become an empty value.
        sheet_->AssignCell(cell, TXLSValue());
        break;
    }
  }
  string_result_ = string_follows ? cell : nullptr;
}

void TXlsSheetReader::StringResult(std::span<const std::uint8_t> b) {
  TXLSCellRef* cell = string_result_;
  // Cleared before use so a second STRING record cannot change the cell.
  string_result_ = nullptr;
  if (!cell) return;
  std::u16string text;
  if (!state_.ReadString(b, 0, 2, &text)) return;
  if (cell->kind == TXLSCellKind::kFormula) {
    // Replaces the empty text result kept so far.
    if (cell->string) state_.workbook.Strings().Release(cell->string);
    cell->string = state_.workbook.Strings().Add(text);
  } else {
    // A cell stored as plain text, its tokens not kept, simply takes the text.
    sheet_->SetCellText(cell, text);
  }
}

std::optional<TXLSFormula> TXlsSheetReader::FromShared(const TPendingFormula& pending) {
  auto found = shared_.find({pending.base_row, pending.base_column});
  if (found == shared_.end()) return std::nullopt;
  const TSharedFormula& shared = found->second;
  // A cell outside the formula's range gets no tokens from it.
  if (pending.row < shared.first_row || pending.row > shared.last_row ||
      pending.column < shared.first_column || pending.column > shared.last_column) {
    return std::nullopt;
  }
  // Array formulas hold ordinary tokens; shared ones relative tokens.
  return state_.Decode(shared.tokens, state_.Context(pending.row, pending.column, !shared.array));
}

void TXlsSheetReader::Shared(std::span<const std::uint8_t> b, bool array) {
  // SHRFMLA: rows, columns (bytes), reserved, use count, token count;
  // ARRAY: rows, columns (bytes), options, chn, token count.
  std::size_t header = array ? 14 : 10;
  // The header is 10 bytes for SHRFMLA and 14 for ARRAY; the token count sits in its last two
  // bytes and is bounded by the body.
  if (b.size() < header) return;
  const std::uint8_t* p = b.data();
  TSharedFormula shared;
  shared.first_row = Get16(p);
  shared.last_row = Get16(p + 2);
  shared.first_column = p[4];
  shared.last_column = p[5];
  shared.array = array;
  std::size_t count = std::min<std::size_t>(Get16(p + header - 2), b.size() - header);
  shared.tokens.assign(p + header, p + header + count);
  // The base is the first row and column; a later record with the same base replaces the earlier
  // one.
  std::pair<int, int> base{shared.first_row, shared.first_column};
  shared_[base] = std::move(shared);
  // Cells that pointed at this formula before it came.
  auto waiting_cells = pending_.find(base);
  if (waiting_cells == pending_.end()) return;
  std::vector<TPendingFormula> waiting = std::move(waiting_cells->second);
  pending_.erase(waiting_cells);
  TXLSCellRef* last_string = string_result_;
  for (const TPendingFormula& pending : waiting) {
    std::optional<TXLSFormula> formula = FromShared(pending);
    TXLSCellRef* cell = sheet_->CellHeap().Find(pending.row, pending.column);
    // Cells outside the range, or not found in the cell heap, keep their plain cached value.
    if (!formula || !cell) continue;
    TCachedResult result;
    // Each waiting cell's stored value, written by StoreFormula from its cached result, becomes
    // the formula's result; text results keep their text.
    result.kind = cell->kind == TXLSCellKind::kNumber    ? TXLSFormulaResult::kNumber
                  : cell->kind == TXLSCellKind::kBoolean ? TXLSFormulaResult::kBoolean
                  : cell->kind == TXLSCellKind::kText    ? TXLSFormulaResult::kText
                                                         : TXLSFormulaResult::kNone;
    result.value = cell->value;
    std::u16string text;
    if (cell->kind == TXLSCellKind::kText) text = state_.workbook.Strings().Text(cell->string);
    sheet_->SetCellFormula(cell, std::move(*formula), result.kind, result.value, text);
  }
  string_result_ = last_string;  // the STRING of the first cell may still follow
}

}  // namespace velmora
