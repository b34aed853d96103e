/*
 * Turns formula text into a reverse Polish token list, turns such a list back into text, and
 * writes it as BIFF8 or BIFF5 formula bytes. TCompiler is a recursive-descent parser over a UTF-16
 * view that appends each token once its operands are complete, and resolves sheet names to ids
 * through IXLSSheetDirectory. XlsRenderFormula replays the tokens on a string stack. TEncoder maps
 * each token to its ptg bytes and looks sheet ids up again as positions at encoding time. For
 * BIFF8, 3D references share one TXLSExternSheets table, which XlsCollectExternSheets fills in the
 * encoder's order without producing bytes.
 */
#include "workbook/XlsFormula.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <stdexcept>

#include "text/CodePage.h"
#include "workbook/XlsTokens.h"

namespace velmora {
namespace {

// Maps a binary operator's ptg id back to its spelling for rendering; any id not listed renders as
// "?".
const char16_t* OperatorText(std::uint8_t ptg) {
  switch (ptg) {
    case xls_ptg::kAdd:
      return u"+";
    case xls_ptg::kSub:
      return u"-";
    case xls_ptg::kMul:
      return u"*";
    case xls_ptg::kDiv:
      return u"/";
    case xls_ptg::kPower:
      return u"^";
    case xls_ptg::kConcat:
      return u"&";
    case xls_ptg::kLess:
      return u"<";
    case xls_ptg::kLessEqual:
      return u"<=";
    case xls_ptg::kEqual:
      return u"=";
    case xls_ptg::kGreaterEqual:
      return u">=";
    case xls_ptg::kGreater:
      return u">";
    case xls_ptg::kNotEqual:
      return u"<>";
  }
  return u"?";
}

// ASCII-only upper-casing; every other character, including non-ASCII letters, passes through
// unchanged.
char16_t Upper(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }
bool IsLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
// Characters >= 0x80 count as word characters, so non-ASCII sheet and function names can be read
// unquoted; '.' and '$' are included so "$A$1" and dotted names stay one word.
bool IsWordChar(char16_t c) {
  return IsLetter(c) || IsDigit(c) || c == u'_' || c == u'.' || c == u'$' || c >= 0x80;
}

// Reads [$]letters[$]digits as a whole; false when `word` is anything else.
bool ParseCellWord(std::u16string_view word, TXLSCellAddress* address) {
  // Both flags start relative and are cleared only by a '$' before the letters or before the
  // digits.
  std::size_t i = 0;
  address->column_relative = true;
  address->row_relative = true;
  if (i < word.size() && word[i] == u'$') {
    address->column_relative = false;
    ++i;
  }
  int column = 0;
  std::size_t letters = 0;
  // The loop stops after a third letter so that the check below can reject it; "ABC1" ends with
  // letters == 3 and returns false.
  while (i < word.size() && IsLetter(word[i]) && letters < 3) {
    column = column * 26 + (Upper(word[i]) - u'A' + 1);
    ++i;
    ++letters;
  }
  // Two letters reach at most 702, but only up to 256 (IV) is accepted; "IW1" gives 257 and fails.
  if (letters == 0 || letters > 2 || column > 256) return false;
  if (i < word.size() && word[i] == u'$') {
    address->row_relative = false;
    ++i;
  }
  std::size_t digits_start = i;
  long row = 0;
  while (i < word.size() && IsDigit(word[i])) {
    row = row * 10 + (word[i] - u'0');
    // Checking inside the loop caps row before it can overflow; 65536 itself is allowed and
    // becomes the 0-based row 65535.
    if (row > 65536) return false;
    ++i;
  }
  // The digits must end the word and the row must be at least 1, so "A0", "A" and "A1x" all fail.
  if (i == digits_start || i != word.size() || row < 1) return false;
  address->row = static_cast<std::uint16_t>(row - 1);
  address->column = static_cast<std::uint8_t>(column - 1);
  return true;
}

// Recursive-descent compiler that writes tokens in postfix order: an operator token is pushed only
// after both its operands, so "1+2*3" yields 1 2 3 * +.
class TCompiler {
 public:
  TCompiler(std::u16string_view text, const IXLSSheetDirectory& sheets, bool require_sheet)
      : text_(text), sheets_(sheets), require_sheet_(require_sheet) {}

