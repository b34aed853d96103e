#pragma once
// Internal to the workbook reader, not for callers: the records of one
// worksheet substream, its cells and formula cells among them.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "workbook/XlsReadState.h"
#include "workbook/XlsRecordStream.h"

namespace velmora {

class TXlsSheetReader {
 public:
  explicit TXlsSheetReader(TXlsReadState& state) : state_(state) {}

  // A worksheet substream begins; its records go to `sheet`.
  void Begin(IXLSWorksheet* sheet);
  // One record of the sheet but BOF and EOF.
  void Record(const TXLSRecord& r);
  // The sheet's EOF: its merges are placed.
  void End();

 private:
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

  void SetSharedString(int row, int column, std::uint16_t xf, std::uint32_t index);
  TXLSCellRef* Cell(int row, int column, std::uint16_t file_xf);
  double DateAdjusted(double value, const TXLSCellRef* cell) const;
  void SetNumber(int row, int column, std::uint16_t xf, double value);
  void SetText(int row, int column, std::uint16_t xf, std::u16string_view text);
  static void SplitHeader(std::u16string_view text, std::u16string (&parts)[3]);
  void Row(std::span<const std::uint8_t> b);
  void ColInfo(std::span<const std::uint8_t> b);
  static TCachedResult CachedResult(const std::uint8_t* p);
  void Formula(std::span<const std::uint8_t> b);
  void StoreFormula(TXLSCellRef* cell, std::optional<TXLSFormula> formula, TCachedResult result,
                    bool string_follows);
  void StringResult(std::span<const std::uint8_t> b);
  std::optional<TXLSFormula> FromShared(const TPendingFormula& pending);
  void Shared(std::span<const std::uint8_t> b, bool array);
  // Records carried through unchanged (see FORMAT.md for which and when).
  void Keep(const TXLSRecord& r, TXLSKeptRecords* to);
  bool TokensCarry(std::span<const std::uint8_t> tokens) const;
  bool ConditionalFormatCarries(std::span<const std::uint8_t> b) const;
  bool ValidationCarries(std::span<const std::uint8_t> b) const;
  void CloseConditionalFormat();

 public:
  // An embedded chart begins in the sheet (its substream is skipped).
  void EmbeddedChart() { embedded_chart_ = true; }

 private:
  TXlsReadState& state_;
  IXLSWorksheet* sheet_ = nullptr;
  std::map<std::pair<int, int>, TSharedFormula> shared_;
  std::map<std::pair<int, int>, std::vector<TPendingFormula>> pending_;  // by base cell
  std::vector<TXLSMerge> merges_;
  TXLSCellRef* string_result_ = nullptr;  // formula cell whose STRING may follow
  // Kept records of the sheet: drawings and comments; conditional formats
  // (a CONDFMT with its CF records, dropped whole when one CF cannot be
  // carried) and hyperlinks in file order; validations (DVAL and every DV,
  // dropped together likewise).
  TXLSKeptRecords drawings_;
  TXLSKeptRecords after_window_;
  TXLSKeptRecords before_columns_;
  TXLSKeptRecords cond_format_;
  bool cond_format_ok_ = false;
  TXLSKeptRecords validations_;
  bool validations_ok_ = true;
  bool embedded_chart_ = false;
};

}  // namespace velmora
