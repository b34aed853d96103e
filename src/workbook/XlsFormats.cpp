/*
 * Implements the interning tables. Fonts and XF records live in vectors, with a hash map from each
 * record to its first index. Number formats combine a built-in table with an ordered map of custom
 * texts and a reverse map. Each Reset rebuilds the built-in state; Place loads a file's tables in
 * order, and Intern finds a record or appends it. The string table keeps use counts, reuses freed
 * numbers, and stores its texts in blocks that it compacts when freed text outweighs live text.
 */
#include "workbook/XlsFormats.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velmora {
namespace {

// Folds value into seed together with shifted copies of the seed, so the order in which fields are
// folded changes the result.
std::size_t Mix(std::size_t seed, std::size_t value) {
  return seed ^ (value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2));
}

struct TBuiltinFormat {
  int index;
  const char16_t* text;
  bool date;
};

constexpr TBuiltinFormat kBuiltinFormats[] = {
    {0, u"General", false},
    {1, u"0", false},
    {2, u"0.00", false},
    {3, u"#,##0", false},
    {4, u"#,##0.00", false},
    {5, u"\"$\"#,##0_);(\"$\"#,##0)", false},
    {6, u"\"$\"#,##0_);[Red](\"$\"#,##0)", false},
    {7, u"\"$\"#,##0.00_);(\"$\"#,##0.00)", false},
    {8, u"\"$\"#,##0.00_);[Red](\"$\"#,##0.00)", false},
    {9, u"0%", false},
    {10, u"0.00%", false},
    {11, u"0.00E+00", false},
    {12, u"# ?/?", false},
    {13, u"# ?\?/?\?", false},
    {14, u"M/D/YY", true},
    {15, u"D-MM-YY", true},
    {16, u"D-MMM", true},
    {17, u"MMM-YY", true},
    {18, u"h:mm AM/PM", true},
    {19, u"h:mm:ss AM/PM", true},
    {20, u"h:mm", true},
    {21, u"h:mm:ss", true},
    {22, u"M/D/YY h:mm", true},
    {37, u"_(#,##0_);(#,##0)", false},
    {38, u"_(#,##0_);[Red](#,##0)", false},
    {39, u"_(#,##0.00_);(#,##0.00)", false},
    {40, u"_(#,##0.00_);[Red](#,##0.00)", false},
    {41, u"_(\"$\"* #,##0_);_(\"$\"* (#,##0);_(\"$\"* \"-\"_);_(@_)", false},
    {42, u"_(\"$\"* #,##0_);_(\"$\"* (#,##0);_(\"$\"* \"-\"_);_(@_)", false},
    {43, u"_(\"$\"* #,##0.00_);_(\"$\"* (#,##0.00);_(\"$\"* \"-\"?\?_);_(@_)", false},
    {44, u"_(* #,##0.00_);_(* (#,##0.00);_(* \"-\"?\?_);_(@_)", false},
    {45, u"mm:ss", true},
    {46, u"[h]:mm:ss", true},
    {47, u"mm:ss.0", true},
    {48, u"##0.0E+0", false},
    {49, u"@", false},
};

constexpr int kBuiltinTableSize = 50;

const TBuiltinFormat* FindBuiltin(int index) {
  for (const auto& entry : kBuiltinFormats) {
    if (entry.index == index) return &entry;
  }
  return nullptr;
}

constexpr const char16_t* kCreationOverrides[] = {
    u"(\"$\"#,##0_);(\"$\"#,##0)",
    u"(\"$\"#,##0_);[Red](\"$\"#,##0)",
    u"(\"$\"#,##0.00_);(\"$\"#,##0.00)",
    u"(\"$\"#,##0.00_);[Red](\"$\"#,##0.00)",
};

}  // namespace

