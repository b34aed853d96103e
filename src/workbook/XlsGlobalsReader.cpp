/*
 * Handles each workbook globals record by its id and fills the model, including settings, fonts,
 * XFs, styles, number formats, shared strings and sheets. It also fills the read state's numbering
 * tables, such as file_fonts, file_xfs, sheet_ids, supbooks, extern_sheets and sst_numbers, which
 * other readers use through state_. An EXTERNSHEET entry can be internal only if the SUPBOOK it
 * names was already recorded. NAME bodies are copied and held until End, because their formulas
 * may refer to sheets and EXTERNSHEET entries that come later. Record returns 0 to continue, or
 * the value of state_.Failed for an encrypted file or a malformed FONT.
 */
#include "workbook/XlsGlobalsReader.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "workbook/XlsBytes.h"
#include "workbook/XlsRecordIds.h"

namespace velmora {

using namespace xls_record;

int TXlsGlobalsReader::Record(const TXLSRecord& r) {
  std::span<const std::uint8_t> b = r.body;
  switch (r.id) {
    case kFilePass:
      return state_.Failed("the workbook is encrypted");  // encrypted workbooks are not read
    case kRefMode:
      // Any nonzero word counts as 1. Records shorter than their field are ignored, and the model
      // keeps its value.
      if (b.size() >= 2) state_.workbook.SetReferenceMode(Get16(b.data()) ? 1 : 0);
      return 0;
    case kProtect:
      if (b.size() >= 2) state_.workbook.SetStructureProtected(Get16(b.data()) != 0);
      return 0;
    case kPassword:
      if (b.size() >= 2) state_.workbook.SetPasswordHash(Get16(b.data()));
      return 0;
    case kMsoDrawingGroup:
      // Pictures and shapes of the sheets refer to it; kept with them.
      if (state_.Biff8()) {
        TXLSKeptRecords& group = state_.workbook.CarriedOver().drawing_group;
        group.Append(r.id, r.body);
        // Parts after the first are kept as CONTINUE records following the group record. This
        // happens only in BIFF8.
        for (std::size_t i = 1; i < r.parts.size(); ++i) group.Append(kContinue, r.parts[i]);
      }
      return 0;
    case kDateMode:
      if (b.size() >= 2) state_.workbook.SetDateSystem(Get16(b.data()) ? 1 : 0);
      return 0;
    case kCodePage:
      // BIFF5 8-bit text is read as Windows-1252, the host's code page,
      // whatever the file announces; BIFF8 text does not depend on it.
      return 0;
    case kSupBook:
      // The own workbook's SUPBOOK has the mark 0x0401 where others have a name.
      state_.supbooks.push_back(b.size() >= 4 && Get16(b.data() + 2) == 0x0401);
      return 0;
    case kExternSheet:
      ExternSheet(b);
      return 0;
    case kName:
      // The body is copied so it can be decoded in End, when every sheet and EXTERNSHEET entry is
      // known.
      held_names_.emplace_back(b.begin(), b.end());
      return 0;
    case kFont:
      return Font(b);
    case kWindow1:
      if (b.size() > 15) {
        // The active tab word is at offset 10 of WINDOW1, and the body must be longer than 15
        // bytes.
        state_.active_tab = Get16(b.data() + 10);
      }
      return 0;
    case kBoundSheet:
      BoundSheet(b);
      return 0;
    case kPalette:
      if (b.size() >= 2) {
        // The count is capped by the entries present. A claimed 56 with a 42-byte body gives (42 -
        // 2) / 4 = 10.
        std::size_t count = std::min<std::size_t>(Get16(b.data()), (b.size() - 2) / 4);
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint8_t* p = b.data() + 2 + 4 * i;
          // Each 4-byte entry is red, green, blue and an unused byte, packed as 0xRRGGBB.
          state_.workbook.SetPaletteEntry(static_cast<int>(i), (p[0] << 16) | (p[1] << 8) | p[2]);
        }
      }
      return 0;
    case kXf:
      Xf(b);
      return 0;
    case kSst:
      Sst(r);
      return 0;
    case kCodeName: {
      std::u16string name;
      if (state_.ReadString(b, 0, 2, &name)) state_.workbook.CarriedOver().code_name = name;
      return 0;
    }
    case kStyle:
      Style(b);
      return 0;
    case kFormat: {
      if (b.size() < 2) return 0;
      std::u16string text;
      // FORMAT is an index word, then the text, with a 2-byte length in BIFF8 and a 1-byte length
      // in BIFF5.
      if (state_.ReadString(b, 2, state_.Biff8() ? 2 : 1, &text)) {
        state_.workbook.Formats().NumberFormats().SetCustom(Get16(b.data()), text);
      }
      return 0;
    }
    default:
      return 0;
  }
}