  // Fails on empty or blank text and on any text left after the expression; tokens are moved into
  // `formula` only on success.
  bool Compile(TXLSFormula* formula) {
    SkipBlanks();
    if (AtEnd()) return false;
    if (!Comparison()) return false;
    SkipBlanks();
    if (!AtEnd()) return false;
    formula->tokens = std::move(tokens_);
    return true;
  }

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  // Returns 0 past the end, so lookahead checks simply fail at the end of the text.
  char16_t Peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : 0;
  }
  void SkipBlanks() {
    while (!AtEnd() && (text_[pos_] == u' ' || text_[pos_] == u'\t' || text_[pos_] == u'\n' ||
                        text_[pos_] == u'\r')) {
      ++pos_;
    }
  }
  // Stores the operator's ptg id so the encoder can write it as is and the renderer can spell it.
  void EmitBinary(std::uint8_t ptg) {
    TXLSToken token;
    token.kind = TXLSTokenKind::kBinary;
    token.ptg = ptg;
    tokens_.push_back(token);
  }
  void Emit(TXLSTokenKind kind) {
    TXLSToken token;
    token.kind = kind;
    tokens_.push_back(token);
  }

  // Binary operators by precedence, lowest first; operators of one level
  // associate to the left. Longer spellings come before their prefixes.
  struct TOperator {
    std::u16string_view text;
    std::uint8_t ptg;
  };
  static constexpr int kBinaryLevels = 5;
  // Level 0 is the loosest; anything past 3 returns the power operators, the tightest binary
  // level.
  static std::span<const TOperator> LevelOperators(int level) {
    // "<=", ">=" and "<>" come before "<", ">" and "=" because matching takes the first hit;
    // otherwise "<=" would match "<" and leave "=" as the start of an operand.
    static constexpr TOperator kComparison[] = {
        {u"<=", xls_ptg::kLessEqual}, {u">=", xls_ptg::kGreaterEqual}, {u"<>", xls_ptg::kNotEqual},
        {u"<", xls_ptg::kLess},       {u">", xls_ptg::kGreater},       {u"=", xls_ptg::kEqual}};
    static constexpr TOperator kConcat[] = {{u"&", xls_ptg::kConcat}};
    static constexpr TOperator kAdditive[] = {{u"+", xls_ptg::kAdd}, {u"-", xls_ptg::kSub}};
    static constexpr TOperator kMultiplicative[] = {{u"*", xls_ptg::kMul}, {u"/", xls_ptg::kDiv}};
    static constexpr TOperator kPower[] = {{u"^", xls_ptg::kPower}};
    switch (level) {
      case 0:
        return kComparison;
      case 1:
        return kConcat;
      case 2:
        return kAdditive;
      case 3:
        return kMultiplicative;
      default:
        return kPower;
    }
  }

  bool Comparison() { return Binary(0); }

  // Each level parses an operand at the next level (Unary after the last) and then loops over its
  // own operators; emitting after each right operand makes "1-2-3" become 1 2 - 3 - and "2^3^2"
  // become 2 3 ^ 2 ^.
  bool Binary(int level) {
    auto operand = [this, level]() {
      return level + 1 < kBinaryLevels ? Binary(level + 1) : Unary();
    };
    if (!operand()) return false;
    for (;;) {
      SkipBlanks();
      const TOperator* found = nullptr;
      for (const TOperator& op : LevelOperators(level)) {
        // substr clips at the end of the text, so a match near the end only succeeds when the
        // whole spelling is present.
        if (text_.substr(pos_, op.text.size()) == op.text) {
          found = &op;
          break;
        }
      }
      if (!found) return true;
      pos_ += found->text.size();
      if (!operand()) return false;
      EmitBinary(found->ptg);
    }
  }

  // Signs sit below every binary level, so "-2^2" compiles to 2 neg 2 ^, that is (-2)^2; a chain
  // of signs recurses once per sign and counts toward kMaxDepth.
  bool Unary() {
    SkipBlanks();
    if (Peek() == u'-' || Peek() == u'+') {
      bool minus = Peek() == u'-';
      ++pos_;
      if (++depth_ > kMaxDepth) return false;
      bool ok = Unary();
      --depth_;
      if (!ok) return false;
      Emit(minus ? TXLSTokenKind::kUnaryMinus : TXLSTokenKind::kUnaryPlus);
      return true;
    }
    if (!Primary()) return false;
    // Percent is postfix and may repeat: "50%%" gives 50 % %; since it is handled here, "-5%"
    // gives 5 % neg.
    for (;;) {
      SkipBlanks();
      if (Peek() != u'%') return true;
      ++pos_;
      Emit(TXLSTokenKind::kPercent);
    }
  }