std::size_t TXLSFontRecordHash::operator()(const TXLSFontRecord& font) const {
  std::size_t h = std::hash<std::u16string>()(font.name);
  h = Mix(h, font.height);
  h = Mix(h, font.color);
  // Packs the seven flags into one word, one bit each, so they cost a single mixing step.
  h = Mix(h, (font.bold << 0) | (font.italic << 1) | (font.strikeout << 2) | (font.outline << 3) |
                 (font.shadow << 4) | (font.subscript << 5) | (font.superscript << 6));
  h = Mix(h, font.underline | (font.family << 8) | (font.character_set << 16));
  return h;
}

std::size_t TXLSFormatRecordHash::operator()(const TXLSFormatRecord& r) const {
  std::size_t h = static_cast<std::uint32_t>(r.font);
  h = Mix(h, static_cast<std::uint32_t>(r.number_format));
  // Every field that operator== compares goes into the hash, so equal records always hash alike;
  // the small fields sit at separate bit offsets of one size_t.
  h = Mix(h, r.protection | (r.parent << 8) | (static_cast<std::size_t>(r.alignment) << 24) |
                 (static_cast<std::size_t>(r.rotation) << 32) |
                 (static_cast<std::size_t>(r.indent) << 40) |
                 (static_cast<std::size_t>(r.fill_pattern) << 48) |
                 (static_cast<std::size_t>(r.used_attributes) << 56));
  h = Mix(h, r.border1 | (static_cast<std::size_t>(r.border2) << 32));
  h = Mix(h, r.fill_foreground | (r.fill_background << 8));
  return h;
}

// ---- fonts ----

TXLSFontList::TXLSFontList() { Reset(); }

void TXLSFontList::Reset() {
  // Starts with four default fonts, but only index 0 goes into the lookup map, so Interning a
  // default font returns 0, never 1 to 3.
  fonts_.assign(kBuiltinCount, TXLSFontRecord{});
  index_.clear();
  index_.emplace(TXLSFontRecord{}, 0);
  kept_ = kBuiltinCount;
}

void TXLSFontList::Place(int position, const TXLSFontRecord& font) {
  if (position >= Count()) fonts_.resize(position + 1);
  // The map entry is removed only when it points at this position; an equal font at another index
  // keeps its entry.
  auto old = index_.find(fonts_[position]);
  if (old != index_.end() && old->second == position) index_.erase(old);
  fonts_[position] = font;
  // emplace leaves an existing key alone, so when an equal font already sits at a lower index,
  // Intern keeps returning that index.
  index_.emplace(font, position);
  // Placing at position 10 in a list of 4 grows it to 11 entries and makes KeptCount at least 11.
  kept_ = std::max(kept_, position + 1);
}

int TXLSFontList::Intern(const TXLSFontRecord& font) {
  auto found = index_.find(font);
  if (found != index_.end()) return found->second;
  int index = Count();
  fonts_.push_back(font);
  index_.emplace(font, index);
  return index;
}

// ---- number formats ----

TXLSNumFormatList::TXLSNumFormatList() { Reset(); }

void TXLSNumFormatList::Reset() {
  custom_.clear();
  custom_index_.clear();
  next_custom_ = kFirstCustomIndex;
  // Puts the four override texts at indices 5 to 8; next_custom_ stays at 164 because SetCustom
  // raises it only for indices at or above it.
  for (int i = 0; i < 4; ++i) SetCustom(5 + i, kCreationOverrides[i]);
}

bool TXLSNumFormatList::IsDateText(std::u16string_view text) {
  char16_t previous = 0;
  for (char16_t c : text) {
    // Upper-cases ASCII letters only, then looks for D, M, Y, H or S twice in a row: "h:mm" is a
    // date through MM, while "0.00" is not.
    char16_t upper = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    if (upper == previous &&
        (upper == u'D' || upper == u'M' || upper == u'Y' || upper == u'H' || upper == u'S')) {
      return true;
    }
    previous = upper;
  }
  return false;
}

void TXLSNumFormatList::ClearCustom() {
  custom_.clear();
  custom_index_.clear();
  next_custom_ = kFirstCustomIndex;
}

