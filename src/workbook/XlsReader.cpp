#include "workbook/XlsReader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "text/CodePage.h"
#include "workbook/Cfb.h"
#include "workbook/XlsBytes.h"
#include "workbook/XlsFormulaReader.h"
#include "workbook/XlsRecordIds.h"
#include "workbook/XlsRecordStream.h"
#include "workbook/XlsWorkbook.h"

namespace velmora {
namespace {

using namespace xls_record;

// Substream states.
enum class TState { kOutside, kGlobals, kWorksheet, kChart };

// Merges kept per sheet; overlap checks make each one cost the number kept.
constexpr std::size_t kMaxMergesPerSheet = 8192;
// Sheets a file may create: each costs some kilobytes however small its records.
constexpr int kMaxSheets = 4096;
// Token bytes an open may decode beyond the size of its stream.
constexpr std::size_t kExtraTokenBudget = std::size_t{1} << 20;
// Base cells with formula cells waiting for their SHRFMLA or ARRAY.
constexpr std::size_t kMaxPendingFormulas = 65536;

double DecodeRk(std::uint32_t rk) {
  double value;
  if (rk & 0x02) {
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&value, &bits, 8);
  }
  return (rk & 0x01) ? value / 100 : value;
}

// A shared or array formula's tokens and the rectangle it covers.
struct TSharedFormula {
  int first_row = 0, last_row = 0, first_column = 0, last_column = 0;
  std::vector<std::uint8_t> tokens;
  bool array = false;
};

// A formula cell whose tokens are a shared or array formula's (ptgExp).
struct TPendingFormula {
  int row = 0, column = 0, base_row = 0, base_column = 0;
};

struct TCachedResult {
  TXLSFormulaResult kind = TXLSFormulaResult::kNone;
  double value = 0;
};

class TXLSReader {
 public:
  // `discard_consumed`: the stream's memory belongs to this open and the
  // pages of records already read may be given back to the system.
  TXLSReader(TXLSWorkbook& workbook, std::span<const std::uint8_t> stream, bool discard_consumed)
      : workbook_(workbook),
        stream_(stream),
        bytes_(stream),
        discard_consumed_(discard_consumed),
        token_budget_(stream.size() + kExtraTokenBudget) {}

  int Read() {
    int result = ReadRecords();
    ReleaseSharedStrings();
    return result;
  }

  bool Biff8() const { return biff_ == kBiff8; }

  // Where the open is or stopped: the record being read (its header's offset
  // in the stream and its id; -1 past the last record), and why it failed.
  std::size_t AtOffset() const { return at_offset_; }
  int AtRecord() const { return at_record_; }
  const std::string& Failure() const { return failure_; }

 private:
  // ---------------------------------------------------------------- dispatch

  int ReadRecords() {
    TXLSRecord record;
    for (;;) {
      TXLSRecordReader::TStatus status = stream_.Next(&record);
      at_offset_ = record.offset;
      at_record_ = record.id;
      if (status == TXLSRecordReader::TStatus::kTruncated) {
        return Failed("the record's body runs past the end of the stream");
      }
      if (status == TXLSRecordReader::TStatus::kEnd) break;
      if (discard_consumed_) DiscardBefore(record.offset);
      int result = Dispatch(record);
      if (result != 0) return result;
    }
    if (state_ != TState::kOutside || !globals_done_) {
      at_offset_ = bytes_.size();
      at_record_ = -1;
      failure_ = globals_seen_ ? "the stream ended inside a substream"
                               : "the stream holds no workbook globals";
      return kXlsStreamEnded;
    }
    Finish();
    return kXlsOk;
  }

  // kXlsFailed, with why, for the record being read.
  int Failed(std::string why) {
    failure_ = std::move(why);
    return kXlsFailed;
  }

  // 0 to go on, else the open's result.
  int Dispatch(const TXLSRecord& r) {
    if (skip_depth_ > 0) {
      if (r.id == kBof) ++skip_depth_;
      if (r.id == kEof) --skip_depth_;
      return 0;
    }
    switch (state_) {
      case TState::kOutside:
        if (r.id == kBof) return Bof(r);
        return 0;
      case TState::kGlobals:
        if (r.id == kBof) {
          EndGlobals();
          return Bof(r);
        }
        if (r.id == kEof) {
          EndGlobals();
          state_ = TState::kOutside;
          return 0;
        }
        return Globals(r);
      case TState::kWorksheet:
        if (r.id == kEof) {
          EndSheet();
          state_ = TState::kOutside;
          return 0;
        }
        if (r.id == kBof) {  // an embedded chart
          skip_depth_ = 1;
          return 0;
        }
        Worksheet(r);
        return 0;
      case TState::kChart:
        if (r.id == kEof) state_ = TState::kOutside;
        if (r.id == kBof) skip_depth_ = 1;
        return 0;
    }
    return 0;
  }

  // Gives back whole pages before `offset` (records already handled; what
  // is kept from them was copied). The model grows while the stream is read,
  // so this keeps the peak near the model's size plus one stream.
  void DiscardBefore(std::size_t offset) {
    constexpr std::uintptr_t kPage = 4096;
    constexpr std::size_t kStep = std::size_t{1} << 20;
    auto base = reinterpret_cast<std::uintptr_t>(bytes_.data());
    std::uintptr_t begin = (base + discarded_ + kPage - 1) & ~(kPage - 1);
    std::uintptr_t end = (base + offset) & ~(kPage - 1);
    if (end <= begin || end - begin < kStep) return;
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    discarded_ = end - base;
  }

