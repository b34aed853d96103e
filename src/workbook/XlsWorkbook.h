#pragma once
// The in-memory workbook: TXLSWorkbook with its sheets, sparse cell stores,
// format tables, shared strings and defined names, driven through the
// IXLS... interfaces. Callers address rows and columns 1-based; inside, they
// are 0-based.
//
// Ownership: the workbook owns its sheets, tables and names; a sheet owns its
// cells and settings. IXLSRange, IXLSFont, IXLSNames and IXLSName are small
// views created per call that hold plain pointers into the workbook: a view
// must not outlive its workbook. A workbook and everything reached from it is
// used by one thread at a time; it takes no locks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "workbook/Cfb.h"
#include "workbook/XlsFormats.h"
#include "workbook/XlsFormula.h"
#include "workbook/XlsResult.h"
#include "workbook/XlsValue.h"

namespace velmora {

class TXLSWorkbook;
class IXLSWorksheet;
class IXLSRange;
class IXLSFont;
class IXLSNames;
class IXLSName;

// Raised by range operations ("Invalid row/column index").
class TXLSException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kXlsMaxRows = 65536;
inline constexpr int kXlsMaxColumns = 256;
inline constexpr int kXlsFormatBiff5 = 1;
inline constexpr int kXlsFormatBiff8 = 2;
inline constexpr int kXlsDefaultColumnWidth = 2340;         // 1/256 of a character
inline constexpr std::uint16_t kXlsDefaultRowHeight = 255;  // twips

enum class TXLSCellKind : std::uint8_t {
  kBlank = 0,
  kText = 1,
  kNumber = 2,
  kDate = 3,
  kBoolean = 4,
  kFormula = 5,
};

// The result a formula cell carries from the file it was read from (the
// model has no calculator): kNumber, kBoolean (1.0/0.0) and kError (the error
// code) in the cell's value, kText as a shared string in the cell's string.
enum class TXLSFormulaResult : std::uint8_t { kNone = 0, kNumber, kText, kBoolean, kError };

struct TXLSCellRef {
  double value = 0;           // number, DateSerial, or 1.0/0.0 for a boolean
  std::int32_t format = 0;    // format record index; <= 0: no own format
  std::uint32_t string = 0;   // shared string number (kText, or a kText result); 0 = none
  std::uint32_t formula = 0;  // 1-based slot in the sheet's formula table (kFormula)
  std::uint16_t row = 0;
  std::uint8_t column = 0;
  TXLSCellKind kind = TXLSCellKind::kBlank;
  bool merged = false;                                  // part of a merged rectangle
  TXLSFormulaResult result = TXLSFormulaResult::kNone;  // kFormula only
};

struct TXLSRowInfo {
  std::int32_t format = 0;
  std::int16_t first_column = -1;  // first used column, -1 when none
  std::int16_t last_column = -1;
  std::uint16_t height = kXlsDefaultRowHeight;  // twips
  std::uint8_t outline_level = 0;               // 0 to 7
  bool exists = false;
  bool height_set = false;
  bool set_by_caller = false;
  bool has_format = false;
  bool hidden = false;
};

struct TXLSColumnInfo {
  std::uint16_t width = kXlsDefaultColumnWidth;  // 1/256 of a character
  std::int32_t format = 0;                       // 0 = none
  std::uint8_t outline_level = 0;
  bool hidden = false;
  bool exists = false;
  bool SameSettings(const TXLSColumnInfo& o) const {
    return width == o.width && format == o.format && outline_level == o.outline_level &&
           hidden == o.hidden;
  }
};

// Four-level sparse table of cells: row / 256 -> row % 256 -> column / 32 ->
// column % 32. Blocks of 32 columns keep a typical row (a few dozen
// columns) at one or two 128-byte blocks. Levels are allocated on first use;
// cells live in chunks that never move, so a TXLSCellRef* stays valid while
// the heap lives.
class TXLSCellHeap {
 public:
  TXLSCellHeap();
  ~TXLSCellHeap();
  TXLSCellHeap(const TXLSCellHeap&) = delete;
  TXLSCellHeap& operator=(const TXLSCellHeap&) = delete;