void TXLSNumFormatList::SetCustom(int index, std::u16string_view text) {
  auto old = custom_.find(index);
  if (old != custom_.end()) {
    auto by_text = custom_index_.find(old->second);
    // Drops the reverse entry of the replaced text only if it still leads to this index.
    if (by_text != custom_index_.end() && by_text->second == index) custom_index_.erase(by_text);
  }
  custom_[index] = std::u16string(text);
  // If the same text already maps to another index, that mapping stays, so Intern keeps returning
  // the earlier index.
  custom_index_.emplace(std::u16string(text), index);
  // A custom index of 200 read from a file moves the next new entry to 201.
  if (index >= next_custom_) next_custom_ = index + 1;
}

int TXLSNumFormatList::Intern(std::u16string_view text) {
  // Custom entries are searched before built-in texts, so a text present in both resolves to its
  // custom index.
  auto custom = custom_index_.find(std::u16string(text));
  if (custom != custom_index_.end()) return custom->second;
  for (const auto& entry : kBuiltinFormats) {
    if (text == entry.text) return entry.index;
  }
  int index = next_custom_;
  SetCustom(index, text);
  return index;
}

std::u16string TXLSNumFormatList::Text(int index) const {
  auto custom = custom_.find(index);
  if (custom != custom_.end()) return custom->second;
  // An index of 164 or above with no custom entry has no text, and neither has a built-in index
  // missing from the table, such as 23 to 36.
  if (index < kFirstCustomIndex) {
    if (const TBuiltinFormat* builtin = FindBuiltin(index)) return builtin->text;
  }
  return {};
}

bool TXLSNumFormatList::IsDate(int index) const {
  auto custom = custom_.find(index);
  if (custom != custom_.end()) return IsDateText(custom->second);
  // Apart from custom entries, only the built-in table's own date flag counts; indices it lacks
  // are not dates.
  if (index >= 0 && index < kBuiltinTableSize) {
    if (const TBuiltinFormat* builtin = FindBuiltin(index)) return builtin->date;
  }
  return false;
}

// ---- format records ----

TXLSXFList::TXLSXFList() { Reset(); }

void TXLSXFList::Reset() {
  records_.clear();
  use_counts_.clear();
  index_.clear();
  fonts_.Reset();
  number_formats_.Reset();

  // Builds the 21 built-in records: 0 is the Normal style, 1 to 14 are styles with other used
  // attributes, 15 is the default cell format, and 16 to 20 are styles on font 1 with number
  // formats 44, 42, 9, 43 and 41.
  TXLSFormatRecord style;
  style.parent = kXlsStyleParent;
  records_.push_back(style);  // 0: Normal
  TXLSFormatRecord minor_style = style;
  minor_style.used_attributes = 0x34;
  for (int i = 1; i <= 14; ++i) records_.push_back(minor_style);
  records_.push_back(TXLSFormatRecord{});  // 15: default cell format
  constexpr int kStyleFormats[] = {44, 42, 9, 43, 41};
  for (int number_format : kStyleFormats) {
    TXLSFormatRecord named = style;
    named.font = 1;
    named.number_format = number_format;
    named.used_attributes = 0x3E;
    records_.push_back(named);
  }
  use_counts_.assign(records_.size(), 0);
  // Records 1 to 14 are equal, so the map keeps index 1 for them, and interning that record
  // returns 1.
  for (int i = 0; i < kXlsBuiltinFormatCount; ++i) index_.emplace(records_[i], i);
  kept_ = kXlsBuiltinFormatCount;

  // Each entry ties a built-in style id to a record; for example id 5 goes to record 18, whose
  // number format 9 is "0%" in the built-in table, and id 0 goes to record 0, the Normal style.
  styles_ = {{3, 19, 0xFF, {}}, {4, 16, 0xFF, {}}, {6, 20, 0xFF, {}},
             {7, 17, 0xFF, {}}, {5, 18, 0xFF, {}}, {0, 0, 0xFF, {}}};
}

// Uses are counted separately through AddUse, which ignores indices of 0 and below.
int TXLSXFList::Intern(const TXLSFormatRecord& record) {
  auto found = index_.find(record);
  if (found != index_.end()) return found->second;
  int index = Count();
  records_.push_back(record);
  use_counts_.push_back(0);
  index_.emplace(record, index);
  return index;
}