void TXlsGlobalsReader::ExternSheet(std::span<const std::uint8_t> b) {
  if (state_.Biff8()) {
    if (b.size() < 2) return;
    // Entries are 6 bytes each: SUPBOOK index, first sheet and last sheet. The count is capped by
    // the body size.
    std::size_t count = std::min<std::size_t>(Get16(b.data()), (b.size() - 2) / 6);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* p = b.data() + 2 + 6 * i;
      TXLSExternSheetEntry entry;
      std::uint16_t supbook = Get16(p);
      entry.internal = supbook < state_.supbooks.size() && state_.supbooks[supbook];
      // The positions are sign-extended, so 0xFFFF becomes -1, which Sheets treats as a deleted
      // sheet.
      entry.first = static_cast<std::int16_t>(Get16(p + 2));
      entry.last = static_cast<std::int16_t>(Get16(p + 4));
      // A reversed range such as 3..1 is marked external, so 3-D tokens using it fail to decode.
      if (entry.first >= 0 && entry.last >= 0 && entry.last < entry.first) entry.internal = false;
      state_.extern_sheets.push_back(entry);
    }
  }
  // BIFF5 3-D references carry their sheet positions themselves.
}

int TXlsGlobalsReader::Font(std::span<const std::uint8_t> b) {
  TXLSFontRecord font;
  std::u16string name;
  // The name string's length byte is at offset 14, after 14 fixed bytes.
  bool ok = b.size() >= 15 && state_.ReadString(b, 14, 1, &name);
  if (!ok) {
    // A placeholder is pushed so the font numbering keeps its length before the open fails.
    state_.file_fonts.push_back(0);  // stored as the default font first
    return state_.Failed("a FONT record is malformed");
  }
  font.height = Get16(b.data());
  std::uint16_t options = Get16(b.data() + 2);
  font.italic = (options & 0x02) != 0;
  font.strikeout = (options & 0x08) != 0;
  font.outline = (options & 0x10) != 0;
  font.shadow = (options & 0x20) != 0;
  font.color = Get16(b.data() + 4);
  // Weights above 400 count as bold: 700 is bold and 400 is not.
  font.bold = Get16(b.data() + 6) > 400;
  std::uint16_t escapement = Get16(b.data() + 8);
  font.superscript = escapement == 1;
  font.subscript = escapement == 2;
  font.underline = b[10];
  font.family = b[11];
  font.character_set = b[12];
  font.name = std::move(name);
  // The file's nth font is placed at model position n, and file_fonts records that position.
  int position = static_cast<int>(state_.file_fonts.size());
  state_.workbook.Formats().Fonts().Place(position, font);
  state_.file_fonts.push_back(position);
  return 0;
}

