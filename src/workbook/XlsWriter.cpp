#include "workbook/XlsWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>

#include "text/CodePage.h"
#include "workbook/Cfb.h"
#include "workbook/XlsBytes.h"
#include "workbook/XlsRecordIds.h"
#include "workbook/XlsRecordStream.h"
#include "workbook/XlsWorkbook.h"

namespace velmora {
namespace {

using namespace xls_record;


constexpr std::size_t kMaxTextLength = 32767;

// RK form of a number; false when it has none.
bool EncodeRk(double x, std::uint32_t* rk) {
  if (!std::isfinite(x) || std::fabs(x) >= 2147483648.0) return false;
  constexpr double kLow = -536870912.0, kHigh = 536870911.0;  // 30-bit signed
  if (x == std::trunc(x) && x >= kLow && x <= kHigh) {
    *rk = (static_cast<std::uint32_t>(static_cast<std::int32_t>(x)) << 2) | 2;
    return true;
  }
  double d = std::round(x * 100);
  if (d >= kLow && d <= kHigh && d / 100 == x) {
    *rk = (static_cast<std::uint32_t>(static_cast<std::int32_t>(d)) << 2) | 3;
    return true;
  }
  std::uint64_t bits;
  std::memcpy(&bits, &x, 8);
  if ((bits & 0x3FFFFFFFFull) == 0) {
    *rk = static_cast<std::uint32_t>(bits >> 32);
    return true;
  }
  double scaled = x * 100;
  std::memcpy(&bits, &scaled, 8);
  if ((bits & 0x3FFFFFFFFull) == 0) {
    *rk = static_cast<std::uint32_t>(bits >> 32) | 1;
    return true;
  }
  return false;
}

// Joins the parts of a header or footer as &L..&C..&R.., leaving out empty ones.
std::u16string HeaderText(const std::u16string (&parts)[3]) {
  static const char16_t* const kCodes[] = {u"&L", u"&C", u"&R"};
  std::u16string text;
  for (int i = 0; i < 3; ++i) {
    if (parts[i].empty()) continue;
    text += kCodes[i];
    text += parts[i];
  }
  return text;
}

class TWriter {
 public:
  TWriter(TXLSWorkbook& workbook, int format)
      : workbook_(workbook),
        biff8_(format != kXlsFormatBiff5),
        max_body_(biff8_ ? kXlsMaxBodyBiff8 : kXlsMaxBodyBiff5),
        list1_(max_body_),
        list2_(max_body_) {}

  // Builds every record list of the stream; Pieces then gives them in order.
  void Build() {
    IXLSWorkSheets& sheets = *workbook_.Worksheets();
    if (sheets.Count() == 0) sheets.Add();
    Compact();
    if (biff8_) NumberStrings();
    CollectSheetReferences();

    if (biff8_) {
      GlobalsBiff8();
    } else {
      GlobalsBiff5();
    }
    std::size_t boundsheets = 0;
    for (int i = 1; i <= sheets.Count(); ++i) {
      std::size_t name_length = SheetNameLength(*sheets.Item(i));
      boundsheets += biff8_ ? 12 + 2 * name_length : 11 + name_length;
    }
    std::size_t position = list1_.Size() + boundsheets + list2_.Size();
    std::vector<std::uint32_t> sheet_positions;
    for (int i = 1; i <= sheets.Count(); ++i) {
      sheet_positions.push_back(static_cast<std::uint32_t>(position));
      sheet_lists_.push_back(Sheet(*sheets.Item(i), position));
      position += sheet_lists_.back().Size();
    }
    for (int i = 1; i <= sheets.Count(); ++i) BoundSheet(*sheets.Item(i), sheet_positions[i - 1]);
    stream_size_ = position;
  }

  // The stream's bytes after Build, in order, padded with zeros to a
  // multiple of 512 bytes. They point into this writer's lists.
  std::vector<std::span<const std::uint8_t>> Pieces() const {
    static constexpr std::uint8_t kZeros[512] = {};
    std::vector<std::span<const std::uint8_t>> pieces;
    auto add = [&pieces](const TXLSRecordList& list) {
      if (list.Size()) pieces.emplace_back(list.Data(), list.Size());
    };
    add(list1_);
    add(list2_);
    for (const TSheetLists& lists : sheet_lists_) {
      for (const TXLSRecordList* list : {&lists.begin, &lists.before, &lists.table, &lists.after}) {
        add(*list);
      }
    }
    if (std::size_t padding = (512 - stream_size_ % 512) % 512) pieces.emplace_back(kZeros, padding);
    return pieces;
  }

 private:
  // ---- numbering ----

  void Compact() {
    const TXLSXFList& formats = workbook_.Formats();
    xf_numbers_.assign(formats.Count(), -1);
    written_xfs_.clear();
    std::vector<bool> font_used(formats.Fonts().Count(), false);
    for (int i = 0; i < TXLSFontList::kBuiltinCount; ++i) font_used[i] = true;
    for (int i = 0; i < formats.Count(); ++i) {
      if (i < kXlsBuiltinFormatCount || formats.UseCount(i) > 0) {
        xf_numbers_[i] = static_cast<int>(written_xfs_.size());
        written_xfs_.push_back(i);
        font_used[formats.At(i).font] = true;
      }
    }
    font_numbers_.assign(formats.Fonts().Count(), 0);
    written_fonts_.clear();
    for (int i = 0; i < formats.Fonts().Count(); ++i) {
      if (!font_used[i]) continue;
      int n = static_cast<int>(written_fonts_.size());
      font_numbers_[i] = n < 4 ? n : n + 1;
      written_fonts_.push_back(i);
    }
    date_formats_.assign(formats.Count(), false);
    for (int i = 0; i < formats.Count(); ++i) date_formats_[i] = formats.IsDateFormat(i);
  }