  bool Primary() {
    SkipBlanks();
    char16_t c = Peek();
    // The parentheses are kept as their own token after the inner expression so rendering can
    // restore them; nesting counts toward kMaxDepth.
    if (c == u'(') {
      ++pos_;
      if (++depth_ > kMaxDepth) return false;
      bool ok = Comparison();
      --depth_;
      SkipBlanks();
      if (!ok || Peek() != u')') return false;
      ++pos_;
      Emit(TXLSTokenKind::kParentheses);
      return true;
    }
    // ".5" counts as a number, while a lone '.' falls through to Word because '.' is a word
    // character.
    if (IsDigit(c) || (c == u'.' && IsDigit(Peek(1)))) return Number();
    if (c == u'"') return String();
    if (c == u'\'') return QuotedSheetReference();
    if (IsWordChar(c)) return Word();
    return false;
  }

  // Copies digits, an optional fraction and an optional exponent into ASCII for from_chars;
  // "1.5e-3" becomes "1.5E-3".
  bool Number() {
    std::string ascii;
    while (IsDigit(Peek())) ascii += static_cast<char>(text_[pos_++]);
    if (Peek() == u'.') {
      ascii += '.';
      ++pos_;
      while (IsDigit(Peek())) ascii += static_cast<char>(text_[pos_++]);
    }
    // An 'e' is taken as an exponent only if a digit follows, optionally after a sign; in "1E" the
    // 'E' stays unread and the word-character test below rejects it.
    if ((Peek() == u'E' || Peek() == u'e') &&
        (IsDigit(Peek(1)) || ((Peek(1) == u'+' || Peek(1) == u'-') && IsDigit(Peek(2))))) {
      ascii += 'E';
      ++pos_;
      if (Peek() == u'+' || Peek() == u'-') ascii += static_cast<char>(text_[pos_++]);
      while (IsDigit(Peek())) ascii += static_cast<char>(text_[pos_++]);
    }
    // Also rejects "1.5.2", since the second '.' is a word character.
    if (IsWordChar(Peek())) return false;  // 1A, 2B5 ...
    double value = 0;
    auto result = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
    // from_chars must use up the whole buffer; a value out of double range gives an error code and
    // fails the compile.
    if (result.ec != std::errc() || result.ptr != ascii.data() + ascii.size()) return false;
    TXLSToken token;
    token.kind = TXLSTokenKind::kNumber;
    token.number = value;
    tokens_.push_back(token);
    return true;
  }

  bool String() {
    ++pos_;
    std::u16string value;
    for (;;) {
      if (AtEnd()) return false;
      char16_t c = text_[pos_++];
      // A doubled quote is one literal quote: "a""b" gives a"b; a single quote closes the string.
      if (c == u'"') {
        if (Peek() != u'"') break;
        ++pos_;
      }
      value += c;
    }
    // The limit of 255 UTF-16 units matches the one-byte length the encoder writes.
    if (value.size() > 255) return false;
    TXLSToken token;
    token.kind = TXLSTokenKind::kString;
    token.text = std::move(value);
    tokens_.push_back(token);
    return true;
  }

  // Same doubling rule with apostrophes: 'O''Neil' gives O'Neil; an empty name ('') fails.
  bool QuotedName(std::u16string* name) {
    ++pos_;
    for (;;) {
      if (AtEnd()) return false;
      char16_t c = text_[pos_++];
      if (c == u'\'') {
        if (Peek() != u'\'') break;
        ++pos_;
      }
      *name += c;
    }
    return !name->empty();
  }

  // Accepts 'First:Last'!, 'First':'Last'! and 'First':Last!; a single name stands for both ends
  // of the range.
  bool QuotedSheetReference() {
    std::u16string first;
    if (!QuotedName(&first)) return false;
    std::u16string last;
    auto colon = first.find(u':');
    if (colon != std::u16string::npos) {
      last = first.substr(colon + 1);
      first.resize(colon);
    } else if (Peek() == u':' && Peek(1) == u'\'') {
      ++pos_;
      if (!QuotedName(&last)) return false;
    } else if (Peek() == u':') {
      ++pos_;
      last = ReadWord();
    }
    // Every quoted name must be followed by '!' and a cell; a quoted name alone is not a formula.
    if (Peek() != u'!') return false;
    ++pos_;
    return SheetReference(first, last.empty() ? first : last);
  }

  std::u16string ReadWord() {
    std::size_t start = pos_;
    while (IsWordChar(Peek())) ++pos_;
    return std::u16string(text_.substr(start, pos_ - start));
  }