void TXlsGlobalsReader::Xf(std::span<const std::uint8_t> b) {
  TXLSFormatRecord record;
  // A short XF still takes a default record, so XF n of the file stays record n of the model.
  if (b.size() < (state_.Biff8() ? 20u : 16u)) {
    // Holds its place, so that the records after it keep their numbers.
    int position = static_cast<int>(state_.file_xfs.size());
    state_.workbook.Formats().Place(position, record);
    state_.file_xfs.push_back(position);
    return;
  }
  record.font = state_.ModelFont(Get16(b.data()));
  record.number_format = Get16(b.data() + 2);
  std::uint16_t type = Get16(b.data() + 4);
  // The type word holds protection in bits 0-1, the style flag in bit 2 and the parent XF index in
  // bits 4-15.
  record.protection = type & 0x03;
  bool style = (type & 0x04) != 0;
  int parent = type >> 4;
  // XF n of the file is record n of the model, so parents keep their
  // numbers; one past the file's table is taken as the Normal style.
  record.parent = style ? kXlsStyleParent : static_cast<std::uint16_t>(parent);
  record.alignment = b[6];
  if (state_.Biff8()) {
    record.rotation = b[7];
    record.indent = b[8];
    // The used-attribute flags are bits 2-7 of byte 9.
    record.used_attributes = (b[9] >> 2) & 0x3F;
    record.border1 = Get32(b.data() + 10);
    std::uint32_t border2 = Get32(b.data() + 14);
    // The second border word's low 26 bits are kept as border2, and its top 6 bits are the fill
    // pattern.
    record.border2 = border2 & 0x03FFFFFF;
    record.fill_pattern = static_cast<std::uint8_t>(border2 >> 26);
    std::uint16_t colors = Get16(b.data() + 18);
    record.fill_foreground = colors & 0x7F;
    record.fill_background = (colors >> 7) & 0x7F;
  } else {
    // BIFF5: orientation and used flags, then fill and bottom border, then
    // the other borders; repacked into the BIFF8 shape.
    static constexpr std::uint8_t kRotation[4] = {0, 255, 90, 180};
    // The two BIFF5 orientation bits index the table: orientation 2 gives rotation 90.
    record.rotation = kRotation[b[7] & 0x03];
    record.used_attributes = (b[7] >> 2) & 0x3F;
    std::uint32_t fill = Get32(b.data() + 8);
    std::uint32_t lines = Get32(b.data() + 12);
    record.fill_foreground = fill & 0x7F;
    record.fill_background = (fill >> 7) & 0x7F;
    record.fill_pattern = (fill >> 16) & 0x3F;
    std::uint32_t bottom_style = (fill >> 22) & 0x07, bottom_color = (fill >> 25) & 0x7F;
    std::uint32_t top_style = lines & 0x07, left_style = (lines >> 3) & 0x07;
    std::uint32_t right_style = (lines >> 6) & 0x07, top_color = (lines >> 9) & 0x7F;
    std::uint32_t left_color = (lines >> 16) & 0x7F, right_color = (lines >> 23) & 0x7F;
    // The BIFF8 border1 shape packs the four 4-bit line styles as left, right, top and bottom in
    // bits 0-15, the left color from bit 16 and the right color from bit 23. border2 gets the top
    // and bottom colors. For example, BIFF5 left style bits 3-5 move to bits 0-3.
    record.border1 = left_style | (right_style << 4) | (top_style << 8) | (bottom_style << 12) |
                     (left_color << 16) | (right_color << 23);
    record.border2 = top_color | (bottom_color << 7);
  }
  int position = static_cast<int>(state_.file_xfs.size());
  state_.workbook.Formats().Place(position, record);
  state_.file_xfs.push_back(position);
}

void TXlsGlobalsReader::Style(std::span<const std::uint8_t> b) {
  if (b.size() < 2) return;
  std::uint16_t word = Get16(b.data());
  TXLSStyle style;
  // The low 12 bits of the word are the XF index, and bit 15 marks a built-in style, whose id and
  // level bytes follow.
  style.format_record = state_.ModelXf(word & 0x0FFF);
  if (word & 0x8000) {
    if (b.size() < 4) return;
    style.builtin_id = b[2];
    style.level = b[3];
  } else {
    style.builtin_id = -1;
    if (!state_.ReadString(b, 2, state_.Biff8() ? 2 : 1, &style.name)) return;
  }
  std::vector<TXLSStyle>& styles = state_.workbook.Formats().Styles();
  // The first STYLE record read clears the model's styles, so the file's list replaces them
  // instead of adding to them.
  if (!file_styles_) {
    styles.clear();
    file_styles_ = true;
  }
  styles.push_back(std::move(style));
}

void TXlsGlobalsReader::BoundSheet(std::span<const std::uint8_t> b) {
  std::uint32_t id = 0;
  std::u16string name;
  // A sheet is made only for sheet types 0 or 2 with a readable name, while under
  // kXlsMaxReadSheets.
  if (b.size() >= 6 && (b[5] == 0 || b[5] == 2) && state_.ReadString(b, 6, 1, &name) &&
      state_.workbook.Worksheets()->Count() < kXlsMaxReadSheets) {
    IXLSWorksheet* sheet = state_.workbook.Worksheets()->Add();
    sheet->SetName(name);
    sheet->SetVisibility(b[4] & 0x03);
    sheet->SetSelected(false);
    id = sheet->Id();
    state_.boundsheet_positions.push_back(sheet->Position());
  } else {
    // Each BOUNDSHEET adds exactly one entry to both lists, with id 0 for a sheet that was not
    // made. This keeps file positions aligned for EXTERNSHEET and NAME lookups.
    state_.boundsheet_positions.push_back(0);
  }
  state_.sheet_ids.push_back(id);
}