  TXLSCellRef* Find(int row, int column) const {
    const TRowGroup* group = groups_[row >> 8].get();
    if (!group) return nullptr;
    const TColumnBlock* block = group->blocks[row & 0xFF][column >> kBlockBits].get();
    if (!block) return nullptr;
    std::uint32_t slot = block->slots[column & (kBlockColumns - 1)];
    return slot ? CellAt(slot - 1) : nullptr;
  }
  // The cell, created blank without format when absent; `created` tells which.
  TXLSCellRef* GetOrCreate(int row, int column, bool* created);

  std::size_t Count() const { return count_; }
  int FirstRow() const { return first_row_; }  // used rectangle; -1 when empty
  int LastRow() const { return last_row_; }
  int FirstColumn() const { return first_column_; }
  int LastColumn() const { return last_column_; }
  void Clear();

 private:
  static constexpr int kChunkBits = 12;
  static constexpr int kBlockBits = 5;
  static constexpr int kBlockColumns = 1 << kBlockBits;
  struct TColumnBlock {
    std::uint32_t slots[kBlockColumns] = {};  // cell number + 1; 0 = no cell
  };
  struct TRowGroup {
    std::unique_ptr<TColumnBlock> blocks[256][256 / kBlockColumns];
  };
  // A chunk is raw storage for 1 << kChunkBits cells; a cell is constructed
  // when it is created, so a new chunk is not written over in advance.
  struct TChunk {
    alignas(TXLSCellRef) std::byte bytes[sizeof(TXLSCellRef) << kChunkBits];
  };
  static_assert(std::is_trivially_destructible_v<TXLSCellRef>);
  TXLSCellRef* CellAt(std::uint32_t number) const {
    return reinterpret_cast<TXLSCellRef*>(chunks_[number >> kChunkBits]->bytes) +
           (number & ((1u << kChunkBits) - 1));
  }

  std::array<std::unique_ptr<TRowGroup>, 256> groups_;
  std::vector<std::unique_ptr<TChunk>> chunks_;
  std::uint32_t count_ = 0;
  int first_row_ = -1, last_row_ = -1, first_column_ = -1, last_column_ = -1;
};

// A cell's Value read without copying its text: the same type and contents
// as IXLSWorksheet::CellValue gives, with Text() a view into the workbook's
// shared string table, valid until the next change to the workbook's cells
// or strings. For reading many cells where a TXLSValue per cell would copy
// every text.
class TXLSCellView {
 public:
  using TType = TXLSValue::TType;
  TXLSCellView() = default;
  explicit TXLSCellView(double number) : type_(TType::kNumber), number_(number) {}
  explicit TXLSCellView(TXLSDate date) : type_(TType::kDate), number_(date.days) {}
  explicit TXLSCellView(bool boolean) : type_(TType::kBoolean), number_(boolean ? 1 : 0) {}
  explicit TXLSCellView(TXLSErrorValue error) : type_(TType::kError), number_(error.code) {}
  explicit TXLSCellView(std::u16string_view text) : type_(TType::kText), text_(text) {}

  TType Type() const { return type_; }
  bool IsEmpty() const { return type_ == TType::kEmpty; }
  // Accessors; each requires the matching Type().
  double Number() const { return number_; }
  TXLSDate Date() const { return TXLSDate{number_}; }
  bool Boolean() const { return number_ != 0; }
  std::u16string_view Text() const { return text_; }
  TXLSErrorValue Error() const { return TXLSErrorValue{static_cast<std::uint8_t>(number_)}; }
  // The same as a TXLSValue, the text copied.
  TXLSValue ToValue() const;

