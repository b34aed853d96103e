/*
 * Holds a workbook in memory and hands callers range, font and name views that edit it. Cells sit
 * in a sparse heap indexed by row group, row and column block, and each sheet tracks per-row and
 * per-column settings beside it. Writes flow from a range view through the worksheet's
 * GetOrCreateCell and then AssignCell, or through ChangeFormats. Both keep use counts in the
 * workbook's shared string table and format list, always adding the new use before releasing the
 * old. Reads go through CellView, which turns stored numbers, dates, texts and cached formula
 * results back into values.
 */
#include "workbook/XlsWorkbook.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora {
namespace {

// Thrown by Item and RangeAt when a position falls outside the sheet.
constexpr const char* kInvalidIndex = "Invalid row/column index";

// The 56 colours a new workbook starts with and ResetContent restores.
constexpr std::array<std::uint32_t, 56> kDefaultPalette = {
    0x000000, 0xFFFFFF, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00, 0xFF00FF, 0x00FFFF,
    0x800000, 0x008000, 0x000080, 0x808000, 0x800080, 0x008080, 0xC0C0C0, 0x808080,
    0x9999FF, 0x993366, 0xFFFFCC, 0xCCFFFF, 0x660066, 0xFF8080, 0x0066CC, 0xCCCCFF,
    0x000080, 0xFF00FF, 0xFFFF00, 0x00FFFF, 0x800080, 0x800000, 0x008080, 0x0000FF,
    0x00CCFF, 0xCCFFFF, 0xCCFFCC, 0xFFFF99, 0x99CCFF, 0xFF99CC, 0xCC99FF, 0xFFCC99,
    0x3366FF, 0x33CCCC, 0x99CC00, 0xFFCC00, 0xFF9900, 0xFF6600, 0x666699, 0x969696,
    0x003366, 0x339966, 0x003300, 0x333300, 0x993300, 0x993366, 0x333399, 0x333333,
};

// Widens the ASCII digits to UTF-16; Add uses this to build default sheet names.
std::u16string DecimalText(int value) {
  std::string ascii = std::to_string(value);
  return std::u16string(ascii.begin(), ascii.end());
}

// A day number read back from a cell: serials below 60 are one day short of
// the day number because the file format counts 29 February 1900.
TXLSCellView SerialToDate(double serial) {
  // A value that is not finite or lies outside these bounds reads back as an empty cell rather
  // than as a date.
  if (!std::isfinite(serial) || serial < -657434.0 || serial >= 2958466.0) return TXLSCellView();
  // Serial 59 becomes day number 60 and serial 61 stays 61. AssignCell subtracts one from day
  // numbers in [1, 61), so writing a date and reading it back gives the same day number.
  return TXLSCellView(TXLSDate{serial >= 0 && serial < 60 ? serial + 1 : serial});
}

}  // namespace

// ---------------------------------------------------------------- cell heap

TXLSCellHeap::TXLSCellHeap() = default;
TXLSCellHeap::~TXLSCellHeap() = default;

// Cell numbers restart at zero. The -1 bounds mark a heap with no cells.
void TXLSCellHeap::Clear() {
  for (auto& group : groups_) group.reset();
  chunks_.clear();
  count_ = 0;
  first_row_ = last_row_ = first_column_ = last_column_ = -1;
}

// Row >> 8 picks a group of 256 rows and row & 0xFF the row inside it; the column's high bits pick
// a block. Each slot holds a cell number plus one, so zero marks a free slot. Groups and blocks
// are allocated only when first touched. Row 300 lands in group 1, row 44.
TXLSCellRef* TXLSCellHeap::GetOrCreate(int row, int column, bool* created) {
  auto& group = groups_[row >> 8];
  if (!group) group = std::make_unique<TRowGroup>();
  auto& block = group->blocks[row & 0xFF][column >> kBlockBits];
  if (!block) block = std::make_unique<TColumnBlock>();
  std::uint32_t& slot = block->slots[column & (kBlockColumns - 1)];
  if (slot) {
    *created = false;
    return CellAt(slot - 1);
  }
  std::uint32_t number = count_++;
  // count_ only grows by one, so this holds exactly when the last chunk is full. That is why the
  // new cell always goes into chunks_.back().
  if ((number >> kChunkBits) >= chunks_.size()) {
    // Cells are constructed one by one when they are created.
    chunks_.push_back(std::make_unique_for_overwrite<TChunk>());
  }
  // Store the number plus one so that zero keeps meaning no cell; CellAt takes slot - 1.
  slot = number + 1;
  TXLSCellRef* cell =
      new (chunks_.back()->bytes + sizeof(TXLSCellRef) * (number & ((1u << kChunkBits) - 1)))
          TXLSCellRef{};
  // The narrowing casts rely on callers keeping row and column within these field widths.
  cell->row = static_cast<std::uint16_t>(row);
  cell->column = static_cast<std::uint8_t>(column);
  // A first bound of -1 means no cell yet, so the first cell sets both bounds.
  if (first_row_ < 0 || row < first_row_) first_row_ = row;
  if (row > last_row_) last_row_ = row;
  if (first_column_ < 0 || column < first_column_) first_column_ = column;
  if (column > last_column_) last_column_ = column;
  *created = true;
  return cell;
}

// ---------------------------------------------------------------- rows

TXLSRowInfoList::TXLSRowInfoList() {
  // Rows without an entry of their own read as this default, which counts as present and having a
  // height.
  default_.height_set = true;
  default_.exists = true;
}
TXLSRowInfoList::~TXLSRowInfoList() = default;