  // Both names must resolve to a nonzero id; they are then swapped so `first` is the earlier
  // sheet, so 'Sheet3:Sheet1'!A1 is stored as Sheet1 to Sheet3.
  bool SheetReference(const std::u16string& first_name, const std::u16string& last_name) {
    std::uint32_t first = sheets_.SheetIdByName(first_name);
    std::uint32_t last = sheets_.SheetIdByName(last_name);
    if (first == 0 || last == 0) return false;
    if (sheets_.SheetIndexById(first) > sheets_.SheetIndexById(last)) std::swap(first, last);
    TXLSCellAddress a;
    // ReadWord stops at ':', so for "Sheet1!A1:B2" this reads "A1" and FinishReference handles
    // ":B2".
    if (!ParseCellWord(ReadWord(), &a)) return false;
    return FinishReference(a, first, last);
  }

  // After the first cell: an optional ":cell" makes an area.
  bool FinishReference(const TXLSCellAddress& a, std::uint32_t sheet_first,
                       std::uint32_t sheet_last) {
    // With require_sheet_ set, a reference without a sheet fails the whole compile.
    if (require_sheet_ && sheet_first == 0) return false;
    TXLSToken token;
    token.first = a;
    token.sheet_first = sheet_first;
    token.sheet_last = sheet_last;
    // A ':' not followed by a word character leaves a one-cell reference, and the ':' is left for
    // the caller, which will then fail.
    if (Peek() == u':' && IsWordChar(Peek(1))) {
      std::size_t save = pos_;
      ++pos_;
      TXLSCellAddress b;
      if (!ParseCellWord(ReadWord(), &b)) {
        // A bad second corner fails the compile; restoring pos_ does not make it try any other
        // reading.
        pos_ = save;
        return false;
      }
      // Normalise the rectangle; a corner value keeps its own relative flag.
      TXLSCellAddress top_left = a;
      // Example: $B5:A$1 swaps rows (0 and 4) and columns (0 and 1), each with its own flag, and
      // gives A$1:$B5.
      if (b.row < top_left.row) {
        std::swap(top_left.row, b.row);
        std::swap(top_left.row_relative, b.row_relative);
      }
      if (b.column < top_left.column) {
        std::swap(top_left.column, b.column);
        std::swap(top_left.column_relative, b.column_relative);
      }
      token.kind = TXLSTokenKind::kArea;
      token.first = top_left;
      token.last = b;
    } else {
      token.kind = TXLSTokenKind::kReference;
    }
    tokens_.push_back(token);
    return true;
  }

  // Tries in order: sheet prefix "Name!", sheet range "A:B!", function call, TRUE/FALSE, and
  // finally a plain cell or area on the formula's own sheet (sheet id 0).
  bool Word() {
    std::size_t start = pos_;
    std::u16string word = ReadWord();
    if (Peek() == u'!') {
      ++pos_;
      return SheetReference(word, word);
    }
    if (Peek() == u':') {
      // Sheet1:Sheet3!A1, or the area A1:B2.
      std::size_t save = pos_;
      ++pos_;
      std::u16string second = ReadWord();
      // If no '!' follows, the colon belongs to an area such as A1:B2, so pos_ goes back to the
      // colon for FinishReference.
      if (Peek() == u'!' && !second.empty()) {
        ++pos_;
        return SheetReference(word, second);
      }
      pos_ = save;
    }
    // Blanks are skipped so "SUM (A1)" is still a call; if no '(' follows, pos_ returns to the end
    // of the word so no blanks are taken.
    SkipBlanks();
    std::u16string upper = word;
    for (char16_t& c : upper) c = Upper(c);
    if (Peek() == u'(') return Function(upper);
    pos_ = start + word.size();
    // TRUE and FALSE match in any case, but only when not followed by '('.
    if (upper == u"TRUE" || upper == u"FALSE") {
      TXLSToken token;
      token.kind = TXLSTokenKind::kBoolean;
      token.boolean = upper == u"TRUE";
      tokens_.push_back(token);
      return true;
    }
    TXLSCellAddress a;
    if (!ParseCellWord(word, &a)) return false;
    return FinishReference(a, 0, 0);
  }