 private:
  TType type_ = TType::kEmpty;
  double number_ = 0;
  std::u16string_view text_;
};

class TXLSRowInfoList {
 public:
  TXLSRowInfoList();
  ~TXLSRowInfoList();
  TXLSRowInfo* Find(int row) const {
    auto* block = blocks_[row >> 8].get();
    if (!block) return nullptr;
    TXLSRowInfo* info = &(*block)[row & 0xFF];
    return info->exists ? info : nullptr;
  }
  TXLSRowInfo& GetOrCreate(int row);
  int FirstRow() const { return first_; }  // -1 when no row has settings
  int LastRow() const { return last_; }
  TXLSRowInfo& Default() { return default_; }
  const TXLSRowInfo& Default() const { return default_; }
  void Clear();

 private:
  std::array<std::unique_ptr<std::array<TXLSRowInfo, 256>>, 256> blocks_;
  int first_ = -1, last_ = -1;
  TXLSRowInfo default_;
};

// A merged rectangle, 0-based and inclusive.
struct TXLSMerge {
  int first_row = 0, first_column = 0, last_row = 0, last_column = 0;
};

// Page settings written with each sheet; this system keeps the defaults.
struct TXLSPageSetup {
  std::uint16_t paper_size = 0;
  std::uint16_t scale = 100;
  double header_margin = 0.5, footer_margin = 0.5;  // inches
  double top_margin = 1.0, bottom_margin = 1.0, left_margin = 0.75, right_margin = 0.75;
  bool fit_to_pages = false;
  bool print_headers = false;
  bool print_gridlines = true;
  bool center_horizontally = false, center_vertically = false;
  std::u16string header[3];  // left, centre, right
  std::u16string footer[3];
  std::vector<int> row_breaks, column_breaks;
};

// How a sheet is shown: the window options, the first visible cell, and the
// panes and selections as a file had them (kept, not interpreted).
struct TXLSSheetView {
  // Window options besides "selected" and "shown" (which come from the
  // sheet's state): headers, gridlines, zeros and outline symbols shown,
  // automatic gridline colour.
  static constexpr std::uint16_t kShowGridlines = 0x0002;
  static constexpr std::uint16_t kFrozen = 0x0008;
  static constexpr std::uint16_t kShowZeros = 0x0010;
  static constexpr std::uint16_t kStateBits = 0x0600;  // selected, shown
  std::uint16_t options = 0x00B6;
  std::uint16_t top_row = 0;
  std::uint16_t left_column = 0;
  std::uint16_t gridline_color = 64;                  // palette index
  std::vector<std::uint8_t> pane;                     // a PANE body; empty: no panes
  std::vector<std::vector<std::uint8_t>> selections;  // SELECTION bodies; none: A1
};

// A sheet's protection besides its on/off switch: the password hash and the
// settings a file stored with it.
struct TXLSSheetProtection {
  std::uint16_t password_hash = 0;
  int scenarios = 1;                         // SCENPROTECT; -1: not written
  int objects = 1;                           // OBJPROTECT; -1: not written
  std::vector<std::uint8_t> feature_header;  // a FEATHEADR body; empty: the default one
};

// Records that the model does not interpret, kept as a file had them
// (headers and CONTINUE records included) to be written back unchanged.
class TXLSKeptRecords {
 public:
  // Appends one record as it stood: `id` with `body` (at most one record's
  // room; CONTINUE parts are appended one by one).
  void Append(std::uint16_t id, std::span<const std::uint8_t> body) {
    const std::uint8_t header[4] = {
        static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
        static_cast<std::uint8_t>(body.size()), static_cast<std::uint8_t>(body.size() >> 8)};
    bytes_.insert(bytes_.end(), header, header + 4);
    bytes_.insert(bytes_.end(), body.begin(), body.end());
  }
  void Append(const TXLSKeptRecords& other) {
    bytes_.insert(bytes_.end(), other.bytes_.begin(), other.bytes_.end());
  }
  const std::vector<std::uint8_t>& Bytes() const { return bytes_; }
  bool Empty() const { return bytes_.empty(); }
  void Clear() { bytes_.clear(); }

