#include "workbook/XlsReadState.h"

#include <utility>

#include "workbook/XlsBytes.h"
#include "workbook/XlsRecordStream.h"

namespace velmora {

// kXlsFailed, with why, for the record being read.
int TXlsReadState::Failed(std::string why) {
  failure = std::move(why);
  return kXlsFailed;
}

// Characters of a BIFF8 string whose option byte says `wide`, or 8-bit
// characters of a BIFF5 string (in the file's code page).
void TXlsReadState::AppendChars(const std::uint8_t* p, std::size_t count, bool wide,
                                std::u16string* out) const {
  XlsAppendChars(p, count, wide, Biff8(), out);
}

// A string at `offset` of `body`: BIFF8 `count_bytes`-byte count, option
// byte, characters; BIFF5 count then 8-bit characters. False when it runs
// past the body. `*end` is the offset after the characters.
bool TXlsReadState::ReadString(std::span<const std::uint8_t> body, std::size_t offset,
                               int count_bytes, std::u16string* out, std::size_t* end) const {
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

// Model font of a file font number (there is no file font 4).
int TXlsReadState::ModelFont(int file_number) const {
  int position = file_number < 4 ? file_number : file_number - 1;
  if (file_number == 4 || position >= static_cast<int>(file_fonts.size())) return 0;
  return file_fonts[position];
}

// Model format record of a file XF number (unknown numbers: the default).
int TXlsReadState::ModelXf(std::uint16_t file_xf) const {
  return file_xf < file_xfs.size() ? file_xfs[file_xf] : kXlsDefaultCellFormat;
}

TXLSFormulaContext TXlsReadState::Context(int row, int column, bool shared) const {
  TXLSFormulaContext context;
  context.biff8 = Biff8();
  context.sheet_ids = &sheet_ids;
  context.extern_sheets = &extern_sheets;
  context.row = row;
  context.column = column;
  context.shared = shared;
  return context;
}

// Token data is decoded while the open's budget lasts: a shared formula
// lets a record of a few bytes stand for a long formula, so without a
// bound a small file could ask for any amount of work and memory.
std::optional<TXLSFormula> TXlsReadState::Decode(std::span<const std::uint8_t> tokens,
                                                 const TXLSFormulaContext& context) {
  if (tokens.size() > token_budget) {
    token_budget = 0;
    return std::nullopt;
  }
  token_budget -= tokens.size();
  return XlsDecodeFormula(tokens, context);
}

// Drops the uses the shared string table held for the file's strings.
void TXlsReadState::ReleaseSharedStrings() {
  for (std::uint32_t number : sst_numbers) workbook.Strings().Release(number);
  sst_numbers.clear();
}

}  // namespace velmora
