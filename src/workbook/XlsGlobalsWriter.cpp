/*
 * Writes the workbook globals substream for BIFF8 or BIFF5 into two record lists, head_ and tail_.
 * The content comes from the model and the state's numbering tables (written_fonts, written_xfs,
 * font_numbers, xf_numbers). Write picks GlobalsBiff8 or GlobalsBiff5, and these fix the record
 * order. BOUNDSHEET records are added to head_ by BoundSheet, and BoundSheetSize gives each one's
 * size, including the 4-byte record header. In BIFF8, names are encoded into a separate list
 * before EXTERNSHEET is built, because encoding their tokens can add sheet pairs, and that list is
 * appended after EXTERNSHEET. In BIFF5, names go straight into head_ after the EXTERNSHEET block.
 */
#include "workbook/XlsGlobalsWriter.h"

#include <algorithm>

#include "workbook/XlsRecordIds.h"

namespace velmora {

using namespace xls_record;

void TXlsGlobalsWriter::Window1() {
  IXLSWorkSheets& sheets = *state_.workbook.Worksheets();
  int selected = 0;
  // Sheets are numbered from 1 through Count.
  for (int i = 1; i <= sheets.Count(); ++i) selected += sheets.Item(i)->Selected() ? 1 : 0;
  int active = sheets.ActiveIndex();
  // An active index out of range falls back to the first sheet.
  if (active < 0 || active >= sheets.Count()) active = 0;
  TXLSRecordBody body;
  // The WINDOW1 fields in order: position and size, option flags, active tab, first visible tab,
  // selected count and tab width ratio.
  body.U16(0).U16(0).U16(9660).U16(5490).U16(0x0038).U16(active).U16(0).U16(selected).U16(600);
  head_.Add(kWindow1, body);
}

void TXlsGlobalsWriter::Fonts() {
  const TXLSFontList& fonts = state_.workbook.Formats().Fonts();
  for (int index : state_.numbers.written_fonts) {
    const TXLSFontRecord& font = fonts.At(index);
    TXLSRecordBody body;
    // Bit 0 repeats the bold weight, as Excel writes it; readers that look
    // only at the flags (xlrd) see bold fonts that way.
    unsigned flags = (font.bold ? 0x01 : 0) | (font.italic ? 0x02 : 0) |
                     (font.strikeout ? 0x08 : 0) | (font.outline ? 0x10 : 0) |
                     (font.shadow ? 0x20 : 0);
    // Color 0 and 0x7FFF are both written as 0x7FFF.
    unsigned color = (font.color == 0 || font.color == 0x7FFF) ? 0x7FFF : font.color;
    body.U16(font.height).U16(flags).U16(color).U16(font.bold ? 700 : 400);
    body.U16(font.superscript ? 1 : font.subscript ? 2 : 0);
    body.U8(font.underline).U8(font.family).U8(font.character_set).U8(0);
    state_.ShortString(body, font.name);
    head_.Add(kFont, body);
  }
}

void TXlsGlobalsWriter::Formats() {
  for (const auto& [index, text] : state_.workbook.Formats().NumberFormats().Custom()) {
    if (text.empty()) continue;
    TXLSRecordBody body;
    body.U16(index);
    if (state_.biff8) {
      state_.LongString(body, text);
    } else {
      state_.ShortString(body, text);
    }
    head_.Add(kFormat, body);
  }
}

void TXlsGlobalsWriter::Xfs() {
  const TXLSXFList& formats = state_.workbook.Formats();
  for (int index : state_.numbers.written_xfs) {
    const TXLSFormatRecord& r = formats.At(index);
    // Style records get the fixed style parent. Cell formats map their model parent to its file XF
    // number through FileXf.
    int parent = r.IsStyle() ? kXlsStyleParent : state_.numbers.FileXf(r.parent);
    unsigned protection =
        (r.protection & 0x03) | (r.IsStyle() ? 0x04 : 0) | (static_cast<unsigned>(parent) << 4);
    // A font index past font_numbers is written as font 0.
    int font = r.font < static_cast<int>(state_.numbers.font_numbers.size())
                   ? state_.numbers.font_numbers[r.font]
                   : 0;
    TXLSRecordBody body;
    body.U16(font).U16(r.number_format).U16(protection & 0xFFFF);
    // The used-attribute flags go in bits 2-7 of their byte, as the reader expects.
    unsigned used = (static_cast<unsigned>(r.used_attributes) << 2) & 0xFF;
    unsigned fill_colors = (r.fill_foreground & 0x7F) | ((r.fill_background & 0x7F) << 7);
    if (state_.biff8) {
      body.U8(r.alignment).U8(r.rotation).U8(r.indent).U8(used);
      body.U32(r.border1).U32((r.border2 & 0x03FFFFFF) |
                              (static_cast<std::uint32_t>(r.fill_pattern & 0x3F) << 26));
      body.U16(fill_colors);
    } else {
      // BIFF5: alignment, orientation + used flags, then fill and the
      // bottom border, then the other borders. Line styles have 3 bits
      // there (the BIFF8 styles above 7 have no BIFF5 form and become
      // thin lines), and the orientation is one of four.
      auto line = [](std::uint32_t style) { return style > 7 ? 1u : style; };
      std::uint32_t left = line(r.border1 & 0x0F), right = line((r.border1 >> 4) & 0x0F);
      std::uint32_t top = line((r.border1 >> 8) & 0x0F), bottom = line((r.border1 >> 12) & 0x0F);
      std::uint32_t left_color = (r.border1 >> 16) & 0x7F, right_color = (r.border1 >> 23) & 0x7F;
      std::uint32_t top_color = r.border2 & 0x7F, bottom_color = (r.border2 >> 7) & 0x7F;
      // Rotation 255 gives 1, 1-90 gives 2 and 91-180 gives 3; anything else, including 0 and
      // rotations above 180 other than 255, gives 0.
      unsigned orientation = r.rotation == 255                      ? 1
                             : r.rotation >= 1 && r.rotation <= 90  ? 2
                             : r.rotation > 90 && r.rotation <= 180 ? 3
                                                                    : 0;
      // The byte holds the used flags in bits 2-7 and the orientation in bits 0-1.
      body.U8(r.alignment).U8((used & 0xFC) | orientation);
      body.U32(fill_colors | (static_cast<std::uint32_t>(r.fill_pattern & 0x3F) << 16) |
               (bottom << 22) | (bottom_color << 25));
      body.U32(top | (left << 3) | (right << 6) | (top_color << 9) | (left_color << 16) |
               (right_color << 23));
    }
    head_.Add(kXf, body);
  }
}

void TXlsGlobalsWriter::Styles() {
  const TXLSXFList& formats = state_.workbook.Formats();
  for (const TXLSStyle& style : formats.Styles()) {
    // A style names a style record; a file may have left the record out,
    // or put a cell format where the built-in list expects a style.
    if (style.format_record < 0 || style.format_record >= formats.Count() ||
        !formats.At(style.format_record).IsStyle() ||
        state_.numbers.xf_numbers[style.format_record] < 0) {
      continue;
    }
    TXLSRecordBody body;
    int xf = state_.numbers.xf_numbers[style.format_record];
    if (style.builtin_id >= 0) {
      body.U16(xf | 0x8000).U8(style.builtin_id).U8(style.level);
    } else {
      body.U16(xf);
      if (state_.biff8) {
        state_.LongString(body, style.name);
      } else {
        state_.ShortString(body, style.name);
      }
    }
    head_.Add(kStyle, body);
  }
}

void TXlsGlobalsWriter::Palette() {
  TXLSRecordBody body;
  // The entry count is always written as 56, and four bytes per model palette entry follow.
  body.U16(56);
  for (std::uint32_t rgb : state_.workbook.Palette()) {
    body.U8((rgb >> 16) & 0xFF).U8((rgb >> 8) & 0xFF).U8(rgb & 0xFF).U8(0);
  }
  head_.Add(kPalette, body);
}

// SST and EXTSST. The strings go straight into the globals list, so the
// table is written once, into room reserved beforehand.
void TXlsGlobalsWriter::Sst() {
  const TXLSStringTable& strings = state_.workbook.Strings();
  // No used strings means no SST or EXTSST record.
  if (strings.DistinctCount() == 0) return;
  TXLSByteBuffer& out = head_.Buffer();
  std::size_t units = 0;
  // String numbers start at 1. Only strings still in use count, each capped at kXlsMaxTextLength
  // units.
  for (std::uint32_t i = 1; i < strings.End(); ++i) {
    if (strings.UseCount(i) > 0) units += std::min(strings.Text(i).size(), kXlsMaxTextLength);
  }
  // The SST with its CONTINUE headers (and a spare option byte each), the
  // EXTSST after it, and room for the BOUNDSHEET records that follow, so
  // the list does not move while it grows.
  const std::size_t bytes = 8 + 3 * std::size_t{strings.DistinctCount()} + 2 * units;
  const std::size_t extsst_bytes = 2 + 8 * ((std::size_t{strings.DistinctCount()} + 7) / 8);
  // Each body split adds 5 bytes, a 4-byte header plus an option byte. The extra 4096 bytes leave
  // room for the BOUNDSHEET records.
  out.Reserve(out.Size() + bytes + 5 * (bytes / (state_.max_body - 4) + 1) + extsst_bytes +
              4 * (extsst_bytes / state_.max_body + 1) + 4096);
  TXLSSstWriter sst(out, state_.max_body, static_cast<std::uint32_t>(strings.TotalUses()),
                    strings.DistinctCount());
  for (std::uint32_t i = 1; i < strings.End(); ++i) {
    if (strings.UseCount(i) <= 0) continue;
    std::u16string_view text = strings.Text(i);
    // Strings are written in number order, truncated exactly as counted in units above.
    sst.Add(text.substr(0, std::min(text.size(), kXlsMaxTextLength)));
  }
  sst.Finish();
  head_.Add(kExtSst, sst.ExtSst());
}

void TXlsGlobalsWriter::Names() {
  IXLSWorkSheets& sheets = *state_.workbook.Worksheets();
  state_.ForEachName([&](const TXLSCustomName& name) {
    std::vector<std::uint8_t> tokens;
    if (name.Formula()) {
      tokens =
          XlsEncodeFormula(*name.Formula(), state_.workbook, state_.biff8, &state_.extern_sheets);
    }
    int itab = 0;
    if (name.SheetId() != 0) {
      IXLSWorksheet* sheet = sheets.ById(name.SheetId());
      // A sheet-level name whose sheet is gone is written with position 0.
      itab = sheet ? sheet->Position() : 0;
    }
    std::u16string_view text = std::u16string_view(name.Name()).substr(0, 255);
    std::string host = state_.biff8 ? std::string() : state_.Host(text);
    // A built-in name's text is its one code character.
    if (name.Builtin()) host.assign(1, static_cast<char>(name.Builtin()));
    TXLSRecordBody body;
    body.U16((name.Hidden() ? 0x0001 : 0) | (name.Builtin() ? 0x0020 : 0)).U8(0);
    // The length is counted in UTF-16 units for BIFF8 and in host bytes for BIFF5.
    body.U8(static_cast<unsigned>(state_.biff8 ? text.size() : host.size()));
    body.U16(static_cast<unsigned>(tokens.size()));
    // BIFF5 names a sheet-level name's sheet twice: by its EXTERNSHEET
    // entry (the sheet's own, in sheet order) and by its position.
    body.U16(state_.biff8 ? 0 : itab).U16(itab);
    body.U8(0).U8(0).U8(0).U8(0);
    if (state_.biff8) {
      // Option byte 1 marks the name as uncompressed UTF-16.
      body.U8(1).Utf16(text);
    } else {
      body.Host(host);
    }
    body.Bytes(tokens);
    list_for_names_->Add(kName, body);
  });
}

void TXlsGlobalsWriter::MsoDrawingGroup() {
  if (state_.CarriesDrawings()) {
    // Kept group bytes are copied as they were read, with their CONTINUE records.
    tail_.Raw(state_.workbook.CarriedOver().drawing_group.Bytes());
    return;
  }
  TXLSRecordBody body;
  body.U16(0x000F).U16(0xF000).U32(32);  // OfficeArtDggContainer
  body.U16(0x0003).U16(0xF00B).U32(0);   // OfficeArtFOPT without properties
  body.U16(0x0040).U16(0xF11E).U32(16);  // OfficeArtSplitMenuColorContainer
  body.U32(0x0800000D).U32(0x0800000C).U32(0x08000017).U32(0x100000F7);
  tail_.Add(kMsoDrawingGroup, body);
}

void TXlsGlobalsWriter::Protection() {
  if (!state_.workbook.StructureProtected()) return;
  // Written only for a protected structure: PROTECT 1 and then the stored password hash.
  head_.AddSmall(kProtect, {1});
  head_.AddSmall(kPassword, {state_.workbook.PasswordHash()});
}

void TXlsGlobalsWriter::MacroRecords() {
  TXLSCarriedOver& carried = state_.workbook.CarriedOver();
  // Written only when macro storage was kept and the model's FileFormat is 2 for BIFF8 output or 1
  // for BIFF5 output.
  if (!carried.macro_storage || state_.workbook.FileFormat() != (state_.biff8 ? 2 : 1)) return;
  head_.Empty(kObProj);
  if (!carried.code_name.empty()) {
    TXLSRecordBody body;
    state_.LongString(body, carried.code_name);
    head_.Add(kCodeName, body);
  }
}

// WINDOW1, the calculation settings and the macro project's records.
void TXlsGlobalsWriter::WindowAndSettings() {
  Window1();
  head_.AddSmall(kBackup, {0});
  head_.AddSmall(kDateMode, {static_cast<std::uint16_t>(state_.workbook.DateSystem() ? 1 : 0)});
  head_.AddSmall(kPrecision, {1});
  head_.AddSmall(kRefMode, {static_cast<std::uint16_t>(state_.workbook.ReferenceMode())});
  MacroRecords();
}

// Fonts, number formats, XF records, styles and the palette.
void TXlsGlobalsWriter::FormatRecords() {
  Fonts();
  Formats();
  Xfs();
  Styles();
  Palette();
}

void TXlsGlobalsWriter::GlobalsBiff8() {
  state_.Bof(head_, kBofGlobals);
  // Code page 1200 declares UTF-16 text.
  head_.AddSmall(kCodePage, {1200});
  head_.AddSmall(kDsf, {0});
  WindowAndSettings();
  head_.AddSmall(kFnGroupCount, {14});
  Protection();
  head_.AddSmall(kBookBool, {0});
  FormatRecords();
  head_.AddSmall(kCountry, {1, 1});
  head_.AddSmall(kRecalcId, {0x01C1, 0, 0xFFFF, 0x00FF});
  Sst();

  IXLSWorkSheets& sheets = *state_.workbook.Worksheets();
  // The own workbook's SUPBOOK has the sheet count and the 0x0401 mark that the reader looks for.
  tail_.AddSmall(kSupBook, {static_cast<std::uint16_t>(sheets.Count()), 0x0401});
  // The names' tokens may add sheet pairs, so they are built before
  // EXTERNSHEET and placed after it.
  TXLSRecordList names(state_.max_body);
  list_for_names_ = &names;
  Names();
  TXLSRecordBody externsheet;
  externsheet.U16(static_cast<unsigned>(state_.extern_sheets.Pairs().size()));
  for (const auto& [first, last] : state_.extern_sheets.Pairs()) {
    // Every pair refers to SUPBOOK 0, the own workbook's.
    externsheet.U16(0).U16(first).U16(last);
  }
  tail_.Add(kExternSheet, externsheet);
  tail_.Append(names);
  MsoDrawingGroup();
  tail_.Empty(kEof);
}

void TXlsGlobalsWriter::GlobalsBiff5() {
  state_.Bof(head_, kBofGlobals);
  head_.AddSmall(kCodePage, {static_cast<std::uint16_t>(state_.workbook.CodePage())});
  IXLSWorkSheets& sheets = *state_.workbook.Worksheets();
  // One count per sheet, plus one for the workbook's own entry added below.
  head_.AddSmall(kExternCount, {static_cast<std::uint16_t>(sheets.Count() + 1)});
  for (int i = 1; i <= sheets.Count(); ++i) {
    std::string name = state_.Host(sheets.Item(i)->Name());
    TXLSRecordBody body;
    // Each sheet's entry is the name length, the 0x03 mark and then the name in host bytes.
    body.U8(static_cast<unsigned>(name.size())).U8(0x03).Host(name);
    head_.Add(kExternSheet, body);
  }
  TXLSRecordBody self;
  self.U8(1).U8(0x04);
  head_.Add(kExternSheet, self);
  // BIFF5 names go into head_ right after the EXTERNSHEET entries.
  list_for_names_ = &head_;
  Names();
  WindowAndSettings();
  Protection();
  head_.AddSmall(kBookBool, {0});
  FormatRecords();
  tail_.Empty(kEof);
}

void TXlsGlobalsWriter::BoundSheet(const IXLSWorksheet& sheet, std::uint32_t position) {
  TXLSRecordBody body;
  // The stream position, the visibility and sheet type 0, then the name as a short string.
  body.U32(position).U8(sheet.Visibility()).U8(0);
  state_.ShortString(body, sheet.Name());
  head_.Add(kBoundSheet, body);
}

void TXlsGlobalsWriter::Write() {
  if (state_.biff8) {
    GlobalsBiff8();
  } else {
    GlobalsBiff5();
  }
}

std::size_t TXlsGlobalsWriter::BoundSheetSize(const IXLSWorksheet& sheet) const {
  // For example, a BIFF8 sheet "Data" takes 12 + 2 × 4 = 20 bytes: a 4-byte header, a 4-byte
  // position, two type bytes, a length byte, a flag byte and two bytes per character.
  if (state_.biff8) return 12 + 2 * sheet.Name().size();
  return 11 + state_.Host(sheet.Name()).size();
}

}  // namespace velmora
