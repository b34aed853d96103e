#pragma once
// txSearch: a byte-string search and replace engine. It holds one pattern,
// prepared once into a skip table, and searches Windows-1252 byte strings for
// it with or without regard to letter case. Positions count from 1; 0 means
// not found. An engine is owned by its creator and never shared by threads.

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

 private:
  std::string pattern_;
  std::int32_t pattern_length_ = 0;
  std::int32_t last_index_ = 0;
  std::int32_t prepared_ = 0;
  std::uint8_t last_byte_ = 0;
  std::uint8_t first_byte_ = 0;
  bool case_insensitive_ = false;
  std::int32_t skip_[256] = {};
  std::uint64_t prepare_count_ = 0;
};

}  // namespace velmora
