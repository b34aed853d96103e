#include "text/TxSearch.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "text/CodePage.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace velmora {

namespace {

constexpr std::size_t kNotFound = std::string::npos;

bool HasCase(std::uint8_t byte) {
  const std::uint8_t lower = LowerCaseTable[byte];
  return UpperCaseTable[lower] != lower;
}

bool AnyHasCase(std::string_view text) {
  for (const char c : text) {
    if (HasCase(static_cast<std::uint8_t>(c))) return true;
  }
  return false;
}

// Index of a pair of adjacent bytes in txSearch::pair_skip_. When folding,
// bit 0x20 is set first: it is the only difference between the two case forms
// of ASCII letters and of most accented ones, so their pairs share an index
// and leave more of the table to absent pairs.
template <bool kFold>
inline std::uint8_t PairHash(std::uint8_t a, std::uint8_t b) {
  if constexpr (kFold) {
    a |= 0x20;
    b |= 0x20;
  }
  return static_cast<std::uint8_t>(((a << 3) | (a >> 5)) ^ b);
}

// The skip-table scan for patterns of three or more bytes. `pair_skip` gives
// the move for the two bytes under the window's last two positions: `full`
// (n - 1, at most 255) for pairs the pattern does not hold, 0 where the window
// is worth comparing. The inner loop moves by `full` while the pairs are
// absent, a fixed stride whose next loads do not wait on the last one, so
// the processor runs ahead; only the rare present pair leaves it. `pattern`
// is in lower-case form when kFold is set.
template <bool kFold>
std::size_t SkipScan(const std::uint8_t* text, std::size_t size, std::size_t from,
                     const std::uint8_t* pattern, std::size_t n, const std::uint8_t* pair_skip,
                     std::size_t mismatch_shift) {
  if (size < n || from > size - n) return kNotFound;
  const std::size_t max_start = size - n;
  const std::size_t last = n - 1;
  const std::size_t full = n - 1 < 255 ? n - 1 : 255;
  const std::uint8_t first = pattern[0];
  const std::uint8_t* pair = text + last - 1;  // pair[s], pair[s + 1]: the window's last two
  std::size_t s = from;
  for (;;) {
    std::size_t k = full;
    while (s <= max_start) {
      k = pair_skip[PairHash<kFold>(pair[s], pair[s + 1])];
      if (k != full) break;
      s += full;
    }
    if (s > max_start) return kNotFound;
    if (k != 0) {
      s += k;
      continue;
    }
    const std::uint8_t* window = text + s;
    if constexpr (kFold) {
      if (LowerCaseTable[window[0]] == first) {
        std::size_t i = last;
        while (i > 0 && LowerCaseTable[window[i]] == pattern[i]) --i;
        if (i == 0) return s;
      }
    } else {
      if (window[0] == first && std::memcmp(window + 1, pattern + 1, n - 1) == 0) return s;
    }
    s += mismatch_shift;
  }
}

inline unsigned CountTrailingZeros(unsigned mask) {
  return static_cast<unsigned>(__builtin_ctz(mask));
}

// The bytes one position of a one- or two-byte pattern accepts: the byte, or
// both case forms of a letter.
struct TByteChoice {
  std::uint8_t a;
  std::uint8_t b;
  bool Accepts(std::uint8_t byte) const { return byte == a || byte == b; }
};

// Offsets of accepted bytes by the scalar loop, for the tails of the vector
// loops and for processors without AVX2.
std::size_t FindAccepted(const std::uint8_t* text, std::size_t size, std::size_t i,
                         TByteChoice choice) {
  if (choice.a == choice.b) {
    const void* hit = std::memchr(text + i, choice.a, size - i);
    return hit == nullptr ? kNotFound : static_cast<const std::uint8_t*>(hit) - text;
  }
  for (; i < size; ++i) {
    if (choice.Accepts(text[i])) return i;
  }
  return kNotFound;
}

std::size_t FindAcceptedPair(const std::uint8_t* text, std::size_t size, std::size_t i,
                             TByteChoice first, TByteChoice second) {
  for (; i + 1 < size; ++i) {
    i = FindAccepted(text, size - 1, i, first);
    if (i == kNotFound) return kNotFound;
    if (second.Accepts(text[i + 1])) return i;
  }
  return kNotFound;
}

#if defined(__x86_64__) || defined(__i386__)
bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

// A TByteChoice tested on 32 bytes at once. Case pairs but one (FF/9F) differ
// in one bit; setting that bit in the text bytes then accepts both with one
// compare, and with kOneCompare set the choice is known to allow that.
template <bool kOneCompare>
class TChoiceAvx2 {
 public:
  __attribute__((target("avx2"))) explicit TChoiceAvx2(TByteChoice choice) {
    const std::uint8_t difference = choice.a ^ choice.b;
    bit_ = _mm256_set1_epi8(static_cast<char>(kOneCompare ? difference : 0));
    a_ = _mm256_set1_epi8(static_cast<char>(choice.a | (kOneCompare ? difference : 0)));
    b_ = _mm256_set1_epi8(static_cast<char>(choice.b));
  }
  // 0xFF in each byte of text[0..31] accepted, 0 elsewhere.
  __attribute__((target("avx2"))) __m256i Hits(const std::uint8_t* text) const {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text));
    if constexpr (kOneCompare) return _mm256_cmpeq_epi8(_mm256_or_si256(v, bit_), a_);
    return _mm256_or_si256(_mm256_cmpeq_epi8(v, a_), _mm256_cmpeq_epi8(v, b_));
  }

 private:
  __m256i bit_;
  __m256i a_;
  __m256i b_;
};

