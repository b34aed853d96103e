/*
 * Decodes formula token bytes (rgce) into a postfix token list, and counts the values the
 * expression would leave on its stack so that only input leaving exactly one value is accepted.
 * XlsDecodeFormula turns empty input away and then runs one TDecoder, whose Decode calls Token
 * until every byte is consumed. Each Token call reads one ptg and checks with Has that its operand
 * bytes are present before it reads them. Reference tokens go through Reference, which reads the
 * 3-D sheet data with Sheets and the cells with Address or AreaAddresses. Any unsupported or
 * truncated token makes the whole decode return nullopt.
 */
#include "workbook/XlsFormulaReader.h"

#include <algorithm>
#include <cstring>

#include "text/CodePage.h"
#include "workbook/XlsBytes.h"
#include "workbook/XlsTokens.h"

namespace velmora {
namespace {

constexpr std::uint8_t kArrayClass = 0x60;

class TDecoder {
 public:
  TDecoder(std::span<const std::uint8_t> data, const TXLSFormulaContext& context)
      : data_(data), context_(context) {}

  // Every Token call reads at least its ptg byte, so the loop ends. Input such as "1 2" ends with
  // depth 2 and is rejected, as is an operator alone, whose Push fails.
  std::optional<TXLSFormula> Decode() {
    while (pos_ < data_.size()) {
      if (!Token()) return std::nullopt;
    }
    if (depth_ != 1) return std::nullopt;
    TXLSFormula formula;
    formula.tokens = std::move(tokens_);
    return formula;
  }

 private:
  // Has compares the bytes left with n instead of computing pos_ + n, so a large n cannot wrap
  // around.
  bool Has(std::size_t n) const { return data_.size() - pos_ >= n; }
  // Unchecked; callers must call Has first. Token's first read is covered by the pos_ < size test
  // in Decode.
  std::uint8_t U8() { return data_[pos_++]; }
  std::uint16_t U16() {
    std::uint16_t v = Get16(data_.data() + pos_);
    pos_ += 2;
    return v;
  }
  bool Skip(std::size_t n) {
    if (!Has(n)) return false;
    pos_ += n;
    return true;
  }

  // Pushes a token that consumes `pops` values and produces one.
  bool Push(TXLSToken token, int pops) {
    // depth_ counts the values on the evaluation stack. A binary operator at depth 2 leaves depth
    // 1; at depth 1 it is refused, so the stack never underflows.
    if (depth_ < pops) return false;
    depth_ = depth_ - pops + 1;
    tokens_.push_back(std::move(token));
    return true;
  }
  bool Operand(TXLSToken token) { return Push(std::move(token), 0); }
  bool Simple(TXLSTokenKind kind, int pops) {
    TXLSToken token;
    token.kind = kind;
    return Push(std::move(token), pops);
  }

  static TXLSTokenClass ClassOf(std::uint8_t ptg) {
    // Bits 5 and 6 of a ptg are its class. 0x20 is a reference, 0x60 is an array and any other
    // value, including 0x40, is treated as a value.
    std::uint8_t cls = ptg & 0x60;
    if (cls == 0x20) return TXLSTokenClass::kReference;
    if (cls == kArrayClass) return static_cast<TXLSTokenClass>(kArrayClass);
    return TXLSTokenClass::kValue;
  }

  // A cell address: BIFF8 row word and column word (flags in the column
  // word), BIFF5 row word (flags in its top bits) and column byte. Relative
  // parts of shared-formula tokens are offsets from the context's cell.
  bool Address(bool offsets, TXLSCellAddress* address) {
    int row = 0, column = 0;
    bool row_relative = false, column_relative = false;
    if (context_.biff8) {
      if (!Has(4)) return false;
      std::uint16_t r = U16();
      std::uint16_t c = U16();
      row = r;
      column = c & 0xFF;
      row_relative = (c & 0x8000) != 0;
      column_relative = (c & 0x4000) != 0;
      // A relative row of a shared formula is a signed 16-bit offset: 0xFFFF becomes -1, and with
      // context row 5 the row resolves to 4.
      if (offsets && row_relative) row = static_cast<std::int16_t>(r);
    } else {
      if (!Has(3)) return false;
      std::uint16_t r = U16();
      column = U8();
      row = r & 0x3FFF;
      row_relative = (r & 0x8000) != 0;
      column_relative = (r & 0x4000) != 0;
      // The BIFF5 row has 14 bits, so bit 13 is the sign: 0x3FFF minus 0x4000 gives -1.
      if (offsets && row_relative && (row & 0x2000)) row -= 0x4000;  // 14-bit signed
    }
    // A relative column offset is a signed byte: 0xFE becomes -2, and with context column 3 the
    // column resolves to 1.
    if (offsets && column_relative) column = static_cast<std::int8_t>(column);
    if (offsets) {
      // The results wrap to the row and column ranges. Context row 0 with offset -1 gives 0xFFFF,
      // not a negative row.
      if (row_relative) row = (context_.row + row) & 0xFFFF;
      if (column_relative) column = (context_.column + column) & 0xFF;
    }
    address->row = static_cast<std::uint16_t>(row);
    address->column = static_cast<std::uint8_t>(column);
    address->row_relative = row_relative;
    address->column_relative = column_relative;
    return true;
  }