  void NumberStrings() {
    const TXLSStringTable& strings = workbook_.Strings();
    sst_numbers_.assign(strings.End(), 0);
    std::uint32_t next = 0;
    for (std::uint32_t i = 1; i < strings.End(); ++i) {
      if (strings.UseCount(i) > 0) sst_numbers_[i] = next++;
    }
  }

  void CollectSheetReferences() {
    IXLSWorkSheets& sheets = *workbook_.Worksheets();
    ForEachName([this](const TXLSCustomName& name) {
      if (name.Formula()) XlsCollectExternSheets(*name.Formula(), workbook_, &extern_sheets_);
    });
    for (int i = 1; i <= sheets.Count(); ++i) {
      IXLSWorksheet& sheet = *sheets.Item(i);
      const TXLSRowInfoList& rows = sheet.Rows();
      if (rows.FirstRow() < 0) continue;
      for (int r = rows.FirstRow(); r <= rows.LastRow(); ++r) {
        const TXLSRowInfo* info = rows.Find(r);
        if (!info || info->first_column < 0) continue;
        for (int c = info->first_column; c <= info->last_column; ++c) {
          const TXLSCellRef* cell = sheet.CellHeap().Find(r, c);
          if (cell && cell->kind == TXLSCellKind::kFormula && sheet.Formula(*cell)) {
            XlsCollectExternSheets(*sheet.Formula(*cell), workbook_, &extern_sheets_);
          }
        }
      }
    }
  }

  // Workbook names first, then each sheet's names in sheet order.
  template <typename F>
  void ForEachName(const F& f) {
    for (const auto& name : workbook_.CustomNames().WorkbookNames()) f(*name);
    IXLSWorkSheets& sheets = *workbook_.Worksheets();
    const auto& local = workbook_.CustomNames().LocalNames();
    for (int i = 1; i <= sheets.Count(); ++i) {
      auto found = local.find(sheets.Item(i)->Id());
      if (found == local.end()) continue;
      for (const auto& name : found->second) f(*name);
    }
  }

  int FileXf(int format) const {
    if (format <= 0 || format >= static_cast<int>(xf_numbers_.size())) return 0;
    return xf_numbers_[format] < 0 ? 0 : xf_numbers_[format];
  }

  std::string Host(std::u16string_view text) const { return Utf16ToHost(text); }
  std::size_t SheetNameLength(const IXLSWorksheet& sheet) const {
    return biff8_ ? sheet.Name().size() : Host(sheet.Name()).size();
  }

  // ---- strings in records ----

  // 8-bit count, option byte 1, UTF-16 (BIFF8); 8-bit count, 8-bit text (BIFF5).
  void ShortString(TXLSRecordBody& body, std::u16string_view text) const {
    if (biff8_) {
      text = text.substr(0, 255);
      body.U8(static_cast<unsigned>(text.size())).U8(1).Utf16(text);
    } else {
      std::string host = Host(text).substr(0, 255);
      body.U8(static_cast<unsigned>(host.size())).Host(host);
    }
  }
  // 16-bit count, option byte 1, UTF-16 (BIFF8); 8-bit count, text (BIFF5).
  void LongString(TXLSRecordBody& body, std::u16string_view text) const {
    if (biff8_) {
      text = text.substr(0, kMaxTextLength);
      body.U16(static_cast<unsigned>(text.size())).U8(1).Utf16(text);
    } else {
      ShortString(body, text);
    }
  }

  // ---- globals ----

  void Bof(TXLSRecordList& list, unsigned type) {
    TXLSRecordBody body;
    if (biff8_) {
      body.U16(kBiff8).U16(type).U16(6319).U16(1997).U32(0x000080C9).U32(0x00000106);
    } else {
      body.U16(kBiff5).U16(type).U16(2412).U16(1993);
    }
    list.Add(kBof, body);
  }

  void Window1() {
    IXLSWorkSheets& sheets = *workbook_.Worksheets();
    int selected = 0;
    for (int i = 1; i <= sheets.Count(); ++i) selected += sheets.Item(i)->Selected() ? 1 : 0;
    int active = sheets.ActiveIndex();
    if (active < 0 || active >= sheets.Count()) active = 0;
    TXLSRecordBody body;
    body.U16(0).U16(0).U16(9660).U16(5490).U16(0x0038).U16(active).U16(0).U16(selected).U16(600);
    list1_.Add(kWindow1, body);
  }

  void Fonts() {
    const TXLSFontList& fonts = workbook_.Formats().Fonts();
    for (int index : written_fonts_) {
      const TXLSFontRecord& font = fonts.At(index);
      TXLSRecordBody body;
      // Bit 0 repeats the bold weight, as Excel writes it; readers that look
      // only at the flags (xlrd) see bold fonts that way.
      unsigned flags = (font.bold ? 0x01 : 0) | (font.italic ? 0x02 : 0) |
                       (font.strikeout ? 0x08 : 0) |
                       (font.outline ? 0x10 : 0) | (font.shadow ? 0x20 : 0);
      unsigned color = (font.color == 0 || font.color == 0x7FFF) ? 0x7FFF : font.color;
      body.U16(font.height).U16(flags).U16(color).U16(font.bold ? 700 : 400);
      body.U16(font.superscript ? 1 : font.subscript ? 2 : 0);
      body.U8(font.underline).U8(font.family).U8(font.character_set).U8(0);
      ShortString(body, font.name);
      list1_.Add(kFont, body);
    }
  }

  void Formats() {
    for (const auto& [index, text] : workbook_.Formats().NumberFormats().Custom()) {
      if (text.empty()) continue;
      TXLSRecordBody body;
      body.U16(index);
      if (biff8_) {
        LongString(body, text);
      } else {
        ShortString(body, text);
      }
      list1_.Add(kFormat, body);
    }
  }