 private:
  std::vector<std::uint8_t> bytes_;
};

// The workbook's sheet collection (a plain object owned by the workbook).
class IXLSWorkSheets {
 public:
  explicit IXLSWorkSheets(TXLSWorkbook* workbook);
  ~IXLSWorkSheets();
  IXLSWorkSheets(const IXLSWorkSheets&) = delete;
  IXLSWorkSheets& operator=(const IXLSWorkSheets&) = delete;

  // Appends a sheet named "Sheet" + (Count + 1), or the next free number.
  IXLSWorksheet* Add();
  // 1-based; nullptr outside 1..Count.
  IXLSWorksheet* Item(int position) const;
  int Count() const { return static_cast<int>(sheets_.size()); }

  IXLSWorksheet* ById(std::uint32_t id) const;
  IXLSWorksheet* ByName(std::u16string_view name) const;
  int ActiveIndex() const { return active_; }  // 0-based
  void SetActiveIndex(int index) { active_ = index; }
  void Clear();

 private:
  TXLSWorkbook* workbook_;
  std::vector<std::unique_ptr<IXLSWorksheet>> sheets_;
  int active_ = 0;
  std::uint32_t next_id_ = 1;
};

// One sheet (a plain object owned by the collection).
class IXLSWorksheet {
 public:
  IXLSWorksheet(TXLSWorkbook* workbook, std::u16string name, std::uint32_t id);
  ~IXLSWorksheet();
  IXLSWorksheet(const IXLSWorksheet&) = delete;
  IXLSWorksheet& operator=(const IXLSWorksheet&) = delete;

  const std::u16string& Name() const { return name_; }
  // Ignored unless shorter than 32 characters, not empty, free of []:*?/\ and
  // different from every other sheet's name.
  void SetName(std::u16string_view name);
  // The rectangle of two A1 corners (invalid corners read as A1).
  std::shared_ptr<IXLSRange> Range(std::u16string_view first, std::u16string_view last);
  // 1-based inclusive corners; out-of-sheet values raise "Invalid row/column index".
  std::shared_ptr<IXLSRange> RangeAt(int first_row, int first_column, int last_row,
                                     int last_column);
  // The whole sheet, A1:IV65536.
  std::shared_ptr<IXLSRange> Cells();

  // ---- used by the writer and reader (0-based positions) ----
  int Position() const { return position_; }  // 1-based
  std::uint32_t Id() const { return id_; }
  int Visibility() const { return visibility_; }
  void SetVisibility(int visibility) { visibility_ = visibility; }
  bool Selected() const { return selected_; }
  void SetSelected(bool selected) { selected_ = selected; }
  int Zoom() const { return zoom_; }
  void SetZoom(int zoom) { zoom_ = zoom; }
  bool Protected() const { return protected_; }
  void SetProtected(bool is_protected) { protected_ = is_protected; }
  TXLSSheetProtection& Protection() { return protection_; }
  const TXLSSheetProtection& Protection() const { return protection_; }
  TXLSSheetView& View() { return view_; }
  const TXLSSheetView& View() const { return view_; }
  // Drawings and comments (written after the cell table), and hyperlinks,
  // conditional formats and validations (after the window settings), kept
  // from the file the sheet was read from; written in that file's format
  // only.
  TXLSKeptRecords& KeptDrawings() { return kept_drawings_; }
  TXLSKeptRecords& KeptAfterWindow() { return kept_after_window_; }
  // The autofilter's records (before the column settings).
  TXLSKeptRecords& KeptBeforeColumns() { return kept_before_columns_; }
  std::u16string& CodeName() { return code_name_; }
  TXLSPageSetup& PageSetup() { return page_setup_; }
  const TXLSPageSetup& PageSetup() const { return page_setup_; }
  std::uint16_t DefaultColumnWidth() const { return default_column_width_; }
  // The DEFCOLWIDTH value in characters, and whether the file had its own
  // STANDARDWIDTH.
  std::uint16_t DefaultColumnCharacters() const { return default_column_characters_; }
  void SetDefaultColumnCharacters(std::uint16_t characters) {
    default_column_characters_ = characters;
  }
  bool StandardWidthRead() const { return standard_width_read_; }
  void SetStandardWidthRead(bool read) { standard_width_read_ = read; }
  // Width given to columns created afterwards (1/256 of a character).
  void SetDefaultColumnWidth(std::uint16_t units) { default_column_width_ = units; }