// Each block covers 256 rows and is allocated on first use. An entry that does not exist yet is
// reset to defaults before being flagged, while an existing entry keeps its settings. The first
// and last bounds widen to include the row.
TXLSRowInfo& TXLSRowInfoList::GetOrCreate(int row) {
  auto& block = blocks_[row >> 8];
  if (!block) block = std::make_unique<std::array<TXLSRowInfo, 256>>();
  TXLSRowInfo& info = (*block)[row & 0xFF];
  if (!info.exists) {
    info = TXLSRowInfo{};
    info.exists = true;
    if (first_ < 0 || row < first_) first_ = row;
    if (row > last_) last_ = row;
  }
  return info;
}

void TXLSRowInfoList::Clear() {
  for (auto& block : blocks_) block.reset();
  first_ = last_ = -1;
}

// ---------------------------------------------------------------- helpers

bool XlsParseA1(std::u16string_view text, int* row, int* column) {
  // Accepts one or two letters followed by decimal digits, in either case. "B3" gives row 2,
  // column 1. "ab10" gives column 1 * 26 + 2 = 28, which is index 27, and row 9. Anything else,
  // such as "$A$1", is rejected.
  if (text.size() < 2) return false;
  auto upper = [](char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; };
  auto letter = [](char16_t c) { return c >= u'A' && c <= u'Z'; };
  char16_t first = upper(text[0]);
  if (!letter(first)) return false;
  int column_value = first - u'A' + 1;
  std::size_t digits = 1;
  char16_t second = upper(text[1]);
  if (letter(second)) {
    column_value = column_value * 26 + (second - u'A' + 1);
    digits = 2;
  }
  // Letters without digits, such as "AB", fail here.
  if (digits >= text.size()) return false;
  long long row_value = 0;
  for (std::size_t i = digits; i < text.size(); ++i) {
    if (text[i] < u'0' || text[i] > u'9') return false;
    row_value = row_value * 10 + (text[i] - u'0');
    // Checking at every digit keeps row_value from overflowing on long digit strings.
    if (row_value > kXlsMaxRows) return false;
  }
  // Row 0 ("A0") is rejected, as is a two-letter column beyond the sheet.
  if (row_value < 1 || column_value < 1 || column_value > kXlsMaxColumns) return false;
  *row = static_cast<int>(row_value - 1);
  *column = column_value - 1;
  return true;
}

std::uint16_t XlsColumnWidthToUnits(double width) {
  // Widths are clamped to 0 through 255.
  if (!(width > 0)) width = 0;  // also NaN
  if (width > 255) width = 255;
  double whole = std::trunc(width);
  double fraction = (width - whole) * 256;
  // Below one character the fraction is scaled by 1.8: width 0.5 gives 128 * 1.8 = 230.4, stored
  // as 230. From one character up, a width is 256 units per character plus 182, so width 10 gives
  // 2742.
  if (whole == 0) return static_cast<std::uint16_t>(std::lround(fraction * 1.8));
  return static_cast<std::uint16_t>(std::lround(fraction) + static_cast<long>(whole) * 256 + 182);
}

double XlsColumnUnitsToWidth(std::uint16_t units) {
  // The inverse of XlsColumnWidthToUnits, rounded to two decimals. 438 is what width 1 encodes to
  // (256 + 182), and below it the divisor is 256 * 1.8 = 460.8. So 230 reads back as 0.5 and 2742
  // as 10.
  if (units < 438) return std::round(units / 460.8 * 100) / 100;
  return std::round((units - 182) / 256.0 * 100) / 100;
}

// ---------------------------------------------------------------- views

namespace {

// Setters change the whole range through the worksheet's SetFont. Getters report the font of the
// top-left cell's effective format only.
class TXLSFont final : public IXLSFont {
 public:
  TXLSFont(IXLSWorksheet* sheet, int r1, int c1, int r2, int c2, TXLSWorkbook* workbook)
      : sheet_(sheet), workbook_(workbook), r1_(r1), c1_(c1), r2_(r2), c2_(c2) {}
  void SetSize(float points) override {
    // Points to twips (times 20), clamped to 0 through 0x7FFF; NaN becomes 0. 11 points gives 220.
    double twips = std::round(static_cast<double>(points) * 20);
    if (!(twips >= 0)) twips = 0;
    if (twips > 0x7FFF) twips = 0x7FFF;
    sheet_->SetFont(r1_, c1_, r2_, c2_, static_cast<std::uint16_t>(twips), std::nullopt);
  }
  float Size() override { return static_cast<float>(TopLeftFont().height) / 20.0f; }
  void SetBold(bool bold) override { sheet_->SetFont(r1_, c1_, r2_, c2_, std::nullopt, bold); }
  bool Bold() override { return TopLeftFont().bold; }

 private:
  const TXLSFontRecord& TopLeftFont() {
    const TXLSXFList& formats = workbook_->Formats();
    return formats.Fonts().At(formats.EffectiveFont(sheet_->EffectiveFormat(r1_, c1_)));
  }
  IXLSWorksheet* sheet_;
  TXLSWorkbook* workbook_;
  int r1_, c1_, r2_, c2_;
};

// Allocator of the one-cell ranges that Item hands out: callers make one per
// cell assignment and drop it at once, so a short per-thread list of freed
// blocks serves nearly every allocation without the heap.
template <typename T>
class TRecyclingAllocator {
 public:
  using value_type = T;
  TRecyclingAllocator() = default;
  template <typename U>
  TRecyclingAllocator(const TRecyclingAllocator<U>&) {}

