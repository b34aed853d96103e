/*
 * Tests txSearch, which is prepared once for a pattern and a case mode and then searches texts
 * with a skip table. Positions count from 1, and 0 means not found. Find prepares the engine again
 * only when the pattern or the mode changes. Replace and Search use whatever pattern the engine
 * holds at that moment, and ReplaceAll is a free function for case-sensitive replacement. The
 * random tests check everything against the naive locate and replace defined here.
 */
#include "text/TxSearch.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "text/CodePage.h"
#include "text/Tools.h"

namespace velmora {
namespace {

// start is the 1-based position where the search begins; expected is the 1-based position of the
// match, or 0.
struct TFindCase {
  std::string pattern;
  std::string text;
  bool case_insensitive;
  std::int64_t start;
  std::int32_t expected;
};

TEST(TxSearchTest, FindPositions) {
  // For example "abc" in "xxABCabc" is found at 3 when case is ignored and at 6 when it is not. A
  // start of 0, a negative start or one beyond the text finds nothing, while a start equal to the
  // length (4 for "d") still searches the last byte.
  const std::vector<TFindCase> cases = {
      {"abc", "xxABCabc", true, 1, 3},
      {"abc", "xxABCabc", false, 1, 6},
      {"abc", "xxABCabc", true, 4, 6},
      {";", "a;b", true, 1, 2},
      {";", "a;b", false, 1, 2},
      {"a", "abcd", false, 5, 0},  // start beyond a 4-byte text
      {"a", "abcd", false, 0, 0},
      {"a", "abcd", false, -3, 0},
      {"a", "", false, 1, 0},
      {"d", "abcd", false, 4, 4},
      {"cd", "abcd", false, 1, 3},   // two bytes ending at the last byte
      {"cde", "abcd", false, 1, 0},  // last window would run past the end
      {"bcd", "abcd", false, 2, 2},
      {"bcd", "abcd", false, 3, 0},
      {"aa", "aaaa", false, 2, 2},
      {"ab", "xAb", true, 1, 2},
      {"ab", "xAb", false, 1, 0},
      {"A", "xya", true, 1, 3},
      // Letters above 127: é/É, ÿ/Ÿ (FF/9F), š/Š (9A/8A).
      {"\xE9", "x\xC9", true, 1, 2},
      {"\xFF", "ab\x9F", true, 1, 3},
      {"\x9A\xFF", "--\x8A\x9F", true, 1, 3},
      {"caf\xE9", "CAF\xC9", true, 1, 1},
      {"caf\xE9", "CAF\xC9", false, 1, 0},
      // Bytes without a case partner match only themselves.
      {"\xDF", "SS\xDF", true, 1, 3},
      {"\xD7", "\xF7\xD7", true, 1, 2},
      {"x\xD7y", "X\xF7Yx\xD7y", true, 1, 4},
      // The window's last byte matches but its inside differs, repeatedly.
      {"abcabd", "abcabcabcabd", false, 1, 7},
      {"ABCABD", "abcabcabcabd", true, 1, 7},
  };
  for (const TFindCase& c : cases) {
    // A new engine for every case, so no preparation carries over from the previous row.
    txSearch engine;
    EXPECT_EQ(engine.Find(c.pattern, c.text, c.case_insensitive, c.start), c.expected)
        << "pattern \"" << c.pattern << "\" text \"" << c.text << "\" ci " << c.case_insensitive
        << " start " << c.start;
  }
}

TEST(TxSearchTest, EmptyEngineAndEmptyPatternFindNothing) {
  txSearch engine;
  // A default engine holds no pattern: Search finds nothing and Replace returns the text
  // unchanged.
  EXPECT_EQ(engine.Search("abc", 1), 0);
  EXPECT_EQ(engine.SkipTableText(false), "");
  EXPECT_EQ(engine.Replace("abc", "x", 1), "abc");
  EXPECT_TRUE(engine.Prepare("b", false));
  // Preparing an empty pattern fails and also drops the "b" prepared before, so both HoldsPattern
  // and Search then report nothing.
  EXPECT_FALSE(engine.Prepare("", false));
  EXPECT_FALSE(engine.HoldsPattern("", false));
  EXPECT_FALSE(engine.HoldsPattern("b", false));
  EXPECT_EQ(engine.Search("abc", 1), 0);
}

// PrepareCount counts preparations. Trace: the second "abc" reuses the first (1), changing the
// mode prepares again (2), "ABC" folded equals "abc" folded (still 2), "abd" gives 3, ";" gives 4
// in either mode because it has no letters, "x" gives 5, and "X" folded is the same as "x" (still
// 5).
TEST(TxSearchTest, FindPreparesOnlyWhenThePatternChanges) {
  txSearch engine;
  engine.Find("abc", "xabc", false, 1);
  engine.Find("abc", "abcabc", false, 2);
  EXPECT_EQ(engine.PrepareCount(), 1u);
  engine.Find("abc", "xabc", true, 1);  // other mode
  EXPECT_EQ(engine.PrepareCount(), 2u);
  engine.Find("ABC", "xabc", true, 1);  // same pattern without regard to case
  EXPECT_EQ(engine.PrepareCount(), 2u);
  engine.Find("abd", "xabc", true, 1);
  EXPECT_EQ(engine.PrepareCount(), 3u);
  // A pattern without letters is the same search in both modes.
  engine.Find(";", "a;", true, 1);
  engine.Find(";", "a;", true, 1);
  engine.Find(";", "a;", false, 1);
  EXPECT_EQ(engine.PrepareCount(), 4u);
  engine.Find("x", "ax", true, 1);
  engine.Find("X", "ax", true, 1);
  EXPECT_EQ(engine.PrepareCount(), 5u);
}

TEST(TxSearchTest, HoldsPattern) {
  // HoldsPattern compares the held pattern with the equality of the mode asked for: a folded
  // engine matches either case, but only in folded mode. 0xDF has no partner, so "strasse" is a
  // different pattern.
  const txSearch folded(
      "Stra\xDF"
      "e",
      true);
  EXPECT_TRUE(
      folded.HoldsPattern("STRA\xDF"
                          "E",
                          true));
  EXPECT_TRUE(
      folded.HoldsPattern("stra\xDF"
                          "e",
                          true));
  EXPECT_FALSE(
      folded.HoldsPattern("stra\xDF"
                          "e",
                          false));
  EXPECT_FALSE(folded.HoldsPattern("strasse", true));
  // An exact engine matches only the same bytes, the same mode and the same length.
  const txSearch exact("Abc", false);
  EXPECT_TRUE(exact.HoldsPattern("Abc", false));
  EXPECT_FALSE(exact.HoldsPattern("abc", false));
  EXPECT_FALSE(exact.HoldsPattern("Abc", true));
  EXPECT_FALSE(exact.HoldsPattern("Abcd", false));
}

// For each position of the pattern, the text shows the skip of that byte: the distance from its
// last occurrence among all bytes but the final one to the end, or the full length if it does not
// occur there. For "aba", 'a' last occurs at index 0, so 3-1-0 gives 2, and 'b' gives 1. In
// hexadecimal each value has at least two digits, so 18 prints as "12" and 300 as "12C".
TEST(TxSearchTest, SkipTableText) {
  struct TCase {
    std::string pattern;
    bool case_insensitive;
    bool hexadecimal;
    std::string expected;
  };
  // count copies of item, each followed by a blank, then the tail.
  const auto repeated = [](const std::string& item, int count, const std::string& tail) {
    std::string text;
    for (int i = 0; i < count; ++i) text += item + " ";
    return text + tail;
  };
  const std::vector<TCase> cases = {
      {"abc", false, false, "2 1 3"},
      {"aba", false, false, "2 1 2"},  // the last byte occurs earlier
      {"abcabc", false, false, "2 1 3 2 1 3"},
      {"x", false, false, "1"},
      {"x", false, true, "01"},
      {"ABc", true, false, "2 1 3"},
      {std::string(20, 'a') + "b", false, false, repeated("1", 20, "21")},
      {std::string(17, 'q') + "z", false, true, repeated("01", 17, "12")},
      {std::string(299, 'q') + "z", false, true, repeated("01", 299, "12C")},
  };
  for (const TCase& c : cases) {
    const txSearch engine(c.pattern, c.case_insensitive);
    EXPECT_EQ(engine.SkipTableText(c.hexadecimal), c.expected) << c.pattern;
  }
}

TEST(TxSearchTest, ReplaceFromStartAndWithoutRegardToCase) {
  const txSearch a("a", false);
  // Start 3 leaves the first 'a' alone. Start 6, one past a 5-byte text, returns the text
  // unchanged.
  EXPECT_EQ(a.Replace("aXaXa", "b", 3), "aXbXb");
  EXPECT_EQ(a.Replace("aXaXa", "b", 6), "aXaXa");
  const txSearch abc("abc", true);
  EXPECT_EQ(abc.Replace("ABCxabcxAbC", "-", 1), "-x-x-");
  // When case is ignored, "ABC" matches and is rewritten in lower case, so the output differs from
  // the input.
  EXPECT_EQ(abc.Replace("ABCxabc", "abc", 1), "abcxabc");  // not a no-op in this mode
  const txSearch e_acute("\xE9", true);
  EXPECT_EQ(e_acute.Replace("\xC9t\xE9", "e", 1), "ete");
}

TEST(TxSearchTest, ReplaceAll) {
  struct TCase {
    std::string source, pattern, replacement, expected;
  };
  // Matches are taken left to right without overlap ("aaa" gives "ba") and case must agree
  // ("PROGRAM.EXE" is left alone). An empty pattern leaves the source unchanged, and an empty
  // replacement deletes.
  const std::vector<TCase> cases = {
      {"aaa", "aa", "b", "ba"},
      {"&&&", "&", "&amp;", "&amp;&amp;&amp;"},
      {"&", "&", "&amp;", "&amp;"},
      {"abcabc", "abc", "xyz", "xyzxyz"},
      {"line\r\n", "\r\n", " ", "line "},
      {"a-b--c", "-", "", "abc"},
      {"a--b----c", "--", "", "abc"},
      {"abc", "x", "y", "abc"},
      {"abc", "", "y", "abc"},
      {"", "a", "y", ""},
      {"PROGRAM.EXE", "exe", "bat", "PROGRAM.EXE"},
      {"program.exe", "exe", "bat", "program.bat"},
      {"a.b.c", ".", ".", "a.b.c"},
      {"xaay", "aa", "aaaa", "xaaaay"},  // replaced text is not searched again
      {"aXbXc", "X", "\r\n", "a\r\nb\r\nc"},
  };
  for (const TCase& c : cases) {
    EXPECT_EQ(ReplaceAll(c.source, c.pattern, c.replacement), c.expected)
        << c.source << " / " << c.pattern << " / " << c.replacement;
  }
}

// Straightforward forms of the operations, to compare the engine against.
std::size_t NaiveLocate(const std::string& text, const std::string& pattern, bool fold,
                        std::size_t from) {
  // Folded bytes match when LowerCaseTable sends them to the same byte, which pairs letters
  // exactly as the case tables do.
  const auto same = [fold](char a, char b) {
    if (!fold) return a == b;
    return LowerCaseTable[static_cast<std::uint8_t>(a)] ==
           LowerCaseTable[static_cast<std::uint8_t>(b)];
  };
  // Works in 0-based positions and tries every start while the pattern still fits. A from past the
  // end skips the loop and gives npos.
  for (std::size_t s = from; s + pattern.size() <= text.size(); ++s) {
    std::size_t i = 0;
    while (i < pattern.size() && same(text[s + i], pattern[i])) ++i;
    if (i == pattern.size()) return s;
  }
  return std::string::npos;
}

std::string NaiveReplace(const std::string& text, const std::string& pattern, bool fold,
                         const std::string& replacement, std::size_t from) {
  // from must not exceed text.size(), because substr throws std::out_of_range beyond it. The
  // random test guards this before calling.
  std::string result = text.substr(0, from);
  std::size_t done = from;
  // Each search resumes after the occurrence just replaced, in the original text, so matches never
  // overlap and inserted text is never searched.
  for (std::size_t at; (at = NaiveLocate(text, pattern, fold, done)) != std::string::npos;
       done = at + pattern.size()) {
    result += text.substr(done, at - done) + replacement;
  }
  return result + text.substr(done);
}

// Random text over a small alphabet of letters with case partners (some
// above 127), caseless bytes and a run-prone letter, so that partial matches
// and occurrences are frequent.
std::string RandomText(std::mt19937& random, std::size_t length) {
  static const std::string kAlphabet = "aAbB;\xE9\xC9\xFF\x9F\xDF\x9A\x8A\xD7\xF7";
  std::string text;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::bernoulli_distribution mostly_a(0.4);
  // On top of the alphabet's own 'a', 40% of the bytes are forced to 'a', which gives long runs
  // and many near misses.
  for (std::size_t i = 0; i < length; ++i) text += mostly_a(random) ? 'a' : kAlphabet[pick(random)];
  return text;
}

TEST(TxSearchTest, MatchesNaiveSearchOnRandomInput) {
  std::mt19937 random(20260318);
  std::uniform_int_distribution<std::size_t> text_length(0, 400);
  std::uniform_int_distribution<std::size_t> pattern_length(1, 12);
  std::bernoulli_distribution coin(0.5);
  txSearch engine;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = RandomText(random, text_length(random));
    std::string pattern;
    // Half the time the pattern is cut from the text, at most 12 bytes and clipped at its end,
    // with some bytes raised by UpperCaseTable, so a folded search should find it.
    if (coin(random) && !text.empty()) {
      // Often a piece of the text itself (then mixed in case), so it occurs.
      std::uniform_int_distribution<std::size_t> at(0, text.size() - 1);
      pattern = text.substr(at(random), pattern_length(random));
      for (char& c : pattern) {
        if (coin(random)) c = static_cast<char>(UpperCaseTable[static_cast<std::uint8_t>(c)]);
      }
    } else {
      pattern = RandomText(random, pattern_length(random));
    }
    const bool fold = coin(random);
    // Starts range from -1 to one past the end, so both invalid starts and the boundary are drawn.
    std::uniform_int_distribution<std::int64_t> start_pick(
        -1, static_cast<std::int64_t>(text.size()) + 1);
    const std::int64_t start = start_pick(random);
    // A start below 1 expects 0. Otherwise the naive search runs from start-1, and its 0-based
    // answer is turned back into a 1-based position.
    const std::size_t naive =
        start >= 1 ? NaiveLocate(text, pattern, fold, static_cast<std::size_t>(start - 1))
                   : std::string::npos;
    const std::int32_t expected =
        naive == std::string::npos ? 0 : static_cast<std::int32_t>(naive + 1);
    // One engine serves every round, so Find has to notice a change of pattern or mode and prepare
    // again.
    ASSERT_EQ(engine.Find(pattern, text, fold, start), expected)
        << "pattern \"" << pattern << "\" text \"" << text << "\" ci " << fold << " start "
        << start;
    // pattern_length is at least 1, so the replacement has 0 to 11 bytes and can be empty.
    const std::string replacement = RandomText(random, pattern_length(random) - 1);
    // Replace relies on the pattern and mode that the Find above left prepared. A start below 1 or
    // past the last byte leaves the text unchanged.
    const std::string expected_replace =
        start >= 1 && static_cast<std::size_t>(start) <= text.size()
            ? NaiveReplace(text, pattern, fold, replacement, static_cast<std::size_t>(start - 1))
            : text;
    ASSERT_EQ(engine.Replace(text, replacement, start), expected_replace)
        << "pattern \"" << pattern << "\" text \"" << text << "\" ci " << fold;
    // ReplaceAll matches case exactly, so it is compared only in the case-sensitive rounds.
    if (!fold) {
      ASSERT_EQ(ReplaceAll(text, pattern, replacement),
                NaiveReplace(text, pattern, false, replacement, 0));
    }
  }
}

TEST(TxSearchTest, LongPatternsInLongTexts) {
  // Long windows exercise the unrolled part of the skip scan.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    const std::string text = RandomText(random, 5000);
    // Patterns start no later than 4700, so even a 300-byte pattern fits inside the 5000-byte
    // text.
    std::uniform_int_distribution<std::size_t> at(0, text.size() - 300);
    std::uniform_int_distribution<std::size_t> length(3, 300);
    std::string pattern = text.substr(at(random), length(random));
    // '#' never appears in RandomText output, so the changed pattern cannot occur and the search
    // must reach the end of the text.
    if (round % 3 == 0) pattern.back() = '#';  // absent: the scan covers everything
    const bool fold = round % 2 == 1;
    const std::size_t naive = NaiveLocate(text, pattern, fold, 0);
    const txSearch engine(pattern, fold);
    // Search takes a 1-based start and returns a 1-based position, or 0 when nothing is found.
    ASSERT_EQ(engine.Search(text, 1), naive == std::string::npos ? 0 : naive + 1);
  }
}

}  // namespace
}  // namespace velmora
