#pragma once
// The workbook-wide tables: cell formats (XF records), fonts, number formats,
// styles and the shared string table. Every table interns its entries, so
// formatting many cells alike creates one entry.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora {

// UsedAttributeFlags of a format record.
inline constexpr std::uint8_t kXlsUsedNumberFormat = 1;
inline constexpr std::uint8_t kXlsUsedFont = 2;
inline constexpr std::uint8_t kXlsUsedAlignment = 4;
inline constexpr std::uint8_t kXlsUsedBorder = 8;
inline constexpr std::uint8_t kXlsUsedFill = 16;
inline constexpr std::uint8_t kXlsUsedProtection = 32;

inline constexpr std::uint16_t kXlsStyleParent = 0xFFF;  // parent field of a style record
inline constexpr int kXlsDefaultCellFormat = 15;         // record used by unformatted cells
inline constexpr int kXlsBuiltinFormatCount = 21;
inline constexpr std::uint8_t kXlsWrapBit = 0x08;  // in the alignment byte

// One XF in its BIFF8 shape.
struct TXLSFormatRecord {
  std::int32_t font = 0;           // model font index
  std::int32_t number_format = 0;  // number-format index
  std::uint8_t protection = 1;     // bit 0 locked, bit 1 hidden
  std::uint16_t parent = 0;        // style record index; kXlsStyleParent for a style
  std::uint8_t alignment = 0x20;   // horizontal 3 bits, wrap, vertical 3 bits, justify-last
  std::uint8_t rotation = 0;
  std::uint8_t indent = 0;  // indent 4 bits, shrink-to-fit, reading order
  std::uint32_t border1 = 0;
  std::uint32_t border2 = 0;      // without the fill pattern
  std::uint8_t fill_pattern = 0;  // 6 bits
  std::uint8_t fill_foreground = 64;
  std::uint8_t fill_background = 65;
  std::uint8_t used_attributes = 0;  // kXlsUsed... flags

  bool IsStyle() const { return parent == kXlsStyleParent; }
  bool operator==(const TXLSFormatRecord&) const = default;
};

struct TXLSFontRecord {
  std::uint16_t height = 200;    // twentieths of a point
  std::uint16_t color = 0x7FFF;  // palette index, 0x7FFF automatic
  bool bold = false;
  bool italic = false;
  bool strikeout = false;
  bool outline = false;
  bool shadow = false;
  bool subscript = false;
  bool superscript = false;
  std::uint8_t underline = 0;
  std::uint8_t family = 0;
  std::uint8_t character_set = 0;
  std::u16string name = u"Arial";

  bool operator==(const TXLSFontRecord&) const = default;
};

struct TXLSFontRecordHash {
  std::size_t operator()(const TXLSFontRecord& font) const;
};
struct TXLSFormatRecordHash {
  std::size_t operator()(const TXLSFormatRecord& record) const;
};

// Fonts 0 to 3 are built in (Arial 10). Fonts below KeptCount() are written
// with every save, used or not; the others only while a format uses them.
class TXLSFontList {
 public:
  static constexpr int kBuiltinCount = 4;
  TXLSFontList();
  // Index of an equal font, added when absent.
  int Intern(const TXLSFontRecord& font);
  // Puts `font` at `position`, as a file's font table is read in order:
  // the table grows with default fonts up to it, and fonts up to it are
  // kept from then on.
  void Place(int position, const TXLSFontRecord& font);
  const TXLSFontRecord& At(int index) const { return fonts_[index]; }
  int Count() const { return static_cast<int>(fonts_.size()); }
  int KeptCount() const { return kept_; }
  void Reset();

 private:
  std::vector<TXLSFontRecord> fonts_;
  std::unordered_map<TXLSFontRecord, int, TXLSFontRecordHash> index_;
  int kept_ = kBuiltinCount;
};

// Built-in texts (indices 0 to 49) plus custom entries: the overrides at 5 to 8
// and texts added from 164 upward. A custom entry wins over a built-in text of
// the same index.
class TXLSNumFormatList {
 public:
  static constexpr int kFirstCustomIndex = 164;
  TXLSNumFormatList();
  // Index for `text`: custom entries first, then built-in texts (exact text),
  // else a new custom entry.
  int Intern(std::u16string_view text);
  // The text of `index`; empty when it has none.
  std::u16string Text(int index) const;
  bool IsDate(int index) const;
  // Adds or replaces a custom entry (used when a file is read).
  void SetCustom(int index, std::u16string_view text);
  // Drops every custom entry, the overrides at 5 to 8 too: a file that is
  // read brings its own, and an index it does not define keeps its
  // built-in meaning.
  void ClearCustom();
  // Custom entries in index order.
  const std::map<int, std::u16string>& Custom() const { return custom_; }
  void Reset();

  // A custom text is a date format when its upper-cased form contains DD, MM,
  // YY, HH or SS.
  static bool IsDateText(std::u16string_view text);

 private:
  std::map<int, std::u16string> custom_;
  std::unordered_map<std::u16string, int> custom_index_;
  int next_custom_ = kFirstCustomIndex;
};

// Built-in style id -> format record index.
struct TXLSStyle {
  int builtin_id = 0;  // -1 for a user style
  int format_record = 0;
  int level = 0xFF;
  std::u16string name;  // user styles only
};

// The cell-format table: records 0 to 20 are built in; later records are
// interned on demand and counted by their users (cells, rows, columns).
// Records below KeptCount() (the built-in ones, and a file's records once it
// has been read) are written with every save; the others while they are
// used. It owns the fonts, number formats and styles the records refer to.
class TXLSXFList {
 public:
  TXLSXFList();