  T* allocate(std::size_t n) {
    TFreeList& list = FreeList();
    // Only single-object requests take from or return to the list. The list is per thread, so a
    // block freed on one thread is kept for that thread.
    if (n == 1 && list.count > 0) return static_cast<T*>(list.blocks[--list.count]);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    TFreeList& list = FreeList();
    // At most kKept blocks are held; any further ones go back to the heap.
    if (n == 1 && list.count < TFreeList::kKept) {
      list.blocks[list.count++] = p;
      return;
    }
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const TRecyclingAllocator<U>&) const {
    // Instances hold no state of their own, so any two can free each other's blocks.
    return true;
  }

 private:
  struct TFreeList {
    static constexpr int kKept = 16;
    void* blocks[kKept];
    int count = 0;
    // Runs when the thread ends and returns the kept blocks to the heap.
    ~TFreeList() {
      while (count > 0) ::operator delete(blocks[--count]);
    }
  };
  static TFreeList& FreeList() {
    thread_local TFreeList list;
    return list;
  }
};

// A rectangle of 0-based, inclusive sheet coordinates.
class TXLSRange final : public IXLSRange {
 public:
  TXLSRange(IXLSWorksheet* sheet, TXLSWorkbook* workbook, int r1, int c1, int r2, int c2)
      : sheet_(sheet), workbook_(workbook), r1_(r1), c1_(c1), r2_(r2), c2_(c2) {}

  std::shared_ptr<IXLSRange> Item(int row, int column) override {
    // row and column are 1-based from the top-left corner and may reach beyond the range while
    // staying on the sheet. With r1_ 4, Item(3, 1) is sheet row 6.
    long long r = static_cast<long long>(r1_) + row - 1;
    long long c = static_cast<long long>(c1_) + column - 1;
    if (r < 0 || r >= kXlsMaxRows || c < 0 || c >= kXlsMaxColumns) {
      throw TXLSException(kInvalidIndex);
    }
    int ri = static_cast<int>(r), ci = static_cast<int>(c);
    return std::allocate_shared<TXLSRange>(TRecyclingAllocator<TXLSRange>(), sheet_, workbook_, ri,
                                           ci, ri, ci);
  }

  // An array is spread over the range; any other value goes into every cell. CountChange runs once
  // per call, not once per cell.
  void SetValue(const TXLSValue& value) override {
    if (value.Type() == TXLSValue::TType::kArray) {
      SetArray(value.Array());
    } else if (r1_ == r2_ && c1_ == c2_) {
      sheet_->AssignCell(sheet_->GetOrCreateCell(r1_, c1_), value);
    } else {
      for (int r = r1_; r <= r2_; ++r) {
        for (int c = c1_; c <= c2_; ++c) sheet_->AssignCell(sheet_->GetOrCreateCell(r, c), value);
      }
    }
    workbook_->CountChange();
  }

  TXLSValue Value() override {
    // One cell gives its own value. Larger ranges give a rows-by-columns array, row by row, in
    // which cells with nothing in them are empty values.
    if (r1_ == r2_ && c1_ == c2_) return sheet_->CellValue(r1_, c1_);
    TXLSValueArray array;
    array.rows = r2_ - r1_ + 1;
    array.columns = c2_ - c1_ + 1;
    array.items.reserve(static_cast<std::size_t>(array.rows) * array.columns);
    for (int r = r1_; r <= r2_; ++r) {
      for (int c = c1_; c <= c2_; ++c) array.items.push_back(sheet_->CellValue(r, c));
    }
    return TXLSValue(std::move(array));
  }

  std::shared_ptr<IXLSFont> Font() override {
    return std::make_shared<TXLSFont>(sheet_, r1_, c1_, r2_, c2_, workbook_);
  }
  // Setting applies to every column of the range; reading uses the first column only.
  void SetColumnWidth(double width) override { sheet_->SetColumnWidth(c1_, c2_, width); }
  double ColumnWidth() override { return sheet_->ColumnWidth(c1_); }

  std::u16string NumberFormat() override {
    const TXLSXFList& formats = workbook_->Formats();
    // Taken from the top-left cell's effective format, which may come from its row or column.
    int number_format = formats.EffectiveNumberFormat(sheet_->EffectiveFormat(r1_, c1_));
    return formats.NumberFormats().Text(number_format);
  }
  void SetNumberFormat(std::u16string_view text) override {
    sheet_->SetNumberFormat(r1_, c1_, r2_, c2_, text);
  }

  int FirstRow() const override { return r1_; }
  int FirstColumn() const override { return c1_; }
  int LastRow() const override { return r2_; }
  int LastColumn() const override { return c2_; }

 private:
  // A one-row array repeats down every row and a one-column array across every column; other
  // positions beyond the array get the fixed text kNotAvailable. A 1x3 array written to a 2x4
  // range fills both rows with its three items and puts the fixed text in column 4.
  void SetArray(const TXLSValueArray& array) {
    static const TXLSValue kNotAvailable(u"#N/D");
    for (int r = r1_; r <= r2_; ++r) {
      int i = r - r1_;
      if (i >= array.rows && array.rows == 1) i = 0;
      for (int c = c1_; c <= c2_; ++c) {
        int j = c - c1_;
        if (j >= array.columns && array.columns == 1) j = 0;
        const TXLSValue& item =
            (i < array.rows && j < array.columns) ? array.At(i, j) : kNotAvailable;
        sheet_->AssignCell(sheet_->GetOrCreateCell(r, c), item);
      }
    }
  }