bool OneCompare(TByteChoice choice) {
  const std::uint8_t difference = choice.a ^ choice.b;
  return (difference & (difference - 1)) == 0;
}

// Offset of the first position i >= `from` where text[i] is accepted by
// `first` and, with kPair, text[i + 1] by `second`.
template <bool kPair, bool kOneCompare>
__attribute__((target("avx2"))) std::size_t FindAvx2(const std::uint8_t* text, std::size_t size,
                                                     std::size_t i, TByteChoice first,
                                                     TByteChoice second) {
  const TChoiceAvx2<kOneCompare> first_avx(first);
  const TChoiceAvx2<kOneCompare> second_avx(second);
  constexpr std::size_t kSpan = kPair ? 33 : 32;  // bytes read for 32 positions
  const auto hits = [&](std::size_t at) __attribute__((target("avx2"))) {
    const __m256i accepted = first_avx.Hits(text + at);
    if constexpr (!kPair) return accepted;
    return _mm256_and_si256(accepted, second_avx.Hits(text + at + 1));
  };
  for (; i + 96 + kSpan <= size; i += 128) {
    const __m256i any = _mm256_or_si256(_mm256_or_si256(hits(i), hits(i + 32)),
                                        _mm256_or_si256(hits(i + 64), hits(i + 96)));
    if (!_mm256_testz_si256(any, any)) break;
  }
  for (; i + kSpan <= size; i += 32) {
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(hits(i)));
    if (mask != 0) return i + CountTrailingZeros(mask);
  }
  return kPair ? FindAcceptedPair(text, size, i, first, second)
               : FindAccepted(text, size, i, first);
}
#endif

// Offset of the first byte at or after `i` accepted by `choice`.
std::size_t FindByte(const std::uint8_t* text, std::size_t size, std::size_t i,
                     TByteChoice choice) {
#if defined(__x86_64__) || defined(__i386__)
  // memchr is as fast for a single byte.
  if (choice.a != choice.b && HasAvx2()) {
    return OneCompare(choice) ? FindAvx2<false, true>(text, size, i, choice, choice)
                              : FindAvx2<false, false>(text, size, i, choice, choice);
  }
#endif
  return FindAccepted(text, size, i, choice);
}

// Offset of the first pair of adjacent bytes at or after `i` accepted by
// `first` and `second`.
std::size_t FindBytePair(const std::uint8_t* text, std::size_t size, std::size_t i,
                         TByteChoice first, TByteChoice second) {
#if defined(__x86_64__) || defined(__i386__)
  if (HasAvx2()) {
    return OneCompare(first) && OneCompare(second)
               ? FindAvx2<true, true>(text, size, i, first, second)
               : FindAvx2<true, false>(text, size, i, first, second);
  }
#endif
  return FindAcceptedPair(text, size, i, first, second);
}

}  // namespace

txSearch::txSearch(std::string_view pattern, bool case_insensitive) {
  Prepare(pattern, case_insensitive);
}

