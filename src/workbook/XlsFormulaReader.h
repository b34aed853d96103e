#pragma once
// Decodes the formula token data (rgce) of a BIFF8 or BIFF5 file into the
// model's compiled formula, for cell formulas, shared and array formulas and
// defined names. Tokens the model cannot hold (names, arrays of constants,
// external references, error constants other than #REF!, range operators,
// functions of unknown arity) make the decode fail, so that the caller keeps
// the cell's result instead. Every length and index is checked against the
// token data; the result is always a well-formed expression (the stack never
// underflows and ends with one value).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "workbook/XlsFormula.h"

namespace velmora {

// One entry of a BIFF8 EXTERNSHEET table: the sheets (BOUNDSHEET positions,
// 0-based) a 3-D reference covers, or an external or deleted target.
struct TXLSExternSheetEntry {
  bool internal = false;  // refers to this workbook's sheets
  int first = -1;         // BOUNDSHEET positions; negative: a deleted sheet
  int last = -1;
};

// What a decode needs to know about the file being read.
struct TXLSFormulaContext {
  bool biff8 = true;
  // Model sheet id of each BOUNDSHEET position (0: not a sheet of the model).
  const std::vector<std::uint32_t>* sheet_ids = nullptr;
  // BIFF8 EXTERNSHEET entries (indexed by the 3-D tokens' ixti).
  const std::vector<TXLSExternSheetEntry>* extern_sheets = nullptr;
  // Cell the formula belongs to: relative tokens of shared formulas (ptgRefN,
  // ptgAreaN) are resolved against it. Only shared formulas accept them.
  int row = 0;
  int column = 0;
  bool shared = false;
};

// The formula the tokens describe; nullopt when they cannot be kept. Extra
// data after the expression (array constants' values) is ignored.
std::optional<TXLSFormula> XlsDecodeFormula(std::span<const std::uint8_t> tokens,
                                            const TXLSFormulaContext& context);

}  // namespace velmora