  TXLSCellHeap& CellHeap() { return cells_; }
  const TXLSCellHeap& CellHeap() const { return cells_; }
  TXLSRowInfoList& Rows() { return rows_; }
  const TXLSRowInfoList& Rows() const { return rows_; }
  const TXLSColumnInfo& Column(int column) const { return columns_[column]; }
  TXLSColumnInfo& ColumnForUpdate(int column);
  const TXLSFormula* Formula(const TXLSCellRef& cell) const;
  // Whether any formula cell may exist (a slot of the formula table is in use).
  bool HasFormulas() const { return formulas_.size() > free_formulas_.size(); }
  const std::vector<TXLSMerge>& Merges() const { return merges_; }
  // The merge covering a cell whose `merged` flag is set; nullptr otherwise.
  const TXLSMerge* MergeOf(int row, int column) const;

  // Cell at a 0-based position, created with its row's or column's format.
  TXLSCellRef* GetOrCreateCell(int row, int column);
  // Assigns one value to one cell by the Value rules (no change count).
  void AssignCell(TXLSCellRef* cell, const TXLSValue& value);
  // The Value of one cell (empty when absent).
  TXLSValue CellValue(int row, int column) const;
  // The same without copying text; see TXLSCellView for how long it lasts.
  TXLSCellView CellView(int row, int column) const;
  // The effective format record of a position.
  int EffectiveFormat(int row, int column) const;
  // Merges a rectangle (0-based, inclusive); false when it overlaps a merge.
  bool Merge(const TXLSMerge& merge);
  // Gives a cell a format record, moving the use counts.
  void SetCellFormat(TXLSCellRef* cell, int format);
  // Makes a cell a text cell holding exactly `text` (no formula or
  // apostrophe rules); a line feed gives its format the wrap flag.
  void SetCellText(TXLSCellRef* cell, std::u16string_view text);
  // The same with a string already in the shared string table (one more use).
  void SetCellString(TXLSCellRef* cell, std::uint32_t number);
  // Makes a cell a formula cell with already compiled tokens and the result
  // the file carried (`result_text` for TXLSFormulaResult::kText, else
  // `result_value`). Merged cells other than the top-left one are left alone.
  void SetCellFormula(TXLSCellRef* cell, TXLSFormula formula, TXLSFormulaResult result,
                      double result_value, std::u16string_view result_text);

  // Setting an attribute: derives each cell's new record with `change`.
  template <typename TChange>
  void ChangeFormats(int first_row, int first_column, int last_row, int last_column,
                     const TChange& change);
  void SetNumberFormat(int first_row, int first_column, int last_row, int last_column,
                       std::u16string_view text);
  void SetFont(int first_row, int first_column, int last_row, int last_column,
               std::optional<std::uint16_t> height, std::optional<bool> bold);
  void SetColumnWidth(int first_column, int last_column, double width);
  // Width of a column in characters.
  double ColumnWidth(int column) const;

