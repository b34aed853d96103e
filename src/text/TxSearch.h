#pragma once
// txSearch: a byte-string search and replace engine. It holds one pattern,
// prepared once into a skip table, and searches Windows-1252 byte strings for
// it with or without regard to letter case. Positions count from 1; 0 means
// not found. An engine is owned by its creator and never shared by threads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

class txSearch {
 public:
  txSearch() = default;
  txSearch(std::string_view pattern, bool case_insensitive);
  virtual ~txSearch() = default;

  bool Prepare(std::string_view pattern, bool case_insensitive);
  bool HoldsPattern(std::string_view pattern, bool case_insensitive) const;
  std::int32_t Search(std::string_view text, std::int64_t start) const;
  std::int32_t Find(std::string_view pattern, std::string_view text, bool case_insensitive,
                    std::int64_t start);
  std::string Replace(std::string_view source, std::string_view replacement,
                      std::int64_t start) const;
  virtual std::string SkipTableText(bool hexadecimal) const;

  // How many times Prepare has built a pattern (for tests of Find's reuse).
  std::uint64_t PrepareCount() const { return prepare_count_; }

  // Like Search, with 0-based offsets and no 32-bit limit: the offset of the
  // first occurrence that begins at or after `from`, or std::string::npos.
  std::size_t Locate(std::string_view text, std::size_t from) const;

 private:
  std::size_t LocateOneByte(const unsigned char* text, std::size_t size, std::size_t from) const;
  std::size_t LocateTwoBytes(const unsigned char* text, std::size_t size, std::size_t from) const;
  void BuildPairSkip();
  std::size_t LocateSkipping(const unsigned char* text, std::size_t size, std::size_t from) const;

  std::string pattern_;
  std::int32_t pattern_length_ = 0;
  std::int32_t last_index_ = 0;
  std::int32_t prepared_ = 0;
  std::uint8_t last_byte_ = 0;
  std::uint8_t first_byte_ = 0;
  bool case_insensitive_ = false;
  std::int32_t skip_[256] = {};
  std::uint64_t prepare_count_ = 0;
  // The scan for patterns of three or more bytes moves its window by the two
  // bytes under the window's last two positions, which lets it move further
  // than skip_ alone: pair_skip_[PairHash(a, b)] is how far the window may
  // move when they are a and b (every case form of each pattern pair counts
  // in case-insensitive mode), at most 255; 0 marks windows worth comparing.
  // After such a window whose inside differs, the window moves by
  // mismatch_shift_.
  std::uint8_t pair_skip_[256] = {};
  std::int32_t mismatch_shift_ = 1;
  // The other case form of last_byte_ and first_byte_ (the same byte when
  // case-sensitive or caseless), for the one- and two-byte scans.
  std::uint8_t last_byte_other_ = 0;
  std::uint8_t first_byte_other_ = 0;
};

}  // namespace velmora