  int Bof(const TXLSRecord& r) {
    if (r.body.size() < 4) {
      skip_depth_ = 1;
      return globals_seen_ ? 0 : Failed("the first BOF record is shorter than 4 bytes");
    }
    std::uint16_t version = Get16(r.body.data());
    std::uint16_t type = Get16(r.body.data() + 2);
    if (!globals_seen_) {
      // The first substream must be the globals, in BIFF5 or BIFF8.
      if (type != kBofGlobals) return Failed("the first substream is not the globals");
      if (version != kBiff5 && version != kBiff8) {
        return Failed("unsupported BIFF version " + std::to_string(version));
      }
      globals_seen_ = true;
      biff_ = version;
      state_ = TState::kGlobals;
      return 0;
    }
    if ((type == kBofWorksheet || type == kBofChart) && sheet_count_ < kMaxSheets) {
      ++sheet_count_;
      IXLSWorkSheets& sheets = *workbook_.Worksheets();
      while (sheets.Count() < sheet_count_) sheets.Add();
      sheet_ = sheets.Item(sheet_count_);
      if (type == kBofWorksheet) {
        state_ = TState::kWorksheet;
        BeginSheet();
      } else {
        state_ = TState::kChart;
      }
      return 0;
    }
    skip_depth_ = 1;  // macro sheets, modules, a second globals
    return 0;
  }

  // ---------------------------------------------------------------- strings

  // Characters of a BIFF8 string whose option byte says `wide`, or 8-bit
  // characters of a BIFF5 string (in the file's code page).
  void AppendChars(const std::uint8_t* p, std::size_t count, bool wide, std::u16string* out) const {
    XlsAppendChars(p, count, wide, Biff8(), out);
  }

  // A string at `offset` of `body`: BIFF8 `count_bytes`-byte count, option
  // byte, characters; BIFF5 count then 8-bit characters. False when it runs
  // past the body. `*end` is the offset after the characters.
  bool ReadString(std::span<const std::uint8_t> body, std::size_t offset, int count_bytes,
                  std::u16string* out, std::size_t* end = nullptr) const {
    out->clear();
    if (body.size() < offset + count_bytes) return false;
    std::size_t count = count_bytes == 1 ? body[offset] : Get16(body.data() + offset);
    offset += count_bytes;
    bool wide = false;
    if (Biff8()) {
      if (body.size() < offset + 1) return false;
      wide = (body[offset] & 0x01) != 0;
      ++offset;
    }
    std::size_t bytes = count * (wide ? 2 : 1);
    if (body.size() - offset < bytes) return false;
    AppendChars(body.data() + offset, count, wide, out);
    if (end) *end = offset + bytes;
    return true;
  }

  // ---------------------------------------------------------------- globals

  int Globals(const TXLSRecord& r) {
    std::span<const std::uint8_t> b = r.body;
    switch (r.id) {
      case kFilePass:
        return Failed("the workbook is encrypted");  // encrypted workbooks are not read
      case kRefMode:
        if (b.size() >= 2) workbook_.SetReferenceMode(Get16(b.data()) ? 1 : 0);
        return 0;
      case kProtect:
        if (b.size() >= 2) workbook_.SetStructureProtected(Get16(b.data()) != 0);
        return 0;
      case kPassword:
        if (b.size() >= 2) workbook_.SetPasswordHash(Get16(b.data()));
        return 0;
      case kDateMode:
        if (b.size() >= 2) workbook_.SetDateSystem(Get16(b.data()) ? 1 : 0);
        return 0;
      case kCodePage:
        // BIFF5 8-bit text is read as Windows-1252, the host's code page,
        // whatever the file announces; BIFF8 text does not depend on it.
        return 0;
      case kSupBook:
        // The own workbook's SUPBOOK has the mark 0x0401 where others have a name.
        supbooks_.push_back(b.size() >= 4 && Get16(b.data() + 2) == 0x0401);
        return 0;
      case kExternSheet:
        ExternSheet(b);
        return 0;
      case kName:
        held_names_.emplace_back(b.begin(), b.end());
        return 0;
      case kFont:
        return Font(b);
      case kWindow1:
        if (b.size() > 15) {
          active_tab_ = Get16(b.data() + 10);
        }
        return 0;
      case kBoundSheet:
        BoundSheet(b);
        return 0;
      case kPalette:
        if (b.size() >= 2) {
          std::size_t count = std::min<std::size_t>(Get16(b.data()), (b.size() - 2) / 4);
          for (std::size_t i = 0; i < count; ++i) {
            const std::uint8_t* p = b.data() + 2 + 4 * i;
            workbook_.SetPaletteEntry(static_cast<int>(i), (p[0] << 16) | (p[1] << 8) | p[2]);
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
        if (ReadString(b, 0, 2, &name)) workbook_.CarriedOver().code_name = name;
        return 0;
      }
      case kStyle:
        Style(b);
        return 0;
      case kFormat: {
        if (b.size() < 2) return 0;
        std::u16string text;
        if (ReadString(b, 2, Biff8() ? 2 : 1, &text)) {
          workbook_.Formats().NumberFormats().SetCustom(Get16(b.data()), text);
        }
        return 0;
      }
      default:
        return 0;
    }
  }

  void ExternSheet(std::span<const std::uint8_t> b) {
    if (Biff8()) {
      if (b.size() < 2) return;
      std::size_t count = std::min<std::size_t>(Get16(b.data()), (b.size() - 2) / 6);
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = b.data() + 2 + 6 * i;
        TXLSExternSheetEntry entry;
        std::uint16_t supbook = Get16(p);
        entry.internal = supbook < supbooks_.size() && supbooks_[supbook];
        entry.first = static_cast<std::int16_t>(Get16(p + 2));
        entry.last = static_cast<std::int16_t>(Get16(p + 4));
        if (entry.first >= 0 && entry.last >= 0 && entry.last < entry.first) entry.internal = false;
        extern_sheets_.push_back(entry);
      }
    }
    // BIFF5 3-D references carry their sheet positions themselves.
  }