  void Xfs() {
    const TXLSXFList& formats = workbook_.Formats();
    for (int index : written_xfs_) {
      const TXLSFormatRecord& r = formats.At(index);
      int parent = r.IsStyle() ? kXlsStyleParent : FileXf(r.parent);
      unsigned protection = (r.protection & 0x03) | (r.IsStyle() ? 0x04 : 0) |
                            (static_cast<unsigned>(parent) << 4);
      int font = r.font < static_cast<int>(font_numbers_.size()) ? font_numbers_[r.font] : 0;
      TXLSRecordBody body;
      body.U16(font).U16(r.number_format).U16(protection & 0xFFFF);
      unsigned used = (static_cast<unsigned>(r.used_attributes) << 2) & 0xFF;
      unsigned fill_colors = (r.fill_foreground & 0x7F) | ((r.fill_background & 0x7F) << 7);
      if (biff8_) {
        body.U8(r.alignment).U8(r.rotation).U8(r.indent).U8(used);
        body.U32(r.border1).U32((r.border2 & 0x03FFFFFF) |
                                (static_cast<std::uint32_t>(r.fill_pattern & 0x3F) << 26));
        body.U16(fill_colors);
      } else {
        // BIFF5: alignment, orientation + used flags, then fill and the
        // bottom border, then the other borders.
        body.U8(r.alignment).U8(used & 0xFC);
        body.U32(fill_colors | (static_cast<std::uint32_t>(r.fill_pattern & 0x3F) << 16));
        body.U32(0);
      }
      list1_.Add(kXf, body);
    }
  }

  void Styles() {
    for (const TXLSStyle& style : workbook_.Formats().Styles()) {
      TXLSRecordBody body;
      int xf = style.format_record < static_cast<int>(xf_numbers_.size()) &&
                       xf_numbers_[style.format_record] >= 0
                   ? xf_numbers_[style.format_record]
                   : 0;
      if (style.builtin_id >= 0) {
        body.U16(xf | 0x8000).U8(style.builtin_id).U8(style.level);
      } else {
        body.U16(xf);
        if (biff8_) {
          LongString(body, style.name);
        } else {
          ShortString(body, style.name);
        }
      }
      list1_.Add(kStyle, body);
    }
  }

  void Palette() {
    TXLSRecordBody body;
    body.U16(56);
    for (std::uint32_t rgb : workbook_.Palette()) {
      body.U8((rgb >> 16) & 0xFF).U8((rgb >> 8) & 0xFF).U8(rgb & 0xFF).U8(0);
    }
    list1_.Add(kPalette, body);
  }

  // SST and EXTSST. The strings go straight into the globals list, so the
  // table is written once, into room reserved beforehand.
  void Sst() {
    const TXLSStringTable& strings = workbook_.Strings();
    if (strings.DistinctCount() == 0) return;
    TXLSByteBuffer& out = list1_.Buffer();
    std::size_t units = 0;
    for (std::uint32_t i = 1; i < strings.End(); ++i) {
      if (strings.UseCount(i) > 0) units += std::min(strings.Text(i).size(), kMaxTextLength);
    }
    // The SST with its CONTINUE headers (and a spare option byte each), the
    // EXTSST after it, and room for the BOUNDSHEET records that follow, so
    // the list does not move while it grows.
    const std::size_t bytes = 8 + 3 * std::size_t{strings.DistinctCount()} + 2 * units;
    const std::size_t extsst_bytes = 2 + 8 * ((std::size_t{strings.DistinctCount()} + 7) / 8);
    out.Reserve(out.Size() + bytes + 5 * (bytes / (max_body_ - 4) + 1) + extsst_bytes +
                4 * (extsst_bytes / max_body_ + 1) + 4096);
    TXLSSstWriter sst(out, max_body_, static_cast<std::uint32_t>(strings.TotalUses()),
                      strings.DistinctCount());
    for (std::uint32_t i = 1; i < strings.End(); ++i) {
      if (strings.UseCount(i) <= 0) continue;
      std::u16string_view text = strings.Text(i);
      sst.Add(text.substr(0, std::min(text.size(), kMaxTextLength)));
    }
    sst.Finish();
    list1_.Add(kExtSst, sst.ExtSst());
  }

  void Names() {
    IXLSWorkSheets& sheets = *workbook_.Worksheets();
    ForEachName([&](const TXLSCustomName& name) {
      std::vector<std::uint8_t> tokens;
      if (name.Formula()) {
        tokens = XlsEncodeFormula(*name.Formula(), workbook_, biff8_, &extern_sheets_);
      }
      int itab = 0;
      if (name.SheetId() != 0) {
        IXLSWorksheet* sheet = sheets.ById(name.SheetId());
        itab = sheet ? sheet->Position() : 0;
      }
      std::u16string_view text = std::u16string_view(name.Name()).substr(0, 255);
      std::string host = biff8_ ? std::string() : Host(text);
      TXLSRecordBody body;
      body.U16(name.Hidden() ? 0x0001 : 0).U8(0);
      body.U8(static_cast<unsigned>(biff8_ ? text.size() : host.size()));
      body.U16(static_cast<unsigned>(tokens.size())).U16(0).U16(itab);
      body.U8(0).U8(0).U8(0).U8(0);
      if (biff8_) {
        body.U8(1).Utf16(text);
      } else {
        body.Host(host);
      }
      body.Bytes(tokens);
      list_for_names_->Add(kName, body);
    });
  }

  void MsoDrawingGroup() {
    TXLSRecordBody body;
    body.U16(0x000F).U16(0xF000).U32(32);  // OfficeArtDggContainer
    body.U16(0x0003).U16(0xF00B).U32(0);   // OfficeArtFOPT without properties
    body.U16(0x0040).U16(0xF11E).U32(16);  // OfficeArtSplitMenuColorContainer
    body.U32(0x0800000D).U32(0x0800000C).U32(0x08000017).U32(0x100000F7);
    list2_.Add(kMsoDrawingGroup, body);
  }

  void Protection() {
    if (!workbook_.StructureProtected()) return;
    list1_.AddSmall(kProtect, {1});
    list1_.AddSmall(kPassword, {workbook_.PasswordHash()});
  }

