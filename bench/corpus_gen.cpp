/*
 * Builds reproducible pseudo-random text from a seed: one SplitMix64 generator is passed through
 * every helper and decides each word, number, separator and line break, so the same seed and size
 * always give the same bytes. Text is appended until it reaches the requested size, then cut to
 * that size exactly. PlantNeedle afterwards overwrites a span near the end.
 */
#include "corpus_gen.h"

#include <array>
#include <string_view>

namespace velmora::bench {

namespace {

// SplitMix64: small, fast and the same everywhere (unlike the standard
// library's distributions).
class TRandom {
 public:
  explicit TRandom(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // 0 <= result < bound
  std::size_t Below(std::size_t bound) { return static_cast<std::size_t>(Next() % bound); }
  // True when a draw from 0..99 falls below percent, so Chance(4) holds for draws 0 to 3, about 4
  // percent of calls.
  bool Chance(int percent) { return Below(100) < static_cast<std::size_t>(percent); }

 private:
  std::uint64_t state_;
};

constexpr std::array<std::string_view, 40> kSyllables = {
    "ba",  "ce",  "di",  "lo",  "ma",  "ne", "ri",  "so", "tu", "ve", "gar", "den",  "str", "mon",
    "ell", "ing", "ter", "son", "al",  "er", "in",  "on", "an", "es", "st",  "ch",   "re",  "th",
    "the", "and", "wor", "ld",  "pri", "ce", "ord", "er", "ti", "ck", "ly",  "ment",
};

// Accented letters, in Windows-1252: é è ü ö ä ß ç ñ É Ö.
constexpr std::string_view kAccented = "\xE9\xE8\xFC\xF6\xE4\xDF\xE7\xF1\xC9\xD6";

constexpr std::array<std::string_view, 18> kPunctuation = {
    ", ",  ". ",  "; ",  ": ", "! ", "? ", " - ",    " (",    ") ",
    " / ", " & ", "'s ", "\"", " <", "> ", " \xA9 ", "\xB0 ", " \xAB",
};

void AppendWord(TRandom& random, std::string& text) {
  // One to four syllables; each syllable is at least two bytes, so the index drawn below stays
  // inside the new word.
  const std::size_t syllables = 1 + random.Below(4);
  const std::size_t start = text.size();
  for (std::size_t i = 0; i < syllables; ++i) text += kSyllables[random.Below(kSyllables.size())];
  if (random.Chance(4))
    text[start + random.Below(text.size() - start)] = kAccented[random.Below(kAccented.size())];
  // An accented byte may have replaced the first letter, so only ASCII a to z is upper-cased;
  // subtracting 32 maps 'a' (97) to 'A' (65).
  if (random.Chance(6) && text[start] >= 'a' && text[start] <= 'z')
    text[start] = static_cast<char>(text[start] - 32);
}

void AppendNumber(TRandom& random, std::string& text) {
  switch (random.Below(4)) {
    case 0:
      // Years 1990 to 2029.
      text += std::to_string(1990 + random.Below(40));
      break;
    case 1:
      text += std::to_string(random.Below(1000));
      text += '.';
      text += std::to_string(random.Below(100));
      break;
    case 2:
      text += '\x80';  // euro amounts
      text += std::to_string(random.Below(100000));
      break;
    default:
      text += '-';
      text += std::to_string(random.Below(50));
      break;
  }
}

}  // namespace

std::string MakeTextCorpus(std::size_t size, std::uint64_t seed) {
  TRandom random(seed);
  std::string text;
  // The loop can pass size by one token, separator and line end; the extra 64 bytes leave room for
  // that.
  text.reserve(size + 64);
  std::size_t tokens_in_line = 0;
  while (text.size() < size) {
    if (random.Chance(10)) {
      AppendNumber(random, text);
    } else {
      AppendWord(random, text);
    }
    if (random.Chance(18)) {
      text += kPunctuation[random.Below(kPunctuation.size())];
    } else if (random.Chance(2)) {
      text += '\xA0';  // no-break space
    } else {
      text += ' ';
    }
    // The limit is drawn again for each token, so lines end after 8 to 17 tokens.
    if (++tokens_in_line >= 8 + random.Below(10)) {
      text += "\r\n";
      tokens_in_line = 0;
    }
  }
  // Cuts off the overshoot, so the last token may end part-way.
  text.resize(size);
  return text;
}

void PlantNeedle(std::string& corpus, const std::string& needle, std::size_t from_end) {
  // Needs from_end plus the needle's length to be at most the corpus size. Example: corpus 100,
  // needle 5, from_end 10 writes bytes 85 to 89.
  corpus.replace(corpus.size() - from_end - needle.size(), needle.size(), needle);
}

}  // namespace velmora::bench