 private:
  friend class IXLSWorkSheets;
  void ReleaseContent(TXLSCellRef* cell);
  // Makes a released cell a text cell (wrap flag for line feeds).
  void StoreText(TXLSCellRef* cell, std::u16string_view text);
  // Gives a text cell's format the wrap flag when its text has a line feed.
  void WrapLines(TXLSCellRef* cell);
  std::uint32_t AddFormula(TXLSFormula formula);

  TXLSWorkbook* workbook_;
  std::u16string name_;
  int position_ = 0;
  std::uint32_t id_;
  int visibility_ = 0;  // 0 visible, 1 hidden, 2 very hidden
  bool selected_ = false;
  int zoom_ = 100;
  bool protected_ = false;
  TXLSSheetProtection protection_;
  TXLSSheetView view_;
  TXLSKeptRecords kept_drawings_;
  TXLSKeptRecords kept_after_window_;
  std::u16string code_name_;
  std::uint16_t default_column_width_ = kXlsDefaultColumnWidth;
  std::uint16_t default_column_characters_ = 8;
  bool standard_width_read_ = false;
  TXLSKeptRecords kept_before_columns_;
  TXLSPageSetup page_setup_;
  TXLSCellHeap cells_;
  TXLSRowInfoList rows_;
  std::array<TXLSColumnInfo, kXlsMaxColumns> columns_;
  std::vector<std::unique_ptr<TXLSFormula>> formulas_;
  std::vector<std::uint32_t> free_formulas_;
  std::vector<TXLSMerge> merges_;
  std::shared_ptr<IXLSRange> cells_range_;
};

// A rectangle of one sheet.
class IXLSRange {
 public:
  virtual ~IXLSRange() = default;
  // One cell, 1-based relative to the top-left cell; raises
  // TXLSException("Invalid row/column index") outside the sheet.
  virtual std::shared_ptr<IXLSRange> Item(int row, int column) = 0;
  virtual void SetValue(const TXLSValue& value) = 0;
  // One cell: its value; several: a two-dimensional array.
  virtual TXLSValue Value() = 0;
  virtual std::shared_ptr<IXLSFont> Font() = 0;
  // Width in characters; values above 255 are taken as 255.
  virtual void SetColumnWidth(double width) = 0;
  virtual double ColumnWidth() = 0;
  virtual std::u16string NumberFormat() = 0;
  virtual void SetNumberFormat(std::u16string_view text) = 0;

  // 0-based inclusive rectangle.
  virtual int FirstRow() const = 0;
  virtual int FirstColumn() const = 0;
  virtual int LastRow() const = 0;
  virtual int LastColumn() const = 0;
};

// The font of a range's cells.
class IXLSFont {
 public:
  virtual ~IXLSFont() = default;
  virtual void SetSize(float points) = 0;
  virtual float Size() = 0;  // of the top-left position
  virtual void SetBold(bool bold) = 0;
  virtual bool Bold() = 0;
};

class IXLSName {
 public:
  virtual ~IXLSName() = default;
  virtual std::u16string Name() = 0;
  // "=" + the reference formula as text; empty without a formula.
  virtual std::u16string RefersTo() = 0;
};

// The workbook-level defined names.
class IXLSNames {
 public:
  virtual ~IXLSNames() = default;
  // A number selects by 1-based position, anything else by exact name text.
  virtual std::shared_ptr<IXLSName> Item(const TXLSValue& index) = 0;
  virtual int Count() = 0;
};

class TXLSCustomName {
 public:
  TXLSCustomName(std::u16string name, std::uint32_t number, std::uint32_t sheet_id)
      : name_(std::move(name)), number_(number), sheet_id_(sheet_id) {}
  const std::u16string& Name() const { return name_; }
  std::uint32_t Number() const { return number_; }     // unique in the workbook
  std::uint32_t SheetId() const { return sheet_id_; }  // 0: workbook-level
  bool Hidden() const { return hidden_; }
  void SetHidden(bool hidden) { hidden_ = hidden; }
  const std::optional<TXLSFormula>& Formula() const { return formula_; }
  void SetFormula(std::optional<TXLSFormula> formula) { formula_ = std::move(formula); }
  // The built-in name's code (6 print area, 7 print titles, 13 the filter
  // range, ...); 0 for a defined name.
  std::uint8_t Builtin() const { return builtin_; }
  void SetBuiltin(std::uint8_t code) { builtin_ = code; }