  IXLSWorksheet* sheet_;
  TXLSWorkbook* workbook_;
  int r1_, c1_, r2_, c2_;
};

class TXLSName final : public IXLSName {
 public:
  TXLSName(const TXLSCustomName* name, const TXLSWorkbook* workbook)
      : name_(name), workbook_(workbook) {}
  std::u16string Name() override { return name_->Name(); }
  std::u16string RefersTo() override {
    // A name without a formula refers to nothing and yields an empty text.
    if (!name_->Formula()) return {};
    return XlsJoin({u"=", XlsRenderFormula(*name_->Formula(), *workbook_)});
  }

 private:
  const TXLSCustomName* name_;
  const TXLSWorkbook* workbook_;
};

class TXLSNames final : public IXLSNames {
 public:
  explicit TXLSNames(const TXLSWorkbook* workbook) : workbook_(workbook) {}
  std::shared_ptr<IXLSName> Item(const TXLSValue& index) override {
    const auto& names = workbook_->CustomNames().WorkbookNames();
    // Only workbook-level names are searched. A number is a 1-based position, and a fraction is
    // truncated, so 2.7 picks the second name. Text must match the name exactly, case included.
    // NaN and other value kinds give nullptr.
    if (index.Type() == TXLSValue::TType::kNumber) {
      double position = index.Number();
      if (!(position >= 1 && position <= static_cast<double>(names.size()))) return nullptr;
      return std::make_shared<TXLSName>(names[static_cast<std::size_t>(position) - 1].get(),
                                        workbook_);
    }
    if (index.Type() != TXLSValue::TType::kText) return nullptr;
    for (const auto& name : names) {
      if (name->Name() == index.Text()) return std::make_shared<TXLSName>(name.get(), workbook_);
    }
    return nullptr;
  }
  int Count() override { return static_cast<int>(workbook_->CustomNames().WorkbookNames().size()); }

 private:
  const TXLSWorkbook* workbook_;
};

}  // namespace

// ---------------------------------------------------------------- sheets

IXLSWorkSheets::IXLSWorkSheets(TXLSWorkbook* workbook) : workbook_(workbook) {}
IXLSWorkSheets::~IXLSWorkSheets() = default;

IXLSWorksheet* IXLSWorkSheets::Add() {
  // Numbering starts one past the sheet count and skips names already taken. With two sheets whose
  // suffixes are 2 and 3, the new sheet gets suffix 4.
  int number = Count() + 1;
  std::u16string name;
  for (;; ++number) {
    name = XlsJoin({workbook_->sheet_name_prefix_, DecimalText(number)});
    if (!ByName(name)) break;
  }
  // next_id_ only grows, and Clear leaves it alone, so sheet ids stay distinct even after sheets
  // are cleared.
  auto sheet = std::make_unique<IXLSWorksheet>(workbook_, std::move(name), next_id_++);
  sheet->position_ = Count() + 1;
  // The first sheet added becomes the active and selected one.
  if (sheets_.empty()) {
    active_ = 0;
    sheet->selected_ = true;
  }
  sheets_.push_back(std::move(sheet));
  return sheets_.back().get();
}

IXLSWorksheet* IXLSWorkSheets::Item(int position) const {
  // position is 1-based.
  if (position < 1 || position > Count()) return nullptr;
  return sheets_[position - 1].get();
}

IXLSWorksheet* IXLSWorkSheets::ById(std::uint32_t id) const {
  for (const auto& sheet : sheets_) {
    if (sheet->Id() == id) return sheet.get();
  }
  return nullptr;
}

IXLSWorksheet* IXLSWorkSheets::ByName(std::u16string_view name) const {
  for (const auto& sheet : sheets_) {
    if (sheet->Name() == name) return sheet.get();
  }
  return nullptr;
}

void IXLSWorkSheets::Clear() {
  sheets_.clear();
  active_ = 0;
}

IXLSWorksheet::IXLSWorksheet(TXLSWorkbook* workbook, std::u16string name, std::uint32_t id)
    : workbook_(workbook), name_(std::move(name)), id_(id) {}
IXLSWorksheet::~IXLSWorksheet() = default;

void IXLSWorksheet::SetName(std::u16string_view name) {
  // Invalid names are ignored silently: empty, 32 or more units, containing any of []:*?/\, or
  // held by another sheet. Re-setting a sheet's own name is allowed. The name comparison is
  // case-sensitive.
  if (name.empty() || name.size() >= 32) return;
  if (name.find_first_of(u"[]:*?/\\") != std::u16string_view::npos) return;
  IXLSWorksheet* other = workbook_->Worksheets()->ByName(name);
  if (other && other != this) return;
  name_ = std::u16string(name);
}

std::shared_ptr<IXLSRange> IXLSWorksheet::Range(std::u16string_view first,
                                                std::u16string_view last) {
  int r1 = 0, c1 = 0, r2 = 0, c2 = 0;
  // An address that does not parse counts as A1. min and max then order the corners, so the two
  // addresses may come in either order.
  if (!XlsParseA1(first, &r1, &c1)) r1 = c1 = 0;
  if (!XlsParseA1(last, &r2, &c2)) r2 = c2 = 0;
  return std::make_shared<TXLSRange>(this, workbook_, std::min(r1, r2), std::min(c1, c2),
                                     std::max(r1, r2), std::max(c1, c2));
}

// 1-based and validated, unlike Range; the result is stored 0-based.
std::shared_ptr<IXLSRange> IXLSWorksheet::RangeAt(int first_row, int first_column, int last_row,
                                                  int last_column) {
  for (int row : {first_row, last_row}) {
    if (row < 1 || row > kXlsMaxRows) throw TXLSException(kInvalidIndex);
  }
  for (int column : {first_column, last_column}) {
    if (column < 1 || column > kXlsMaxColumns) throw TXLSException(kInvalidIndex);
  }
  return std::make_shared<TXLSRange>(
      this, workbook_, std::min(first_row, last_row) - 1, std::min(first_column, last_column) - 1,
      std::max(first_row, last_row) - 1, std::max(first_column, last_column) - 1);
}