void TXLSXFList::Place(int position, const TXLSFormatRecord& record) {
  if (position >= Count()) {
    records_.resize(position + 1);
    use_counts_.resize(position + 1, 0);
  }
  auto old = index_.find(records_[position]);
  if (old != index_.end() && old->second == position) index_.erase(old);
  records_[position] = record;
  index_.emplace(record, position);
  kept_ = std::max(kept_, position + 1);
}

int TXLSXFList::EffectiveNumberFormat(int index) const {
  // The index is not range-checked. The record keeps its own format when it flags the format as
  // used, has a non-zero one, is a style, or names a parent outside the table; otherwise a cell
  // record with format 0 and parent 16 reports record 16's 44.
  const TXLSFormatRecord& record = records_[index];
  if ((record.used_attributes & kXlsUsedNumberFormat) || record.number_format != 0 ||
      record.IsStyle() || record.parent >= records_.size()) {
    return record.number_format;
  }
  return records_[record.parent].number_format;
}

int TXLSXFList::EffectiveFont(int index) const {
  // Follows the same rule for the font as EffectiveNumberFormat does for the number format.
  const TXLSFormatRecord& record = records_[index];
  if ((record.used_attributes & kXlsUsedFont) || record.font != 0 || record.IsStyle() ||
      record.parent >= records_.size()) {
    return record.font;
  }
  return records_[record.parent].font;
}

// ---- shared strings ----

namespace {
constexpr std::size_t kTextBlockUnits = 1 << 16;
}

std::uint64_t TXLSStringTable::Hash(std::u16string_view text) {
  // h * 33 + unit, four units a step: the same value, with the four
  // products independent of each other.
  constexpr std::uint64_t k1 = 33, k2 = k1 * 33, k3 = k2 * 33, k4 = k3 * 33;
  std::uint64_t h = 0;
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    h = h * k4 + text[i] * k3 + text[i + 1] * k2 + text[i + 2] * k1 + text[i + 3];
  }
  for (; i < text.size(); ++i) h = h * 33 + text[i];
  // Adding h >> 5 folds higher bits of the sum into the low ones.
  return h + (h >> 5);
}

TXLSStringTable::TXLSStringTable() { Reset(); }

void TXLSStringTable::Reset() {
  entries_.assign(1, TEntry{});
  free_.clear();
  slots_.assign(8, TSlot{});
  shift_ = 29;
  blocks_.clear();
  block_used_ = block_size_ = 0;
  live_units_ = wasted_units_ = 0;
  total_uses_ = 0;
  distinct_ = 0;
}

const char16_t* TXLSStringTable::Store(std::u16string_view text) {
  // Empty text takes no block space and shares one static empty literal.
  if (text.empty()) return u"";
  if (text.size() > block_size_ - block_used_) {
    // A text longer than a standard block gets a block of its own size, and the rest of the
    // previous block is left unused.
    std::size_t size = std::max(kTextBlockUnits, text.size());
    blocks_.push_back(std::make_unique_for_overwrite<char16_t[]>(size));
    block_size_ = size;
    block_used_ = 0;
  }
  char16_t* place = blocks_.back().get() + block_used_;
  std::memcpy(place, text.data(), text.size() * sizeof(char16_t));
  block_used_ += text.size();
  return place;
}

void TXLSStringTable::Rehash(std::size_t size) {
  std::vector<TSlot> old(size);
  old.swap(slots_);
  // SlotOf keeps the top log2(size) bits of a tag: 16 slots give a shift of 28 and slots 0 to 15.
  shift_ = 32 - std::countr_zero(size);
  const std::size_t mask = size - 1;
  for (const TSlot& moved : old) {
    if (!moved.number) continue;
    // Linear probing: a moved entry takes the first empty slot at or after its home.
    std::size_t slot = SlotOf(moved.tag);
    while (slots_[slot].number) slot = (slot + 1) & mask;
    slots_[slot] = moved;
  }
}