  void MacroRecords() {
    TXLSCarriedOver& carried = workbook_.CarriedOver();
    if (!carried.macro_storage || workbook_.FileFormat() != (biff8_ ? 2 : 1)) return;
    list1_.Empty(kObProj);
    if (!carried.code_name.empty()) {
      TXLSRecordBody body;
      LongString(body, carried.code_name);
      list1_.Add(kCodeName, body);
    }
  }

  void GlobalsBiff8() {
    Bof(list1_, kBofGlobals);
    list1_.AddSmall(kCodePage, {1200});
    list1_.AddSmall(kDsf, {0});
    Window1();
    list1_.AddSmall(kBackup, {0});
    list1_.AddSmall(kDateMode, {static_cast<std::uint16_t>(workbook_.DateSystem() ? 1 : 0)});
    list1_.AddSmall(kPrecision, {1});
    list1_.AddSmall(kRefMode, {static_cast<std::uint16_t>(workbook_.ReferenceMode())});
    MacroRecords();
    list1_.AddSmall(kFnGroupCount, {14});
    Protection();
    list1_.AddSmall(kBookBool, {0});
    Fonts();
    Formats();
    Xfs();
    Styles();
    Palette();
    list1_.AddSmall(kCountry, {1, 1});
    list1_.AddSmall(kRecalcId, {0x01C1, 0, 0xFFFF, 0x00FF});
    Sst();

    IXLSWorkSheets& sheets = *workbook_.Worksheets();
    list2_.AddSmall(kSupBook, {static_cast<std::uint16_t>(sheets.Count()), 0x0401});
    // The names' tokens may add sheet pairs, so they are built before
    // EXTERNSHEET and placed after it.
    TXLSRecordList names(max_body_);
    list_for_names_ = &names;
    Names();
    TXLSRecordBody externsheet;
    externsheet.U16(static_cast<unsigned>(extern_sheets_.Pairs().size()));
    for (const auto& [first, last] : extern_sheets_.Pairs()) {
      externsheet.U16(0).U16(first).U16(last);
    }
    list2_.Add(kExternSheet, externsheet);
    list2_.Append(names);
    MsoDrawingGroup();
    list2_.Empty(kEof);
  }

  void GlobalsBiff5() {
    Bof(list1_, kBofGlobals);
    list1_.AddSmall(kCodePage, {static_cast<std::uint16_t>(workbook_.CodePage())});
    IXLSWorkSheets& sheets = *workbook_.Worksheets();
    list1_.AddSmall(kExternCount, {static_cast<std::uint16_t>(sheets.Count() + 1)});
    for (int i = 1; i <= sheets.Count(); ++i) {
      std::string name = Host(sheets.Item(i)->Name());
      TXLSRecordBody body;
      body.U8(static_cast<unsigned>(name.size())).U8(0x03).Host(name);
      list1_.Add(kExternSheet, body);
    }
    TXLSRecordBody self;
    self.U8(1).U8(0x04);
    list1_.Add(kExternSheet, self);
    list_for_names_ = &list1_;
    Names();
    Window1();
    list1_.AddSmall(kBackup, {0});
    list1_.AddSmall(kDateMode, {static_cast<std::uint16_t>(workbook_.DateSystem() ? 1 : 0)});
    list1_.AddSmall(kPrecision, {1});
    list1_.AddSmall(kRefMode, {static_cast<std::uint16_t>(workbook_.ReferenceMode())});
    MacroRecords();
    Protection();
    list1_.AddSmall(kBookBool, {0});
    Fonts();
    Formats();
    Xfs();
    Styles();
    Palette();
    list2_.Empty(kEof);
  }

  void BoundSheet(const IXLSWorksheet& sheet, std::uint32_t position) {
    TXLSRecordBody body;
    body.U32(position).U8(sheet.Visibility()).U8(0);
    ShortString(body, sheet.Name());
    list1_.Add(kBoundSheet, body);
  }

  // ---- one sheet ----

  struct TCellRun {
    int first_column = -1;
    std::vector<std::uint16_t> xfs;
    std::vector<std::uint32_t> rks;
  };

  // A sheet's records in the order they are written: (a) BOF and INDEX,
  // (b) before the cell table, (c) the cell table, (e) after it.
  struct TSheetLists {
    explicit TSheetLists(std::size_t max_body)
        : begin(max_body), before(max_body), table(max_body), after(max_body) {}
    TXLSRecordList begin, before, table, after;
    std::size_t Size() const { return begin.Size() + before.Size() + table.Size() + after.Size(); }
  };

  TSheetLists Sheet(IXLSWorksheet& sheet, std::size_t sheet_position) {
    TSheetLists lists(max_body_);
    TXLSRecordList& table = lists.table;
    std::vector<std::size_t> dbcells;  // offsets inside the cell table
    dim_first_row_ = dim_last_row_ = dim_first_column_ = dim_last_column_ = -1;
    CellTable(sheet, &table, &dbcells);

    TXLSRecordList& before = lists.before;
    BeforeCells(sheet, &before);
    AfterCells(sheet, &lists.after);

    TXLSRecordList& begin = lists.begin;
    Bof(begin, kBofWorksheet);
    const TXLSRowInfoList& rows = sheet.Rows();
    if (!dbcells.empty()) {
      std::size_t index_size = 4 + (biff8_ ? 16 : 12) + 4 * dbcells.size();
      std::size_t base = sheet_position + begin.Size() + index_size + before.Size();
      TXLSRecordBody body;
      body.U32(0);
      if (biff8_) {
        body.U32(rows.FirstRow()).U32(rows.LastRow() + 1);
      } else {
        body.U16(rows.FirstRow()).U16(rows.LastRow() + 1);
      }
      body.U32(0);
      for (std::size_t offset : dbcells) body.U32(static_cast<std::uint32_t>(base + offset));
      begin.Add(kIndex, body);
    }
    return lists;
  }