  // The name is looked up upper-cased; an unknown name fails the compile instead of being written
  // as an unknown function.
  bool Function(const std::u16string& upper_name) {
    const TXLSFunctionEntry* info = XlsCompiledFunctionByName(upper_name);
    if (!info) return false;
    ++pos_;  // (
    if (++depth_ > kMaxDepth) return false;
    int count = 0;
    SkipBlanks();
    if (Peek() == u')') {
      ++pos_;
    } else {
      for (;;) {
        SkipBlanks();
        // An empty slot becomes a missing-argument token and still counts: "IF(A1,,2)" has 3
        // arguments and "F(,)" has 2, while "F()" has 0.
        if (Peek() == u',' || Peek() == u')') {
          Emit(TXLSTokenKind::kMissingArgument);
        } else {
          std::size_t before = tokens_.size();
          if (!Comparison()) return false;
          // Only an argument that is exactly one reference or area token is switched to reference
          // class; "SUM(A1+1)" keeps its A1 in value class.
          if (info->reference_args && tokens_.size() == before + 1 &&
              (tokens_.back().kind == TXLSTokenKind::kReference ||
               tokens_.back().kind == TXLSTokenKind::kArea)) {
            tokens_.back().token_class = TXLSTokenClass::kReference;
          }
        }
        ++count;
        SkipBlanks();
        if (Peek() == u',') {
          ++pos_;
          continue;
        }
        if (Peek() == u')') {
          ++pos_;
          break;
        }
        return false;
      }
    }
    --depth_;
    // The count is checked against the function's table entry only after the closing parenthesis.
    if (count < info->min_arguments || count > info->max_arguments) return false;
    TXLSToken token;
    token.kind = TXLSTokenKind::kFunction;
    token.function = info->number;
    token.argument_count = static_cast<std::uint8_t>(count);
    tokens_.push_back(token);
    return true;
  }

  // Caps the combined nesting of parentheses, signs and calls so deep input fails instead of
  // exhausting the stack.
  static constexpr int kMaxDepth = 64;
  // A view only; the text passed in must outlive the compiler.
  std::u16string_view text_;
  const IXLSSheetDirectory& sheets_;
  bool require_sheet_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<TXLSToken> tokens_;
};

// Widens each char as is; used here only for digit strings from std::to_string.
std::u16string Ascii(std::string_view text) { return std::u16string(text.begin(), text.end()); }

// to_chars gives the shortest text that reads back as the same double; the exponent letter is
// upper-cased so 1e+20 renders as "1E+20".
std::u16string NumberText(double value) {
  char buffer[40];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::u16string text;
  for (char* p = buffer; p != result.ptr; ++p) text += static_cast<char16_t>(*p == 'e' ? 'E' : *p);
  return text;
}

// Rebuilds the A1 text with '$' where a flag is absolute; the 0-based row 0 prints as 1.
std::u16string AddressText(const TXLSCellAddress& address) {
  std::u16string text;
  if (!address.column_relative) text += u'$';
  text += XlsColumnLetters(address.column);
  if (!address.row_relative) text += u'$';
  text += Ascii(std::to_string(address.row + 1));
  return text;
}

// Always quotes, doubling any apostrophe, so O'Neil becomes 'O''Neil'.
std::u16string QuoteSheetName(const std::u16string& name) {
  std::u16string text = u"'";
  for (char16_t c : name) {
    text += c;
    if (c == u'\'') text += c;
  }
  return text + u"'";
}

// "'Name'!", "'First':'Last'!", "" for the formula's own sheet; nullopt when a
// sheet is gone.
std::optional<std::u16string> SheetPrefix(const TXLSToken& token,
                                          const IXLSSheetDirectory& sheets) {
  // Sheet id 0 means the formula's own sheet, so no prefix is written.
  if (token.sheet_first == 0) return std::u16string();
  const std::u16string* first = sheets.SheetNameById(token.sheet_first);
  const std::u16string* last = sheets.SheetNameById(token.sheet_last);
  if (!first || !last) return std::nullopt;
  std::u16string prefix = QuoteSheetName(*first);
  if (token.sheet_last != token.sheet_first)
    prefix = XlsJoin({prefix, u":", QuoteSheetName(*last)});
  return XlsJoin({prefix, u"!"});
}

// ---- encoding ----

class TEncoder {
 public:
  TEncoder(const IXLSSheetDirectory& sheets, bool biff8, TXLSExternSheets* extern_sheets)
      : sheets_(sheets), biff8_(biff8), extern_sheets_(extern_sheets) {}

  // Writes the tokens in order; out_ is moved out, so each encoder is meant for one call.
  std::vector<std::uint8_t> Encode(const TXLSFormula& formula) {
    for (const TXLSToken& token : formula.tokens) Token(token);
    return std::move(out_);
  }