  int Font(std::span<const std::uint8_t> b) {
    TXLSFontRecord font;
    std::u16string name;
    bool ok = b.size() >= 15 && ReadString(b, 14, 1, &name);
    if (!ok) {
      file_fonts_.push_back(0);  // stored as the default font first
      return Failed("a FONT record is malformed");
    }
    font.height = Get16(b.data());
    std::uint16_t options = Get16(b.data() + 2);
    font.italic = (options & 0x02) != 0;
    font.strikeout = (options & 0x08) != 0;
    font.outline = (options & 0x10) != 0;
    font.shadow = (options & 0x20) != 0;
    font.color = Get16(b.data() + 4);
    font.bold = Get16(b.data() + 6) > 400;
    std::uint16_t escapement = Get16(b.data() + 8);
    font.superscript = escapement == 1;
    font.subscript = escapement == 2;
    font.underline = b[10];
    font.family = b[11];
    font.character_set = b[12];
    font.name = std::move(name);
    file_fonts_.push_back(workbook_.Formats().Fonts().Intern(font));
    return 0;
  }

  // Model font of a file font number (there is no file font 4).
  int ModelFont(int file_number) const {
    int position = file_number < 4 ? file_number : file_number - 1;
    if (file_number == 4 || position >= static_cast<int>(file_fonts_.size())) return 0;
    return file_fonts_[position];
  }

  void Xf(std::span<const std::uint8_t> b) {
    TXLSFormatRecord record;
    if (b.size() < (Biff8() ? 20u : 16u)) {
      file_xfs_.push_back(kXlsDefaultCellFormat);
      return;
    }
    record.font = ModelFont(Get16(b.data()));
    record.number_format = Get16(b.data() + 2);
    std::uint16_t type = Get16(b.data() + 4);
    record.protection = type & 0x03;
    bool style = (type & 0x04) != 0;
    int parent = type >> 4;
    if (style) {
      record.parent = kXlsStyleParent;
    } else {
      int model_parent = parent < static_cast<int>(file_xfs_.size()) ? file_xfs_[parent] : 0;
      record.parent = static_cast<std::uint16_t>(model_parent < kXlsStyleParent ? model_parent : 0);
    }
    record.alignment = b[6];
    if (Biff8()) {
      record.rotation = b[7];
      record.indent = b[8];
      record.used_attributes = (b[9] >> 2) & 0x3F;
      record.border1 = Get32(b.data() + 10);
      std::uint32_t border2 = Get32(b.data() + 14);
      record.border2 = border2 & 0x03FFFFFF;
      record.fill_pattern = static_cast<std::uint8_t>(border2 >> 26);
      std::uint16_t colors = Get16(b.data() + 18);
      record.fill_foreground = colors & 0x7F;
      record.fill_background = (colors >> 7) & 0x7F;
    } else {
      // BIFF5: orientation and used flags, then fill and bottom border, then
      // the other borders; repacked into the BIFF8 shape.
      static constexpr std::uint8_t kRotation[4] = {0, 255, 90, 180};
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
      record.border1 = left_style | (right_style << 4) | (top_style << 8) | (bottom_style << 12) |
                       (left_color << 16) | (right_color << 23);
      record.border2 = top_color | (bottom_color << 7);
    }
    file_xfs_.push_back(workbook_.Formats().Intern(record));
  }

  // Model format record of a file XF number (unknown numbers: the default).
  int ModelXf(std::uint16_t file_xf) const {
    return file_xf < file_xfs_.size() ? file_xfs_[file_xf] : kXlsDefaultCellFormat;
  }

  void Style(std::span<const std::uint8_t> b) {
    if (b.size() < 2) return;
    std::uint16_t word = Get16(b.data());
    TXLSStyle style;
    style.format_record = ModelXf(word & 0x0FFF);
    if (word & 0x8000) {
      if (b.size() < 4) return;
      style.builtin_id = b[2];
      style.level = b[3];
    } else {
      style.builtin_id = -1;
      if (!ReadString(b, 2, Biff8() ? 2 : 1, &style.name)) return;
    }
    std::vector<TXLSStyle>& styles = workbook_.Formats().Styles();
    if (!file_styles_) {
      styles.clear();
      file_styles_ = true;
    }
    styles.push_back(std::move(style));
  }