 private:
  std::u16string name_;
  std::uint32_t number_;
  std::uint32_t sheet_id_;
  bool hidden_ = false;
  std::uint8_t builtin_ = 0;
  std::optional<TXLSFormula> formula_;
};

// Defined names: a workbook-level list and one list per sheet id.
class TXLSCustomNames {
 public:
  // Adds a name (sheet_id 0: workbook level); nullptr when that list has it.
  TXLSCustomName* Add(std::u16string_view name, std::uint32_t sheet_id = 0);
  const std::vector<std::unique_ptr<TXLSCustomName>>& WorkbookNames() const { return global_; }
  const std::map<std::uint32_t, std::vector<std::unique_ptr<TXLSCustomName>>>& LocalNames() const {
    return local_;
  }
  // Built-in names read from a file (print areas and titles, filter ranges),
  // kept apart from the defined names callers see and written after them.
  TXLSCustomName* AddBuiltin(std::uint8_t code, std::uint32_t sheet_id) {
    builtin_.push_back(std::make_unique<TXLSCustomName>(std::u16string(1, char16_t{code}),
                                                        next_number_++, sheet_id));
    builtin_.back()->SetBuiltin(code);
    return builtin_.back().get();
  }
  const std::vector<std::unique_ptr<TXLSCustomName>>& BuiltinNames() const { return builtin_; }
  void Clear();

 private:
  std::vector<std::unique_ptr<TXLSCustomName>> builtin_;
  std::vector<std::unique_ptr<TXLSCustomName>> global_;
  std::map<std::uint32_t, std::vector<std::unique_ptr<TXLSCustomName>>> local_;
  std::uint32_t next_number_ = 1;
};

// What an opened file carried that the model keeps but does not interpret.
struct TXLSCarriedOver {
  std::optional<TCfbNode> macro_storage;  // the "_VBA_PROJECT_CUR" storage
  std::optional<TCfbNode> controls;       // the "Ctls" stream
  std::u16string code_name;               // the workbook's CODENAME
  // The drawing group (MSODRAWINGGROUP and its CONTINUE records) of a file
  // whose sheets keep drawings.
  TXLSKeptRecords drawing_group;
};

class IXLSWorkbook {
 public:
  virtual ~IXLSWorkbook() = default;
  virtual IXLSWorkSheets* Worksheets() = 0;
  // Does nothing; 1.
  virtual int Close() = 0;
  // Results (XlsResult.h) as XlsWriteFile gives them: kXlsOk; kXlsFailed for
  // an empty or blank name or a failed write; kXlsCannotCreate when the file
  // cannot be created; kXlsNotWorkbook when the container cannot be made.
  virtual int SaveAs(std::u16string_view file_name) = 0;
  // SaveAs to the remembered name and format; kXlsNoFileName when there is
  // none.
  virtual int Save() = 0;
  virtual std::shared_ptr<IXLSNames> Names() = 0;
  // Results as XlsReadFile gives them (XlsReader.h).
  virtual int Open(std::u16string_view file_name) = 0;
};

class TXLSWorkbook final : public IXLSWorkbook, public IXLSSheetDirectory {
 public:
  TXLSWorkbook();
  ~TXLSWorkbook() override;
  TXLSWorkbook(const TXLSWorkbook&) = delete;
  TXLSWorkbook& operator=(const TXLSWorkbook&) = delete;
  static std::shared_ptr<TXLSWorkbook> Create() { return std::make_shared<TXLSWorkbook>(); }