  void BeforeCells(IXLSWorksheet& sheet, TXLSRecordList* list) {
    list->AddSmall(kCalcMode, {1});
    list->AddSmall(kCalcCount, {100});
    list->AddSmall(kRefMode, {1});
    list->AddSmall(kIteration, {0});
    TXLSRecordBody delta;
    delta.F64(0.001);
    list->Add(kDelta, delta);
    list->AddSmall(kSaveRecalc, {1});
    list->AddSmall(kDefColWidth, {8});
    ColumnInfos(sheet, list);
    list->AddSmall(kDefaultRowHeight, {0, sheet.Rows().Default().height});
    if (!biff8_) {
      list->AddSmall(kExternCount, {1});
      TXLSRecordBody self;
      self.U8(1).U8(0x02);
      list->Add(kExternSheet, self);
    }
    const TXLSPageSetup& page = sheet.PageSetup();
    list->AddSmall(kPrintHeaders, {static_cast<std::uint16_t>(page.print_headers ? 1 : 0)});
    list->AddSmall(kPrintGridlines, {static_cast<std::uint16_t>(page.print_gridlines ? 1 : 0)});
    list->AddSmall(kGridSet, {static_cast<std::uint16_t>(page.print_gridlines ? 0 : 1)});
    int row_levels = 0, column_levels = 0;
    const TXLSRowInfoList& rows = sheet.Rows();
    for (int r = rows.FirstRow(); r >= 0 && r <= rows.LastRow(); ++r) {
      if (const TXLSRowInfo* info = rows.Find(r)) {
        row_levels = std::max<int>(row_levels, info->outline_level);
      }
    }
    for (int c = 0; c < kXlsMaxColumns; ++c) {
      column_levels = std::max<int>(column_levels, sheet.Column(c).outline_level);
    }
    list->AddSmall(kGuts, {static_cast<std::uint16_t>(row_levels * 29),
                           static_cast<std::uint16_t>(column_levels * 29),
                           static_cast<std::uint16_t>(row_levels ? row_levels + 1 : 0),
                           static_cast<std::uint16_t>(column_levels ? column_levels + 1 : 0)});
    list->AddSmall(kWsBool, {static_cast<std::uint16_t>(0x04C1 | (page.fit_to_pages ? 0x0100 : 0))});
    PageBreaks(page.row_breaks, kHorizontalPageBreaks, 255, list);
    PageBreaks(page.column_breaks, kVerticalPageBreaks, 0xFFFF, list);
    TXLSRecordBody setup;
    setup.U16(page.paper_size).U16(page.scale).U16(1).U16(0).U16(0).U16(2).U16(600).U16(600);
    setup.F64(page.header_margin).F64(page.footer_margin).U16(1);
    list->Add(kSetup, setup);
    if (sheet.Protected()) {
      list->AddSmall(kProtect, {1});
      list->AddSmall(kScenProtect, {1});
      list->AddSmall(kObjProtect, {1});
      list->AddSmall(kPassword, {0});
    }
    TXLSRecordBody dimensions;
    int r1 = 0, r2 = 0, c1 = 0, c2 = 256;
    if (dim_first_row_ >= 0) {
      r1 = dim_first_row_, r2 = dim_last_row_ + 1, c1 = dim_first_column_,
      c2 = dim_last_column_ + 1;
    }
    if (biff8_) {
      dimensions.U32(r1).U32(r2);
    } else {
      dimensions.U16(r1).U16(r2);
    }
    dimensions.U16(c1).U16(c2).U16(0);
    list->Add(kDimensions, dimensions);
  }

  void PageBreaks(const std::vector<int>& breaks, std::uint16_t id, unsigned end,
                  TXLSRecordList* list) {
    if (breaks.empty()) return;
    TXLSRecordBody body;
    body.U16(static_cast<unsigned>(breaks.size()));
    for (int b : breaks) {
      body.U16(b);
      if (biff8_) body.U16(0).U16(end);
    }
    list->Add(id, body);
  }

  void ColumnInfos(IXLSWorksheet& sheet, TXLSRecordList* list) {
    int c = 0;
    while (c < kXlsMaxColumns) {
      const TXLSColumnInfo& info = sheet.Column(c);
      if (!info.exists) {
        ++c;
        continue;
      }
      int last = c;
      while (last + 1 < kXlsMaxColumns && sheet.Column(last + 1).exists &&
             sheet.Column(last + 1).SameSettings(info)) {
        ++last;
      }
      int written_last = (last == kXlsMaxColumns - 1 && last > c) ? 256 : last;
      unsigned options = (info.hidden ? 1 : 0) | 0x0002 | (info.outline_level << 8);
      list->AddSmall(kColInfo, {static_cast<std::uint16_t>(c), static_cast<std::uint16_t>(written_last),
                                info.width, static_cast<std::uint16_t>(FileXf(info.format)),
                                static_cast<std::uint16_t>(options), 2});
      c = last + 1;
    }
  }