  // BIFF8 areas hold both rows, then both columns; BIFF5 both row words,
  // then both column bytes.
  bool AreaAddresses(bool offsets, TXLSCellAddress* first, TXLSCellAddress* last) {
    if (context_.biff8) {
      if (!Has(8)) return false;
      std::uint8_t bytes[8];
      std::memcpy(bytes, data_.data() + pos_, 8);
      // Each cell's row and column bytes are gathered into the layout that Address reads. In
      // BIFF8, bytes 0-1 and 4-5 hold the first row and first column, and bytes 2-3 and 6-7 hold
      // the last row and last column.
      std::uint8_t a[4] = {bytes[0], bytes[1], bytes[4], bytes[5]};
      std::uint8_t b[4] = {bytes[2], bytes[3], bytes[6], bytes[7]};
      // Skip runs only after both halves decode, so pos_ moves past the area only on success.
      return FromBytes(a, 4, offsets, first) && FromBytes(b, 4, offsets, last) && Skip(8);
    }
    if (!Has(6)) return false;
    std::uint8_t bytes[6];
    std::memcpy(bytes, data_.data() + pos_, 6);
    std::uint8_t a[3] = {bytes[0], bytes[1], bytes[4]};
    std::uint8_t b[3] = {bytes[2], bytes[3], bytes[5]};
    return FromBytes(a, 3, offsets, first) && FromBytes(b, 3, offsets, last) && Skip(6);
  }
  bool FromBytes(const std::uint8_t* bytes, std::size_t n, bool offsets, TXLSCellAddress* out) {
    // The sub-decoder reads the small copied buffer from its own position 0 and shares this
    // decoder's context. This decoder's pos_ is left alone.
    TDecoder sub(std::span<const std::uint8_t>(bytes, n), context_);
    return sub.Address(offsets, out);
  }

  // Sheet ids of a 3-D reference; false when it cannot be kept, `*deleted`
  // when it points at a sheet that no longer exists.
  bool Sheets(TXLSToken* token, bool* deleted) {
    *deleted = false;
    int first = 0, last = 0;
    if (context_.biff8) {
      if (!Has(2)) return false;
      std::uint16_t ixti = U16();
      // ixti indexes the EXTERNSHEET table. A missing table, an index out of range, or an entry
      // that is not internal makes the token unkeepable.
      if (!context_.extern_sheets || ixti >= context_.extern_sheets->size()) return false;
      const TXLSExternSheetEntry& entry = (*context_.extern_sheets)[ixti];
      if (!entry.internal) return false;
      first = entry.first;
      last = entry.last;
    } else {
      if (!Has(14)) return false;
      // The BIFF5 layout is a signed index word, 8 bytes that are skipped, then the first and last
      // sheet positions, 14 bytes in all. Only a negative index refers to this workbook.
      auto ixals = static_cast<std::int16_t>(U16());
      pos_ += 8;
      first = static_cast<std::int16_t>(U16());
      last = static_cast<std::int16_t>(U16());
      if (ixals >= 0) return false;  // another workbook
    }
    // A negative position marks a deleted sheet. The token is still decoded, but it becomes #REF!.
    if (first < 0 || last < 0) {
      *deleted = true;
      return true;
    }
    const std::vector<std::uint32_t>* ids = context_.sheet_ids;
    auto id_of = [ids](int index) -> std::uint32_t {
      // A missing table or a position past its end gives id 0, which is also the id of a
      // BOUNDSHEET the model did not keep. Both cases mark the reference as deleted.
      if (!ids || index >= static_cast<int>(ids->size())) return 0;
      return (*ids)[index];
    };
    token->sheet_first = id_of(first);
    token->sheet_last = id_of(last);
    if (token->sheet_first == 0 || token->sheet_last == 0) *deleted = true;
    return true;
  }