 private:
  // U16 and F64 write little-endian, low byte first.
  void U8(unsigned v) { out_.push_back(static_cast<std::uint8_t>(v)); }
  void U16(unsigned v) {
    U8(v & 0xFF);
    U8((v >> 8) & 0xFF);
  }
  void F64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    for (int i = 0; i < 8; ++i) U8(static_cast<unsigned>(bits >> (8 * i)));
  }

  // BIFF8 column word / BIFF5 row word carry the relative flags in bits 14, 15.
  unsigned Flags(const TXLSCellAddress& a) const {
    return (a.column_relative ? 0x4000u : 0u) | (a.row_relative ? 0x8000u : 0u);
  }
  // BIFF5 keeps the flags in the row word, so only rows below 16384 fit.
  bool Biff5Fits(const TXLSCellAddress& a) const { return a.row < 0x4000; }

  // BIFF8 writes row, then column with flags; BIFF5 writes row with flags, then a column byte.
  void Cell(const TXLSCellAddress& a) {
    if (biff8_) {
      U16(a.row);
      U16(a.column | Flags(a));
    } else {
      U16(a.row | Flags(a));
      U8(a.column);
    }
  }
  void Area(const TXLSCellAddress& a, const TXLSCellAddress& b) {
    if (biff8_) {
      U16(a.row);
      U16(b.row);
      U16(a.column | Flags(a));
      U16(b.column | Flags(b));
    } else {
      U16(a.row | Flags(a));
      U16(b.row | Flags(b));
      U8(a.column);
      U8(b.column);
    }
  }

  void RefError() {
    U8(xls_ptg::kErr);
    U8(xls_ptg::kErrorRef);
  }

  // Order of checks: BIFF5 row range, then own-sheet reference, then sheet lookup; a failure
  // writes #REF! in place of the reference.
  void Reference(const TXLSToken& token) {
    bool area = token.kind == TXLSTokenKind::kArea;
    if (!biff8_ && (!Biff5Fits(token.first) || (area && !Biff5Fits(token.last)))) {
      RefError();
      return;
    }
    // The class value (0x20 or 0x40) is ORed into the ptg id, so one base id covers both classes.
    std::uint8_t cls = static_cast<std::uint8_t>(token.token_class);
    if (token.sheet_first == 0) {
      U8((area ? xls_ptg::kArea : xls_ptg::kRef) | cls);
      if (area) {
        Area(token.first, token.last);
      } else {
        Cell(token.first);
      }
      return;
    }
    // Sheet ids become positions here, at encoding time; a sheet deleted since compiling gives -1
    // and the reference becomes #REF!.
    int first = sheets_.SheetIndexById(token.sheet_first);
    int last = sheets_.SheetIndexById(token.sheet_last);
    if (first < 0 || last < 0) {
      RefError();
      return;
    }
    U8((area ? xls_ptg::kArea3d : xls_ptg::kRef3d) | cls);
    if (biff8_) {
      // BIFF8 refers to the sheet pair through its index in the shared table, which adds the pair
      // on first use.
      U16(extern_sheets_->IndexOf(first, last));
    } else {
      // BIFF5 writes the negative one-based position of the first sheet, 8 zero bytes, then both
      // positions; a first sheet at position 2 gives 0xFFFD.
      U16(static_cast<std::uint16_t>(-(first + 1)));
      for (int i = 0; i < 8; ++i) U8(0);
      U16(first);
      U16(last);
    }
    if (area) {
      Area(token.first, token.last);
    } else {
      Cell(token.first);
    }
  }