  void AfterCells(IXLSWorksheet& sheet, TXLSRecordList* list) {
    const TXLSPageSetup& page = sheet.PageSetup();
    for (auto [id, value] : {std::pair{kBottomMargin, page.bottom_margin},
                             std::pair{kTopMargin, page.top_margin},
                             std::pair{kRightMargin, page.right_margin},
                             std::pair{kLeftMargin, page.left_margin}}) {
      TXLSRecordBody body;
      body.F64(value);
      list->Add(id, body);
    }
    list->AddSmall(kVCenter, {static_cast<std::uint16_t>(page.center_vertically ? 1 : 0)});
    list->AddSmall(kHCenter, {static_cast<std::uint16_t>(page.center_horizontally ? 1 : 0)});
    for (auto [id, parts] : {std::pair{kFooter, &page.footer}, std::pair{kHeader, &page.header}}) {
      TXLSRecordBody body;
      LongString(body, HeaderText(*parts));
      list->Add(id, body);
    }
    unsigned options = 0x00A4 | 0x02 | 0x10 | (sheet.Selected() ? 0x0200 : 0) |
                       (sheet.Visibility() == 0 ? 0x0400 : 0);
    TXLSRecordBody window2;
    window2.U16(options).U16(0).U16(0);
    if (biff8_) {
      window2.U16(64).U16(0).U16(0).U16(0).U32(0);
    } else {
      window2.U32(0);
    }
    list->Add(kWindow2, window2);
    if (sheet.Zoom() != 100) list->AddSmall(kScl, {static_cast<std::uint16_t>(sheet.Zoom()), 100});
    TXLSRecordBody selection;
    selection.U8(3).U16(0).U16(0).U16(0).U16(1).U16(0).U16(0).U8(0).U8(0);
    list->Add(kSelection, selection);
    if (sheet.DefaultColumnWidth() != kXlsDefaultColumnWidth) {
      list->AddSmall(kStandardWidth, {sheet.DefaultColumnWidth()});
    }
    if (workbook_.CarriedOver().macro_storage && !sheet.CodeName().empty() &&
        workbook_.FileFormat() == (biff8_ ? 2 : 1)) {
      TXLSRecordBody body;
      LongString(body, sheet.CodeName());
      list->Add(kCodeName, body);
    }
    if (sheet.Protected() && biff8_) {
      TXLSRecordBody body;
      body.U16(kFeatHeadr).U16(0).U32(0).U32(0).U16(2).U8(1).U32(0xFFFFFFFF).U32(0x00004400);
      list->Add(kFeatHeadr, body);
    }
    list->Empty(kEof);
  }

  // ---- the cell table ----

  void Widen(int row, int column) {
    if (dim_first_row_ < 0 || row < dim_first_row_) dim_first_row_ = row;
    if (row > dim_last_row_) dim_last_row_ = row;
    if (dim_first_column_ < 0 || column < dim_first_column_) dim_first_column_ = column;
    if (column > dim_last_column_) dim_last_column_ = column;
  }

  void CellHeader(TXLSRecordList* t, std::uint16_t id, std::size_t size, int row, int column,
                  int xf) {
    t->CellStart(id, size, row, column, xf);
    Widen(row, column);
  }

  void CloseNumbers(TXLSRecordList* t, int row) {
    if (numbers_.first_column < 0) return;
    std::size_t n = numbers_.xfs.size();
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
      Widen(row, numbers_.first_column);
      Widen(row, static_cast<int>(numbers_.first_column + n - 1));
    }
    numbers_.first_column = -1;
    numbers_.xfs.clear();
    numbers_.rks.clear();
  }

  void CloseBlanks(TXLSRecordList* t, int row) {
    if (blanks_.first_column < 0) return;
    std::size_t n = blanks_.xfs.size();
    if (n == 1) {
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
      Widen(row, blanks_.first_column);
      Widen(row, static_cast<int>(blanks_.first_column + n - 1));
    }
    blanks_.first_column = -1;
    blanks_.xfs.clear();
  }

  // Splits a run that would not fit one record.
  std::size_t MaxRunCells(std::size_t per_cell) const { return (max_body_ - 6) / per_cell; }

  void Number(TXLSRecordList* t, int row, int column, int xf, double value) {
    CellHeader(t, kNumber, 14, row, column, xf);
    t->F64(value);
  }

  double DateAdjusted(double value) const {
    if (!workbook_.DateSystem()) return value;
    return value < 1462 ? 0 : value - 1462;
  }

