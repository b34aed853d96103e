#include "workbook/XlsFormulaReader.h"

#include <algorithm>
#include <cstring>

#include "text/CodePage.h"

namespace velmora {
namespace {

constexpr TXLSFunctionEntry kFunctionTable[] = {
    {0, u"COUNT", -1},       {1, u"IF", -1},          {2, u"ISNA", 1},
    {3, u"ISERROR", 1},      {4, u"SUM", -1},         {5, u"AVERAGE", -1},
    {6, u"MIN", -1},         {7, u"MAX", -1},         {8, u"ROW", -1},
    {9, u"COLUMN", -1},      {10, u"NA", 0},          {11, u"NPV", -1},
    {12, u"STDEV", -1},      {13, u"DOLLAR", -1},     {14, u"FIXED", -1},
    {15, u"SIN", 1},         {16, u"COS", 1},         {17, u"TAN", 1},
    {18, u"ATAN", 1},        {19, u"PI", 0},          {20, u"SQRT", 1},
    {21, u"EXP", 1},         {22, u"LN", 1},          {23, u"LOG10", 1},
    {24, u"ABS", 1},         {25, u"INT", 1},         {26, u"SIGN", 1},
    {27, u"ROUND", 2},       {28, u"LOOKUP", -1},     {29, u"INDEX", -1},
    {30, u"REPT", 2},        {31, u"MID", 3},         {32, u"LEN", 1},
    {33, u"VALUE", 1},       {34, u"TRUE", 0},        {35, u"FALSE", 0},
    {36, u"AND", -1},        {37, u"OR", -1},         {38, u"NOT", 1},
    {39, u"MOD", 2},         {40, u"DCOUNT", 3},      {41, u"DSUM", 3},
    {42, u"DAVERAGE", 3},    {43, u"DMIN", 3},        {44, u"DMAX", 3},
    {45, u"DSTDEV", 3},      {46, u"VAR", -1},        {47, u"DVAR", 3},
    {48, u"TEXT", 2},        {49, u"LINEST", -1},     {50, u"TREND", -1},
    {51, u"LOGEST", -1},     {52, u"GROWTH", -1},     {56, u"PV", -1},
    {57, u"FV", -1},         {58, u"NPER", -1},       {59, u"PMT", -1},
    {60, u"RATE", -1},       {61, u"MIRR", 3},        {62, u"IRR", -1},
    {63, u"RAND", 0},        {64, u"MATCH", -1},      {65, u"DATE", 3},
    {66, u"TIME", 3},        {67, u"DAY", 1},         {68, u"MONTH", 1},
    {69, u"YEAR", 1},        {70, u"WEEKDAY", -1},    {71, u"HOUR", 1},
    {72, u"MINUTE", 1},      {73, u"SECOND", 1},      {74, u"NOW", 0},
    {75, u"AREAS", 1},       {76, u"ROWS", 1},        {77, u"COLUMNS", 1},
    {78, u"OFFSET", -1},     {82, u"SEARCH", -1},     {83, u"TRANSPOSE", 1},
    {86, u"TYPE", 1},        {97, u"ATAN2", 2},       {98, u"ASIN", 1},
    {99, u"ACOS", 1},        {100, u"CHOOSE", -1},    {101, u"HLOOKUP", -1},
    {102, u"VLOOKUP", -1},   {105, u"ISREF", 1},      {109, u"LOG", -1},
    {111, u"CHAR", 1},       {112, u"LOWER", 1},      {113, u"UPPER", 1},
    {114, u"PROPER", 1},     {115, u"LEFT", -1},      {116, u"RIGHT", -1},
    {117, u"EXACT", 2},      {118, u"TRIM", 1},       {119, u"REPLACE", 4},
    {120, u"SUBSTITUTE", -1}, {121, u"CODE", 1},      {124, u"FIND", -1},
    {125, u"CELL", -1},      {126, u"ISERR", 1},      {127, u"ISTEXT", 1},
    {128, u"ISNUMBER", 1},   {129, u"ISBLANK", 1},    {130, u"T", 1},
    {131, u"N", 1},          {140, u"DATEVALUE", 1},  {141, u"TIMEVALUE", 1},
    {142, u"SLN", 3},        {143, u"SYD", 4},        {144, u"DDB", -1},
    {148, u"INDIRECT", -1},  {162, u"CLEAN", 1},      {163, u"MDETERM", 1},
    {164, u"MINVERSE", 1},   {165, u"MMULT", 2},      {167, u"IPMT", -1},
    {168, u"PPMT", -1},      {169, u"COUNTA", -1},    {183, u"PRODUCT", -1},
    {184, u"FACT", 1},       {189, u"DPRODUCT", 3},   {190, u"ISNONTEXT", 1},
    {193, u"STDEVP", -1},    {194, u"VARP", -1},      {197, u"TRUNC", -1},
    {198, u"ISLOGICAL", 1},  {199, u"DCOUNTA", 3},    {212, u"ROUNDUP", 2},
    {213, u"ROUNDDOWN", 2},  {216, u"RANK", -1},      {219, u"ADDRESS", -1},
    {220, u"DAYS360", -1},   {221, u"TODAY", 0},      {222, u"VDB", -1},
    {227, u"MEDIAN", -1},    {228, u"SUMPRODUCT", -1}, {229, u"SINH", 1},
    {230, u"COSH", 1},       {231, u"TANH", 1},       {232, u"ASINH", 1},
    {233, u"ACOSH", 1},      {234, u"ATANH", 1},      {235, u"DGET", 3},
    {244, u"INFO", 1},       {247, u"DB", -1},        {252, u"FREQUENCY", 2},
    {261, u"ERROR.TYPE", 1}, {269, u"AVEDEV", -1},    {276, u"COMBIN", 2},
    {279, u"EVEN", 1},       {285, u"FLOOR", 2},      {288, u"CEILING", 2},
    {298, u"ODD", 1},        {299, u"PERMUT", 2},     {307, u"CORREL", 2},
    {318, u"DEVSQ", -1},     {319, u"GEOMEAN", -1},   {320, u"HARMEAN", -1},
    {321, u"SUMSQ", -1},     {325, u"LARGE", 2},      {326, u"SMALL", 2},
    {327, u"QUARTILE", 2},   {328, u"PERCENTILE", 2}, {330, u"MODE", -1},
    {336, u"CONCATENATE", -1}, {337, u"POWER", 2},    {342, u"RADIANS", 1},
    {343, u"DEGREES", 1},    {344, u"SUBTOTAL", -1},  {345, u"SUMIF", -1},
    {346, u"COUNTIF", 2},    {347, u"COUNTBLANK", 1}, {354, u"ROMAN", -1},
    {359, u"HYPERLINK", -1}, {361, u"AVERAGEA", -1},  {362, u"MAXA", -1},
    {363, u"MINA", -1},      {364, u"STDEVPA", -1},   {365, u"VARPA", -1},
    {366, u"STDEVA", -1},    {367, u"VARA", -1},
};

constexpr std::uint8_t kArrayClass = 0x60;

class TDecoder {
 public:
  TDecoder(std::span<const std::uint8_t> data, const TXLSFormulaContext& context)
      : data_(data), context_(context) {}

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
  bool Has(std::size_t n) const { return data_.size() - pos_ >= n; }
  std::uint8_t U8() { return data_[pos_++]; }
  std::uint16_t U16() {
    std::uint16_t v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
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
      if (offsets && row_relative) row = static_cast<std::int16_t>(r);
    } else {
      if (!Has(3)) return false;
      std::uint16_t r = U16();
      column = U8();
      row = r & 0x3FFF;
      row_relative = (r & 0x8000) != 0;
      column_relative = (r & 0x4000) != 0;
      if (offsets && row_relative && (row & 0x2000)) row -= 0x4000;  // 14-bit signed
    }
    if (offsets && column_relative) column = static_cast<std::int8_t>(column);
    if (offsets) {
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
      std::uint8_t a[4] = {bytes[0], bytes[1], bytes[4], bytes[5]};
      std::uint8_t b[4] = {bytes[2], bytes[3], bytes[6], bytes[7]};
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
      if (!context_.extern_sheets || ixti >= context_.extern_sheets->size()) return false;
      const TXLSExternSheetEntry& entry = (*context_.extern_sheets)[ixti];
      if (!entry.internal) return false;
      first = entry.first;
      last = entry.last;
    } else {
      if (!Has(14)) return false;
      auto ixals = static_cast<std::int16_t>(U16());
      pos_ += 8;
      first = static_cast<std::int16_t>(U16());
      last = static_cast<std::int16_t>(U16());
      if (ixals >= 0) return false;  // another workbook
    }
    if (first < 0 || last < 0) {
      *deleted = true;
      return true;
    }
    const std::vector<std::uint32_t>* ids = context_.sheet_ids;
    auto id_of = [ids](int index) -> std::uint32_t {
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
    if (three_d && !Sheets(&token, &deleted)) return false;
    bool ok = area ? AreaAddresses(offsets, &token.first, &token.last)
                   : Address(offsets, &token.first);
    if (!ok) return false;
    if (deleted) return Simple(TXLSTokenKind::kReferenceError, 0);
    return Operand(std::move(token));
  }