  void Token(const TXLSToken& token) {
    switch (token.kind) {
      case TXLSTokenKind::kNumber:
        // Whole numbers from 0 to 65535 take the short 2-byte integer form; 1.5, -1 and -0.0 take
        // the 8-byte double, and the signbit test keeps -0.0 from losing its sign.
        if (token.number >= 0 && token.number <= 65535 &&
            token.number == static_cast<double>(static_cast<int>(token.number)) &&
            !(token.number == 0 && std::signbit(token.number))) {
          U8(xls_ptg::kInt);
          U16(static_cast<unsigned>(token.number));
        } else {
          U8(xls_ptg::kNum);
          F64(token.number);
        }
        break;
      case TXLSTokenKind::kString:
        if (token.text.size() > 255) throw std::runtime_error("Formula string too long");
        U8(xls_ptg::kStr);
        U8(static_cast<unsigned>(token.text.size()));
        if (biff8_) {
          // BIFF8 writes an options byte of 1 and then each UTF-16 unit as two bytes.
          U8(1);
          for (char16_t c : token.text) U16(c);
        } else {
          for (char c : Utf16ToHost(token.text)) U8(static_cast<std::uint8_t>(c));
        }
        break;
      case TXLSTokenKind::kBoolean:
        U8(xls_ptg::kBool);
        U8(token.boolean ? 1 : 0);
        break;
      case TXLSTokenKind::kMissingArgument:
        U8(xls_ptg::kMissArg);
        break;
      case TXLSTokenKind::kReference:
      case TXLSTokenKind::kArea:
        Reference(token);
        break;
      case TXLSTokenKind::kReferenceError:
        RefError();
        break;
      case TXLSTokenKind::kBinary:
        U8(token.ptg);
        break;
      case TXLSTokenKind::kUnaryPlus:
        U8(xls_ptg::kUnaryPlus);
        break;
      case TXLSTokenKind::kUnaryMinus:
        U8(xls_ptg::kUnaryMinus);
        break;
      case TXLSTokenKind::kPercent:
        U8(xls_ptg::kPercent);
        break;
      case TXLSTokenKind::kParentheses:
        U8(xls_ptg::kParen);
        break;
      case TXLSTokenKind::kFunction: {
        // A fixed argument count is written as ptgFunc; a variable one, or a
        // function unknown here, as ptgFuncVar with the count.
        const TXLSFunctionEntry* entry = XlsFunctionByNumber(token.function);
        // The entry's `arguments` is >= 0 for a fixed count; a negative count or a missing entry
        // selects the variable form.
        if (entry && entry->arguments >= 0) {
          U8(xls_ptg::kFunc | xls_ptg::kValueClass);
          U16(token.function);
        } else {
          U8(xls_ptg::kFuncVar | xls_ptg::kValueClass);
          U8(token.argument_count);
          U16(token.function);
        }
        break;
      }
    }
  }

  const IXLSSheetDirectory& sheets_;
  bool biff8_;
  TXLSExternSheets* extern_sheets_;
  std::vector<std::uint8_t> out_;
};

}  // namespace

// Adds up the lengths first so the result is allocated once.
std::u16string XlsJoin(std::initializer_list<std::u16string_view> parts) {
  std::size_t size = 0;
  for (std::u16string_view part : parts) size += part.size();
  std::u16string text;
  text.reserve(size);
  for (std::u16string_view part : parts) text.append(part);
  return text;
}

// Handles one or two letters only: 0 gives "A", 27 gives "AB", 255 gives "IV".
std::u16string XlsColumnLetters(int column) {
  std::u16string text;
  if (column >= 26) text += static_cast<char16_t>(u'A' - 1 + column / 26);
  text += static_cast<char16_t>(u'A' + column % 26);
  return text;
}

std::u16string XlsCellName(int row, int column) {
  return XlsJoin({XlsColumnLetters(column), Ascii(std::to_string(row + 1))});
}

std::optional<TXLSFormula> XlsCompileFormula(std::u16string_view text,
                                             const IXLSSheetDirectory& sheets, bool require_sheet) {
  TXLSFormula formula;
  TCompiler compiler(text, sheets, require_sheet);
  // A formula comes back only when the whole text compiled.
  if (!compiler.Compile(&formula)) return std::nullopt;
  // A defined name that is one reference stands for the cells themselves,
  // not their value: it is written in reference class, as spreadsheet
  // programs write names (readers resolve such a name to its cells).
  if (require_sheet && formula.tokens.size() == 1 &&
      (formula.tokens[0].kind == TXLSTokenKind::kReference ||
       formula.tokens[0].kind == TXLSTokenKind::kArea)) {
    formula.tokens[0].token_class = TXLSTokenClass::kReference;
  }
  return formula;
}