  void BoundSheet(std::span<const std::uint8_t> b) {
    std::uint32_t id = 0;
    std::u16string name;
    if (b.size() >= 6 && (b[5] == 0 || b[5] == 2) && ReadString(b, 6, 1, &name) &&
        workbook_.Worksheets()->Count() < kMaxSheets) {
      IXLSWorksheet* sheet = workbook_.Worksheets()->Add();
      sheet->SetName(name);
      sheet->SetVisibility(b[4] & 0x03);
      sheet->SetSelected(false);
      id = sheet->Id();
      boundsheet_positions_.push_back(sheet->Position());
    } else {
      boundsheet_positions_.push_back(0);
    }
    sheet_ids_.push_back(id);
  }

  // Shared strings: the count of strings, then each string, across the SST
  // record and its CONTINUE records.
  void Sst(const TXLSRecord& r) {
    TXLSPartsCursor in(r.parts);
    std::uint32_t total = 0, count = 0;
    if (!in.U32(&total) || !in.U32(&count)) return;
    std::size_t bytes = 0;
    for (const auto& part : r.parts) bytes += part.size();
    ReleaseSharedStrings();
    // Every string takes at least three bytes, whatever the count claims.
    const std::size_t room = std::min<std::size_t>(count, bytes / 3);
    sst_numbers_.reserve(room);
    workbook_.Strings().Reserve(room);
    // Strings go to the table in batches: the slots of a whole batch are
    // prefetched before the first is added.
    constexpr std::size_t kBatch = 16;
    std::array<std::u16string, kBatch> batch;
    std::array<std::uint64_t, kBatch> hashes;
    std::size_t batched = 0;
    TXLSStringTable& strings = workbook_.Strings();
    auto flush = [&] {
      // The table holds one use of each string until the end of the open.
      for (std::size_t k = 0; k < batched; ++k) {
        sst_numbers_.push_back(strings.Add(batch[k], hashes[k]));
      }
      batched = 0;
    };
    for (std::uint32_t i = 0; i < count; ++i) {
      std::u16string& text = batch[batched];
      TXLSSstItem item = XlsReadSstString(in, Biff8(), &text);
      if (item == TXLSSstItem::kMissing) break;
      hashes[batched] = TXLSStringTable::Hash(text);
      strings.Prefetch(hashes[batched]);
      if (++batched == kBatch) flush();
      if (item == TXLSSstItem::kLast) break;
    }
    flush();
  }

  // Drops the uses the shared string table held for the file's strings.
  void ReleaseSharedStrings() {
    for (std::uint32_t number : sst_numbers_) workbook_.Strings().Release(number);
    sst_numbers_.clear();
  }

  // A LABELSST cell; an unknown string number gives an empty text.
  void SetSharedString(int row, int column, std::uint16_t xf, std::uint32_t index) {
    TXLSCellRef* cell = Cell(row, column, xf);
    if (!cell) return;
    if (index < sst_numbers_.size()) {
      sheet_->SetCellString(cell, sst_numbers_[index]);
    } else {
      sheet_->SetCellText(cell, u"");
    }
  }

  // The end of the globals: names can be read now that every sheet is known.
  void EndGlobals() {
    if (globals_done_) return;
    globals_done_ = true;
    for (const auto& body : held_names_) Name(body);
    held_names_.clear();
  }

  void Name(std::span<const std::uint8_t> b) {
    if (b.size() < 14) return;
    std::uint16_t options = Get16(b.data());
    std::size_t length = b[3];
    std::size_t token_count = Get16(b.data() + 4);
    std::uint16_t sheet_position = Get16(b.data() + 8);
    if (options & 0x0020) return;  // built-in names (print areas and titles) are not kept
    std::u16string text;
    std::size_t offset = 14;
    if (Biff8()) {
      if (b.size() < 15) return;
      bool wide = (b[14] & 0x01) != 0;
      offset = 15;
      if (b.size() - offset < length * (wide ? 2 : 1)) return;
      AppendChars(b.data() + offset, length, wide, &text);
      offset += length * (wide ? 2 : 1);
    } else {
      if (b.size() - offset < length) return;
      AppendChars(b.data() + offset, length, false, &text);
      offset += length;
    }
    if (text.empty() || b.size() - offset < token_count) return;
    TXLSFormulaContext context;
    context.biff8 = Biff8();
    context.sheet_ids = &sheet_ids_;
    context.extern_sheets = &extern_sheets_;
    std::optional<TXLSFormula> formula = Decode(b.subspan(offset, token_count), context);
    if (!formula) return;
    std::uint32_t scope = 0;
    if (sheet_position != 0) {
      if (sheet_position > sheet_ids_.size() || sheet_ids_[sheet_position - 1] == 0) return;
      scope = sheet_ids_[sheet_position - 1];
    }
    TXLSCustomName* name = workbook_.CustomNames().Add(text, scope);
    if (!name) return;
    name->SetHidden((options & 0x0001) != 0);
    name->SetFormula(std::move(formula));
  }

  // ---------------------------------------------------------------- sheets

  void BeginSheet() {
    shared_.clear();
    pending_.clear();
    merges_.clear();
    string_result_ = nullptr;
  }

  void EndSheet() {
    // Cells whose shared formula never came keep their cached results.
    pending_.clear();
    for (const TXLSMerge& merge : merges_) sheet_->Merge(merge);
    merges_.clear();
    string_result_ = nullptr;
  }