  bool Reference(std::uint8_t ptg, bool area, bool three_d, bool offsets) {
    TXLSToken token;
    token.kind = area ? TXLSTokenKind::kArea : TXLSTokenKind::kReference;
    token.token_class = ClassOf(ptg);
    bool deleted = false;
    // The sheet data comes before the cell data in 3-D tokens, so Sheets must read first.
    if (three_d && !Sheets(&token, &deleted)) return false;
    bool ok =
        area ? AreaAddresses(offsets, &token.first, &token.last) : Address(offsets, &token.first);
    if (!ok) return false;
    // The addresses have already been consumed, so the stream stays aligned when the reference
    // becomes a #REF! operand.
    if (deleted) return Simple(TXLSTokenKind::kReferenceError, 0);
    return Operand(std::move(token));
  }

  bool Function(std::uint16_t number, int arguments) {
    // The limit keeps the count inside the uint8 argument_count. Push then fails if the stack
    // holds fewer values than the function takes.
    if (arguments < 0 || arguments > 255) return false;
    TXLSToken token;
    token.kind = TXLSTokenKind::kFunction;
    token.function = number;
    token.argument_count = static_cast<std::uint8_t>(arguments);
    return Push(std::move(token), arguments);
  }

  bool String() {
    if (!Has(1)) return false;
    std::size_t count = U8();
    TXLSToken token;
    token.kind = TXLSTokenKind::kString;
    if (context_.biff8) {
      if (!Has(1)) return false;
      // In BIFF8, bit 0 of the option byte selects 2-byte characters. The length check uses count
      // times the character width, so 5 wide characters need 10 bytes.
      bool wide = (U8() & 0x01) != 0;
      if (!Has(count * (wide ? 2 : 1))) return false;
      token.text.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        token.text[i] = wide ? static_cast<char16_t>(U16()) : static_cast<char16_t>(U8());
      }
    } else {
      if (!Has(count)) return false;
      token.text.resize(count);
      // BIFF5 bytes are host 8-bit characters, each converted to one UTF-16 unit.
      for (std::size_t i = 0; i < count; ++i) token.text[i] = HostCharToUnicode(U8());
    }
    return Operand(std::move(token));
  }

  bool Attribute() {
    if (!Has(3)) return false;
    std::uint8_t kind = U8();
    std::uint16_t data = U16();
    // The CHOOSE jump table holds data + 1 words: data 3 skips 8 bytes. The tokens after the table
    // are still decoded.
    if (kind & 0x04) return Skip((static_cast<std::size_t>(data) + 1) * 2);  // CHOOSE jump table
    // The SUM attribute is turned into function 4 with one argument, which pops one value and
    // pushes one.
    if (kind & 0x10) return Function(4, 1);                                  // SUM of one argument
    return true;  // spaces, IF/GOTO jumps, volatile marks: not needed to evaluate
  }