std::shared_ptr<IXLSRange> IXLSWorksheet::Cells() {
  // Built once and cached, so every call returns the same whole-sheet range object.
  if (!cells_range_) {
    cells_range_ =
        std::make_shared<TXLSRange>(this, workbook_, 0, 0, kXlsMaxRows - 1, kXlsMaxColumns - 1);
  }
  return cells_range_;
}

TXLSColumnInfo& IXLSWorksheet::ColumnForUpdate(int column) {
  TXLSColumnInfo& info = columns_[column];
  // A column touched for the first time starts from the sheet's default width, not zero.
  if (!info.exists) {
    info = TXLSColumnInfo{};
    info.width = default_column_width_;
    info.exists = true;
  }
  return info;
}

const TXLSFormula* IXLSWorksheet::Formula(const TXLSCellRef& cell) const {
  // cell.formula is a slot number plus one; zero means no formula.
  if (cell.kind != TXLSCellKind::kFormula || cell.formula == 0) return nullptr;
  return formulas_[cell.formula - 1].get();
}

const TXLSMerge* IXLSWorksheet::MergeOf(int row, int column) const {
  // Merge refuses overlapping merges, so at most one merge can contain the cell.
  for (const TXLSMerge& merge : merges_) {
    if (row >= merge.first_row && row <= merge.last_row && column >= merge.first_column &&
        column <= merge.last_column) {
      return &merge;
    }
  }
  return nullptr;
}

bool IXLSWorksheet::Merge(const TXLSMerge& merge) {
  // Rejects out-of-sheet or inverted rectangles, and any rectangle sharing at least one cell with
  // an existing merge. Merges that merely touch at an edge are accepted.
  if (merge.first_row < 0 || merge.last_row >= kXlsMaxRows || merge.first_column < 0 ||
      merge.last_column >= kXlsMaxColumns || merge.first_row > merge.last_row ||
      merge.first_column > merge.last_column) {
    return false;
  }
  for (const TXLSMerge& other : merges_) {
    if (merge.first_row <= other.last_row && other.first_row <= merge.last_row &&
        merge.first_column <= other.last_column && other.first_column <= merge.last_column) {
      return false;
    }
  }
  merges_.push_back(merge);
  // Only where cells can be: the rows the heap uses, and in each the columns
  // its row settings record as used.
  const int last_row = std::min(merge.last_row, cells_.LastRow());
  // The row's first and last column, kept up to date by GetOrCreateCell, limit the scan to cells
  // that can exist.
  for (int r = std::max(merge.first_row, cells_.FirstRow()); r <= last_row; ++r) {
    const TXLSRowInfo* info = rows_.Find(r);
    if (!info || info->first_column < 0) continue;
    const int last_column = std::min<int>(merge.last_column, info->last_column);
    for (int c = std::max<int>(merge.first_column, info->first_column); c <= last_column; ++c) {
      if (TXLSCellRef* cell = cells_.Find(r, c)) cell->merged = true;
    }
  }
  // The top-left cell exists so that the writer visits the merge.
  GetOrCreateCell(merge.first_row, merge.first_column)->merged = true;
  return true;
}

TXLSCellRef* IXLSWorksheet::GetOrCreateCell(int row, int column) {
  // Most calls meet a cell that exists (formatting a range, then filling it).
  if (TXLSCellRef* cell = cells_.Find(row, column)) return cell;
  bool created = false;
  TXLSCellRef* cell = cells_.GetOrCreate(row, column, &created);
  if (!created) return cell;
  // Every new cell gets a row entry, so the row's column span always covers its cells. The format
  // comes from the row if it has one, else from the column, and takes a use in the format list.
  TXLSRowInfo& row_info = rows_.GetOrCreate(row);
  int format = 0;
  if (row_info.has_format) {
    format = row_info.format;
  } else if (columns_[column].exists && columns_[column].format > 0) {
    format = columns_[column].format;
  }
  if (format > 0) {
    cell->format = format;
    workbook_->Formats().AddUse(format);
  }
  if (row_info.first_column < 0 || column < row_info.first_column) {
    row_info.first_column = static_cast<std::int16_t>(column);
  }
  if (column > row_info.last_column) row_info.last_column = static_cast<std::int16_t>(column);
  // A cell created inside an earlier merge is flagged, so later writes to it are ignored unless it
  // is the top-left cell.
  if (!merges_.empty() && MergeOf(row, column)) cell->merged = true;
  return cell;
}

// Drops the cell's string reference and frees its formula slot for AddFormula to reuse. kind is
// left to the caller to set.
void IXLSWorksheet::ReleaseContent(TXLSCellRef* cell) {
  if (cell->string) {
    workbook_->Strings().Release(cell->string);
    cell->string = 0;
  }
  if (cell->formula) {
    formulas_[cell->formula - 1].reset();
    free_formulas_.push_back(cell->formula);
    cell->formula = 0;
  }
  cell->value = 0;
  cell->result = TXLSFormulaResult::kNone;
}

void IXLSWorksheet::SetCellFormula(TXLSCellRef* cell, TXLSFormula formula, TXLSFormulaResult result,
                                   double result_value, std::u16string_view result_text) {
  // Writes to a merged cell other than the merge's top-left are ignored.
  if (cell->merged) {
    const TXLSMerge* merge = MergeOf(cell->row, cell->column);
    if (merge && (merge->first_row != cell->row || merge->first_column != cell->column)) return;
  }
  ReleaseContent(cell);
  cell->kind = TXLSCellKind::kFormula;
  cell->formula = AddFormula(std::move(formula));
  cell->result = result;
  // A text result goes into the string table; number, boolean and error results are kept in value.
  // kNone leaves value at zero.
  if (result == TXLSFormulaResult::kText) {
    cell->string = workbook_->Strings().Add(result_text);
  } else if (result != TXLSFormulaResult::kNone) {
    cell->value = result_value;
  }
}