// Shared strings: the count of strings, then each string, across the SST
// record and its CONTINUE records.
void TXlsGlobalsReader::Sst(const TXLSRecord& r) {
  TXLSPartsCursor in(r.parts);
  std::uint32_t total = 0, count = 0;
  if (!in.U32(&total) || !in.U32(&count)) return;
  std::size_t bytes = 0;
  for (const auto& part : r.parts) bytes += part.size();
  // Any shared strings held from earlier are released before the new table is read.
  state_.ReleaseSharedStrings();
  // Every string takes at least three bytes, whatever the count claims.
  const std::size_t room = std::min<std::size_t>(count, bytes / 3);
  state_.sst_numbers.reserve(room);
  state_.workbook.Strings().Reserve(room);
  // Strings go to the table in batches: the slots of a whole batch are
  // prefetched before the first is added.
  constexpr std::size_t kBatch = 16;
  std::array<std::u16string, kBatch> batch;
  std::array<std::uint64_t, kBatch> hashes;
  std::size_t batched = 0;
  TXLSStringTable& strings = state_.workbook.Strings();
  auto flush = [&] {
    // The table holds one use of each string until the end of the open.
    for (std::size_t k = 0; k < batched; ++k) {
      // Add receives the hash computed earlier, and sst_numbers maps each SST index, in order, to
      // the table's string number.
      state_.sst_numbers.push_back(strings.Add(batch[k], hashes[k]));
    }
    batched = 0;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each string is read into its batch slot, which is reused after a flush resets batched to 0.
    std::u16string& text = batch[batched];
    TXLSSstItem item = XlsReadSstString(in, state_.Biff8(), &text);
    // A missing string stops the read without adding it; a last string is added and then ends the
    // read.
    if (item == TXLSSstItem::kMissing) break;
    hashes[batched] = TXLSStringTable::Hash(text);
    strings.Prefetch(hashes[batched]);
    if (++batched == kBatch) flush();
    if (item == TXLSSstItem::kLast) break;
  }
  // Adds a batch of fewer than 16 strings that is left at the end.
  flush();
}

// The end of the globals: names can be read now that every sheet is known.
void TXlsGlobalsReader::End() {
  // Only the first call decodes names, and the held bodies are freed afterwards.
  if (globals_done_) return;
  globals_done_ = true;
  for (const auto& body : held_names_) Name(body);
  held_names_.clear();
}

void TXlsGlobalsReader::Name(std::span<const std::uint8_t> b) {
  if (b.size() < 14) return;
  std::uint16_t options = Get16(b.data());
  // Fixed fields: the options word, the name length at byte 3, the token size at word 4 and the
  // 1-based sheet position at word 8. The name starts at 14, or at 15 in BIFF8 after an option
  // byte.
  std::size_t length = b[3];
  std::size_t token_count = Get16(b.data() + 4);
  std::uint16_t sheet_position = Get16(b.data() + 8);
  bool builtin = (options & 0x0020) != 0;
  std::u16string text;
  std::size_t offset = 14;
  if (state_.Biff8()) {
    if (b.size() < 15) return;
    bool wide = (b[14] & 0x01) != 0;
    offset = 15;
    if (b.size() - offset < length * (wide ? 2 : 1)) return;
    state_.AppendChars(b.data() + offset, length, wide, &text);
    offset += length * (wide ? 2 : 1);
  } else {
    if (b.size() - offset < length) return;
    state_.AppendChars(b.data() + offset, length, false, &text);
    offset += length;
  }
  if (text.empty() || b.size() - offset < token_count) return;
  std::optional<TXLSFormula> formula =
      state_.Decode(b.subspan(offset, token_count), state_.Context(0, 0, false));
  if (!formula) return;
  std::uint32_t scope = 0;
  if (sheet_position != 0) {
    // Sheet position 1 is sheet_ids[0]. A position past the table, or a sheet that was not made,
    // drops the name.
    if (sheet_position > state_.sheet_ids.size() || state_.sheet_ids[sheet_position - 1] == 0)
      return;
    scope = state_.sheet_ids[sheet_position - 1];
  }
  TXLSCustomNames& names = state_.workbook.CustomNames();
  // A built-in name's text is its one-character code.
  if (builtin && (text.size() != 1 || text[0] > 0xFF)) return;
  TXLSCustomName* name = builtin ? names.AddBuiltin(static_cast<std::uint8_t>(text[0]), scope)
                                 : names.Add(text, scope);
  if (!name) return;
  name->SetHidden((options & 0x0001) != 0);
  name->SetFormula(std::move(formula));
}

}  // namespace velmora
