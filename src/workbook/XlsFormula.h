#pragma once
// Formulas: the compiler from formula text to tokens, the text renderer and
// the encoder into [MS-XLS] formula tokens (ptg) for BIFF8 and BIFF5.
// FORMAT.md lists the accepted syntax.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// What the formula code needs to know about the sheets of a workbook.
class IXLSSheetDirectory {
 public:
  virtual ~IXLSSheetDirectory() = default;
  // Id of the sheet with exactly this name; 0 when there is none.
  virtual std::uint32_t SheetIdByName(std::u16string_view name) const = 0;
  // Name of the sheet with this id; nullptr when it no longer exists.
  virtual const std::u16string* SheetNameById(std::uint32_t id) const = 0;
  // 0-based position of the sheet with this id; -1 when it no longer exists.
  virtual int SheetIndexById(std::uint32_t id) const = 0;
};

struct TXLSCellAddress {
  std::uint16_t row = 0;    // 0-based
  std::uint8_t column = 0;  // 0-based
  bool row_relative = true;
  bool column_relative = true;
  bool operator==(const TXLSCellAddress&) const = default;
};

enum class TXLSTokenKind : std::uint8_t {
  kNumber,
  kString,
  kBoolean,
  kMissingArgument,
  kReference,       // one cell; `sheet_first` 0 = the formula's own sheet
  kArea,            // a rectangle `first`:`last`
  kReferenceError,  // a reference whose sheet is gone (#REF!)
  kBinary,          // `ptg` is the operator's ptg id
  kUnaryPlus,
  kUnaryMinus,
  kPercent,
  kParentheses,
  kFunction,  // `function` with `argument_count` arguments
};

// Reference class of a reference token: kValue inside expressions, kReference
// as an argument of the aggregating functions and in defined names.
enum class TXLSTokenClass : std::uint8_t { kReference = 0x20, kValue = 0x40 };

struct TXLSToken {
  TXLSTokenKind kind = TXLSTokenKind::kNumber;
  TXLSTokenClass token_class = TXLSTokenClass::kValue;
  std::uint8_t ptg = 0;             // kBinary
  std::uint8_t argument_count = 0;  // kFunction
  std::uint16_t function = 0;       // kFunction: [MS-XLS] function number
  bool boolean = false;
  double number = 0;
  std::u16string text;            // kString
  TXLSCellAddress first;          // kReference, kArea
  TXLSCellAddress last;           // kArea
  std::uint32_t sheet_first = 0;  // sheet ids; 0 = no sheet named
  std::uint32_t sheet_last = 0;

  bool operator==(const TXLSToken&) const = default;
};

// A compiled formula, tokens in reverse Polish order.
struct TXLSFormula {
  std::vector<TXLSToken> tokens;
};

// Compiles `text` (without its leading "="). `require_sheet` demands a sheet
// on every reference (defined names have no sheet of their own), and makes a
// formula of one reference a reference-class token. Returns nullopt when the
// text is not a formula this compiler accepts.
std::optional<TXLSFormula> XlsCompileFormula(std::u16string_view text,
                                             const IXLSSheetDirectory& sheets,
                                             bool require_sheet = false);

// The formula as text, without a leading "=". References on a sheet are
// written 'Name'!$A$1, 'First':'Last'!$A$1:$B$2; unresolved sheets as #REF!.
std::u16string XlsRenderFormula(const TXLSFormula& formula, const IXLSSheetDirectory& sheets);

// The parts one after another.
std::u16string XlsJoin(std::initializer_list<std::u16string_view> parts);

// Cell name of a 0-based position: "A1", "AZ5000", "IV65536".
std::u16string XlsCellName(int row, int column);
// Column letters of a 0-based column.
std::u16string XlsColumnLetters(int column);

// Sheet-reference (XTI) table of a BIFF8 file: pairs of 0-based sheet
// positions, in order of first use.
class TXLSExternSheets {
 public:
  // Index of the pair, added when new.
  std::uint16_t IndexOf(int first_sheet, int last_sheet);
  const std::vector<std::pair<int, int>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<int, int>> pairs_;
};

// Token bytes of `formula` (without the length field). `biff8` selects the
// BIFF8 token layouts, else BIFF5; `extern_sheets` collects BIFF8 sheet pairs
// (BIFF5 references point at the EXTERNSHEET record of their first sheet).
// References that a format cannot hold (a vanished sheet; rows beyond 16384
// in BIFF5) are written as #REF! errors. Throws std::runtime_error for a
// string longer than 255 characters.
std::vector<std::uint8_t> XlsEncodeFormula(const TXLSFormula& formula,
                                           const IXLSSheetDirectory& sheets, bool biff8,
                                           TXLSExternSheets* extern_sheets);

// Registers every sheet pair `formula` refers to, in encoding order.
void XlsCollectExternSheets(const TXLSFormula& formula, const IXLSSheetDirectory& sheets,
                            TXLSExternSheets* extern_sheets);

}  // namespace velmora