std::uint32_t IXLSWorksheet::AddFormula(TXLSFormula formula) {
  auto owned = std::make_unique<TXLSFormula>(std::move(formula));
  // Freed slots are reused last-in first-out. The returned number is 1-based, matching how Formula
  // reads cell->formula.
  if (!free_formulas_.empty()) {
    std::uint32_t slot = free_formulas_.back();
    free_formulas_.pop_back();
    formulas_[slot - 1] = std::move(owned);
    return slot;
  }
  formulas_.push_back(std::move(owned));
  return static_cast<std::uint32_t>(formulas_.size());
}

void IXLSWorksheet::SetCellFormat(TXLSCellRef* cell, int format) {
  // Returning early when the format is unchanged keeps the add and release below from touching the
  // counts of the same format.
  if (cell->format == format) return;
  TXLSXFList& formats = workbook_->Formats();
  formats.AddUse(format);
  formats.ReleaseUse(cell->format);
  cell->format = format;
}

void IXLSWorksheet::AssignCell(TXLSCellRef* cell, const TXLSValue& value) {
  if (cell->merged) {
    const TXLSMerge* merge = MergeOf(cell->row, cell->column);
    if (merge && (merge->first_row != cell->row || merge->first_column != cell->column)) return;
  }
  ReleaseContent(cell);
  using TType = TXLSValue::TType;
  switch (value.Type()) {
    case TType::kNumber:
      cell->kind = TXLSCellKind::kNumber;
      cell->value = value.Number();
      return;
    case TType::kDate: {
      double d = value.Date().days;
      cell->kind = TXLSCellKind::kDate;
      // Day numbers from 1 up to 61 are stored one lower, matching the +1 that SerialToDate adds
      // to serials below 60: date 45 is stored as 44.
      cell->value = (d >= 1 && d < 61) ? d - 1 : d;
      return;
    }
    case TType::kBoolean:
      cell->kind = TXLSCellKind::kBoolean;
      cell->value = value.Boolean() ? 1.0 : 0.0;
      return;
    case TType::kText:
      break;
    default:
      // Empty, null, and values a cell cannot hold (errors, arrays) leave it blank.
      cell->kind = TXLSCellKind::kBlank;
      return;
  }
  std::u16string_view text = value.Text();
  if (text.empty()) {
    cell->kind = TXLSCellKind::kBlank;
    return;
  }
  // Text starting with "=" becomes a formula. If it fails to compile, the full text, "=" included,
  // is stored as plain text.
  if (text[0] == u'=') {
    std::optional<TXLSFormula> formula = XlsCompileFormula(text.substr(1), *workbook_);
    if (formula) {
      cell->kind = TXLSCellKind::kFormula;
      cell->formula = AddFormula(std::move(*formula));
      return;
    }
  } else if (text[0] == u'\'') {
    // A leading apostrophe is dropped, so "'=1" stores the text "=1" without compiling it.
    text.remove_prefix(1);
  }
  StoreText(cell, text);
}

void IXLSWorksheet::SetCellText(TXLSCellRef* cell, std::u16string_view text) {
  if (cell->merged) {
    const TXLSMerge* merge = MergeOf(cell->row, cell->column);
    if (merge && (merge->first_row != cell->row || merge->first_column != cell->column)) return;
  }
  ReleaseContent(cell);
  StoreText(cell, text);
}

void IXLSWorksheet::SetCellString(TXLSCellRef* cell, std::uint32_t number) {
  if (cell->merged) {
    const TXLSMerge* merge = MergeOf(cell->row, cell->column);
    if (merge && (merge->first_row != cell->row || merge->first_column != cell->column)) return;
  }
  workbook_->Strings().AddUse(number);  // before the release, which may drop the same string
  ReleaseContent(cell);
  cell->kind = TXLSCellKind::kText;
  cell->string = number;
  // May switch the cell to a format with wrapping turned on.
  WrapLines(cell);
}

void IXLSWorksheet::StoreText(TXLSCellRef* cell, std::u16string_view text) {
  cell->kind = TXLSCellKind::kText;
  // Add returns the string's number, and the cell holds one use of it.
  cell->string = workbook_->Strings().Add(text);
  WrapLines(cell);
}

namespace {

// Whether `text` holds a line feed; eight units at a time where SSE2 is
// there (texts are short, and most have none).
bool HasLineFeed(std::u16string_view text) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i line_feed = _mm_set1_epi16(u'\n');
  // Whole eight-unit blocks are compared at once; the loop below checks what is left. movemask is
  // non-zero when any unit matched.
  for (; i + 8 <= text.size(); i += 8) {
    const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(units, line_feed))) return true;
  }
#endif
  for (; i < text.size(); ++i) {
    if (text[i] == u'\n') return true;
  }
  return false;
}

}  // namespace

// Text containing a line feed makes the cell wrap. The cell's format is copied with wrapping and
// its used flag set, then interned. Nothing changes when both are already set.
void IXLSWorksheet::WrapLines(TXLSCellRef* cell) {
  std::u16string_view text = workbook_->Strings().Text(cell->string);
  if (HasLineFeed(text)) {
    TXLSXFList& formats = workbook_->Formats();
    TXLSFormatRecord record = formats.ForCell(cell->format);
    if (!(record.alignment & kXlsWrapBit) || !(record.used_attributes & kXlsUsedAlignment)) {
      record.alignment |= kXlsWrapBit;
      record.used_attributes |= kXlsUsedAlignment;
      SetCellFormat(cell, formats.Intern(record));
    }
  }
}