  void Text(TXLSRecordList* t, int row, int column, int xf, const TXLSCellRef& cell) {
    if (biff8_) {
      CellHeader(t, kLabelSst, 10, row, column, xf);
      t->U32(sst_numbers_[cell.string]);
      return;
    }
    std::u16string_view text = workbook_.Strings().Text(cell.string);
    std::u16string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
        line += u'\r';
        ++i;
      } else {
        line += text[i] == u'\n' ? u'\r' : text[i];
      }
    }
    std::string host = Host(line).substr(0, 255);
    CellHeader(t, kLabel, 8 + host.size(), row, column, xf);
    t->U16(static_cast<unsigned>(host.size()));
    t->Host(host);
  }

  // The 8-byte result field of a FORMULA record.
  void FormulaResult(TXLSRecordList* t, const TXLSCellRef& cell) {
    auto special = [t](unsigned type, unsigned value) {
      t->U16(type);
      t->U16(value);
      t->U16(0);
      t->U16(0xFFFF);
    };
    switch (cell.result) {
      case TXLSFormulaResult::kNumber: {
        double value = cell.value;
        if (cell.format > 0 && date_formats_[cell.format]) value = DateAdjusted(value);
        t->F64(value);
        break;
      }
      case TXLSFormulaResult::kText:
        special(workbook_.Strings().Text(cell.string).empty() ? 3 : 0, 0);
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
  void FormulaString(TXLSRecordList* t, const TXLSCellRef& cell) {
    if (cell.result != TXLSFormulaResult::kText) return;
    std::u16string_view text = workbook_.Strings().Text(cell.string);
    if (text.empty()) return;
    TXLSRecordBody body;
    if (biff8_) {
      text = text.substr(0, (max_body_ - 3) / 2);
      body.U16(static_cast<unsigned>(text.size())).U8(1).Utf16(text);
    } else {
      std::string host = Host(text).substr(0, max_body_ - 2);
      body.U16(static_cast<unsigned>(host.size())).Host(host);
    }
    t->Add(kString, body);
  }

  void FormulaCell(TXLSRecordList* t, IXLSWorksheet& sheet, int row, int column, int xf,
                   const TXLSCellRef& cell) {
    std::vector<std::uint8_t> tokens;
    if (const TXLSFormula* formula = sheet.Formula(cell)) {
      tokens = XlsEncodeFormula(*formula, workbook_, biff8_, &extern_sheets_);
    }
    // No calculator: the result the cell carried from the file it was read
    // from, else 0.0; the flag asks readers to recalculate on load.
    CellHeader(t, kFormula, 22 + tokens.size(), row, column, xf);
    FormulaResult(t, cell);
    t->U16(0x0002);
    t->U32(0);
    t->U16(static_cast<unsigned>(tokens.size()));
    t->Bytes(tokens);
  }

  // One cell that is not part of a number or blank run.
  void SingleCell(TXLSRecordList* t, IXLSWorksheet& sheet, int row, int column,
                  const TXLSCellRef& cell) {
    int xf = FileXf(cell.format);
    switch (cell.kind) {
      case TXLSCellKind::kBlank:
        if (xf != 0) CellHeader(t, kBlank, 6, row, column, xf);
        break;
      case TXLSCellKind::kNumber: {
        double value = cell.value;
        if (cell.format > 0 && date_formats_[cell.format]) value = DateAdjusted(value);
        std::uint32_t rk;
        if (EncodeRk(value, &rk)) {
          CellHeader(t, kRk, 10, row, column, xf);
          t->U32(rk);
        } else {
          Number(t, row, column, xf, value);
        }
        break;
      }
      case TXLSCellKind::kDate:
        Number(t, row, column, xf, DateAdjusted(cell.value));
        break;
      case TXLSCellKind::kText:
        Text(t, row, column, xf, cell);
        break;
      case TXLSCellKind::kBoolean:
        CellHeader(t, kBoolErr, 8, row, column, xf);
        t->U16(cell.value > 0 ? 1 : 0);  // value byte, then 0: not an error
        break;
      case TXLSCellKind::kFormula:
        FormulaCell(t, sheet, row, column, xf, cell);
        FormulaString(t, cell);
        break;
    }
  }

  void MergeCell(TXLSRecordList* t, IXLSWorksheet& sheet, const TXLSMerge& merge,
                 const TXLSCellRef& cell) {
    SingleCell(t, sheet, merge.first_row, merge.first_column, cell);
    int top_left_xf = FileXf(cell.format);
    for (int r = merge.first_row; r <= merge.last_row; ++r) {
      for (int c = merge.first_column; c <= merge.last_column; ++c) {
        if (r == merge.first_row && c == merge.first_column) continue;
        const TXLSCellRef* other = sheet.CellHeap().Find(r, c);
        int xf = other ? FileXf(other->format) : top_left_xf;
        if (xf != 0) CellHeader(t, kBlank, 6, r, c, xf);
      }
    }
    t->Header(kMergedCells, 10);
    t->U16(1);
    t->U16(merge.first_row);
    t->U16(merge.last_row);
    t->U16(merge.first_column);
    t->U16(merge.last_column);
  }

  void RowCells(TXLSRecordList* t, IXLSWorksheet& sheet, int row, const TXLSRowInfo& info) {
    const TXLSCellHeap& heap = sheet.CellHeap();
    const std::size_t max_numbers = MaxRunCells(6);
    const std::size_t max_blanks = MaxRunCells(2);
    for (int c = info.first_column; c >= 0 && c <= info.last_column; ++c) {
      const TXLSCellRef* cell = heap.Find(row, c);
      if (!cell) {
        CloseNumbers(t, row);
        CloseBlanks(t, row);
        continue;
      }
      if (cell->merged) {
        const TXLSMerge* merge = sheet.MergeOf(row, c);
        if (merge) {
          CloseNumbers(t, row);
          CloseBlanks(t, row);
          if (merge->first_row == row && merge->first_column == c) {
            MergeCell(t, sheet, *merge, *cell);
          }
          continue;
        }
      }
      int xf = FileXf(cell->format);
      if (cell->kind == TXLSCellKind::kBlank) {
        CloseNumbers(t, row);
        if (blanks_.first_column < 0) blanks_.first_column = c;
        blanks_.xfs.push_back(static_cast<std::uint16_t>(xf));
        if (blanks_.xfs.size() >= max_blanks) CloseBlanks(t, row);
        continue;
      }
      if (cell->kind == TXLSCellKind::kNumber) {
        CloseBlanks(t, row);
        double value = cell->value;
        if (cell->format > 0 && date_formats_[cell->format]) value = DateAdjusted(value);
        std::uint32_t rk;
        if (EncodeRk(value, &rk)) {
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
      CloseNumbers(t, row);
      CloseBlanks(t, row);
      SingleCell(t, sheet, row, c, *cell);
    }
    CloseNumbers(t, row);
    CloseBlanks(t, row);
  }

  void RowRecord(TXLSRecordList* t, int row, const TXLSRowInfoList& rows, const TXLSRowInfo& info) {
    unsigned options = 0x0100 | info.outline_level;
    if (info.has_format) options |= 0x0080;
    if (info.hidden) options |= 0x0020;
    if (info.set_by_caller && !info.hidden) options |= 0x0040;
    auto level_of = [&rows](int r) {
      const TXLSRowInfo* other = (r >= 0 && r < kXlsMaxRows) ? rows.Find(r) : nullptr;
      return other ? other->outline_level : 0;
    };
    if (level_of(row - 1) != info.outline_level || level_of(row + 1) != info.outline_level) {
      options |= 0x0010;
    }
    t->Header(kRow, 16);
    t->U16(row);
    t->U16(info.first_column < 0 ? 0 : info.first_column);
    t->U16(info.last_column < 0 ? 0 : info.last_column + 1);
    t->U16(info.height_set ? info.height : (kXlsDefaultRowHeight | 0x8000));
    t->U16(0);
    t->U16(0);
    t->U16(options);
    t->U16(info.has_format ? FileXf(info.format) : 15);
  }

  void CellTable(IXLSWorksheet& sheet, TXLSRecordList* t, std::vector<std::size_t>* dbcells) {
    const TXLSRowInfoList& rows = sheet.Rows();
    if (rows.FirstRow() < 0) return;
    // Room for the common case without regrowing: MULBLANK and MULRK
    // cells, labels, and the ROW and DBCELL records.
    t->Reserve(sheet.CellHeap().Count() * 8 +
               static_cast<std::size_t>(rows.LastRow() - rows.FirstRow() + 1) * 30 + 64);
    std::vector<int> block_rows;
    std::vector<std::size_t> cell_starts;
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
      dbcells->push_back(dbcell_position);
      if (block_rows.empty()) {
        t->Header(kDbCell, 4);
        t->U32(0);
        continue;
      }
      t->Header(kDbCell, 4 + 2 * block_rows.size());
      t->U32(static_cast<std::uint32_t>(dbcell_position - first_row_position));
      bool overflow = false;
      for (std::size_t i = 0; i < cell_starts.size(); ++i) {
        std::size_t offset = i == 0 ? cell_starts[0] - (first_row_position + 20)
                                    : cell_starts[i] - cell_starts[i - 1];
        if (offset > 65535) overflow = true;
        t->U16(overflow ? 0 : static_cast<unsigned>(offset));
      }
    }
  }

  TXLSWorkbook& workbook_;
  bool biff8_;
  std::size_t max_body_;
  TXLSRecordList list1_;
  TXLSRecordList list2_;
  std::vector<TSheetLists> sheet_lists_;
  std::size_t stream_size_ = 0;  // before padding
  TXLSRecordList* list_for_names_ = nullptr;
  std::vector<int> xf_numbers_;     // model record -> file XF number, -1 when not written
  std::vector<int> written_xfs_;    // file order -> model record
  std::vector<int> font_numbers_;   // model font -> file font number
  std::vector<int> written_fonts_;  // file order -> model font
  std::vector<bool> date_formats_;  // per model record
  std::vector<std::uint32_t> sst_numbers_;
  TXLSExternSheets extern_sheets_;
  TCellRun numbers_;
  TCellRun blanks_;
  int dim_first_row_ = -1, dim_last_row_ = -1, dim_first_column_ = -1, dim_last_column_ = -1;
};

std::string FileSystemPath(std::u16string_view file_name) {
  std::string path = Utf16ToUtf8(file_name);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

void JoinPieces(const std::vector<std::span<const std::uint8_t>>& pieces,
                std::vector<std::uint8_t>* bytes) {
  std::size_t size = 0;
  for (const auto& piece : pieces) size += piece.size();
  bytes->clear();
  bytes->reserve(size);
  for (const auto& piece : pieces) bytes->insert(bytes->end(), piece.begin(), piece.end());
}

}  // namespace

int XlsBuildStream(TXLSWorkbook& workbook, int format, std::vector<std::uint8_t>* stream) {
  workbook.SetCurrentFormat(format);
  TWriter writer(workbook, format);
  writer.Build();
  JoinPieces(writer.Pieces(), stream);
  return kXlsOk;
}

namespace {

// The compound file's tree: the workbook stream (first child, its bytes
// given separately) and what an opened file carried over when it is saved
// in the format it came in.
TCfbNode FileTree(TXLSWorkbook& workbook, int format) {
  TCfbNode root;
  root.name = u"Root Entry";
  root.is_storage = true;
  TCfbNode stream;
  stream.name = format == kXlsFormatBiff5 ? u"Book" : u"Workbook";
  root.children.push_back(std::move(stream));
  const TXLSCarriedOver& carried = workbook.CarriedOver();
  if (workbook.FileFormat() == format) {
    if (carried.macro_storage) root.children.push_back(*carried.macro_storage);
    if (carried.controls) root.children.push_back(*carried.controls);
  }
  return root;
}

// Writes every piece to `fd`, up to IOV_MAX at a time; false on a failed or
// short write that cannot go on.
bool WritePieces(int fd, const std::vector<std::span<const std::uint8_t>>& pieces) {
  std::vector<iovec> vectors;
  for (const auto& piece : pieces) {
    if (!piece.empty()) {
      vectors.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
    }
  }
  std::size_t first = 0;
  while (first < vectors.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(vectors.size() - first, IOV_MAX));
    ssize_t n = ::writev(fd, vectors.data() + first, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    std::size_t done = static_cast<std::size_t>(n);
    while (first < vectors.size() && done >= vectors[first].iov_len) done -= vectors[first++].iov_len;
    if (done > 0) {
      vectors[first].iov_base = static_cast<std::uint8_t*>(vectors[first].iov_base) + done;
      vectors[first].iov_len -= done;
    }
  }
  return true;
}

}  // namespace

int XlsWriteBytes(TXLSWorkbook& workbook, int format, std::vector<std::uint8_t>* file) {
  workbook.SetCurrentFormat(format);
  TWriter writer(workbook, format);
  writer.Build();
  try {
    const TCfbNode tree = FileTree(workbook, format);
    JoinPieces(CfbLayout(tree, {{&tree.children[0], writer.Pieces()}}).pieces, file);
  } catch (const std::logic_error&) {  // a carried-over entry the container refuses
    return kXlsNotWorkbook;
  }
  return file->empty() ? kXlsNotWorkbook : kXlsOk;
}

int XlsWriteFile(TXLSWorkbook& workbook, std::u16string_view file_name, int format) {
  if (file_name.find_first_not_of(u" \t") == std::u16string_view::npos) return kXlsFailed;
  std::string path = FileSystemPath(file_name);
  std::size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return kXlsCannotCreate;

  // The stream stays in the writer's record lists and the container is laid
  // out around it: the file is written from the pieces without gathering
  // them into one buffer first.
  workbook.SetCurrentFormat(format);
  TWriter writer(workbook, format);
  writer.Build();
  const TCfbNode tree = FileTree(workbook, format);
  TCfbImage image;
  try {
    image = CfbLayout(tree, {{&tree.children[0], writer.Pieces()}});
  } catch (const std::logic_error&) {
    return kXlsNotWorkbook;
  }

  std::string temporary = (slash == std::string::npos ? std::string() : folder) + "." + base +
                          ".XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return kXlsCannotCreate;
  ::fchmod(fd, 0644);
  bool written = WritePieces(fd, image.pieces);
  if (::close(fd) != 0) written = false;
  if (!written) {
    ::unlink(temporary.c_str());
    return kXlsFailed;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return kXlsCannotCreate;
  }
  return kXlsOk;
}

}  // namespace velmora