bool txSearch::Prepare(std::string_view pattern, bool case_insensitive) {
  prepared_ = 0;
  pattern_.clear();
  pattern_length_ = 0;
  last_index_ = 0;
  if (pattern.empty() ||
      pattern.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return false;
  }
  ++prepare_count_;
  case_insensitive_ = case_insensitive && AnyHasCase(pattern);
  const auto n = static_cast<std::int32_t>(pattern.size());

  if (n == 1) {
    std::uint8_t byte = static_cast<std::uint8_t>(pattern[0]);
    if (case_insensitive_) byte = LowerCaseTable[byte];
    pattern_length_ = 1;
    last_byte_ = byte;
    first_byte_ = byte;
    last_byte_other_ = case_insensitive_ ? UpperCaseTable[byte] : byte;
    first_byte_other_ = last_byte_other_;
    prepared_ = 1;
    return true;
  }

  pattern_.assign(pattern);
  pattern_length_ = n;
  last_index_ = n - 1;
  for (auto& distance : skip_) distance = n;
  if (case_insensitive_) {
    for (auto& c : pattern_) c = static_cast<char>(LowerCaseTable[static_cast<std::uint8_t>(c)]);
  }
  for (std::int32_t i = 0; i < n - 1; ++i) {
    const auto byte = static_cast<std::uint8_t>(pattern_[i]);
    skip_[byte] = n - 1 - i;
    if (case_insensitive_) skip_[UpperCaseTable[byte]] = n - 1 - i;
  }
  first_byte_ = static_cast<std::uint8_t>(pattern_.front());
  last_byte_ = static_cast<std::uint8_t>(pattern_.back());
  first_byte_other_ = case_insensitive_ ? UpperCaseTable[first_byte_] : first_byte_;
  last_byte_other_ = case_insensitive_ ? UpperCaseTable[last_byte_] : last_byte_;

  BuildPairSkip();
  prepared_ = 1;
  return true;
}

bool txSearch::HoldsPattern(std::string_view pattern, bool case_insensitive) const {
  if (prepared_ == 0 || pattern.size() != static_cast<std::size_t>(pattern_length_)) return false;
  // A pattern without letters is searched the same way in both modes and is
  // held in case-sensitive form whichever mode was asked for.
  const bool folded = case_insensitive && AnyHasCase(pattern);
  if (folded != case_insensitive_) return false;
  if (pattern_length_ == 1) {
    const auto byte = static_cast<std::uint8_t>(pattern[0]);
    return (folded ? LowerCaseTable[byte] : byte) == last_byte_;
  }
  if (!folded) return pattern == pattern_;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (LowerCaseTable[static_cast<std::uint8_t>(pattern[i])] !=
        static_cast<std::uint8_t>(pattern_[i])) {
      return false;
    }
  }
  return true;
}

void txSearch::BuildPairSkip() {
  // A window ending at text byte e may move to start at e (n - 1) unless an
  // occurrence also covers e - 1 and e; then those two bytes equal a pattern
  // pair j - 1, j, and the window may move by n - 1 - j. Pairs that share a
  // hash keep the shortest move, so a move never passes an occurrence.
  const auto n = static_cast<std::size_t>(pattern_length_);
  const auto* pattern = reinterpret_cast<const std::uint8_t*>(pattern_.data());
  const auto capped = [](std::size_t distance) {
    return static_cast<std::uint8_t>(distance < 255 ? distance : 255);
  };
  const auto pair_hashes = [&](std::size_t j, std::uint8_t(&hashes)[4]) {
    const std::uint8_t a = pattern[j - 1];
    const std::uint8_t b = pattern[j];
    const std::uint8_t a_other = case_insensitive_ ? UpperCaseTable[a] : a;
    const std::uint8_t b_other = case_insensitive_ ? UpperCaseTable[b] : b;
    const auto hash = case_insensitive_ ? PairHash<true> : PairHash<false>;
    hashes[0] = hash(a, b);
    hashes[1] = hash(a_other, b);
    hashes[2] = hash(a, b_other);
    hashes[3] = hash(a_other, b_other);
  };
  std::memset(pair_skip_, capped(n - 1), sizeof(pair_skip_));
  std::uint8_t hashes[4];
  for (std::size_t j = 1; j < n; ++j) {  // later pairs have shorter moves
    pair_hashes(j, hashes);
    for (const std::uint8_t hash : hashes) pair_skip_[hash] = capped(n - 1 - j);
  }
  // A compared window's last two bytes hash like the last pattern pair; the
  // nearest earlier pair that may hash the same bounds the next move.
  std::uint8_t last_hashes[4];
  pair_hashes(n - 1, last_hashes);
  mismatch_shift_ = static_cast<std::int32_t>(n - 1);
  for (std::size_t j = n - 2; j >= 1 && mismatch_shift_ == static_cast<std::int32_t>(n - 1); --j) {
    pair_hashes(j, hashes);
    for (const std::uint8_t hash : hashes) {
      for (const std::uint8_t last_hash : last_hashes) {
        if (hash == last_hash) mismatch_shift_ = static_cast<std::int32_t>(n - 1 - j);
      }
    }
  }
}