  bool Function(std::uint16_t number, int arguments) {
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
      bool wide = (U8() & 0x01) != 0;
      if (!Has(count * (wide ? 2 : 1))) return false;
      token.text.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        token.text[i] = wide ? static_cast<char16_t>(U16()) : static_cast<char16_t>(U8());
      }
    } else {
      if (!Has(count)) return false;
      token.text.resize(count);
      for (std::size_t i = 0; i < count; ++i) token.text[i] = HostCharToUnicode(U8());
    }
    return Operand(std::move(token));
  }

  bool Attribute() {
    if (!Has(3)) return false;
    std::uint8_t kind = U8();
    std::uint16_t data = U16();
    if (kind & 0x04) return Skip((static_cast<std::size_t>(data) + 1) * 2);  // CHOOSE jump table
    if (kind & 0x10) return Function(4, 1);                                   // SUM of one argument
    return true;  // spaces, IF/GOTO jumps, volatile marks: not needed to evaluate
  }

  bool Token() {
    std::uint8_t ptg = U8();
    const bool biff8 = context_.biff8;
    if (ptg >= 0x03 && ptg <= 0x0E) {
      TXLSToken token;
      token.kind = TXLSTokenKind::kBinary;
      token.ptg = ptg;
      return Push(std::move(token), 2);
    }
    switch (ptg) {
      case 0x12: return Simple(TXLSTokenKind::kUnaryPlus, 1);
      case 0x13: return Simple(TXLSTokenKind::kUnaryMinus, 1);
      case 0x14: return Simple(TXLSTokenKind::kPercent, 1);
      case 0x15: return Simple(TXLSTokenKind::kParentheses, 1);
      case 0x16: return Simple(TXLSTokenKind::kMissingArgument, 0);
      case 0x17: return String();
      case 0x18: return false;  // extended tokens (BIFF8 elf references)
      case 0x19: return Attribute();
      case 0x1C: {  // error constant
        if (!Has(1)) return false;
        if (U8() != 23) return false;
        return Simple(TXLSTokenKind::kReferenceError, 0);
      }
      case 0x1D: {
        if (!Has(1)) return false;
        TXLSToken token;
        token.kind = TXLSTokenKind::kBoolean;
        token.boolean = U8() != 0;
        return Operand(std::move(token));
      }
      case 0x1E: {
        if (!Has(2)) return false;
        TXLSToken token;
        token.number = U16();
        return Operand(std::move(token));
      }
      case 0x1F: {
        if (!Has(8)) return false;
        TXLSToken token;
        std::memcpy(&token.number, data_.data() + pos_, 8);
        pos_ += 8;
        return Operand(std::move(token));
      }
      default:
        break;
    }
    if (ptg < 0x20) return false;  // ptgExp, ptgTbl, set operators, unknown
    switch (ptg & 0x1F) {  // the class bits (0x60) aside
      case 0x01: {  // ptgFunc
        if (!Has(2)) return false;
        std::uint16_t number = U16();
        const TXLSFunctionEntry* entry = XlsFunctionByNumber(number);
        if (!entry || entry->arguments < 0) return false;
        return Function(number, entry->arguments);
      }
      case 0x02: {  // ptgFuncVar
        if (!Has(3)) return false;
        int arguments = U8() & 0x7F;
        std::uint16_t number = U16();
        if (number & 0x8000) return false;  // command equivalents
        if (number == 255) return false;    // add-in call through a name
        return Function(number, arguments);
      }
      case 0x04: return Reference(ptg, false, false, false);             // ptgRef
      case 0x05: return Reference(ptg, true, false, false);              // ptgArea
      case 0x0C:                                                          // ptgRefN
        return context_.shared && Reference(ptg, false, false, true);
      case 0x0D:                                                          // ptgAreaN
        return context_.shared && Reference(ptg, true, false, true);
      case 0x1A: return Reference(ptg, false, true, false);              // ptgRef3d
      case 0x1B: return Reference(ptg, true, true, false);               // ptgArea3d
      case 0x0A:                                                          // ptgRefErr
        return Skip(biff8 ? 4 : 3) && Simple(TXLSTokenKind::kReferenceError, 0);
      case 0x0B:                                                          // ptgAreaErr
        return Skip(biff8 ? 8 : 6) && Simple(TXLSTokenKind::kReferenceError, 0);
      case 0x1C:                                                          // ptgRefErr3d
        return Skip(biff8 ? 6 : 17) && Simple(TXLSTokenKind::kReferenceError, 0);
      case 0x1D:                                                          // ptgAreaErr3d
        return Skip(biff8 ? 10 : 20) && Simple(TXLSTokenKind::kReferenceError, 0);
      case 0x06:  // ptgMemArea: a cached subexpression marker; the tokens follow
      case 0x07:  // ptgMemErr
      case 0x08:  // ptgMemNoMem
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

const TXLSFunctionEntry* XlsFunctionByNumber(std::uint16_t number) {
  const TXLSFunctionEntry* begin = std::begin(kFunctionTable);
  const TXLSFunctionEntry* end = std::end(kFunctionTable);
  const TXLSFunctionEntry* found = std::lower_bound(
      begin, end, number,
      [](const TXLSFunctionEntry& entry, std::uint16_t n) { return entry.number < n; });
  return (found != end && found->number == number) ? found : nullptr;
}

std::optional<TXLSFormula> XlsDecodeFormula(std::span<const std::uint8_t> tokens,
                                            const TXLSFormulaContext& context) {
  if (tokens.empty()) return std::nullopt;
  TDecoder decoder(tokens, context);
  return decoder.Decode();
}

}  // namespace velmora