int IXLSWorksheet::EffectiveFormat(int row, int column) const {
  if (const TXLSCellRef* cell = cells_.Find(row, column)) {
    // An existing cell's own format wins. A cell with format 0 reads as the default, not as its
    // row's or column's format, which GetOrCreateCell copied in when the cell was made.
    return cell->format > 0 ? cell->format : kXlsDefaultCellFormat;
  }
  if (const TXLSRowInfo* info = rows_.Find(row); info && info->has_format) return info->format;
  if (columns_[column].exists && columns_[column].format > 0) return columns_[column].format;
  return kXlsDefaultCellFormat;
}

TXLSValue TXLSCellView::ToValue() const {
  // Empty, null and array views all yield an empty value.
  switch (type_) {
    case TType::kNumber:
      return TXLSValue(number_);
    case TType::kDate:
      return TXLSValue(Date());
    case TType::kBoolean:
      return TXLSValue(Boolean());
    case TType::kText:
      return TXLSValue(text_);
    case TType::kError:
      return TXLSValue(Error());
    case TType::kEmpty:
    case TType::kNull:
    case TType::kArray:
      break;
  }
  return TXLSValue();
}

TXLSValue IXLSWorksheet::CellValue(int row, int column) const {
  return CellView(row, column).ToValue();
}

TXLSCellView IXLSWorksheet::CellView(int row, int column) const {
  const TXLSCellRef* cell = cells_.Find(row, column);
  if (!cell) return TXLSCellView();
  switch (cell->kind) {
    case TXLSCellKind::kBlank:
      return TXLSCellView();
    case TXLSCellKind::kText:
      return TXLSCellView(workbook_->Strings().Text(cell->string));
    case TXLSCellKind::kNumber:
      // A plain number whose format is a date format reads back as a date.
      if (workbook_->Formats().IsDateFormat(cell->format)) return SerialToDate(cell->value);
      return TXLSCellView(cell->value);
    case TXLSCellKind::kDate:
      return SerialToDate(cell->value);
    case TXLSCellKind::kBoolean:
      return TXLSCellView(cell->value > 0);
    case TXLSCellKind::kFormula:
      // No calculator: the result the file carried, if any.
      switch (cell->result) {
        case TXLSFormulaResult::kNumber:
          if (workbook_->Formats().IsDateFormat(cell->format)) return SerialToDate(cell->value);
          return TXLSCellView(cell->value);
        case TXLSFormulaResult::kText:
          return TXLSCellView(workbook_->Strings().Text(cell->string));
        case TXLSFormulaResult::kBoolean:
          return TXLSCellView(cell->value > 0);
        case TXLSFormulaResult::kError:
          // An error result is kept as its code in value.
          return TXLSCellView(TXLSErrorValue{static_cast<std::uint8_t>(cell->value)});
        case TXLSFormulaResult::kNone:
          break;
      }
      return TXLSCellView();
  }
  return TXLSCellView();
}

// derive remembers only the last old-to-new pair, so runs of cells sharing a format intern the
// changed record once. A span covering whole columns or whole rows updates the column or row
// settings plus the cells already there, without creating any. A whole-sheet span counts as whole
// columns. Other spans create every cell. Merged cells other than a merge's top-left are skipped.
template <typename TChange>
void IXLSWorksheet::ChangeFormats(int first_row, int first_column, int last_row, int last_column,
                                  const TChange& change) {
  TXLSXFList& formats = workbook_->Formats();
  int last_old = -1;
  int last_new = 0;
  auto derive = [&](int old_format) {
    if (old_format != last_old) {
      last_old = old_format;
      last_new = formats.Intern(change(formats.ForCell(old_format)));
    }
    return last_new;
  };
  bool whole_columns = first_row == 0 && last_row == kXlsMaxRows - 1;
  bool whole_rows = first_column == 0 && last_column == kXlsMaxColumns - 1;
  if (whole_columns || whole_rows) {
    if (whole_columns) {
      for (int c = first_column; c <= last_column; ++c) {
        TXLSColumnInfo& info = ColumnForUpdate(c);
        int format = derive(info.format);
        // The new format takes a use before the old one gives one up.
        formats.AddUse(format);
        formats.ReleaseUse(info.format);
        info.format = format;
      }
    } else {
      for (int r = first_row; r <= last_row; ++r) {
        TXLSRowInfo& info = rows_.GetOrCreate(r);
        // A row without its own format derives from format 0.
        int format = derive(info.has_format ? info.format : 0);
        formats.AddUse(format);
        if (info.has_format) formats.ReleaseUse(info.format);
        info.format = format;
        info.has_format = true;
      }
    }
    if (cells_.Count() == 0) return;
    int r_end = std::min(last_row, cells_.LastRow());
    // The rows the heap spans, and each row's recorded columns, bound the scan of existing cells.
    for (int r = std::max(first_row, cells_.FirstRow()); r <= r_end; ++r) {
      const TXLSRowInfo* info = rows_.Find(r);
      if (!info || info->first_column < 0) continue;
      int c_end = std::min<int>(last_column, info->last_column);
      for (int c = std::max<int>(first_column, info->first_column); c <= c_end; ++c) {
        TXLSCellRef* cell = cells_.Find(r, c);
        if (!cell) continue;
        if (cell->merged) {
          const TXLSMerge* merge = MergeOf(r, c);
          if (merge && (merge->first_row != r || merge->first_column != c)) continue;
        }
        SetCellFormat(cell, derive(cell->format));
      }
    }
    return;
  }
  for (int r = first_row; r <= last_row; ++r) {
    for (int c = first_column; c <= last_column; ++c) {
      // Every position of such a span gets a cell, whether or not it held one.
      TXLSCellRef* cell = GetOrCreateCell(r, c);
      if (cell->merged) {
        const TXLSMerge* merge = MergeOf(r, c);
        if (merge && (merge->first_row != r || merge->first_column != c)) continue;
      }
      SetCellFormat(cell, derive(cell->format));
    }
  }
}

