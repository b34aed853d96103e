#include "text/TxSearch.h"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "text/CodePage.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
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

// Offset of the first byte at or after `from` that is `a` or `b`. Most case
// pairs differ in one bit; then setting that bit and comparing once finds
// both.
#if defined(__x86_64__) || defined(__i386__)
// Mask of the bytes at text[at] equal to `va` after or-ing `bit` into them,
// or equal to `va` or `vb` when `bit` is zero.
__attribute__((target("avx2"))) inline __m256i EitherHitsAvx2(const std::uint8_t* text,
                                                              std::size_t at, __m256i bit,
                                                              __m256i va, __m256i vb,
                                                              bool one_bit) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + at));
  if (one_bit) return _mm256_cmpeq_epi8(_mm256_or_si256(v, bit), va);
  return _mm256_or_si256(_mm256_cmpeq_epi8(v, va), _mm256_cmpeq_epi8(v, vb));
}

__attribute__((target("avx2"))) std::size_t FindEitherByteAvx2(const std::uint8_t* text,
                                                               std::size_t size, std::size_t i,
                                                               std::uint8_t a, std::uint8_t b) {
  const std::uint8_t difference = a ^ b;
  const bool one_bit = (difference & (difference - 1)) == 0;
  const __m256i bit = _mm256_set1_epi8(static_cast<char>(one_bit ? difference : 0));
  const __m256i va = _mm256_set1_epi8(static_cast<char>(a | (one_bit ? difference : 0)));
  const __m256i vb = _mm256_set1_epi8(static_cast<char>(b));
  for (; i + 64 <= size; i += 64) {
    const __m256i any = _mm256_or_si256(EitherHitsAvx2(text, i, bit, va, vb, one_bit),
                                        EitherHitsAvx2(text, i + 32, bit, va, vb, one_bit));
    if (_mm256_movemask_epi8(any) != 0) break;
  }
  for (; i + 32 <= size; i += 32) {
    const auto mask =
        static_cast<unsigned>(_mm256_movemask_epi8(EitherHitsAvx2(text, i, bit, va, vb, one_bit)));
    if (mask != 0) return i + CountTrailingZeros(mask);
  }
  for (; i < size; ++i) {
    if (text[i] == a || text[i] == b) return i;
  }
  return kNotFound;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

std::size_t FindEitherByte(const std::uint8_t* text, std::size_t size, std::size_t i,
                           std::uint8_t a, std::uint8_t b) {
#if defined(__x86_64__) || defined(__i386__)
  if (HasAvx2()) return FindEitherByteAvx2(text, size, i, a, b);
#endif
#if defined(__SSE2__)
  const std::uint8_t difference = a ^ b;
  const bool one_bit = (difference & (difference - 1)) == 0;
  const __m128i bit = _mm_set1_epi8(static_cast<char>(one_bit ? difference : 0));
  const __m128i va = _mm_set1_epi8(static_cast<char>(a | (one_bit ? difference : 0)));
  const __m128i vb = _mm_set1_epi8(static_cast<char>(b));
  const auto hits = [&](std::size_t at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    if (one_bit) return _mm_cmpeq_epi8(_mm_or_si128(v, bit), va);
    return _mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb));
  };
  for (; i + 64 <= size; i += 64) {
    const __m128i any =
        _mm_or_si128(_mm_or_si128(hits(i), hits(i + 16)), _mm_or_si128(hits(i + 32), hits(i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
  }
  for (; i + 16 <= size; i += 16) {
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits(i)));
    if (mask != 0) return i + CountTrailingZeros(mask);
  }
#endif
  for (; i < size; ++i) {
    if (text[i] == a || text[i] == b) return i;
  }
  return kNotFound;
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
  if (last_byte_ == last_byte_other_) {
    const void* hit = std::memchr(text + from, last_byte_, size - from);
    return hit == nullptr ? kNotFound : static_cast<const unsigned char*>(hit) - text;
  }
  return FindEitherByte(text, size, from, last_byte_, last_byte_other_);
}

std::size_t txSearch::LocateTwoBytes(const unsigned char* text, std::size_t size,
                                     std::size_t from) const {
  if (size < 2) return kNotFound;
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(static_cast<char>(first_byte_));
  const __m128i first_other = _mm_set1_epi8(static_cast<char>(first_byte_other_));
  const __m128i last = _mm_set1_epi8(static_cast<char>(last_byte_));
  const __m128i last_other = _mm_set1_epi8(static_cast<char>(last_byte_other_));
  const bool fold = case_insensitive_;
  const auto hits = [&](std::size_t at) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + at + 1));
    __m128i first_hits = _mm_cmpeq_epi8(a, first);
    __m128i last_hits = _mm_cmpeq_epi8(b, last);
    if (fold) {
      first_hits = _mm_or_si128(first_hits, _mm_cmpeq_epi8(a, first_other));
      last_hits = _mm_or_si128(last_hits, _mm_cmpeq_epi8(b, last_other));
    }
    return _mm_and_si128(first_hits, last_hits);
  };
  // Loads at `i` and `i + 1` read 17 bytes.
  for (; i + 33 <= size; i += 32) {
    if (_mm_movemask_epi8(_mm_or_si128(hits(i), hits(i + 16))) != 0) break;
  }
  for (; i + 17 <= size; i += 16) {
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits(i)));
    if (mask != 0) return i + CountTrailingZeros(mask);
  }
#endif
  for (; i + 1 < size; ++i) {
    if ((text[i] == first_byte_ || text[i] == first_byte_other_) &&
        (text[i + 1] == last_byte_ || text[i + 1] == last_byte_other_)) {
      return i;
    }
  }
  return kNotFound;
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
