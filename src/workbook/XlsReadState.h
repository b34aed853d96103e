#pragma once
// Internal to the workbook reader, not for callers: what the globals reader
// and the sheet reader of one open share while the stream is read.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "workbook/XlsFormulaReader.h"
#include "workbook/XlsRecordIds.h"
#include "workbook/XlsWorkbook.h"

namespace velmora {

// Sheets a file may create: each costs some kilobytes however small its records.
inline constexpr int kXlsMaxReadSheets = 4096;
// Token bytes an open may decode beyond the size of its stream.
inline constexpr std::size_t kXlsExtraTokenBudget = std::size_t{1} << 20;

// The workbook being read, the file's numbers of what was put in it so far,
// the token budget left and why the open failed.
struct TXlsReadState {
  // `stream_size`: the size of the workbook stream, which sets the budget.
  TXlsReadState(TXLSWorkbook& workbook, std::size_t stream_size)
      : workbook(workbook), token_budget(stream_size + kXlsExtraTokenBudget) {}

  bool Biff8() const { return biff == xls_record::kBiff8; }

  // kXlsFailed, with why, for the record being read.
  int Failed(std::string why);

  // Characters of a BIFF8 string whose option byte says `wide`, or 8-bit
  // characters of a BIFF5 string.
  void AppendChars(const std::uint8_t* p, std::size_t count, bool wide, std::u16string* out) const;
  // A string at `offset` of `body`: BIFF8 `count_bytes`-byte count, option
  // byte, characters; BIFF5 count then 8-bit characters. False when it runs
  // past the body. `*end` is the offset after the characters.
  bool ReadString(std::span<const std::uint8_t> body, std::size_t offset, int count_bytes,
                  std::u16string* out, std::size_t* end = nullptr) const;

  // Model font of a file font number (there is no file font 4).
  int ModelFont(int file_number) const;
  // Model format record of a file XF number (unknown numbers: the default).
  int ModelXf(std::uint16_t file_xf) const;

  // Decoding context of a formula of the cell at `row`, `column`.
  TXLSFormulaContext Context(int row, int column, bool shared) const;
  // The formula of `tokens` while the token budget lasts; nullopt after.
  std::optional<TXLSFormula> Decode(std::span<const std::uint8_t> tokens,
                                    const TXLSFormulaContext& context);

  // Drops the uses the shared string table held for the file's strings.
  void ReleaseSharedStrings();

  TXLSWorkbook& workbook;
  std::uint16_t biff = 0;  // kBiff5 or kBiff8
  std::string failure;
  std::size_t token_budget = 0;  // token bytes left to decode
  int active_tab = -1;

  std::vector<int> file_fonts;            // file FONT record n -> model font
  std::vector<int> file_xfs;              // file XF n -> model format record
  std::vector<std::uint32_t> sheet_ids;   // BOUNDSHEET position -> model sheet id (0: none)
  std::vector<int> boundsheet_positions;  // BOUNDSHEET position -> model position (0: none)
  std::vector<bool> supbooks;             // SUPBOOK n refers to this workbook
  std::vector<TXLSExternSheetEntry> extern_sheets;
  std::vector<std::uint32_t> sst_numbers;  // SST string n -> model shared string
};

}  // namespace velmora