  TXLSFontList& Fonts() { return fonts_; }
  const TXLSFontList& Fonts() const { return fonts_; }
  TXLSNumFormatList& NumberFormats() { return number_formats_; }
  const TXLSNumFormatList& NumberFormats() const { return number_formats_; }
  const std::vector<TXLSStyle>& Styles() const { return styles_; }
  std::vector<TXLSStyle>& Styles() { return styles_; }

  int Count() const { return static_cast<int>(records_.size()); }
  const TXLSFormatRecord& At(int index) const { return records_[index]; }
  // The record a cell's format index stands for (<= 0: the default cell format).
  const TXLSFormatRecord& ForCell(int index) const {
    return records_[index > 0 ? index : kXlsDefaultCellFormat];
  }
  int UseCount(int index) const { return use_counts_[index]; }

  // Index of an equal record, added when absent. Does not count a use.
  int Intern(const TXLSFormatRecord& record);
  // Puts `record` at `position`, as a file's XF table is read in order: the
  // table grows with default cell formats up to it, and records up to it
  // are kept from then on. Does not count a use.
  void Place(int position, const TXLSFormatRecord& record);
  int KeptCount() const { return kept_; }
  void AddUse(int index) {
    if (index > 0) ++use_counts_[index];
  }
  void ReleaseUse(int index) {
    if (index > 0 && use_counts_[index] > 0) --use_counts_[index];
  }

  // Effective number format and font of a record: its own when the used flag
  // is set or the value is not 0, else those of its parent style.
  int EffectiveNumberFormat(int index) const;
  int EffectiveFont(int index) const;
  bool IsDateFormat(int index) const {
    return number_formats_.IsDate(EffectiveNumberFormat(index > 0 ? index : kXlsDefaultCellFormat));
  }

  void Reset();

 private:
  std::vector<TXLSFormatRecord> records_;
  std::vector<int> use_counts_;
  std::unordered_map<TXLSFormatRecord, int, TXLSFormatRecordHash> index_;
  int kept_ = kXlsBuiltinFormatCount;
  TXLSFontList fonts_;
  TXLSNumFormatList number_formats_;
  std::vector<TXLSStyle> styles_;
};

// Shared strings numbered from 1, each with a use count; a freed number is
// given to the next new string. Texts live in large blocks (compacted when
// freed text outweighs live text) and are found through an open-addressing
// hash table, so a table of hundreds of thousands of strings costs few
// allocations.
class TXLSStringTable {
 public:
  TXLSStringTable();
  // Number of `text` with one more use.
  std::uint32_t Add(std::u16string_view text) { return Add(text, Hash(text)); }
  // The same with `hash` == Hash(text).
  std::uint32_t Add(std::u16string_view text, std::uint64_t hash);
  // Starts loading the hash table slot where a text of this Hash() is looked
  // for, so that Adding many new texts can overlap their cache misses.
  void Prefetch(std::uint64_t hash) const { __builtin_prefetch(&slots_[SlotOf(Tag(hash))]); }
  // Drops one use of string `number`; the last use frees it.
  void Release(std::uint32_t number);
  // One more use of string `number`, which must be in use.
  void AddUse(std::uint32_t number) {
    ++entries_[number].uses;
    ++total_uses_;
  }
  // Valid until the next Add or Release.
  std::u16string_view Text(std::uint32_t number) const {
    const TEntry& entry = entries_[number];
    return {entry.text, entry.length};
  }
  int UseCount(std::uint32_t number) const { return entries_[number].uses; }
  // One past the highest number ever given.
  std::uint32_t End() const { return static_cast<std::uint32_t>(entries_.size()); }
  std::uint64_t TotalUses() const { return total_uses_; }
  std::uint32_t DistinctCount() const { return distinct_; }
  void Reset();
  // Room for `count` more strings without growing the hash table.
  void Reserve(std::size_t count);

  // h = h * 33 + unit over the text, then h + (h >> 5).
  static std::uint64_t Hash(std::u16string_view text);

 private:
  struct TEntry {
    const char16_t* text = nullptr;
    std::uint32_t length = 0;
    std::int32_t uses = 0;
    std::uint64_t hash = 0;
  };
  // A hash table slot keeps 32 mixed bits of its string's hash: the top bits
  // place it, all of them turn away most other strings without reading the
  // string's entry.
  struct TSlot {
    std::uint32_t number = 0;  // string number; 0 = empty
    std::uint32_t tag = 0;
  };
  static std::uint32_t Tag(std::uint64_t hash) {
    return static_cast<std::uint32_t>((hash * 0x9E3779B97F4A7C15ull) >> 32);
  }
  std::size_t SlotOf(std::uint32_t tag) const { return tag >> shift_; }
  void Rehash(std::size_t size);
  const char16_t* Store(std::u16string_view text);
  void Compact();

  std::vector<TEntry> entries_;  // [0] unused
  std::vector<std::uint32_t> free_;
  std::vector<TSlot> slots_;
  int shift_ = 29;  // 32 - log2(slots_.size())
  std::vector<std::unique_ptr<char16_t[]>> blocks_;
  std::size_t block_used_ = 0;
  std::size_t block_size_ = 0;
  std::uint64_t live_units_ = 0;
  std::uint64_t wasted_units_ = 0;
  std::uint64_t total_uses_ = 0;
  std::uint32_t distinct_ = 0;
};

}  // namespace velmora