void TXLSStringTable::Reserve(std::size_t count) {
  // Keeps the table at most half full: with 3 strings, 8 slots and 10 more expected, 26 exceeds 8
  // and 16, so the table grows to 32.
  std::size_t size = slots_.size();
  while ((distinct_ + count) * 2 > size) size *= 2;
  if (size != slots_.size()) Rehash(size);
  entries_.reserve(entries_.size() + count);
}

void TXLSStringTable::Compact() {
  // The old blocks stay alive until the end, because each Store below copies from an entry's text
  // that still lies inside them.
  std::vector<std::unique_ptr<char16_t[]>> old;
  old.swap(blocks_);
  block_used_ = block_size_ = 0;
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    TEntry& entry = entries_[i];
    // Freed entries have no text to move, and live texts are packed into fresh blocks in number
    // order.
    if (entry.uses > 0) entry.text = Store({entry.text, entry.length});
  }
  wasted_units_ = 0;
}

std::uint32_t TXLSStringTable::Add(std::u16string_view text, std::uint64_t hash) {
  ++total_uses_;
  const std::uint32_t tag = Tag(hash);
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = SlotOf(tag);
  // Tags are compared first, so most slots holding other strings are passed without reading their
  // entry.
  for (; slots_[slot].number; slot = (slot + 1) & mask) {
    if (slots_[slot].tag != tag) continue;
    TEntry& entry = entries_[slots_[slot].number];
    // An empty view may carry a null pointer, which memcmp must not get.
    if (entry.hash == hash && entry.length == text.size() &&
        (text.empty() ||
         std::memcmp(entry.text, text.data(), text.size() * sizeof(char16_t)) == 0)) {
      ++entry.uses;
      return slots_[slot].number;
    }
  }
  // Compaction needs more than 2^20 freed units that also outnumber the live ones; it moves only
  // texts, so the empty slot found above stays valid.
  if (wasted_units_ > (1u << 20) && wasted_units_ > live_units_) Compact();
  std::uint32_t number;
  // Freed numbers are reused, the last one freed first.
  if (!free_.empty()) {
    number = free_.back();
    free_.pop_back();
  } else {
    number = static_cast<std::uint32_t>(entries_.size());
    entries_.emplace_back();
  }
  TEntry& entry = entries_[number];
  entry.text = Store(text);
  entry.length = static_cast<std::uint32_t>(text.size());
  entry.uses = 1;
  entry.hash = hash;
  slots_[slot] = TSlot{number, tag};
  live_units_ += text.size();
  ++distinct_;
  // The table doubles once it is more than half full, after the insert, and the slot just written
  // is rehashed with the rest.
  if (distinct_ * 2 > slots_.size()) Rehash(slots_.size() * 2);
  return number;
}

void TXLSStringTable::Release(std::uint32_t number) {
  // Number 0, numbers never given and strings with no uses are ignored.
  if (number == 0 || number >= entries_.size()) return;
  TEntry& entry = entries_[number];
  if (entry.uses <= 0) return;
  --total_uses_;
  if (--entry.uses > 0) return;
  // Take the number out of the probe sequence (backward-shift deletion).
  const std::size_t mask = slots_.size() - 1;
  // Finds the string's slot by probing from the home given by its stored hash.
  std::size_t slot = SlotOf(Tag(entry.hash));
  while (slots_[slot].number != number) slot = (slot + 1) & mask;
  std::size_t next = (slot + 1) & mask;
  while (slots_[next].number) {
    std::size_t home = SlotOf(slots_[next].tag);
    // Move the entry back when its home is not within (slot, next].
    if (((next - home) & mask) >= ((next - slot) & mask)) {
      slots_[slot] = slots_[next];
      slot = next;
    }
    next = (next + 1) & mask;
  }
  // The last vacated slot is cleared, so later probes cannot stop early at a hole.
  slots_[slot] = TSlot{};
  live_units_ -= entry.length;
  // Freed text stays in its block and counts as waste toward the next Compact.
  wasted_units_ += entry.length;
  entry = TEntry{};
  free_.push_back(number);
  --distinct_;
}

}  // namespace velmora