  bool Token() {
    std::uint8_t ptg = U8();
    const bool biff8 = context_.biff8;
    // Every ptg in the binary operator range pops two operands and pushes one result. The ptg is
    // kept to tell the operators apart.
    if (ptg >= xls_ptg::kAdd && ptg <= xls_ptg::kNotEqual) {
      TXLSToken token;
      token.kind = TXLSTokenKind::kBinary;
      token.ptg = ptg;
      return Push(std::move(token), 2);
    }
    switch (ptg) {
      case xls_ptg::kUnaryPlus:
        return Simple(TXLSTokenKind::kUnaryPlus, 1);
      case xls_ptg::kUnaryMinus:
        return Simple(TXLSTokenKind::kUnaryMinus, 1);
      case xls_ptg::kPercent:
        return Simple(TXLSTokenKind::kPercent, 1);
      case xls_ptg::kParen:
        return Simple(TXLSTokenKind::kParentheses, 1);
      case xls_ptg::kMissArg:
        return Simple(TXLSTokenKind::kMissingArgument, 0);
      case xls_ptg::kStr:
        return String();
      case xls_ptg::kExtended:
        return false;  // extended tokens (BIFF8 elf references)
      case xls_ptg::kAttr:
        return Attribute();
      case xls_ptg::kErr: {
        if (!Has(1)) return false;
        if (U8() != xls_ptg::kErrorRef) return false;
        return Simple(TXLSTokenKind::kReferenceError, 0);
      }
      case xls_ptg::kBool: {
        if (!Has(1)) return false;
        TXLSToken token;
        token.kind = TXLSTokenKind::kBoolean;
        token.boolean = U8() != 0;
        return Operand(std::move(token));
      }
      case xls_ptg::kInt: {
        if (!Has(2)) return false;
        TXLSToken token;
        token.number = U16();
        return Operand(std::move(token));
      }
      case xls_ptg::kNum: {
        if (!Has(8)) return false;
        TXLSToken token;
        // The eight stored bytes are copied straight into token.number.
        std::memcpy(&token.number, data_.data() + pos_, 8);
        pos_ += 8;
        return Operand(std::move(token));
      }
      default:
        break;
    }
    if (ptg < 0x20) return false;  // ptgExp, ptgTbl, set operators, unknown
    // Masking off the class bits lets the reference, value and array forms of a ptg share one
    // case.
    switch (ptg & 0x1F) {          // the class bits (0x60) aside
      case xls_ptg::kFunc: {
        if (!Has(2)) return false;
        std::uint16_t number = U16();
        const TXLSFunctionEntry* entry = XlsFunctionByNumber(number);
        // A negative table arity means a variable argument count, which the fixed-arity ptgFunc
        // cannot express.
        if (!entry || entry->arguments < 0) return false;
        return Function(number, entry->arguments);
      }
      case xls_ptg::kFuncVar: {
        if (!Has(3)) return false;
        // Only the low 7 bits of the count byte hold the argument count.
        int arguments = U8() & 0x7F;
        std::uint16_t number = U16();
        if (number & 0x8000) return false;  // command equivalents
        if (number == 255) return false;    // add-in call through a name
        return Function(number, arguments);
      }
      case xls_ptg::kRef:
        return Reference(ptg, false, false, false);
      case xls_ptg::kArea:
        return Reference(ptg, true, false, false);
      case xls_ptg::kRefN:
        // Relative RefN and AreaN tokens are accepted only when the context says the formula is
        // shared; otherwise the decode fails.
        return context_.shared && Reference(ptg, false, false, true);
      case xls_ptg::kAreaN:
        return context_.shared && Reference(ptg, true, false, true);
      case xls_ptg::kRef3d:
        return Reference(ptg, false, true, false);
      case xls_ptg::kArea3d:
        return Reference(ptg, true, true, false);
      case xls_ptg::kRefErr:
        // Error references keep their operand bytes, which are skipped; only a #REF! operand is
        // pushed.
        return Skip(biff8 ? 4 : 3) && Simple(TXLSTokenKind::kReferenceError, 0);
      case xls_ptg::kAreaErr:
        return Skip(biff8 ? 8 : 6) && Simple(TXLSTokenKind::kReferenceError, 0);
      case xls_ptg::kRefErr3d:
        return Skip(biff8 ? 6 : 17) && Simple(TXLSTokenKind::kReferenceError, 0);
      case xls_ptg::kAreaErr3d:
        return Skip(biff8 ? 10 : 20) && Simple(TXLSTokenKind::kReferenceError, 0);
      case 0x06:  // ptgMemArea: a cached subexpression marker; the tokens follow
      case 0x07:  // ptgMemErr
      case 0x08:  // ptgMemNoMem
        // A mem token is followed by its cached subexpression's own tokens, which decode normally.
        // Only the header is skipped.
        return Skip(6);
      case 0x09:  // ptgMemFunc
      case 0x0E:  // ptgMemAreaN
      case 0x0F:  // ptgMemNoMemN
        return Skip(2);
      default:
        // ptgArray, ptgName, ptgNameX and anything unknown.
        return false;
    }
  }

  std::span<const std::uint8_t> data_;
  const TXLSFormulaContext& context_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<TXLSToken> tokens_;
};

}  // namespace

std::optional<TXLSFormula> XlsDecodeFormula(std::span<const std::uint8_t> tokens,
                                            const TXLSFormulaContext& context) {
  // Empty data would end with depth 0 anyway. Returning here avoids building a decoder.
  if (tokens.empty()) return std::nullopt;
  TDecoder decoder(tokens, context);
  return decoder.Decode();
}

}  // namespace velmora