  // The cell at a record's row and column with the record's format; nullptr
  // outside the sheet (columns above 255).
  TXLSCellRef* Cell(int row, int column, std::uint16_t file_xf) {
    if (column >= kXlsMaxColumns || row >= kXlsMaxRows) return nullptr;
    TXLSCellRef* cell = sheet_->GetOrCreateCell(row, column);
    sheet_->SetCellFormat(cell, ModelXf(file_xf));
    return cell;
  }

  // Numbers under a date format of a 1904-system file are moved to the 1900 system.
  double DateAdjusted(double value, const TXLSCellRef* cell) const {
    if (workbook_.DateSystem() && workbook_.Formats().IsDateFormat(cell->format)) {
      return value + 1462;
    }
    return value;
  }

  void SetNumber(int row, int column, std::uint16_t xf, double value) {
    TXLSCellRef* cell = Cell(row, column, xf);
    if (!cell) return;
    sheet_->AssignCell(cell, TXLSValue(DateAdjusted(value, cell)));
  }

  void SetText(int row, int column, std::uint16_t xf, std::u16string_view text) {
    TXLSCellRef* cell = Cell(row, column, xf);
    if (cell) sheet_->SetCellText(cell, text);
  }

  void Worksheet(const TXLSRecord& r) {
    std::span<const std::uint8_t> b = r.body;
    const std::uint8_t* p = b.data();
    std::size_t n = b.size();
    if (r.id != kString && r.id != kShrFmla && r.id != kArray) string_result_ = nullptr;
    switch (r.id) {
      case kNumber:
        if (n >= 14) SetNumber(Get16(p), Get16(p + 2), Get16(p + 4), GetF64(p + 6));
        return;
      case kRk:
        if (n >= 10) SetNumber(Get16(p), Get16(p + 2), Get16(p + 4), DecodeRk(Get32(p + 6)));
        return;
      case kMulRk: {
        if (n < 6) return;
        int row = Get16(p), column = Get16(p + 2);
        std::size_t count = (n - 6) / 6;
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint8_t* q = p + 4 + 6 * i;
          SetNumber(row, column + static_cast<int>(i), Get16(q), DecodeRk(Get32(q + 2)));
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
        if (Biff8() && n >= 9 && (p[8] & 0xFE) != 0) {
          text.clear();  // an option byte of another kind gives an empty text
        } else {
          ReadString(b, 6, 2, &text);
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
        std::size_t count = (n - 6) / 2;
        for (std::size_t i = 0; i < count; ++i) {
          Cell(row, column + static_cast<int>(i), Get16(p + 4 + 2 * i));
        }
        return;
      }
      case kBoolErr: {
        if (n < 8) return;
        TXLSCellRef* cell = Cell(Get16(p), Get16(p + 2), Get16(p + 4));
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
        if (n >= 2 && Get16(p) != 8) {
          sheet_->SetDefaultColumnWidth(
              static_cast<std::uint16_t>(std::min(Get16(p) * 296, 0xFFFF)));
        }
        return;
      case kStandardWidth:
        if (n >= 2) sheet_->SetDefaultColumnWidth(Get16(p));
        return;
      case kDefaultRowHeight:
        if (n >= 4 && Get16(p + 2) != 0) sheet_->Rows().Default().height = Get16(p + 2);
        return;
      case kMergedCells: {
        if (n < 2) return;
        std::size_t count = std::min<std::size_t>(Get16(p), (n - 2) / 8);
        for (std::size_t i = 0; i < count && merges_.size() < kMaxMergesPerSheet; ++i) {
          const std::uint8_t* q = p + 2 + 8 * i;
          merges_.push_back({Get16(q), Get16(q + 4), Get16(q + 2), Get16(q + 6)});
        }
        return;
      }
      case kWindow2:
        if (n >= 2) sheet_->SetSelected((Get16(p) & 0x0200) != 0);
        return;
      case kScl:
        if (n >= 4 && Get16(p + 2) != 0) {
          int zoom = Get16(p) * 100 / Get16(p + 2);
          sheet_->SetZoom(std::clamp(zoom, 10, 400));
        }
        return;
      case kHeader:
      case kFooter: {
        std::u16string text;
        if (n > 0 && ReadString(b, 0, Biff8() ? 2 : 1, &text)) {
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
        double header = GetF64(p + 16), footer = GetF64(p + 24);
        if (std::isfinite(header)) page.header_margin = header;
        if (std::isfinite(footer)) page.footer_margin = footer;
        return;
      }
      case kHorizontalPageBreaks:
      case kVerticalPageBreaks: {
        if (n < 2) return;
        std::size_t size = Biff8() ? 6 : 2;
        std::size_t count = std::min<std::size_t>(Get16(p), (n - 2) / size);
        auto& breaks = r.id == kHorizontalPageBreaks ? sheet_->PageSetup().row_breaks
                                                     : sheet_->PageSetup().column_breaks;
        breaks.clear();
        for (std::size_t i = 0; i < count; ++i) breaks.push_back(Get16(p + 2 + size * i));
        return;
      }
      case kProtect:
        if (n >= 2) sheet_->SetProtected(Get16(p) != 0);
        return;
      case kCodeName: {
        std::u16string name;
        if (ReadString(b, 0, 2, &name)) sheet_->CodeName() = name;
        return;
      }
      default:
        return;
    }
  }

  // "&L", "&C", "&R" start the left, centre and right parts; "&&" is kept.
  static void SplitHeader(std::u16string_view text, std::u16string (&parts)[3]) {
    for (auto& part : parts) part.clear();
    int current = 1;  // text before any section code is centred
    for (std::size_t i = 0; i < text.size(); ++i) {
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

  void Row(std::span<const std::uint8_t> b) {
    if (b.size() < 16) return;
    const std::uint8_t* p = b.data();
    TXLSRowInfo& info = sheet_->Rows().GetOrCreate(Get16(p));
    std::uint16_t height = Get16(p + 6);
    std::uint16_t options = Get16(p + 12);
    info.height = height & 0x7FFF;
    info.height_set = (height & 0x8000) == 0;
    info.set_by_caller = (options & 0x40) != 0;
    info.outline_level = options & 0x07;
    info.hidden = (options & 0x20) != 0;
    std::uint16_t xf = Get16(p + 14) & 0x0FFF;
    if ((options & 0x80) && xf != 0x0FFF) {
      int format = ModelXf(xf);
      TXLSXFList& formats = workbook_.Formats();
      formats.AddUse(format);
      if (info.has_format) formats.ReleaseUse(info.format);
      info.format = format;
      info.has_format = true;
    }
  }

  void ColInfo(std::span<const std::uint8_t> b) {
    if (b.size() < 10) return;
    const std::uint8_t* p = b.data();
    int first = Get16(p), last = std::min<int>(Get16(p + 2), kXlsMaxColumns - 1);
    std::uint16_t xf = Get16(p + 6);
    std::uint16_t options = Get16(p + 8);
    // XF 0 (a style) and 15 (the default cell format) mean no column format.
    int format = (xf == 0 || xf == kXlsDefaultCellFormat) ? 0 : ModelXf(xf);
    TXLSXFList& formats = workbook_.Formats();
    for (int c = first; c <= last; ++c) {
      TXLSColumnInfo& info = sheet_->ColumnForUpdate(c);
      info.width = Get16(p + 4);
      formats.AddUse(format);
      formats.ReleaseUse(info.format);
      info.format = format;
      info.hidden = (options & 0x0001) != 0;
      info.outline_level = (options >> 8) & 0x07;
    }
  }

  // ---------------------------------------------------------------- formulas

  static TCachedResult CachedResult(const std::uint8_t* p) {
    TCachedResult result;
    if (Get16(p + 6) != 0xFFFF) {
      result.kind = TXLSFormulaResult::kNumber;
      result.value = GetF64(p);
      return result;
    }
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

  void Formula(std::span<const std::uint8_t> b) {
    if (b.size() < 22) return;
    const std::uint8_t* p = b.data();
    int row = Get16(p), column = Get16(p + 2);
    TXLSCellRef* cell = Cell(row, column, Get16(p + 4));
    if (!cell) return;
    TCachedResult result = CachedResult(p + 6);
    if (result.kind == TXLSFormulaResult::kNumber) result.value = DateAdjusted(result.value, cell);
    std::size_t count = std::min<std::size_t>(Get16(p + 20), b.size() - 22);
    std::span<const std::uint8_t> tokens = b.subspan(22, count);
    std::optional<TXLSFormula> formula;
    if (count == 5 && tokens[0] == 0x01) {
      // ptgExp: the tokens are those of the shared or array formula based
      // at that cell, which may come in the next record.
      TPendingFormula pending{row, column, Get16(tokens.data() + 1), Get16(tokens.data() + 3)};
      formula = FromShared(pending);
      if (!formula && pending_.size() < kMaxPendingFormulas) {
        pending_[{pending.base_row, pending.base_column}].push_back(pending);
      }
    } else {
      formula = Decode(tokens, Context(row, column, false));
    }
    StoreFormula(cell, std::move(formula), result, p[6] == 0 && Get16(p + 12) == 0xFFFF);
  }

  // A formula cell with its tokens, or (when they cannot be kept) its result.
  void StoreFormula(TXLSCellRef* cell, std::optional<TXLSFormula> formula, TCachedResult result,
                    bool string_follows) {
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
          sheet_->AssignCell(cell, TXLSValue());
          break;
      }
    }
    string_result_ = string_follows ? cell : nullptr;
  }

  void StringResult(std::span<const std::uint8_t> b) {
    TXLSCellRef* cell = string_result_;
    string_result_ = nullptr;
    if (!cell) return;
    std::u16string text;
    if (!ReadString(b, 0, 2, &text)) return;
    if (cell->kind == TXLSCellKind::kFormula) {
      // Replaces the empty text result kept so far.
      if (cell->string) workbook_.Strings().Release(cell->string);
      cell->string = workbook_.Strings().Add(text);
    } else {
      sheet_->SetCellText(cell, text);
    }
  }

  TXLSFormulaContext Context(int row, int column, bool shared) const {
    TXLSFormulaContext context;
    context.biff8 = Biff8();
    context.sheet_ids = &sheet_ids_;
    context.extern_sheets = &extern_sheets_;
    context.row = row;
    context.column = column;
    context.shared = shared;
    return context;
  }

  std::optional<TXLSFormula> FromShared(const TPendingFormula& pending) {
    auto found = shared_.find({pending.base_row, pending.base_column});
    if (found == shared_.end()) return std::nullopt;
    const TSharedFormula& shared = found->second;
    if (pending.row < shared.first_row || pending.row > shared.last_row ||
        pending.column < shared.first_column || pending.column > shared.last_column) {
      return std::nullopt;
    }
    // Array formulas hold ordinary tokens; shared ones relative tokens.
    return Decode(shared.tokens, Context(pending.row, pending.column, !shared.array));
  }

  // Token data is decoded while the open's budget lasts: a shared formula
  // lets a record of a few bytes stand for a long formula, so without a
  // bound a small file could ask for any amount of work and memory.
  std::optional<TXLSFormula> Decode(std::span<const std::uint8_t> tokens,
                                    const TXLSFormulaContext& context) {
    if (tokens.size() > token_budget_) {
      token_budget_ = 0;
      return std::nullopt;
    }
    token_budget_ -= tokens.size();
    return XlsDecodeFormula(tokens, context);
  }

  void Shared(std::span<const std::uint8_t> b, bool array) {
    // SHRFMLA: rows, columns (bytes), reserved, use count, token count;
    // ARRAY: rows, columns (bytes), options, chn, token count.
    std::size_t header = array ? 14 : 10;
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
      if (!formula || !cell) continue;
      TCachedResult result;
      result.kind = cell->kind == TXLSCellKind::kNumber    ? TXLSFormulaResult::kNumber
                    : cell->kind == TXLSCellKind::kBoolean ? TXLSFormulaResult::kBoolean
                    : cell->kind == TXLSCellKind::kText    ? TXLSFormulaResult::kText
                                                           : TXLSFormulaResult::kNone;
      result.value = cell->value;
      std::u16string text;
      if (cell->kind == TXLSCellKind::kText) text = workbook_.Strings().Text(cell->string);
      sheet_->SetCellFormula(cell, std::move(*formula), result.kind, result.value, text);
    }
    string_result_ = last_string;  // the STRING of the first cell may still follow
  }

  // ---------------------------------------------------------------- finish

  void Finish() {
    IXLSWorkSheets& sheets = *workbook_.Worksheets();
    if (active_tab_ >= 0 && active_tab_ < static_cast<int>(boundsheet_positions_.size()) &&
        boundsheet_positions_[active_tab_] > 0) {
      int position = boundsheet_positions_[active_tab_];
      sheets.SetActiveIndex(position - 1);
      sheets.Item(position)->SetSelected(true);
    } else if (sheets.Count() > 0) {
      sheets.SetActiveIndex(0);
    }
  }

  TXLSWorkbook& workbook_;
  TXLSRecordReader stream_;
  std::span<const std::uint8_t> bytes_;
  bool discard_consumed_ = false;
  std::size_t discarded_ = 0;  // bytes of the stream before this may be gone
  TState state_ = TState::kOutside;
  int skip_depth_ = 0;  // > 0 while skipping an unread substream
  bool globals_seen_ = false;
  bool globals_done_ = false;
  std::size_t at_offset_ = 0;
  int at_record_ = -1;
  std::string failure_;
  std::uint16_t biff_ = 0;  // kBiff5 or kBiff8
  int sheet_count_ = 0;     // worksheet and chart substreams begun
  int active_tab_ = -1;
  bool file_styles_ = false;

  std::vector<int> file_fonts_;            // file FONT record n -> model font
  std::vector<int> file_xfs_;              // file XF n -> model format record
  std::vector<std::uint32_t> sheet_ids_;   // BOUNDSHEET position -> model sheet id (0: none)
  std::vector<int> boundsheet_positions_;  // BOUNDSHEET position -> model position (0: none)
  std::vector<bool> supbooks_;             // SUPBOOK n refers to this workbook
  std::vector<TXLSExternSheetEntry> extern_sheets_;
  std::vector<std::vector<std::uint8_t>> held_names_;
  std::vector<std::uint32_t> sst_numbers_;  // SST string n -> model shared string

  IXLSWorksheet* sheet_ = nullptr;
  std::map<std::pair<int, int>, TSharedFormula> shared_;
  std::map<std::pair<int, int>, std::vector<TPendingFormula>> pending_;  // by base cell
  std::size_t token_budget_ = 0;  // token bytes left to decode
  std::vector<TXLSMerge> merges_;
  TXLSCellRef* string_result_ = nullptr;  // formula cell whose STRING may follow
};

// The workbook stream of a compound file or bare stream, and the name of
// the stream ("file" for a bare stream); false, with `*error` set, for
// kXlsNotWorkbook.
bool FindStream(std::span<const std::uint8_t> file, TCfbNode* root,
                std::span<const std::uint8_t>* stream, std::string* stream_name,
                TXLSReadError* error) {
  *error = TXLSReadError{"file", 0, -1, {}};
  if (CfbHasSignature(file)) {
    TCfbError damage;
    if (!CfbRead(file, root, &damage)) {
      error->offset = damage.offset;
      error->message = "damaged compound file: " + damage.message;
      return false;
    }
    for (const char16_t* name : {u"Workbook", u"Book"}) {
      const TCfbNode* node = CfbFindChild(*root, name);
      if (node && !node->is_storage) {
        *stream = node->data;
        *stream_name = Utf16ToUtf8(name);
        return true;
      }
    }
    error->message = "the compound file holds no Workbook or Book stream";
    return false;
  }
  // A bare stream: a BOF record header with a body of 4 to 30 bytes.
  if (file.size() < 4 || Get16(file.data()) != kBof) {
    error->message = "neither a compound file nor a workbook stream";
    return false;
  }
  std::uint16_t length = Get16(file.data() + 2);
  if (length < 4 || length > 30) {
    error->record_id = kBof;
    error->message = "a bare stream whose BOF record is " + std::to_string(length) + " bytes long";
    return false;
  }
  *stream = file;
  *stream_name = "file";
  return true;
}

// Moves the macro storage and the controls stream out of the opened file.
void KeepCarriedOver(TXLSWorkbook& workbook, TCfbNode* root, bool biff8) {
  const char16_t* macro_name = biff8 ? u"_VBA_PROJECT_CUR" : u"_VBA_PROJECT";
  TXLSCarriedOver& carried = workbook.CarriedOver();
  for (TCfbNode& child : root->children) {
    if (child.is_storage && CfbCompareNames(child.name, macro_name) == 0) {
      carried.macro_storage = std::move(child);
    } else if (!child.is_storage && CfbCompareNames(child.name, u"Ctls") == 0) {
      carried.controls = std::move(child);
    }
  }
}

}  // namespace

namespace {

// Stream copies from this size on give back the pages of records already
// read. Smaller ones are kept whole: the server has glibc serve blocks below
// 32 MiB from its heap and keep freed memory, so the next open reuses a
// small copy's pages, and giving them back only makes the kernel fault them
// in again; the copy adds at most this much to an open's peak.
constexpr std::size_t kDiscardFrom = std::size_t{32} << 20;

// A mapped file, unmapped by Release or at the end of its scope.
// A file's bytes, read whole. Read, not mapped: a mapped file that another
// process shortens while it is read would end the server with SIGBUS.
struct TFileMapping {
  std::vector<std::uint8_t> bytes;
  void Release() { std::vector<std::uint8_t>().swap(bytes); }
};

// `mapping`, when given, holds `file` and is released once the container has
// been read, so that the file and the streams taken from it are not held
// together.
int ReadWorkbook(TXLSWorkbook& workbook, std::span<const std::uint8_t> file, TFileMapping* mapping,
                 int* format, TXLSReadError* error) {
  TXLSReadError unused;
  if (!error) error = &unused;
  TCfbNode root;
  std::span<const std::uint8_t> stream;
  std::string stream_name;
  if (!FindStream(file, &root, &stream, &stream_name, error)) return kXlsNotWorkbook;
  if (mapping && stream.data() != file.data()) mapping->Release();
  std::optional<TXLSReader> reader;
  int result = kXlsFailed;
  try {
    workbook.ResetContent();
    // A stream copied out of the container is this open's own memory; one
    // below kDiscardFrom is kept whole (see there).
    reader.emplace(workbook, stream,
                   mapping && stream.data() != file.data() && stream.size() >= kDiscardFrom);
    result = reader->Read();
    if (result == kXlsOk) {
      KeepCarriedOver(workbook, &root, reader->Biff8());
      if (format) *format = reader->Biff8() ? kXlsFormatBiff8 : kXlsFormatBiff5;
      return result;
    }
    *error = {stream_name, reader->AtOffset(), reader->AtRecord(), reader->Failure()};
  } catch (const std::exception& failure) {
    // Out of memory or a model refusal: the file is not read.
    *error = {stream_name, reader ? reader->AtOffset() : 0, reader ? reader->AtRecord() : -1,
              failure.what()};
    return kXlsFailed;
  }
  return result;
}

}  // namespace

int XlsReadBytes(TXLSWorkbook& workbook, std::span<const std::uint8_t> file, int* format,
                 TXLSReadError* error) {
  return ReadWorkbook(workbook, file, nullptr, format, error);
}

int XlsReadFile(TXLSWorkbook& workbook, std::u16string_view file_name, int* format,
                TXLSReadError* error) {
  auto cannot_read = [error](std::string why) {
    if (error) *error = {"file", 0, -1, std::move(why)};
    return kXlsNotWorkbook;
  };
  std::u16string name(file_name);
  std::replace(name.begin(), name.end(), u'\\', u'/');
  std::string path = Utf16ToUtf8(name);
  if (path.empty()) return cannot_read("no file name");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cannot_read("cannot open the file");
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return cannot_read("not a regular file");
  }
  if (info.st_size == 0) {
    ::close(fd);
    return XlsReadBytes(workbook, {}, format, error);
  }
  // The bytes are let go as soon as the container has been read (or, for a
  // bare stream, after the records). A file that changes meanwhile is read
  // as far as it goes; what is missing shows as damage.
  TFileMapping mapping;
  try {
    mapping.bytes.resize(static_cast<std::size_t>(info.st_size));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return cannot_read("the file does not fit in memory");
  }
  std::size_t got = 0;
  while (got < mapping.bytes.size()) {
    const ssize_t n = ::pread(fd, mapping.bytes.data() + got, mapping.bytes.size() - got,
                              static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  mapping.bytes.resize(got);
  return ReadWorkbook(workbook, {mapping.bytes.data(), mapping.bytes.size()}, &mapping, format,
                      error);
}

}  // namespace velmora