std::size_t txSearch::Locate(std::string_view text, std::size_t from) const {
  if (prepared_ == 0 || from >= text.size()) return kNotFound;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  switch (pattern_length_) {
    case 1:
      return LocateOneByte(bytes, text.size(), from);
    case 2:
      return LocateTwoBytes(bytes, text.size(), from);
    default:
      return LocateSkipping(bytes, text.size(), from);
  }
}

std::size_t txSearch::LocateOneByte(const unsigned char* text, std::size_t size,
                                    std::size_t from) const {
  return FindByte(text, size, from, {last_byte_, last_byte_other_});
}

std::size_t txSearch::LocateTwoBytes(const unsigned char* text, std::size_t size,
                                     std::size_t from) const {
  return FindBytePair(text, size, from, {first_byte_, first_byte_other_},
                      {last_byte_, last_byte_other_});
}

std::size_t txSearch::LocateSkipping(const unsigned char* text, std::size_t size,
                                     std::size_t from) const {
  const auto* pattern = reinterpret_cast<const std::uint8_t*>(pattern_.data());
  const auto n = static_cast<std::size_t>(pattern_length_);
  const auto shift = static_cast<std::size_t>(mismatch_shift_);
  if (case_insensitive_) return SkipScan<true>(text, size, from, pattern, n, pair_skip_, shift);
  return SkipScan<false>(text, size, from, pattern, n, pair_skip_, shift);
}

std::int32_t txSearch::Search(std::string_view text, std::int64_t start) const {
  if (prepared_ == 0 || text.empty() || start <= 0 ||
      static_cast<std::uint64_t>(start) > text.size()) {
    return 0;
  }
  const std::size_t found = Locate(text, static_cast<std::size_t>(start - 1));
  if (found == kNotFound) return 0;
  if (found >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("Search position beyond 2 GiB");
  }
  return static_cast<std::int32_t>(found + 1);
}

std::int32_t txSearch::Find(std::string_view pattern, std::string_view text, bool case_insensitive,
                            std::int64_t start) {
  if (!HoldsPattern(pattern, case_insensitive)) Prepare(pattern, case_insensitive);
  return Search(text, start);
}

std::string txSearch::Replace(std::string_view source, std::string_view replacement,
                              std::int64_t start) const {
  if (prepared_ == 0 || start <= 0 || static_cast<std::uint64_t>(start) > source.size()) {
    return std::string(source);
  }
  const auto n = static_cast<std::size_t>(pattern_length_);
  if (!case_insensitive_) {
    const bool same =
        n == 1 ? replacement.size() == 1 && static_cast<std::uint8_t>(replacement[0]) == last_byte_
               : replacement == pattern_;
    if (same) return std::string(source);
  }
  std::size_t found = Locate(source, static_cast<std::size_t>(start - 1));
  if (found == kNotFound) return std::string(source);

  if (replacement.size() == n) {
    std::string result(source);
    do {
      std::memcpy(result.data() + found, replacement.data(), n);
      found = Locate(source, found + n);
    } while (found != kNotFound);
    return result;
  }

  std::string result;
  result.reserve(replacement.size() < n ? source.size() : 2 * source.size());
  std::size_t copied = 0;
  do {
    result.append(source.data() + copied, found - copied);
    result.append(replacement);
    copied = found + n;
    found = Locate(source, copied);
  } while (found != kNotFound);
  result.append(source.data() + copied, source.size() - copied);
  return result;
}

std::string txSearch::SkipTableText(bool hexadecimal) const {
  if (prepared_ == 0) return std::string();
  const auto format = [hexadecimal](std::int32_t value) {
    if (!hexadecimal) return std::to_string(value);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string digits;
    auto rest = static_cast<std::uint32_t>(value);
    do {
      digits.insert(digits.begin(), kDigits[rest % 16]);
      rest /= 16;
    } while (rest != 0);
    if (digits.size() < 2) digits.insert(digits.begin(), '0');
    return digits;
  };
  if (pattern_length_ == 1) return format(1);
  std::string text;
  for (const char c : pattern_) {
    if (!text.empty()) text.push_back(' ');
    text += format(skip_[static_cast<std::uint8_t>(c)]);
  }
  return text;
}

}  // namespace velmora