void IXLSWorksheet::SetNumberFormat(int first_row, int first_column, int last_row, int last_column,
                                    std::u16string_view text) {
  // The number format text is interned once; each derived record gets its index and has its
  // number-format flag set.
  int index = workbook_->Formats().NumberFormats().Intern(text);
  ChangeFormats(first_row, first_column, last_row, last_column, [index](TXLSFormatRecord record) {
    record.number_format = index;
    record.used_attributes |= kXlsUsedNumberFormat;
    return record;
  });
}

void IXLSWorksheet::SetFont(int first_row, int first_column, int last_row, int last_column,
                            std::optional<std::uint16_t> height, std::optional<bool> bold) {
  TXLSXFList& formats = workbook_->Formats();
  ChangeFormats(first_row, first_column, last_row, last_column,
                [&formats, height, bold](TXLSFormatRecord record) {
                  int effective = record.font;
                  // A record that neither uses nor names a font of its own and is not a style
                  // starts from its parent's font, so that fields other than the changed ones
                  // carry over from that font.
                  if (!(record.used_attributes & kXlsUsedFont) && record.font == 0 &&
                      !record.IsStyle() && record.parent < formats.Count()) {
                    effective = formats.At(record.parent).font;
                  }
                  TXLSFontRecord font = formats.Fonts().At(effective);
                  if (height) font.height = *height;
                  if (bold) font.bold = *bold;
                  record.font = formats.Fonts().Intern(font);
                  record.used_attributes |= kXlsUsedFont;
                  return record;
                });
}

void IXLSWorksheet::SetColumnWidth(int first_column, int last_column, double width) {
  // Converted once; each column in the span gets the same units.
  std::uint16_t units = XlsColumnWidthToUnits(width);
  for (int c = first_column; c <= last_column; ++c) ColumnForUpdate(c).width = units;
}

double IXLSWorksheet::ColumnWidth(int column) const {
  const TXLSColumnInfo& info = columns_[column];
  // A column never touched reports the sheet's default width.
  return XlsColumnUnitsToWidth(info.exists ? info.width : default_column_width_);
}

// ---------------------------------------------------------------- names

TXLSCustomName* TXLSCustomNames::Add(std::u16string_view name, std::uint32_t sheet_id) {
  // Sheet id 0 means the workbook-level list, any other id that sheet's own list. A name already
  // present in the same list gives nullptr. Numbers rise across all lists until Clear.
  auto& list = sheet_id == 0 ? global_ : local_[sheet_id];
  for (const auto& existing : list) {
    if (existing->Name() == name) return nullptr;
  }
  list.push_back(std::make_unique<TXLSCustomName>(std::u16string(name), next_number_++, sheet_id));
  return list.back().get();
}

void TXLSCustomNames::Clear() {
  builtin_.clear();
  global_.clear();
  local_.clear();
  next_number_ = 1;
}

// ---------------------------------------------------------------- workbook

TXLSWorkbook::TXLSWorkbook() : sheets_(this), palette_(kDefaultPalette) {}
TXLSWorkbook::~TXLSWorkbook() = default;

std::uint32_t TXLSWorkbook::SheetIdByName(std::u16string_view name) const {
  const IXLSWorksheet* sheet = sheets_.ByName(name);
  // 0 when no sheet has that name.
  return sheet ? sheet->Id() : 0;
}

const std::u16string* TXLSWorkbook::SheetNameById(std::uint32_t id) const {
  const IXLSWorksheet* sheet = sheets_.ById(id);
  return sheet ? &sheet->Name() : nullptr;
}

int TXLSWorkbook::SheetIndexById(std::uint32_t id) const {
  const IXLSWorksheet* sheet = sheets_.ById(id);
  // 0-based index; -1 when no sheet has that id.
  return sheet ? sheet->Position() - 1 : -1;
}

// A new view each call, reading the names live from this workbook.
std::shared_ptr<IXLSNames> TXLSWorkbook::Names() { return std::make_shared<TXLSNames>(this); }

bool TXLSWorkbook::SetNameRefersTo(TXLSCustomName* name, std::u16string_view text) {
  // The leading "=" is optional. When compilation fails, the name keeps its previous formula.
  if (!text.empty() && text[0] == u'=') text.remove_prefix(1);
  std::optional<TXLSFormula> formula = XlsCompileFormula(text, *this, /*require_sheet=*/true);
  if (!formula) return false;
  name->SetFormula(std::move(formula));
  return true;
}

void TXLSWorkbook::ResetContent() {
  // Sheets are dropped, but their id counter keeps running, so ids given out later never repeat
  // earlier ones.
  sheets_.Clear();
  formats_.Reset();
  strings_.Reset();
  names_.Clear();
  carried_over_ = TXLSCarriedOver{};
  date_system_ = 0;
  reference_mode_ = 1;
  palette_ = kDefaultPalette;
  structure_protected_ = false;
  password_hash_ = 0;
}

}  // namespace velmora