  IXLSWorkSheets* Worksheets() override { return &sheets_; }
  int Close() override { return 1; }
  int SaveAs(std::u16string_view file_name) override;
  int Save() override;
  std::shared_ptr<IXLSNames> Names() override;
  int Open(std::u16string_view file_name) override;

  // Writes in `format` (kXlsFormatBiff8 or kXlsFormatBiff5); remembers the
  // name and format on success.
  int SaveAs(std::u16string_view file_name, int format);

  // IXLSSheetDirectory
  std::uint32_t SheetIdByName(std::u16string_view name) const override;
  const std::u16string* SheetNameById(std::uint32_t id) const override;
  int SheetIndexById(std::uint32_t id) const override;

  TXLSXFList& Formats() { return formats_; }
  const TXLSXFList& Formats() const { return formats_; }
  TXLSStringTable& Strings() { return strings_; }
  const TXLSStringTable& Strings() const { return strings_; }
  TXLSCustomNames& CustomNames() { return names_; }
  const TXLSCustomNames& CustomNames() const { return names_; }
  TXLSCarriedOver& CarriedOver() { return carried_over_; }

  int DateSystem() const { return date_system_; }  // 0: 1900, 1: 1904
  void SetDateSystem(int date_system) { date_system_ = date_system; }
  int ReferenceMode() const { return reference_mode_; }
  int CodePage() const { return code_page_; }
  int DefaultSaveFormat() const { return default_save_format_; }
  int CurrentFormat() const { return current_format_; }
  void SetCurrentFormat(int format) { current_format_ = format; }
  const std::u16string& FileName() const { return file_name_; }
  int FileFormat() const { return file_format_; }
  const std::array<std::uint32_t, 56>& Palette() const { return palette_; }
  std::uint64_t ChangeCount() const { return change_count_; }
  void CountChange() { ++change_count_; }
  bool StructureProtected() const { return structure_protected_; }
  std::uint16_t PasswordHash() const { return password_hash_; }

  // ---- used by the reader ----
  // Discards sheets, names, strings, custom formats, fonts, format records,
  // protection and carried-over parts, and rebuilds the default tables.
  void ResetContent();
  void SetReferenceMode(int mode) { reference_mode_ = mode; }
  void SetStructureProtected(bool is_protected) { structure_protected_ = is_protected; }
  void SetPasswordHash(std::uint16_t hash) { password_hash_ = hash; }
  // Palette entry 0 is colour index 8; `rgb` is 0xRRGGBB.
  void SetPaletteEntry(int index, std::uint32_t rgb) {
    if (index >= 0 && index < static_cast<int>(palette_.size())) palette_[index] = rgb;
  }

  // Compiles a defined name's formula text (with or without "="); false when
  // it does not compile.
  bool SetNameRefersTo(TXLSCustomName* name, std::u16string_view text);

 private:
  IXLSWorkSheets sheets_;
  TXLSXFList formats_;
  TXLSStringTable strings_;
  TXLSCustomNames names_;
  TXLSCarriedOver carried_over_;
  std::u16string sheet_name_prefix_ = u"Sheet";
  int date_system_ = 0;
  int reference_mode_ = 1;
  int code_page_ = 1252;
  int default_save_format_ = kXlsFormatBiff8;
  int current_format_ = kXlsFormatBiff8;
  std::u16string file_name_;
  int file_format_ = 0;
  std::array<std::uint32_t, 56> palette_;
  std::uint64_t change_count_ = 0;
  bool structure_protected_ = false;
  std::uint16_t password_hash_ = 0;

  friend class IXLSWorkSheets;
};

// A1 reference -> 0-based row and column; false when invalid ("$" is not
// accepted).
bool XlsParseA1(std::u16string_view text, int* row, int* column);

// Column width in characters <-> stored units (1/256 of a character).
std::uint16_t XlsColumnWidthToUnits(double width);
double XlsColumnUnitsToWidth(std::uint16_t units);

}  // namespace velmora