// Replays the postfix tokens on a string stack: operands push their text, operators pop theirs and
// push the joined result; binary operators are written with no spaces and parentheses appear only
// where a parentheses token stands.
std::u16string XlsRenderFormula(const TXLSFormula& formula, const IXLSSheetDirectory& sheets) {
  std::vector<std::u16string> stack;
  // An empty stack yields an empty string, so a short token list renders with parts missing
  // instead of failing.
  auto pop = [&stack]() {
    if (stack.empty()) return std::u16string();
    std::u16string top = std::move(stack.back());
    stack.pop_back();
    return top;
  };
  for (const TXLSToken& token : formula.tokens) {
    switch (token.kind) {
      case TXLSTokenKind::kNumber:
        stack.push_back(NumberText(token.number));
        break;
      case TXLSTokenKind::kString: {
        std::u16string quoted = u"\"";
        for (char16_t c : token.text) {
          quoted += c;
          if (c == u'"') quoted += c;
        }
        stack.push_back(quoted + u"\"");
        break;
      }
      case TXLSTokenKind::kBoolean:
        stack.push_back(token.boolean ? u"TRUE" : u"FALSE");
        break;
      case TXLSTokenKind::kMissingArgument:
        // Pushes an empty string so a skipped argument renders as nothing between commas, as in
        // "IF(A1,,2)".
        stack.emplace_back();
        break;
      case TXLSTokenKind::kReference:
      case TXLSTokenKind::kArea: {
        std::optional<std::u16string> prefix = SheetPrefix(token, sheets);
        if (!prefix) {
          stack.push_back(u"#REF!");
          break;
        }
        std::u16string text = XlsJoin({*prefix, AddressText(token.first)});
        if (token.kind == TXLSTokenKind::kArea)
          text = XlsJoin({text, u":", AddressText(token.last)});
        stack.push_back(text);
        break;
      }
      case TXLSTokenKind::kReferenceError:
        stack.push_back(u"#REF!");
        break;
      case TXLSTokenKind::kBinary: {
        // The right operand is on top because it was pushed last, so it is popped first.
        std::u16string right = pop();
        std::u16string left = pop();
        stack.push_back(XlsJoin({left, OperatorText(token.ptg), right}));
        break;
      }
      case TXLSTokenKind::kUnaryPlus:
        stack.push_back(XlsJoin({u"+", pop()}));
        break;
      case TXLSTokenKind::kUnaryMinus:
        stack.push_back(XlsJoin({u"-", pop()}));
        break;
      case TXLSTokenKind::kPercent:
        stack.push_back(XlsJoin({pop(), u"%"}));
        break;
      case TXLSTokenKind::kParentheses:
        stack.push_back(XlsJoin({u"(", pop(), u")"}));
        break;
      case TXLSTokenKind::kFunction: {
        std::vector<std::u16string> args(token.argument_count);
        // Arguments are popped last to first so they are written in their original order.
        for (int i = token.argument_count - 1; i >= 0; --i) args[i] = pop();
        const TXLSFunctionEntry* entry = XlsFunctionByNumber(token.function);
        // A function number without a table entry is written with the placeholder name "FUNCTION".
        std::u16string text = entry ? entry->name : u"FUNCTION";
        text += u"(";
        for (std::size_t i = 0; i < args.size(); ++i) {
          if (i) text += u",";
          text += args[i];
        }
        stack.push_back(text + u")");
        break;
      }
    }
  }
  // The whole formula is the one string left on the stack; an empty token list renders as "".
  return pop();
}

// Linear search, so each distinct pair gets one index, given in order of first use.
std::uint16_t TXLSExternSheets::IndexOf(int first_sheet, int last_sheet) {
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i] == std::make_pair(first_sheet, last_sheet)) return static_cast<std::uint16_t>(i);
  }
  pairs_.emplace_back(first_sheet, last_sheet);
  return static_cast<std::uint16_t>(pairs_.size() - 1);
}

std::vector<std::uint8_t> XlsEncodeFormula(const TXLSFormula& formula,
                                           const IXLSSheetDirectory& sheets, bool biff8,
                                           TXLSExternSheets* extern_sheets) {
  // extern_sheets is dereferenced only for BIFF8 references that name a sheet.
  TEncoder encoder(sheets, biff8, extern_sheets);
  return encoder.Encode(formula);
}

// Follows the encoder's BIFF8 rules: own-sheet references and references to vanished sheets add
// nothing, and the rest are added in token order, so the indices match the ones the encoder later
// writes.
void XlsCollectExternSheets(const TXLSFormula& formula, const IXLSSheetDirectory& sheets,
                            TXLSExternSheets* extern_sheets) {
  for (const TXLSToken& token : formula.tokens) {
    if ((token.kind != TXLSTokenKind::kReference && token.kind != TXLSTokenKind::kArea) ||
        token.sheet_first == 0) {
      continue;
    }
    int first = sheets.SheetIndexById(token.sheet_first);
    int last = sheets.SheetIndexById(token.sheet_last);
    if (first >= 0 && last >= 0) extern_sheets->IndexOf(first, last);
  }
}

}  // namespace velmora
